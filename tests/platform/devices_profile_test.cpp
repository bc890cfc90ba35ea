// Profile strings of the section "Ports", kept in the registry key Windows maps it to.
#include "platform/win32.h"
#include "support.h"

#include <cstring>

namespace {

using testsupport::FreshRoot;

// Exercises GetProfileStringW and WriteProfileStringW against the values below one registry key. A
// test plants data through the write call or directly with set_raw, then reads it back through
// get, which uses the profile call, or stored, which goes straight to the registry. Comparing the
// two paths ties the profile text to its registry value. Truncation, listing, deletion and refused
// sections are covered too.
constexpr char16_t kPorts[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports";

// size counts bytes, not characters. The key is created if it does not exist yet. A failed ASSERT
// here leaves this helper, not the calling test.
void set_raw(const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPorts, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The registry value, as text with its type, or "missing".
std::u16string stored(const char16_t* name, DWORD* type = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPorts, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return u"missing";
    char16_t buf[300] = {};
    // Holding back 2 of the 600 bytes keeps buf[299] zero, so the text ends even when the stored
    // data has no NUL.
    DWORD size = sizeof buf - 2, t = 0;
    LONG r = RegQueryValueExW(key, name, nullptr, &t, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (type)
        *type = t;
    return r == ERROR_SUCCESS ? std::u16string(buf) : u"missing";
}

struct Got {
    DWORD result;
    std::u16string text; // up to the first NUL
    std::vector<char16_t> raw;
};

Got get(const char16_t* key, const char16_t* def, DWORD size) {
    // The '#' fill shows which units the call wrote; the two units beyond size must still be '#'
    // afterwards.
    std::vector<char16_t> buf(size + 2, u'#');
    Got g;
    g.result = GetProfileStringW(u"Ports", key, def, buf.data(), size);
    g.text = buf.data();
    g.raw = buf;
    return g;
}

class Profile : public FreshRoot {};

TEST_F(Profile, WrittenStringsAreRegistryValuesOfThePortsKey) {
    ASSERT_TRUE(WriteProfileStringW(u"Ports", u"COM3:", u"9600,n,8,1"));
    DWORD type = 0;
    EXPECT_EQ(stored(u"COM3:", &type), u"9600,n,8,1");
    EXPECT_EQ(type, REG_SZ);
    Got g = get(u"com3:", u"", 81);
    EXPECT_EQ(g.result, 10u);
    EXPECT_EQ(g.text, u"9600,n,8,1");
    // The section name matches in another case too, and the second write replaces the first value.
    ASSERT_TRUE(WriteProfileStringW(u"ports", u"COM3:", u"115200,e,7,2"));
    EXPECT_EQ(get(u"COM3:", u"", 81).text, u"115200,e,7,2");
}

TEST_F(Profile, ValuesAsOtherWritersLeaveThem) {
    // The card page writes 260 bytes: the text, then zeros. The parallel page an empty value.
    char16_t padded[130] = {};
    // 20 bytes are the ten characters; the other 120 units stay zero and are stored as part of the
    // value.
    std::memcpy(padded, u"9600,n,8,1", 20);
    set_raw(u"COM5:", REG_SZ, padded, sizeof padded);
    set_raw(u"LPT2:", REG_SZ, nullptr, 0);
    // 11 characters, two quotes and the NUL make 14 units, so 28 bytes.
    set_raw(u"COM6:", REG_SZ, u"\"19200,n,8,1\"", 28);
    EXPECT_EQ(get(u"COM5:", u"x", 81).text, u"9600,n,8,1");
    Got empty = get(u"LPT2:", u"default", 81);
    EXPECT_EQ(empty.result, 0u);
    EXPECT_EQ(empty.text, u"") << "an existing empty value, not the default";
    EXPECT_EQ(get(u"COM6:", u"", 81).text, u"19200,n,8,1") << "quotes are dropped";
}

TEST_F(Profile, MissingKeysGiveTheDefaultWithoutTrailingBlanks) {
    struct Case {
        const char16_t* def;
        const char16_t* text;
    } cases[] = {
        {u"9600,n,8,1", u"9600,n,8,1"},
        {u"9600,n,8,1   ", u"9600,n,8,1"},
        {u"  lead", u"  lead"},
        {u"", u""},
        {nullptr, u""},
    };
    // The 13-character default with three trailing blanks comes back as 10 characters; leading
    // blanks stay, and a null default acts as an empty one.
    for (const Case& c : cases) {
        Got g = get(u"COM9:", c.def, 81);
        EXPECT_EQ(g.text, c.text);
        EXPECT_EQ(g.result, std::char_traits<char16_t>::length(c.text));
    }
}

TEST_F(Profile, ASmallBufferTruncates) {
    ASSERT_TRUE(WriteProfileStringW(u"Ports", u"COM3:", u"9600,n,8,1"));
    struct Case {
        DWORD size;
        DWORD result;
        const char16_t* text;
    } cases[] = {{11, 10, u"9600,n,8,1"}, {10, 9, u"9600,n,8,"}, {5, 4, u"9600"}, {1, 0, u""}};
    // The result counts the characters copied, at most size - 1: size 11 just fits the ten and
    // their NUL, size 10 gives 9, and size 1 has room for the NUL alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Got g = get(u"COM3:", u"", c.size);
        EXPECT_EQ(g.result, c.result);
        EXPECT_EQ(g.text, c.text);
        EXPECT_EQ(g.raw[c.size], u'#') << "nothing past the buffer";
    }
    Got d = get(u"COM4:", u"default", 4);
    EXPECT_EQ(d.result, 3u);
    EXPECT_EQ(d.text, u"def");
}

TEST_F(Profile, NoKeyListsTheKeyNames) {
    ASSERT_TRUE(WriteProfileStringW(u"Ports", u"COM1:", u"9600,n,8,1"));
    ASSERT_TRUE(WriteProfileStringW(u"Ports", u"LPT1:", u""));
    ASSERT_TRUE(WriteProfileStringW(u"Ports", u"COM10:", u"x"));
    // The explicit length keeps the embedded NULs: 6 + 6 + 7 units for the three names and one
    // closing NUL, which the result of 19 leaves out.
    const std::u16string all(u"COM1:\0LPT1:\0COM10:\0\0", 20);
    Got g = get(nullptr, u"", 64);
    EXPECT_EQ(g.result, 19u);
    EXPECT_EQ(std::u16string(g.raw.data(), 20), all);

    // Too small: the last string that fits is cut and ends in two NULs; the result is size - 2.
    Got cut = get(nullptr, u"", 10);
    // "COM1:" with its NUL takes 6 units, "LP" takes 2, and the two NULs fill the 10.
    EXPECT_EQ(cut.result, 8u);
    EXPECT_EQ(std::u16string(cut.raw.data(), 10), std::u16string(u"COM1:\0LP\0\0", 10));
    EXPECT_EQ(cut.raw[10], u'#');
}

TEST_F(Profile, NullValueDeletesTheKeyAndNullKeyTheSection) {
    ASSERT_TRUE(WriteProfileStringW(u"Ports", u"COM3:", u"9600,n,8,1"));
    ASSERT_TRUE(WriteProfileStringW(u"Ports", u"COM4:", u"9600,n,8,1"));
    EXPECT_TRUE(WriteProfileStringW(u"Ports", u"COM3:", nullptr));
    EXPECT_EQ(stored(u"COM3:"), u"missing");
    EXPECT_TRUE(WriteProfileStringW(u"Ports", u"COM3:", nullptr)) << "already missing";
    EXPECT_EQ(get(u"COM3:", u"gone", 81).text, u"gone");
    EXPECT_TRUE(WriteProfileStringW(u"Ports", nullptr, nullptr));
    EXPECT_EQ(stored(u"COM4:"), u"missing");
    Got none = get(nullptr, u"", 16);
    EXPECT_EQ(none.result, 0u);
    EXPECT_EQ(none.raw[0], u'\0');
    EXPECT_EQ(none.raw[1], u'\0');
}

TEST_F(Profile, OtherSectionsAreNotKept) {
    // Starts non-empty, so the NUL expected below shows that a refused read empties the buffer and
    // does not use the default.
    char16_t buf[16] = u"unchanged";
    SetLastError(0);
    EXPECT_EQ(GetProfileStringW(u"windows", u"device", u"x", buf, 16), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    EXPECT_EQ(buf[0], u'\0');
    EXPECT_EQ(GetProfileStringW(nullptr, nullptr, u"x", buf, 16), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    EXPECT_FALSE(WriteProfileStringW(u"windows", u"device", u"x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    // stored looks below the Ports key, so this shows the refused write did not land there
    // instead.
    EXPECT_EQ(stored(u"device"), u"missing");
}

} // namespace
