// The registry's two views of HKLM\SOFTWARE, as the redirector of 64-bit Windows keeps
// them: a 32-bit program's keys live under Wow6432Node, each side reaches the other's by
// naming its view, and nothing outside SOFTWARE is redirected.
#include "platform/src/core/utf.h"
#include "platform/src/registry/registry.h"
#include "support.h"

namespace {

class RegistryView : public testsupport::FreshRoot {
  protected:
    void TearDown() override {
        winsim::registry::set_program_32bit(false);
        FreshRoot::TearDown();
    }

    static LONG create(const char16_t* path, REGSAM view, HKEY base = HKEY_LOCAL_MACHINE) {
        HKEY h = nullptr;
        LONG r =
            RegCreateKeyExW(base, path, 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &h, nullptr);
        if (r == ERROR_SUCCESS)
            RegCloseKey(h);
        return r;
    }
    static LONG exists(const char16_t* path, REGSAM view, HKEY base = HKEY_LOCAL_MACHINE) {
        HKEY h = nullptr;
        LONG r = RegOpenKeyExW(base, path, 0, KEY_READ | view, &h);
        if (r == ERROR_SUCCESS)
            RegCloseKey(h);
        return r;
    }
};

TEST_F(RegistryView, EachProgramItsViewUnlessTheCallNamesOne) {
    constexpr LONG kOk = ERROR_SUCCESS, kNone = ERROR_FILE_NOT_FOUND;
    // A 64-bit program, as an installer is: its keys are the 64-bit view's.
    ASSERT_EQ(create(u"SOFTWARE\\Maker\\Sixty", 0), kOk);
    ASSERT_EQ(create(u"SOFTWARE\\Maker\\Thirty", KEY_WOW64_32KEY), kOk);
    struct Case {
        const char16_t* path;
        REGSAM view;
        LONG as_64, as_32; // from a 64-bit and from a 32-bit program
    };
    const Case cases[] = {
        {u"SOFTWARE\\Maker\\Sixty", 0, kOk, kNone},
        {u"SOFTWARE\\Maker\\Thirty", 0, kNone, kOk},
        {u"SOFTWARE\\Maker\\Sixty", KEY_WOW64_64KEY, kOk, kOk},
        {u"SOFTWARE\\Maker\\Thirty", KEY_WOW64_32KEY, kOk, kOk},
        {u"SOFTWARE\\Wow6432Node\\Maker\\Thirty", 0, kOk, kOk},
        {u"software\\maker\\thirty", KEY_WOW64_32KEY, kOk, kOk},
    };
    for (bool program32 : {false, true}) {
        winsim::registry::set_program_32bit(program32);
        for (const Case& c : cases)
            EXPECT_EQ(exists(c.path, c.view), program32 ? c.as_32 : c.as_64)
                << winsim::utf16_to_utf8(c.path) << " view 0x" << std::hex << c.view
                << (program32 ? " from a 32-bit program" : " from a 64-bit program");
    }
}

TEST_F(RegistryView, AKeyOpenedInAViewKeepsItsSubKeysThere) {
    winsim::registry::set_program_32bit(true);
    ASSERT_EQ(create(u"SOFTWARE\\Maker\\Card", 0), ERROR_SUCCESS);
    ASSERT_EQ(create(u"SYSTEM\\Maker\\Card", 0), ERROR_SUCCESS);
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &software),
              ERROR_SUCCESS);
    EXPECT_EQ(exists(u"Maker\\Card", 0, software), ERROR_SUCCESS);
    RegCloseKey(software);

    winsim::registry::set_program_32bit(false);
    EXPECT_EQ(exists(u"SOFTWARE\\Wow6432Node\\Maker\\Card", 0), ERROR_SUCCESS);
    EXPECT_EQ(exists(u"SOFTWARE\\Maker\\Card", 0), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(exists(u"SYSTEM\\Maker\\Card", 0), ERROR_SUCCESS) << "only SOFTWARE has two views";
    EXPECT_EQ(exists(u"SYSTEM\\Wow6432Node", 0), ERROR_FILE_NOT_FOUND);

    // A 32-bit program deletes its own key.
    winsim::registry::set_program_32bit(true);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Maker\\Card"), ERROR_SUCCESS);
    winsim::registry::set_program_32bit(false);
    EXPECT_EQ(exists(u"SOFTWARE\\Wow6432Node\\Maker\\Card", 0), ERROR_FILE_NOT_FOUND);
}

} // namespace
