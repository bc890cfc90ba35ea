#include "cardsvc/service/verbs.h"

#include "cardsvc/card/log.h"

#include <cstdio>
#include <cstring>

const WCHAR kServiceName[] = TEXT("KARVO PCIE IO Expansion Control");
const WCHAR kServiceDescription[] = TEXT("PCIE-IO Expansion control service");
const WCHAR kInstallPathKey[] = TEXT("SOFTWARE\\KARVO\\IOExpansionCard");

SERVICE_STATUS service_status;

namespace {

constexpr int kVerbBytes = 20;

// Each group of records of a verb gets a header of its own.
void verb_record(const char* call, const char* message, const char* section) {
    obj_header header;
    init_obj_header(&header, "test");
    write_log_record(call, message, &header, section);
}

SC_HANDLE open_manager() {
    return OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
}

// Opens the manager and the service and reads its status into service_status; false (and
// nothing open) on any failure.
bool open_and_query(SC_HANDLE* scm, SC_HANDLE* svc) {
    *scm = open_manager();
    if (!*scm)
        return false;
    *svc = OpenServiceW(*scm, kServiceName, SERVICE_ALL_ACCESS);
    if (!*svc) {
        CloseServiceHandle(*scm);
        return false;
    }
    if (!QueryServiceStatus(*svc, &service_status)) {
        CloseServiceHandle(*svc);
        CloseServiceHandle(*scm);
        return false;
    }
    return true;
}

void close_both(SC_HANDLE svc, SC_HANDLE scm) {
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
}

// The program folder that holds the log file, made as the installer makes it: each missing
// folder of the log file's path in turn.
void create_program_folder() {
    WCHAR path[512] = {};
    MultiByteToWideChar(CP_ACP, 0, default_log_path, -1, path, 512);
    for (WCHAR* p = path + 3; *p; ++p)
        if (*p == TEXT('\\')) {
            *p = 0;
            CreateDirectoryW(path, nullptr);
            *p = TEXT('\\');
        }
}

} // namespace

void svc_install_service() {
    create_program_folder();
    bool exists = false;
    if (SC_HANDLE probe = open_manager()) {
        if (SC_HANDLE svc = OpenServiceW(probe, kServiceName, SERVICE_QUERY_CONFIG)) {
            CloseServiceHandle(svc);
            exists = true;
        }
        CloseServiceHandle(probe);
    }
    if (exists)
        printf("#INFO  : service already exist :%d\n", static_cast<int>(GetLastError()));

    SC_HANDLE scm = open_manager();
    if (!scm)
        return;
    WCHAR module[1024] = {};
    GetModuleFileNameW(nullptr, module, 1024);
    WCHAR image[1030] = {};
    _snwprintf_s(image, 1030, _TRUNCATE, TEXT("\"%s\""), module);
    SC_HANDLE svc =
        CreateServiceW(scm, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image,
                       nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!svc) {
        CloseServiceHandle(scm);
        return;
    }
    SERVICE_DESCRIPTIONW description;
    description.lpDescription = const_cast<LPWSTR>(kServiceDescription);
    ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &description);
    close_both(svc, scm);
    printf("#INFO  : install service ok \n");
}

void svc_start_service() {
    SC_HANDLE scm = open_manager();
    if (!scm) {
        printf("#ERROR  : open SCManger failed\n");
        return;
    }
    SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
    if (!svc) {
        printf("#ERROR  : open service failed \n");
        CloseServiceHandle(scm);
        return;
    }
    QueryServiceStatus(svc, &service_status);
    if (service_status.dwCurrentState == SERVICE_STOPPED) {
        if (StartServiceW(svc, 0, nullptr) == TRUE)
            printf("#INFO  : service start success\n");
        else
            printf("#INFO  : SERVICE START FAIL %d\n", static_cast<int>(GetLastError()));
    } else if (service_status.dwCurrentState == SERVICE_RUNNING) {
        printf("#INFO  : service is running\n");
    }
    close_both(svc, scm);
}

namespace {

// The install directory from the registry; false when none is recorded.
bool get_install_path(WCHAR* path, DWORD path_bytes) {
    HKEY key = nullptr;
    LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstallPathKey, 0, KEY_ALL_ACCESS, &key);
    if (opened == ERROR_FILE_NOT_FOUND) {
        // A new key has no Path value yet, so the lookup fails either way.
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstallPathKey, 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            printf("first create fail\n");
        else
            RegCloseKey(key);
        return false;
    }
    if (opened != ERROR_SUCCESS)
        return false;
    DWORD size = path_bytes;
    DWORD type = 0;
    LSTATUS read =
        RegQueryValueExW(key, TEXT("Path"), nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    return read == ERROR_SUCCESS;
}

} // namespace

