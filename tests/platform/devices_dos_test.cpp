// MS-DOS device names: the stack of targets per name, its sharing between processes, and
// CreateFileW("\\.\NAME") following a name to whatever serves its target.
#include "platform/src/devices/device_tree.h"
#include "support.h"

#include <atomic>

namespace {

using testsupport::FreshRoot;

constexpr DWORD kRaw = DDD_RAW_TARGET_PATH;
// Raw, so that the target is compared as given and not converted from a DOS path first; exact, so
// that a mere prefix does not match.
constexpr DWORD kRemoveExact =
    DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE;

// The strings of a QueryDosDeviceW result, or the error.
struct Query {
    DWORD result = 0;
    DWORD error = 0;
    std::vector<std::u16string> list;
};

// Runs the query and splits its result, checking on the way that it ends in two NULs and stays
// within the returned length. The buffer has one character more than the call is told, so the '#'
// after the result can be checked even when the result fills it.
Query query(const char16_t* name, DWORD chars = 1024) {
    std::vector<char16_t> buf(chars + 1, u'#');
    Query q;
    q.result = QueryDosDeviceW(name, buf.data(), chars);
    // Read straight after the call, before anything else can change the last error.
    q.error = GetLastError();
    if (!q.result)
        return q;
    EXPECT_GE(q.result, 2u);
    EXPECT_EQ(buf[q.result - 1], u'\0');
    EXPECT_EQ(buf[q.result - 2], u'\0') << "a list ends in two NULs";
    EXPECT_EQ(buf[q.result], u'#') << "nothing written past the result";
    // Steps from string to string over their NULs. For "X:" and "COM3" the result is 9 characters:
    // at goes 0, 3, 8 and the loop ends before the final NUL. An empty list stops at its first
    // string.
    for (DWORD at = 0; at + 1 < q.result;) {
        std::u16string s(buf.data() + at);
        if (s.empty())
            break;
        q.list.push_back(s);
        at += static_cast<DWORD>(s.size()) + 1;
    }
    return q;
}

using List = std::vector<std::u16string>;

class DosDevices : public FreshRoot {};

TEST_F(DosDevices, RawDefinitionQueriesAsItsTargetWithTwoNuls) {
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"COM77", u"\\Device\\Serial9"));
    Query q = query(u"COM77");
    // 15 characters of target, its own NUL and the NUL that ends the list.
    EXPECT_EQ(q.result, 17u);
    EXPECT_EQ(q.list, List{u"\\Device\\Serial9"});

    // The buffer must hold the two NULs.
    char16_t small[17];
    // 16 characters would hold the target and one NUL, which is not enough.
    EXPECT_EQ(QueryDosDeviceW(u"COM77", small, 16), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(QueryDosDeviceW(u"COM77", small, 17), 17u);
}

TEST_F(DosDevices, NamesIgnoreCaseButTheColonCounts) {
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"com77", u"\\Device\\Serial9"));
    EXPECT_EQ(query(u"COM77").list, List{u"\\Device\\Serial9"});
    // With the colon it is another name, which nobody defined.
    Query colon = query(u"COM77:");
    EXPECT_EQ(colon.result, 0u);
    EXPECT_EQ(colon.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(DosDevices, TargetsStackMostRecentFirstAndRemovalsPickTheirMatch) {
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"COM5", u"\\Device\\Serial1"));
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"COM5", u"\\Device\\Serial2"));
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"COM5", u"\\Device\\Other"));
    EXPECT_EQ(query(u"COM5").list,
              (List{u"\\Device\\Other", u"\\Device\\Serial2", u"\\Device\\Serial1"}));

    // Exact match: only that target goes, wherever it is in the stack.
    ASSERT_TRUE(DefineDosDeviceW(kRemoveExact, u"COM5", u"\\Device\\Serial2"));
    EXPECT_EQ(query(u"COM5").list, (List{u"\\Device\\Other", u"\\Device\\Serial1"}));
    // This is a prefix of a target still on the stack, but with exact matching the whole string
    // has to agree.
    EXPECT_FALSE(DefineDosDeviceW(kRemoveExact, u"COM5", u"\\Device\\Serial"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // Without it the target is a prefix of the mapping to remove.
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"COM5", u"\\Device\\Serial3"));
    // The prefix fits both Serial3 and Serial1. The more recent one, Serial3, is removed and the
    // older stays.
    ASSERT_TRUE(DefineDosDeviceW(kRaw | DDD_REMOVE_DEFINITION, u"COM5", u"\\Device\\Serial"));
    EXPECT_EQ(query(u"COM5").list, (List{u"\\Device\\Other", u"\\Device\\Serial1"}));

    // No target: the one in effect is popped; the last one takes the name with it.
    ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"COM5", nullptr));
    EXPECT_EQ(query(u"COM5").list, List{u"\\Device\\Serial1"});
    // An empty target acts like a null one here: it pops the last definition, and the name is then
    // gone.
    ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"COM5", u""));
    EXPECT_EQ(query(u"COM5").error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"COM5", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(DosDevices, TheRenameLoopRemovesEveryCopyOfItsTarget) {
    // The same target defined twice needs two exact removals.
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"COM3", u"\\Device\\KRVSerial0"));
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"COM3", u"\\Device\\KRVSerial0"));
    char16_t target[80];
    ASSERT_NE(QueryDosDeviceW(u"COM3", target, 80), 0u);
    int removals = 0;
    // Goes on until the name no longer resolves. The limit of 50 keeps the test from looping
    // forever if a removal reports success without removing anything.
    while (QueryDosDeviceW(u"COM3", target, 80) && removals < 50) {
        ASSERT_TRUE(DefineDosDeviceW(kRemoveExact, u"COM3", u"\\Device\\KRVSerial0"));
        ++removals;
    }
    EXPECT_EQ(removals, 2);
    // Once removed from COM3, the same target can be defined under a new name.
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"COM4", u"\\Device\\KRVSerial0"));
    EXPECT_EQ(query(u"COM4").list, List{u"\\Device\\KRVSerial0"});
}

