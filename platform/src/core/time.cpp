#include "platform/win32.h"

#include "platform/src/core/timer_resolution.h"

#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

uint64_t now_ns(clockid_t c) {
    timespec ts;
    clock_gettime(c, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The start of the process for clock(): taken before main, and again in a forked child,
// which is a process of its own.
uint64_t process_start_ns = 0;

__attribute__((constructor)) void note_process_start() {
    process_start_ns = now_ns(CLOCK_MONOTONIC);
    pthread_atfork(nullptr, nullptr, [] { process_start_ns = now_ns(CLOCK_MONOTONIC); });
}

} // namespace

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield(); // gives up the rest of the time slice, as on Windows
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;)
            pause();
    }
    timespec at = winsim::timer_deadline(dwMilliseconds).at;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// Milliseconds since the machine started, counting time spent suspended, as Windows does.
ULONGLONG GetTickCount64(void) {
    return now_ns(CLOCK_BOOTTIME) / 1000000u;
}

DWORD GetTickCount(void) {
    return static_cast<DWORD>(GetTickCount64());
}

// 100 ns units, the frequency current Windows reports on most machines. Both calls always
// succeed, as on Windows XP and later.
constexpr LONGLONG kPerformanceFrequency = 10000000;

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(now_ns(CLOCK_MONOTONIC) / 100u);
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    lpFrequency->QuadPart = kPerformanceFrequency;
    return TRUE;
}

clock_t winsim_clock(void) {
    return static_cast<clock_t>((now_ns(CLOCK_MONOTONIC) - process_start_ns) / 1000000u);
}
