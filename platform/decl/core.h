// Kernel objects, threads, synchronisation, time and errors (Linux declarations), written
// from Microsoft's documentation of the Win32 API so that a call compiles the same way
// against the real SDK.
#pragma once

#include "platform/decl/types.h"

// Included here, before clock() is redirected below, so that a later include of either
// header finds its guard set and never sees the macro.
#include <ctime>
#include <time.h>

DWORD GetLastError(void);
void SetLastError(DWORD code);

// Closes a handle of any kind; the object goes when its last handle (in any process, for
// a named object) does. A running thread keeps running when its handle is closed.
BOOL CloseHandle(HANDLE hObject);

// Threads.
typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);
DWORD ResumeThread(HANDLE hThread);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
[[noreturn]] void ExitThread(DWORD dwExitCode);
HANDLE GetCurrentThread(void);
DWORD GetCurrentThreadId(void);
DWORD GetCurrentProcessId(void);
// The pseudo-handle of the calling process, and the number of handles it holds open (only
// the calling process can be asked).
HANDLE GetCurrentProcess(void);
BOOL GetProcessHandleCount(HANDLE hProcess, PDWORD pdwHandleCount);

// Events.
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS 0x1F0003

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
#define CreateEvent CreateEventW
#define OpenEvent OpenEventW

// Waitable timers, unnamed. A timer without CREATE_WAITABLE_TIMER_HIGH_RESOLUTION comes due
// on the system tick (timeBeginPeriod); a high-resolution one at its due time. Completion
// routines and the resume of a sleeping system are not available.
#define CREATE_WAITABLE_TIMER_MANUAL_RESET 0x00000001
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#define TIMER_QUERY_STATE 0x0001
#define TIMER_MODIFY_STATE 0x0002
#define TIMER_ALL_ACCESS 0x1F0003
typedef VOID(CALLBACK* PTIMERAPCROUTINE)(LPVOID lpArgToCompletionRoutine, DWORD dwTimerLowValue,
                                         DWORD dwTimerHighValue);

HANDLE CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES lpTimerAttributes, LPCWSTR lpTimerName,
                              DWORD dwFlags, DWORD dwDesiredAccess);
BOOL SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                      PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine,
                      BOOL fResume);
BOOL CancelWaitableTimer(HANDLE hTimer);

// Waits.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds);

// Critical sections: recursive locks of one process. On Linux the structure holds the
// lock itself; its contents are not for the caller.
typedef struct _RTL_CRITICAL_SECTION {
    alignas(16) unsigned char Opaque[64];
} RTL_CRITICAL_SECTION, *PRTL_CRITICAL_SECTION;
typedef RTL_CRITICAL_SECTION CRITICAL_SECTION;
typedef PRTL_CRITICAL_SECTION PCRITICAL_SECTION;
typedef PRTL_CRITICAL_SECTION LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Time.
void Sleep(DWORD dwMilliseconds);
DWORD GetTickCount(void);
ULONGLONG GetTickCount64(void);
// The high-resolution counter: monotonic, counting at the frequency that
// QueryPerformanceFrequency reports, which is fixed at boot.
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

// The multimedia timer's resolution requests (timeapi.h, winmm). Timed waits and Sleep of a
// process that has asked for nothing end on the default tick of 15.625 ms.
typedef UINT MMRESULT;
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97
MMRESULT timeBeginPeriod(UINT uPeriod);
MMRESULT timeEndPeriod(UINT uPeriod);

// clock() as the Windows C runtime defines it: milliseconds of wall time since the process
// started, CLOCKS_PER_SEC 1000. The system measures periods in sleeping loops with it
// (clock() - t0 > 5000), which the C library's processor time would never satisfy. Only
// the call form clock() is redirected, so members and types named clock (std::chrono's
// time_point::clock) are left alone; std::clock() does not compile, which is deliberate.
clock_t winsim_clock(void);
#undef CLOCKS_PER_SEC
#define CLOCKS_PER_SEC ((clock_t)1000)
#define clock() winsim_clock()
