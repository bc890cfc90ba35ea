// The service manager calls as the system makes them: the console verbs (install, start,
// stop, remove, status) and the service side (dispatcher, control handler, status
// reports). Compiled against both the SDK and the Linux declarations; never run.
#include "platform/win32.h"

#include <stdio.h>

namespace {

// Checks the service constants and structure sizes at compile time, then plays both sides of a
// service. On the service side the dispatcher calls service_main, which registers a control
// handler and reports its progress through report_status. On the console side the functions open
// the service manager, then the service, and install it or change its state. Both sides use the
// same service_status record: one fills it for reports, the other has it filled by queries. The
// control handler must be registered before the first report, as that yields the handle the report
// needs.
#define SAMPLE_SERVICE_NAME TEXT("KARVO PCIE IO Expansion Control")

// The values Microsoft documents; a declaration that disagrees fails the build.
static_assert(SC_MANAGER_ALL_ACCESS == 0xF003F, "SC_MANAGER_ALL_ACCESS");
// Each right is a bit of its own; together the six make 0x3F, the low part of 0xF003F above.
static_assert(SC_MANAGER_CONNECT == 0x0001 && SC_MANAGER_CREATE_SERVICE == 0x0002 &&
                  SC_MANAGER_ENUMERATE_SERVICE == 0x0004 && SC_MANAGER_LOCK == 0x0008 &&
                  SC_MANAGER_QUERY_LOCK_STATUS == 0x0010 && SC_MANAGER_MODIFY_BOOT_CONFIG == 0x0020,
              "manager rights");
// 0xF01FF is the standard rights, 0xF0000, plus the nine service rights listed next, which add up
// to 0x1FF.
static_assert(SERVICE_ALL_ACCESS == 0xF01FF, "SERVICE_ALL_ACCESS");
static_assert(SERVICE_QUERY_CONFIG == 0x0001 && SERVICE_CHANGE_CONFIG == 0x0002 &&
                  SERVICE_QUERY_STATUS == 0x0004 && SERVICE_ENUMERATE_DEPENDENTS == 0x0008 &&
                  SERVICE_START == 0x0010 && SERVICE_STOP == 0x0020 &&
                  SERVICE_PAUSE_CONTINUE == 0x0040 && SERVICE_INTERROGATE == 0x0080 &&
                  SERVICE_USER_DEFINED_CONTROL == 0x0100,
              "service rights");
// SERVICE_WIN32 is a mask of the own-process and shared-process bits, 0x10 + 0x20, not a type of
// its own.
static_assert(SERVICE_KERNEL_DRIVER == 0x1 && SERVICE_FILE_SYSTEM_DRIVER == 0x2 &&
                  SERVICE_WIN32_OWN_PROCESS == 0x10 && SERVICE_WIN32_SHARE_PROCESS == 0x20 &&
                  SERVICE_WIN32 == 0x30 && SERVICE_INTERACTIVE_PROCESS == 0x100,
              "service types");
static_assert(SERVICE_BOOT_START == 0 && SERVICE_SYSTEM_START == 1 && SERVICE_AUTO_START == 2 &&
                  SERVICE_DEMAND_START == 3 && SERVICE_DISABLED == 4,
              "start types");
static_assert(SERVICE_ERROR_IGNORE == 0 && SERVICE_ERROR_NORMAL == 1 && SERVICE_ERROR_SEVERE == 2 &&
                  SERVICE_ERROR_CRITICAL == 3,
              "error control");
// All bits set, so it cannot be mistaken for a real type, start or error setting when a
// configuration call is told to leave a field alone.
static_assert(SERVICE_NO_CHANGE == 0xffffffff, "SERVICE_NO_CHANGE");
static_assert(SERVICE_STOPPED == 1 && SERVICE_START_PENDING == 2 && SERVICE_STOP_PENDING == 3 &&
                  SERVICE_RUNNING == 4 && SERVICE_CONTINUE_PENDING == 5 &&
                  SERVICE_PAUSE_PENDING == 6 && SERVICE_PAUSED == 7,
              "states");
static_assert(SERVICE_CONTROL_STOP == 1 && SERVICE_CONTROL_PAUSE == 2 &&
                  SERVICE_CONTROL_CONTINUE == 3 && SERVICE_CONTROL_INTERROGATE == 4 &&
                  SERVICE_CONTROL_SHUTDOWN == 5 && SERVICE_CONTROL_PARAMCHANGE == 6 &&
                  SERVICE_CONTROL_NETBINDADD == 7 && SERVICE_CONTROL_NETBINDREMOVE == 8 &&
                  SERVICE_CONTROL_NETBINDENABLE == 9 && SERVICE_CONTROL_NETBINDDISABLE == 10 &&
                  SERVICE_CONTROL_PRESHUTDOWN == 15,
              "controls");
// These are bits to combine, while the controls above are plain numbers, so the two sets do not
// interchange: shutdown is control 5 but accept bit 0x4.
static_assert(SERVICE_ACCEPT_STOP == 0x1 && SERVICE_ACCEPT_PAUSE_CONTINUE == 0x2 &&
                  SERVICE_ACCEPT_SHUTDOWN == 0x4 && SERVICE_ACCEPT_PARAMCHANGE == 0x8 &&
                  SERVICE_ACCEPT_NETBINDCHANGE == 0x10 && SERVICE_ACCEPT_PRESHUTDOWN == 0x100,
              "accepted controls");
static_assert(SERVICE_CONFIG_DESCRIPTION == 1, "SERVICE_CONFIG_DESCRIPTION");
// Seven fields without padding; the process form below adds the process id and the flags, which
// makes nine.
static_assert(sizeof(SERVICE_STATUS) == 7 * sizeof(DWORD), "SERVICE_STATUS");
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 9 * sizeof(DWORD), "SERVICE_STATUS_PROCESS");
static_assert(ERROR_SERVICE_EXISTS == 1073 && ERROR_SERVICE_DOES_NOT_EXIST == 1060 &&
                  ERROR_SERVICE_ALREADY_RUNNING == 1056 && ERROR_SERVICE_NOT_ACTIVE == 1062 &&
                  ERROR_SERVICE_REQUEST_TIMEOUT == 1053 &&
                  ERROR_FAILED_SERVICE_CONTROLLER_CONNECT == 1063 &&
                  ERROR_SERVICE_MARKED_FOR_DELETE == 1072 && ERROR_DUPLICATE_SERVICE_NAME == 1078 &&
                  ERROR_INVALID_SERVICE_CONTROL == 1052 &&
                  ERROR_SERVICE_CANNOT_ACCEPT_CTRL == 1061 && ERROR_PROCESS_ABORTED == 1067 &&
                  ERROR_SERVICE_NEVER_STARTED == 1077 && ERROR_SERVICE_DISABLED == 1058,
              "service errors");

