/*
 * A ring buffer of event headers: a push goes in behind the newest one, a pop takes the one at
 * head, and count tells full from empty.
 */
#include "sim/models/events.h"

namespace sim {

void event_queue_init(EventQueue& q) {
    q = EventQueue{};
}

// The merged and dropped totals survive a clear; event_queue_init resets them.
void event_queue_clear(EventQueue& q) {
    q.head = 0;
    q.count = 0;
}

EventPush event_queue_push(EventQueue& q, uint32_t channel, uint32_t event) {
    if (event == 0)
        return EventPush::ignored;
    if (q.count < kEventQueueCapacity) {
        // With head 250 and count 10 the slot is 260 % 256 = 4.
        q.slots[(q.head + q.count) % kEventQueueCapacity] = EventHeader{channel, event};
        ++q.count;
        return EventPush::queued;
    }
    // Walks from the newest header back; i is decremented before the body runs, so the unsigned
    // index stops after 0.
    for (uint32_t i = q.count; i-- > 0;) {
        EventHeader& h = q.slots[(q.head + i) % kEventQueueCapacity];
        if (h.channel == channel) {
            h.event |= event;
            ++q.merged;
            return EventPush::merged;
        }
    }
    ++q.dropped;
    return EventPush::dropped;
}

EventHeader event_queue_pop(EventQueue& q) {
    if (q.count == 0)
        return EventHeader{0, 0};
    EventHeader h = q.slots[q.head];
    q.head = (q.head + 1) % kEventQueueCapacity;
    --q.count;
    return h;
}

void event_header_encode(const EventHeader& h, uint8_t out[8]) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(h.channel >> (8 * i));
        out[4 + i] = static_cast<uint8_t>(h.event >> (8 * i));
    }
}

} // namespace sim