TEST_F(DosDevices, DosPathTargetsAndTheListOfNames) {
    ASSERT_TRUE(DefineDosDeviceW(0, u"X:", u"C:\\data"));
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"COM3", u"\\Device\\KRVSerial0"));
    EXPECT_EQ(query(u"X:").list, List{u"\\??\\C:\\data"});
    // A null name asks for the defined names instead of the targets of one; here they come in the
    // order of definition.
    Query all = query(nullptr);
    EXPECT_EQ(all.list, (List{u"X:", u"COM3"}));
    // "X:" and "COM3" with a NUL each, then the NUL that ends the list.
    EXPECT_EQ(all.result, 3u + 5u + 1u);
}

TEST_F(DosDevices, RejectedArguments) {
    struct Case {
        const char* what;
        DWORD flags;
        const char16_t* name;
        const char16_t* target;
        DWORD error;
    } cases[] = {
        {"no name", kRaw, nullptr, u"\\Device\\X", ERROR_INVALID_PARAMETER},
        {"empty name", kRaw, u"", u"\\Device\\X", ERROR_INVALID_PARAMETER},
        {"trailing backslash", kRaw, u"COM3\\", u"\\Device\\X", ERROR_INVALID_PARAMETER},
        {"define without a target", kRaw, u"COM3", nullptr, ERROR_INVALID_PARAMETER},
        {"define with an empty target", kRaw, u"COM3", u"", ERROR_INVALID_PARAMETER},
        {"unknown flag", 0x100, u"COM3", u"\\Device\\X", ERROR_INVALID_PARAMETER},
        {"remove a missing name", kRemoveExact, u"COM3", u"\\Device\\X", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so an error code left by an earlier one cannot satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(DefineDosDeviceW(c.flags, c.name, c.target));
        EXPECT_EQ(GetLastError(), c.error);
    }
    Query none = query(nullptr);
    // Even an empty list is written as two NULs, so it can be told from a failure, which returns
    // 0.
    EXPECT_EQ(none.result, 2u) << "nothing was defined: an empty list";
    EXPECT_EQ(none.list, List{});
    char16_t buf[4];
    EXPECT_EQ(QueryDosDeviceW(nullptr, buf, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_CHILD(define_and_exit) {
    return DefineDosDeviceW(kRaw, u"COM9", u"\\Device\\FromChild") ? 0 : 1;
}

TEST_CHILD(remove_exact) {
    // Names the parent's target, so this process removes a definition that it did not make itself.
    return DefineDosDeviceW(kRemoveExact, u"COM9", u"\\Device\\FromParent") ? 0 : 1;
}

TEST_F(DosDevices, NamesAreSharedByTheProcessesOfTheRootAndOutliveThem) {
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"COM9", u"\\Device\\FromParent"));
    ASSERT_EQ(testsupport::wait_child(testsupport::spawn_child("define_and_exit")), 0);
    // The child has exited by now, yet its definition is still there and lies on top of the
    // parent's.
    EXPECT_EQ(query(u"COM9").list, (List{u"\\Device\\FromChild", u"\\Device\\FromParent"}));
    ASSERT_EQ(testsupport::wait_child(testsupport::spawn_child("remove_exact")), 0);
    // The exact removal took the older entry from under the child's, which stays in effect.
    EXPECT_EQ(query(u"COM9").list, List{u"\\Device\\FromChild"});
}

// A device that says which target it was opened for.
struct PortDevice : winsim::Object {
    explicit PortDevice(std::u16string t) : Object(winsim::Kind::Device), target(std::move(t)) {}
    BOOL device_io_control(DWORD, const void*, DWORD, void* out, DWORD out_size, DWORD* returned,
                           OVERLAPPED*) override {
        // Copies at most out_size bytes and writes no NUL. The size is in bytes, two for each
        // char16_t, so a small buffer gets a shortened target and returned tells how much.
        DWORD n = std::min<DWORD>(out_size, static_cast<DWORD>(target.size() * 2));
        std::memcpy(out, target.data(), n);
        *returned = n;
        return TRUE;
    }
    std::u16string target;
};

// Record of what an opener was asked for: access and share hold the values of the latest open,
// calls counts them all.
struct Opened {
    std::atomic<int> calls{0};
    DWORD access = 0;
    DWORD share = 0;
};

// Makes an opener that keeps the pointer seen, so the record must outlive any open made through
// it. With a nonzero error it refuses each open with that code.
winsim::DeviceOpener opener(Opened* seen, DWORD error = 0) {
    return [seen, error](const winsim::DeviceOpen& r, DWORD* e) -> std::shared_ptr<winsim::Object> {
        // Counted before the error check, so refused opens are included; the test relies on this
        // for Busy.
        ++seen->calls;
        seen->access = r.access;
        seen->share = r.share;
        if (error) {
            *e = error;
            return nullptr;
        }
        // The device remembers the target name it was opened for, which lets opened_target show
        // where a DOS name led.
        return std::make_shared<PortDevice>(r.name);
    };
}

// PortDevice ignores the control code, so 0 will do. It returns a byte count, hence got / 2
// characters; the buffer holds targets of up to 64.
std::u16string opened_target(HANDLE h) {
    char16_t buf[64] = {};
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(h, 0, nullptr, 0, buf, sizeof buf, &got, nullptr));
    return std::u16string(buf, got / 2);
}

class DosRouting : public FreshRoot {
  protected:
    // The registered openers point to locals of the test that has just ended, so they are removed
    // before another test can reach them. The prefix is unregistered by the same string it was
    // registered with.
    void TearDown() override {
        winsim::unregister_device_target(u"\\Device\\Serial9");
        winsim::unregister_device_target(u"\\Device\\KRVPCARD_ENUM\\");
        winsim::unregister_device_target(u"\\Device\\Busy");
        FreshRoot::TearDown();
    }
};

TEST_F(DosRouting, ComNameOpensWhatServesItsMostRecentTarget) {
    Opened serial, card, busy;
    winsim::register_device_target(u"\\Device\\Serial9", opener(&serial));
    winsim::register_device_target_prefix(u"\\Device\\KRVPCARD_ENUM\\", opener(&card));
    winsim::register_device_target(u"\\Device\\Busy", opener(&busy, ERROR_ACCESS_DENIED));
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"COM7", u"\\Device\\Serial9"));
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"COM8", u"\\Device\\KRVPCARD_ENUM\\Port2"));
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"COM9", u"\\Device\\Busy"));
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"COM10", u"\\Device\\Nobody"));

    // Lower case on purpose: the name was defined as COM7 and must be found regardless of case.
    HANDLE h = CreateFileW(u"\\\\.\\com7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(opened_target(h), u"\\Device\\Serial9");
    // The access and share mode given to CreateFileW must reach the opener unchanged.
    EXPECT_EQ(serial.access, GENERIC_READ);
    EXPECT_EQ(serial.share, 0u);
    EXPECT_TRUE(CloseHandle(h));

    h = CreateFileW(u"\\\\.\\COM8", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Registered by prefix, the opener still receives the full target, including the Port2 after
    // the prefix.
    EXPECT_EQ(opened_target(h), u"\\Device\\KRVPCARD_ENUM\\Port2");
    CloseHandle(h);

    // A newer definition takes over; removing it brings the older one back.
    ASSERT_TRUE(DefineDosDeviceW(kRaw, u"COM7", u"\\Device\\KRVPCARD_ENUM\\Port5"));
    h = CreateFileW(u"\\\\.\\COM7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(opened_target(h), u"\\Device\\KRVPCARD_ENUM\\Port5");
    CloseHandle(h);
    // Pops the definition in effect, so the next open must reach Serial9 again.
    ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"COM7", nullptr));
    h = CreateFileW(u"\\\\.\\COM7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(opened_target(h), u"\\Device\\Serial9");
    CloseHandle(h);

    struct Case {
        const char16_t* path;
        DWORD error;
    } failures[] = {
        {u"\\\\.\\COM9", ERROR_ACCESS_DENIED},   // the server's own answer
        {u"\\\\.\\COM10", ERROR_FILE_NOT_FOUND}, // a target nobody serves
        {u"\\\\.\\COM11", ERROR_FILE_NOT_FOUND}, // no such name
    };
    for (const Case& c : failures) {
        SetLastError(0);
        EXPECT_EQ(CreateFileW(c.path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The opener of Busy ran for COM9 alone, and once: its refusal was passed on without another
    // try, and the two unresolved names did not end up there.
    EXPECT_EQ(busy.calls.load(), 1);
}

} // namespace
