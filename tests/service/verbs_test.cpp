// The console verbs of the built cardsvc, run as a child process with its output read from
// a pipe, against the service manager stand-in; and the service they install, started and
// stopped through them.
#include "platform/win32.h"
#include "support.h"

#include "../simsys/cardsim_fixture.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::wait_until;

// What one run of the program left behind. The exit code stays -1 until the child has been waited
// for, and out holds standard output alone, since standard error is not redirected.
struct VerbRun {
    int exit_code = -1;
    std::string out;
};

// Every verb run from a console prints this line first, so the expected outputs below are built on
// it. 1063 is the Windows error for a process that the service manager did not start.
const std::string kDispatcherLine = "#DEBUG : StartServiceCtrlDispatcher failed:1063\n";

// Forks and executes the program, collects its output to the end, then reaps it. End of file comes
// only when every copy of the pipe's write end is closed, so a process that the program launches
// and that inherits its output is read to its end too; the startap test depends on that.
VerbRun run_cardsvc(const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // argv holds pointers into these strings, so argv_s must be complete before the first
        // pointer is taken and must live until execv.
        std::vector<std::string> argv_s{CARDSVC_PATH};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, which exit would run and flush a second time.
        _exit(127);
    }
    // The parent has to drop its own write end, or the read loop below would never see the end of
    // the output.
    close(fds[1]);
    VerbRun r;
    char buffer[4096];
    ssize_t n;
    // The pipe is drained before waitpid: a child that writes more than the pipe holds blocks
    // until someone reads, and waiting for it first would hang both.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        r.out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is told apart from an ordinary exit in the shell's way: signal 11 gives
    // 139. An exit keeps only its low eight bits, so a return of -1 arrives as 255.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

using Record = std::array<std::string, 4>; // File Name, Section, Call, Message

