// References for the service's figures, measured in the same run: what a 100 ms pass of a
// waiting thread takes, and what threads cost that do nothing but wait the service's poll
// periods (three IPC threads at 100 ms, the card thread at 10 ms, a CAN receive thread at
// 1 ms and a CAN send thread at 5 ms), with the same waits on an exit event the service makes.
#include "platform/win32.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace {

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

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

void BM_BarePollThreadsCpu(benchmark::State& state) {
    constexpr int kSeconds = 5;
    const DWORD periods[] = {100, 100, 100, 10, 1, 5};
    double percent = 0;
    for (auto _ : state) {
        std::vector<HANDLE> exits;
        std::vector<std::thread> threads;
        std::atomic<double> cpu{0};
        for (DWORD period : periods) {
            HANDLE exit_hd = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            exits.push_back(exit_hd);
            threads.emplace_back([exit_hd, period, &cpu] {
                double start = thread_cpu_seconds();
                while (WaitForSingleObject(exit_hd, period) == WAIT_TIMEOUT) {
                }
                double used = thread_cpu_seconds() - start;
                double seen = cpu.load();
                while (!cpu.compare_exchange_weak(seen, seen + used)) {
                }
            });
        }
        auto t0 = std::chrono::steady_clock::now();
        Sleep(kSeconds * 1000);
        for (HANDLE e : exits)
            SetEvent(e);
        for (std::thread& t : threads)
            t.join();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (HANDLE e : exits)
            CloseHandle(e);
        percent = 100.0 * cpu.load() / wall;
    }
    state.counters["cpu_percent"] = percent;
}
BENCHMARK(BM_BarePollThreadsCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
