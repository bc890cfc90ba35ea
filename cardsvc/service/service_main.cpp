#include "cardsvc/service/service_main.h"

#include "cardsvc/card/service_ctrl_obj.h"
#include "cardsvc/card/log.h"
#include "cardsvc/service/service_lifecycle.h"
#include "cardsvc/service/verbs.h"

#include <cstdio>
#include <cstring>

namespace {

SERVICE_STATUS_HANDLE status_handle = nullptr;

// One service per machine: a second one from the same image (installed under another name)
// would make pipe instances of its own and split the clients between the two. The first
// holds this named object while it runs; a second finds it there.
const WCHAR kInstanceObjectName[] = TEXT("Global\\KARVO_PCIE_IO_Expansion_Control_instance");
HANDLE instance_hd = nullptr;

bool claim_machine_instance() {
    instance_hd = CreateEventW(nullptr, TRUE, FALSE, kInstanceObjectName);
    if (instance_hd && GetLastError() != ERROR_ALREADY_EXISTS)
        return true;
    if (instance_hd)
        CloseHandle(instance_hd);
    instance_hd = nullptr;
    return false;
}

void report_status(DWORD state, DWORD exit_code = 0) {
    service_status.dwServiceType = SERVICE_WIN32;
    service_status.dwCurrentState = state;
    service_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    service_status.dwWin32ExitCode = exit_code;
    service_status.dwServiceSpecificExitCode = 0;
    service_status.dwCheckPoint = 0;
    service_status.dwWaitHint = 0;
    SetServiceStatus(status_handle, &service_status);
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
    if (!claim_machine_instance()) {
        printf("#ERROR : another io expansion service is running on this machine, this one "
               "does not start\n");
        report_status(SERVICE_STOPPED, ERROR_SERVICE_ALREADY_RUNNING);
        return;
    }
    report_status(SERVICE_RUNNING);
    if (!ctrl) {
        printf("Service init fail%d\n", -200);
        return;
    }
    service_init();
}

VOID WINAPI service_ctrl_handler(DWORD control) {
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN)
        return;
    service_stop();
    // Given up before the STOPPED report, so that a start right after it is not refused.
    if (instance_hd)
        CloseHandle(instance_hd);
    instance_hd = nullptr;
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
