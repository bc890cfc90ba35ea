#include "cardsvc/card/short_wait.h"

HANDLE create_short_wait_timer() {
    HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                      TIMER_ALL_ACCESS);
    return t ? t : CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
}

bool short_wait(HANDLE timer, HANDLE hd, LONGLONG hundred_ns, DWORD limit_ms) {
    if (hundred_ns <= 0)
        return hd && WaitForSingleObject(hd, 0) == WAIT_OBJECT_0;
    LARGE_INTEGER due{};
    due.QuadPart = -hundred_ns; // relative
    if (!timer || hundred_ns >= LONGLONG{limit_ms} * 10000 ||
        !SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        if (hd)
            return WaitForSingleObject(hd, limit_ms) == WAIT_OBJECT_0;
        Sleep(limit_ms);
        return false;
    }
    if (!hd) {
        WaitForSingleObject(timer, limit_ms);
        return false;
    }
    const HANDLE handles[2] = {hd, timer};
    return WaitForMultipleObjects(2, handles, FALSE, limit_ms) == WAIT_OBJECT_0;
}
