/*
 * Exercises the Win32 file calls over the simulated drives: opening, reading, writing, sharing,
 * deleting, moving, folders, device names and debug output. Tests act through the Windows calls
 * and then look at the same files from the host side with slurp and fs::exists, so a call that
 * reports success without doing the work is caught. Many rows also check the last error, which is
 * often reset first so that a stale code can't pass for the expected one. Device openers are
 * registered outside the fixture and outlive a test unless it unregisters them, and the current
 * directory is likewise put back by the test that changes it.
 */
#include "platform/src/files/devices.h"
#include "platform/win32.h"
#include "support.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <cstring>
#include <signal.h>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testsupport::wait_until;

// A missing file reads as an empty string, so a check for empty content needs fs::exists beside
// it.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const std::string& path, const std::string& data) {
    // Makes the folders first, since an ofstream doesn't create them and would fail without a
    // word.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

class Files : public testsupport::FreshRoot {
  protected:
    // Gives the host name of a file on drive C. Case matters here, unlike in the Windows calls.
    std::string c(const std::string& rel) { return root_ + "/drive_c/" + rel; }
};

TEST_F(Files, CreateDispositionsAndTheirErrors) {
    // A null content_after means that no file may be there afterwards.
    struct Case {
        DWORD disposition;
        bool exists;
        bool ok;
        DWORD error; // last error, also on success
        const char* content_after;
    };
    // CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file and still leave
    // ERROR_ALREADY_EXISTS, which is how a caller learns that the file was there. What differs is
    // the content: the first empties the file, the second keeps "old".
    const Case cases[] = {
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "disposition " << k.disposition << " exists " << k.exists);
        // Each row starts from an empty folder, otherwise a file made by the row before would
        // spoil the "exists" column.
        fs::remove_all(c("Dir"));
        fs::create_directories(c("Dir"));
        if (k.exists)
            put(c("Dir/File.txt"), "old");
        // A value that no row expects, so a successful call that left the last error alone would
        // be noticed.
        SetLastError(12345);
        // The spelling differs from "Dir/File.txt" on purpose: an existing file has to be found
        // whatever the case, and no second file may appear next to it.
        HANDLE h = CreateFileW(u"C:\\dir\\file.TXT", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               k.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(GetLastError(), k.error);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, k.ok);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        std::string name = k.exists ? "Dir/File.txt" : "Dir/file.TXT"; // made as spelled
        if (k.content_after) {
            // Checked apart from the content, because slurp can't tell a missing file from an
            // empty one.
            ASSERT_TRUE(fs::exists(c(name)));
            EXPECT_EQ(slurp(c(name)), k.content_after);
        } else {
            EXPECT_FALSE(fs::exists(c(name)));
        }

        // A missing folder fails every disposition with ERROR_PATH_NOT_FOUND.
        SetLastError(0);
        EXPECT_EQ(
            CreateFileW(u"C:\\nodir\\f", GENERIC_WRITE, 0, nullptr, k.disposition, 0, nullptr),
            INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    }
}

TEST_F(Files, OpensThatAreRefused) {
    fs::create_directories(c("Dir"));
    struct Case {
        const char16_t* path;
        DWORD access;
        DWORD disposition;
        DWORD flags;
        DWORD error;
    };
    // A folder can't be opened as a file, whatever the access asked for. TRUNCATE_EXISTING needs
    // write access, and 0 and 6 lie just outside the dispositions, which run from 1 to 5. The two
    // flags are refused openly instead of being ignored, and a wildcard is no file name.
    const Case cases[] = {
        {u"C:\\Dir", GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
        {u"C:\\Dir", GENERIC_WRITE, OPEN_ALWAYS, 0, ERROR_ACCESS_DENIED},
        {u"C:\\Dir\\f", GENERIC_READ, TRUNCATE_EXISTING, 0, ERROR_INVALID_PARAMETER},
        {u"C:\\Dir\\f", GENERIC_READ, 0, 0, ERROR_INVALID_PARAMETER},
        {u"C:\\Dir\\f", GENERIC_READ, 6, 0, ERROR_INVALID_PARAMETER},
        {u"C:\\Dir\\f", GENERIC_READ, OPEN_ALWAYS, FILE_FLAG_OVERLAPPED,
         ERROR_CALL_NOT_IMPLEMENTED},
        {u"C:\\Dir\\f", GENERIC_READ, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
         ERROR_CALL_NOT_IMPLEMENTED},
        {u"C:\\Dir\\a*b", GENERIC_READ, OPEN_ALWAYS, 0, ERROR_INVALID_NAME},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.disposition << " " << k.flags);
        SetLastError(0);
        EXPECT_EQ(CreateFileW(k.path, k.access, FILE_SHARE_READ, nullptr, k.disposition, k.flags,
                              nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), k.error);
    }
    // Two of the rows use OPEN_ALWAYS on this name, which would have created the file if the flags
    // were looked at too late.
    EXPECT_FALSE(fs::exists(c("Dir/f")));
}

