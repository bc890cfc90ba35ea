// The core calls as the system makes them: threads with their exit events, named events,
// waits, critical sections and time. Compiled against both the SDK and the Linux
// declarations; never run.
#include "platform/win32.h"

#include <ctime>

namespace {

// A worker thread polls its exit event and a time limit, then marks the shared state idle under a
// lock, while the caller signals it and polls its exit code. Both sides share one ThreadControl on
// the caller's stack, so it must outlive the worker. The lock is therefore ready before the thread
// starts and is deleted after it ends. The rest of the sample goes through a suspended thread,
// named events, group waits and clocks.
struct ThreadControl {
    HANDLE thread;
    HANDLE exit_event;
    DWORD thread_id;
    CRITICAL_SECTION lock;
    int state;
};

DWORD WINAPI _sample_poll_thd(LPVOID param) {
    ThreadControl* tc = static_cast<ThreadControl*>(param);
    clock_t t0 = clock();
    for (;;) {
        if (WaitForSingleObject(tc->exit_event, 100) == WAIT_OBJECT_0)
            break;
        // This limit is in raw clock() ticks: at 1000 ticks a second, 5000 is five seconds.
        if (clock() - t0 > 5000)
            break;
    }
    EnterCriticalSection(&tc->lock);
    tc->state = 0;
    LeaveCriticalSection(&tc->lock);
    // ExitThread does not return, so no return statement follows; its 0 is the code the caller's
    // polling loop reads.
    ExitThread(0);
}

DWORD WINAPI _sample_return_thd(LPVOID) {
    return 3;
}

} // namespace

int core_calls_sample() {
    ThreadControl tc{};
    InitializeCriticalSection(&tc.lock);
    if (!InitializeCriticalSectionAndSpinCount(&tc.lock, 4000))
        return -1;
    // Auto-reset and initially unsignalled: a SetEvent made before the worker first waits stays
    // pending until that wait consumes it.
    tc.exit_event = CreateEventW(NULL, FALSE, FALSE, NULL);
    tc.thread = CreateThread(NULL, 0, _sample_poll_thd, &tc, 0, &tc.thread_id);
    HANDLE suspended = CreateThread(NULL, 64 * 1024, _sample_return_thd, NULL,
                                    CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    LPTHREAD_START_ROUTINE routine = _sample_return_thd;
    PTHREAD_START_ROUTINE same_routine = routine;
    (void)same_routine;
    LPCRITICAL_SECTION lock_ptr = &tc.lock;
    PCRITICAL_SECTION same_lock = lock_ptr;
    (void)same_lock;
    DWORD previous = ResumeThread(suspended);
    if (TryEnterCriticalSection(&tc.lock)) {
        tc.state = 1;
        LeaveCriticalSection(&tc.lock);
    }
    SetEvent(tc.exit_event);
    DWORD code = STILL_ACTIVE;
    // STILL_ACTIVE doubles as the running marker, so a thread must not use it as its own exit
    // code. A failed query also ends the loop.
    while (GetExitCodeThread(tc.thread, &code) && code == STILL_ACTIVE)
        Sleep(1);

    HANDLE di = CreateEventW(NULL, TRUE, FALSE, TEXT("Global\\IOCtrl_Event_DI001"));
    // An existing event keeps its current state whatever the create call asked for, hence the
    // reset. The last error must be read before another call changes it.
    if (di != NULL && GetLastError() == ERROR_ALREADY_EXISTS)
        ResetEvent(di);
    HANDLE opened =
        OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, _T("Global\\IOCtrl_Event_DI001"));
    HANDLE all = OpenEvent(EVENT_ALL_ACCESS, FALSE, TEXT("Local\\Sample"));
    HANDLE query = OpenEventW(SYNCHRONIZE, FALSE, TEXT("Sample"));
    HANDLE made = CreateEvent(NULL, FALSE, TRUE, NULL);
    HANDLE set[] = {tc.thread, suspended, di, made};
    DWORD r = WaitForMultipleObjects(4, set, FALSE, 10);
    if (r == WAIT_FAILED || r == WAIT_TIMEOUT || r >= WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS)
        r = WaitForMultipleObjects(4, set, TRUE, INFINITE);
    r = WaitForSingleObject(opened, 0);
    (void)r;

    DWORD tid = GetCurrentThreadId();
    DWORD pid = GetCurrentProcessId();
    HANDLE self = GetCurrentThread();
    DWORD ticks = GetTickCount();
    ULONGLONG ticks64 = GetTickCount64();
    double seconds = static_cast<double>(clock()) / CLOCKS_PER_SEC;
    (void)seconds;
    SetLastError(ERROR_SUCCESS);

    CloseHandle(opened);
    CloseHandle(all);
    CloseHandle(query);
    CloseHandle(made);
    CloseHandle(di);
    CloseHandle(suspended);
    CloseHandle(tc.thread);
    CloseHandle(tc.exit_event);
    DeleteCriticalSection(&tc.lock);
    return static_cast<int>(tid + pid + previous + ticks + static_cast<DWORD>(ticks64) +
                            (self != NULL) + code);
}
