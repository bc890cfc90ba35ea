#include "cardsvc/card/short_wait.h"

short_wait_timer::short_wait_timer()
    : timer_(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                    TIMER_ALL_ACCESS)) {
    if (!timer_)
        timer_ = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
}

short_wait_timer::~short_wait_timer() {
    if (timer_)
        CloseHandle(timer_);
}

bool short_wait_timer::wait(HANDLE hd, LONGLONG hundred_ns, DWORD limit_ms) {
    if (hundred_ns <= 0)
        return hd && WaitForSingleObject(hd, 0) == WAIT_OBJECT_0;
    LARGE_INTEGER due{};
    due.QuadPart = -hundred_ns; // relative
    if (!timer_ || hundred_ns >= LONGLONG{limit_ms} * 10000 ||
        !SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
        if (hd)
            return WaitForSingleObject(hd, limit_ms) == WAIT_OBJECT_0;
        Sleep(limit_ms);
        return false;
    }
    if (!hd) {
        WaitForSingleObject(timer_, limit_ms);
        return false;
    }
    const HANDLE handles[2] = {hd, timer_};
    return WaitForMultipleObjects(2, handles, FALSE, limit_ms) == WAIT_OBJECT_0;
}
