// The service side: the control dispatcher of a process that StartServiceW started, the
// control handler and the status it publishes.
#include "platform/src/services/scm.h"

#include "platform/src/core/utf.h"
#include "platform/src/files/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace winsim::services {

namespace {

// A control request's sender waits for at most this long to be read once connected.
constexpr int kRequestReadMs = 1000;

struct Dispatcher {
    std::mutex mu;
    bool called = false;    // StartServiceCtrlDispatcherW has been called in this process
    bool connected = false; // its dispatcher runs
    bool ended = false;     // and has returned: the status belongs to a later run now
    std::u16string name;    // as the database spells it
    std::u16string table_name;
    std::vector<std::u16string> args;
    std::vector<WCHAR*> argv;
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handler_ex = nullptr;
    void* context = nullptr;
    SERVICE_STATUS status{};
    int wake = -1; // an eventfd: the service has reported SERVICE_STOPPED
};

Dispatcher& dispatcher() {
    static auto* d = new Dispatcher;
    return *d;
}

// The one status handle of the process's one service.
SERVICE_STATUS_HANDLE status_handle() {
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(&dispatcher());
}

bool publish(Dispatcher& d) {
    StatusRecord r;
    r.status = d.status;
    r.pid = static_cast<DWORD>(getpid());
    return write_status(d.name, r);
}

bool accepts(DWORD control, DWORD accepted) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
        return accepted & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_PARAMCHANGE:
        return accepted & SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
        return accepted & SERVICE_ACCEPT_NETBINDCHANGE;
    default:
        return control >= 128 && control <= 255;
    }
}

// One control request: the handler runs here, on the dispatcher thread, as on Windows,
// and the reply carries the status as the handler left it.
void serve_control(Dispatcher& d, int conn) {
    uint32_t control = 0;
    if (recv_msg(conn, &control, sizeof control, kRequestReadMs) !=
        static_cast<ssize_t>(sizeof control))
        return;
    LPHANDLER_FUNCTION handler;
    LPHANDLER_FUNCTION_EX handler_ex;
    void* context;
    SERVICE_STATUS st;
    {
        std::lock_guard lock(d.mu);
        handler = d.handler;
        handler_ex = d.handler_ex;
        context = d.context;
        st = d.status;
    }
    DWORD error = ERROR_SUCCESS;
    if (!handler && !handler_ex)
        error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    else if (control != SERVICE_CONTROL_INTERROGATE) {
        if (st.dwCurrentState == SERVICE_STOPPED || st.dwCurrentState == SERVICE_START_PENDING ||
            st.dwCurrentState == SERVICE_STOP_PENDING)
            error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        else if (!accepts(control, st.dwControlsAccepted))
            error = ERROR_INVALID_SERVICE_CONTROL;
    }
    if (error == ERROR_SUCCESS) {
        if (handler_ex)
            handler_ex(control, 0, nullptr, context);
        else
            handler(control);
    }
    uint32_t reply[8];
    {
        std::lock_guard lock(d.mu);
        st = d.status;
    }
    reply[0] = error;
    reply[1] = st.dwServiceType;
    reply[2] = st.dwCurrentState;
    reply[3] = st.dwControlsAccepted;
    reply[4] = st.dwWin32ExitCode;
    reply[5] = st.dwServiceSpecificExitCode;
    reply[6] = st.dwCheckPoint;
    reply[7] = st.dwWaitHint;
    send_msg(conn, reply, sizeof reply);
}

bool stopped(Dispatcher& d) {
    std::lock_guard lock(d.mu);
    return d.status.dwCurrentState == SERVICE_STOPPED;
}

// The descriptors StartServiceW handed over, when this process is a service it started.
bool started_by_manager(int* handshake, int* live) {
    const char* env = std::getenv(kStartEnv);
    if (!env || std::sscanf(env, "%d,%d", handshake, live) != 2)
        return false;
    // Not for the processes the service starts.
    unsetenv(kStartEnv);
    int type = 0;
    socklen_t len = sizeof type;
    if (fcntl(*live, F_GETFD) < 0 ||
        getsockopt(*handshake, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
        return false;
    fcntl(*handshake, F_SETFD, FD_CLOEXEC);
    fcntl(*live, F_SETFD, FD_CLOEXEC);
    return true;
}

// The start request: the service type, the service's name and its arguments.
bool read_start(int fd, DWORD* type, std::u16string* name, std::vector<std::u16string>* args) {
    std::vector<char> buf(1 << 16);
    ssize_t n = recv_msg(fd, buf.data(), buf.size(), static_cast<int>(pipe_timeout_ms()));
    if (n < static_cast<ssize_t>(sizeof(uint32_t)) + 1 || buf[n - 1] != '\0')
        return false;
    std::memcpy(type, buf.data(), sizeof *type);
    std::vector<std::u16string> parts;
    for (size_t i = sizeof(uint32_t); i < static_cast<size_t>(n);) {
        std::string part(buf.data() + i);
        i += part.size() + 1;
        parts.push_back(utf8_to_utf16(part));
    }
    *name = parts.front();
    args->assign(parts.begin() + 1, parts.end());
    return !name->empty();
}

} // namespace

} // namespace winsim::services