// Follows one handle through an 11-byte file. The steps build on each other: each position below
// depends on the reads, writes and seeks before it.
TEST_F(Files, ReadWriteAndTheFilePointer) {
    HANDLE h = CreateFileW(u"C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(GetFileSize(h, nullptr), 11u);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 11);

    // The write left the pointer at 11, so reading starts with a seek back.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    char buf[32] = {};
    ASSERT_TRUE(ReadFile(h, buf, 5, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "hello");
    // The read left the pointer at 5; one further skips the space and gives 6.
    EXPECT_EQ(SetFilePointer(h, 1, nullptr, FILE_CURRENT), 6u);
    // Asks for 32 bytes and gets the 5 that are left. A short count is not an error.
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "world");
    // At the end a synchronous read succeeds with nothing.
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);

    LARGE_INTEGER to{}, now{};
    // Five back from the end at 11 is offset 6.
    to.QuadPart = -5;
    ASSERT_TRUE(SetFilePointerEx(h, to, &now, FILE_END));
    EXPECT_EQ(now.QuadPart, 6);
    SetLastError(0);
    // From 6, going back 7 would end at -1, before the start of the file.
    EXPECT_EQ(SetFilePointer(h, -7, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), 131u); // ERROR_NEGATIVE_SEEK
    // The high half goes in and comes out through the same variable. With it the full target is 1
    // * 2^32 + 2, of which the call returns the low half.
    LONG high = 1;
    EXPECT_EQ(SetFilePointer(h, 2, &high, FILE_BEGIN), 2u); // 4 GiB + 2
    EXPECT_EQ(high, 1);
    // The failed seek had left 131 here, so success must clear it. Callers depend on that, because
    // a valid low half can have the same value as INVALID_SET_FILE_POINTER.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
    // Starting points run from 0 to 2, so 7 is refused.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // With an offset: the pointer moves past what was transferred.
    OVERLAPPED ov{};
    // The offset overrides the pointer, which still stands beyond 4 GiB. Byte 6 is the "w" of
    // "world".
    ov.Offset = 6;
    ASSERT_TRUE(WriteFile(h, "W", 1, &n, &ov));
    ov.Offset = 4;
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, &ov));
    // Bytes 4 to 7 of "hello World".
    EXPECT_EQ(std::string(buf, n), "o Wo");
    EXPECT_EQ(ov.InternalHigh, 4u);
    // Offset 4 plus the 4 bytes read.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 8u);
    // Exactly at the end. With an OVERLAPPED the read fails with ERROR_HANDLE_EOF, where the plain
    // read above succeeded with a count of 0.
    ov.Offset = 11;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(h, buf, 4, &n, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    EXPECT_TRUE(FlushFileBuffers(h));
    CloseHandle(h);
    // Seeking past 4 GiB didn't lengthen the file, as nothing was written there.
    EXPECT_EQ(slurp(c("data.bin")), "hello World");
}

