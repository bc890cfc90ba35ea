/*
 * Tests event objects through the Win32 calls: how signals are stored and handed to sleeping
 * waiters, how names and access rights resolve, and what survives when a handle, a process or the
 * machine root goes away. Tests within one process run Waiter threads through start, asleep and
 * finish, so that sets come only once the waits are known to sleep. Tests between processes spawn
 * TEST_CHILD bodies, which meet the parent in events named under Global and in marker files below
 * WINSIM_ROOT, and report by exit code. In those tests the order of steps matters: a marker or
 * event must announce that a child is ready before the parent sets an event or kills it.
 */
#include "platform/src/core/named_objects.h"
#include "platform/src/core/utf.h"
#include "platform/win32.h"
#include "support.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::FreshRoot;
using testsupport::spawn_child;
using testsupport::wait_child;
using testsupport::wait_until;

// Both rights at once, because wait_for_parent opens two events with this mask, sets one and waits
// on the other.
const DWORD kSync = SYNCHRONIZE | EVENT_MODIFY_STATE;

// Parent and child see the same file only while they share WINSIM_ROOT. The variable must be set
// before the call, since a std::string cannot be built from a null pointer.
std::string marker(const std::string& name) {
    return std::string(std::getenv("WINSIM_ROOT")) + "/" + name;
}
void touch(const std::string& name) {
    // The temporary stream closes at the end of the statement, so the file is there by the time
    // touch returns.
    std::ofstream(marker(name)) << "x";
}
bool exists(const std::string& name) {
    return std::filesystem::exists(marker(name));
}

