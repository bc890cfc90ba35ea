#include "platform/src/core/named_objects.h"
#include "platform/src/core/utf.h"
#include "platform/win32.h"
#include "support.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using testsupport::FreshRoot;
using testsupport::spawn_child;
using testsupport::wait_child;
using testsupport::wait_until;

const DWORD kSync = SYNCHRONIZE | EVENT_MODIFY_STATE;

std::string marker(const std::string& name) {
    return std::string(std::getenv("WINSIM_ROOT")) + "/" + name;
}
void touch(const std::string& name) {
    std::ofstream(marker(name)) << "x";
}
bool exists(const std::string& name) {
    return std::filesystem::exists(marker(name));
}

TEST(Events, AutoResetTakesOneSignalPerWaitManualKeepsIt) {
    struct Case {
        BOOL manual;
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
        EXPECT_TRUE(ResetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        CloseHandle(e);

        HANDLE initially = CreateEventW(nullptr, c.manual, TRUE, nullptr);
        EXPECT_EQ(WaitForSingleObject(initially, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(initially, 0), c.second_wait);
        CloseHandle(initially);
    }
}

struct SetLater {
    HANDLE e;
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~SetLater() { CloseHandle(started); }
};

DWORD WINAPI set_after_start(LPVOID p) {
    auto* s = static_cast<SetLater*>(p);
    SetEvent(s->started);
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
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(e);
}

class NamedEvents : public FreshRoot {};

TEST_F(NamedEvents, SecondCreateOpensTheSameObjectAndIgnoresItsArguments) {
    SetLastError(123);
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\IOCtrl_Event_DI001"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    // Manual reset and initially set: both ignored, the object stays auto-reset and clear.
    HANDLE b = CreateEventW(nullptr, TRUE, TRUE, TEXT("Global\\IOCtrl_Event_DI001"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_NE(a, b);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(a));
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
        ResetEvent(plain);
        SetEvent(h);
        EXPECT_EQ(WaitForSingleObject(c.opened, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(c.opened == g ? plain : g, 0), WAIT_TIMEOUT);
        CloseHandle(h);
    }
    SetLastError(0);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, TEXT("global\\Name")), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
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
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    CloseHandle(b);
    SetLastError(0);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\Short")), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A new object of the old name starts from its own arguments.
    HANDLE c = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\Short"));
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
        ASSERT_LT(handles.size(), 100000u);
    }
    EXPECT_EQ(handles.size(), 1024u);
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
    if (!e || GetLastError() != ERROR_ALREADY_EXISTS)
        return 10;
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
    HANDLE before = CreateEventW(nullptr, TRUE, TRUE, TEXT("Global\\Reset"));
    ASSERT_NE(before, nullptr);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    HANDLE after = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\Reset"));
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(WaitForSingleObject(after, 0), WAIT_TIMEOUT);
    // Other processes meet the new object, not the one of the removed root.
    EXPECT_EQ(wait_child(spawn_child("set_reset_machine_event")), 0);
    EXPECT_EQ(WaitForSingleObject(after, 0), WAIT_OBJECT_0);
    CloseHandle(before);
    CloseHandle(after);
}

TEST_CHILD(hold_and_hang) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, TEXT("Global\\Orphan"));
    if (!e)
        return 10;
    touch("holding");
    for (;;)
        pause();
}

TEST_F(NamedEvents, KilledProcessDoesNotKeepAnObjectAlive) {
    // Reaped at once, or left a zombie that its parent has not reaped yet.
    for (bool reap_first : {true, false}) {
        SCOPED_TRACE(reap_first ? "reaped" : "zombie");
        std::filesystem::remove(marker("holding"));
        pid_t child = spawn_child("hold_and_hang");
        bool holding = wait_until([] { return exists("holding"); });
        HANDLE while_alive =
            holding ? OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\Orphan")) : nullptr;
        kill(child, SIGKILL);
        if (reap_first) {
            EXPECT_EQ(wait_child(child), 128 + SIGKILL);
        }
        EXPECT_TRUE(holding);
        EXPECT_NE(while_alive, nullptr);
        CloseHandle(while_alive);
        auto gone = [] {
            SetLastError(0);
            HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\Orphan"));
            if (h)
                CloseHandle(h);
            return h == nullptr && GetLastError() == ERROR_FILE_NOT_FOUND;
        };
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
    winsim::NamedTable::current()->lock();
    touch("locked");
    for (;;)
        pause();
}

TEST_F(NamedEvents, KilledProcessHoldingTheLockDoesNotWedgeIt) {
    HANDLE mine = CreateEventW(nullptr, TRUE, FALSE, TEXT("Global\\Mine"));
    pid_t child = spawn_child("die_holding_the_table_lock");
    bool locked = wait_until([] { return exists("locked"); });
    kill(child, SIGKILL);
    EXPECT_EQ(wait_child(child), 128 + SIGKILL);
    ASSERT_TRUE(locked);
    EXPECT_TRUE(SetEvent(mine));
    EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);
    // The dead process's object went with it, and the table works on.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\Wedge")), nullptr);
    HANDLE again = CreateEventW(nullptr, TRUE, FALSE, TEXT("Global\\Wedge"));
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(again);
    CloseHandle(mine);
}

} // namespace
