// References for the service's figures, measured in the same run: what a 100 ms pass of a
// waiting thread takes, and what a process costs whose threads do nothing but wait the
// service's periods (three IPC threads at 100 ms, the card thread at 10 ms, a CAN receive
// thread at 1 ms and a CAN send thread at 5 ms) on an exit event, holding the 1 ms timer
// period the service asks for.
#include "platform/win32.h"
#include "timer_period.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <sys/resource.h>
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

// The bare process: its threads wait for kSeconds, then it ends.
[[noreturn]] void run_bare_waits(int seconds) {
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
    Sleep(static_cast<DWORD>(seconds) * 1000);
    for (HANDLE e : exits)
        SetEvent(e);
    for (std::thread& t : threads)
        t.join();
    _exit(0);
}

void BM_BarePollThreadsCpu(benchmark::State& state) {
    constexpr int kSeconds = 5;
    double percent = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        pid_t child = fork();
        if (child == 0)
            run_bare_waits(kSeconds);
        rusage used{};
        int status = 0;
        if (child < 0 || wait4(child, &status, 0, &used) != child) {
            state.SkipWithError("the bare process did not run");
            return;
        }
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                     static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
        percent = 100.0 * cpu / wall;
    }
    state.counters["cpu_percent"] = percent;
}
BENCHMARK(BM_BarePollThreadsCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
