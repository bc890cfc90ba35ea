// The files calls as the system makes them: the driver's control device and its requests,
// the log file through the C runtime's shared open with its rotation, plain files and
// debug output. Compiled against both the SDK and the Linux declarations; never run.
#include "platform/win32.h"

#include <stdio.h>
#include <string.h>

namespace {

// These helpers send a request to a control device, append records to a size-limited log, copy a
// file and exercise folder operations, and files_calls runs them in turn. A missing device comes
// back as NULL, which makes the caller skip the request. Each helper opens and closes its own
// files, so they share no state beyond the file system; the device handle is the exception, as the
// caller closes it.
HANDLE open_control_device() {
    HANDLE h = CreateFileW(TEXT("\\\\.\\KRVioCtl"), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
        return NULL;
    return h;
}

// Returns 0 only when the reply fills the buffer exactly, -1 when the byte count differs, and
// otherwise the Win32 error code.
int memory_read(HANDLE device, DWORD code, unsigned char* request, DWORD request_size,
                unsigned char* reply, DWORD reply_size) {
    DWORD returned = 0;
    if (!DeviceIoControl(device, code, request, request_size, reply, reply_size, &returned, NULL))
        return static_cast<int>(GetLastError());
    return returned == reply_size ? 0 : -1;
}

void write_record(const char* log_path, const char* name, const char* message) {
    FILE* log = _fsopen(log_path, "a+", _SH_DENYNO);
    if (log == NULL)
        return;
    // ftell gives the file size only once the position is at the end.
    fseek(log, 0, SEEK_END);
    long size = ftell(log);
    // The limit is 500 * 1024 * 1024 bytes; rotation looks at the last half of that, 250 * 1024 *
    // 1024.
    if (size >= 524288000L) {
        FILE* tmp = _fsopen("Temp.txt", "a+", _SH_DENYNO);
        if (tmp != NULL) {
            char line[1024];
            int copying = 0;
            // The seek can land in the middle of a record, so lines are dropped until a separator
            // line appears. The kept part then starts on a record boundary; with no separator,
            // nothing is copied.
            fseek(log, -262144000L, SEEK_END);
            while (fgets(line, sizeof line, log) != NULL) {
                if (strcmp(line, "------------------------\n") == 0)
                    copying = 1;
                if (copying) {
                    fputs(line, tmp);
                    fflush(tmp);
                }
            }
            fclose(tmp);
        }
        // The log is closed before it is deleted and replaced, because an open runtime stream
        // blocks deletion on Windows. The delete must come before the move, since MoveFileA does
        // not overwrite an existing file.
        fclose(log);
        DeleteFileA(log_path);
        MoveFileA("Temp.txt", log_path);
        log = _fsopen(log_path, "a+", _SH_DENYNO);
        if (log == NULL) {
            printf("Fail to open file: %s\n", log_path);
            return;
        }
    }
    fprintf(log, "File Name:\t%s\n", name);
    fflush(log);
    fprintf(log, "Message:\t%s\n", message);
    fflush(log);
    fclose(log);
}

FILE* open_wide(const WCHAR* path) {
    return _wfsopen(path, TEXT("rb"), _SH_DENYWR);
}

bool copy_firmware(const WCHAR* from, const WCHAR* to) {
    HANDLE in = CreateFileW(from, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (in == INVALID_HANDLE_VALUE)
        return false;
    DWORD high = 0;
    DWORD size = GetFileSize(in, &high);
    // INVALID_FILE_SIZE can also be the genuine low half of a large size, so only the last error
    // tells failure apart.
    if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
        return false;
    LARGE_INTEGER size_ex;
    GetFileSizeEx(in, &size_ex);
    HANDLE out =
        CreateFileW(to, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (out == INVALID_HANDLE_VALUE) {
        CloseHandle(in);
        return GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_ACCESS_DENIED;
    }
    // CREATE_ALWAYS sets this error even on success when it replaces an existing file, so it is
    // not a failure here.
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        SetFilePointer(out, 0, NULL, FILE_BEGIN);
    unsigned char buf[4096];
    DWORD got = 0, put = 0;
    // End of file is a successful read of 0 bytes, so both conditions are needed. A 10000-byte
    // file arrives as 4096, 4096, 1808 and then 0.
    while (ReadFile(in, buf, sizeof buf, &got, NULL) && got > 0)
        WriteFile(out, buf, got, &put, NULL);
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    // On a synchronous handle the zeroed OVERLAPPED makes this read start at offset 0 instead of
    // the current position.
    ReadFile(in, buf, 16, &got, &at);
    LARGE_INTEGER zero, now;
    zero.QuadPart = 0;
    SetFilePointerEx(out, zero, &now, FILE_END);
    SetFilePointer(out, 0, NULL, FILE_CURRENT);
    FlushFileBuffers(out);
    CloseHandle(out);
    CloseHandle(in);
    return true;
}

void folders() {
    WCHAR cwd[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
    // A result of MAX_PATH or more is the size required, and cwd then holds no usable path.
    if (n == 0 || n >= MAX_PATH)
        return;
    if (!CreateDirectoryW(TEXT("C:\\Program Files (x86)\\KARVO"), NULL) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
        return;
    DWORD attributes = GetFileAttributesW(TEXT("C:\\Program Files (x86)\\KARVO"));
    // A plain file of the same name also gives ERROR_ALREADY_EXISTS above, so the attributes
    // confirm that it is a directory.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return;
    SetCurrentDirectoryW(cwd);
    HANDLE h = CreateFileW(TEXT("x.tmp"), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
        h = CreateFileW(TEXT("x.tmp"), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_ALWAYS, 0, NULL);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    // TRUNCATE_EXISTING needs write access and a file that already exists, which is why it follows
    // the creating opens.
    h = CreateFileW(TEXT("x.tmp"), GENERIC_WRITE, 0, NULL, TRUNCATE_EXISTING, 0, NULL);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    MoveFileW(TEXT("x.tmp"), TEXT("y.tmp"));
    DeleteFileW(TEXT("y.tmp"));
    OutputDebugStringW(TEXT("folders done\n"));
    OutputDebugStringA("folders done\n");
}

} // namespace

void files_calls() {
    HANDLE device = open_control_device();
    unsigned char request[16] = {0}, reply[16];
    if (device != NULL) {
        memory_read(device, 0x222000, request, sizeof request, reply, sizeof reply);
        CloseHandle(device);
    }
    write_record("C:\\Program Files (x86)\\KARVO\\IoExpansionCard\\pcie_io_card_log.txt", "test",
                 "Start");
    FILE* f = open_wide(TEXT("C:\\fw.bin"));
    if (f)
        fclose(f);
    copy_firmware(TEXT("C:\\fw.bin"), TEXT("C:\\fw.bak"));
    folders();
}
