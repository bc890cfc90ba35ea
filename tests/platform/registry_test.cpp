// The registry calls as Windows answers them, and the registry file shared by processes.
#include "platform/src/core/utf.h"
#include "platform/src/registry/registry.h"
#include "support.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using testsupport::FreshRoot;
using Bytes = std::vector<BYTE>;

// Typed as LONG like the results of the registry calls, so EXPECT_EQ compares equal types.
constexpr LONG kOk = ERROR_SUCCESS;

// Lays out text as registry data: low byte first, so "A" gives 41 00 and, with the NUL, 00 00
// after it. For REG_MULTI_SZ the caller includes the NUL of the last string and this one ends the
// list.
Bytes wide(std::u16string_view s, bool with_nul = true) {
    Bytes out;
    for (char16_t c : s) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    if (with_nul)
        out.insert(out.end(), {0, 0});
    return out;
}

// The path is taken relative to base, which may be a predefined root or an open key. A failure is
// recorded but does not stop the test. The caller closes the handle.
HKEY create(const char16_t* path, REGSAM sam = KEY_ALL_ACCESS, HKEY base = HKEY_LOCAL_MACHINE,
            DWORD* disposition = nullptr) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(base, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &h,
                              disposition),
              kOk)
        << winsim::utf16_to_utf8(path);
    return h;
}

// Returns the status unchecked, unlike create, so that tests can expect a failure.
LONG open(const char16_t* path, HKEY* h, REGSAM sam = KEY_ALL_ACCESS,
          HKEY base = HKEY_LOCAL_MACHINE) {
    return RegOpenKeyExW(base, path, 0, sam, h);
}

// Passes the exact byte count and adds no NUL, so data without a terminator can be stored too.
LONG set(HKEY h, const char16_t* name, DWORD type, const Bytes& data) {
    return RegSetValueExW(h, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

// Stores the bytes as they lie in memory; the tests that look at them expect the low byte first.
LONG set_dword(HKEY h, const char16_t* name, DWORD v) {
    return RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// The initial status and type are values no successful call gives, so a call that fills in nothing
// is noticed.
struct Got {
    LONG status = -1;
    DWORD type = 0xDEAD;
    Bytes data;
};

// Reads a value in two calls, one for the size and one for the data. A failure of either call ends
// up in status.
Got query(HKEY h, const char16_t* name) {
    Got g;
    DWORD size = 0;
    g.status = RegQueryValueExW(h, name, nullptr, &g.type, nullptr, &size);
    if (g.status != kOk)
        return g;
    // For an empty value data() may be null, which turns the second call into another size query;
    // that succeeds as well.
    g.data.resize(size);
    g.status = RegQueryValueExW(h, name, nullptr, &g.type, g.data.data(), &size);
    // The second call reports the size again, and the data is cut to that.
    g.data.resize(size);
    return g;
}

// Asks for index 0, 1, 2 and so on until the end is reported. The names come in the order of the
// enumeration, which tests rely on.
std::vector<std::u16string> key_names(HKEY h) {
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // Has to be set again in each round, because the call replaces it with the length of the
        // name it stored.
        DWORD n = 256;
        LONG r = RegEnumKeyExW(h, i, name, &n, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS)
            return out;
        EXPECT_EQ(r, kOk);
        // Without this return an error other than the end would repeat without limit.
        if (r != kOk)
            return out;
        out.emplace_back(name, n);
    }
}

// Works as key_names does, for values; the default value appears as an empty name.
std::vector<std::u16string> value_names(HKEY h) {
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // In and out like the count in key_names: room including the NUL on the way in, length
        // without it on the way out.
        DWORD n = 256;
        LONG r = RegEnumValueW(h, i, name, &n, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS)
            return out;
        EXPECT_EQ(r, kOk);
        if (r != kOk)
            return out;
        out.emplace_back(name, n);
    }
}

// Binary mode keeps CR LF and the byte order mark, so contents can be compared byte by byte.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole content; the stream closes on return, so the next registry call finds the
// finished file.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

using Registry = FreshRoot;

// ------------------------------------------------------------------ values, sizes, types

TEST_F(Registry, ValuesKeepTheirTypeAndExactBytes) {
    struct Case {
        const char16_t* name;
        DWORD type;
        Bytes data;
    };
    // "COM3" takes 10 bytes with its NUL and 8 without. "multi" is 5 units and the NUL added by
    // wide, 12 bytes. The empty binary checks that a value may have a type and no data.
    const Case cases[] = {
        {u"sz with NUL", REG_SZ, wide(u"COM3")},
        {u"sz without NUL", REG_SZ, wide(u"COM3", false)},
        {u"empty sz", REG_SZ, wide(u"")},
        {u"expand", REG_EXPAND_SZ, wide(u"%SystemRoot%\\x")},
        {u"multi", REG_MULTI_SZ, wide(std::u16string(u"a\0bc\0", 5))},
        {u"dword", REG_DWORD, {0x0a, 0, 0, 0}},
        {u"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"binary", REG_BINARY, {0xff, 0x00, 0x7f}},
        {u"empty binary", REG_BINARY, {}},
        {u"none", REG_NONE, {0x01, 0x02}},
    };
    HKEY h = create(u"SOFTWARE\\T");
    // All values are written before the first is read, so they also must not disturb one another.
    for (const auto& c : cases)
        ASSERT_EQ(set(h, c.name, c.type, c.data), kOk);
    for (const auto& c : cases) {
        SCOPED_TRACE(winsim::utf16_to_utf8(c.name));
        const auto size = static_cast<DWORD>(c.data.size());
        // Neither start value is a valid answer, so both must come from the call.
        DWORD type = 0xDEAD, n = 0xDEAD;
        // No buffer: the size, including the NUL when it was written with it.
        EXPECT_EQ(RegQueryValueExW(h, c.name, nullptr, &type, nullptr, &n), kOk);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(n, size);
        // A larger buffer: the exact size and bytes, nothing appended.
        Bytes buf(size + 8, 0xCC);
        // The count is the room in the buffer on the way in and the size of the data on the way
        // out.
        n = static_cast<DWORD>(buf.size());
        EXPECT_EQ(RegQueryValueExW(h, c.name, nullptr, &type, buf.data(), &n), kOk);
        EXPECT_EQ(n, size);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), c.data);
        // For the string stored without a NUL this shows that none is added on reading, even with
        // room for it.
        EXPECT_EQ(buf[size], 0xCC);
        // With no data nothing can be one byte short, and size - 1 would wrap around.
        if (size == 0)
            continue;
        // One byte short: ERROR_MORE_DATA, the full size, the buffer untouched.
        Bytes small(size - 1, 0xCC);
        n = size - 1;
        // Reset because the type must be given even when the data does not fit. The smallest size
        // that gets here is 2, so small has at least one byte and its pointer is not null, which
        // would ask for the size instead.
        type = 0xDEAD;
        EXPECT_EQ(RegQueryValueExW(h, c.name, nullptr, &type, small.data(), &n), ERROR_MORE_DATA);
        EXPECT_EQ(n, size);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(small, Bytes(size - 1, 0xCC));
    }
    RegCloseKey(h);
}