// Runs each verb in a fresh process and checks two traces besides its output: the shared log at
// log_path_, to which verbs and service both write, and the text the service itself prints. The
// log's folder is made in SetUp, before any verb runs.
class Verbs : public simsys::CardsimTest {
  protected:
    void SetUp() override {
        CardsimTest::SetUp();
        std::string dir = root_ + "/drive_c/Program Files (x86)/KARVO/IoExpansionCard";
        // The quotes keep the shell from splitting the path at its spaces and from reading its
        // parentheses as syntax.
        ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
        log_path_ = dir + "/pcie_io_card_log.txt";
    }
    void TearDown() override {
        // No service process outlives the test's root.
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (SC_HANDLE svc = OpenServiceW(scm, kName, SERVICE_ALL_ACCESS)) {
            SERVICE_STATUS st{};
            // Only a service that was not active needs no wait. After an accepted stop, or a
            // refusal for another reason such as a stop already under way, the test waits for
            // STOPPED before the base class tears down the root.
            if (ControlService(svc, SERVICE_CONTROL_STOP, &st) ||
                GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
                reaches(SERVICE_STOPPED);
            CloseServiceHandle(svc);
        }
        CloseServiceHandle(scm);
        CardsimTest::TearDown();
    }
    // Returns 0 when the service cannot be opened or queried. No Windows service state has that
    // value (SERVICE_STOPPED is 1), so 0 serves as "not installed".
    DWORD state() {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE svc = OpenServiceW(scm, kName, SERVICE_QUERY_STATUS);
        SERVICE_STATUS st{};
        if (!svc || !QueryServiceStatus(svc, &st))
            st.dwCurrentState = 0;
        // Windows keeps a service marked for deletion until its last handle is closed, so each
        // poll closes its own.
        if (svc)
            CloseServiceHandle(svc);
        CloseServiceHandle(scm);
        return st.dwCurrentState;
    }
    bool reaches(DWORD wanted) {
        return wait_until([&] { return state() == wanted; }, 30000);
    }
    // A file that does not exist reads as empty text, so records() gives no records before the log
    // is first written. Binary mode keeps the CR LF pairs that records() checks.
    std::string read_file(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string service_output() {
        return read_file(root_ + "/services/KARVO PCIE IO Expansion Control.out");
    }
    // The log's records from record `from` on, without their times; every line checked.
    std::vector<Record> records(size_t from = 0) {
        std::string text = read_file(log_path_);
        std::vector<std::string> lines;
        size_t pos = 0;
        // A tail without CR LF is reported as a failure and ends the split, so this is meant for
        // moments when nobody is halfway through writing a record.
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            EXPECT_NE(end, std::string::npos) << "line without CR LF at " << pos;
            if (end == std::string::npos)
                break;
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
        std::vector<Record> out;
        EXPECT_EQ(lines.size() % 6, 0u);
        // A record is six lines: the rule, the time, then four labelled fields at i + 2 to i + 5.
        // With 13 lines, the records at 0 and 6 are taken and the odd line is left out, having
        // already failed the check above.
        for (size_t i = 0; i + 5 < lines.size(); i += 6) {
            EXPECT_EQ(lines[i], "------------------------");
            EXPECT_EQ(lines[i + 1].size(), 19u) << lines[i + 1];
            const char* labels[] = {"File Name:\t", "Section:\t", "Call:\t\t", "Message:\t"};
            Record r;
            for (int k = 0; k < 4; ++k) {
                const std::string& l = lines[i + 2 + k];
                // rfind with position 0 can match only at the start of the line, which makes it a
                // prefix test.
                EXPECT_EQ(l.rfind(labels[k], 0), 0u) << l;
                r[k] = l.substr(std::string(labels[k]).size());
            }
            out.push_back(r);
        }
        // A start beyond the end gives an empty list instead of an iterator outside the vector.
        if (from > out.size())
            from = out.size();
        return std::vector<Record>(out.begin() + static_cast<long>(from), out.end());
    }
    // Records written by the verbs carry "test" as their file name, which is how the tests below
    // separate them from the service's own. The section comes last here, though it is the second
    // field, because it is nearly always the default.
    Record verb_record(const std::string& call, const std::string& message,
                       const std::string& section = "_tmain") {
        return {"test", section, call, message};
    }
    static constexpr const char16_t* kName = u"KARVO PCIE IO Expansion Control";
    std::string log_path_;
};

TEST_F(Verbs, WordsThatAreNoVerbs) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::vector<Record> records;
    };
    const std::string error = "#ERROR : parameter error!\n";
    const Record error_record = verb_record("error parameter", "error parameter");
    const Case cases[] = {
        {{}, kDispatcherLine, {}},
        {{"Install"}, kDispatcherLine + error, {error_record}},
        // Only the first 20 bytes are compared, so no longer word is a verb.
        {{"statusstatusstatusstatus"}, kDispatcherLine + error, {error_record}},
        {{std::string(300, 'x')}, kDispatcherLine + error, {error_record}},
        // Further arguments are ignored.
        {{"bogus", "status"}, kDispatcherLine + error, {error_record}},
    };
    for (const Case& c : cases) {
        // The log grows across the runs of a test; counting its records first lets records(before)
        // return just those of this run.
        size_t before = records().size();
        VerbRun r = run_cardsvc(c.args);
        // An unknown word is reported in the output and the log, yet the exit code is still 0.
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(records(before), c.records);
    }
}