using namespace winsim::services;

BOOL WINAPI StartServiceCtrlDispatcherW(CONST SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
    Dispatcher& d = dispatcher();
    {
        std::lock_guard lock(d.mu);
        if (d.called) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        d.called = true;
    }
    if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceName ||
        !lpServiceStartTable[0].lpServiceProc) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    int handshake = -1, live = -1;
    if (!started_by_manager(&handshake, &live)) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    std::u16string name;
    std::vector<std::u16string> args;
    int listener = -1;
    if (!read_start(handshake, &type, &name, &args) ||
        (listener = listen_socket(socket_file(name))) < 0) {
        close(handshake);
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    // Lines reach the output file as they are printed, also when the service dies.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // A service of its own process runs the first entry, whatever its name.
    LPSERVICE_MAIN_FUNCTIONW service_main = lpServiceStartTable[0].lpServiceProc;
    {
        std::lock_guard lock(d.mu);
        d.name = name;
        d.table_name = lpServiceStartTable[0].lpServiceName;
        d.args.clear();
        d.args.push_back(name);
        d.args.insert(d.args.end(), args.begin(), args.end());
        for (auto& a : d.args)
            d.argv.push_back(a.data());
        d.argv.push_back(nullptr);
        d.status = SERVICE_STATUS{};
        d.status.dwServiceType = type;
        d.status.dwCurrentState = SERVICE_START_PENDING;
        d.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        d.connected = true;
        publish(d);
    }
    uint32_t hello[2] = {kMsgConnected, static_cast<uint32_t>(getpid())};
    send_msg(handshake, hello, sizeof hello);
    close(handshake);

    std::thread([service_main, &d] {
        service_main(static_cast<DWORD>(d.args.size()), d.argv.data());
    }).detach();

    // Returns when the service has reported SERVICE_STOPPED, from a control on this thread
    // or from any other thread.
    while (!stopped(d)) {
        pollfd p[2] = {{listener, POLLIN, 0}, {d.wake, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[1].revents & POLLIN) {
            uint64_t v;
            if (read(d.wake, &v, sizeof v) < 0) {
                // Nothing to read means nothing to do: the loop tests the state again.
            }
        }
        if (p[0].revents & POLLIN) {
            int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) {
                serve_control(d, conn);
                close(conn);
            }
        }
    }
    {
        std::lock_guard lock(d.mu);
        d.connected = false;
        d.ended = true;
    }
    close(listener);
    unlink(socket_file(name).c_str());
    // The service has stopped: a new run may start, and a deleted service goes.
    close(live);
    reap_if_deleted(name);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

SERVICE_STATUS_HANDLE register_handler(LPCWSTR name, LPHANDLER_FUNCTION handler,
                                       LPHANDLER_FUNCTION_EX handler_ex, void* context) {
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mu);
    if (!d.connected || !name ||
        !(winsim::equal_ignore_case(name, d.name) ||
          winsim::equal_ignore_case(name, d.table_name))) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (!handler && !handler_ex) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    d.handler = handler;
    d.handler_ex = handler_ex;
    d.context = context;
    SetLastError(ERROR_SUCCESS);
    return status_handle();
}

} // namespace

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                           LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                           LPVOID lpContext) {
    return register_handler(lpServiceName, nullptr, lpHandlerProc, lpContext);
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName,
                                                         LPHANDLER_FUNCTION lpHandlerProc) {
    return register_handler(lpServiceName, lpHandlerProc, nullptr, nullptr);
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus,
                             LPSERVICE_STATUS lpServiceStatus) {
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mu);
    if (hServiceStatus != status_handle() || !d.connected || d.ended) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpServiceStatus || lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
        lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    d.status = *lpServiceStatus;
    if (!publish(d)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (d.status.dwCurrentState == SERVICE_STOPPED) {
        uint64_t one = 1;
        if (write(d.wake, &one, sizeof one) < 0) {
            // The counter cannot overflow from these writes.
        }
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