// Shared by the status reports and by the console functions, whose queries overwrite it.
SERVICE_STATUS service_status;
// NULL until service_main has registered its handler; report_status depends on it.
SERVICE_STATUS_HANDLE status_handle;

// Sets all seven fields before sending, so nothing that a query left in the shared record reaches
// the service manager. Checkpoint and wait hint stay 0, which announces no progress steps and no
// expected delay.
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

// A stop goes straight to the stopped state, with no pending report in between. Interrogate and
// unknown controls leave the last reported state standing.
VOID WINAPI service_ctrl_handler(DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report_status(SERVICE_STOPPED);
        break;
    case SERVICE_CONTROL_INTERROGATE:
    default:
        break;
    }
}

// The extended form returns a result: pause and continue are refused as not implemented, other
// controls are acknowledged without any change of state.
DWORD WINAPI service_ctrl_handler_ex(DWORD control, DWORD event_type, LPVOID event_data,
                                     LPVOID context) {
    (void)event_type;
    (void)event_data;
    (void)context;
    if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE)
        return ERROR_CALL_NOT_IMPLEMENTED;
    return NO_ERROR;
}

// Runs on a thread that the dispatcher starts for the service. Registration comes first because a
// report needs its handle; without one no state can be announced, so the function gives up.
VOID WINAPI service_main(DWORD argc, LPTSTR* argv) {
    (void)argc;
    (void)argv;
    service_status.dwCurrentState = SERVICE_START_PENDING;
    status_handle = RegisterServiceCtrlHandlerW(SAMPLE_SERVICE_NAME, service_ctrl_handler);
    if (status_handle == NULL) {
        printf("ERROR  : RegisterServiceCtrlHandler failed \n");
        return;
    }
    // Start pending and running follow each other directly, since there is no start-up work
    // between them.
    report_status(SERVICE_START_PENDING);
    report_status(SERVICE_RUNNING);
}

// Tests existence by opening the service with the small query right and closing it again. False
// also covers a manager or service that could not be opened for another reason, such as missing
// rights.
bool service_exists() {
    bool exists = false;
    SC_HANDLE scm = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (scm) {
        SC_HANDLE svc = OpenServiceW(scm, SAMPLE_SERVICE_NAME, SERVICE_QUERY_CONFIG);
        if (svc) {
            CloseServiceHandle(svc);
            exists = true;
        }
        CloseServiceHandle(scm);
    }
    return exists;
}

