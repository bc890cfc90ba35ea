// The test service. Its first argument (from the ImagePath) picks a behaviour:
//   (none)     ServiceMain reports START_PENDING then RUNNING; STOP reports STOPPED
//   hang       never calls the dispatcher
//   exit       ends before calling the dispatcher
//   slowstop   the STOP handler takes 3 s before it reports STOPPED
//   ex         the handler is registered with RegisterServiceCtrlHandlerExW
#include "platform/src/core/utf.h"
#include "platform/win32.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

std::string mode;
DWORD dispatcher_thread = 0;
SERVICE_STATUS_HANDLE status_handle = nullptr;

void report(DWORD state) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    BOOL ok = SetServiceStatus(status_handle, &st);
    std::printf("status %u %s\n", static_cast<unsigned>(state), ok ? "set" : "failed");
}

void WINAPI handler(DWORD control) {
    std::printf("control %u on dispatcher thread: %s\n", static_cast<unsigned>(control),
                GetCurrentThreadId() == dispatcher_thread ? "yes" : "no");
    if (control == SERVICE_CONTROL_STOP) {
        if (mode == "slowstop")
            Sleep(3000);
        report(SERVICE_STOPPED);
    }
}

int context_tag = 42;

DWORD WINAPI handler_ex(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
    std::printf("ex control %u event %u data %s context %s\n", static_cast<unsigned>(control),
                static_cast<unsigned>(event_type), event_data ? "set" : "null",
                context == &context_tag ? "ok" : "wrong");
    if (control == SERVICE_CONTROL_STOP)
        report(SERVICE_STOPPED);
    return NO_ERROR;
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
    std::string line = "service_main";
    for (DWORD i = 0; i < argc; ++i)
        line += " [" + winsim::narrow(argv[i]) + "]";
    std::printf("%s\n", line.c_str());
    char cwd[4096];
    std::printf("cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    std::printf("on dispatcher thread: %s\n",
                GetCurrentThreadId() == dispatcher_thread ? "yes" : "no");
    // A service of its own process may register under the table's name.
    status_handle = mode == "ex"
                        ? RegisterServiceCtrlHandlerExW(u"fixture", handler_ex, &context_tag)
                        : RegisterServiceCtrlHandlerW(u"fixture", handler);
    if (!status_handle) {
        std::printf("register failed %u\n", static_cast<unsigned>(GetLastError()));
        return;
    }
    report(SERVICE_START_PENDING);
    report(SERVICE_RUNNING);
}

} // namespace

int wmain(int argc, WCHAR** argv) {
    mode = argc > 1 ? winsim::narrow(argv[1]) : "";
    std::printf("pid %d mode [%s]\n", static_cast<int>(getpid()), mode.c_str());
    std::fflush(stdout);
    if (mode == "hang")
        for (;;)
            pause();
    if (mode == "exit")
        return 3;
    dispatcher_thread = GetCurrentThreadId();
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"fixture"), service_main},
                                    {nullptr, nullptr}};
    BOOL ok = StartServiceCtrlDispatcherW(table);
    std::printf("dispatcher returned %d error %u\n", ok,
                static_cast<unsigned>(ok ? 0 : GetLastError()));
    BOOL again = StartServiceCtrlDispatcherW(table);
    std::printf("second call %d error %u\n", again, static_cast<unsigned>(GetLastError()));
    return 0;
}