// Three handles on one file, each with a different right. They can be open together because they
// all share reading and writing.
TEST_F(Files, AccessRightsOfTheHandle) {
    put(c("f"), "abc");
    HANDLE r = CreateFileW(u"C:\\f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    HANDLE w = CreateFileW(u"C:\\f", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    HANDLE a = CreateFileW(u"C:\\f", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    char buf[8];
    // Not zero, to show that a refused write sets the count to 0 itself.
    DWORD n = 99;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(ReadFile(w, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Flushing needs write access, so the reading handle is refused.
    EXPECT_FALSE(FlushFileBuffers(r));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Append-only data access writes at the end wherever the pointer is.
    EXPECT_EQ(SetFilePointer(a, 0, nullptr, FILE_BEGIN), 0u);
    EXPECT_TRUE(WriteFile(a, "Z", 1, &n, nullptr));
    // This handle has its own pointer, still at 0, so the "X" replaces the "a" while the "Z" went
    // after the "c".
    EXPECT_TRUE(WriteFile(w, "X", 1, &n, nullptr));
    for (HANDLE h : {r, w, a})
        CloseHandle(h);
    EXPECT_EQ(slurp(c("f")), "XbcZ");

    SetLastError(0);
    // A value made up here, not one that CreateFileW returned.
    EXPECT_FALSE(ReadFile(reinterpret_cast<HANDLE>(uintptr_t{0x7ffffff0}), buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetFileSize(INVALID_HANDLE_VALUE, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Short forms that keep the rows of the share tables readable.
constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE,
                SD = FILE_SHARE_DELETE;

// Sharing is checked both ways: the access of the second opener must be allowed by the share mode
// of the first, and the access of the first by the share mode of the second. The rows break one
// side at a time.
TEST_F(Files, ShareModesBetweenOpeners) {
    struct Case {
        DWORD access1, share1, access2, share2;
        bool second_opens;
    };
    const Case cases[] = {
        {R, SR, R, SR, true},
        {R, SR, W, SR | SW, false}, // the first does not share writing
        {W, SR | SW, R, SR, false}, // the second does not let the first write
        {R | W, SR | SW, R | W, SR | SW, true},
        {R, 0, R, SR | SW | SD, false},
        {R, SR | SW, R | W, SR | SW, true},
        {0, 0, R | W, 0, true}, // an open for attributes only is not checked
        {R | W, 0, 0, 0, true},
        {DELETE, SR, R, SR, false}, // delete access needs FILE_SHARE_DELETE of others
        {DELETE, SR, R, SR | SD, true},
    };
    // One file serves all rows, since every open here is OPEN_EXISTING and nothing is written.
    put(c("shared.txt"), "data");
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.access1 << "/" << k.share1 << " then "
                                        << k.access2 << "/" << k.share2);
        HANDLE first =
            CreateFileW(u"C:\\shared.txt", k.access1, k.share1, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        SetLastError(0);
        // Spelled in capitals, so the check has to go by the file and not by the text of its name.
        HANDLE second =
            CreateFileW(u"C:\\SHARED.TXT", k.access2, k.share2, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, k.second_opens);
        if (second != INVALID_HANDLE_VALUE)
            CloseHandle(second);
        else
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        CloseHandle(first);
        // Once the first is closed nothing stands in the way.
        second =
            CreateFileW(u"C:\\shared.txt", k.access2, k.share2, nullptr, OPEN_EXISTING, 0, nullptr);
        // Shows that the refusal came from the first handle, not from the flags of the second, and
        // that closing gives up the claim.
        EXPECT_NE(second, INVALID_HANDLE_VALUE);
        CloseHandle(second);
    }
}

TEST_F(Files, RefusedOpensAndDeletesLeaveTheFileAlone) {
    put(c("keep.txt"), "precious");
    // Shares reading only, so writers, deletes and renames must be turned away while it is open.
    HANDLE reader = CreateFileW(u"C:\\keep.txt", R, SR, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // Both dispositions empty the file when they succeed. The share check has to come before the
    // truncation, or a refused open would still destroy the content.
    for (DWORD disposition : {CREATE_ALWAYS, TRUNCATE_EXISTING}) {
        SetLastError(0);
        EXPECT_EQ(CreateFileW(u"C:\\keep.txt", W, SR | SW, nullptr, disposition, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    EXPECT_EQ(slurp(c("keep.txt")), "precious");

    // Deleting and renaming need delete sharing from every opener.
    EXPECT_FALSE(DeleteFileW(u"C:\\keep.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Renaming counts as delete access on the file, so it fails for the same reason.
    EXPECT_FALSE(MoveFileW(u"C:\\keep.txt", u"C:\\moved.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(fs::exists(c("keep.txt")));
    CloseHandle(reader);

    // The same reader, now with FILE_SHARE_DELETE added: this one flag is what lets the delete
    // through.
    reader = CreateFileW(u"C:\\keep.txt", R, SR | SD, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeleteFileW(u"C:\\keep.txt"));
    CloseHandle(reader);
    // Looked at after the reader has closed, as Windows lets a deleted file linger until its last
    // handle is gone.
    EXPECT_FALSE(fs::exists(c("keep.txt")));
}

// The body of the child process for the next test. It opens the file with share mode 0 and then
// stays alive without closing the handle.
TEST_CHILD(hold_exclusive) {
    HANDLE h = CreateFileW(u"C:\\held.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 1;
    // Written after the open has succeeded, so the parent that sees this file knows the claim is
    // held. If the open fails, the child leaves without it.
    std::ofstream(std::string(getenv("WINSIM_ROOT")) + "/ready");
    pause(); // killed by the test
    return 0;
}

TEST_F(Files, ShareModesHoldAcrossProcessesAndEndWithTheHolder) {
    put(c("held.txt"), "x");
    pid_t pid = testsupport::spawn_child("hold_exclusive");
    // Without this wait the parent could open the file before the child does.
    ASSERT_TRUE(wait_until([&] { return fs::exists(root_ + "/ready"); }, 30000));
    SetLastError(0);
    EXPECT_EQ(
        CreateFileW(u"C:\\held.txt", GENERIC_READ, SR | SW, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // A holder that dies without closing releases the file.
    kill(pid, SIGKILL);
    // A child ended by a signal is reported as 128 plus the signal number. Waiting here also makes
    // sure that the process is gone before the file is opened again.
    EXPECT_EQ(testsupport::wait_child(pid), 128 + SIGKILL);
    HANDLE h =
        CreateFileW(u"C:\\held.txt", GENERIC_READ, SR | SW, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST_F(Files, DeleteMoveAndFolders) {
    put(c("Dir/a.txt"), "A");
    put(c("Dir/b.txt"), "B");
    struct Case {
        const char16_t* path;
        DWORD error;
    };
    // Three different refusals: the file is missing, its folder is missing, or the name is a
    // folder, which DeleteFileW doesn't remove.
    for (Case k :
         {Case{u"C:\\Dir\\none.txt", ERROR_FILE_NOT_FOUND},
          Case{u"C:\\NoDir\\a.txt", ERROR_PATH_NOT_FOUND}, Case{u"C:\\Dir", ERROR_ACCESS_DENIED}}) {
        SetLastError(0);
        EXPECT_FALSE(DeleteFileW(k.path));
        EXPECT_EQ(GetLastError(), k.error);
    }

    // "B.TXT" is the existing "b.txt". A move never replaces its target here, and a clash is found
    // whatever the case.
    EXPECT_FALSE(MoveFileW(u"C:\\Dir\\a.txt", u"C:\\dir\\B.TXT"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(MoveFileW(u"C:\\Dir\\none.txt", u"C:\\Dir\\c.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(MoveFileW(u"C:\\Dir\\a.txt", u"C:\\NoDir\\c.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // After the three failed moves both files must still hold their own content.
    EXPECT_EQ(slurp(c("Dir/a.txt")), "A");
    EXPECT_EQ(slurp(c("Dir/b.txt")), "B");

    EXPECT_TRUE(MoveFileW(u"c:\\dir\\a.txt", u"C:\\Dir\\c.txt"));
    EXPECT_EQ(slurp(c("Dir/c.txt")), "A");
    // The target name finds the source itself, which must not be taken for a clash as it was with
    // "B.TXT" above.
    EXPECT_TRUE(MoveFileW(u"C:\\Dir\\c.txt", u"C:\\Dir\\C.TXT")); // a change of case only
    EXPECT_TRUE(fs::exists(c("Dir/C.TXT")));
    // Both spellings are checked because they are different files on a host that minds case.
    EXPECT_FALSE(fs::exists(c("Dir/c.txt")));

    // The narrow calls take UTF-8 paths.
    ASSERT_TRUE(MoveFileA("C:\\Dir\\C.TXT", "C:\\Dir\\\xc3\x9c"
                                            "ber.txt"));
    // The literal is split because "b" and "e" are hex digits and would otherwise be read as part
    // of the \x9c escape.
    EXPECT_EQ(slurp(c("Dir/\xc3\x9c"
                      "ber.txt")),
              "A");
    EXPECT_TRUE(DeleteFileA("c:\\dir\\\xc3\x9c"
                            "BER.TXT"));
    EXPECT_FALSE(fs::exists(c("Dir/\xc3\x9c"
                              "ber.txt")));
    // The file is gone, so deleting it a second time finds nothing.
    EXPECT_FALSE(DeleteFileA("C:\\Dir\\\xc3\x9c"
                             "ber.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    EXPECT_TRUE(CreateDirectoryW(u"C:\\Dir\\Sub", nullptr));
    // An existing folder is an error, also under another spelling.
    EXPECT_FALSE(CreateDirectoryW(u"C:\\DIR\\SUB", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Makes one level only: with the parent "No" missing the call fails and creates nothing above.
    EXPECT_FALSE(CreateDirectoryW(u"C:\\No\\Such", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    EXPECT_EQ(GetFileAttributesW(u"C:\\dir\\sub"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Dir\\b.txt") & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_NE(GetFileAttributesW(u"C:\\Dir\\b.txt"), INVALID_FILE_ATTRIBUTES);
    // A missing last part and a missing folder on the way give different errors, as with
    // DeleteFileW.
    EXPECT_EQ(GetFileAttributesW(u"C:\\Dir\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(u"C:\\None\\x"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, CurrentDirectory) {
    // Kept to be put back at the end, since the current directory outlasts the test within this
    // process.
    fs::path saved = fs::current_path();
    put(c("Work Dir/file"), "");
    ASSERT_TRUE(SetCurrentDirectoryW(u"c:\\work dir"));
    WCHAR buf[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
    // Reported as the disk spells it, not as it was typed in the call.
    EXPECT_EQ(std::u16string(buf, n), u"C:\\Work Dir");
    // Too small: the size needed, with the terminating NUL.
    EXPECT_EQ(GetCurrentDirectoryW(5, buf), n + 1);
    // "C:\Work Dir" has 11 characters. A buffer of 11 has no room for the NUL, so the answer is
    // 12, the size needed; with 12 it fits and the answer is 11, the length without the NUL. A
    // caller tells the cases apart by comparing the result with the size it passed.
    EXPECT_EQ(GetCurrentDirectoryW(n, buf), n + 1);
    EXPECT_EQ(GetCurrentDirectoryW(n + 1, buf), n);
    // A bare name is looked up in the current directory, again without regard to case.
    HANDLE h = CreateFileW(u"FILE", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);

    EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\Missing"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The name exists but is a file, which gets an error of its own.
    EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\Work Dir\\file"));
    EXPECT_EQ(GetLastError(), 267u); // ERROR_DIRECTORY
    fs::current_path(saved);
}

// A device that answers a control request with the request code in the first 4 bytes and the
// caller's input after it, so a test can see that both came through unchanged.
class Echo : public winsim::Object {
  public:
    Echo() : Object(winsim::Kind::Device) {}
    BOOL device_io_control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                           DWORD* returned, OVERLAPPED*) override {
        // Checked before anything is copied, so a short buffer is left untouched. For 3 bytes of
        // input the answer takes 7.
        if (out_size < in_size + 4) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(out, &code, 4);
        std::memcpy(static_cast<char*>(out) + 4, in, in_size);
        *returned = in_size + 4;
        return TRUE;
    }
};

// Names behind "\\.\" go to registered openers, by full name or by prefix. An opener returns an
// object, or an empty pointer together with the error that CreateFileW is to report.
TEST_F(Files, DeviceNamesGoToTheirOpeners) {
    SetLastError(0);
    // Before anything is registered the name is unknown.
    EXPECT_EQ(CreateFileW(u"\\\\.\\KRVioCtl", R | W, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    std::u16string seen;
    // The opener keeps a reference to the local "seen", so it must be unregistered before this
    // test returns.
    winsim::register_device(u"KRVioCtl", [&](const winsim::DeviceOpen& req, DWORD*) {
        seen = req.name;
        return std::make_shared<Echo>();
    });
    winsim::register_device_prefix(u"Pipe\\", [](const winsim::DeviceOpen&, DWORD* error) {
        *error = ERROR_PIPE_BUSY;
        return std::shared_ptr<winsim::Object>();
    });
    // Also begins with the prefix registered above. The longer prefix has to win, which the
    // different error codes bring out.
    winsim::register_device_prefix(u"Pipe\\Special", [](const winsim::DeviceOpen&, DWORD* error) {
        *error = ERROR_ACCESS_DENIED;
        return std::shared_ptr<winsim::Object>();
    });

    HANDLE dev = CreateFileW(u"\\\\.\\krvioctl", R | W, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    // The opener gets the name without "\\.\" and in the caller's spelling, although the match
    // ignored case.
    EXPECT_EQ(seen, u"krvioctl");
    unsigned char in[3] = {1, 2, 3}, out[16] = {};
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(dev, 0x222004, in, 3, out, sizeof out, &got, nullptr));
    // The 4 bytes of the code and 3 of input. The code is stored low byte first, so out[0] is
    // 0x04, and out[6] is the last input byte.
    EXPECT_EQ(got, 7u);
    EXPECT_EQ(out[0], 0x04);
    EXPECT_EQ(out[6], 3);
    SetLastError(0);
    // Room for 4 bytes where 7 are needed.
    EXPECT_FALSE(DeviceIoControl(dev, 0x222004, in, 3, out, 4, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    CloseHandle(dev);

    // The first name matches the short prefix alone, the second matches both, and the third has no
    // opener.
    for (auto [name, error] : {std::pair{u"\\\\.\\pipe\\IO_Card_send_dll", ERROR_PIPE_BUSY},
                               std::pair{u"\\\\.\\PIPE\\special_x", ERROR_ACCESS_DENIED},
                               std::pair{u"\\\\.\\COM7", ERROR_FILE_NOT_FOUND}}) {
        SetLastError(0);
        EXPECT_EQ(CreateFileW(name, R | W, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(error));
    }

    // A plain file has no device-control requests; a garbage handle is no handle.
    HANDLE file = CreateFileW(u"C:\\plain", R | W, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    SetLastError(0);
    // The handle is valid but its object doesn't take such requests, hence a different error from
    // the one for a bad handle below.
    EXPECT_FALSE(DeviceIoControl(file, 0x222004, in, 3, out, sizeof out, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    CloseHandle(file);
    EXPECT_FALSE(DeviceIoControl(reinterpret_cast<HANDLE>(uintptr_t{0x7ffffff0}), 0x222004, in, 3,
                                 out, sizeof out, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Registrations aren't tied to the fixture, and leaving them would change what later tests
    // see. A prefix is removed by the same text it was registered with.
    winsim::unregister_device(u"KRVioCtl");
    winsim::unregister_device(u"Pipe\\");
    winsim::unregister_device(u"Pipe\\Special");
    // The name is as unknown as it was at the start.
    EXPECT_EQ(CreateFileW(u"\\\\.\\KRVioCtl", R | W, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, DebugOutputGoesToTheDebugLog) {
    OutputDebugStringW(u"wide \u00e9\n");
    OutputDebugStringA("narrow\n");
    // Both calls add to one log in the order they were made. The wide text is stored as UTF-8,
    // where U+00E9 is the bytes C3 A9, and nothing is put between the messages.
    EXPECT_EQ(slurp(root_ + "/debug.log"), "wide \xc3\xa9\nnarrow\n");
}

} // namespace
