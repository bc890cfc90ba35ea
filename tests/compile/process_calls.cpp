// The process calls as the system makes them: the service's own path as its image path,
// starting the installed copy, the Windows version for the start-up record, the command
// line and the environment. Compiled against both the SDK and the Linux declarations;
// never run.
#include "platform/win32.h"

#include <stdio.h>
#include <string.h>

namespace {

// The image path: the executable's path in double quotes.
bool image_path(WCHAR* out, DWORD size) {
    WCHAR path[1024];
    DWORD n = GetModuleFileNameW(NULL, path, 1024);
    // GetModuleFileNameW returns 0 on failure and the full buffer size, 1024, when the path had to
    // be cut, so a usable length lies between 1 and 1023.
    if (n == 0 || n >= 1024 || GetLastError() == ERROR_INSUFFICIENT_BUFFER)
        return false;
    // The result needs n characters, two quotes and a terminator: a path of 20 characters takes
    // 23.
    if (n + 3 > size)
        return false;
    out[0] = '"';
    for (DWORD i = 0; i < n; ++i)
        out[i + 1] = path[i];
    out[n + 1] = '"';
    out[n + 2] = 0;
    return true;
}

int start_application(WCHAR* file) {
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof si);
    memset(&pi, 0, sizeof pi);
    // The size goes in after the memset, which would otherwise wipe it out.
    si.cb = sizeof si;
    if (!CreateProcessW(file, NULL, NULL, NULL, FALSE, NORMAL_PRIORITY_CLASS, NULL, NULL, &si,
                        &pi)) {
        printf("Create process failed! error code:%d\n", static_cast<int>(GetLastError()));
        return -1;
    }
    printf("Create process succeed!\n");
    // CreateProcessW may write into its command line, so it gets a writable array rather than a
    // literal.
    WCHAR line[] = TEXT("cardsvc.exe status");
    STARTUPINFOW quiet;
    memset(&quiet, 0, sizeof quiet);
    quiet.cb = sizeof quiet;
    PROCESS_INFORMATION child;
    if (CreateProcessW(NULL, line, NULL, NULL, FALSE, NORMAL_PRIORITY_CLASS | CREATE_NO_WINDOW,
                       NULL, TEXT("C:\\"), &quiet, &child)) {
        DWORD code = 0;
        // The exit code is printed if the child ends within five seconds. STILL_ACTIVE is what a
        // running process reports, so that value is not taken for a real code.
        if (WaitForSingleObject(child.hProcess, 5000) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(child.hProcess, &code) && code != STILL_ACTIVE)
            printf("exit %lu pid %lu\n", static_cast<unsigned long>(code),
                   static_cast<unsigned long>(child.dwProcessId));
        // Closing these handles gives up the caller's references; it does not end the process.
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

// Asks twice, in the short and the extended form. On a workstation the second text replaces the
// first, for example "OS ver :6.1 sp 1" over "OS ver :6.1"; on a server the shorter one stays.
void version_record(char* message, size_t size) {
    OSVERSIONINFOW version;
    memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    if (GetVersionExW(&version))
        snprintf(message, size, "OS ver :%d.%d", static_cast<int>(version.dwMajorVersion),
                 static_cast<int>(version.dwMinorVersion));
    OSVERSIONINFOEXW ex;
    memset(&ex, 0, sizeof ex);
    ex.dwOSVersionInfoSize = sizeof ex;
    if (GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)) &&
        ex.dwPlatformId == VER_PLATFORM_WIN32_NT && ex.wProductType == VER_NT_WORKSTATION)
        snprintf(message, size, "OS ver :%d.%d sp %d", static_cast<int>(ex.dwMajorVersion),
                 static_cast<int>(ex.dwMinorVersion), static_cast<int>(ex.wServicePackMajor));
}

} // namespace

int process_calls() {
    WCHAR image[1100];
    if (!image_path(image, 1100))
        ExitProcess(1);
    WCHAR installed[] = TEXT("C:\\Program Files (x86)\\KARVO\\IoExpansionCard\\cardsvc.exe");
    char message[512];
    version_record(message, sizeof message);
    LPWSTR line = GetCommandLineW();
    WCHAR value[64];
    if (GetEnvironmentVariableW(TEXT("WINSIM_ROOT"), value, 64) == 0 &&
        GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        SetEnvironmentVariableW(TEXT("WINSIM_ROOT"), line);
    // A NULL value deletes the variable, so it is gone whichever way the test above went.
    SetEnvironmentVariableW(TEXT("WINSIM_ROOT"), NULL);
    return start_application(installed);
}
