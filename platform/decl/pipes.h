// Named pipes, overlapped results and string security descriptors (Linux declarations),
// written from Microsoft's documentation so that a call compiles the same way against the
// real SDK. Byte pipes only: the message type and read mode fail with
// ERROR_CALL_NOT_IMPLEMENTED.
#pragma once

#include "platform/decl/types.h"

// dwOpenMode of CreateNamedPipeW (FILE_FLAG_OVERLAPPED and FILE_FLAG_WRITE_THROUGH are the
// file flags of files.h).
#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u

// dwPipeMode.
#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000u
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008u

#define PIPE_UNLIMITED_INSTANCES 255u

// nTimeOut of WaitNamedPipeW.
#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000u
#define NMPWAIT_NOWAIT 0x00000001u
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu

HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);
BOOL DisconnectNamedPipe(HANDLE hNamedPipe);
BOOL GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId);
BOOL WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut);
BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout);
BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);
#define CreateNamedPipe CreateNamedPipeW
#define WaitNamedPipe WaitNamedPipeW

// Overlapped I/O. On a blocking server end opened with FILE_FLAG_OVERLAPPED a connect
// without a client and a read without data stay pending (ERROR_IO_PENDING) until a client
// or data comes, the client goes, the server disconnects or CancelIo; in non-blocking mode
// a connect is never completed. GetOverlappedResult reports ERROR_IO_INCOMPLETE for an
// operation that is still pending.
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
BOOL CancelIo(HANDLE hFile);
// The completing thread stores Internal last, with release order: a look that sees it done
// sees the rest of the record filled in.
#define HasOverlappedIoCompleted(lpOverlapped)                                                     \
    (((DWORD)__atomic_load_n(&(lpOverlapped)->Internal, __ATOMIC_ACQUIRE)) != STATUS_PENDING)

// Security descriptors from their string form (sddl.h). The descriptor is opaque here and
// is freed with LocalFree.
typedef PVOID PSECURITY_DESCRIPTOR;
#define SDDL_REVISION_1 1
#define SDDL_REVISION SDDL_REVISION_1
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize);
#define ConvertStringSecurityDescriptorToSecurityDescriptor                                        \
    ConvertStringSecurityDescriptorToSecurityDescriptorW

// Frees memory the layer hands out for the caller to free (a converted security
// descriptor); NULL on success, the block itself on failure.
HLOCAL LocalFree(HLOCAL hMem);
