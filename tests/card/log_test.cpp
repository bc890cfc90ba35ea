/*
 * Checks the card log through real files: the shape of a record, the conditions that drop one, the
 * cutting down of a full log, and writers that run side by side. LogFile builds the log folder
 * under a fresh root before init_log() and moves the process into a scratch directory, since
 * rotation puts its copy in the current one. Tests write through write_record() and judge the raw
 * bytes of the file, often against kRecord. RepeatFilter adds one filter whose state lasts across
 * fail() and end(), so the order of those calls decides what is logged.
 */
#include "cardsvc/card/log.h"

#include "support.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class LogFile : public testsupport::FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        log_dir_ =
            fs::path(root_) / "drive_c" / "Program Files (x86)" / "KARVO" / "IoExpansionCard";
        fs::create_directories(log_dir_);
        log_ = log_dir_ / "pcie_io_card_log.txt";
        // Temp.txt of a rotation lies in the current directory.
        work_dir_ = fs::path(root_) / "cwd";
        fs::create_directories(work_dir_);
        // The current directory belongs to the whole process, so it is saved here and put back
        // first thing in TearDown(), before the base class ends the root that contains it.
        old_cwd_ = fs::current_path();
        fs::current_path(work_dir_);
        init_log();
        init_obj_header(&header_, "SERVICE_CTRL_OBJ");
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        FreshRoot::TearDown();
    }

    // Binary mode keeps the CR LF pairs as they are on disk. A log that does not exist reads as an
    // empty string.
    std::string read_log() const {
        std::ifstream in(log_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // A sparse log of `size` bytes whose last bytes are `tail` and whose bytes at
    // `size - back` are `text`.
    void make_sparse_log(off_t size, const std::string& tail,
                         const std::vector<std::pair<off_t, std::string>>& pieces = {}) {
        int fd = ::open(log_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Bytes that are not written read back as zeros, so a log of 524288000 bytes takes disk
        // space just for its pieces and its tail.
        ASSERT_EQ(ftruncate(fd, size), 0);
        for (const auto& [back, text] : pieces)
            ASSERT_EQ(pwrite(fd, text.data(), text.size(), size - back), (ssize_t)text.size());
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - (off_t)tail.size()),
                  (ssize_t)tail.size());
        ::close(fd);
    }

    // These arguments and the name given to init_obj_header() in SetUp() are the texts kRecord
    // expects; change them together.
    void write_record(const char* message = "OS ver :6.2") {
        write_log_record("Service Start", message, &header_, "init_service_ctrl");
    }

    fs::path log_dir_, log_, work_dir_, old_cwd_;
    obj_header header_{};
};

// Only the digits of the time stamp may vary. Used with regex_match, the pattern has to cover the
// whole string, so a stray byte before or after a record fails too.
const std::regex kRecord("------------------------\r\n"
                         "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\r\n"
                         "File Name:\tSERVICE_CTRL_OBJ\r\n"
                         "Section:\tinit_service_ctrl\r\n"
                         "Call:\t\tService Start\r\n"
                         "Message:\tOS ver :6.2\r\n");

TEST_F(LogFile, RecordIsSixLinesEndedByCrLf) {
    write_record();
    EXPECT_TRUE(std::regex_match(read_log(), kRecord)) << read_log();
    write_record();
    std::string two = read_log();
    ASSERT_EQ(two.size() % 2, 0u);
    EXPECT_EQ(two.substr(0, two.size() / 2), two.substr(two.size() / 2));
}

TEST_F(LogFile, HeaderCarriesNameAndDefaultPath) {
    obj_header h;
    // Filling the header with 0x55 first means that the terminators checked at 127 and 511 were
    // written by init_obj_header() and are not leftovers of zeroed memory.
    std::memset(&h, 0x55, sizeof h);
    init_obj_header(&h, "DRIVER_OBJ");
    EXPECT_STREQ(h.obj_name, "DRIVER_OBJ");
    EXPECT_STREQ(h.log_path,
                 "C:\\Program Files (x86)\\KARVO\\IoExpansionCard\\pcie_io_card_log.txt");
    EXPECT_EQ(h.obj_name[127], '\0');
    EXPECT_EQ(h.log_path[511], '\0');
}

TEST_F(LogFile, RecordIsDroppedSilently) {
    struct Case {
        const char* what;
        bool disable;
        bool remove_dir;
    } cases[] = {{"logging off", true, false}, {"log folder missing", false, true}};
    for (const auto& c : cases) {
        // Each case starts without the folder and so without a log; only the "logging off" case
        // gets the folder back, which leaves log_enabled as the sole reason for its dropped
        // record.
        fs::remove_all(log_dir_);
        if (!c.remove_dir)
            fs::create_directories(log_dir_);
        log_enabled = c.disable ? 0 : 1;
        testing::internal::CaptureStdout();
        write_record();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
        EXPECT_FALSE(fs::exists(log_)) << c.what;
    }
    // The switch is global to the process, so it is turned on again for the tests that follow.
    log_enabled = 1;
}