int svc_start_application() {
    // 520 bytes of value and room for a terminator the value may lack.
    WCHAR dir[261] = {};
    if (!get_install_path(dir, 520)) {
        printf("get install path failed!\n");
        return -1;
    }
    WCHAR app[300] = {};
    _snwprintf_s(app, 300, _TRUNCATE, TEXT("%s\\cardsvc.exe"), dir);
    STARTUPINFOW si;
    std::memset(&si, 0, sizeof si);
    si.cb = 68;
    PROCESS_INFORMATION pi;
    std::memset(&pi, 0, sizeof pi);
    if (CreateProcessW(app, nullptr, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr,
                       nullptr, &si, &pi)) {
        printf("Create process succeed!\n");
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    } else {
        printf("Create process failed! error code:%d\n", static_cast<int>(GetLastError()));
    }
    return 0;
}

void svc_stop_service() {
    SC_HANDLE scm = nullptr;
    SC_HANDLE svc = nullptr;
    if (!open_and_query(&scm, &svc))
        return;
    if (service_status.dwCurrentState == SERVICE_STOPPED) {
        printf("#INFO  : service already stop\n");
        close_both(svc, scm);
        return;
    }
    char message[kLogMessageSize] = {};
    format_log_message(message, "srv_init_thd_state :%d", 0);
    verb_record("srv_init_thd_state", message, "svc_stop_service");
    if (!ControlService(svc, SERVICE_CONTROL_STOP, &service_status)) {
        printf("#ERROR  : stop service failed \n");
        close_both(svc, scm);
        return;
    }
    close_both(svc, scm);
    printf("#INFO  : stop service ok \n");
}

void svc_remove_service() {
    SC_HANDLE scm = nullptr;
    SC_HANDLE svc = nullptr;
    if (!open_and_query(&scm, &svc))
        return;
    if (service_status.dwCurrentState == SERVICE_STOPPED) {
        printf("#INFO  : service already stop\n");
    } else if (ControlService(svc, SERVICE_CONTROL_STOP, &service_status)) {
        printf("#INFO  : stop service ok\n");
    } else {
        printf("#ERROR  : stop service failed \n");
    }
    Sleep(500);
    if (!DeleteService(svc)) {
        printf("#ERROR  : delete service failed :%d \n", static_cast<int>(GetLastError()));
        close_both(svc, scm);
        return;
    }
    close_both(svc, scm);
    printf("#INFO  : remove service ok \n");
}

void svc_get_service_status() {
    SC_HANDLE scm = nullptr;
    SC_HANDLE svc = nullptr;
    if (!open_and_query(&scm, &svc))
        return;
    switch (service_status.dwCurrentState) {
    case SERVICE_STOPPED:
        printf("#INFO  : status is SERVICE_STOPPED\n");
        break;
    case SERVICE_RUNNING:
        printf("#INFO  : status is SERVICE_RUNNING\n");
        break;
    case SERVICE_START_PENDING:
        printf("#INFO  : status is SERVICE_START_PENDING\n");
        break;
    case SERVICE_STOP_PENDING:
        printf("#INFO  : status is SERVICE_STOP_PENDING\n");
        break;
    default:
        break;
    }
    close_both(svc, scm);
}

int run_verb(const WCHAR* verb) {
    // Only the first 20 bytes of the verb take part in the comparison.
    char word[kVerbBytes + 1] = {};
    int length = static_cast<int>(wcslen(verb));
    WideCharToMultiByte(CP_ACP, 0, verb, length < kVerbBytes ? length : kVerbBytes, word,
                        kVerbBytes, nullptr, nullptr);
    const char* section = "_tmain";
    if (std::strcmp(word, "install") == 0) {
        printf("install io expansion service\n");
        svc_install_service();
        Sleep(1500);
    } else if (std::strcmp(word, "start") == 0) {
        verb_record("svc_stop_service", "Start", section);
        svc_start_service();
        verb_record("svc_stop_service", "Finish", section);
        Sleep(100);
    } else if (std::strcmp(word, "startap") == 0) {
        verb_record("svc_stop_service", "Start", section);
        if (svc_start_application() != 0)
            return -1;
        verb_record("svc_stop_service", "Finish", section);
        Sleep(100);
    } else if (std::strcmp(word, "stop") == 0) {
        verb_record("svc_stop_service", "Start", section);
        svc_stop_service();
        verb_record("svc_stop_service", "Finish", section);
    } else if (std::strcmp(word, "remove") == 0) {
        verb_record("svc_remove_service", "Start", section);
        svc_remove_service();
        verb_record("svc_remove_service", "Finish", section);
    } else if (std::strcmp(word, "status") == 0) {
        verb_record("svc_get_service_status", "Start", section);
        svc_get_service_status();
        verb_record("svc_get_service_status", "Finish", section);
    } else {
        printf("#ERROR : parameter error!\n");
        verb_record("error parameter", "error parameter", section);
    }
    return 0;
}
