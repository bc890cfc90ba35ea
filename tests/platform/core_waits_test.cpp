/*
 * Checks waits on one and on several handles: the index they return, the auto-reset signals they
 * take and the arguments they refuse. The fixture gives its tests two auto-reset events, one
 * unnamed and one with a global name, and a manual-reset event. Many waits use a zero timeout to
 * probe what an earlier wait left signalled, so the order of sets and waits within a test matters.
 * Other tests sleep in the wait while a thread or a child process sets the events, or race two
 * waiters for one signal.
 */
#include "platform/src/core/handles.h"
#include "platform/win32.h"
#include "support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>

namespace {

using testsupport::FreshRoot;
using testsupport::spawn_child;
using testsupport::wait_child;

class Waits : public FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        // The second argument selects manual reset. With FALSE, as here and for named_, a
        // successful wait clears the event; manual_ passes TRUE and stays set.
        local_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // The child in set_named_later opens the event by this same name, so the two strings must
        // stay equal.
        named_ = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\IOCtrl_Event_CAN000"));
        manual_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_TRUE(local_ && named_ && manual_);
    }
    void TearDown() override {
        for (HANDLE h : {local_, named_, manual_})
            CloseHandle(h);
        FreshRoot::TearDown();
    }
    HANDLE local_ = nullptr, named_ = nullptr, manual_ = nullptr;
};

TEST_F(Waits, AnyGivesTheLowestSignalledIndexAndTakesOnlyThatSignal) {
    HANDLE set[] = {manual_, local_, named_};
    EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_TIMEOUT);
    // Set in the reverse of their array order, so that index 1 in the next wait shows that
    // position decides, not which event was set first.
    SetEvent(named_);
    SetEvent(local_);
    EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 1);
    // The named event kept its signal for the next wait.
    EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(manual_);
    SetEvent(named_);
    EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0); // manual: stays
    // Both waits above were satisfied by manual_ at index 0, so the signal of named_ must still be
    // there to take.
    EXPECT_EQ(WaitForSingleObject(named_, 0), WAIT_OBJECT_0);
}

TEST_F(Waits, AllTakesNothingUntilEverythingIsSignalled) {
    HANDLE set[] = {local_, named_, manual_};
    SetEvent(local_);
    SetEvent(manual_);
    EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 0), WAIT_TIMEOUT);
    // The zero timeout above only polls; 30 ms makes the wait sleep and then give up, which must
    // leave the signals alone as well.
    EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 30), WAIT_TIMEOUT);
    // Nothing was consumed by the failed waits.
    EXPECT_EQ(WaitForSingleObject(local_, 0), WAIT_OBJECT_0);
    // The single wait above took the signal of local_, so it has to be set again; manual_ is still
    // signalled from before.
    SetEvent(local_);
    SetEvent(named_);
    EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(local_, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(named_, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manual_, 0), WAIT_OBJECT_0);
}

// Sets one event, then, once let on, the other, then ends; the waiter is asleep at each step
// most of the time.
struct Steps {
    HANDLE first, second;
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE proceed;
    // go_on is the initial state of proceed: TRUE lets the thread run through both steps, FALSE
    // holds it after the first until the test sets proceed.
    Steps(HANDLE a, HANDLE b, BOOL go_on) : first(a), second(b) {
        proceed = CreateEventW(nullptr, TRUE, go_on, nullptr);
    }
    // Closes the two events made here; first and second belong to the fixture. The thread uses
    // this object until it ends, so a test must wait for the thread before the object goes out of
    // scope.
    ~Steps() {
        CloseHandle(started);
        CloseHandle(proceed);
    }
};

DWORD WINAPI set_one_then_other(LPVOID p) {
    auto* s = static_cast<Steps*>(p);
    SetEvent(s->started);
    // Gives the waiter, released by started, time to fall asleep in its wait. The results hold
    // even if it has not.
    Sleep(10);
    SetEvent(s->first);
    WaitForSingleObject(s->proceed, 10000);
    Sleep(10);
    SetEvent(s->second);
    return 5;
}

TEST_F(Waits, SleepingWaitsOverLocalNamedAndThreadHandlesWake) {
    Steps s(local_, named_, TRUE);
    HANDLE t = CreateThread(nullptr, 0, set_one_then_other, &s, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(s.started, 10000), WAIT_OBJECT_0);
    HANDLE all[] = {local_, named_, t};
    // Needs both events and the end of the thread, whose handle becomes signalled when it exits.
    // That is why the exit code 5 can be read right after.
    EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 5u);
    CloseHandle(t);

    // The roles are swapped and proceed starts unset: named_ comes first and gives index 1, local_
    // then gives index 0.
    Steps r(named_, local_, FALSE);
    t = CreateThread(nullptr, 0, set_one_then_other, &r, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(r.started, 10000), WAIT_OBJECT_0);
    HANDLE any[] = {local_, named_, t};
    EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, 10000), WAIT_OBJECT_0 + 1);
    // Set only after the first wait has returned. Otherwise local_ could already be signalled and
    // win with its lower index.
    SetEvent(r.proceed);
    EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, 10000), WAIT_OBJECT_0);
    // The two waits before consumed both events, so the thread handle at index 2 is all that can
    // end this one.
    EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, 10000), WAIT_OBJECT_0 + 2);
    CloseHandle(t);
}

