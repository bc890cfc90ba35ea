// What Sleep(1) and a 1 ms timed wait last in a process that asked for no timer period
// (they end on the default tick of 15.625 ms) and in one that asked for 1 ms with
// timeBeginPeriod, as the service does at start.
#include "timer_period.h"

#include "platform/win32.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// The system's default tick, which a process that asked for nothing waits on.
constexpr double kDefaultTickMs = 15.625;

void wait_1ms(benchmark::State& state, bool timed_wait, bool ask_period) {
    std::unique_ptr<TimerPeriod> period;
    if (ask_period)
        period = std::make_unique<TimerPeriod>();
    HANDLE never = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (auto _ : state) {
        if (timed_wait)
            benchmark::DoNotOptimize(WaitForSingleObject(never, 1));
        else
            Sleep(1);
    }
    CloseHandle(never);
    state.counters["tick_ms"] = kDefaultTickMs;
}

void BM_Sleep1Default(benchmark::State& state) {
    wait_1ms(state, false, false);
}
void BM_Sleep1Period1(benchmark::State& state) {
    wait_1ms(state, false, true);
}
void BM_Wait1Default(benchmark::State& state) {
    wait_1ms(state, true, false);
}
void BM_Wait1Period1(benchmark::State& state) {
    wait_1ms(state, true, true);
}
BENCHMARK(BM_Sleep1Default)->Iterations(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sleep1Period1)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Wait1Default)->Iterations(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Wait1Period1)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
