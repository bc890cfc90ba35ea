/*
 * Starts real threads through the platform layer and checks what their handles, exit codes and ids
 * report, then checks critical sections under contention. A test that has to look at a running
 * thread passes it a struct on the test's own stack and holds it on an event in that struct. It
 * examines the handle, then sets the event. Because the thread works on the test's stack, the test
 * has to see it finish before the struct goes out of scope. The critical-section tests share a
 * counter in the same way and judge exclusion by what the threads recorded.
 */
#include "platform/win32.h"
#include "support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using testsupport::wait_until;

struct Gate {
    // Manual reset: once set, the gate stays open for threads started later, which the stack-size
    // test relies on when it opens the gate before creating any.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> runs{0};
    DWORD code = 0;
    bool use_exit_thread = false;
    ~Gate() { CloseHandle(go); }
};

// The run is counted before the wait, so a thread that is still held has already been counted. The
// exit code leaves by either route, a plain return or ExitThread, and must look the same to the
// waiter.
DWORD WINAPI gated(LPVOID p) {
    auto* g = static_cast<Gate*>(p);
    g->runs.fetch_add(1);
    WaitForSingleObject(g->go, INFINITE);
    if (g->use_exit_thread)
        ExitThread(g->code);
    return g->code;
}

TEST(Threads, ExitCodeIsStillActiveUntilTheRoutineEndsThenItsResult) {
    struct Case {
        DWORD code;
        bool use_exit_thread;
    };
    // None of the codes is 259, the value of STILL_ACTIVE, which could not be told from a running
    // thread. 0xFFFFFFF0 would come back changed if the result were cut to fewer than 32 bits.
    for (Case c : {Case{0, false}, Case{7, false}, Case{0xFFFFFFF0u, false}, Case{42, true},
                   Case{0, true}}) {
        SCOPED_TRACE(testing::Message() << c.code << (c.use_exit_thread ? " ExitThread" : ""));
        Gate g;
        g.code = c.code;
        g.use_exit_thread = c.use_exit_thread;
        DWORD tid = 0;
        HANDLE t = CreateThread(nullptr, 0, gated, &g, 0, &tid);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(tid, 0u);
        EXPECT_NE(tid, GetCurrentThreadId());
        DWORD code = 0;
        // The closed gate makes this certain whether or not the thread has begun to run: it cannot
        // have ended yet.
        ASSERT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
        EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
        SetEvent(g.go);
        EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
        // A thread handle stays signalled: waits do not consume it.
        EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
        ASSERT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, c.code);
        EXPECT_TRUE(CloseHandle(t));
    }
}

TEST(Threads, WaitOnARunningThreadTimesOutAfterAboutItsTimeOut) {
    Gate g;
    HANDLE t = CreateThread(nullptr, 0, gated, &g, 0, nullptr);
    ASSERT_NE(t, nullptr);
    // The fine period, so that the time-out ends within a millisecond of its time.
    ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    ULONGLONG t0 = GetTickCount64();
    EXPECT_EQ(WaitForSingleObject(t, 100), WAIT_TIMEOUT);
    ULONGLONG spent = GetTickCount64() - t0;
    timeEndPeriod(1);
    // One millisecond of slack is allowed below the requested 100. The upper limit is wide, so a
    // loaded machine does not fail the test.
    EXPECT_GE(spent, 99u);
    EXPECT_LT(spent, 5000u);
    SetEvent(g.go);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
}

struct Reporter {
    // Zero stands for "has not run yet", since a running thread's id is not zero.
    std::atomic<DWORD> tid{0};
    std::atomic<bool> finished{false};
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~Reporter() { CloseHandle(go); }
};

DWORD WINAPI report_and_finish(LPVOID p) {
    auto* r = static_cast<Reporter*>(p);
    // Stored before the wait, so a test can see that the thread has started while it is still
    // held.
    r->tid = GetCurrentThreadId();
    WaitForSingleObject(r->go, INFINITE);
    // The last access to the struct: once a test has seen this flag, it may let the struct go.
    r->finished = true;
    return 0;
}

TEST(Threads, ThreadRunsOnAfterItsHandleIsClosed) {
    Reporter r;
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, report_and_finish, &r, 0, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(CloseHandle(t));
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetEvent(r.go);
    // With the handle closed there is nothing left to wait on, so the flag is polled instead.
    EXPECT_TRUE(wait_until([&] { return r.finished.load(); }));
    EXPECT_EQ(r.tid.load(), tid);
}

TEST(Threads, SuspendedThreadStartsOnResume) {
    Reporter r;
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, report_and_finish, &r, CREATE_SUSPENDED, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tid, 0u); // known before the thread runs
    EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
    // The time-out above proves little alone, because the routine would block on its event anyway.
    // The id still being 0 shows that it never began.
    EXPECT_EQ(r.tid.load(), 0u);
    // The result is the suspend count before the call: 1 from CREATE_SUSPENDED here, then 0 for
    // the second call below, when the thread is already running.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_TRUE(wait_until([&] { return r.tid.load() != 0; }));
    EXPECT_EQ(r.tid.load(), tid);
    EXPECT_EQ(ResumeThread(t), 0u);
    SetEvent(r.go);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    CloseHandle(t);
}

