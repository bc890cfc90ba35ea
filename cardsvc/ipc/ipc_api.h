// The IPC server object: five client slots, each a pair of pipe instances (requests in,
// replies and service packets out) tied to one client process, and the connection thread
// that creates, matches, frees and re-arms them.
#pragma once

#include "cardsvc/card/objects.h"
#include "platform/win32.h"
#include "protocol/ipc_packet.h"
#include "cardsvc/card/log.h"

#include <atomic>
#include <cstdint>

constexpr int kApiSlotCount = 5;

constexpr int IPC_OBJ_NOT_READY = -205;

// Pipe states of a slot (both directions); any other value is the Win32 error of a failed
// read or write.
constexpr int PIPE_NO_INSTANCE = 0;
constexpr int PIPE_LISTEN = 1;
constexpr int PIPE_IN_SERVICE = 2;
constexpr int PIPE_DISCONNECT_REQUEST = 3;
constexpr int PIPE_CONNECTED_NO_INIT = 4; // outgoing only: init_cmd not sent yet

struct api_slot_obj {
    HANDLE recv_hd;
    HANDLE send_hd;
    // Atomic because the senders read the outgoing state without the send lock.
    std::atomic<int> ipc_io_recv_hd_state;
    std::atomic<int> ipc_io_send_hd_state;
    CRITICAL_SECTION recv_lock; // recv_hd, ipc_io_recv_hd_state
    CRITICAL_SECTION send_lock; // send_hd, ipc_io_send_hd_state, client_pid
    // Held around one packet's write and its retry, so that packets of several threads
    // reach the pipe whole and one after the other.
    CRITICAL_SECTION write_lock;
    uint32_t client_pid;
    // Counts the clients matched to the request pipe, so that the receive thread tells one
    // connection of the slot from the next.
    std::atomic<uint32_t> recv_conn_count;
    // Set by the receive thread from its check of recv_conn_count to the end of the read
    // that follows; the connection thread waits for it before it cuts a client.
    std::atomic<int> recv_reading;
};

struct IPC_API_OBJ {
    ::obj_header obj_header;
    CRITICAL_SECTION state_lock;
    int use_state;
    int use_count;

    // Written only by the connection thread; other threads may look.
    std::atomic<uint32_t> api_in_use[kApiSlotCount];
    api_slot_obj api_slot[kApiSlotCount];

    thread_ctrl_block conn_thd;
    thread_ctrl_block recv_thd;
    thread_ctrl_block send_thd;
    // Set when a slot's request pipe is matched, so that the receive thread starts waiting
    // for its requests at once.
    HANDLE recv_wake_hd;
    // Set when a slot's outgoing pipe has found its client, so that init_cmd goes out at
    // once.
    HANDLE send_wake_hd;

    // Service-wide: its low byte is the seq of every heartbeat, to any slot.
    std::atomic<uint32_t> heartbeat_count;
};

// nullptr when the record or one of its events cannot be made.
IPC_API_OBJ* create_ipc_api_obj();
// Closes the pipe instances and events; the threads must have ended.
void destroy_ipc_api_obj(IPC_API_OBJ* ipc);

// Slot operations: 0, or -209 for a slot index outside 0..4.
int get_api_client_pid(IPC_API_OBJ* ipc, int slot, uint32_t* pid);
int set_api_recv_hd(IPC_API_OBJ* ipc, int slot, HANDLE hd);
int set_api_recv_state(IPC_API_OBJ* ipc, int slot, int state);
int set_api_send_state(IPC_API_OBJ* ipc, int slot, int state);
int get_api_recv_state(IPC_API_OBJ* ipc, int slot, int* state);
int get_api_send_state(IPC_API_OBJ* ipc, int slot, int* state);
// Sets the slot's in-use flag; -209 also when it was already set.
int set_api_in_use(IPC_API_OBJ* ipc, int slot);

// Both pipes of the slot marked for disconnection; the connection thread frees the slot.
int request_api_disconnect(IPC_API_OBJ* ipc, int slot);

// The pipe's access list: any authenticated user reads and writes, the system account and
// administrators have full control.
extern const WCHAR kIpcPipeSddl[];

// A log record of the IPC object, its message formatted printf-style.
template <class... Args>
void ipc_log(IPC_API_OBJ* ipc, const char* section, const char* call, const char* format,
             Args... args) {
    char message[kLogMessageSize] = {};
    format_log_message(message, format, args...);
    write_log_record(call, message, &ipc->obj_header, section);
}

DWORD WINAPI _ipc_io_conn_thd(LPVOID param);
