// The named pipe calls as the system makes them: the service's server instances with their
// access list and connect polling, non-blocking reads and writes, and a client's wait,
// open and blocking I/O. Compiled against both the SDK and the Linux declarations; never
// run.
#include "platform/win32.h"

namespace {

// One function plays both ends of a named pipe: it creates server instances, polls for a client,
// tries non-blocking I/O, then opens the same pipe as a client. This helper makes the non-blocking
// duplex end, with up to five instances and 8192-byte buffers. The server end must exist before
// the client part runs, since waiting for a pipe name with no instance fails at once.
HANDLE create_service_pipe(LPCWSTR name, LPSECURITY_ATTRIBUTES sa) {
    return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, 5, 8192, 8192, 10,
                            sa);
}

} // namespace

int pipes_calls_sample() {
    PSECURITY_DESCRIPTOR sd = NULL;
    ULONG sd_size = 0;
    // The converted descriptor is allocated by the system and must be released with LocalFree.
    // That happens only after the pipes are created, because sa points to it until then.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            TEXT("D:(A;OICI;GRGW;;;AU)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)"), SDDL_REVISION_1, &sd,
            &sd_size))
        return -1;
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof(sa);
    sa.lpSecurityDescriptor = sd;
    sa.bInheritHandle = FALSE;

    HANDLE send = create_service_pipe(TEXT("\\\\.\\Pipe\\IO_Card_send_dll"), &sa);
    HANDLE recv = CreateNamedPipe(
        _T("\\\\.\\Pipe\\IO_Card_recv_dll"), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 0, 0, 0, NULL);
    HANDLE out =
        CreateNamedPipeW(TEXT("\\\\.\\pipe\\out"), PIPE_ACCESS_OUTBOUND,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_ACCEPT_REMOTE_CLIENTS, 1,
                         512, 512, 0, NULL);
    LocalFree(sd);
    if (send == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());

    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    ULONG pid = 0;
    DWORD n = 0;
    // In PIPE_NOWAIT mode the connect call returns at once, and a zero result need not be a
    // failure. ERROR_PIPE_LISTENING means no client yet, ERROR_PIPE_CONNECTED that one is already
    // attached, and ERROR_NO_DATA that a client has closed its end.
    if (ConnectNamedPipe(send, &ov)) {
        GetNamedPipeClientProcessId(send, &pid);
    } else {
        DWORD e = GetLastError();
        if (e == ERROR_PIPE_LISTENING && WaitForSingleObject(ov.hEvent, 1000) == WAIT_OBJECT_0 &&
            GetOverlappedResult(send, &ov, &n, TRUE))
            GetNamedPipeClientProcessId(send, &pid);
        else if (e == ERROR_PIPE_CONNECTED || e == ERROR_NO_DATA || e == ERROR_IO_PENDING)
            GetNamedPipeClientProcessId(send, &pid);
    }
    BOOL done = HasOverlappedIoCompleted(&ov);
    ResetEvent(ov.hEvent);
    CancelIo(send);

    unsigned char header[12] = {0x11, 0, 0, 0xAA, 1, 0, 0, 0, 0, 0, 0, 0};
    if (!WriteFile(send, header, 12, &n, NULL)) {
        DWORD e = GetLastError();
        // These errors mean the client end is gone or unattached; disconnecting lets the instance
        // accept another client.
        if (e == ERROR_NO_DATA || e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED)
            DisconnectNamedPipe(send);
    }
    if (!ReadFile(send, header, 12, &n, &ov) && GetLastError() == ERROR_PIPE_LISTENING)
        n = 0;
    DWORD avail = 0, left = 0;
    // Peeking leaves the data in the pipe. avail receives the total waiting, while left stays 0
    // for a byte-type pipe.
    PeekNamedPipe(send, header, sizeof(header), &n, &avail, &left);
    FlushFileBuffers(send);

    // The client's side.
    BOOL ready = WaitNamedPipeW(TEXT("\\\\.\\Pipe\\IO_Card_send_dll"), 100) ||
                 WaitNamedPipe(TEXT("\\\\.\\Pipe\\IO_Card_send_dll"), NMPWAIT_USE_DEFAULT_WAIT) ||
                 WaitNamedPipeW(TEXT("\\\\.\\Pipe\\IO_Card_send_dll"), NMPWAIT_WAIT_FOREVER) ||
                 WaitNamedPipeW(TEXT("\\\\.\\Pipe\\IO_Card_send_dll"), NMPWAIT_NOWAIT);
    // The waits above run left to right and stop at the first that succeeds, so the longer ones
    // are reached only after earlier failures.
    if (!ready && (GetLastError() == ERROR_SEM_TIMEOUT || GetLastError() == ERROR_FILE_NOT_FOUND))
        ready = FALSE;
    HANDLE client = CreateFileW(TEXT("\\\\.\\Pipe\\IO_Card_send_dll"), GENERIC_READ | GENERIC_WRITE,
                                0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    // A successful wait does not reserve the instance, so another client can take it first and the
    // open can still report ERROR_PIPE_BUSY.
    if (client == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY)
        ready = FALSE;
    // The client handle is opened without FILE_FLAG_OVERLAPPED and is in blocking mode, so on a
    // connected pipe this read waits for data, unlike the server's.
    ReadFile(client, header, 12, &n, NULL);
    WriteFile(client, header, 12, &n, NULL);

    CloseHandle(client);
    CloseHandle(ov.hEvent);
    CloseHandle(out);
    CloseHandle(recv);
    CloseHandle(send);
    return static_cast<int>(pid + n + avail + left + sd_size) + done + ready;
}
