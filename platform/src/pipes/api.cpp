// The named pipe calls, and the client's CreateFileW on "\\.\Pipe\NAME" through the device
// opener registry.
#include "platform/src/files/devices.h"
#include "platform/src/core/wait.h"
#include "platform/src/pipes/ends.h"

#include <algorithm>
#include <chrono>

using namespace winsim;
using namespace winsim::pipes;

namespace {

// Counted in UTF-16 units. The prefix takes 9 of them, which leaves at most 247 for the pipe's own
// name.
constexpr DWORD kMaxNameLength = 256; // of the whole "\\.\pipe\..." name

// Folds A to Z only; other letters must match exactly.
bool lower_equal(char16_t a, char16_t b) {
    auto lower = [](char16_t c) {
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    return lower(a) == lower(b);
}

// The pipe's own name from "\\.\pipe\NAME"; false with ERROR_INVALID_NAME otherwise.
bool local_pipe_name(LPCWSTR full, std::u16string_view* name) {
    constexpr std::u16string_view kPrefix = u"\\\\.\\pipe\\";
    std::u16string_view s = full ? std::u16string_view(full) : std::u16string_view();
    // The length test comes first because std::equal reads as many units from s as the prefix has.
    // It is strict, so a bare prefix with no name is refused. The name handed back is a view into
    // the caller's string and lives no longer than that.
    if (s.size() <= kPrefix.size() || s.size() > kMaxNameLength ||
        !std::equal(kPrefix.begin(), kPrefix.end(), s.begin(), lower_equal)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    *name = s.substr(kPrefix.size());
    return true;
}

// Gives the pipe end behind a handle, or null with ERROR_INVALID_HANDLE set. The returned
// reference keeps the end alive during the call even if another thread closes the handle.
std::shared_ptr<PipeEnd> pipe_end(HANDLE h) {
    auto end = std::dynamic_pointer_cast<PipeEnd>(lookup_as<Object>(h, Kind::Pipe));
    if (!end)
        SetLastError(ERROR_INVALID_HANDLE);
    return end;
}

// Narrows pipe_end to server ends. A null from there passes through with its error intact, and the
// static cast is sound because is_server() has been checked.
std::shared_ptr<ServerEnd> server_end(HANDLE h) {
    auto end = pipe_end(h);
    if (end && !end->is_server()) {
        SetLastError(ERROR_INVALID_FUNCTION); // a server operation on a client's end
        return nullptr;
    }
    return std::static_pointer_cast<ServerEnd>(end);
}

std::shared_ptr<Object> open_client(const DeviceOpen& request, DWORD* error) {
    std::u16string_view name = std::u16string_view(request.name).substr(5); // after "Pipe\"
    if (name.empty()) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    // The client end is blocking, synchronous or overlapped; anything else is not built.
    if (request.disposition != OPEN_EXISTING) {
        *error = ERROR_CALL_NOT_IMPLEMENTED;
        return nullptr;
    }
    return ClientEnd::open(name, request.access, request.flags, error);
}

} // namespace

void winsim::register_pipe_devices() {
    register_device_prefix(u"Pipe\\", open_client);
}

// Validates in a fixed order (name, message mode, other flags, security) before ServerEnd::create
// is called, so a refused call creates no instance.
HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    std::u16string_view name;
    if (!local_pipe_name(lpName, &name))
        return INVALID_HANDLE_VALUE;
    constexpr DWORD kOpenBits = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_WRITE_THROUGH |
                                WRITE_DAC | WRITE_OWNER;
    constexpr DWORD kModeBits = PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS;
    // Tested ahead of the general mask, which would otherwise report these valid but unsupported
    // modes as ERROR_INVALID_PARAMETER.
    if (dwPipeMode & (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE)) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED); // byte pipes only
        return INVALID_HANDLE_VALUE;
    }
    // PIPE_ACCESS_DUPLEX is the inbound and outbound bits together, so a zero result means that no
    // direction was given.
    if ((dwOpenMode & PIPE_ACCESS_DUPLEX) == 0 || (dwOpenMode & ~kOpenBits) ||
        (dwPipeMode & ~kModeBits) || nMaxInstances == 0 ||
        nMaxInstances > PIPE_UNLIMITED_INSTANCES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Stays in force when the caller passes no attributes or attributes with a null descriptor.
    PipeAccess access = default_pipe_access();
    if (lpSecurityAttributes && lpSecurityAttributes->lpSecurityDescriptor &&
        !pipe_access_of(lpSecurityAttributes->lpSecurityDescriptor, &access))
        return INVALID_HANDLE_VALUE;
    auto end = ServerEnd::create(name, dwOpenMode, dwPipeMode, nMaxInstances, nOutBufferSize,
                                 nInBufferSize, nDefaultTimeOut, access);
    if (!end)
        return INVALID_HANDLE_VALUE;
    // Inbound data is what the server reads: PIPE_ACCESS_INBOUND alone gives a handle with
    // GENERIC_READ and without GENERIC_WRITE.
    DWORD handle_access = SYNCHRONIZE | (dwOpenMode & PIPE_ACCESS_INBOUND ? GENERIC_READ : 0) |
                          (dwOpenMode & PIPE_ACCESS_OUTBOUND ? GENERIC_WRITE : 0);
    HANDLE h = insert_handle(std::move(end), handle_access);
    // A null handle has to be turned into INVALID_HANDLE_VALUE, the failure value callers of this
    // function test for.
    if (!h)
        return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
    auto end = server_end(hNamedPipe);
    return end ? end->connect(lpOverlapped) : FALSE;
}

