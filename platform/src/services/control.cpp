// The calls that start, control and query a service: StartServiceW, ControlService,
// QueryServiceStatus(Ex).
#include "platform/src/services/scm.h"

#include "platform/src/core/utf.h"
#include "platform/src/files/paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace winsim::services {

namespace {

// Counted in passes of Sleep(1), not by a clock, so the real wait can be somewhat longer.
constexpr int kStoppingGraceMs = 5000;
constexpr DWORD kErrorInvalidLevel = 124;

// The defaults do not stand in for missing values: read_config() fails unless all three can be
// read.
struct ServiceConfig {
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD start = SERVICE_DEMAND_START;
    std::u16string image_path;
};

bool read_config(const std::u16string& name, ServiceConfig* c) {
    HKEY key = nullptr;
    if (open_service_key(name, KEY_READ, &key) != ERROR_SUCCESS) {
        // The handle outlived its service's key.
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return false;
    }
    DWORD flag = 0;
    bool marked = read_dword(key, u"DeleteFlag", &flag) && flag != 0;
    bool ok = read_dword(key, u"Type", &c->type) && read_dword(key, u"Start", &c->start) &&
              read_string(key, u"ImagePath", &c->image_path);
    RegCloseKey(key);
    // Tested before ok, so a service marked for deletion is reported as such even if some of its
    // values cannot be read.
    if (marked) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return false;
    }
    if (!ok) {
        SetLastError(ERROR_BADKEY);
        return false;
    }
    return true;
}

// A service that has reported SERVICE_STOPPED holds its live lock until its dispatcher
// returns, a moment later; a start in that moment waits for it rather than failing.
int take_live_lock_after_stop(const std::u16string& name, DWORD* error) {
    for (int waited = 0;; ++waited) {
        int fd = take_live_lock(name, error);
        if (fd >= 0 || *error != ERROR_SERVICE_ALREADY_RUNNING || waited >= kStoppingGraceMs)
            return fd;
        StatusRecord r;
        // Waiting helps only if the status record says stopped. In any other state the lock
        // belongs to a service that is really running, and the caller gets the negative fd and the
        // error at once.
        if (!read_status(name, &r) || r.status.dwCurrentState != SERVICE_STOPPED)
            return fd;
        Sleep(1);
    }
}

