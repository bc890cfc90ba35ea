// Test support: a fresh machine root per test, and child processes of the test binary
// itself for tests that need a second process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

using ChildFn = int (*)(const std::vector<std::string>& args);

struct ChildRegistrar {
    ChildRegistrar(const char* name, ChildFn fn);
};

// Defines a function that a child process of the test binary runs; its return value is
// the child's exit code.
#define TEST_CHILD(name)                                                                           \
    static int name##_child(const std::vector<std::string>& args);                                 \
    static ::testsupport::ChildRegistrar name##_registrar(#name, name##_child);                    \
    static int name##_child([[maybe_unused]] const std::vector<std::string>& args)

// Starts the test binary again running the named child function; the child inherits the
// environment, so it shares the machine root of the test. Its process id (on Windows too).
pid_t spawn_child(const std::string& name, const std::vector<std::string>& args = {});

// The child's exit code; -1 if it has not ended within the deadline (it is then killed),
// 128 + n when it died of signal n (Linux).
int wait_child(pid_t pid, int deadline_ms = 30000);

// Ends a child at once, as a crash or a kill would; wait_child then gives kKilledExitCode.
void kill_child(pid_t pid);
inline constexpr int kKilledExitCode = 128 + 9; // SIGKILL on Linux

// Runs a program (args[0], its path as the system names it) with its standard output and
// error in the file `output` (a host path; "" throws them away); its exit code, -1 when it
// did not start or did not end within the deadline (it is then killed).
int run_program(const std::vector<std::string>& args, const std::string& output,
                int deadline_ms = 120000);

// The path by which this process's own files (std::ifstream, std::filesystem) reach a
// Windows path such as "C:\\sent.bin": inside the machine root's drive_c on Linux, the
// path itself on Windows.
std::string host_path(const std::string& windows_path);

// A lock that processes take in turns, on a file (a host path).
class FileLock {
  public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    void lock();
    void unlock();

  private:
    intptr_t handle_;
};

// True when the process runs under Wine (ntdll has wine_get_version): the place to skip a
// case that meets a recorded Wine deviation (docs/wine-deviations.md), never on Windows.
bool under_wine();

// A test with a fresh, empty machine root of its own (WINSIM_ROOT), removed afterwards.
// On Windows the machine is the one the test runs on: root_ is a fresh scratch folder,
// also named by WINSIM_ROOT, for the files of the test and its children.
class FreshRoot : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string root_;
};

// Waits until cond() holds, polling every millisecond, for at most deadline_ms.
template <class F> bool wait_until(F cond, int deadline_ms = 10000);

} // namespace testsupport

#include <chrono>
#include <thread>

template <class F> bool testsupport::wait_until(F cond, int deadline_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