TEST(Threads, StackSizesAreHonouredAndUnknownFlagsRefused) {
    Gate g;
    SetEvent(g.go);
    for (DWORD flags : {0u, static_cast<DWORD>(STACK_SIZE_PARAM_IS_A_RESERVATION)}) {
        // 262145 bytes is one more than a multiple of the page size, so a size that needs rounding
        // has to be accepted too.
        HANDLE t = CreateThread(nullptr, 256 * 1024 + 1, gated, &g, flags, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    // Both threads have ended, so the count is stable. Its staying the same shows that no refused
    // call started the routine.
    int before = g.runs.load();
    for (DWORD flags : {0x00000010u /* CREATE_NEW_CONSOLE */, 0x00000001u, 0x80000000u}) {
        SetLastError(0);
        EXPECT_EQ(CreateThread(nullptr, 0, gated, &g, flags, nullptr), nullptr) << flags;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(g.runs.load(), before);
}

TEST(Threads, HandlesOfOtherKindsAreNotThreads) {
    HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    DWORD code = 0;
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeThread(e, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(ResumeThread(e), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(e);
}

// Returns the number of the first check that fails, or 0, so the exit code tells which one it was.
// Closing the pseudo-handle must report success.
DWORD WINAPI own_pseudo_handle(LPVOID) {
    DWORD code = 0;
    if (!GetExitCodeThread(GetCurrentThread(), &code) || code != STILL_ACTIVE)
        return 1;
    if (WaitForSingleObject(GetCurrentThread(), 10) != WAIT_TIMEOUT)
        return 2;
    if (!CloseHandle(GetCurrentThread()))
        return 3;
    return 0;
}

TEST(Threads, CurrentThreadPseudoHandleIsTheCallingThread) {
    HANDLE t = CreateThread(nullptr, 0, own_pseudo_handle, nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    // A value the routine does not return, so a query that leaves it untouched is noticed.
    DWORD code = 99;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(t);
    // The main thread was not started by CreateThread; it has an object all the same.
    EXPECT_EQ(own_pseudo_handle(nullptr), 0u);
}

TEST(Threads, ProcessIdIsTheLinuxPid) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

struct Counter {
    CRITICAL_SECTION cs;
    long value = 0;
    bool inside = false;
    int overlaps = 0;
};

DWORD WINAPI count_recursively(LPVOID p) {
    auto* c = static_cast<Counter*>(p);
    for (int i = 0; i < 2000; ++i) {
        EnterCriticalSection(&c->cs);
        // The flag is plain and is touched only with the section held. Finding it set on entry
        // means another thread is inside.
        if (c->inside)
            ++c->overlaps;
        c->inside = true;
        EnterCriticalSection(&c->cs); // the owner enters again without blocking
        // Reading and writing in two steps lets a lost update show as a total below 4 * 2000 =
        // 8000.
        long v = c->value;
        c->value = v + 1;
        LeaveCriticalSection(&c->cs);
        c->inside = false;
        LeaveCriticalSection(&c->cs);
    }
    return 0;
}

// Has to run on a thread of its own, because the owner would get in again. Returns 1 if it got the
// section, which it gives back at once.
DWORD WINAPI try_enter(LPVOID p) {
    auto* c = static_cast<Counter*>(p);
    if (!TryEnterCriticalSection(&c->cs))
        return 0;
    LeaveCriticalSection(&c->cs);
    return 1;
}

TEST(CriticalSections, RecursiveAndExclusiveAcrossThreads) {
    Counter c;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&c.cs, 4000));
    HANDLE t[4];
    for (HANDLE& h : t)
        h = CreateThread(nullptr, 0, count_recursively, &c, 0, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(4, t, TRUE, 30000), WAIT_OBJECT_0);
    for (HANDLE h : t)
        CloseHandle(h);
    EXPECT_EQ(c.value, 4 * 2000);
    EXPECT_EQ(c.overlaps, 0);
    DeleteCriticalSection(&c.cs);
}

TEST(CriticalSections, TryEnterFailsOnlyForOtherThreadsWhileHeld) {
    Counter c;
    InitializeCriticalSection(&c.cs);
    ASSERT_TRUE(TryEnterCriticalSection(&c.cs));
    ASSERT_TRUE(TryEnterCriticalSection(&c.cs)); // recursion: the owner may enter again
    DWORD code = 9;
    HANDLE t = CreateThread(nullptr, 0, try_enter, &c, 0, nullptr);
    WaitForSingleObject(t, 10000);
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    EXPECT_EQ(code, 0u);
    // Two enters and one leave: the section still belongs to this thread, so the next attempt must
    // fail as well.
    LeaveCriticalSection(&c.cs);
    t = CreateThread(nullptr, 0, try_enter, &c, 0, nullptr); // still held once
    WaitForSingleObject(t, 10000);
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    EXPECT_EQ(code, 0u);
    LeaveCriticalSection(&c.cs);
    t = CreateThread(nullptr, 0, try_enter, &c, 0, nullptr);
    WaitForSingleObject(t, 10000);
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    EXPECT_EQ(code, 1u);
    DeleteCriticalSection(&c.cs);
}

} // namespace
