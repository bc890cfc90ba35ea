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

// Waitable timers: an ordinary one comes due on the process's tick like any timed wait, a
// high-resolution one at its due time.
namespace waitable_timers {

HANDLE make_timer(DWORD flags) {
    return CreateWaitableTimerExW(nullptr, nullptr, flags, TIMER_ALL_ACCESS);
}

bool set_relative_us(HANDLE timer, LONGLONG us, LONG period_ms = 0) {
    LARGE_INTEGER due{};
    due.QuadPart = -us * 10;
    return SetWaitableTimer(timer, &due, period_ms, nullptr, nullptr, FALSE) != FALSE;
}

TEST(WaitableTimer, AnOrdinaryTimerComesDueOnTheDefaultTickAHighResolutionOneDoesNot) {
    HANDLE ordinary = make_timer(0);
    HANDLE fine = make_timer(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION);
    ASSERT_NE(ordinary, nullptr);
    ASSERT_NE(fine, nullptr);
    EXPECT_GE(consecutive_waits_ms([&] {
                  ASSERT_TRUE(set_relative_us(ordinary, 1000));
                  EXPECT_EQ(WaitForSingleObject(ordinary, INFINITE), WAIT_OBJECT_0);
              }),
              (kWaits - 1) * kDefaultTickMs);
    // Never before its due time; and not held to the tick: ten waits of 1 ms stay far
    // below the nine ticks ordinary timers take.
    double fine_ms = consecutive_waits_ms([&] {
        ASSERT_TRUE(set_relative_us(fine, 1000));
        EXPECT_EQ(WaitForSingleObject(fine, INFINITE), WAIT_OBJECT_0);
    });
    EXPECT_GE(fine_ms, kWaits * 1.0);
    EXPECT_LT(fine_ms, (kWaits - 1) * kDefaultTickMs);
    CloseHandle(ordinary);
    CloseHandle(fine);
}

TEST(WaitableTimer, SignalStatesOfTheTwoKinds) {
    HANDLE sync = make_timer(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION);
    HANDLE manual =
        make_timer(CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION);
    ASSERT_NE(sync, nullptr);
    ASSERT_NE(manual, nullptr);
    // Not signalled before it is set.
    EXPECT_EQ(WaitForSingleObject(sync, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(set_relative_us(sync, 100));
    ASSERT_TRUE(set_relative_us(manual, 100));
    EXPECT_EQ(WaitForSingleObject(sync, 5000), WAIT_OBJECT_0);
    // A synchronization timer lets one wait through; a manual-reset one stays signalled.
    EXPECT_EQ(WaitForSingleObject(sync, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(manual, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    // Setting it again takes the signal back until the new due time; cancelling stops it
    // and leaves the state as it is.
    ASSERT_TRUE(set_relative_us(manual, 60 * 1000000LL));
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(CancelWaitableTimer(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    // A periodic timer comes due again after each period.
    ASSERT_TRUE(set_relative_us(sync, 100, 1));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(WaitForSingleObject(sync, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(CancelWaitableTimer(sync));
    CloseHandle(sync);
    CloseHandle(manual);
}

TEST(WaitableTimer, EndsAWaitForAnyOfSeveralObjects) {
    HANDLE exit_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE timer = make_timer(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION);
    ASSERT_NE(exit_event, nullptr);
    ASSERT_NE(timer, nullptr);
    const HANDLE handles[] = {exit_event, timer};
    ASSERT_TRUE(set_relative_us(timer, 200));
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 5000), WAIT_OBJECT_0 + 1);
    ASSERT_TRUE(set_relative_us(timer, 60 * 1000000LL));
    SetEvent(exit_event);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 5000), WAIT_OBJECT_0);
    CloseHandle(timer);
    CloseHandle(exit_event);
}

TEST(WaitableTimer, RefusedArguments) {
    EXPECT_EQ(make_timer(0x4), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HANDLE timer = make_timer(0);
    ASSERT_NE(timer, nullptr);
    LARGE_INTEGER due{};
    due.QuadPart = -10;
    EXPECT_FALSE(SetWaitableTimer(timer, &due, -1, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A handle without TIMER_MODIFY_STATE cannot set it, an event is no timer.
    HANDLE waitonly = CreateWaitableTimerExW(nullptr, nullptr, 0, SYNCHRONIZE);
    ASSERT_NE(waitonly, nullptr);
    EXPECT_FALSE(SetWaitableTimer(waitonly, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(CancelWaitableTimer(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
    CloseHandle(waitonly);
    CloseHandle(timer);
}

} // namespace waitable_timers

} // namespace