TEST_F(Registry, DefaultValueIsNamedByNullOrEmpty) {
    HKEY h = create(u"SOFTWARE\\T");
    // A new key has no default value; reading it fails like any other missing value.
    EXPECT_EQ(query(h, nullptr).status, ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(set(h, nullptr, REG_SZ, wide(u"dflt")), kOk);
    EXPECT_EQ(query(h, u"").data, wide(u"dflt"));
    ASSERT_EQ(set(h, u"", REG_SZ, wide(u"again")), kOk);
    EXPECT_EQ(query(h, nullptr).data, wide(u"again"));
    // Null and empty name the same entry, so two writes leave one value, listed under an empty
    // name.
    EXPECT_EQ(value_names(h), std::vector<std::u16string>{u""});
    EXPECT_EQ(RegDeleteValueW(h, nullptr), kOk);
    EXPECT_EQ(query(h, u"").status, ERROR_FILE_NOT_FOUND);
    RegCloseKey(h);
}

TEST_F(Registry, MissingKeysValuesAndBadHandles) {
    HKEY h = create(u"SOFTWARE\\KARVO");
    // Closed at once but the variable is kept, to be used later as a stale handle.
    HKEY closed = create(u"SOFTWARE\\Other");
    ASSERT_EQ(RegCloseKey(closed), kOk);
    // The handle starts as a non-null number, which shows that a failed open overwrites it with
    // null instead of leaving it.
    auto open_result = [](HKEY base, const char16_t* path) {
        HKEY out = reinterpret_cast<HKEY>(uintptr_t{0x1234});
        LONG r = RegOpenKeyExW(base, path, 0, KEY_READ, &out);
        EXPECT_EQ(out, nullptr) << "the out handle is NULL on failure";
        return r;
    };
    HKEY unused = nullptr;
    struct Case {
        const char* what;
        LONG got;
        LONG expected;
    };
    // The calls run while the table is being built, in row order, so a row sees what the rows
    // above it did. Rows must therefore not change anything a later row depends on.
    const Case cases[] = {
        {"open missing key", open_result(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard"),
         ERROR_FILE_NOT_FOUND},
        {"open below a missing key", open_result(HKEY_LOCAL_MACHINE, u"SOFTWARE\\No\\Such"),
         ERROR_FILE_NOT_FOUND},
        {"open in HKCU what only HKLM has", open_result(HKEY_CURRENT_USER, u"SOFTWARE\\KARVO"),
         ERROR_FILE_NOT_FOUND},
        {"query missing value", query(h, u"Path").status, ERROR_FILE_NOT_FOUND},
        {"delete missing value", RegDeleteValueW(h, u"Path"), ERROR_FILE_NOT_FOUND},
        {"delete missing key", RegDeleteKeyW(h, u"Nope"), ERROR_FILE_NOT_FOUND},
        {"HKEY_CLASSES_ROOT", open_result(HKEY_CLASSES_ROOT, u"CLSID"), ERROR_CALL_NOT_IMPLEMENTED},
        {"HKEY_USERS", open_result(HKEY_USERS, u".DEFAULT"), ERROR_CALL_NOT_IMPLEMENTED},
        {"closed handle", query(closed, u"x").status, ERROR_INVALID_HANDLE},
        {"garbage handle", open_result(reinterpret_cast<HKEY>(uintptr_t{0x4444}), u"x"),
         ERROR_INVALID_HANDLE},
        {"closing a closed handle", RegCloseKey(closed), ERROR_INVALID_HANDLE},
        {"closing a predefined key", RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS},
        // The file is line-based: a line break in a name would break it for every process.
        {"line break in a value name", set_dword(h, u"two\nlines", 1), ERROR_INVALID_PARAMETER},
        {"line break in a key name",
         RegCreateKeyExW(h, u"a\rb", 0, nullptr, 0, KEY_READ, nullptr, &unused, nullptr),
         ERROR_INVALID_PARAMETER},
        {"no data but a size", RegSetValueExW(h, u"x", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS},
    };
    // By now the calls are done; this loop just compares the stored results.
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    RegCloseKey(h);
}

TEST_F(Registry, SubKeyPathForms) {
    // Backslashes at both ends are ignored when a key is created, too, and the missing keys in
    // between are created on the way.
    HKEY h = create(u"\\SOFTWARE\\KARVO\\IOExpansionCard\\");
    ASSERT_EQ(set(h, u"Path", REG_SZ, wide(u"C:\\x")), kOk);
    // One key, whichever form names it; an empty or NULL sub-key is a new handle to the key.
    HKEY base = nullptr;
    ASSERT_EQ(open(u"SOFTWARE\\KARVO", &base), kOk);
    const char16_t* forms[] = {u"SOFTWARE\\KARVO\\IOExpansionCard",
                               u"\\SOFTWARE\\KARVO\\IOExpansionCard",
                               u"SOFTWARE\\KARVO\\IOExpansionCard\\"};
    for (const char16_t* form : forms) {
        HKEY k = nullptr;
        ASSERT_EQ(open(form, &k, KEY_READ), kOk) << winsim::utf16_to_utf8(form);
        EXPECT_EQ(query(k, u"Path").data, wide(u"C:\\x"));
        RegCloseKey(k);
    }
    // The cast gives both list elements the same type, which the braced list needs.
    for (const char16_t* empty : {static_cast<const char16_t*>(nullptr), u""}) {
        HKEY same = nullptr;
        ASSERT_EQ(RegOpenKeyExW(h, empty, 0, KEY_READ, &same), kOk);
        // A different handle to the same key: closing it must leave h usable, which the next round
        // depends on.
        EXPECT_NE(same, h);
        EXPECT_EQ(query(same, u"Path").data, wide(u"C:\\x"));
        EXPECT_EQ(RegCloseKey(same), kOk);
    }
    // A path relative to an open key reaches the same key as the full path from the root.
    HKEY child = nullptr;
    ASSERT_EQ(RegOpenKeyExW(base, u"IOExpansionCard", 0, KEY_READ, &child), kOk);
    EXPECT_EQ(query(child, u"Path").data, wide(u"C:\\x"));
    // Closes the handle the key was created with, while child still refers to the key.
    EXPECT_EQ(RegCloseKey(h), kOk);
    // The key stays open through another handle after one is closed.
    EXPECT_EQ(query(child, u"Path").status, kOk);
    RegCloseKey(child);
    RegCloseKey(base);
}

TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheFirstSpelling) {
    DWORD disposition = 0;
    HKEY a = create(u"SYSTEM\\CurrentControlSet\\Enum\\RARUZOVA_ENUM", KEY_ALL_ACCESS,
                    HKEY_LOCAL_MACHINE, &disposition);
    // The disposition tells a new key from one that was already there; the same path in other
    // letter case must count as the latter.
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    HKEY b = create(u"system\\CURRENTCONTROLSET\\enum\\raruzova_enum", KEY_ALL_ACCESS,
                    HKEY_LOCAL_MACHINE, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    ASSERT_EQ(set(a, u"FriendlyName", REG_SZ, wide(u"one")), kOk);
    // Written through the other handle and in other letters, yet it replaces the value set through
    // a.
    ASSERT_EQ(set(b, u"FRIENDLYNAME", REG_SZ, wide(u"two")), kOk);
    EXPECT_EQ(query(a, u"friendlyname").data, wide(u"two"));
    // One entry, under the spelling of the first write, although the later write changed the data.
    EXPECT_EQ(value_names(a), std::vector<std::u16string>{u"FriendlyName"});
    HKEY parent = nullptr;
    ASSERT_EQ(open(u"SYSTEM\\CURRENTCONTROLSET\\ENUM", &parent), kOk);
    EXPECT_EQ(key_names(parent), std::vector<std::u16string>{u"RARUZOVA_ENUM"});
    // Keys created on the way to the last one keep their first spelling as well.
    HKEY ccs = nullptr;
    ASSERT_EQ(open(u"SYSTEM", &ccs), kOk);
    EXPECT_EQ(key_names(ccs), std::vector<std::u16string>{u"CurrentControlSet"});
    for (HKEY k : {a, b, parent, ccs})
        RegCloseKey(k);
}

// ------------------------------------------------------------------ access rights

TEST_F(Registry, EachCallNeedsItsAccessRight) {
    // A key outside SOFTWARE, which has one view: the view flags grant nothing.
    HKEY setup = create(u"SYSTEM\\T");
    ASSERT_EQ(set_dword(setup, u"v", 1), kOk);
    // Exists before any row runs, so that kCreateOld has a key to open.
    RegCloseKey(create(u"SYSTEM\\T\\existing"));
    // The order is that of the columns in Row::expected, where the number of the operation is the
    // index.
    enum Op { kQuery, kSet, kDeleteValue, kEnumKeys, kEnumValues, kInfo, kCreateNew, kCreateOld };
    // Performs one operation through k and returns its status. Each operation leaves the key so
    // that the following rows find what they need.
    auto run = [](HKEY k, Op op) -> LONG {
        // For the name calls n is the room in name, for the others it merely receives a size or a
        // count.
        DWORD n = 64, v = 1;
        WCHAR name[64];
        HKEY sub = nullptr;
        LONG r = -1;
        switch (op) {
        case kQuery:
            return RegQueryValueExW(k, u"v", nullptr, nullptr, nullptr, &n);
        case kSet:
            return RegSetValueExW(k, u"w", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
        // Deletes a value that does not exist: with the right the answer is "not found", without
        // it "access denied", and no row takes a value away from the next.
        case kDeleteValue:
            return RegDeleteValueW(k, u"missing");
        case kEnumKeys:
            return RegEnumKeyExW(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr);
        case kEnumValues:
            return RegEnumValueW(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr);
        case kInfo:
            return RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr);
        case kCreateNew:
            // The new key is opened with KEY_READ; whether it may be created depends on the rights
            // of k.
            r = RegCreateKeyExW(k, u"new", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
            break;
        case kCreateOld:
            r = RegCreateKeyExW(k, u"existing", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
            break;
        }
        if (sub)
            RegCloseKey(sub);
        // Removes the key again, or the next row would open it as an existing one and succeed
        // without the right to create.
        if (op == kCreateNew && r == kOk)
            RegDeleteKeyW(k, u"new");
        return r;
    };
    // Short names keep the table readable. NF is a pass of the access check, as it means that the
    // call got as far as looking for the value.
    constexpr LONG D = ERROR_ACCESS_DENIED, OK = ERROR_SUCCESS, NF = ERROR_FILE_NOT_FOUND;
    struct Row {
        const char* what;
        REGSAM sam;
        // kQuery, kSet, kDeleteValue, kEnumKeys, kEnumValues, kInfo, kCreateNew, kCreateOld
        LONG expected[8];
    };
    // Listing values goes with KEY_QUERY_VALUE, not with KEY_ENUMERATE_SUB_KEYS: the first gets OK
    // for kQuery, kEnumValues and kInfo, the second for kEnumKeys alone. The last column is OK
    // throughout, because opening an existing key through the create call asks for no right on the
    // parent.
    const Row rows[] = {
        {"KEY_READ", KEY_READ, {OK, D, D, OK, OK, OK, D, OK}},
        {"KEY_WRITE", KEY_WRITE, {D, OK, NF, D, D, D, OK, OK}},
        {"KEY_EXECUTE", KEY_EXECUTE, {OK, D, D, OK, OK, OK, D, OK}},
        {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, {OK, D, D, D, OK, OK, D, OK}},
        {"KEY_SET_VALUE", KEY_SET_VALUE, {D, OK, NF, D, D, D, D, OK}},
        {"KEY_ENUMERATE_SUB_KEYS", KEY_ENUMERATE_SUB_KEYS, {D, D, D, OK, D, D, D, OK}},
        {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY, {D, D, D, D, D, D, OK, OK}},
        {"KEY_NOTIFY", KEY_NOTIFY, {D, D, D, D, D, D, D, OK}},
        {"KEY_ALL_ACCESS | KEY_WOW64_32KEY",
         KEY_ALL_ACCESS | KEY_WOW64_32KEY,
         {OK, OK, NF, OK, OK, OK, OK, OK}},
        {"KEY_READ | KEY_WOW64_64KEY", KEY_READ | KEY_WOW64_64KEY, {OK, D, D, OK, OK, OK, D, OK}},
        {"GENERIC_READ", GENERIC_READ, {OK, D, D, OK, OK, OK, D, OK}},
    };
    // Pins the combined masks the table relies on. KEY_READ is 0x20000 with 0x1 (query), 0x8
    // (enumerate) and 0x10 (notify); KEY_WRITE is 0x20000 with 0x2 (set) and 0x4 (create).
    static_assert(KEY_ALL_ACCESS == 0xF003F && KEY_READ == 0x20019 && KEY_WRITE == 0x20006);
    for (const auto& row : rows) {
        HKEY k = nullptr;
        // The open succeeds for each mask, even KEY_NOTIFY; a missing right shows at the later
        // call.
        ASSERT_EQ(open(u"SYSTEM\\T", &k, row.sam), kOk) << row.what;
        for (int op = kQuery; op <= kCreateOld; ++op)
            EXPECT_EQ(run(k, static_cast<Op>(op)), row.expected[op])
                << row.what << ", operation " << op;
        RegCloseKey(k);
    }
    // The denied calls changed nothing.
    EXPECT_EQ(value_names(setup), (std::vector<std::u16string>{u"v", u"w"}));
    // Shows that the "new" keys were removed again in the rows that could create them.
    EXPECT_EQ(key_names(setup), std::vector<std::u16string>{u"existing"});
    RegCloseKey(setup);
}

// ------------------------------------------------------------------ enumeration

TEST_F(Registry, EnumerationOrders) {
    // Keys and values follow different rules: keys are sorted by name, values keep the order in
    // which they were created.
    HKEY h = create(u"SOFTWARE\\T");
    // Sorted by the upper-cased names: "_" (0x5F) comes after the letters, not before "a".
    for (const char16_t* name : {u"b", u"_x", u"A", u"C", u"a1"})
        RegCloseKey(create(name, KEY_READ, h));
    // "A" is the beginning of "A1" and comes first; comparing by raw code would have put "C"
    // before "a1" and "b".
    EXPECT_EQ(key_names(h), (std::vector<std::u16string>{u"A", u"a1", u"b", u"C", u"_x"}));

    // Values in creation order; overwriting keeps the place, delete and re-create goes last.
    for (const char16_t* name : {u"z", u"a", u"m"})
        ASSERT_EQ(set_dword(h, name, 1), kOk);
    // Overwrites the first value, which must not move to the end.
    ASSERT_EQ(set_dword(h, u"z", 2), kOk);
    ASSERT_EQ(RegDeleteValueW(h, u"a"), kOk);
    // Not the same as an overwrite: the old "a" is gone, so the value is new and takes both the
    // last place and the new spelling.
    ASSERT_EQ(set_dword(h, u"A", 3), kOk);
    EXPECT_EQ(value_names(h), (std::vector<std::u16string>{u"z", u"m", u"A"}));

    // The marker characters show later whether a failed call wrote to the buffer.
    WCHAR name[8] = {u'#', u'#', u'#', 0};
    DWORD n = 1, type = 0, size = 0;
    BYTE data[4] = {0xCC, 0xCC, 0xCC, 0xCC};
    // Index 5 is one past the five keys. The end is reported although the buffer, with room for
    // one character, would be too small for a name as well.
    EXPECT_EQ(RegEnumKeyExW(h, 5, name, &n, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    n = 8;
    // Three values are left, so index 3 is the first one past the end.
    EXPECT_EQ(RegEnumValueW(h, 3, name, &n, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    // A name buffer without room for the NUL.
    n = 2;
    // Index 1 is "a1": two characters and the NUL need room for 3.
    EXPECT_EQ(RegEnumKeyExW(h, 1, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    n = 1;
    // Index 0 is "z", which needs room for 2.
    EXPECT_EQ(RegEnumValueW(h, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(name[0], u'#');
    // A data buffer too small: the size needed, the data untouched.
    n = 8;
    size = 2;
    // Index 2 is "A", a DWORD of four bytes offered a buffer of two. The name fits, so it is the
    // data that fails the call.
    EXPECT_EQ(RegEnumValueW(h, 2, name, &n, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(data[0], 0xCC);
    // The failed call replaced n with the length of the name, so it is set again; size already
    // holds the 4 that the data needs.
    n = 8;
    EXPECT_EQ(RegEnumValueW(h, 2, name, &n, nullptr, &type, data, &size), kOk);
    EXPECT_EQ(std::u16string(name, n), u"A");
    EXPECT_EQ(type, REG_DWORD);
    // The low byte of the 3 that was stored when the value was created again.
    EXPECT_EQ(data[0], 3);
    RegCloseKey(h);
}

// Whatever does not fit, the value's type and data size are given so that the caller can
// size its buffers; a name that does not fit is not stored.
TEST_F(Registry, EnumeratingIntoTooSmallBuffersGivesTheTypeAndTheDataSize) {
    HKEY h = create(u"SOFTWARE\\Sizes");
    const Bytes ten = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    ASSERT_EQ(RegSetValueExW(h, u"LongValueName", 0, REG_BINARY, ten.data(), 10), kOk);
    // The first three fields are what the caller offers, the last three what must come back.
    struct Case {
        DWORD name_chars;
        bool data_buffer;
        DWORD data_size;
        LONG result;
        DWORD chars_out;
        bool name_stored;
    };
    // "LongValueName" has 13 characters and so needs room for 14. If it does not fit, the count
    // stays as the caller gave it, 4 or 13; if it does, the count becomes 13, even when the data
    // then fails. Without a data buffer the small data size is no error.
    const Case cases[] = {
        {4, true, 4, ERROR_MORE_DATA, 4, false},
        {4, false, 4, ERROR_MORE_DATA, 4, false},
        {4, true, 64, ERROR_MORE_DATA, 4, false},
        {13, true, 64, ERROR_MORE_DATA, 13, false}, // no room for the NUL
        {64, true, 4, ERROR_MORE_DATA, 13, true},
        {64, false, 4, kOk, 13, true},
        {14, true, 64, kOk, 13, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "name " << c.name_chars << " data " << (c.data_buffer ? c.data_size : 0));
        // Starts with '#', so a first letter of 'L' proves that the name was stored.
        WCHAR name[64] = {u'#'};
        BYTE data[64] = {};
        // All three start with the offer or a wrong value and are checked in every case, failed or
        // not.
        DWORD chars = c.name_chars, type = 99, size = c.data_size;
        EXPECT_EQ(RegEnumValueW(h, 0, name, &chars, nullptr, &type, c.data_buffer ? data : nullptr,
                                &size),
                  c.result);
        EXPECT_EQ(chars, c.chars_out);
        EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
        // The ten bytes of the data, not the size that was offered.
        EXPECT_EQ(size, 10u);
        EXPECT_EQ(name[0] == u'L', c.name_stored);
        if (c.result == kOk && c.data_buffer) {
            EXPECT_EQ(Bytes(data, data + 10), ten);
        }
    }
    RegCloseKey(h);
}

TEST_F(Registry, QueryInfoKeyGivesCountsAndLongestNames) {
    HKEY h = create(u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e978}");
    // The handle is closed at once; the sub-key exists on in the registry.
    RegCloseKey(create(u"0000", KEY_READ, h));
    RegCloseKey(create(u"Properties", KEY_READ, h));
    ASSERT_EQ(set(h, u"Class", REG_SZ, wide(u"Ports")), kOk);
    ASSERT_EQ(set(h, u"EnumPropPages32", REG_SZ, wide(u"MsPorts.dll,PortsClassInstaller")), kOk);
    ASSERT_EQ(set(h, nullptr, REG_SZ, wide(u"Ports (COM & LPT)")), kOk);
    // max_class starts at 9 and cls with a letter because the right answer for both is "nothing";
    // starting from zero would hide a missing write.
    DWORD subkeys = 0, max_key = 0, max_class = 9, values = 0, max_name = 0, max_data = 0;
    DWORD cls_len = 8;
    WCHAR cls[8] = {u'x'};
    FILETIME ft{};
    ASSERT_EQ(RegQueryInfoKeyW(h, cls, &cls_len, nullptr, &subkeys, &max_key, &max_class, &values,
                               &max_name, &max_data, nullptr, &ft),
              kOk);
    EXPECT_EQ(subkeys, 2u);
    EXPECT_EQ(max_key, 10u); // "Properties", in characters without the NUL
    EXPECT_EQ(values, 3u);
    EXPECT_EQ(max_name, 15u); // "EnumPropPages32"
    // "MsPorts.dll,PortsClassInstaller" has 31 characters and a NUL, so 64 bytes: this maximum
    // counts bytes, while the ones for names count characters.
    EXPECT_EQ(max_data, 2u * 32);
    EXPECT_EQ(cls_len, 0u);
    EXPECT_EQ(cls[0], 0);
    EXPECT_EQ(max_class, 0u);
    // Tests that a time was filled in, without depending on its value.
    EXPECT_NE(ft.dwHighDateTime, 0u);

    // Opens the sub-key made above, which has neither values nor keys of its own.
    HKEY empty = create(u"0000", KEY_READ, h);
    ASSERT_EQ(RegQueryInfoKeyW(empty, nullptr, nullptr, nullptr, &subkeys, &max_key, nullptr,
                               &values, &max_name, &max_data, nullptr, nullptr),
              kOk);
    // The variables still held the counts of the parent, so a sum of zero also shows that they
    // were overwritten.
    EXPECT_EQ(subkeys + max_key + values + max_name + max_data, 0u);
    RegCloseKey(empty);
    RegCloseKey(h);
}

// ------------------------------------------------------------------ deleting keys

TEST_F(Registry, KeyWithSubKeysIsNotDeleted) {
    // Creates the chain down to Enum in one call, which gives cardsvc the sub-key that blocks its
    // deletion.
    HKEY h = create(u"SYSTEM\\CurrentControlSet\\Services\\cardsvc\\Enum");
    RegCloseKey(h);
    HKEY services = nullptr;
    ASSERT_EQ(open(u"SYSTEM\\CurrentControlSet\\Services", &services), kOk);
    // Deleting is not recursive: the key stays until its sub-keys are gone.
    EXPECT_EQ(RegDeleteKeyW(services, u"cardsvc"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(key_names(services), std::vector<std::u16string>{u"cardsvc"});
    // The name may be a path of several levels, in any letter case.
    EXPECT_EQ(RegDeleteKeyW(services, u"CARDSVC\\enum"), kOk);
    EXPECT_EQ(RegDeleteKeyW(services, u"cardsvc"), kOk);
    EXPECT_TRUE(key_names(services).empty());
    // A null name is an error, while an empty one stands for the key of the handle itself.
    EXPECT_EQ(RegDeleteKeyW(services, nullptr), ERROR_INVALID_PARAMETER);
    RegCloseKey(services);
    RegCloseKey(create(u"Lonely", KEY_READ, HKEY_CURRENT_USER));
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Lonely"), kOk);
    // The empty name would mean the root itself, which cannot be deleted.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);
}

// Tries the registry calls on a handle whose key has been deleted; closing is the one that must
// still work. The handle is closed here, so the caller must not close it again.
void expect_all_fail_deleted(HKEY h) {
    DWORD n = 64, v = 1;
    WCHAR name[64];
    // Non-null at first, to show that the failed create resets it.
    HKEY sub = reinterpret_cast<HKEY>(uintptr_t{0x1234});
    EXPECT_EQ(query(h, u"v").status, ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExW(h, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteValueW(h, u"v"), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumValueW(h, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumKeyExW(h, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegCreateKeyExW(h, u"sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(sub, nullptr);
    // A deleted key cannot be reached again by asking for a second handle to it either.
    EXPECT_EQ(RegOpenKeyExW(h, nullptr, 0, KEY_READ, &sub), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(h), kOk);
}

TEST_F(Registry, HandleOfADeletedKeyFailsEvenAfterTheNameIsReused) {
    HKEY doomed = create(u"SOFTWARE\\KARVO\\Gone");
    ASSERT_EQ(set_dword(doomed, u"v", 1), kOk);
    HKEY parent = nullptr;
    ASSERT_EQ(open(u"SOFTWARE\\KARVO", &parent), kOk);
    ASSERT_EQ(RegDeleteKeyW(parent, u"Gone"), kOk);
    // Same name, new key: it must start without the old value "v", and the old handle must not
    // become a handle to it.
    HKEY again = create(u"Gone", KEY_ALL_ACCESS, parent);
    EXPECT_EQ(query(again, u"v").status, ERROR_FILE_NOT_FOUND);
    expect_all_fail_deleted(doomed);
    // A key deleted through its own handle and an empty sub-key name.
    EXPECT_EQ(RegDeleteKeyW(again, u""), kOk);
    expect_all_fail_deleted(again);
    RegCloseKey(parent);
}

// Runs in its own process. The exit code tells which step failed: 2 for the open, 3 for the
// delete.
TEST_CHILD(delete_key) {
    HKEY parent = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO", 0, KEY_ALL_ACCESS, &parent) != kOk)
        return 2;
    return RegDeleteKeyW(parent, u"Gone") == kOk ? 0 : 3;
}

TEST_F(Registry, KeyDeletedByAnotherProcess) {
    HKEY doomed = create(u"SOFTWARE\\KARVO\\Gone");
    ASSERT_EQ(set_dword(doomed, u"v", 1), kOk);
    // Reads the value once before the other process deletes the key, so this process has already
    // worked with the contents it must now find changed.
    ASSERT_EQ(query(doomed, u"v").status, kOk);
    // Waits for the child to end, so that the deletion is complete before the handle is tried.
    ASSERT_EQ(testsupport::wait_child(testsupport::spawn_child("delete_key")), 0);
    expect_all_fail_deleted(doomed);
}

// ------------------------------------------------------------------ the registry file

struct Stored {
    // One value of the shared test data. A null name means the default value; root must be a
    // predefined key, as the key path starts there.
    HKEY root;
    const char16_t* key;
    const char16_t* name;
    DWORD type;
    Bytes data;
};

// The one list behind three uses: writing through the API, comparing in parent and child, and the
// hand-written fixture, which must be kept in step with it. It is built on the first call and then
// shared.
const std::vector<Stored>& stored_values() {
    static const std::vector<Stored> v = [] {
        // The product is cut to a byte: i = 36 gives 252 (fc) and i = 37 gives 259, stored as 03.
        // The bytes are long enough to need several folded lines.
        Bytes long_binary;
        for (int i = 0; i < 100; ++i)
            long_binary.push_back(static_cast<BYTE>(i * 7));
        Bytes com_db(32, 0);
        com_db[0] = 0x05;
        // The order within a key matters, since values are enumerated in the order of creation.
        // Several rows are there because quoted text or dword: cannot express them: a string
        // without NUL, a line break, a DWORD of two bytes, a type without a name. The count of 15
        // covers "RpcSs", "PlugPlay" and their NULs, which a plain literal would lose.
        return std::vector<Stored>{
            {HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard", u"Path", REG_SZ,
             wide(u"C:\\Program Files (x86)\\KARVO\\IoExpansionCard\\")},
            {HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard", nullptr, REG_SZ,
             wide(u"default \"quoted\"")},
            {HKEY_LOCAL_MACHINE,
             u"SOFTWARE\\KARVO\\IOExpansionCard",
             u"Count",
             REG_DWORD,
             {0x0a, 0, 0, 0}},
            {HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard", u"raw sz", REG_SZ,
             wide(u"no NUL", false)},
            {HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard", u"two lines", REG_SZ,
             wide(u"a\r\nb")},
            {HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard", u"a \"q\" \\ name", REG_SZ,
             wide(u"caf\u00e9 \u20ac")},
            {HKEY_LOCAL_MACHINE,
             u"SOFTWARE\\KARVO\\IOExpansionCard",
             u"Big",
             REG_QWORD,
             {1, 2, 3, 4, 5, 6, 7, 0x80}},
            {HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard", u"Nothing", REG_NONE, {}},
            {HKEY_LOCAL_MACHINE,
             u"SOFTWARE\\KARVO\\IOExpansionCard",
             u"short dword",
             REG_DWORD,
             {1, 2}},
            {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter", u"ComDB",
             REG_BINARY, com_db},
            {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter", u"Long",
             REG_BINARY, long_binary},
            {HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", u"\\Device\\KRVSerial0",
             REG_SZ, wide(u"COM3")},
            {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\cardsvc", u"ImagePath",
             REG_EXPAND_SZ, wide(u"%ProgramFiles%\\cardsvc.exe")},
            {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\cardsvc",
             u"DependOnService", REG_MULTI_SZ, wide(std::u16string(u"RpcSs\0PlugPlay\0", 15))},
            {HKEY_LOCAL_MACHINE,
             u"SYSTEM\\CurrentControlSet\\Services\\cardsvc",
             u"odd type",
             0x42,
             {9}},
            {HKEY_CURRENT_USER, u"Software\\Settings", u"Language", REG_SZ, wide(u"en")},
        };
    }();
    return v;
}

// Mismatches between the registry and stored_values(), for a parent or a child process.
std::vector<std::string> compare_with_stored() {
    // Faults are collected instead of checked with EXPECT, because a child process reports by exit
    // code.
    std::vector<std::string> faults;
    for (const auto& s : stored_values()) {
        HKEY k = nullptr;
        std::string what = winsim::utf16_to_utf8(s.key) + " / " + winsim::narrow(s.name);
        if (RegOpenKeyExW(s.root, s.key, 0, KEY_READ, &k) != kOk) {
            faults.push_back("cannot open " + what);
            // A key that cannot be opened gives no handle to read from or close.
            continue;
        }
        Got g = query(k, s.name);
        // The exact bytes are compared, so a NUL added or lost on the way through the file is a
        // fault.
        if (g.status != kOk || g.type != s.type || g.data != s.data)
            faults.push_back("differs: " + what);
        RegCloseKey(k);
    }
    HKEY k = nullptr;
    // Listing the names also finds values too many, which the loop above would miss. The default
    // value is second, as in stored_values().
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard", 0, KEY_READ, &k) !=
            kOk ||
        value_names(k) != std::vector<std::u16string>{u"Path", u"", u"Count", u"raw sz",
                                                      u"two lines", u"a \"q\" \\ name", u"Big",
                                                      u"Nothing", u"short dword"})
        faults.push_back("value order of IOExpansionCard");
    RegCloseKey(k);
    // This key has no values, so it is kept only if the file records keys for their own sake.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\Empty\\Child", 0, KEY_READ, &k) != kOk)
        faults.push_back("empty keys are kept");
    RegCloseKey(k);
    return faults;
}

// Opens the key anew for each value; after the first one the create call finds it existing. The
// order of the list becomes the order of the values.
void write_stored_values() {
    for (const auto& s : stored_values()) {
        HKEY k = create(s.key, KEY_ALL_ACCESS, s.root);
        ASSERT_EQ(set(k, s.name, s.type, s.data), kOk);
        RegCloseKey(k);
    }
    RegCloseKey(create(u"SOFTWARE\\KARVO\\Empty\\Child"));
}

TEST_CHILD(compare_with_stored) {
    auto faults = compare_with_stored();
    // The details go to stderr since the exit code says merely whether there were faults.
    for (const auto& f : faults)
        std::fprintf(stderr, "child: %s\n", f.c_str());
    return faults.empty() ? 0 : 1;
}

TEST_F(Registry, FileRoundTripIntoAnotherProcess) {
    write_stored_values();
    // The child has no state from this process, so what it finds has come through the file.
    ASSERT_EQ(testsupport::wait_child(testsupport::spawn_child("compare_with_stored")), 0);

    // The file is regedit's text, readable by a person.
    std::string text = read_file(winsim::registry::registry_file());
    // Searching backwards from offset 0 can match at the very start alone, which makes this a test
    // for a prefix.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n\r\n", 0), 0u);
    // Quoted text and dword: are used where they can hold the value exactly. The bytes 0a 00 00 00
    // become 0000000a, highest digit first, while a string without NUL and a DWORD of two bytes
    // fall back to hex with their type number. Plain hex: is binary.
    for (const char* line : {
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KARVO\\IOExpansionCard]\r\n",
             "\"Path\"=\"C:\\\\Program Files (x86)\\\\KARVO\\\\IoExpansionCard\\\\\"\r\n",
             "@=\"default \\\"quoted\\\"\"\r\n",
             "\"Count\"=dword:0000000a\r\n",
             "\"raw sz\"=hex(1):6e,00,6f,00,20,00,4e,00,55,00,4c,00\r\n",
             "\"a \\\"q\\\" \\\\ name\"=\"caf\xc3\xa9 \xe2\x82\xac\"\r\n",
             "\"Big\"=hex(b):01,02,03,04,05,06,07,80\r\n",
             "\"Nothing\"=hex(0):\r\n",
             "\"short dword\"=hex(4):01,02\r\n",
             "\"DependOnService\"=hex(7):52,00,70,00,63,00,53,00,73,00,00,00,50,00,6c,00,75,00,"
             "\\\r\n  67,00,50,00,6c,00,61,00,79,00,00,00,00,00\r\n",
             "\"odd type\"=hex(42):09\r\n",
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KARVO\\Empty\\Child]\r\n",
             "[HKEY_CURRENT_USER\\Software\\Settings]\r\n\"Language\"=\"en\"\r\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // Long hex data is folded as regedit folds it.
    size_t longest = 0;
    // Splitting at LF leaves the CR on each line, which the length below allows for.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        longest = std::max(longest, line.size() - 1); // without the CR
    EXPECT_LE(longest, 80u);
    EXPECT_NE(text.find("\"Long\"=hex:00,07,0e,15,"), std::string::npos);
}

// A fixture as a person writes it: comments, blank lines, folded hex, any letter case.
constexpr const char* kFixture =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; the card's install path\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KARVO\\IOExpansionCard]\r\n"
    "\"Path\"=\"C:\\\\Program Files (x86)\\\\KARVO\\\\IoExpansionCard\\\\\"\r\n"
    "@=\"default \\\"quoted\\\"\"\r\n"
    "\"Count\"=DWORD:0000000A\r\n"
    "\"raw sz\"=hex(1):6e,00,6f,00,20,00,4e,00,\\\r\n"
    "    55,00,4c,00\r\n"
    "\"two lines\"=hex(1):61,00,0d,00,0a,00,62,00,00,00\r\n"
    "\"a \\\"q\\\" \\\\ name\"=\"caf\xc3\xa9 \xe2\x82\xac\"\r\n"
    "\"Big\"=hex(b):01,02,03,04,05,06,07,80\r\n"
    "\"Nothing\"=hex(0):\r\n"
    "\"short dword\"=hex(4):1,2\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KARVO\\Empty\\Child]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter]\r\n"
    "\"ComDB\"=hex:05,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,\\\r\n"
    "  00,00,00,00,00,00,00,00,00,00\r\n"
    "\"Long\"=hex:00,07,0e,15,1c,23,2a,31,38,3f,46,4d,54,5b,62,69,70,77,7e,85,8c,93,\\\r\n"
    "  9a,a1,a8,af,b6,bd,c4,cb,d2,d9,e0,e7,ee,f5,fc,03,0a,11,18,1f,26,2d,34,3b,42,\\\r\n"
    "  49,50,57,5e,65,6c,73,7a,81,88,8f,96,9d,a4,ab,b2,b9,c0,c7,ce,d5,dc,e3,ea,f1,\\\r\n"
    "  f8,ff,06,0d,14,1b,22,29,30,37,3e,45,4c,53,5a,61,68,6f,76,7d,84,8b,92,99,a0,\\\r\n"
    "  a7,ae,b5\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n"
    "\"\\\\Device\\\\KRVSerial0\"=\"COM3\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\cardsvc]\r\n"
    "\"ImagePath\"=hex(2):25,00,50,00,72,00,6f,00,67,00,72,00,61,00,6d,00,46,00,69,00,\\\r\n"
    "  6c,00,65,00,73,00,25,00,5c,00,63,00,61,00,72,00,64,00,73,00,76,00,63,00,2e,\\\r\n"
    "  00,65,00,78,00,65,00,00,00\r\n"
    "\"DependOnService\"=hex(7):52,00,70,00,63,00,53,00,73,00,00,00,50,00,6c,00,75,00,\\\r\n"
    "  67,00,50,00,6c,00,61,00,79,00,00,00,00,00\r\n"
    "\"odd type\"=hex(42):09\r\n"
    "\r\n"
    "[hkey_current_user\\Software\\Settings]\r\n"
    "\"Language\"=\"en\"\r\n";

// Turns a file text into UTF-16 with the low byte first, after the byte order mark FF FE. The two
// bytes C3 A9 become the single unit 00E9 and are written as E9 00.
std::string utf16le_with_bom(const std::string& utf8) {
    std::string out = "\xFF\xFE";
    for (char16_t c : winsim::utf8_to_utf16(utf8)) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

TEST_F(Registry, HandWrittenFixtureWithEveryTypeLoads) {
    struct Encoding {
        const char* what;
        std::string bytes;
    };
    // The loop removes one CR at a time until no CR LF is left, so the text differs from the
    // fixture in its line ends alone.
    std::string lf_only = kFixture;
    for (size_t p; (p = lf_only.find("\r\n")) != std::string::npos;)
        lf_only.erase(p, 1);
    // The same text four times: the contents loaded must not depend on the encoding or the line
    // ends.
    const Encoding encodings[] = {
        {"UTF-8", kFixture},
        {"UTF-8 with BOM", std::string("\xEF\xBB\xBF") + kFixture},
        {"UTF-16LE with BOM (regedit's export)", utf16le_with_bom(kFixture)},
        {"UTF-8, LF line ends", lf_only},
    };
    for (const auto& e : encodings) {
        SCOPED_TRACE(e.what);
        // Replaces the file behind the registry's back; each round expects the new file to be read
        // without a restart.
        write_file(winsim::registry::registry_file(), e.bytes);
        auto faults = compare_with_stored();
        // faults[0] is evaluated when the check fails, and then the list has at least one entry.
        EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults[0];
    }
}

TEST_F(Registry, ImportAddsToWhatIsThereAndReplaceStartsAfresh) {
    HKEY h = create(u"SOFTWARE\\KARVO\\IOExpansionCard");
    // Overwritten by the import. As it exists before the other values, it stays first, which is
    // the place compare_with_stored expects.
    ASSERT_EQ(set(h, u"Path", REG_SZ, wide(u"old")), kOk);
    HKEY mine = create(u"SOFTWARE\\KARVO");
    ASSERT_EQ(set_dword(mine, u"Mine", 7), kOk);
    std::string error;
    ASSERT_EQ(winsim::registry::import_reg_text(kFixture, &error), kOk) << error;
    EXPECT_TRUE(compare_with_stored().empty());
    // The fixture does not mention this value, so an import that replaced whole keys would have
    // lost it.
    EXPECT_EQ(query(mine, u"Mine").data, (Bytes{7, 0, 0, 0}));
    RegCloseKey(mine);

    // A text with an error changes nothing and says where it is.
    EXPECT_EQ(winsim::registry::import_reg_text(
                  "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\X]\r\n"
                  "\"a\"=dword:1\r\n\"b\"=what\r\n",
                  &error),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(error.rfind("line 5:", 0), 0u) << error;
    HKEY x = nullptr;
    // The key line and "a" were correct, yet they must not be kept once a later line fails.
    EXPECT_EQ(open(u"X", &x), ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(winsim::registry::replace_with_reg_text(
                  "Windows Registry Editor Version 5.00\r\n\r\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KARVO\\IOExpansionCard]\r\n\"Path\"=\"new\"\r\n",
                  &error),
              kOk)
        << error;
    // The handle stays valid: its key is in the new registry too.
    EXPECT_EQ(value_names(h), std::vector<std::u16string>{u"Path"});
    // The handle was opened before both the import and the replacement, and still reads the
    // current data.
    EXPECT_EQ(query(h, u"Path").data, wide(u"new"));
    HKEY gone = nullptr;
    // This key came with the fixture and is not in the new text, so replacing has dropped it.
    EXPECT_EQ(open(u"HARDWARE", &gone), ERROR_FILE_NOT_FOUND);
    std::string exported;
    ASSERT_EQ(winsim::registry::export_reg_text(exported), kOk);
    // The export has the same form as the file, byte for byte.
    EXPECT_EQ(exported, read_file(winsim::registry::registry_file()));
    RegCloseKey(h);
}

// ------------------------------------------------------------------ processes at once

constexpr int kWritesPerProcess = 150;

// Writes its values one call at a time under names that start with its prefix, A0, A1 and so on,
// so the two writers share a key but no value. The exit codes 2 to 4 tell which step failed.
TEST_CHILD(writer) {
    const std::string prefix = args.at(0);
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Race", 0, KEY_ALL_ACCESS, &k) != kOk)
        return 2;
    // Start together: both wait for the parent's go.
    if (!testsupport::wait_until([&] { return query(k, u"go").status == kOk; }, 20000))
        return 3;
    for (DWORD i = 0; i < kWritesPerProcess; ++i) {
        // The number is also the value stored, which lets the parent check each name against its
        // data.
        std::u16string name = winsim::utf8_to_utf16(prefix + std::to_string(i));
        if (set_dword(k, name.c_str(), i) != kOk)
            return 4;
    }
    return 0;
}

// Reads while the writers write: every read sees a whole file.
TEST_CHILD(reader) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Race", 0, KEY_READ, &k) != kOk)
        return 2;
    // Each writer writes in ascending order, so its highest number, A149 or B149, shows that it
    // has finished.
    const std::u16string last_a =
        u"A" + winsim::utf8_to_utf16(std::to_string(kWritesPerProcess - 1));
    const std::u16string last_b =
        u"B" + winsim::utf8_to_utf16(std::to_string(kWritesPerProcess - 1));
    bool done = false;
    bool whole = testsupport::wait_until(
        [&] {
            DWORD values = 0;
            LONG r = RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      &values, nullptr, nullptr, nullptr, nullptr);
            LONG a = query(k, last_a.c_str()).status;
            LONG b = query(k, last_b.c_str()).status;
            // A missing value is normal, as it may not have been written yet. Any other error ends
            // the wait at once, with done still false.
            if (r != kOk || (a != kOk && a != ERROR_FILE_NOT_FOUND) ||
                (b != kOk && b != ERROR_FILE_NOT_FOUND))
                return true;
            done = a == kOk && b == kOk;
            return done;
        },
        60000);
    // The wait also ends on an error, so its result alone is not enough: done tells success from
    // an error, and a timeout leaves whole false.
    return whole && done ? 0 : 5;
}

TEST_F(Registry, TwoProcessesWritingIntoOneKeyLoseNothing) {
    // Must exist before the children start, since they open the key and do not create it.
    HKEY k = create(u"SOFTWARE\\Race");
    pid_t a = testsupport::spawn_child("writer", {"A"});
    pid_t b = testsupport::spawn_child("writer", {"B"});
    pid_t reader = testsupport::spawn_child("reader");
    // Releases both writers, which poll for this value, however long each takes to start.
    ASSERT_EQ(set_dword(k, u"go", 1), kOk);
    EXPECT_EQ(testsupport::wait_child(a, 60000), 0);
    EXPECT_EQ(testsupport::wait_child(b, 60000), 0);
    EXPECT_EQ(testsupport::wait_child(reader, 60000), 0);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              kOk);
    // The value "go" and 150 from each writer, 301. Fewer would mean that one process wrote back a
    // state without the other's values.
    EXPECT_EQ(values, 1u + 2 * kWritesPerProcess);
    for (const char* prefix : {"A", "B"})
        for (DWORD i = 0; i < kWritesPerProcess; ++i) {
            std::u16string name = winsim::utf8_to_utf16(prefix + std::to_string(i));
            Got g = query(k, name.c_str());
            EXPECT_EQ(g.status, kOk) << prefix << i;
            // The numbers stay below 150 and so fit into the lowest byte.
            EXPECT_EQ(g.data, (Bytes{BYTE(i), 0, 0, 0})) << prefix << i;
        }
    RegCloseKey(k);
}

// ------------------------------------------------------------------ broken files

TEST_F(Registry, BrokenFileIsReportedAndLeftUntouched) {
    write_stored_values();
    // The intact file supplies the cut versions and is put back at the end.
    const std::string good = read_file(winsim::registry::registry_file());
    const size_t path_line = good.find("\"Path\"=");
    // The file closes with a line starting "; end". A cut before it leaves whole lines, so its
    // absence is what gives such a cut away.
    const size_t end_line = good.rfind("; end");
    // Counts the line breaks before the offset; an offset in the first line gives 1.
    auto line_of = [&](size_t offset) {
        return 1 + static_cast<int>(std::count(good.begin(), good.begin() + offset, '\n'));
    };
    // The first place where hex data continues on the next line: a backslash, CR LF and two
    // blanks.
    const size_t fold = good.find("\\\r\n  ");
    struct Case {
        const char* what;
        std::string bytes;
        int line;
    };
    // Cutting before "; end" leaves a complete last line, one above the line of that offset.
    // Keeping three bytes from the fold keeps the backslash and the line break but no
    // continuation, and the fault is placed on the line with the backslash. In the last row \P is
    // no valid escape.
    const Case cases[] = {
        {"cut inside a string", good.substr(0, path_line + 20), line_of(path_line)},
        {"cut at a line end", good.substr(0, end_line), line_of(end_line) - 1},
        {"cut inside folded hex", good.substr(0, fold + 3), line_of(fold)},
        {"empty", "", 1},
        {"no header", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n", 1},
        {"garbage line",
         "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n"
         "\"x\"=dword:00000001\r\nthis is not registry text\r\n",
         5},
        {"unknown root", "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_SOMEWHERE\\A]\r\n", 3},
        {"bad escape",
         "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n"
         "\"Path\"=\"C:\\Program Files\"\r\n",
         4},
    };
    const std::string file = winsim::registry::registry_file();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file, c.bytes);
        ::testing::internal::CaptureStderr();
        // Non-null at first, so that the failed open has to clear it.
        HKEY k = reinterpret_cast<HKEY>(uintptr_t{0x1234});
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &k),
                  ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(k, nullptr);
        // A create must not start a new registry over a file it cannot read, or the old contents
        // would be lost.
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_REGISTRY_CORRUPT);
        // Goes straight to a predefined key, so it meets the broken file without an open before
        // it.
        EXPECT_EQ(set_dword(HKEY_CURRENT_USER, u"x", 1), ERROR_REGISTRY_CORRUPT);
        // Even a correct text is refused, because an import adds to contents that cannot be read
        // here.
        EXPECT_EQ(winsim::registry::import_reg_text(kFixture), ERROR_REGISTRY_CORRUPT);
        std::string err = ::testing::internal::GetCapturedStderr();
        // The message has the form file:line:, with the line from the table.
        EXPECT_NE(err.find(file + ":" + std::to_string(c.line) + ":"), std::string::npos) << err;
        // None of the failed calls may have written to the file.
        EXPECT_EQ(read_file(file), c.bytes);
        // Told once per version of the file, not on every call.
        EXPECT_EQ(err.find(file, err.find(file) + 1), std::string::npos) << err;
    }
    // Once the file is repaired the registry works again.
    write_file(file, good);
    // Works without any reset call: the changed file is noticed and the earlier failure is not
    // remembered.
    EXPECT_TRUE(compare_with_stored().empty());
}

} // namespace
