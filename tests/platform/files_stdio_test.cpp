/*
 * Exercises the stdio layer opened through _fsopen and _wfsopen: text translation, positions,
 * appending, share flags and open errors. Tests prepare and inspect files from the host side with
 * put and slurp, which work in binary, so the exact bytes on disk can be compared with what the
 * stream calls report. The rule behind most numbers here is that a text stream hands out "\n" for
 * CR LF, while ftell and fseek count the bytes of the file, both characters included.
 */
#include "platform/win32.h"
#include "support.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Returns an empty string when the file can't be opened.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Stdio : public testsupport::FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        fs::create_directories(root_ + "/drive_c/Logs");
    }
    std::string host(const std::string& rel) { return root_ + "/drive_c/Logs/" + rel; }
    void put(const std::string& rel, const std::string& data) {
        // The temporary stream closes at the end of the statement, so the data is in the file
        // before a test opens it.
        std::ofstream(host(rel), std::ios::binary) << data;
    }
    // Reads every line with fgets, with the position after each.
    std::vector<std::pair<std::string, long>> lines(FILE* f) {
        std::vector<std::pair<std::string, long>> out;
        char buf[1024];
        // ftell runs after fgets has filled buf, so the pair holds a line and the offset of the
        // next one. A line of more than 1023 characters would be split over several entries.
        while (fgets(buf, sizeof buf, f))
            out.emplace_back(buf, ftell(f));
        return out;
    }
};

