/*
 * Checks the translation between Windows path names and host files under root_, in both
 * directions. The fixture lays out a small drive_c and drive_d tree, and its map helper sends a
 * name through winsim::map_path and hands back the host side. Parts of a name that exist on disk
 * are matched without regard to case and come back as the disk spells them; parts that don't exist
 * keep the caller's spelling. The current directory belongs to the whole process and relative
 * names depend on it, so the fixture saves and restores it around a test.
 */
#include "platform/src/core/utf.h"
#include "platform/src/files/paths.h"
#include "platform/win32.h"
#include "support.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class Paths : public testsupport::FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        saved_cwd_ = fs::current_path();
        fs::create_directories(root_ + "/drive_c/Program Files (x86)/KARVO");
        fs::create_directories(root_ + "/drive_d/Data");
    }
    void TearDown() override {
        // Step out of the tree before the base class tears down, as a test may have moved the
        // process into it.
        fs::current_path(saved_cwd_);
        FreshRoot::TearDown();
    }
    std::string map(const std::u16string& windows) {
        winsim::MappedPath p;
        DWORD error = 0;
        // A failure is recorded with its error code but doesn't stop the test: the ASSERT macros
        // return without a value and can't be used in a function that returns a string.
        EXPECT_TRUE(winsim::map_path(windows, &p, &error)) << error;
        return p.host;
    }
    fs::path saved_cwd_;
};

