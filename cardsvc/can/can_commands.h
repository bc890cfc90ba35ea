// The CAN command family (type 3): settings, modes, bit timing, identifiers, termination,
// single frames, send and receive enables, events and callbacks of the MCP25625 devices,
// addressed by card, channel and slot or by CAN index; and get_channel_info (type 0).
#pragma once

#include "cardsvc/can/mcp25625.h"
#include "cardsvc/ipc/ipc_api.h"
#include "cardsvc/ipc/ipc_threads.h"

#include <cstddef>
#include <cstdint>

// Wire status bytes of this family beyond the shared ones.
constexpr uint8_t CAN_ERR_NO_DEVICE = 0x30;
constexpr uint8_t CAN_ERR_NOT_CAN_DEVICE = 0xAD;
constexpr uint8_t CAN_ERR_NOT_SPI_CHANNEL = 0xB7;

// get_can_recv_queue_by_index: the queue holds nothing.
constexpr int CAN_QUEUE_EMPTY = -63;

extern const ipc_cmd_entry can_cmd_table[];
extern const size_t can_cmd_table_size;

int get_channel_info(const uint8_t* request, IPC_API_OBJ* ipc, int slot);

// The per-client tables the send and receive threads read: slot 0..4 by `can_index`.
struct can_send_entry {
    uint8_t send_flag;
    int32_t send_times;
    int32_t send_delay; // milliseconds
    uint8_t send_data[8];
    // Set by the store, one more for every request: the send thread starts a series over
    // when it changes, however quickly the requests came.
    uint32_t generation;
};
// -209 for a slot above 4 or an index above 255, and nothing stored.
int store_can_send_entry(int client_slot, int can_index, const can_send_entry& entry);
int store_can_recv_enable(int client_slot, int can_index, uint32_t enable);
can_send_entry can_send_entry_of(int client_slot, int can_index);
uint32_t can_recv_enable_of(int client_slot, int can_index);

// Signals the client's CAN event of the device, if it asked for one, under the lock that
// also guards replacing and closing it: a handle is never signalled after it was closed.
void signal_can_client_event(Device_CAN_OBJ* device, int client_slot);

// The notification state of a device for one client slot. -209 for a slot above 4.
int set_event_pass_mode(Device_CAN_OBJ* device, int client_slot, int flag);
int set_callback_state(Device_CAN_OBJ* device, int client_slot, int flag);
// -63 and `out` untouched when the queue is empty.
int take_recv_queue(Device_CAN_OBJ* device, int client_slot, uint32_t* out);
// Appends an entry for the receive thread; false when the queue is full.
bool put_recv_queue(Device_CAN_OBJ* device, int client_slot, uint32_t entry);
