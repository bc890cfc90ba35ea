// The test support on Linux: children by fork and exec, the machine root of the platform
// layer, and a guardian process around the tests.
#include "support.h"
#include "support_detail.h"

#include "platform/src/files/paths.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {
namespace {

using detail::kChildFlag;

pid_t g_tests = -1;

void forward_signal(int sig) {
    if (g_tests > 0)
        kill(g_tests, sig);
}

// The processes whose parent is this one.
std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc)
        return out;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        FILE* f = std::fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
        if (!f)
            continue;
        char line[512] = {};
        size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        // The parent's pid is the second field after the name's closing bracket.
        const char* close = std::strrchr(line, ')');
        if (n == 0 || !close)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(proc);
    return out;
}

// Stops whatever the tests started and left running (a daemon of a test that crashed, or
// failed before its tear-down): asked to end, then killed after a grace period. Everything
// they started in turn comes to this process too and goes the same way.
void stop_leftovers() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int sig = SIGTERM;
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::vector<pid_t> left = own_children();
        if (left.empty())
            return;
        if (std::chrono::steady_clock::now() > until)
            sig = SIGKILL;
        for (pid_t pid : left)
            kill(pid, sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs the tests in a child process and stays its guardian: the processes the tests start
// that outlive the test process come to the guardian (it is their subreaper), which reaps
// them as they end and stops those still running once the tests have ended, however they
// ended. The exit code is the tests' own, or 128 + the signal that ended them.
int run_guarded(int argc, char** argv) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    pid_t guardian = getpid();
    pid_t tests = fork();
    if (tests == 0) {
        // The tests die with their guardian, so nothing runs on unwatched.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != guardian)
            _exit(1);
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    if (tests < 0) {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    g_tests = tests;
    struct sigaction sa {};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);
    int code = 1;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(-1, &status, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break;
        if (r == tests) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
    }
    stop_leftovers();
    return code;
}

} // namespace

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

void kill_child(pid_t pid) {
    kill(pid, SIGKILL);
}

int run_program(const std::vector<std::string>& args, const std::string& output, int deadline_ms) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = output.empty() ? ::open("/dev/null", O_WRONLY)
                                : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return -1;
    int rc = wait_child(pid, deadline_ms);
    return rc == 127 ? -1 : rc;
}

std::string host_path(const std::string& windows_path) {
    winsim::MappedPath mapped;
    DWORD error = 0;
    if (!winsim::map_path_narrow(windows_path.c_str(), &mapped, &error))
        return "";
    return mapped.host;
}

FileLock::FileLock(const std::string& path)
    : handle_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}

FileLock::~FileLock() {
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

void FileLock::lock() {
    flock(static_cast<int>(handle_), LOCK_EX);
}

void FileLock::unlock() {
    flock(static_cast<int>(handle_), LOCK_UN);
}

bool under_wine() {
    return false;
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

int detail::run_tests(int argc, char** argv) {
    return run_guarded(argc, argv);
}

} // namespace testsupport