// Opens the event without creating it, so the parent must already hold it. Exit codes 10 and 11
// tell a failed open from a failed set.
TEST_CHILD(set_named_later) {
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, TEXT("Global\\IOCtrl_Event_CAN000"));
    if (!e)
        return 10;
    Sleep(30);
    return SetEvent(e) ? 0 : 11;
}

TEST_F(Waits, MixedWaitWakesWhenAnotherProcessSetsTheNamedEvent) {
    pid_t child = spawn_child("set_named_later");
    HANDLE any[] = {local_, manual_, named_};
    EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, 10000), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(wait_child(child), 0);
}

struct Race {
    HANDLE a, b;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> competitor_won{0};
    ~Race() { CloseHandle(go); }
};

DWORD WINAPI take_a(LPVOID p) {
    auto* r = static_cast<Race*>(p);
    WaitForSingleObject(r->go, INFINITE);
    if (WaitForSingleObject(r->a, 0) == WAIT_OBJECT_0)
        r->competitor_won = 1;
    return 0;
}

// Either side may win a round; what must not happen is that the wait for both takes one event
// without the other.
TEST_F(Waits, AllIsAtomicAgainstACompetingWaiter) {
    for (int round = 0; round < 200; ++round) {
        Race r{local_, named_};
        SetEvent(local_);
        SetEvent(named_);
        HANDLE t = CreateThread(nullptr, 0, take_a, &r, 0, nullptr);
        HANDLE pair[] = {local_, named_};
        SetEvent(r.go);
        DWORD got = WaitForMultipleObjects(2, pair, TRUE, 0);
        // The thread must have ended before its result is read and before r, which it points to,
        // is destroyed.
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        // Exactly one of them took the local event; the named one was taken only with it.
        ASSERT_NE(got == WAIT_OBJECT_0, r.competitor_won.load() == 1) << round;
        // Also drains named_ when the wait for both lost, so the next round starts with both
        // events clear.
        ASSERT_EQ(WaitForSingleObject(named_, 0),
                  got == WAIT_OBJECT_0 ? WAIT_TIMEOUT : WAIT_OBJECT_0)
            << round;
        ASSERT_EQ(WaitForSingleObject(local_, 0), WAIT_TIMEOUT) << round;
    }
}

// Sits in the handle table under a valid handle, but its kind cannot be waited on. This separates
// that refusal from the one for a stale handle.
class NotWaitable : public winsim::Object {
  public:
    NotWaitable() : Object(winsim::Kind::File) {}
};

TEST_F(Waits, BadArgumentsFail) {
    HANDLE file = winsim::insert_handle(std::make_shared<NotWaitable>(), GENERIC_ALL);
    HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(closed);
    // One entry more than the limit, so the same array serves the refused count and, later, the
    // largest accepted one.
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many)
        h = manual_;
    struct Case {
        const char* what;
        DWORD count;
        const HANDLE* handles;
        BOOL all;
        DWORD error;
    };
    HANDLE with_file[] = {local_, file};
    HANDLE with_closed[] = {local_, closed};
    HANDLE with_null[] = {nullptr};
    HANDLE twice[] = {local_, named_, local_};
    const Case cases[] = {
        {"no handles", 0, many, FALSE, ERROR_INVALID_PARAMETER},
        {"too many", MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
        {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
        {"kind that cannot be waited on", 2, with_file, FALSE, ERROR_INVALID_HANDLE},
        {"closed handle", 2, with_closed, FALSE, ERROR_INVALID_HANDLE},
        {"null handle", 1, with_null, FALSE, ERROR_INVALID_HANDLE},
        {"same object twice, all", 3, twice, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before each call so that an error left by the previous case cannot pass for this
        // one.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The most objects a wait takes, and one object twice when any will do.
    SetEvent(manual_);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);
    SetEvent(named_);
    // local_ was never signalled in this test, so its two entries at 0 and 2 are passed over and
    // named_ at 1 is returned.
    EXPECT_EQ(WaitForMultipleObjects(3, twice, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(CloseHandle(file));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

} // namespace