// True while the thread (or the main thread of a child process) sleeps in the kernel on a
// futex word, as a wait does once it has found nothing to take.
bool asleep_in_wait(pid_t tid) {
    constexpr long kFutexWaitv = 449; // the same number on every architecture
    // The file begins with the number of the system call the thread is blocked in, or with the
    // word "running". The word does not parse and turns nr into 0, and a thread that is gone has
    // no file and leaves the -1, so neither is taken for a futex wait.
    std::ifstream f("/proc/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    f >> nr;
    return nr == SYS_futex || nr == kFutexWaitv;
}

TEST(Events, AutoResetTakesOneSignalPerWaitManualKeepsIt) {
    struct Case {
        BOOL manual;
        // Result of a second wait with no time-out after one signal: the first wait has used up an
        // auto-reset event, while a manual one is still set.
        DWORD second_wait;
    };
    for (Case c : {Case{FALSE, WAIT_TIMEOUT}, Case{TRUE, WAIT_OBJECT_0}}) {
        SCOPED_TRACE(c.manual ? "manual" : "auto");
        HANDLE e = CreateEventW(nullptr, c.manual, FALSE, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(SetEvent(e));
        EXPECT_TRUE(SetEvent(e)); // a second set does not count twice
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e, 0), c.second_wait);
        // For the auto-reset case the event is clear already, and the reset must succeed all the
        // same.
        EXPECT_TRUE(ResetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        CloseHandle(e);

        HANDLE initially = CreateEventW(nullptr, c.manual, TRUE, nullptr);
        EXPECT_EQ(WaitForSingleObject(initially, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(initially, 0), c.second_wait);
        CloseHandle(initially);
    }
}

// The event e is borrowed and started is owned. The thread works through a pointer to this struct,
// so the test has to wait for the thread's end before the struct leaves its scope.
struct SetLater {
    HANDLE e;
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~SetLater() { CloseHandle(started); }
};

DWORD WINAPI set_after_start(LPVOID p) {
    auto* s = static_cast<SetLater*>(p);
    SetEvent(s->started);
    // Gives the test time to fall asleep in its second wait. Should it be slower than that, the
    // auto-reset event stays set until the wait comes, so the test still passes but without a
    // sleeping waiter.
    Sleep(20);
    SetEvent(s->e);
    return 0;
}

TEST(Events, SetWakesASleepingWaiterOfTheSameProcess) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetLater s{e};
    HANDLE t = CreateThread(nullptr, 0, set_after_start, &s, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(s.started, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    // The thread must be over before e is closed and s is destroyed, as it uses both.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(e);
}

class NamedEvents : public FreshRoot {};

// A thread that waits for an event, alone or after another object of a multiple wait.
struct Waiter {
    HANDLE event = nullptr;
    HANDLE other = nullptr; // not null: WaitForMultipleObjects on {other, event}
    DWORD timeout_ms = 10000;
    // Written by the thread itself and 0 until it runs. It is atomic because the test polls it
    // meanwhile.
    std::atomic<pid_t> tid{0};
    // Not atomic, so it may be read only after finish has seen the thread end.
    DWORD result = WAIT_FAILED;
    HANDLE thread = nullptr;
};

DWORD WINAPI wait_for_event(LPVOID p) {
    auto* w = static_cast<Waiter*>(p);
    w->tid = gettid();
    // The event stands second, so a multiple wait ended by it returns WAIT_OBJECT_0 + 1, and one
    // ended by the other object returns WAIT_OBJECT_0. With no other object the array goes unused.
    HANDLE set[] = {w->other, w->event};
    w->result = w->other ? WaitForMultipleObjects(2, set, FALSE, w->timeout_ms)
                         : WaitForSingleObject(w->event, w->timeout_ms);
    return 0;
}

// The thread keeps the address of w, which therefore must neither move nor die before finish
// returns.
void start(Waiter& w) {
    w.thread = CreateThread(nullptr, 0, wait_for_event, &w, 0, nullptr);
}

bool asleep(const Waiter& w) {
    // Without the check for 0, a thread that has not yet stored its id would be looked up under a
    // number that is not its own.
    return w.tid != 0 && asleep_in_wait(w.tid);
}

bool finish(Waiter& w) {
    // Longer than the waiter's default 10 seconds, so a waiter that no set released still ends by
    // itself and shows WAIT_TIMEOUT in result instead of hanging the test.
    bool ended = WaitForSingleObject(w.thread, 20000) == WAIT_OBJECT_0;
    CloseHandle(w.thread);
    return ended;
}

// An event is only set or clear, so quick sets could merge into one if they merely marked it. Each
// set must instead be given to one sleeping waiter: with 3 waiters and 3 sets all three waits
// succeed and the event ends clear, while with 2 waiters and 3 sets the third finds nobody and
// leaves the event set.
TEST_F(NamedEvents, BackToBackSetsReleaseOneSleepingWaiterEach) {
    struct Case {
        bool named;
        bool multiple; // each waiter waits for another object first
        int waiters;
        int sets;
    };
    const Case cases[] = {
        {false, false, 2, 2},
        {false, false, 3, 3},
        {false, true, 2, 2},
        {true, false, 2, 2},
        {true, false, 3, 3},
        {true, true, 3, 3},
        // A release that finds every waiter served leaves the event signalled.
        {false, false, 2, 3},
        {true, true, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.named ? "named" : "local") << (c.multiple ? " multiple" : " single")
                     << ", " << c.waiters << " waiters, " << c.sets << " sets");
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, c.named ? TEXT("Global\\Many") : nullptr);
        // Never set in this test, so a multiple wait can end only through e or by its time-out.
        HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_TRUE(e && other);
        // Made in its full size at once, because the threads hold pointers to the elements.
        std::vector<Waiter> waiters(c.waiters);
        for (Waiter& w : waiters) {
            w.event = e;
            w.other = c.multiple ? other : nullptr;
            start(w);
        }
        // All of them must sleep before the first set. A set that came ahead of a wait would leave
        // the event signalled, and the next set would then add nothing, so one waiter would be
        // left over.
        EXPECT_TRUE(wait_until([&] {
            for (const Waiter& w : waiters)
                if (!asleep(w))
                    return false;
            return true;
        }));
        for (int i = 0; i < c.sets; ++i)
            EXPECT_TRUE(SetEvent(e));
        for (Waiter& w : waiters) {
            EXPECT_TRUE(finish(w));
            EXPECT_EQ(w.result, c.multiple ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0);
        }
        // Takes the surplus signal. The wait after it must time out in each case, which shows that
        // at most one signal was kept.
        if (c.sets > c.waiters) {
            EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        }
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        CloseHandle(other);
        CloseHandle(e);
    }
}

TEST_F(NamedEvents, AWaitThatEndedOtherwiseLeavesTheReleaseToTheNext) {
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "local");
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, named ? TEXT("Global\\Left") : nullptr);
        HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_TRUE(e && other);

        // A waiter that timed out.
        Waiter timed_out;
        timed_out.event = e;
        // Nothing sets the event during these 30 ms, so the wait can end only by timing out.
        timed_out.timeout_ms = 30;
        start(timed_out);
        EXPECT_TRUE(finish(timed_out));
        EXPECT_EQ(timed_out.result, static_cast<DWORD>(WAIT_TIMEOUT));
        // If the ended wait were still counted as a waiter, this set would be handed to it and
        // lost. The wait on the next line has to find it.
        EXPECT_TRUE(SetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);

        // A waiter freed by the other object of its wait, the event set right after.
        Waiter by_other;
        by_other.event = e;
        by_other.other = other;
        start(by_other);
        EXPECT_TRUE(wait_until([&] { return asleep(by_other); }));
        EXPECT_TRUE(SetEvent(other));
        // The waiter may still be on its way out of the kernel here. Its wait already belongs to
        // the other object, so this set must not be spent on it: its result is index 0 and the
        // signal is left for the test to take.
        EXPECT_TRUE(SetEvent(e));
        EXPECT_TRUE(finish(by_other));
        EXPECT_EQ(by_other.result, WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        CloseHandle(other);
        CloseHandle(e);
    }
}

