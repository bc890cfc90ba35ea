// Test support: a fresh machine root per test, and child processes of the test binary
// itself for tests that need a second process.
#pragma once

#include <gtest/gtest.h>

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
#define TEST_CHILD(name)                                                                          \
    static int name##_child(const std::vector<std::string>& args);                               \
    static ::testsupport::ChildRegistrar name##_registrar(#name, name##_child);                  \
    static int name##_child([[maybe_unused]] const std::vector<std::string>& args)

// Starts the test binary again running the named child function; the child inherits the
// environment, so it shares the machine root of the test.
pid_t spawn_child(const std::string& name, const std::vector<std::string>& args = {});

// The child's exit code; -1 if it has not ended within the deadline (it is then killed),
// 128 + n when it died of signal n.
int wait_child(pid_t pid, int deadline_ms = 30000);

// A test with a fresh, empty machine root of its own (WINSIM_ROOT), removed afterwards.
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