// An existing service is merely announced here; the function goes on, and CreateServiceW then
// refuses the duplicate name and returns NULL, which ends it.
void install_service() {
    if (service_exists())
        printf("#INFO  : service already exist :%d\n", static_cast<int>(GetLastError()));
    SC_HANDLE scm = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (!scm)
        return;
    TCHAR path[1024];
    // Even a full 1024 characters fit with two quotes and the terminator, 1027 in all.
    TCHAR quoted[1030];
    DWORD n = GetModuleFileNameW(NULL, path, 1024);
    // The quotes keep a path with spaces together as one program name when the service is started.
    quoted[0] = TEXT('"');
    for (DWORD i = 0; i < n; ++i)
        quoted[i + 1] = path[i];
    quoted[n + 1] = TEXT('"');
    quoted[n + 2] = 0;
    // The same text serves as key name and display name. The trailing NULLs stand for no load
    // group, tag or dependencies and for the LocalSystem account without a password.
    SC_HANDLE svc =
        CreateServiceW(scm, SAMPLE_SERVICE_NAME, SAMPLE_SERVICE_NAME, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, quoted,
                       NULL, NULL, NULL, NULL, NULL);
    if (!svc) {
        CloseServiceHandle(scm);
        return;
    }
    SERVICE_DESCRIPTION desc;
    // The structure's field is not const, hence the cast.
    desc.lpDescription = const_cast<LPWSTR>(TEXT("PCIE-IO Expansion control service"));
    ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &desc);
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    printf("#INFO  : install service ok \n");
}

// Goes through the verbs in one pass: it reads the state, starts or stops the service, marks it
// for deletion and reads its process data.
void start_stop_remove_status() {
    SC_HANDLE scm = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (!scm)
        return;
    SC_HANDLE svc = OpenServiceW(scm, SAMPLE_SERVICE_NAME, SERVICE_ALL_ACCESS);
    if (!svc) {
        CloseServiceHandle(scm);
        return;
    }
    if (!QueryServiceStatus(svc, &service_status))
        return;
    // The action reverses the state found: a stopped service is started, a running or pending one
    // is told to stop. Paused states are left alone.
    switch (service_status.dwCurrentState) {
    case SERVICE_STOPPED:
        if (StartServiceW(svc, 0, NULL))
            printf("#INFO  : service start success\n");
        else
            printf("#INFO  : SERVICE START FAIL %d\n", static_cast<int>(GetLastError()));
        break;
    case SERVICE_RUNNING:
    case SERVICE_START_PENDING:
    case SERVICE_STOP_PENDING:
        if (!ControlService(svc, SERVICE_CONTROL_STOP, &service_status))
            printf("#ERROR  : stop service failed \n");
        break;
    default:
        break;
    }
    // Gives the service half a second to act on the request; the state is not read again before
    // the deletion.
    Sleep(500);
    // Deletion is a mark: the entry goes away once the service has stopped and its open handles
    // are closed. That is why svc still serves the query below.
    if (!DeleteService(svc))
        printf("#ERROR  : delete service failed :%d \n", static_cast<int>(GetLastError()));
    SERVICE_STATUS_PROCESS process;
    DWORD needed = 0;
    if (QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process),
                             sizeof process, &needed))
        printf("%lu %lu\n", static_cast<unsigned long>(process.dwProcessId),
               static_cast<unsigned long>(process.dwServiceFlags));
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
}

} // namespace

// Tries the dispatcher first and then acts as the console program: with an argument it installs,
// without one it runs the other verbs. The result is 1 or 0 for the extended handler's
// registration and says nothing about the verbs.
int services_calls_sample(int argc) {
    SERVICE_TABLE_ENTRY table[] = {
        {const_cast<LPWSTR>(SAMPLE_SERVICE_NAME), service_main},
        {NULL, NULL},
    };
    LPSERVICE_MAIN_FUNCTIONW main_function = service_main;
    (void)main_function;
    // Returns when the services in the table have stopped. Started from a console, it fails at
    // once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, 1063.
    if (StartServiceCtrlDispatcherW(table))
        printf("#DEBUG : StartServiceCtrlDispatcher ok\n");
    else
        printf("#DEBUG : StartServiceCtrlDispatcher failed:%d\n", static_cast<int>(GetLastError()));
    SERVICE_STATUS_HANDLE ex =
        RegisterServiceCtrlHandlerExW(SAMPLE_SERVICE_NAME, service_ctrl_handler_ex, NULL);
    // These assignments make the build fail if a handler's signature differs from the declared
    // pointer type; nothing is called through them.
    LPHANDLER_FUNCTION handler = service_ctrl_handler;
    LPHANDLER_FUNCTION_EX handler_ex = service_ctrl_handler_ex;
    (void)handler;
    (void)handler_ex;
    LPSC_HANDLE none = NULL;
    (void)none;
    LPSERVICE_STATUS status = &service_status;
    LPSERVICE_STATUS_PROCESS process = NULL;
    LPSERVICE_DESCRIPTIONW description = NULL;
    LPSERVICE_TABLE_ENTRYW entries = table;
    SC_STATUS_TYPE level = SC_STATUS_PROCESS_INFO;
    (void)status;
    (void)process;
    (void)description;
    (void)entries;
    (void)level;
    if (argc > 1)
        install_service();
    else
        start_stop_remove_status();
    return ex != NULL;
}