TEST_F(NamedEvents, SecondCreateOpensTheSameObjectAndIgnoresItsArguments) {
    // A stale value, so that the 0 expected after the create proves that a successful create
    // clears the last error.
    SetLastError(123);
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\IOCtrl_Event_DI001"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    // Manual reset and initially set: both ignored, the object stays auto-reset and clear.
    HANDLE b = CreateEventW(nullptr, TRUE, TRUE, TEXT("Global\\IOCtrl_Event_DI001"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Two handles to one object: what is set through one is seen, and used up, through the other.
    EXPECT_NE(a, b);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(a));
    // Merges with the set before it: the wait through b takes the one signal and the wait through
    // a finds none.
    EXPECT_TRUE(SetEvent(a));
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    CloseHandle(a);
    // b keeps the object alive.
    HANDLE c = OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\IOCtrl_Event_DI001"));
    EXPECT_NE(c, nullptr);
    CloseHandle(c);
    CloseHandle(b);
}

TEST_F(NamedEvents, NamesAndPrefixes) {
    HANDLE g = CreateEventW(nullptr, TRUE, TRUE, TEXT("Global\\Name"));
    ASSERT_NE(g, nullptr);
    // Created without a prefix while "Global\Name" exists. It must become an object of its own,
    // which the cases below tell apart from g.
    HANDLE plain = CreateEventW(nullptr, TRUE, FALSE, TEXT("Name"));
    ASSERT_NE(plain, nullptr);
    struct Case {
        const WCHAR* name;
        HANDLE opened; // the object it must reach, nullptr when it must fail
        DWORD error;
    };
    const Case cases[] = {
        {TEXT("Global\\Name"), g, 0},
        {TEXT("Global\\name"), nullptr, ERROR_FILE_NOT_FOUND}, // case-sensitive after the prefix
        {TEXT("global\\Name"), nullptr, ERROR_PATH_NOT_FOUND}, // and the prefix too
        {TEXT("GLOBAL\\Name"), nullptr, ERROR_PATH_NOT_FOUND},
        {TEXT("Other\\Name"), nullptr, ERROR_PATH_NOT_FOUND},
        {TEXT("Name"), plain, 0},
        {TEXT("Local\\Name"), plain, 0}, // the session's namespace, not the global one
        {TEXT("Local\\Missing"), nullptr, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(winsim::narrow(c.name));
        SetLastError(0);
        HANDLE h = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, c.name);
        if (!c.opened) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_NE(h, nullptr);
        // Reach the object through the new handle and look through the old one.
        ResetEvent(g);
        // With both events cleared, only the set through h can signal one of them, which shows
        // which object the name led to.
        ResetEvent(plain);
        SetEvent(h);
        EXPECT_EQ(WaitForSingleObject(c.opened, 0), WAIT_OBJECT_0);
        // The other event must have stayed clear. For "Local\Name" the object reached is plain, so
        // this looks at g.
        EXPECT_EQ(WaitForSingleObject(c.opened == g ? plain : g, 0), WAIT_TIMEOUT);
        CloseHandle(h);
    }
    SetLastError(0);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, TEXT("global\\Name")), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // MAX_PATH is 260, so the name has 261 characters, and creating it must fail with an error of
    // its own rather than cut the name short.
    std::u16string too_long(MAX_PATH + 1, u'x');
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, too_long.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    CloseHandle(g);
    CloseHandle(plain);
}

