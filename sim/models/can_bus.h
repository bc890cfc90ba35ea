// A virtual CAN bus joining MCP25625 chips (possibly of several cards) and one external node
// that the control interface uses to inject and capture frames. The bus moves only when its
// caller advances it to a point in time.
#pragma once

#include "sim/models/mcp25625.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace sim {

constexpr size_t kCanBusMaxNodes = 32;
constexpr size_t kCanQueueSize = 64;
// Bounds the work of one advance; an advance that reaches it drops the idle backlog.
constexpr size_t kCanMaxFramesPerAdvance = 512;

// A chip attached to the bus. `tag` is the owner's name for the chip (for example card,
// channel and device slot packed together); the bus only keeps it.
struct CanBusNode {
    uint32_t tag;
    uint8_t attached;
    uint8_t reserved[3];
};

struct CanTimedFrame {
    CanFrame frame;
    uint64_t time_us; // when it was queued to send, or when it ended on the bus
};

struct CanFrameQueue {
    uint32_t head;
    uint32_t count;
    CanTimedFrame items[kCanQueueSize];
};

// Stuff bits counted in a frame's time on the wire.
enum class CanStuffing : uint8_t {
    actual,    // those the frame's own bits need
    worst_case // one after every four bits, the most a frame can need
};

struct CanBusConfig {
    uint32_t external_bit_rate;    // bit/s of the external node; 0: it hears and sends nothing
    uint8_t external_acknowledges; // 1: the external node acknowledges frames it hears
    CanStuffing stuffing;
};

// A frame destroyed by an error frame: the error shows at the latest at the sixth bit (a
// stuff error), then error flag, the flags of the other nodes, delimiter and intermission.
constexpr uint32_t kCanErrorAttemptBits = 6 + 6 + 6 + 8 + 3;

struct CanBus {
    uint32_t node_count; // table entries in use, attached or not
    CanBusNode nodes[kCanBusMaxNodes];
    uint64_t busy_until_us; // end of the last frame on the wire
    uint32_t external_bit_rate;
    uint8_t external_acknowledges;
    CanStuffing stuffing;
    // A node holds the bus dominant (a stuck transmitter or a shorted bus): every frame
    // attempt meets a bit error, and no node sees the recessive bits bus-off recovery needs.
    uint8_t held_dominant;
    uint8_t reserved;
    uint16_t external_tec; // error counters of the external node
    uint16_t external_rec;
    uint32_t error_frames;        // attempts an error frame destroyed
    uint64_t recessive_from_us;   // start of the recessive bits that end the last frame
    CanFrameQueue external_tx;    // frames waiting to be sent by the external node
    CanFrameQueue external_rx;    // frames the external node heard
    uint32_t external_rx_dropped; // heard while external_rx was full
    uint32_t frames_delivered;    // acknowledged frames, for the control interface
};
static_assert(std::is_trivially_copyable_v<CanBus> && std::is_standard_layout_v<CanBus>);

void can_bus_init(CanBus& bus, const CanBusConfig& cfg);

// Adds a node to the table; returns its index, or -1 when the table is full.
int can_bus_attach(CanBus& bus, uint32_t tag);
// Takes a node off the bus; its index stays reserved. False for an unknown index.
bool can_bus_detach(CanBus& bus, size_t index);

// Queues a frame for the external node to send; false when the queue is full.
bool can_bus_external_send(CanBus& bus, const CanFrame& frame, uint64_t now_us);
// Takes the oldest frame the external node heard; false when there is none.
bool can_bus_external_receive(CanBus& bus, CanTimedFrame* out);
// Forgets the frames the external node has not sent (a frame nobody acknowledges would
// otherwise be retried for ever, as on a real bus). The external node also forgets them
// when it goes bus-off, and is error-active again at once.
void can_bus_external_clear(CanBus& bus);

// Holds the bus dominant from now_us on, or lets it go recessive at now_us.
void can_bus_hold_dominant(CanBus& bus, bool held, uint64_t now_us);

// Runs the bus up to now_us: every frame that has ended by then is delivered, in arbitration
// order. chips[i] is the chip of node i (null for a node whose chip is not present);
// chip_count may be smaller than node_count.
void can_bus_advance(CanBus& bus, Mcp25625* const* chips, size_t chip_count, uint64_t now_us);

// Bits a frame occupies on the wire, stuff bits and interframe space included.
uint32_t can_frame_bits(const CanFrame& f, CanStuffing stuffing);

} // namespace sim