TEST_F(LogFile, FormatsIntoAFiveHundredTwelveByteBuffer) {
    char buffer[kLogMessageSize + 16];
    // The 16 spare bytes hold 'x' so that a write past kLogMessageSize would show. The full text
    // would be 17 characters up to the blank plus 600, that is 617, and has to be cut to leave
    // room for the terminator.
    std::memset(buffer, 'x', sizeof buffer);
    std::string long_arg(600, 'a');
    format_log_message(buffer, "create fail:%d %s", -221, long_arg.c_str());
    EXPECT_EQ(std::strlen(buffer), kLogMessageSize - 1);
    EXPECT_EQ(std::string(buffer, 16), "create fail:-221");
    EXPECT_EQ(buffer[kLogMessageSize], 'x');
}

// The log is rotated at 500 MiB and keeps the records of its last 250 MiB.
constexpr off_t kRotateAt = 524288000;
// Counted back from the end: in a log of exactly kRotateAt bytes the kept part begins at offset
// 262144000.
constexpr off_t kKeep = 262144000;

TEST_F(LogFile, JustBelowTheLimitIsNotRotated) {
    // One byte short of the limit, the new record itself carries the file past it. The size
    // afterwards shows that the record was appended and that crossing the limit while writing does
    // not rotate.
    make_sparse_log(kRotateAt - 1, "\r\nlast line\r\n");
    write_record();
    EXPECT_GT(fs::file_size(log_), static_cast<uintmax_t>(kRotateAt));
}

TEST_F(LogFile, RotationKeepsRecordsStartingInTheLastHalf) {
    const std::string sep = "------------------------\r\n";
    const off_t keep = kKeep;
    struct Case {
        const char* what;
        // The first two cases put a separator at the same offset, 262144000, the very start of the
        // kept part. With keep + 5 the five bytes before it are "xxxxx", so it is not at the start
        // of a line and is skipped; with keep + 2 they end in CR LF, so it counts.
        std::vector<std::pair<off_t, std::string>> pieces; // (bytes before the end, text)
        std::string tail;
        std::string leftover_temp;
        // What the log has to begin with after the rotation; empty means that the new record
        // stands at offset 0.
        std::string expected_prefix;
    } cases[] = {
        {"a separator cut at the start of the kept part is no line of its own",
         {{keep + 5, "xxxxx" + sep}},
         "\r\n" + sep + "kept 1\r\n",
         "",
         sep + "kept 1\r\n"},
        {"a separator starting exactly at the cut is kept",
         {{keep + 2, "\r\n" + sep + "first\r\n"}},
         "\r\n" + sep + "kept 2\r\n",
         "",
         sep + "first\r\n"},
        {"no separator in the kept part leaves only the new record", {}, "tail\r\n", "", ""},
        {"a leftover Temp.txt ends up at the start",
         {},
         "\r\n" + sep + "kept 3\r\n",
         "old\r\n",
         "old\r\n" + sep + "kept 3\r\n"},
        {"a last line without its line break gets one",
         {},
         "\r\n" + sep + "cut off",
         "",
         sep + "cut off\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(work_dir_ / "Temp.txt");
        if (!c.leftover_temp.empty())
            std::ofstream(work_dir_ / "Temp.txt", std::ios::binary) << c.leftover_temp;
        make_sparse_log(kRotateAt, c.tail, c.pieces);
        write_record();
        std::string log = read_log();
        ASSERT_GE(log.size(), c.expected_prefix.size());
        EXPECT_EQ(log.substr(0, c.expected_prefix.size()), c.expected_prefix);
        // the new record follows what was kept
        size_t last = log.rfind(sep);
        ASSERT_NE(last, std::string::npos);
        EXPECT_TRUE(std::regex_match(log.substr(last), kRecord));
        // Both pointers come from the same array element, so comparing them identifies the case.
        // Here the cut falls on a record's start, so exactly kKeep bytes precede the new record.
        if (c.what == cases[1].what) { // all of the kept part, the zeros in it included
            EXPECT_EQ(last, static_cast<size_t>(keep));
        } else if (c.expected_prefix.empty()) {
            EXPECT_EQ(last, 0u);
        }
        EXPECT_FALSE(fs::exists(work_dir_ / "Temp.txt"));
    }
}

// The service and a console verb log into one file at the same moments: every record
// stays whole, whichever thread or process wrote it.
TEST_F(LogFile, RecordsOfManyThreadsAndProcessesNeverInterleave) {
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        // The children are forked before any of the test's threads exist, so no child inherits a
        // lock that another thread of the test holds at that moment.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < 200; ++i)
                write_record();
            // Leaves at once, without the child running the rest of the test or the parent's exit
            // handlers.
            _exit(0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 50; ++i)
                write_record();
        });
    for (auto& th : threads)
        th.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string log = read_log();
    const std::string sep = "------------------------\r\n";
    size_t records = 0;
    for (size_t pos = 0; pos < log.size(); ++records) {
        // Searching from pos + 1 skips the separator of the current record and finds the next one.
        // A record torn by another writer would give a chunk that does not match.
        size_t next = log.find(sep, pos + 1);
        if (next == std::string::npos)
            next = log.size();
        EXPECT_TRUE(std::regex_match(log.substr(pos, next - pos), kRecord)) << records;
        pos = next;
    }
    // Two processes with 200 records each and four threads with 50 each: 400 + 200.
    EXPECT_EQ(records, 600u);
}

