// The service manager calls: the database in the registry, a real service process started,
// controlled, killed and removed, and the errors the console verbs meet.
#include "platform/src/core/utf.h"
#include "platform/src/files/paths.h"
#include "platform/win32.h"
#include "support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::FreshRoot;
using testsupport::wait_until;

// Helpers default to this name, and the clean-up stops only the service that bears it. Its spaces
// run through the registry key, the output file name and the first ServiceMain argument.
const char16_t* const kName = u"Card Test Service";

// The quotes close before the mode, so mode "ex" gives a quoted path ending in .exe, then a space
// and ex, which the fixture reads as its first argument. An empty mode adds no trailing space; the
// ImagePath check compares this exact text.
std::u16string fixture_image(const std::string& mode) {
    std::u16string image = u"\"" + winsim::windows_path_of(SERVICES_FIXTURE) + u".exe\"";
    if (!mode.empty())
        image += u" " + winsim::utf8_to_utf16(mode);
    return image;
}

// A handle closed at the end of its scope.
struct Sc {
    SC_HANDLE h = nullptr;
    // Takes ownership of whatever a call returned, null included, so a failed open can be wrapped
    // first and tested through h afterwards.
    explicit Sc(SC_HANDLE handle) : h(handle) {}
    ~Sc() {
        if (h)
            CloseServiceHandle(h);
    }
    // A copy would close the same handle twice.
    Sc(const Sc&) = delete;
    Sc& operator=(const Sc&) = delete;
    // Lends the handle to service calls without giving it up; the Sc must outlive each use, and
    // nobody else may close it.
    operator SC_HANDLE() const { return h; }
};

SC_HANDLE open_manager() {
    return OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
}

// The name doubles as the display name, so a clash can arise on either. A null result leaves the
// reason in GetLastError for the caller to check, and a good handle is the caller's to close.
SC_HANDLE install(SC_HANDLE scm, const std::string& mode, const char16_t* name = kName) {
    std::u16string image = fixture_image(mode);
    return CreateServiceW(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                          nullptr, nullptr, nullptr);
}

// A failed query is recorded without ending the test, and the zeroed status is returned. Its state
// 0 is none of the SERVICE_ states, so no wait or comparison takes it for a real one.
SERVICE_STATUS query(SC_HANDLE svc) {
    SERVICE_STATUS st{};
    EXPECT_TRUE(QueryServiceStatus(svc, &st)) << GetLastError();
    return st;
}

// Asks afresh on each poll through query, so a single failed query fails the test even if a later
// poll finds the wanted state.
bool reaches(SC_HANDLE svc, DWORD state, int ms = 20000) {
    return wait_until([&] { return query(svc).dwCurrentState == state; }, ms);
}

// Gives 0 when no process runs the service, which is what the tests expect after a stop.
DWORD process_of(SC_HANDLE svc) {
    SERVICE_STATUS_PROCESS p{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p),
                                     sizeof p, &needed));
    return p.dwProcessId;
}

// Looks in the registry directly rather than through the service manager, so it can tell a service
// marked for deletion, whose key remains, from one really removed. A failure to open the key for
// whatever reason counts as absent.
bool service_key_exists(const char16_t* name = kName) {
    std::u16string path = std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + name;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Sets how long, in milliseconds, the manager waits for a service to connect or a handler to
// return. Call it before the start or control it should govern. A failed assertion here leaves
// only this helper, and the calling test goes on.
void set_pipe_timeout(DWORD ms) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"ServicesPipeTimeout", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&ms), sizeof ms),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

