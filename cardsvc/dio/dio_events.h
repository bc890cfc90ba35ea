// How an input edge of a DIO channel reaches the clients: per client slot and line, a
// callback packet, a signalled named event, or an entry in a ring the client polls later;
// and the commands with which a client chooses the way and polls.
//
// The tables are part of the DIO channel record. The card event thread reads them while
// the receive thread changes them, so the per-line values are atomics; each ring has a
// lock of its own that is usable as soon as the channel record is value-initialised.
#pragma once

#include "platform/win32.h"
#include "protocol/payloads_dio.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr int kDioEventSlots = 5; // the client slots of the IPC server
constexpr int kDioEventLines = 32;
constexpr int kDioRingSize = 256;

constexpr int RING_EMPTY = -63;
constexpr int RING_FULL = -64;

// Pending events of one line for one slot: each entry holds 1 while it is pending.
struct dio_event_ring {
    std::mutex lock;
    int write_index; // 0..255
    int read_index;  // 0..255
    int pending;     // 0..256
    uint32_t entries[kDioRingSize];
};

struct dio_event_tables {
    std::atomic<uint8_t> event_registered[kDioEventSlots][kDioEventLines];
    // Swapped and signalled under the line's ring lock, so that the event thread never
    // signals a handle that the receive thread has just closed.
    std::atomic<HANDLE> event_handle[kDioEventSlots][kDioEventLines];
    std::atomic<uint8_t> callback_enabled[kDioEventSlots][kDioEventLines];
    dio_event_ring event_ring[kDioEventSlots][kDioEventLines];
};

// 0, RING_FULL, or -209 for a slot outside 0..4 or a position outside 0..31.
int ring_push(dio_event_tables* tables, int slot, int position);
// 0 with the taken entry in *value, RING_EMPTY, or -209 (slot or position out of range, or
// a negative count).
int ring_pop(dio_event_tables* tables, int slot, int position, uint32_t* value);

// Closes the named events the service still holds; for the release of the channel.
void release_dio_event_tables(dio_event_tables* tables);

struct ipc_cmd_entry;

// The handlers of the event commands, for the dispatcher.
extern const ipc_cmd_entry dio_event_cmd_table[];
extern const size_t dio_event_cmd_table_size;