BOOL DisconnectNamedPipe(HANDLE hNamedPipe) {
    auto end = server_end(hNamedPipe);
    return end ? end->disconnect() : FALSE;
}

BOOL GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId) {
    if (!ClientProcessId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Takes either end of the pipe, unlike connect and disconnect, which need the server's.
    auto end = pipe_end(Pipe);
    return end ? end->client_process_id(ClientProcessId) : FALSE;
}

BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage) {
    auto end = pipe_end(hNamedPipe);
    if (!end)
        return FALSE;
    // Written before the peek, so it is 0 even when the peek fails.
    if (lpBytesLeftThisMessage)
        *lpBytesLeftThisMessage = 0; // byte pipes have no messages
    return end->peek(lpBuffer, nBufferSize, lpBytesRead, lpTotalBytesAvail);
}

// Waits until some instance of the pipe is listening. Each round runs under the table's lock: drop
// the instances of dead processes, look for a listening one, then sleep unlocked until the listen
// word changes or a time slice ends. TRUE reserves nothing, so another client may take the
// instance before the caller opens it.
BOOL WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut) {
    std::u16string_view name;
    if (!local_pipe_name(lpNamedPipeName, &name))
        return FALSE;
    std::shared_ptr<Table> table = Table::open(name, false);
    if (!table) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    using Clock = std::chrono::steady_clock;
    TableGuard g(*table);
    TableLayout* t = table->layout();
    // The default is the one stored in the pipe's table, read under the lock.
    DWORD timeout = nTimeOut == NMPWAIT_USE_DEFAULT_WAIT ? t->default_timeout : nTimeOut;
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        // Must precede the tests below, or instances of a dead server would still count as live or
        // listening.
        table->reclaim_dead_locked();
        if (t->live == 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        for (const Record& r : t->records)
            if (r.state == kListening)
                return TRUE;
        // An endless wait gets a constant 100 here, so it can't reach the timeout below; end is
        // then unused.
        long long left =
            timeout == NMPWAIT_WAIT_FOREVER
                ? 100
                : std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        // Checked after the records, so even a wait that has run out gets a last look.
        if (left <= 0) {
            SetLastError(ERROR_SEM_TIMEOUT);
            return FALSE;
        }
        // Instances of a dead server go without a wake-up: look again at least this often.
        std::atomic<uint32_t>* word = &t->listen_word;
        // Read while the lock is still held: a server that starts to listen after the unlock
        // changes the word from the value in seen, so that the change isn't slept through.
        uint32_t seen = word->load(std::memory_order_acquire);
        table->unlock();
        // Sleeps for the time left but at most 100 ms: 250 ms left gives slices of about 100, 100
        // and 50.
        sleep_on_words(&word, &seen, 1,
                       Deadline::after_ms(static_cast<DWORD>(std::min(left, 100LL))));
        // The loop's next round reads the table, and the guard unlocks it on return, so the lock
        // must be held again here.
        table->lock();
    }
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    if (!lookup_handle(hFile).obj)
        return FALSE;
    if (!lpOverlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!HasOverlappedIoCompleted(lpOverlapped) && bWait && lpOverlapped->hEvent &&
        WaitForSingleObject(lpOverlapped->hEvent, INFINITE) != WAIT_OBJECT_0)
        return FALSE;
    // Without an event only the handle could be waited on, and a pipe connect that is
    // pending in non-blocking mode never completes: report it as incomplete.
    if (!HasOverlappedIoCompleted(lpOverlapped)) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    if (lpNumberOfBytesTransferred)
        *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    if (lpOverlapped->Internal != 0) {
        SetLastError(error_of_status(static_cast<DWORD>(lpOverlapped->Internal)));
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIo(HANDLE hFile) {
    HandleEntry e = lookup_handle(hFile);
    if (!e.obj)
        return FALSE;
    if (e.obj->kind() == Kind::Pipe)
        cancel_pending(static_cast<const PipeEnd*>(e.obj.get()));
    return TRUE;
}

BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout) {
    auto end = pipe_end(hNamedPipe);
    if (!end)
        return FALSE;
    // Byte pipes on this machine only: the collection settings belong to remote clients.
    if (lpMaxCollectionCount || lpCollectDataTimeout ||
        (lpMode && (*lpMode & ~static_cast<DWORD>(PIPE_NOWAIT)))) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }
    if (lpMode)
        end->set_blocking((*lpMode & PIPE_NOWAIT) == 0);
    return TRUE;
}