TEST_F(Paths, WindowsPathsMapIntoTheMachineRoot) {
    struct Case {
        std::u16string windows;
        std::string host; // "@" stands for the machine root
    };
    // "C:\a\..\b\.\c\\d" loses "a", the dot and the doubled separator and leaves b/c/d. A ".." at
    // the root of a drive stays there, and trailing dots and spaces are dropped. Drive E has no
    // folder on disk and still maps, while Z is the host's own root.
    const Case cases[] = {
        {u"C:\\Program Files (x86)\\KARVO\\log.txt", "@/drive_c/Program Files (x86)/KARVO/log.txt"},
        {u"c:\\program files (x86)\\karvo\\Log.TXT", "@/drive_c/Program Files (x86)/KARVO/Log.TXT"},
        {u"C:/Program Files (x86)/karvo/New Dir/f",
         "@/drive_c/Program Files (x86)/KARVO/New Dir/f"},
        {u"\\\\?\\C:\\PROGRAM FILES (X86)\\KARVO", "@/drive_c/Program Files (x86)/KARVO"},
        {u"\\??\\c:\\x", "@/drive_c/x"},
        {u"C:\\", "@/drive_c"},
        {u"C:\\a\\..\\b\\.\\c\\\\d", "@/drive_c/b/c/d"},
        {u"C:\\..\\..\\x", "@/drive_c/x"},
        {u"C:\\dir\\name. .", "@/drive_c/dir/name"},
        {u"d:\\data\\f.bin", "@/drive_d/Data/f.bin"},
        {u"E:\\f", "@/drive_e/f"},
        {u"Z:\\", "/"},
        {u"z:\\tmp\\x", "/tmp/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(winsim::utf16_to_utf8(c.windows));
        std::string want = c.host;
        // The rows for Z carry no "@", since they lie outside the machine root.
        if (want[0] == '@')
            want = root_ + want.substr(1);
        EXPECT_EQ(map(c.windows), want);
    }
}

TEST_F(Paths, RelativePathsFollowTheCurrentDirectory) {
    ASSERT_TRUE(SetCurrentDirectoryW(u"c:\\PROGRAM files (x86)"));
    WCHAR buf[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
    EXPECT_EQ(std::u16string(buf, n), u"C:\\Program Files (x86)");

    // The expected host names leave out root_, which the loop puts in front.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"karvo\\x.txt", "/drive_c/Program Files (x86)/KARVO/x.txt"},
        {u".\\y", "/drive_c/Program Files (x86)/y"},
        {u"..\\y", "/drive_c/y"},
        {u"\\w", "/drive_c/w"},                             // root of the current drive
        {u"C:karvo", "/drive_c/Program Files (x86)/KARVO"}, // current drive: its directory
        {u"D:data", "/drive_d/Data"},                       // another drive: its root
    };
    for (const auto& [windows, host] : cases) {
        SCOPED_TRACE(winsim::utf16_to_utf8(windows));
        EXPECT_EQ(map(windows), root_ + host);
    }
}

TEST_F(Paths, NamesWindowsRejects) {
    // The two network spellings, plain and behind "\\?\", must end in the same code.
    const std::pair<std::u16string, DWORD> cases[] = {
        {u"", ERROR_PATH_NOT_FOUND},         {u"C:\\a<b", ERROR_INVALID_NAME},
        {u"C:\\a\\b?", ERROR_INVALID_NAME},  {u"C:\\a|b\\c", ERROR_INVALID_NAME},
        {u"C:\\x\\y:z", ERROR_INVALID_NAME}, {u"\\\\server\\share\\f", 53},
        {u"\\\\?\\UNC\\server\\share", 53},
    };
    for (const auto& [windows, error] : cases) {
        SCOPED_TRACE(winsim::utf16_to_utf8(windows));
        winsim::MappedPath p;
        DWORD got = 0;
        EXPECT_FALSE(winsim::map_path(windows, &p, &got));
        EXPECT_EQ(got, error);
    }
}

TEST_F(Paths, HostPathsGiveTheirWindowsForm) {
    // "drive_cc" guards against matching "drive_c" as a mere string prefix: it is no drive, so its
    // path has to come out under Z.
    const std::pair<std::string, std::u16string> cases[] = {
        {root_ + "/drive_c/Program Files (x86)/KARVO", u"C:\\Program Files (x86)\\KARVO"},
        {root_ + "/drive_c", u"C:\\"},
        {root_ + "/drive_c/", u"C:\\"},
        {root_ + "/drive_d/Data/x", u"D:\\Data\\x"},
        {"/usr/bin", u"Z:\\usr\\bin"},
        {"/", u"Z:\\"},
        {root_ + "/drive_cc/x",
         u"Z:" + winsim::utf8_to_utf16(fs::weakly_canonical(root_).string()) + u"\\drive_cc\\x"},
    };
    for (const auto& [host, windows] : cases) {
        SCOPED_TRACE(host);
        std::u16string got = winsim::windows_path_of(host);
        std::u16string want = windows;
        // The canonical root was pasted into one row with its forward slashes.
        for (auto& c : want)
            if (c == u'/')
                c = u'\\';
        EXPECT_EQ(got, want);
    }
    // Through the root's canonical name too: the root may be reached through a link.
    fs::create_directory_symlink(root_, root_ + "-link");
    std::u16string linked = winsim::windows_path_of(root_ + "-link/drive_c/Program Files (x86)");
    // Removes the link itself, not the tree it leads to. It lies beside root_, not inside it.
    fs::remove(root_ + "-link");
    EXPECT_EQ(linked, u"C:\\Program Files (x86)");
}

TEST_F(Paths, ExecutablesWithoutTheirExeSuffix) {
    std::string dir = root_ + "/drive_c/Program Files (x86)/KARVO/";
    { std::ofstream(dir + "cardsvc") << "x"; }
    { std::ofstream(dir + "both.exe") << "x"; }
    { std::ofstream(dir + "both") << "x"; }
    // No "cardsvc.exe" exists, so the name without the suffix is tried.
    EXPECT_EQ(winsim::executable_file(map(u"C:\\Program Files (x86)\\KARVO\\cardsvc.exe")),
              dir + "cardsvc");
    EXPECT_EQ(winsim::executable_file(map(u"C:\\Program Files (x86)\\KARVO\\CARDSVC.EXE")),
              dir + "cardsvc");
    // With both files present the exact name wins.
    EXPECT_EQ(winsim::executable_file(map(u"C:\\Program Files (x86)\\KARVO\\both.exe")),
              dir + "both.exe");
    EXPECT_EQ(winsim::executable_file(map(u"C:\\Program Files (x86)\\KARVO\\none.exe")), "");
    // Other suffixes aren't dropped, although "cardsvc" exists.
    EXPECT_EQ(winsim::executable_file(map(u"C:\\Program Files (x86)\\KARVO\\cardsvc.dll")), "");
}

} // namespace