TEST_F(NamedEvents, ObjectGoesWithItsLastHandle) {
    HANDLE a = CreateEventW(nullptr, TRUE, TRUE, TEXT("Global\\Short"));
    HANDLE b = OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\Short"));
    ASSERT_NE(b, nullptr);
    CloseHandle(a);
    // Still set after the first handle is closed: the state belongs to the object and not to the
    // handle that created it.
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    CloseHandle(b);
    SetLastError(0);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\Short")), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A new object of the old name starts from its own arguments.
    HANDLE c = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\Short"));
    // An error of 0 and a clear event both show a new object, since the old one was manual-reset
    // and set.
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT);
    CloseHandle(c);
}

TEST_F(NamedEvents, RightsAreCheckedByMultipleWaitsAndReset) {
    HANDLE owner = CreateEventW(nullptr, TRUE, TRUE, TEXT("Global\\Rights"));
    HANDLE modify_only = OpenEventW(EVENT_MODIFY_STATE, FALSE, TEXT("Global\\Rights"));
    HANDLE sync_only = OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\Rights"));
    ASSERT_TRUE(modify_only && sync_only);
    // One handle without the right fails the whole wait, though another is signalled.
    HANDLE pair[] = {owner, modify_only};
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SetLastError(0);
    // A refused reset must change nothing, which the wait through owner on the line after the
    // error check confirms by finding the event still set.
    EXPECT_FALSE(ResetEvent(sync_only));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(WaitForSingleObject(owner, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(modify_only));
    EXPECT_EQ(WaitForSingleObject(sync_only, 0), WAIT_TIMEOUT);
    for (HANDLE h : {owner, modify_only, sync_only})
        CloseHandle(h);
}

TEST_F(NamedEvents, OpenRightsDecideWhatAHandleMayDo) {
    HANDLE owner = CreateEventW(nullptr, TRUE, FALSE, TEXT("Global\\Rights"));
    struct Case {
        DWORD access;
        bool can_wait;
        bool can_set;
    };
    // Opening succeeds with any of these masks, even 0, and the rights are enforced only when the
    // handle is used. Of the generic rights, write allows setting, execute allows waiting, read
    // allows neither and all allows both.
    const Case cases[] = {
        {0, false, false},
        {SYNCHRONIZE, true, false},
        {EVENT_MODIFY_STATE, false, true},
        {SYNCHRONIZE | EVENT_MODIFY_STATE, true, true},
        {EVENT_ALL_ACCESS, true, true},
        {GENERIC_READ, false, false},
        {GENERIC_WRITE, false, true},
        {GENERIC_EXECUTE, true, false},
        {GENERIC_ALL, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.access);
        HANDLE h = OpenEventW(c.access, FALSE, TEXT("Global\\Rights"));
        ASSERT_NE(h, nullptr);
        SetLastError(0);
        EXPECT_EQ(SetEvent(h) != FALSE, c.can_set);
        EXPECT_EQ(GetLastError(), c.can_set ? 0u : static_cast<DWORD>(ERROR_ACCESS_DENIED));
        // The event is set through the owner so that a permitted wait succeeds even where h itself
        // could not set it. A handle without the right must give WAIT_FAILED, not WAIT_OBJECT_0.
        SetEvent(owner);
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), c.can_wait ? WAIT_OBJECT_0 : WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.can_wait ? 0u : static_cast<DWORD>(ERROR_ACCESS_DENIED));
        CloseHandle(h);
    }
    CloseHandle(owner);
}