// Turns the errno of a failed execve, sent back by the new process, into the Windows error for the
// caller of StartServiceW.
DWORD exec_error(int err) {
    switch (err) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Everything the new process needs, made before fork: after fork only async-signal-safe
// calls are allowed.
struct Launch {
    std::string program;
    std::vector<std::string> argv_s, env_s;
    // These point into the strings of argv_s and env_s, so those two vectors must not change once
    // the pointers are taken.
    std::vector<char*> argv, env;
    std::string cwd;
    // -1 means not open. StartServiceW owns live and closes it itself; close_launch() closes the
    // other three.
    int out = -1, null = -1, child = -1, live = -1;
};

[[noreturn]] void run_service_process(const Launch& l) {
    // In the intermediate process: a session of its own, then the service as its child,
    // which init adopts, so the service outlives the caller.
    setsid();
    pid_t pid = fork();
    if (pid != 0) {
        // A failed fork is sent as pid 0, which launch() takes as no process to kill.
        uint32_t msg[2] = {kMsgPid, static_cast<uint32_t>(pid < 0 ? 0 : pid)};
        send(l.child, msg, sizeof msg, MSG_NOSIGNAL);
        // _exit, not exit: the exit handlers and unflushed stdio buffers copied by fork belong to
        // the caller.
        _exit(0);
    }
    // Copies at 10 or above come first, so that the dup2 calls onto 0, 1 and 2 cannot overwrite a
    // descriptor that is still to be copied. The originals may have any number, even a low one if
    // the caller had closed its standard streams.
    int child = fcntl(l.child, F_DUPFD, 10);
    int live = fcntl(l.live, F_DUPFD, 10);
    int out = fcntl(l.out, F_DUPFD, 10);
    int null = fcntl(l.null, F_DUPFD, 10);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Like all dup2 copies onto a new number, these lose the close-on-exec flag and so stay open
    // across execve.
    dup2(child, kHandshakeFd);
    dup2(live, kLiveFd);
    // Closes what else came from the caller, such as files opened without close-on-exec. kLiveFd
    // must be the higher of the two passed descriptors, or the handshake socket would be closed
    // here too.
    syscall(SYS_close_range, kLiveFd + 1, ~0u, 0);
    if (chdir(l.cwd.c_str()) != 0) {
        // The folder was made before; a service still runs where it is.
    }
    // The signal mask and ignored signals survive execve, so without this the service would start
    // with whatever the caller had blocked or ignored.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT})
        signal(sig, SIG_DFL);
    execve(l.program.c_str(), l.argv.data(), l.env.data());
    // Reached only if execve failed; errno is read before another call can change it.
    uint32_t msg[2] = {kMsgExecFailed, static_cast<uint32_t>(errno)};
    send(kHandshakeFd, msg, sizeof msg, MSG_NOSIGNAL);
    _exit(127);
}

// Fills all of l except child and live. On false *error is set, and descriptors already opened
// stay in l for the caller's close_launch().
bool prepare(const std::u16string& name, const ServiceConfig& c, Launch* l, DWORD* error) {
    std::vector<std::string> args;
    if (!image_command(c.image_path, &l->program, &args, error))
        return false;
    l->argv_s.push_back(l->program);
    l->argv_s.insert(l->argv_s.end(), args.begin(), args.end());
    // An entry inherited from the caller, which may itself be a service started this way, is
    // dropped, so the new process finds just the one added below.
    std::string marker = std::string(kStartEnv) + "=";
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, marker.c_str(), marker.size()) != 0)
            l->env_s.push_back(*e);
    l->env_s.push_back(marker + std::to_string(kHandshakeFd) + "," + std::to_string(kLiveFd));
    // Pointers are taken only now that both string vectors are complete; a later push_back could
    // move the strings. execve needs the null at the end of each array.
    for (auto& s : l->argv_s)
        l->argv.push_back(s.data());
    l->argv.push_back(nullptr);
    for (auto& s : l->env_s)
        l->env.push_back(s.data());
    l->env.push_back(nullptr);

    // A service runs in the system folder, as on Windows.
    MappedPath system32;
    if (!map_path(u"C:\\Windows\\System32", &system32, error))
        return false;
    // A failure here is ignored, as the new process also carries on when its chdir fails.
    std::error_code ec;
    std::filesystem::create_directories(system32.host, ec);
    l->cwd = system32.host;

    l->out =
        open(service_file(name, ".out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    l->null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (l->out < 0 || l->null < 0) {
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
    return true;
}

// Setting the fields to -1 makes a second call do nothing. StartServiceW relies on this, since
// launch() has usually closed them already.
void close_launch(Launch& l) {
    for (int fd : {l.out, l.null, l.child})
        if (fd >= 0)
            close(fd);
    l.out = l.null = l.child = -1;
}

// Runs the service process and waits until its dispatcher has connected; the error
// otherwise.
DWORD launch(const std::u16string& name, const std::vector<std::u16string>& args, DWORD type,
             Launch& l) {
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so each receive yields one whole message, and it
    // still reports when the other end has closed.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    int mine = pair[0];
    l.child = pair[1];
    pid_t middle = fork();
    if (middle == 0)
        run_service_process(l);
    // The parent has to drop its copy of the child's end; while that was open, the death of the
    // service would not show as end of file on mine.
    close_launch(l);
    if (middle < 0) {
        close(mine);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The intermediate process exits right after its own fork, so this wait is short; it also
    // keeps a zombie from staying behind.
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }

    // The start request: the service type, then the name and the arguments as UTF-8, each
    // with its terminator.
    std::string start(sizeof(uint32_t), '\0');
    std::memcpy(start.data(), &type, sizeof type);
    start += utf16_to_utf8(name);
    start += '\0';
    for (const auto& a : args) {
        start += utf16_to_utf8(a);
        start += '\0';
    }
    send_msg(mine, start.data(), start.size());

    // One deadline covers all messages, so the pid message does not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pipe_timeout_ms());
    DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
    pid_t service = 0;
    for (;;) {
        uint32_t msg[2] = {0, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Past the deadline the time left is negative; it is raised to 0, so that recv_msg() gets
        // no negative timeout.
        ssize_t n =
            recv_msg(mine, msg, sizeof msg, std::max<int>(0, static_cast<int>(left.count())));
        // The pid does not decide the result. It is kept for the kill below, since the service is
        // not a child of this process.
        if (n == static_cast<ssize_t>(sizeof msg) && msg[0] == kMsgPid) {
            service = static_cast<pid_t>(msg[1]);
            continue;
        }
        if (n == static_cast<ssize_t>(sizeof msg) && msg[0] == kMsgConnected)
            result = ERROR_SUCCESS;
        else if (n == static_cast<ssize_t>(sizeof msg) && msg[0] == kMsgExecFailed)
            result = exec_error(static_cast<int>(msg[1]));
        // Anything else: the dispatcher did not connect in time, or the process ended
        // without connecting. A process that never connects is ended, so that it does not
        // hold the service as running.
        else if (service > 0)
            kill(service, SIGKILL);
        break;
    }
    close(mine);
    return result;
}

// *need is filled even when the result is false, because ControlService checks the handle's access
// with it before it rejects the code. Of the codes not listed, 128 to 255 are the user-defined
// ones: 200 passes, 127 does not.
bool control_needs(DWORD control, ACCESS_MASK* need) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
        *need = SERVICE_STOP;
        return true;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
        *need = SERVICE_PAUSE_CONTINUE;
        return true;
    case SERVICE_CONTROL_INTERROGATE:
        *need = SERVICE_INTERROGATE;
        return true;
    default:
        *need = SERVICE_USER_DEFINED_CONTROL;
        return control >= 128 && control <= 255;
    }
}