TEST_F(Verbs, StartapWithoutInstallPathFails) {
    VerbRun r = run_cardsvc({"startap"});
    EXPECT_EQ(r.exit_code, 255); // -1
    EXPECT_EQ(r.out, kDispatcherLine + "get install path failed!\n");
    // This early failure leaves a Start record without a Finish. The startap verb logs its call
    // under the name svc_stop_service, as start and stop do.
    EXPECT_EQ(records(), (std::vector<Record>{verb_record("svc_stop_service", "Start")}));
    // The key was made on the way, still without a Path, in the registry view of 32-bit
    // programs (cardsvc is one on Windows).
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard", 0,
                            KEY_READ | KEY_WOW64_32KEY, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The same key must be absent from the 64-bit view, which shows that the verb created it in
    // the 32-bit one alone.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard", 0,
                            KEY_READ | KEY_WOW64_64KEY, &key),
              ERROR_FILE_NOT_FOUND);
    // A Path that a 64-bit installer writes in its own view is not the service's.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char16_t path[] = u"C:\\Windows";
    // The size of a REG_SZ value is in bytes and includes the terminating null, which sizeof on
    // the array counts.
    ASSERT_EQ(
        RegSetValueExW(key, u"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path),
        ERROR_SUCCESS);
    RegCloseKey(key);
    r = run_cardsvc({"startap"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, kDispatcherLine + "get install path failed!\n");
}

TEST_F(Verbs, StartapLaunchesTheInstalledExecutable) {
    // Turns the folder of the built program into a path on drive Z:, which stands for the root of
    // the file system: /a/b/cardsvc becomes Z:\a\b. Each byte is widened by itself, so the
    // folder's name has to be ASCII.
    std::string dir = CARDSVC_PATH;
    dir = dir.substr(0, dir.rfind('/'));
    std::u16string windows_dir = u"Z:";
    for (char ch : dir)
        windows_dir += ch == '/' ? u'\\' : static_cast<char16_t>(ch);
    // The launched copy gets no verb: it prints the dispatcher line into the same pipe.
    struct Case {
        std::u16string path;
        std::string line;
        int dispatcher_lines;
    };
    // A successful launch shows two dispatcher lines, the verb's and the copy's; a failed one
    // shows the verb's alone. Error 3 is Windows' "path not found".
    const Case cases[] = {
        {windows_dir, "Create process succeed!\n", 2},
        {u"Z:\\no\\such\\folder", "Create process failed! error code:3\n", 1},
    };
    for (const auto& [path, line, dispatcher_lines] : cases) {
        // Where a 64-bit installer writes it for the 32-bit service.
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard", 0,
                                  nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // Bytes, not characters, with the null included: the 17 characters of Z:\no\such\folder
        // make (17 + 1) * 2 = 36.
        ASSERT_EQ(RegSetValueExW(key, u"Path", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(path.c_str()),
                                 static_cast<DWORD>((path.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        size_t before = records().size();
        VerbRun r = run_cardsvc({"startap"});
        // A launch that fails still exits with 0, unlike a missing Path, which gives 255.
        EXPECT_EQ(r.exit_code, 0);
        // Verb and launched copy write to one pipe in no fixed order, so the line is searched for
        // instead of comparing the whole output.
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        int n = 0;
        for (size_t at = r.out.find(kDispatcherLine); at != std::string::npos;
             at = r.out.find(kDispatcherLine, at + 1))
            ++n;
        EXPECT_EQ(n, dispatcher_lines) << r.out;
        EXPECT_EQ(records(before),
                  (std::vector<Record>{verb_record("svc_stop_service", "Start"),
                                       verb_record("svc_stop_service", "Finish")}));
    }
}

// Walks one service through its whole life; each step relies on the state the one before it left.
// The simulated card is not started here, unlike in the two tests at the end, so the service finds
// no driver to open.
TEST_F(Verbs, InstallStartStopRemoveWithoutDriver) {
    VerbRun r = run_cardsvc({"status"});
    EXPECT_EQ(r.out, kDispatcherLine); // no service yet: silent
    EXPECT_EQ(records(), (std::vector<Record>{verb_record("svc_get_service_status", "Start"),
                                              verb_record("svc_get_service_status", "Finish")}));

    r = run_cardsvc({"install"});
    EXPECT_EQ(r.out,
              kDispatcherLine + "install io expansion service\n#INFO  : install service ok \n");
    r = run_cardsvc({"install"});
    // Only the beginning is compared, because the text after "already exist :" is not fixed by
    // this test.
    EXPECT_EQ(r.out.rfind(kDispatcherLine + "install io expansion service\n#INFO  : service "
                                            "already exist :",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(r.out.find("install service ok"), std::string::npos) << r.out;
    EXPECT_EQ(run_cardsvc({"status"}).out,
              kDispatcherLine + "#INFO  : status is SERVICE_STOPPED\n");
    EXPECT_EQ(run_cardsvc({"stop"}).out, kDispatcherLine + "#INFO  : service already stop\n");

    // Taken before the start verb, so that records(before) further down holds both the verb's
    // records and those of the service it starts.
    size_t before = records().size();
    r = run_cardsvc({"start"});
    EXPECT_EQ(r.out, kDispatcherLine + "#INFO  : service start success\n");
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_TRUE(reaches(SERVICE_RUNNING));
    size_t running_before = records().size();
    EXPECT_EQ(run_cardsvc({"start"}).out, kDispatcherLine + "#INFO  : service is running\n");
    // The running service writes to the same log between the verb's records, so only those named
    // "test" are compared.
    std::vector<Record> start_records;
    for (const Record& x : records(running_before))
        if (x[0] == "test")
            start_records.push_back(x);
    EXPECT_EQ(start_records, (std::vector<Record>{verb_record("svc_stop_service", "Start"),
                                                  verb_record("svc_stop_service", "Finish")}));
    EXPECT_EQ(run_cardsvc({"status"}).out,
              kDispatcherLine + "#INFO  : status is SERVICE_RUNNING\n");

    // With no driver the service waits for it, logging each failed open.
    const Record open_fail{"SERVICE_CTRL_OBJ", "init_service_ctrl", "DRIVER_OBJ/OpenDriverHandle",
                           "Open Handle fail :2"};
    // Two equal records show that the service tries again after a failed open, not just once. Code
    // 2 is Windows' "file not found".
    ASSERT_TRUE(wait_until([&] {
        std::vector<Record> rs = records(before);
        return std::count(rs.begin(), rs.end(), open_fail) >= 2;
    }));
    std::vector<Record> rs = records(before);
    // The verb's Start is certain to come first, as the service does not run yet. Its Finish may
    // come after records of the service, so it is only looked for.
    EXPECT_EQ(rs[0], verb_record("svc_stop_service", "Start"));
    EXPECT_NE(std::find(rs.begin(), rs.end(), verb_record("svc_stop_service", "Finish")), rs.end());
    auto start =
        std::find_if(rs.begin(), rs.end(), [](const Record& x) { return x[2] == "Service Start"; });
    ASSERT_NE(start, rs.end());
    EXPECT_EQ((*start)[0], "SERVICE_CTRL_OBJ");
    EXPECT_EQ((*start)[3].rfind("OS ver :", 0), 0u);

    before = records().size();
    r = run_cardsvc({"stop"});
    EXPECT_EQ(r.out, kDispatcherLine + "#INFO  : stop service ok \n");
    ASSERT_TRUE(reaches(SERVICE_STOPPED));
    rs = records(before);
    std::vector<Record> verb_records;
    for (const Record& x : rs)
        if (x[0] == "test")
            verb_records.push_back(x);
    // The middle record comes from inside the stop routine and so has that routine as its section,
    // not _tmain.
    EXPECT_EQ(verb_records,
              (std::vector<Record>{
                  verb_record("svc_stop_service", "Start"),
                  verb_record("srv_init_thd_state", "srv_init_thd_state :0", "svc_stop_service"),
                  verb_record("svc_stop_service", "Finish")}));
    std::string svc_out = service_output();
    EXPECT_NE(svc_out.find("DRIVER_OBJ/OpenDriverHandle/driver_hd err:2\n"
                           "SERVICE_CTRL_OBJ/init_service_ctrl/OpenDriverHandle fail\n"),
              std::string::npos)
        << svc_out;

    // Started again so that remove meets a running service and has to stop it before deleting it.
    // Its stop message has no space before the line end, unlike the stop verb's own.
    EXPECT_EQ(run_cardsvc({"start"}).out, kDispatcherLine + "#INFO  : service start success\n");
    ASSERT_TRUE(reaches(SERVICE_RUNNING));
    before = records().size();
    r = run_cardsvc({"remove"});
    EXPECT_EQ(r.out, kDispatcherLine + "#INFO  : stop service ok\n#INFO  : remove service ok \n");
    // The running service may log its driver retries before the verb's first record.
    rs = records(before);
    auto first_verb =
        std::find_if(rs.begin(), rs.end(), [](const Record& x) { return x[0] == "test"; });
    ASSERT_NE(first_verb, rs.end());
    EXPECT_EQ(*first_verb, verb_record("svc_remove_service", "Start"));
    // The service has been stopped by then and logs nothing more, so the verb's Finish must be the
    // very last record.
    EXPECT_EQ(records().back(), verb_record("svc_remove_service", "Finish"));
    EXPECT_EQ(state(), 0u);
    // With the service gone, a second remove is silent, while start reports that it cannot open
    // it.
    EXPECT_EQ(run_cardsvc({"remove"}).out, kDispatcherLine);
    EXPECT_EQ(run_cardsvc({"start"}).out, kDispatcherLine + "#ERROR  : open service failed \n");
}

// Every CAN thread the service started has ended by the time it reports STOPPED: each
// thread's start record has its "Thread exit".
void expect_every_can_thread_ended(const std::vector<Record>& log) {
    size_t started = 0, ended = 0;
    for (const Record& r : log) {
        // Each comparison adds 0 or 1. The totals are compared, not thread by thread: starts are
        // known by their message, ends by section and message together.
        started += r[3].find(" thread create success") != std::string::npos;
        ended += r[1] == "Device_CAN_OBJ" && r[3] == "Thread exit";
    }
    // Without this, a log in which no thread ever started would pass as 0 == 0.
    EXPECT_GT(started, 0u);
    EXPECT_EQ(ended, started);
}

// The simulated card has to be up before the service starts, so that discovery finds it. The wait
// ends on either of two signs: the driver being polled for events, or the service reporting that
// it could not open the driver, which skips the test instead of failing it.
TEST_F(Verbs, RunningServiceDiscoversTheCardsAndReleasesThemOnStop) {
    start();
    ASSERT_EQ(run_cardsvc({"install"}).exit_code, 0);
    ASSERT_EQ(run_cardsvc({"start"}).out, kDispatcherLine + "#INFO  : service start success\n");
    ASSERT_TRUE(reaches(SERVICE_RUNNING));
    // Discovery is over once the card's event thread polls the driver.
    ASSERT_TRUE(wait_until(
        [&] {
            return ctl_->counters().requests[sim::req_pop_event] > 0 ||
                   service_output().find("driver_hd err:2") != std::string::npos;
        },
        30000))
        << service_output();
    if (service_output().find("driver_hd err:2") != std::string::npos)
        GTEST_SKIP() << "the control device is not reachable from the service process";
    ASSERT_EQ(run_cardsvc({"stop"}).out, kDispatcherLine + "#INFO  : stop service ok \n");
    ASSERT_TRUE(reaches(SERVICE_STOPPED));
    std::string o = service_output();
    EXPECT_NE(o.find("spi_device:0 add spi_device:1 node\n"), std::string::npos) << o;
    EXPECT_NE(o.find("Release DI#0 \n"), std::string::npos) << o;
    EXPECT_NE(o.find("Card_OBJ/_card_irq_thd , exit\n"), std::string::npos) << o;
    // The log is parsed only after STOPPED, when the service no longer adds records to it.
    expect_every_can_thread_ended(records());
}

// A stop while discovery is still reading the card (every request takes 20 ms here): the
// service stops, and nothing discovery started outlives the stop.
TEST_F(Verbs, StopDuringDiscoveryLeavesNoThreadRunning) {
    start();
    // The delay is given in microseconds. It stretches discovery so that the stop, sent once the
    // first CAN thread has been logged, arrives before the card is complete.
    ASSERT_EQ(ctl_->delay_requests(20000), "");
    ASSERT_EQ(run_cardsvc({"install"}).exit_code, 0);
    ASSERT_EQ(run_cardsvc({"start"}).out, kDispatcherLine + "#INFO  : service start success\n");
    // The CAN threads start with the SPI channel, once its controllers are set up, before
    // the card is complete.
    // The log is read raw while the service writes it: a record may be half written.
    ASSERT_TRUE(wait_until(
        [&] {
            if (read_file(log_path_).find(" thread create success") != std::string::npos)
                return true;
            return service_output().find("driver_hd err:2") != std::string::npos;
        },
        60000))
        << service_output();
    if (service_output().find("driver_hd err:2") != std::string::npos)
        GTEST_SKIP() << "the control device is not reachable from the service process";
    ASSERT_EQ(run_cardsvc({"stop"}).out, kDispatcherLine + "#INFO  : stop service ok \n");
    ASSERT_TRUE(reaches(SERVICE_STOPPED));
    expect_every_can_thread_ended(records());
    ASSERT_EQ(ctl_->clear_faults(), "");
}

} // namespace