class Services : public FreshRoot {
  protected:
    // What the service process printed, read anew on each call so that it can be polled. A file
    // that does not exist yet gives an empty string.
    std::string output(const char16_t* name = kName) {
        std::ifstream f(root_ + "/services/" + winsim::utf16_to_utf8(name) + ".out");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The newline must follow, so a line still being written, or one that goes on further, does
    // not match: "status 1" is not found in "status 1 set". The start is not tied to a line's
    // beginning.
    bool printed(const std::string& line, const char16_t* name = kName) {
        return output(name).find(line + "\n") != std::string::npos;
    }
    // Stops a service a test left running, so no process outlives the test's root.
    void TearDown() override {
        SC_HANDLE scm = open_manager();
        // Null when the test deleted the service or never created it, and then there is nothing to
        // stop.
        if (SC_HANDLE svc = OpenServiceW(scm, kName, SERVICE_ALL_ACCESS)) {
            SERVICE_STATUS st{};
            // A control call that fails may still have reached the handler, as when it times out,
            // so the wait is skipped only for the error that says nothing is running.
            if (ControlService(svc, SERVICE_CONTROL_STOP, &st) ||
                GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
                reaches(svc, SERVICE_STOPPED);
            CloseServiceHandle(svc);
        }
        CloseServiceHandle(scm);
        // Comes last because the service has to be stopped and the handles closed while the root
        // is still there.
        FreshRoot::TearDown();
    }
};

TEST_F(Services, CreateServiceWritesTheServiceKeyAsWindows) {
    Sc scm(open_manager());
    ASSERT_NE(scm.h, nullptr);
    Sc svc(install(scm, ""));
    ASSERT_NE(svc.h, nullptr) << GetLastError();
    SERVICE_DESCRIPTIONW desc{const_cast<LPWSTR>(u"PCIE-IO test description")};
    ASSERT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &desc));

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            u"SYSTEM\\CurrentControlSet\\Services\\Card Test Service", 0, KEY_READ,
                            &key),
              ERROR_SUCCESS);
    // The type decides which of the last two fields is compared: number for REG_DWORD, text for
    // the string types. The other is a filler.
    struct Expect {
        const char16_t* value;
        DWORD type;
        std::u16string text;
        DWORD number;
    };
    const Expect values[] = {
        {u"ImagePath", REG_EXPAND_SZ, fixture_image(""), 0},
        {u"Type", REG_DWORD, u"", SERVICE_WIN32_OWN_PROCESS},
        {u"Start", REG_DWORD, u"", SERVICE_AUTO_START},
        {u"ErrorControl", REG_DWORD, u"", SERVICE_ERROR_NORMAL},
        {u"DisplayName", REG_SZ, kName, 0},
        {u"ObjectName", REG_SZ, u"LocalSystem", 0},
        {u"Description", REG_SZ, u"PCIE-IO test description", 0},
    };
    for (const auto& e : values) {
        SCOPED_TRACE(winsim::utf16_to_utf8(e.value));
        BYTE data[2048];
        // On entry size is the buffer's capacity, and the call replaces it with the bytes stored.
        // It is set again for each value, or one short value would shrink the room for the next.
        DWORD type = 0, size = sizeof data;
        ASSERT_EQ(RegQueryValueExW(key, e.value, nullptr, &type, data, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, e.type);
        if (type == REG_DWORD) {
            DWORD v;
            // Copied out because a byte buffer need not be aligned for a DWORD.
            std::memcpy(&v, data, sizeof v);
            EXPECT_EQ(v, e.number);
        } else {
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data)), e.text);
            // The stored size counts the terminating null: "LocalSystem" has 11 characters, so (11
            // + 1) * 2 = 24 bytes.
            EXPECT_EQ(size, (e.text.size() + 1) * sizeof(char16_t));
        }
    }
    RegCloseKey(key);

    // Never started: stopped, and says so.
    SERVICE_STATUS st = query(svc);
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED));

    // Names are case-insensitive, and a name or display name is taken once.
    Sc again(OpenServiceW(scm, u"CARD test SERVICE", SERVICE_QUERY_CONFIG));
    EXPECT_NE(again.h, nullptr);
    EXPECT_EQ(install(scm, ""), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
    std::u16string image = fixture_image("");
    // The key name is new here and only the display name clashes, differing in case alone. That
    // gets its own error, distinct from the one for a service name already taken.
    EXPECT_EQ(CreateServiceW(scm, u"Other", u"card test service", SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                             image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DUPLICATE_SERVICE_NAME));
    EXPECT_EQ(OpenServiceW(scm, u"No Such Service", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(Services, StartRunStopAndRemove) {
    Sc scm(open_manager());
    Sc svc(install(scm, ""));
    ASSERT_NE(svc.h, nullptr);
    // These follow the service name in ServiceMain's arguments. The one with a space shows that
    // arguments are passed on whole: the fixture brackets each, so a split would print [beta]
    // [gamma].
    LPCWSTR args[] = {u"alpha", u"beta gamma"};
    ASSERT_TRUE(StartServiceW(svc, 2, args)) << GetLastError();
    // A successful start does not mean ServiceMain has finished its reports. The fixture accepts
    // STOP only once RUNNING, so the checks below would race without this wait.
    ASSERT_TRUE(reaches(svc, SERVICE_RUNNING));
    SERVICE_STATUS st = query(svc);
    EXPECT_EQ(st.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
    EXPECT_NE(process_of(svc), 0u);

    EXPECT_FALSE(StartServiceW(svc, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    // INTERROGATE always reaches the handler; PAUSE is not accepted; SHUTDOWN is the
    // system's; 0 and 300 are no controls at all.
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    // Each control is paired with its error: real controls that cannot be sent here give one,
    // numbers outside the control range the other. The service must still be running, or the
    // refusal would be for that instead.
    const std::pair<DWORD, DWORD> refused[] = {
        {SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},
        {SERVICE_CONTROL_SHUTDOWN, ERROR_INVALID_SERVICE_CONTROL},
        {0, ERROR_INVALID_PARAMETER},
        {300, ERROR_INVALID_PARAMETER},
    };
    for (auto [control, error] : refused) {
        EXPECT_FALSE(ControlService(svc, control, &st)) << control;
        EXPECT_EQ(GetLastError(), error) << control;
    }

    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    // The status after the handler, which reported STOPPED.
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_TRUE(reaches(svc, SERVICE_STOPPED));
    EXPECT_EQ(query(svc).dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(process_of(svc), 0u);
    // STOPPED is reported from inside the handler, before the dispatcher returns and the fixture
    // prints its last lines. Output to a file may also stay buffered until the process exits, so
    // the log is read only once its final line is there. 1056 is ERROR_SERVICE_ALREADY_RUNNING.
    ASSERT_TRUE(wait_until([&] { return printed("second call 0 error 1056"); }));
    std::string out = output();
    // Status 2, 4 and 1 are START_PENDING, RUNNING and STOPPED; control 4 is INTERROGATE and 1 is
    // STOP. ServiceMain runs on a thread of its own, while the handler runs on the one that called
    // the dispatcher.
    for (const char* line : {
             "service_main [Card Test Service] [alpha] [beta gamma]",
             "on dispatcher thread: no",
             "status 2 set",
             "status 4 set",
             "control 4 on dispatcher thread: yes",
             "control 1 on dispatcher thread: yes",
             "status 1 set",
             "dispatcher returned 1 error 0",
         })
        EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << out;
    // A service starts in the system directory, not in that of the program which started it.
    EXPECT_NE(out.find("/drive_c/Windows/System32\n"), std::string::npos) << out;
    // Control 2 is PAUSE: it was refused before reaching the handler, not merely answered with an
    // error.
    EXPECT_EQ(out.find("control 2 "), std::string::npos) << out;

    EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));

    // A stopped service goes at once; a second delete finds it marked.
    ASSERT_TRUE(DeleteService(svc));
    EXPECT_FALSE(service_key_exists());
    EXPECT_FALSE(DeleteService(svc));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    // The name is gone although svc is still open: with the service stopped, an open handle does
    // not hold the deletion back.
    EXPECT_EQ(OpenServiceW(scm, kName, SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(Services, ExtendedHandlerGetsItsContextAndTheServicesOwnControls) {
    Sc scm(open_manager());
    Sc svc(install(scm, "ex"));
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(reaches(svc, SERVICE_RUNNING));
    SERVICE_STATUS st{};
    // 200 lies in the range 128 to 255 left to services for their own controls. It is delivered
    // although the fixture declares only STOP as accepted, and the state stays RUNNING.
    ASSERT_TRUE(ControlService(svc, 200, &st)) << GetLastError();
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    ASSERT_TRUE(reaches(svc, SERVICE_STOPPED));
    // The handler's lines are looked for only after this later one has appeared, or they might not
    // have reached the file yet.
    ASSERT_TRUE(wait_until([&] { return printed("dispatcher returned 1 error 0"); }));
    // "context ok" means the handler received the very pointer given at registration. A plain
    // control carries no event type and no data.
    EXPECT_TRUE(printed("ex control 200 event 0 data null context ok")) << output();
    EXPECT_TRUE(printed("ex control 1 event 0 data null context ok")) << output();
}

TEST_F(Services, DeletedRunningServiceGoesWhenItStops) {
    Sc scm(open_manager());
    Sc svc(install(scm, ""));
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(reaches(svc, SERVICE_RUNNING));
    ASSERT_TRUE(DeleteService(svc));
    // While the process runs, deletion only marks the service and its key stays. The mark shows in
    // the errors of the next two calls.
    EXPECT_TRUE(service_key_exists());
    EXPECT_FALSE(DeleteService(svc));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    // The name stays taken until the service stops, and the error says it is on its way out,
    // unlike the ERROR_SERVICE_EXISTS of an ordinary duplicate.
    EXPECT_EQ(install(scm, ""), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    // The stop completes the deletion without another call. It is polled because the key need not
    // be gone the moment the control returns.
    EXPECT_TRUE(wait_until([] { return !service_key_exists(); }));
    // The name is free again.
    Sc fresh(install(scm, ""));
    EXPECT_NE(fresh.h, nullptr) << GetLastError();
}

// A registry file that no longer reads (a half-written file, a bad edit) does not cut a
// running service off: it is found, queried and stopped as before.
TEST_F(Services, RunningServiceStaysControllableWhileTheRegistryIsCorrupt) {
    {
        // This scope closes both handles before the file is damaged, so the service has to be
        // found again by name with the registry unreadable.
        Sc scm(open_manager());
        Sc svc(install(scm, ""));
        ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(reaches(svc, SERVICE_RUNNING));
    }
    const std::string file = root_ + "/registry.reg";
    std::string good;
    {
        // Binary both here and when writing back, so that the file is restored byte for byte.
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        good = s.str();
    }
    // Repaired at the end whatever happens, so that the test's clean-up finds the service.
    struct Repair {
        const std::string& file;
        const std::string& good;
        // Runs on a failed assertion too, since that returns from the test body, and in either
        // case before TearDown. The references are good because file and good are declared earlier
        // and so destroyed later.
        ~Repair() { std::ofstream(file, std::ios::binary | std::ios::trunc) << good; }
    } repair{file, good};
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a registry file\r\n[";
    HKEY key = nullptr;
    // Proves that the damage takes effect; if the registry still opened, everything below would
    // pass without testing anything.
    ASSERT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM", 0, KEY_READ, &key), ERROR_SUCCESS);

    Sc scm(open_manager());
    Sc svc(OpenServiceW(scm, kName, SERVICE_ALL_ACCESS));
    ASSERT_NE(svc.h, nullptr) << GetLastError();
    EXPECT_EQ(query(svc).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    SERVICE_STATUS st{};
    EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_TRUE(reaches(svc, SERVICE_STOPPED));
    // A service that does not run is not made up from its leftovers: once its process has
    // gone after reporting STOPPED, it is not found.
    EXPECT_TRUE(wait_until([&] {
        // Each poll opens by name again, since a handle already held would not show whether the
        // service can still be found. A handle obtained is closed at once, and another error than
        // the expected one keeps the wait going.
        SC_HANDLE h = OpenServiceW(scm, kName, SERVICE_ALL_ACCESS);
        if (h == nullptr)
            return GetLastError() == static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST);
        CloseServiceHandle(h);
        return false;
    }));
}

TEST_F(Services, KilledServiceShowsStoppedAndStartsAgain) {
    Sc scm(open_manager());
    Sc svc(install(scm, ""));
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(reaches(svc, SERVICE_RUNNING));
    // Taken before the kill, as a stopped service reports process 0.
    DWORD pid = process_of(svc);
    ASSERT_NE(pid, 0u);
    // SIGKILL cannot be caught, so the service has no chance to report STOPPED. The state seen
    // next has to come from noticing that the process died.
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(reaches(svc, SERVICE_STOPPED));
    SERVICE_STATUS st = query(svc);
    // Tells a death from an orderly stop, which leaves NO_ERROR.
    EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
    EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

    // Its socket and status file are still there; they do not stand in the way.
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(reaches(svc, SERVICE_RUNNING));
    // The restart must be a new process, not the old entry shown as running again.
    EXPECT_NE(process_of(svc), pid);
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_TRUE(reaches(svc, SERVICE_STOPPED));
}

// The /proc state of a process: 0 when it has gone (or is a zombie nobody reaps).
char process_state(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    try {
        all.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return 0; // the process went while its file was read (ESRCH)
    }
    // The state letter follows the program name in parentheses, and that name may itself hold
    // spaces and parentheses, so the last one is sought. In "12 (a) b) S 1" it is at index 8, and
    // the state S at 8 + 2 = 10.
    size_t paren = all.rfind(')');
    // A process already gone leaves the text empty, and a cut-off line has no state letter; both
    // count as gone.
    if (paren == std::string::npos || paren + 2 >= all.size())
        return 0;
    char s = all[paren + 2];
    return s == 'Z' || s == 'X' ? 0 : s;
}

TEST_F(Services, StartFailsWhenTheDispatcherNeverConnects) {
    // Short, because the two cases that never connect are expected to end in the timeout error. It
    // has to be in place before the first start.
    set_pipe_timeout(1500);
    Sc scm(open_manager());
    struct Case {
        const char* mode;
        const char16_t* image; // instead of the fixture's
        DWORD error;
    };
    // A process that exits early gives the same error as one that hangs; its exit code 3 does not
    // show. Only a program that cannot be found is reported as such.
    const Case cases[] = {
        {"hang", nullptr, ERROR_SERVICE_REQUEST_TIMEOUT},
        {"exit", nullptr, ERROR_SERVICE_REQUEST_TIMEOUT},
        {"", u"\"C:\\Program Files\\Nothing\\missing.exe\"", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::u16string image = c.image ? c.image : fixture_image(c.mode);
        // Every case reuses the one name, so each round must delete its service before the next
        // can create it.
        Sc svc(CreateServiceW(scm, kName, kName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr,
                              nullptr, nullptr, nullptr, nullptr));
        ASSERT_NE(svc.h, nullptr) << GetLastError();
        EXPECT_FALSE(StartServiceW(svc, 0, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        SERVICE_STATUS st = query(svc);
        EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
        // The error of the failed start is also kept as the service's exit code, where a later
        // query finds it.
        EXPECT_EQ(st.dwWin32ExitCode, c.error);
        // Only this mode leaves a live process behind for the manager to end.
        if (std::string(c.mode) == "hang") {
            // The process that never connected was ended.
            std::string out = output();
            // Searching backwards from position 0 can match only at the start, so this checks the
            // prefix. The fixture flushes this line before it hangs, so it survives the process
            // being killed.
            ASSERT_EQ(out.rfind("pid ", 0), 0u) << out;
            // Skips the four characters of "pid ", and the conversion stops at the next space:
            // "pid 4321 mode [hang]" gives 4321.
            pid_t pid = std::stoi(out.substr(4));
            EXPECT_TRUE(wait_until([&] { return process_state(pid) == 0; }));
        }
        ASSERT_TRUE(DeleteService(svc));
        // Otherwise what one case printed could be read as the next one's output.
        std::remove((root_ + "/services/Card Test Service.out").c_str());
    }
}

TEST_F(Services, ControlTimesOutWhenTheHandlerDoesNotReturn) {
    // Must stay well below the 3 s the slowstop handler sleeps, so that the control gives up while
    // the handler is still at work.
    set_pipe_timeout(1000);
    Sc scm(open_manager());
    Sc svc(install(scm, "slowstop"));
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(reaches(svc, SERVICE_RUNNING));
    SERVICE_STATUS st{};
    // The timeout ends only the caller's wait. The handler has the control already, which is why
    // the service still stops afterwards.
    EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
    // The handler finishes its stop in its own time.
    EXPECT_TRUE(reaches(svc, SERVICE_STOPPED));
}

TEST_F(Services, AccessIsCheckedAgainstTheGrantedRights) {
    Sc scm(open_manager());
    Sc svc(install(scm, ""));
    ASSERT_NE(svc.h, nullptr);
    SERVICE_DESCRIPTIONW desc{const_cast<LPWSTR>(u"x")};
    SERVICE_STATUS st{};
    // granted leaves out the right that the call needs, and run makes the call. The lambdas
    // capture nothing, so they convert to plain function pointers and get the status and
    // description as arguments.
    struct Case {
        const char* call;
        DWORD granted;
        bool (*run)(SC_HANDLE, SERVICE_STATUS*, SERVICE_DESCRIPTIONW*);
    };
    // The rights granted are real but beside the point: SERVICE_STOP does not allow INTERROGATE,
    // and the last case has everything except DELETE.
    const Case cases[] = {
        {"QueryServiceStatus", SERVICE_QUERY_CONFIG,
         [](SC_HANDLE h, SERVICE_STATUS* s, SERVICE_DESCRIPTIONW*) -> bool {
             return QueryServiceStatus(h, s);
         }},
        {"StartServiceW", SERVICE_QUERY_STATUS | SERVICE_STOP,
         [](SC_HANDLE h, SERVICE_STATUS*, SERVICE_DESCRIPTIONW*) -> bool {
             return StartServiceW(h, 0, nullptr);
         }},
        {"ControlService STOP", SERVICE_START | SERVICE_QUERY_STATUS,
         [](SC_HANDLE h, SERVICE_STATUS* s, SERVICE_DESCRIPTIONW*) -> bool {
             return ControlService(h, SERVICE_CONTROL_STOP, s);
         }},
        {"ControlService INTERROGATE", SERVICE_STOP,
         [](SC_HANDLE h, SERVICE_STATUS* s, SERVICE_DESCRIPTIONW*) -> bool {
             return ControlService(h, SERVICE_CONTROL_INTERROGATE, s);
         }},
        {"ChangeServiceConfig2W", SERVICE_QUERY_CONFIG,
         [](SC_HANDLE h, SERVICE_STATUS*, SERVICE_DESCRIPTIONW* d) -> bool {
             return ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, d);
         }},
        {"DeleteService", SERVICE_ALL_ACCESS & ~DELETE,
         [](SC_HANDLE h, SERVICE_STATUS*, SERVICE_DESCRIPTIONW*) -> bool {
             return DeleteService(h);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        Sc limited(OpenServiceW(scm, kName, c.granted));
        ASSERT_NE(limited.h, nullptr);
        EXPECT_FALSE(c.run(limited, &st, &desc));
        // The service is not running, so a STOP judged by state first would give
        // ERROR_SERVICE_NOT_ACTIVE. Getting this error shows that access is checked before that.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // The refused calls must also have done nothing: the service is neither deleted nor started.
    EXPECT_TRUE(service_key_exists());
    EXPECT_EQ(query(svc).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));

    // Generic rights map onto the service's own.
    Sc reader(OpenServiceW(scm, kName, GENERIC_READ));
    EXPECT_TRUE(QueryServiceStatus(reader, &st));
    Sc connect_only(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    // Uses an unused name, so a clash with the existing service cannot be the reason for the
    // refusal.
    EXPECT_EQ(install(connect_only, "", u"Second"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Connecting is enough to open an existing service; the rights on the service are asked for
    // separately.
    Sc via_connect(OpenServiceW(connect_only, kName, SERVICE_QUERY_STATUS));
    EXPECT_NE(via_connect.h, nullptr);

    // A manager handle is no service handle, and a closed handle is no handle.
    EXPECT_FALSE(QueryServiceStatus(scm, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Held bare rather than in an Sc, because the test closes it by hand and goes on using the
    // dead value.
    SC_HANDLE gone = OpenServiceW(scm, kName, SERVICE_QUERY_STATUS);
    ASSERT_TRUE(CloseServiceHandle(gone));
    EXPECT_FALSE(CloseServiceHandle(gone));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(QueryServiceStatus(gone, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_CHILD(console_dispatcher) {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"fixture"), [](DWORD, LPWSTR*) {}},
                                    {nullptr, nullptr}};
    // The return value, 1 to 4, tells the parent which check failed. 1063 is
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: nobody started this process as a service.
    if (StartServiceCtrlDispatcherW(table) || GetLastError() != 1063)
        return 1;
    // The failed call has used up the one call a process gets, so the same table now gives 1056.
    // The order of these two checks therefore matters.
    if (StartServiceCtrlDispatcherW(table) || GetLastError() != 1056)
        return 2;
    // 1060 is ERROR_SERVICE_DOES_NOT_EXIST: the table just offered does not make the name known.
    if (RegisterServiceCtrlHandlerW(u"fixture", [](DWORD) {}) || GetLastError() != 1060)
        return 3;
    SERVICE_STATUS st{};
    st.dwCurrentState = SERVICE_RUNNING;
    // The state is a valid one, so only the made-up handle can be the reason for the refusal.
    if (SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x1234), &st) ||
        GetLastError() != ERROR_INVALID_HANDLE)
        return 4;
    return 0;
}

TEST_F(Services, ConsoleProcessIsNoService) {
    // In a child: the dispatcher may be called once per process.
    EXPECT_EQ(testsupport::wait_child(testsupport::spawn_child("console_dispatcher")), 0);
}

TEST_CHILD(start_service) {
    SC_HANDLE scm = open_manager();
    // Asks for the start right alone, which is all this child needs.
    SC_HANDLE svc = OpenServiceW(scm, kName, SERVICE_START);
    if (!svc)
        return 2;
    if (StartServiceW(svc, 0, nullptr))
        return 0;
    return GetLastError() == ERROR_SERVICE_ALREADY_RUNNING ? 1 : 2;
}

TEST_CHILD(create_service) {
    SC_HANDLE scm = open_manager();
    if (install(scm, ""))
        return 0;
    return GetLastError() == ERROR_SERVICE_EXISTS ? 1 : 2;
}

// Children's exit codes: 0 done, 1 refused with the expected error, 2 anything else.
std::vector<int> run_children(const char* name, int n) {
    // All children are started before the first is waited for, so that their calls can overlap;
    // waiting inside the first loop would run them one after another.
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i)
        pids.push_back(testsupport::spawn_child(name));
    std::vector<int> codes;
    for (pid_t p : pids)
        codes.push_back(testsupport::wait_child(p, 60000));
    return codes;
}

TEST_F(Services, ConcurrentVerbsFromSeveralProcesses) {
    std::vector<int> created = run_children("create_service", 4);
    // One success and three refusals account for all four children, so none ended with the
    // unexpected code 2.
    EXPECT_EQ(std::count(created.begin(), created.end(), 0), 1);
    EXPECT_EQ(std::count(created.begin(), created.end(), 1), 3);

    // Relies on the service made by the winner above. Whoever loses the race must see it as
    // already running, even if it has not reached RUNNING yet.
    std::vector<int> started = run_children("start_service", 4);
    EXPECT_EQ(std::count(started.begin(), started.end(), 0), 1);
    EXPECT_EQ(std::count(started.begin(), started.end(), 1), 3);

    // The service outlives the processes that started it, and there is one of it.
    Sc scm(open_manager());
    Sc svc(OpenServiceW(scm, kName, SERVICE_ALL_ACCESS));
    ASSERT_TRUE(reaches(svc, SERVICE_RUNNING));
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    ASSERT_TRUE(reaches(svc, SERVICE_STOPPED));
    // The count below means something only once the process has written its last line.
    ASSERT_TRUE(wait_until([&] { return printed("second call 0 error 1056"); }));
    std::string out = output();
    size_t mains = 0;
    // ServiceMain prints this text once per run, and the trailing space matches because the
    // service name always follows. Moving on by one character finds the next occurrence, so a
    // second start would give 2.
    for (size_t at = out.find("service_main "); at != std::string::npos;
         at = out.find("service_main ", at + 1))
        ++mains;
    EXPECT_EQ(mains, 1u) << out;
}

} // namespace