TEST_F(Stdio, TextModeWritesCrLfAndReadsLinesBack) {
    FILE* f = _fsopen("C:\\logs\\LOG.TXT", "a+", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    fputs("first\n", f);
    fprintf(f, "%s\t%d\n", "second", 2);
    fputs("no break", f);
    // 7 bytes for "first" with CR LF, 10 for the second line and 8 for "no break" make 25.
    EXPECT_EQ(ftell(f), 25); // what is buffered counts as it will be on disk
    fclose(f);
    EXPECT_EQ(slurp(host("LOG.TXT")), "first\r\nsecond\t2\r\nno break");

    // Another spelling of the name finds the same file.
    f = _fsopen("C:\\Logs\\log.txt", "r", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    using L = std::vector<std::pair<std::string, long>>;
    EXPECT_EQ(lines(f), (L{{"first\n", 7}, {"second\t2\n", 17}, {"no break", 25}}));
    fclose(f);
}

TEST_F(Stdio, ReadingKeepsLoneCarriageReturnsAndCountsBytesOfTheFile) {
    // A CR LF split across the stream's read-ahead, a CR alone, a bare LF, a CR at the end.
    std::string first(65535, 'x');
    // 65535 letters and the CR fill exactly 64 KiB, so the LF is the first byte of the next block.
    put("t.txt", first + "\r\nA\rB\r\nC\nD\r");
    FILE* f = _fsopen("C:\\Logs\\t.txt", "rt", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    char* big = new char[70000];
    ASSERT_NE(fgets(big, 70000, f), nullptr);
    // 65535 letters and one "\n" in memory, but 65537 bytes of the file, as the CR was dropped and
    // still counts.
    EXPECT_EQ(std::strlen(big), 65536u);
    EXPECT_EQ(big[65535], '\n');
    EXPECT_EQ(ftell(f), 65537);
    delete[] big;
    using L = std::vector<std::pair<std::string, long>>;
    // From 65537 the lines take 5, 2 and 2 bytes. The bare LF ends a line like CR LF does, and the
    // CRs with no LF after them stay in the text.
    EXPECT_EQ(lines(f), (L{{"A\rB\n", 65542}, {"C\n", 65544}, {"D\r", 65546}}));
    fclose(f);
}

TEST_F(Stdio, SeekFromTheEndAndAppend) {
    // A separator is 24 dashes and CR LF, 26 bytes, and a record is 9, so the two pairs make 70.
    put("log.txt",
        "------------------------\r\nold one\r\n------------------------\r\nold two\r\n");
    FILE* f = _fsopen("C:\\Logs\\log.txt", "a+", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, 0, SEEK_END), 0);
    EXPECT_EQ(ftell(f), 70);
    // 40 bytes before the end is within the line "old one".
    ASSERT_EQ(fseek(f, -40, SEEK_END), 0);
    // Offset 30 is 4 bytes into "old one", which starts at 26, so the first line read is "one".
    EXPECT_EQ(ftell(f), 30);
    using L = std::vector<std::pair<std::string, long>>;
    EXPECT_EQ(lines(f), (L{{"one\n", 35}, {"------------------------\n", 61}, {"old two\n", 70}}));

    // Writes go to the end whatever the position.
    ASSERT_EQ(fseek(f, 0, SEEK_SET), 0);
    // The seek just before is also what C asks for between reading and writing on one stream.
    // "new" with CR LF is 5 bytes, put after byte 70.
    fputs("new\n", f);
    fflush(f);
    EXPECT_EQ(ftell(f), 75);
    fclose(f);
    EXPECT_EQ(slurp(host("log.txt")).substr(70), "new\r\n");
}

TEST_F(Stdio, BinaryModeIsUntranslated) {
    put("b.bin", "a\r\nb\n");
    FILE* f = _fsopen("C:\\Logs\\b.bin", "ab+", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    fputs("c\n", f);
    // A change from writing to reading needs a seek or a flush in between.
    fseek(f, 0, SEEK_SET);
    char buf[16];
    ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "a\r\n");
    fclose(f);
    // Neither the CR already there nor the bare LF written was touched.
    EXPECT_EQ(slurp(host("b.bin")), "a\r\nb\nc\n");
}

TEST_F(Stdio, RotationThroughATemporaryFile) {
    // The log's way of cutting its head: copy from the first separator after a point near
    // the end into "Temp.txt" in the current directory, delete the log, rename the copy.
    fs::path saved = fs::current_path();
    // Makes the bare name "Temp.txt" below mean C:\Logs\Temp.txt.
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\Logs"));
    // "a+" doesn't empty an existing file, so this line must turn up ahead of the copied records.
    put("Temp.txt", "left over\r\n");
    put("log.txt",
        "------------------------\r\nrecord 1\r\n------------------------\r\nrecord 2\r\n");
    FILE* log = _fsopen("C:\\Logs\\log.txt", "a+", _SH_DENYNO);
    FILE* tmp = _fsopen("Temp.txt", "a+", _SH_DENYNO);
    ASSERT_NE(log, nullptr);
    ASSERT_NE(tmp, nullptr);
    // The log is 72 bytes, so this lands on offset 27, one byte into "record 1". The first line
    // read is the fragment "ecord 1", which isn't copied; the separator after it starts the copy.
    fseek(log, -45, SEEK_END);
    char line[1024];
    bool copying = false;
    while (fgets(line, sizeof line, log)) {
        // The stream has already turned CR LF into "\n", hence no CR in the comparison.
        if (std::strcmp(line, "------------------------\n") == 0)
            copying = true;
        if (copying) {
            fputs(line, tmp);
            fflush(tmp);
        }
    }
    // Both streams must be closed first: a file held open through _fsopen refuses to be deleted.
    fclose(log);
    fclose(tmp);
    EXPECT_TRUE(DeleteFileA("C:\\Logs\\log.txt"));
    EXPECT_TRUE(MoveFileA("Temp.txt", "C:\\Logs\\log.txt"));
    EXPECT_EQ(slurp(host("log.txt")), "left over\r\n------------------------\r\nrecord 2\r\n");
    EXPECT_FALSE(fs::exists(host("Temp.txt")));
    fs::current_path(saved);
}

TEST_F(Stdio, ShareFlagsAndOpenErrors) {
    struct Case {
        int shflag;
        DWORD access; // of a second opener that shares everything
        bool second_opens;
    };
    // The second opener shares everything, so whether it gets in depends on shflag alone.
    // _SH_DENYWR keeps out writers, _SH_DENYRD readers, and _SH_DENYRW is tried with a reader.
    const Case cases[] = {
        {_SH_DENYNO, GENERIC_READ | GENERIC_WRITE, true},
        {_SH_DENYWR, GENERIC_READ, true},
        {_SH_DENYWR, GENERIC_WRITE, false},
        {_SH_DENYRD, GENERIC_READ, false},
        {_SH_DENYRD, GENERIC_WRITE, true},
        {_SH_DENYRW, GENERIC_READ, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.shflag << " " << std::hex << k.access);
        FILE* f = _fsopen("C:\\Logs\\s.txt", "a+", k.shflag);
        ASSERT_NE(f, nullptr);
        HANDLE h = CreateFileW(u"C:\\Logs\\s.txt", k.access,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, k.second_opens);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        // The open file is not shared for deleting.
        EXPECT_FALSE(DeleteFileA("C:\\Logs\\s.txt"));
        fclose(f);
    }

    errno = 0;
    EXPECT_EQ(_fsopen("C:\\Logs\\missing.txt", "r", _SH_DENYNO), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // A missing folder and a missing file give the same errno; the last error tells which it was.
    EXPECT_EQ(_fsopen("C:\\NoDir\\log.txt", "a+", _SH_DENYNO), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // An unknown mode letter and an unknown share flag are both EINVAL.
    EXPECT_EQ(_fsopen("C:\\Logs\\x.txt", "q", _SH_DENYNO), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(_fsopen("C:\\Logs\\x.txt", "a", 0x99), nullptr);
    EXPECT_EQ(errno, EINVAL);

    FILE* w = _wfsopen(u"C:\\Logs\\wide \u00fc.txt", u"w", _SH_DENYNO);
    ASSERT_NE(w, nullptr);
    fputs("x\n", w);
    fclose(w);
    // The wide name is stored on the host as UTF-8, where U+00FC is the bytes C3 BC.
    EXPECT_EQ(slurp(host("wide \xc3\xbc.txt")), "x\r\n");
}

} // namespace