TEST_F(NamedEvents, TableFullFailsClearlyAndRecovers) {
    std::vector<HANDLE> handles;
    for (int i = 0;; ++i) {
        // Builds a four-digit name, for example "Fill0042" for 42 (0, 0, 4, 2). Beyond 9999 the
        // first character just runs on past '9', so the names stay distinct up to the limit
        // checked below.
        std::u16string name = u"Global\\Fill" + std::u16string(1, u'0' + i / 1000) +
                              std::u16string(1, u'0' + i / 100 % 10) +
                              std::u16string(1, u'0' + i / 10 % 10) +
                              std::u16string(1, u'0' + i % 10);
        HANDLE h = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
        if (!h) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
            break;
        }
        handles.push_back(h);
        // Ends the loop if creating never fails, instead of filling memory.
        ASSERT_LT(handles.size(), 100000u);
    }
    // The table holds 1024 named objects, and the create after that is the one that failed.
    EXPECT_EQ(handles.size(), 1024u);
    // Closing the only handle of one object must free its place, so that exactly this much room
    // lets another name in.
    CloseHandle(handles.back());
    handles.pop_back();
    HANDLE again = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\Again"));
    EXPECT_NE(again, nullptr);
    handles.push_back(again);
    for (HANDLE h : handles)
        CloseHandle(h);
}

// The other process: opens the events the test made, or makes its own.
TEST_CHILD(wait_for_parent) {
    // Opens and does not create, so the parent must have made both events before it spawns this
    // child. Each failing step has its own exit code, which the parent's check then prints.
    HANDLE e = OpenEventW(kSync, FALSE, TEXT("Global\\IOCtrl_Event_DI001"));
    HANDLE ready = OpenEventW(kSync, FALSE, TEXT("Global\\Ready"));
    if (!e || !ready)
        return 10;
    SetEvent(ready);
    if (WaitForSingleObject(e, 10000) != WAIT_OBJECT_0)
        return 11;
    // Auto-reset: the one set of the parent was taken by this wait.
    return WaitForSingleObject(e, 0) == WAIT_TIMEOUT ? 0 : 12;
}

TEST_F(NamedEvents, SetInTheParentWakesAWaiterInAChild) {
    // Both events exist before the child starts, because the child only opens them.
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\IOCtrl_Event_DI001"));
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\Ready"));
    pid_t child = spawn_child("wait_for_parent");
    ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    Sleep(20); // most likely asleep in its wait by now; either way it must see the set
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(wait_child(child), 0);
    CloseHandle(e);
    CloseHandle(ready);
}

TEST_CHILD(set_for_parent) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\FromChild"));
    // The error shows that the name led to the parent's event. Had the child made a new one, its
    // set would wake nobody.
    if (!e || GetLastError() != ERROR_ALREADY_EXISTS)
        return 10;
    // Time for the parent to fall asleep in its wait. A set that comes sooner is kept by the
    // event, so the outcome is the same.
    Sleep(20);
    SetEvent(e);
    CloseHandle(e);
    return 0;
}