// Temp.txt cannot be made (a folder of that name in the current directory): the log is
// neither deleted nor replaced, and the record goes at its end.
TEST_F(LogFile, RotationThatCannotWriteItsCopyKeepsTheLog) {
    fs::create_directory(work_dir_ / "Temp.txt");
    const std::string tail = "\r\n------------------------\r\nlast record\r\n";
    make_sparse_log(kRotateAt, tail);
    write_record();
    ASSERT_TRUE(fs::is_regular_file(log_));
    EXPECT_TRUE(fs::is_directory(work_dir_ / "Temp.txt"));
    std::ifstream in(log_, std::ios::binary);
    // Reads from the old tail onwards instead of loading the whole log; what follows the tail must
    // be exactly one record.
    in.seekg(kRotateAt - static_cast<off_t>(tail.size()));
    std::stringstream rest;
    rest << in.rdbuf();
    ASSERT_GT(rest.str().size(), tail.size());
    EXPECT_EQ(rest.str().substr(0, tail.size()), tail);
    EXPECT_TRUE(std::regex_match(rest.str().substr(tail.size()), kRecord)) << rest.str();
}

class RepeatFilter : public LogFile {
  protected:
    void fail(const char* message) {
        log_failure(&filter_, "PCIEIO_PopEventHeader", message, &header_, "_card_irq_thd");
    }
    void end() { log_failure_end(&filter_, &header_, "_card_irq_thd"); }
    // Collects the text after each "Message:" label up to its line break, in the order of the
    // file, which leaves the time stamps out of the comparisons.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        std::string log = read_log();
        const std::string label = "Message:\t";
        for (size_t at = log.find(label); at != std::string::npos; at = log.find(label, at + 1)) {
            size_t from = at + label.size();
            out.push_back(log.substr(from, log.find("\r\n", from) - from));
        }
        return out;
    }
    log_repeat_filter filter_{};
};

TEST_F(RepeatFilter, RunsOfOneFailureAreCounted) {
    using V = std::vector<std::string>;
    end(); // nothing failed: nothing to end
    EXPECT_FALSE(fs::exists(log_));
    for (int i = 0; i < 5; ++i)
        fail("Get IRQ fail:31");
    EXPECT_EQ(messages(), V{"Get IRQ fail:31"}) << "the repeats of the first second";
    // Another failure closes the run's count and starts a run of its own.
    fail("Get IRQ fail:2");
    // This repeat is held back, so the first end() reports one left out. The second end() finds no
    // open run and adds nothing.
    fail("Get IRQ fail:2");
    end();
    end();
    EXPECT_EQ(messages(), (V{"Get IRQ fail:31", "Get IRQ fail:31 (4 more left out)",
                             "Get IRQ fail:2", "Get IRQ fail:2 ended (1 more left out)"}));
    // A run that goes on past a second gets its counting record then.
    fail("Get IRQ fail:31");
    // Taken after the run's first record, so a full second from here is also a full second for the
    // run. The unsigned difference stays right when the tick count wraps.
    DWORD start = GetTickCount();
    fail("Get IRQ fail:31");
    ASSERT_TRUE(testsupport::wait_until([&] { return GetTickCount() - start >= 1000; }, 5000));
    // The first call after the wait writes the count: the repeat from before the wait and this one
    // make 2. The next repeat is left for end(), which reports 1.
    fail("Get IRQ fail:31");
    fail("Get IRQ fail:31");
    end();
    V all = messages();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ((V{all.begin() + 4, all.end()}),
              (V{"Get IRQ fail:31", "Get IRQ fail:31 (2 more left out)",
                 "Get IRQ fail:31 ended (1 more left out)"}));
}

} // namespace
