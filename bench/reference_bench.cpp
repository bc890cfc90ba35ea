// References for the service's figures, measured in the same run: what a 100 ms pass of a
// waiting thread takes, and what a process costs whose threads do nothing but wait the
// service's periods (three IPC threads at 100 ms, the card thread at 10 ms, a CAN receive
// thread at 1 ms and a CAN send thread at 5 ms) on an exit event, holding the 1 ms timer
// period the service asks for.
#include "platform/win32.h"
#include "processes.h"
#include "timer_period.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

void BM_BarePass100ms(benchmark::State& state) {
    HANDLE exit_hd = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    double total_ms = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(WaitForSingleObject(exit_hd, 100));
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
    }
    CloseHandle(exit_hd);
    state.counters["period_ms"] = total_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BarePass100ms)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Measured as the service is: from outside, over the same window, once its threads run.
void BM_BarePollThreadsCpu(benchmark::State& state) {
    double percent = -1;
    for (auto _ : state) {
        BareWaits bare;
        if (bare.pid() > 0)
            percent = cpu_percent_over_window(bare.pid());
    }
    if (percent < 0) {
        state.SkipWithError("the bare process did not run");
        return;
    }
    state.counters["cpu_percent"] = percent;
}
BENCHMARK(BM_BarePollThreadsCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

[[noreturn]] void run_bare_waits(int ready_fd, int quit_fd) {
    TimerPeriod period;
    const DWORD periods[] = {100, 100, 100, 10, 1, 5};
    std::vector<HANDLE> exits;
    std::vector<std::thread> threads;
    for (DWORD p : periods) {
        HANDLE exit_hd = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        exits.push_back(exit_hd);
        threads.emplace_back([exit_hd, p] {
            while (WaitForSingleObject(exit_hd, p) == WAIT_TIMEOUT) {
            }
        });
    }
    char byte = 1;
    bool told = write(ready_fd, &byte, 1) == 1;
    while (told && read(quit_fd, &byte, 1) > 0) {
    }
    for (HANDLE e : exits)
        SetEvent(e);
    for (std::thread& t : threads)
        t.join();
    _exit(0);
}

BareWaits::BareWaits() {
    int ready[2], quit[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return;
    if (pipe2(quit, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    // Close-on-exec, so that only this end of the quit pipe keeps it open. A program of
    // its own rather than a fork of this one, whose other threads (a client's
    // receiver) may hold the platform's locks at the fork.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), const_cast<char*>(kBareWaitsArg), nullptr};
    pid_t child = fork();
    if (child == 0) {
        dup2(quit[0], 0);
        dup2(ready[1], 1);
        execv(argv[0], argv);
        _exit(127);
    }
    close(ready[1]);
    close(quit[0]);
    quit_fd_ = quit[1];
    if (child < 0) {
        close(ready[0]);
        return;
    }
    bench_track(child);
    child_ = child;
    char byte = 0;
    if (read(ready[0], &byte, 1) == 1)
        pid_ = child;
    close(ready[0]);
}

BareWaits::~BareWaits() {
    if (quit_fd_ >= 0)
        close(quit_fd_);
    if (child_ > 0) {
        waitpid(child_, nullptr, 0);
        bench_untrack(child_);
    }
}