TEST_F(NamedEvents, SetInAChildWakesAWaiterInTheParent) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\FromChild"));
    pid_t child = spawn_child("set_for_parent");
    EXPECT_EQ(WaitForSingleObject(e, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(wait_child(child), 0);
    CloseHandle(e);
}

TEST_CHILD(set_reset_machine_event) {
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, TEXT("Global\\Reset"));
    return e && SetEvent(e) ? 0 : 10;
}

TEST_F(NamedEvents, RemovingTheMachineRootResetsTheNamedObjects) {
    // Manual-reset and set, unlike the event made later under the same name, so the two can be
    // told apart by a wait.
    HANDLE before = CreateEventW(nullptr, TRUE, TRUE, TEXT("Global\\Reset"));
    ASSERT_NE(before, nullptr);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // The handle before is still open, yet the name must not lead to its object any more: the
    // error is 0 and the event is clear.
    HANDLE after = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\Reset"));
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(WaitForSingleObject(after, 0), WAIT_TIMEOUT);
    // Other processes meet the new object, not the one of the removed root.
    EXPECT_EQ(wait_child(spawn_child("set_reset_machine_event")), 0);
    // The set made by the child is seen through after, so both processes reached the same new
    // object.
    EXPECT_EQ(WaitForSingleObject(after, 0), WAIT_OBJECT_0);
    CloseHandle(before);
    CloseHandle(after);
}

TEST_CHILD(hold_and_hang) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, TEXT("Global\\Orphan"));
    if (!e)
        return 10;
    // Left only after the event exists, so a parent that sees the marker may kill the child and
    // know that the event was there.
    touch("holding");
    for (;;)
        pause();
}

// SIGKILL gives the child no chance to close its handle, so the object can go away only if the
// handles of dead processes are no longer counted.
TEST_F(NamedEvents, KilledProcessDoesNotKeepAnObjectAlive) {
    // Reaped at once, or left a zombie that its parent has not reaped yet.
    for (bool reap_first : {true, false}) {
        SCOPED_TRACE(reap_first ? "reaped" : "zombie");
        // The marker of the first round would otherwise let the second round go on before its
        // child has created the event.
        std::filesystem::remove(marker("holding"));
        pid_t child = spawn_child("hold_and_hang");
        bool holding = wait_until([] { return exists("holding"); });
        // Proves that the event could be opened while the child lived. This handle is closed again
        // before the check below, as it would keep the object alive by itself.
        HANDLE while_alive =
            holding ? OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\Orphan")) : nullptr;
        kill(child, SIGKILL);
        if (reap_first) {
            // A child ended by a signal is reported as 128 plus its number, so 128 + 9 = 137 here.
            EXPECT_EQ(wait_child(child), 128 + SIGKILL);
        }
        EXPECT_TRUE(holding);
        EXPECT_NE(while_alive, nullptr);
        CloseHandle(while_alive);
        auto gone = [] {
            SetLastError(0);
            HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\Orphan"));
            // A handle opened by the probe has to be closed at once, or the probe itself would
            // keep the object alive for the next try.
            if (h)
                CloseHandle(h);
            return h == nullptr && GetLastError() == ERROR_FILE_NOT_FOUND;
        };
        // A reaped child has surely ended, so one look is enough. Without reaping, kill may return
        // before the child has died, so the check is repeated.
        EXPECT_TRUE(reap_first ? gone() : wait_until(gone));
        if (!reap_first) {
            EXPECT_EQ(wait_child(child), 128 + SIGKILL);
        }
    }
}

TEST_CHILD(die_holding_the_table_lock) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, TEXT("Global\\Wedge"));
    if (!e)
        return 10;
    // Taken and never released: the child is killed while it holds the lock of the shared table.
    winsim::NamedTable::current()->lock();
    touch("locked");
    for (;;)
        pause();
}

