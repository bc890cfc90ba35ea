#include "support.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {
namespace {

std::map<std::string, ChildFn>& children() {
    static std::map<std::string, ChildFn> m;
    return m;
}

constexpr const char* kChildFlag = "--test-child=";

} // namespace

ChildRegistrar::ChildRegistrar(const char* name, ChildFn fn) { children()[name] = fn; }

pid_t spawn_child(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv_s;
    argv_s.push_back("/proc/self/exe");
    argv_s.push_back(std::string(kChildFlag) + name);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    return pid;
}

int wait_child(pid_t pid, int deadline_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            if (WIFSIGNALED(status))
                return 128 + WTERMSIG(status);
            return -1;
        }
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FreshRoot::SetUp() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "winsim-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("WINSIM_ROOT", root_.c_str(), 1);
}

void FreshRoot::TearDown() {
    std::error_code ec;
    if (!root_.empty() && !HasFailure())
        std::filesystem::remove_all(root_, ec);
    else if (!root_.empty())
        std::fprintf(stderr, "machine root kept for inspection: %s\n", root_.c_str());
}

} // namespace testsupport

int main(int argc, char** argv) {
    if (argc >= 2 && std::strncmp(argv[1], testsupport::kChildFlag,
                                  std::strlen(testsupport::kChildFlag)) == 0) {
        std::string name = argv[1] + std::strlen(testsupport::kChildFlag);
        auto it = testsupport::children().find(name);
        if (it == testsupport::children().end())
            return 126;
        return it->second(std::vector<std::string>(argv + 2, argv + argc));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
