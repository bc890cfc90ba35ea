#include "service/service_main.h"

#include "card/discovery.h"
#include "card/service_ctrl.h"
#include "service/log.h"
#include "service/verbs.h"

#include <cstdio>
#include <cstring>

namespace {

SERVICE_STATUS_HANDLE status_handle = nullptr;

constexpr DWORD kDriverRetryMs = 200;

void report_status(DWORD state) {
    service_status.dwServiceType = SERVICE_WIN32;
    service_status.dwCurrentState = state;
    service_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    service_status.dwWin32ExitCode = 0;
    service_status.dwServiceSpecificExitCode = 0;
    service_status.dwCheckPoint = 0;
    service_status.dwWaitHint = 0;
    SetServiceStatus(status_handle, &service_status);
}

// The service's start: the version record, the driver object once the driver's control
// device opens, then discovery. Runs on the service thread; a STOP may come at any time.
void start_cards(SERVICE_CTRL_OBJ* ctrl) {
    OSVERSIONINFOW version;
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = 276;
    GetVersionExW(&version);
    char message[kLogMessageSize] = {};
    format_log_message(message, "OS ver :%d.%d", static_cast<int>(version.dwMajorVersion),
                       static_cast<int>(version.dwMinorVersion));
    write_log_record("Service Start", message, &ctrl->obj_header, "init_service_ctrl");

    DRIVER_OBJ* drv = create_driver_obj();
    if (!drv) {
        printf("Service init fail%d\n", -200);
        return;
    }
    EnterCriticalSection(&ctrl->drv_use_lock);
    ctrl->driver_obj = drv;
    LeaveCriticalSection(&ctrl->drv_use_lock);
    for (;;) {
        int result = OpenDriverHandle(drv);
        if (result == 0)
            break;
        Sleep(kDriverRetryMs);
        std::memset(message, 0, sizeof message);
        format_log_message(message, "Open Handle fail :%d", result);
        write_log_record("DRIVER_OBJ/OpenDriverHandle", message, &ctrl->obj_header,
                         "init_service_ctrl");
        printf("SERVICE_CTRL_OBJ/init_service_ctrl/OpenDriverHandle fail\n");
    }
    // From here on every request opens its own handle.
    CloseDriverHandle(drv);
    ctrl->init_state = 1;
    int found = Get_Multiple_Card_info();
    if (found != 0)
        printf("Service initial card list fail :%d\n", found);
}

} // namespace

VOID WINAPI service_main(DWORD argc, LPWSTR* argv) {
    (void)argc, (void)argv;
    service_status.dwCurrentState = SERVICE_START_PENDING;
    // Made before the handler can run, so that a STOP always finds it.
    SERVICE_CTRL_OBJ* ctrl = create_service_ctrl_obj();
    if (ctrl)
        service_ctrl = ctrl;
    status_handle = RegisterServiceCtrlHandlerW(kServiceName, service_ctrl_handler);
    if (!status_handle) {
        printf("ERROR  : RegisterServiceCtrlHandler failed \n");
        return;
    }
    report_status(SERVICE_START_PENDING);
    report_status(SERVICE_RUNNING);
    if (!ctrl) {
        printf("Service init fail%d\n", -200);
        return;
    }
    start_cards(ctrl);
}

VOID WINAPI service_ctrl_handler(DWORD control) {
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN)
        return;
    release_card_list();
    report_status(SERVICE_STOPPED);
}

int cardsvc_entry(int argc, WCHAR** argv) {
    SERVICE_TABLE_ENTRYW table[] = {
        {const_cast<LPWSTR>(kServiceName), service_main},
        {nullptr, nullptr},
    };
    if (StartServiceCtrlDispatcherW(table))
        printf("#DEBUG : StartServiceCtrlDispatcher ok\n");
    else
        printf("#DEBUG : StartServiceCtrlDispatcher failed:%d\n", static_cast<int>(GetLastError()));
    fflush(stdout);
    if (argc < 2)
        return 0;
    return run_verb(argv[1]);
}
