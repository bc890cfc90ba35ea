// Resources of the test binary's own fixture.rc: string blocks and dialogs in the language
// Windows picks, explicit languages, sizes and the errors of a failed lookup.
#include "platform/win32.h"
#include "support.h"

#include "platform/src/core/utf.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// WINSIM_UI_LANGUAGE belongs to the whole process, so it is removed both before and after a test.
// A language one test picks would otherwise decide which strings the next one loads.
class Resources : public testsupport::FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        unsetenv("WINSIM_UI_LANGUAGE");
    }
    void TearDown() override {
        unsetenv("WINSIM_UI_LANGUAGE");
        FreshRoot::TearDown();
    }
    // The ASSERT macros return from the function they stand in, so this one returns void, and a
    // failure here ends the helper but not the test that called it.
    static void set_registry_language(DWORD language) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Control Panel\\Desktop", 0, nullptr, 0,
                                  KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"UILanguage", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&language), sizeof(language)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // The returned count must equal the length up to the terminator, so a missing string has to
    // give 0 and an empty buffer. That is why "" stands for a missing string in the table below.
    static std::string load(UINT id) {
        WCHAR buffer[64];
        int n = LoadStringW(GetModuleHandleW(nullptr), id, buffer, 64);
        EXPECT_EQ(size_t(n), std::char_traits<char16_t>::length(buffer));
        return winsim::utf16_to_utf8(buffer);
    }
};

struct LanguageCase {
    const char* language; // WINSIM_UI_LANGUAGE
    UINT id;
    const char* text; // "" when the block of the chosen language lacks the string
};

TEST_F(Resources, StringsComeFromTheBlockOfTheChosenLanguage) {
    // Windows stores strings in blocks of 16, numbered id / 16 + 1: id 16 is in block 2, 36 in
    // block 3 and 50 in block 4. The language is picked for a whole block, so a gap in the chosen
    // block stays empty even where another language has the string.
    const LanguageCase cases[] = {
        {"0409", 1, "One"},
        {"0409", 16, "Sixteen"},
        {"0409", 50, ""},        // the English block 4 has only string 51
        {"040C", 50, "Neutral"}, // French: none, the neutral block before English
        {"040C", 51, ""},
        {"0409", 36, "Nur Deutsch"}, // only a German block: the first language there is
        {"0409", 3, ""},             // the English block has no string 3
        {"0407", 1, "Eins"},
        {"0407", 0, ""}, // the German block has no string 0
        {"0407", 16, "Sechzehn"},
        {"0807", 1, "Eins"},     // Swiss German: German default
        {"041D", 1, "Ett"},      // Swedish: its neutral sublanguage
        {"041D", 16, "Sixteen"}, // no Swedish block 2: English
        {"040C", 1, "One"},      // French: none, English
    };
    for (const LanguageCase& c : cases) {
        setenv("WINSIM_UI_LANGUAGE", c.language, 1);
        EXPECT_EQ(load(c.id), c.text) << c.language << " string " << c.id;
    }
}

TEST_F(Resources, LanguageIsTheMachineSettingUnlessTheProcessOverridesIt) {
    // 1033 is 0x0409, the language expected before the registry value is written.
    EXPECT_EQ(GetUserDefaultUILanguage(), 1033);
    set_registry_language(0x0407);
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x0407);
    EXPECT_EQ(load(1), "Eins");
    setenv("WINSIM_UI_LANGUAGE", "041D", 1);
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x041D);
    EXPECT_EQ(load(1), "Ett");
    // A value that is no language is passed over in favour of the registry, which still says
    // 0x0407, hence "Eins" and not the English "One".
    setenv("WINSIM_UI_LANGUAGE", "not a language", 1);
    EXPECT_EQ(load(1), "Eins");
}

TEST_F(Resources, LoadStringBoundsTruncatesAndGivesThePointerForAZeroBuffer) {
    HINSTANCE self = GetModuleHandleW(nullptr);
    // Three units hold two characters and the terminator, so "Fifteen" is cut to "Fi" and the
    // count of 2 leaves the terminator out.
    WCHAR small[3] = {u'x', u'x', u'x'};
    EXPECT_EQ(LoadStringW(self, 15, small, 3), 2);
    EXPECT_EQ(std::u16string(small), u"Fi");
    const WCHAR* direct = nullptr;
    // With a size of 0 the buffer argument is taken as the address of a pointer, which receives
    // the place of the string in the resource. Such a string has a length but no promised
    // terminator, so the 7 is needed to read it.
    EXPECT_EQ(LoadStringW(self, 15, reinterpret_cast<LPWSTR>(&direct), 0), 7);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(std::u16string(direct, 7), u"Fifteen");
    // The x shows that the failed lookup below really writes a terminator.
    WCHAR buffer[8] = {u'x'};
    EXPECT_EQ(LoadStringW(self, 999, buffer, 8), 0);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(LoadStringW(nullptr, 1, buffer, 8), 3) << "NULL is the executable";
    EXPECT_EQ(LoadStringW(reinterpret_cast<HINSTANCE>(0x10000), 1, buffer, 8), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_DATA_NOT_FOUND));
}

TEST_F(Resources, FindResourceByIdNameAndExplicitLanguage) {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC data = FindResourceW(self, MAKEINTRESOURCEW(200), RT_RCDATA);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(SizeofResource(self, data), 3u);
    EXPECT_EQ(std::memcmp(LockResource(LoadResource(self, data)), "ABC", 3), 0);
    // "#200" is the text form of the numeric id 200. Comparing handles works because the same
    // resource is expected to give the same handle.
    EXPECT_EQ(FindResourceW(self, u"#200", RT_RCDATA), data);

    HRSRC german = FindResourceExW(self, RT_DIALOG, MAKEINTRESOURCEW(100),
                                   MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT));
    HRSRC english = FindResourceExW(self, RT_DIALOG, MAKEINTRESOURCEW(100), 1033);
    ASSERT_NE(german, nullptr);
    ASSERT_NE(english, nullptr);
    EXPECT_NE(german, english);
    // Without a language argument the user's language decides: English at first, German once the
    // variable says 0407. The handles found by explicit language serve as the reference.
    EXPECT_EQ(FindResourceW(self, MAKEINTRESOURCEW(100), RT_DIALOG), english);
    setenv("WINSIM_UI_LANGUAGE", "0407", 1);
    EXPECT_EQ(FindResourceW(self, MAKEINTRESOURCEW(100), RT_DIALOG), german);

    struct Miss {
        LPCWSTR type;
        LPCWSTR name;
        WORD language;
        DWORD error;
    };
    // The lookup goes by type, then name, then language, and the error tells which step failed. An
    // explicit 0x040C gets no substitute here, while the string lookups above fall back to another
    // language.
    const Miss misses[] = {
        {RT_DIALOG, MAKEINTRESOURCEW(100), 0x040C, ERROR_RESOURCE_LANG_NOT_FOUND},
        {RT_DIALOG, MAKEINTRESOURCEW(999), 0, ERROR_RESOURCE_NAME_NOT_FOUND},
        {RT_BITMAP, MAKEINTRESOURCEW(100), 0, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {RT_DIALOG, u"NOSUCHNAME", 0, ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (const Miss& m : misses) {
        // Clearing the last error keeps the code of the previous row from passing for this one.
        SetLastError(0);
        EXPECT_EQ(FindResourceExW(self, m.type, m.name, m.language), nullptr);
        EXPECT_EQ(GetLastError(), m.error);
    }
}

} // namespace
