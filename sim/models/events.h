// The card's event queue: the interrupt sources of a card (its DIO channels) push one
// event header per interrupt, and the event-header request of the driver pops them in the
// order they were raised. Also the access status that every register model of the card
// answers with.
#pragma once

#include <cstdint>
#include <type_traits>

namespace sim {

// What a register access of any card model answers. A bad offset or width is the
// caller's mistake and is reported, never acted upon.
enum class RegStatus : uint8_t {
    ok = 0,
    no_such_register = 1, // nothing answers at that offset (or the span leaves the block)
    bad_width = 2,        // the block only takes accesses of another width
};

// One header as the driver hands it out: the channel number on the card and the event
// bits of that channel (for a DIO channel bit n is IO position n). All zero means "no
// event pending", so a header with event bits 0 is never queued.
struct EventHeader {
    uint32_t channel;
    uint32_t event;
};

// The card buffers this many interrupts; the service takes at most one per card every
// 10 ms, so a burst of inputs can fill it.
inline constexpr uint32_t kEventQueueCapacity = 256;

// When the queue is full, a new header is folded (OR) into the newest queued header of
// the same channel, so every IO that saw an edge is still reported, only the number of
// edges is lost; with no header of that channel queued, the new one is dropped. Both
// cases are counted for the control interface.
struct EventQueue {
    EventHeader slots[kEventQueueCapacity];
    uint32_t head;  // index of the oldest header
    uint32_t count; // headers queued
    uint32_t merged;
    uint32_t dropped;
};
static_assert(std::is_trivially_copyable_v<EventQueue>);
static_assert(std::is_standard_layout_v<EventQueue>);

enum class EventPush : uint8_t { queued, merged, dropped, ignored };

void event_queue_init(EventQueue& q);
// Also what the card does when the driver (re)initialises its event delivery.
void event_queue_clear(EventQueue& q);
EventPush event_queue_push(EventQueue& q, uint32_t channel, uint32_t event);
// The oldest header, or the all-zero header when nothing is pending.
EventHeader event_queue_pop(EventQueue& q);
// The 8 bytes of the event-header reply, little-endian.
void event_header_encode(const EventHeader& h, uint8_t out[8]);

} // namespace sim
