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

struct Store {
    uint32_t card_count;
    Card cards[kMaxCards];
    uint32_t bus_count;
    Bus buses[kMaxBuses];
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

// One request of the control device. `done`: bytes of the reply.
uint32_t store_request(Store& store, uint32_t code, const uint8_t* in, uint32_t in_size,
                       uint8_t* out, uint32_t out_size, uint32_t* done, Clock clock,
                       void* clock_context);

// The serial ports: the UART channels of the cards in card order and channel order.
uint32_t store_port_count(const Store& store);
// The card index and channel number of port n; false past the last port.
bool store_port(const Store& store, uint32_t n, uint32_t* card_index, uint8_t* channel);
uint32_t store_serial_request(Store& store, uint32_t port, uint32_t code, const uint8_t* in,
                              uint32_t in_size, uint8_t* out, uint32_t out_size, uint32_t* done,
                              Clock clock, void* clock_context);

} // namespace krv