TEST_F(NamedEvents, KilledProcessHoldingTheLockDoesNotWedgeIt) {
    // Made before the child takes the lock, so that an object already in use can be tested after
    // the kill.
    HANDLE mine = CreateEventW(nullptr, TRUE, FALSE, TEXT("Global\\Mine"));
    pid_t child = spawn_child("die_holding_the_table_lock");
    bool locked = wait_until([] { return exists("locked"); });
    kill(child, SIGKILL);
    EXPECT_EQ(wait_child(child), 128 + SIGKILL);
    // Stops the test only after the child has been killed and reaped, so no process is left
    // hanging.
    ASSERT_TRUE(locked);
    EXPECT_TRUE(SetEvent(mine));
    EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);
    // The dead process's object went with it, and the table works on.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\Wedge")), nullptr);
    HANDLE again = CreateEventW(nullptr, TRUE, FALSE, TEXT("Global\\Wedge"));
    EXPECT_NE(again, nullptr);
    // The name was free again: the create made a new object and did not find the dead process's
    // one.
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(again);
    CloseHandle(mine);
}

// Waits for the machine's event "Global\Many"; args[0] names the marker it leaves first.
TEST_CHILD(wait_on_many) {
    HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\Many"));
    if (!e)
        return 10;
    // Comes before the wait, so the marker alone does not show that the child sleeps.
    // spawn_sleeping_waiter looks at its system call as well.
    touch(args.at(0));
    return WaitForSingleObject(e, 10000) == WAIT_OBJECT_0 ? 0 : 11;
}

// True once the process has ended and waits for its parent to reap it.
bool is_zombie(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t end = line.rfind(')'); // the command name may hold spaces and parentheses
    // The state letter follows the name, as in "12 (a b) Z 1", where the three characters from the
    // last parenthesis on are ") Z".
    return end != std::string::npos && line.compare(end, 3, ") Z") == 0;
}

// Starts a waiting child and returns once it sleeps in its wait (0 when it does not).
pid_t spawn_sleeping_waiter(const std::string& name) {
    std::filesystem::remove(marker(name));
    pid_t child = spawn_child("wait_on_many", {name});
    // The marker is asked for first, because a child could also sleep on a futex while it starts
    // up, before it has reached its wait.
    bool asleep = wait_until([&] { return exists(name) && asleep_in_wait(child); });
    EXPECT_TRUE(asleep) << name;
    return child;
}

// The same rule as for threads, now with waiters in two processes: two sets without a pause must
// release both children, and nothing may be left over.
TEST_F(NamedEvents, BackToBackSetsReleaseOneWaitingProcessEach) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\Many"));
    ASSERT_NE(e, nullptr);
    pid_t first = spawn_sleeping_waiter("first");
    pid_t second = spawn_sleeping_waiter("second");
    EXPECT_TRUE(SetEvent(e));
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(wait_child(first), 0);
    EXPECT_EQ(wait_child(second), 0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST_F(NamedEvents, AWaiterKilledWhileWaitingTakesNoRelease) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\Many"));
    ASSERT_NE(e, nullptr);
    // Reaped at once, or left a zombie that its parent has not reaped yet.
    for (bool reap_first : {true, false}) {
        SCOPED_TRACE(reap_first ? "reaped" : "zombie");
        // The killed one queued first: the next release passes it over.
        pid_t killed = spawn_sleeping_waiter("killed");
        pid_t living = spawn_sleeping_waiter("living");
        kill(killed, SIGKILL);
        if (reap_first) {
            EXPECT_EQ(wait_child(killed), 128 + SIGKILL);
        } else {
            // The kill takes effect some time after the call returns. The set below must come only
            // once the process has ended, or the dying waiter might still be there to take it.
            EXPECT_TRUE(wait_until([&] { return is_zombie(killed); }));
        }
        EXPECT_TRUE(SetEvent(e));
        EXPECT_EQ(wait_child(living), 0);
        // No living process waits now. If the dead waiter still counted, it would swallow this set
        // and the wait on the next line would time out.
        EXPECT_TRUE(SetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        if (!reap_first) {
            // Reaps the zombie at the end of its round, after the sets have been tested against
            // it.
            EXPECT_EQ(wait_child(killed), 128 + SIGKILL);
        }
    }
    CloseHandle(e);
}

} // namespace