// SERVICE_STATUS lacks the process id and the service flags, so those two are dropped.
void to_status(const SERVICE_STATUS_PROCESS& p, LPSERVICE_STATUS s) {
    s->dwServiceType = p.dwServiceType;
    s->dwCurrentState = p.dwCurrentState;
    s->dwControlsAccepted = p.dwControlsAccepted;
    s->dwWin32ExitCode = p.dwWin32ExitCode;
    s->dwServiceSpecificExitCode = p.dwServiceSpecificExitCode;
    s->dwCheckPoint = p.dwCheckPoint;
    s->dwWaitHint = p.dwWaitHint;
}

} // namespace

} // namespace winsim::services

using namespace winsim::services;

BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs,
                          LPCWSTR* lpServiceArgVectors) {
    ScHandle s;
    if (!service_of(hService, SERVICE_START, &s))
        return FALSE;
    if (dwNumServiceArgs && !lpServiceArgVectors) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::u16string> args;
    // A null entry becomes an empty argument, which keeps the later ones in their positions.
    for (DWORD i = 0; i < dwNumServiceArgs; ++i)
        args.emplace_back(lpServiceArgVectors[i] ? lpServiceArgVectors[i] : u"");
    ServiceConfig c;
    if (!read_config(s.name, &c))
        return FALSE;
    if (c.start == SERVICE_DISABLED) {
        SetLastError(ERROR_SERVICE_DISABLED);
        return FALSE;
    }
    // The interactive flag may be set as well: 0x110 without 0x100 leaves 0x10, a process of its
    // own. Shared processes and drivers are refused.
    if ((c.type & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS)) != SERVICE_WIN32_OWN_PROCESS) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }
    // The live lock decides between two starters, in any processes; the loser sees the
    // winner's service running.
    Launch l;
    DWORD error = 0;
    l.live = take_live_lock_after_stop(s.name, &error);
    if (l.live < 0) {
        SetLastError(error);
        return FALSE;
    }
    // A delete between the first look and the lock has taken the service away.
    if (!read_config(s.name, &c)) {
        error = GetLastError();
        close(l.live);
        SetLastError(error);
        return FALSE;
    }
    // No one else runs the service now: what an earlier run left behind goes.
    remove_runtime_files(s.name);
    // Written before the launch, so a query made meanwhile finds a pending start, not an earlier
    // run's record.
    StatusRecord pending;
    pending.status.dwServiceType = c.type;
    pending.status.dwCurrentState = SERVICE_START_PENDING;
    write_status(s.name, pending);

    // If prepare() fails, error already holds its reason; otherwise launch() decides it.
    if (prepare(s.name, c, &l, &error))
        error = launch(s.name, args, c.type, l);
    close_launch(l);
    // Replaces the pending record, which would otherwise show a start still under way. The exit
    // code tells later queries why the start failed.
    if (error != ERROR_SUCCESS) {
        StatusRecord stopped;
        stopped.status.dwServiceType = c.type;
        stopped.status.dwCurrentState = SERVICE_STOPPED;
        stopped.status.dwWin32ExitCode = error;
        write_status(s.name, stopped);
    }
    // From here on the service process alone holds the lock.
    close(l.live);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    ACCESS_MASK need = 0;
    // The verdict is kept until the handle is checked, so a bad handle or missing access is
    // reported before a bad code.
    bool defined = control_needs(dwControl, &need);
    ScHandle s;
    if (!service_of(hService, need, &s))
        return FALSE;
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!defined) {
        // SHUTDOWN and PRESHUTDOWN come from the system only; other codes are undefined.
        bool system_only =
            dwControl == SERVICE_CONTROL_SHUTDOWN || dwControl == SERVICE_CONTROL_PRESHUTDOWN;
        // The status is filled in only for the two system codes; for an undefined one the caller's
        // structure stays as it was.
        if (system_only)
            to_status(current_status(s.name), lpServiceStatus);
        SetLastError(system_only ? ERROR_INVALID_SERVICE_CONTROL : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Asked before connecting, so a stopped service is told apart from a running one whose
    // dispatcher cannot be reached yet.
    if (!service_alive(s.name)) {
        to_status(current_status(s.name), lpServiceStatus);
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    int fd = connect_socket(socket_file(s.name));
    if (fd < 0) {
        // Running, but its dispatcher has not connected yet (or has just ended).
        SERVICE_STATUS_PROCESS p = current_status(s.name);
        to_status(p, lpServiceStatus);
        SetLastError(p.dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE
                                                         : ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        return FALSE;
    }
    uint32_t request = dwControl;
    // Eight numbers come back: the error first, then the seven fields of SERVICE_STATUS in their
    // order.
    uint32_t reply[8] = {};
    ssize_t n = -1;
    if (send_msg(fd, &request, sizeof request))
        n = recv_msg(fd, reply, sizeof reply, static_cast<int>(pipe_timeout_ms()));
    // Saved at once, because close() and the status calls below may change errno.
    int recv_errno = errno;
    close(fd);
    if (n != static_cast<ssize_t>(sizeof reply)) {
        SERVICE_STATUS_PROCESS p = current_status(s.name);
        // On a timeout the caller's status is left untouched; if the dispatcher went away, it gets
        // the recorded one.
        if (n < 0 && recv_errno == ETIMEDOUT) {
            SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
            return FALSE;
        }
        // The dispatcher went away during the control.
        to_status(p, lpServiceStatus);
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    lpServiceStatus->dwServiceType = reply[1];
    lpServiceStatus->dwCurrentState = reply[2];
    lpServiceStatus->dwControlsAccepted = reply[3];
    lpServiceStatus->dwWin32ExitCode = reply[4];
    lpServiceStatus->dwServiceSpecificExitCode = reply[5];
    lpServiceStatus->dwCheckPoint = reply[6];
    lpServiceStatus->dwWaitHint = reply[7];
    // The service's own answer becomes both the last error and the result. The status is filled in
    // either way, so a refused control still shows the current state.
    SetLastError(reply[0]);
    return reply[0] == ERROR_SUCCESS;
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    ScHandle s;
    if (!service_of(hService, SERVICE_QUERY_STATUS, &s))
        return FALSE;
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The status is taken before the reaping, which may remove the key and the runtime files; the
    // caller still gets the final state of a service that this very call deletes.
    SERVICE_STATUS_PROCESS p = current_status(s.name);
    if (p.dwCurrentState == SERVICE_STOPPED)
        reap_if_deleted(s.name);
    to_status(p, lpServiceStatus);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer,
                                 DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
    ScHandle s;
    if (!service_of(hService, SERVICE_QUERY_STATUS, &s))
        return FALSE;
    if (InfoLevel != SC_STATUS_PROCESS_INFO) {
        SetLastError(kErrorInvalidLevel);
        return FALSE;
    }
    if (!pcbBytesNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    // The needed size is stored by now, so a first call with no buffer learns how much to
    // allocate. A larger buffer is accepted, and only the structure's own size is written.
    if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    SERVICE_STATUS_PROCESS p = current_status(s.name);
    // A service marked for deletion goes at the first query that finds it stopped; p already holds
    // what is returned.
    if (p.dwCurrentState == SERVICE_STOPPED)
        reap_if_deleted(s.name);
    std::memcpy(lpBuffer, &p, sizeof p);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
