// The traffic of the IPC server: the receive thread that reads one request per slot and
// pass and runs its handler, the send thread with init_cmd and heartbeats, the one way a
// packet leaves the service, and the start and stop of the three IPC threads.
#pragma once

#include "cardsvc/ipc/ipc_api.h"

#include <cstdint>
#include <ctime>
#include <vector>

struct SERVICE_CTRL_OBJ;

constexpr int SEND_SHORT_WRITE = -41;
constexpr int SEND_PIPE_NOT_USABLE = -42;
// How long a packet that did not fit the client's full pipe waits for room before the
// client is given up.
constexpr ULONGLONG kIpcSendStallMs = 200;

// A command handler: the whole request (header and payload, zero-filled up to the end of
// the receive buffer, so a payload shorter than its command expects reads as zeros), the
// IPC object and the slot. It answers through io_send_return_cmd; its result is not used.
typedef int (*ipc_cmd_handler)(const uint8_t* request, IPC_API_OBJ* ipc, int slot);

struct ipc_cmd_entry {
    uint8_t type;
    uint8_t cmd;
    ipc_cmd_handler handler;
};

// The handler of a type and cmd, or nullptr for an undefined command.
ipc_cmd_handler find_ipc_handler(uint8_t type, uint8_t cmd);

// Writes one packet to the slot's outgoing pipe, whole and unmixed with the packets of
// other threads. 0 (also when the write failed: the error is then the slot's outgoing
// state), -42 when the outgoing pipe is not usable, -41 when the packet could not be
// written whole, -209 for a slot outside 0..4.
int io_send_return_cmd(IPC_API_OBJ* ipc, int slot, const uint8_t* packet, DWORD length);

// The receive thread's view of one slot between passes: a packet whose payload is still
// arriving, or the payload of a packet whose data_len did not fit, which is skipped and
// never read as requests. Both belong to one connection of the slot, and each lasts at
// most kIpcPayloadWaitMs from its header.
//
// The thread sleeps until a request comes: each slot in service has an overlapped read
// pending into `inbox` while the thread waits, and what it brought is read first, before
// the pipe, by the pass that follows.
struct recv_slot {
    uint32_t conn;
    std::vector<uint8_t> packet; // header and payload so far, while a payload is arriving
    DWORD have;                  // payload bytes in packet
    clock_t since;               // when the header of the packet read or skipped came
    DWORD skip;                  // bytes of a refused packet's payload still to skip

    api_slot_obj* owner;          // the slot read for; nullptr for a bare pipe
    HANDLE hd;                    // the request pipe the pass reads
    std::vector<uint8_t> arrived; // bytes the waiting read brought, not read yet
    std::vector<uint8_t> inbox;   // the waiting read's buffer
    OVERLAPPED wait_over;         // the waiting read (its event is waited on)
    HANDLE wait_hd;               // the pipe it is pending on; nullptr when none is
    OVERLAPPED now_over;          // a read of what is there now, cancelled when nothing is
    bool busy;                    // bytes were read in this pass: another follows at once
};

// After a header with bad sync bytes: `header` holds the `have` bytes read so far (at
// most 12). Discards input of the slot's pipe until a header with good sync bytes fills
// the first 12 bytes: 1 then; 0 when the pipe has nothing more now; the negated Win32
// error of a failed read.
int clear_io_recv_garbage_and_get_header(recv_slot* rs, uint8_t* header, DWORD have);

// One pass of the receive thread over one slot: one packet, if one is there, read (its
// payload perhaps over several passes), resynchronised and handled. `rs` is the slot's state
// from the pass before; `buffer` holds kIpcPacketBufferSize bytes.
void receive_from_slot(IPC_API_OBJ* ipc, int slot, recv_slot* rs, uint8_t* buffer);

DWORD WINAPI _ipc_api_recv_thd(LPVOID param);
DWORD WINAPI _ipc_api_send_thd(LPVOID param);

// 0, -222 when the thread runs, -221 when it cannot be made.
int CreateAPIConnThd(IPC_API_OBJ* ipc);
int CreateAPIRecvThd(SERVICE_CTRL_OBJ* ctrl);
int CreateAPISendThd(SERVICE_CTRL_OBJ* ctrl);
// 0 once the thread has ended, -223 when it is not running, -224 when a stop is under way.
int CloseIOConnThd(IPC_API_OBJ* ipc);
int CloseIORecvThd(IPC_API_OBJ* ipc);
int CloseIOSendThd(IPC_API_OBJ* ipc);
