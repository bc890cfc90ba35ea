// The system timer's resolution as a process sees it: timed waits and sleeps end on the
// default tick of 15.625 ms unless the process asked for a finer one, and the requests are
// counted and matched as the multimedia timer's are.
#include "platform/win32.h"

#include <chrono>
#include <gtest/gtest.h>

namespace {

constexpr double kDefaultTickMs = 15.625;
constexpr int kWaits = 10;

// Each wait of 1 ms ends on the tick after the one it began in, so consecutive waits take
// at least one tick each but the first. Only lower bounds are checked: a slow machine
// makes waits longer, never shorter.
template <class Wait> double consecutive_waits_ms(Wait wait) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kWaits; ++i)
        wait();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

TEST(TimerResolution, WaitsOfAProcessThatAskedForNothingEndOnTheDefaultTick) {
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(never, nullptr);
    const double at_least = (kWaits - 1) * kDefaultTickMs;
    EXPECT_GE(consecutive_waits_ms([] { Sleep(1); }), at_least);
    EXPECT_GE(consecutive_waits_ms([&] { WaitForSingleObject(never, 1); }), at_least);
    EXPECT_GE(consecutive_waits_ms([&] {
                  HANDLE handles[] = {never};
                  WaitForMultipleObjects(1, handles, FALSE, 1);
              }),
              at_least);
    CloseHandle(never);
}

TEST(TimerResolution, RequestsAreMatchedOneByOneAndTheDefaultComesBackAfterTheLast) {
    EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO));
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO));
    ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(timeEndPeriod(2), static_cast<MMRESULT>(TIMERR_NOCANDO));
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    // One request is still there: the waits keep the fine tick, at least 1 ms each.
    EXPECT_GE(consecutive_waits_ms([] { Sleep(1); }), (kWaits - 1) * 1.0);
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO));
    EXPECT_GE(consecutive_waits_ms([] { Sleep(1); }), (kWaits - 1) * kDefaultTickMs);
}

} // namespace
