// Overlapped pipe operations left pending (a connect or a read on a blocking server end
// opened with FILE_FLAG_OVERLAPPED), and the one thread of the process that completes
// them when their instance changes. Internal.
#pragma once

#include "platform/win32.h"

#include <memory>

namespace winsim::pipes {

class PipeEnd;

enum class PendingKind { Connect, Read };

// What a look at a pending operation found: not done yet, or done with an NTSTATUS and a
// byte count.
struct PendingLook {
    bool done = false;
    DWORD status = 0;
    DWORD transferred = 0;
};

// The name of the completer's thread, which stays for the life of the process once an
// operation has been left pending: so that a look at a process's threads can tell it from
// the program's own (at most 15 characters).
constexpr char kCompleterThreadName[] = "winsim-pipe-io";

// NTSTATUS values of completed operations that GetOverlappedResult turns into errors.
constexpr DWORD kStatusPipeBroken = 0xC000014Bu;
constexpr DWORD kStatusPipeDisconnected = 0xC00000B0u;
constexpr DWORD kStatusCancelled = 0xC0000120u;

// Hands the operation to the completer, which completes it (its OVERLAPPED filled in and
// its event set) once the end's state allows. The caller holds no lock of the end's table.
void add_pending(const std::shared_ptr<PipeEnd>& end, PendingKind kind, void* buffer, DWORD size,
                 OVERLAPPED* overlapped);

// Cancels the pending operations on the end that the calling thread issued, as CancelIo
// does. Those of an end whose last handle has closed are cancelled by the completer.
void cancel_pending(const PipeEnd* end);

// Completes the pending reads on the end with kStatusPipeDisconnected, as a disconnect
// does at once: none of them may take bytes of the instance's next client.
void fail_pending_reads(const PipeEnd* end);

// The Win32 error of a completion status.
DWORD error_of_status(DWORD status);

} // namespace winsim::pipes
