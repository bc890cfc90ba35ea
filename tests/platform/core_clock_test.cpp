// clock() must mean the Windows C runtime's clock whichever order the standard headers
// come in: some are included before the platform header here, others after it.
#include <chrono>
#include <ctime>

#include "platform/win32.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <thread>
#include <time.h>
#include <type_traits>

namespace {

// Members named clock are untouched by the redirection of the call.
static_assert(
    std::is_same_v<std::chrono::steady_clock::time_point::clock, std::chrono::steady_clock>);

TEST(Clock, CountsMillisecondsOfWallTimeWhileTheProcessSleeps) {
    EXPECT_EQ(CLOCKS_PER_SEC, 1000);
    auto steady0 = std::chrono::steady_clock::now();
    clock_t t0 = clock();
    EXPECT_GE(t0, 0);
    EXPECT_LT(t0, 600000); // counted from this process's start, not the machine's
    // On the fine period a sleep ends within a millisecond of its time; on the default
    // tick it could end up to a tick early, which the timer tests look at.
    ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    Sleep(200);
    clock_t spent = clock() - t0;
    timeEndPeriod(1);
    auto steady_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - steady0)
                         .count();
    // Processor time would be close to 0 here; wall time is at least the sleep.
    EXPECT_GE(spent, 199);
    EXPECT_LE(spent, steady_ms + 2); // both truncate to whole milliseconds
    EXPECT_LT(spent, 5000);
}

TEST(Clock, TickCountsAdvanceTogether) {
    ULONGLONG a64 = GetTickCount64();
    DWORD a = GetTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ULONGLONG d64 = GetTickCount64() - a64;
    DWORD d = GetTickCount() - a;
    EXPECT_GE(d64, 49u);
    EXPECT_LT(d64, 5000u);
    EXPECT_GE(d, 49u);
    EXPECT_LT(d, 5000u);
    // GetTickCount is the low half of GetTickCount64 (modular difference: read in order).
    DWORD low = GetTickCount();
    ULONGLONG full = GetTickCount64();
    EXPECT_LE(static_cast<DWORD>(full) - low, 1u);
}

// The counter the SPI completion wait times a transfer with: its frequency fixed, and it
// keeps pace with wall time at a resolution far finer than a millisecond.
TEST(Clock, PerformanceCounterKeepsPaceWithWallTime) {
    LARGE_INTEGER f{}, f2{}, c0{}, c1{}, c2{};
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    ASSERT_TRUE(QueryPerformanceFrequency(&f2));
    EXPECT_EQ(f.QuadPart, f2.QuadPart);
    EXPECT_GE(f.QuadPart, 1000000); // at least 1 us resolution
    // The fine period: a sleep may end up to a tick early, here at most 1 ms.
    ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    auto steady0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(QueryPerformanceCounter(&c0));
    Sleep(100);
    ASSERT_TRUE(QueryPerformanceCounter(&c1));
    timeEndPeriod(1);
    auto steady_us = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - steady0)
                         .count();
    double counted_us =
        static_cast<double>(c1.QuadPart - c0.QuadPart) * 1e6 / static_cast<double>(f.QuadPart);
    EXPECT_GE(counted_us, 99000.0);
    EXPECT_LE(counted_us, static_cast<double>(steady_us) + 1.0);
    // Two readings a few microseconds apart differ.
    for (int k = 0; k < 1000000; ++k) {
        ASSERT_TRUE(QueryPerformanceCounter(&c2));
        if (c2.QuadPart != c1.QuadPart)
            break;
    }
    EXPECT_GT(c2.QuadPart, c1.QuadPart);
}

} // namespace
