// The cards of the stand-in kernel driver: each card's configuration block chain and the
// register models of its channels, built from card descriptions, and the driver's
// requests run against them. Freestanding like the models (no exceptions, RTTI, OS calls;
// memory only while the cards are built, from the caller's allocator), so the same code
// runs in the driver and in tests on Linux next to the virtual card daemon.
//
// A request is answered as the daemon's control device answers it: the same buffer
// checks, the same address decoding (card_window.h) and the same error codes (Win32
// codes; the driver turns them into the status that the I/O manager turns back into them).
//
// The caller serialises requests (the driver holds one lock around each).
#pragma once

#include "sim/models/can_bus.h"
#include "sim/models/card_window.h"
#include "sim/models/chain.h"
#include "sim/models/events.h"
#include "sim/models/requests.h"
#include "sim/models/spi.h"

#include <cstddef>
#include <cstdint>

namespace krv {

inline constexpr uint32_t kMaxCards = 16;
inline constexpr uint32_t kMaxBuses = 16;
inline constexpr uint32_t kCardMemoryBytes = 0x100000;
inline constexpr uint32_t kCardIoBytes = 256;
inline constexpr uint32_t kMaxPorts = kMaxCards * sim::kMaxChannels;

// Control codes of the control device (device type 0x9C40, buffered, any access).
inline constexpr uint32_t kIoctlGetCardCount = 0x9C402400;
inline constexpr uint32_t kIoctlGetDriverVersion = 0x9C402410;
inline constexpr uint32_t kIoctlPopEventHeader = 0x9C402800;
inline constexpr uint32_t kIoctlInitCardEvent = 0x9C402804;
inline constexpr uint32_t kIoctlIoRead = 0x9C40280C;
inline constexpr uint32_t kIoctlIoWrite = 0x9C402810;
inline constexpr uint32_t kIoctlMemoryRead = 0x9C402814;
inline constexpr uint32_t kIoctlMemoryWrite = 0x9C402818;
// And of the serial ports.
inline constexpr uint32_t kIoctlSerialGetCaps = 0x9C403000;          // out: 1 byte
inline constexpr uint32_t kIoctlSerialGetInterfaceMode = 0x9C403004; // out: 1 byte
inline constexpr uint32_t kIoctlSerialSetInterfaceMode = 0x9C403008; // in: 1 byte
// Capability bits of a port: its channel's option flags 0, 1, 2 (transceivers), 4, 6, 7.
inline constexpr uint8_t kSerialCapsMask = 0xD7;

// Win32 codes of the answers.
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kGenFailure = 31;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kInsufficientBuffer = 122;

inline constexpr char kDriverVersion[] = "krvioctl 1.0.0";

using Model = sim::BlockModel;

struct Channel {
    uint8_t number;
    uint8_t type;
    uint8_t model; // Model
    uint8_t in_io; // 1: the block is in I/O space
    uint32_t base;
    uint32_t size;
    void* state; // the model's state, by `model`
};

struct Spi {
    sim::SpiController controller;
    sim::Mcp25625* chips[sim::kSpiMaxDevices];
    uint32_t bus_mask; // buses the channel's chips are on
};

struct Card {
    uint32_t index; // position + 1
    uint32_t chain_words;
    uint32_t* chain;
    uint32_t channel_total;
    Channel channels[sim::kMaxChannels];
    sim::EventQueue events;
    uint32_t unanswered; // accesses no register answered
};

struct Bus {
    uint32_t id; // the bus number of the descriptions
    sim::Mcp25625* chips[sim::kCanBusMaxNodes];
    sim::CanBus bus;
};

using sim::req_kind_count;
using sim::req_other;
using sim::RequestKind;

struct Faults {
    uint64_t fail_at; // number of the request (as counted in request_total) that fails
    uint32_t fail_at_error;
    uint32_t fail_code; // every request with this control code fails
    uint32_t fail_code_error;
    uint32_t delay_us; // every request waits this long before it runs (the driver waits)
};

struct Store {
    uint32_t card_count;
    Card cards[kMaxCards];
    uint32_t bus_count;
    Bus buses[kMaxBuses];
    Faults faults;
    uint64_t request_total;
    uint64_t requests[req_kind_count];
    uint64_t failed[req_kind_count];
};

// Zeroed memory of at least `bytes`, 16-aligned, or null; the store never frees it (the
// caller frees what it handed out when the store goes).
using Allocator = void* (*)(void* context, size_t bytes);
// Microseconds of a monotonic clock; called only by requests that reach the models.
using Clock = uint64_t (*)(void* context);

void store_init(Store& store);

enum class BuildResult : uint8_t {
    ok,
    too_many_cards,
    chain_too_long, // the chain does not fit in card memory
    bad_flash,      // the flash areas are not whole sectors within the flash
    block_outside,  // a channel's block leaves its window
    blocks_overlap, // a channel's block overlaps the chain or another block
    too_many_buses, // more CAN buses than kMaxBuses
    bus_full,       // more controllers on one bus than it takes
    out_of_memory,
};

// Adds a card at the next index. On failure the store is as before, but memory the
// allocator gave out may be lost to it.
BuildResult store_add_card(Store& store, const sim::CardDescription& card, Allocator alloc,
                           void* alloc_context);

// One request of the control device, counted and subject to the faults as the daemon's
// control device has them. `done`: bytes of the reply.
uint32_t store_request(Store& store, uint32_t code, const uint8_t* in, uint32_t in_size,
                       uint8_t* out, uint32_t out_size, uint32_t* done, Clock clock,
                       void* clock_context);

// The control interface of the virtual card, over one private request of the control
// device (not counted, never failed): what the world outside the card does to it, register
// access that is not a driver request, the faults and the counters. The input is an
// operation code and its arguments, little-endian 32-bit words, then any bytes:
//
//   op                     arguments                          reply
//   ctl_list               -                                  count, then per card: index,
//                                                             chain words, events queued,
//                                                             unanswered, channels, then per
//                                                             channel: number | type << 8 |
//                                                             in_io << 16, base, size
//   ctl_memory_read        card, offset, words                the words
//   ctl_memory_write       card, offset, words, the words     -
//   ctl_io_read            card, offset, length               the bytes
//   ctl_io_write           card, offset, length, the bytes    -
//   ctl_set_inputs         card, channel, levels, mask        -
//   ctl_queue_event        card, channel, bits                -
//   ctl_bus_attach         bus, bit rate, acknowledge         -
//   ctl_bus_detach         bus                                -
//   ctl_bus_stuffing       bus, 1 for the worst case          -
//   ctl_bus_dominant       bus, 1 to hold it dominant         -
//   ctl_can_send           bus, frame (below)                 -
//   ctl_can_receive        bus                                got, frame
//   ctl_chip_register      card, channel, slot, address       value
//   ctl_termination        card, channel, slot                on
//   ctl_flash_read         card, area, address, length        the bytes
//   ctl_fail_nth           n (low, high), error               -
//   ctl_fail_code          code, error                        -
//   ctl_delay              microseconds                       -
//   ctl_flash_busy         card, on                           -
//   ctl_spi_hang           card, channel, on                  -
//   ctl_spi_clock          card, channel, clock in Hz         -
//   ctl_clear_faults       -                                  -
//   ctl_counters           -                                  total, requests, failed (u64)
//   ctl_reset_counters     -                                  -
//
// A frame is id, extended | remote << 1 | dlc << 8, data bytes 0-3, data bytes 4-7.
inline constexpr uint32_t kIoctlControl = 0x9C402C00;
inline constexpr uint32_t kControlReplyBytes = 16384;

enum ControlOp : uint32_t {
    ctl_list = 1,
    ctl_memory_read,
    ctl_memory_write,
    ctl_io_read,
    ctl_io_write,
    ctl_set_inputs,
    ctl_queue_event,
    ctl_bus_attach,
    ctl_bus_detach,
    ctl_can_send,
    ctl_can_receive,
    ctl_chip_register,
    ctl_termination,
    ctl_flash_read,
    ctl_fail_nth,
    ctl_fail_code,
    ctl_delay,
    ctl_flash_busy,
    ctl_spi_hang,
    ctl_clear_faults,
    ctl_counters,
    ctl_reset_counters,
    ctl_spi_clock,
    ctl_bus_stuffing,
    ctl_bus_dominant,
};

// Why an operation was refused; the caller words the message.
enum class ControlResult : uint32_t {
    ok = 0,
    bad_request,   // unknown operation, or the input or output does not fit it
    no_card,       // argument 1
    no_channel,    // argument 2 of card argument 1
    wrong_type,    // the channel is of another type
    misaligned,    // a memory offset that is not a multiple of 4
    leaves_window, // the span leaves the card's memory or I/O window
    zero_event,    // event bits 0 mean "no event"
    queue_full,    // the card's event queue, or the bus's send queue
    no_bus,        // no CAN bus with that number
    no_bit_rate,   // a bus node needs a bit rate
    no_node,       // no node of the control interface on the bus
    no_chip,       // no MCP25625 in that slot
    no_flash,      // the card has no configuration channel
    flash_range,   // the range leaves the flash area
    counted_from_1,
};

ControlResult store_control(Store& store, const uint8_t* in, uint32_t in_size, uint8_t* out,
                            uint32_t out_size, uint32_t* done, Clock clock, void* clock_context);

// The serial ports: the UART channels of the cards in card order and channel order.
uint32_t store_port_count(const Store& store);
// The card index and channel number of port n; false past the last port.
bool store_port(const Store& store, uint32_t n, uint32_t* card_index, uint8_t* channel);
uint32_t store_serial_request(Store& store, uint32_t port, uint32_t code, const uint8_t* in,
                              uint32_t in_size, uint8_t* out, uint32_t out_size, uint32_t* done,
                              Clock clock, void* clock_context);

} // namespace krv
