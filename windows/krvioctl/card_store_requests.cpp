#include "windows/krvioctl/card_store.h"

#include "sim/models/card_window.h"
#include "sim/models/le.h"
#include "sim/models/uart.h"
#include "windows/krvioctl/card_store_access.h"

namespace krv {
namespace {

using sim::load_le;
using sim::store_le;

constexpr uint32_t kIoRequestBytes = 268;
constexpr uint32_t kIoDataBytes = 256;
constexpr uint32_t kMemRequestBytes = 16396;
constexpr uint32_t kMemDataBytes = 16384;

struct Shape {
    uint32_t code;
    uint32_t in;
    uint32_t out;
};

constexpr Shape kShapes[] = {
    {kIoctlGetCardCount, 0, 4},
    {kIoctlGetDriverVersion, 0, 64},
    {kIoctlPopEventHeader, 4, 8},
    {kIoctlInitCardEvent, 4, 0},
    {kIoctlIoRead, kIoRequestBytes, kIoDataBytes},
    {kIoctlIoWrite, kIoRequestBytes, 0},
    {kIoctlMemoryRead, kMemRequestBytes, kMemDataBytes},
    {kIoctlMemoryWrite, kMemRequestBytes, 0},
};

uint32_t execute(Store& store, uint32_t code, const uint8_t* in, uint8_t* out, uint32_t* done,
                 Clock clock, void* clock_context);

} // namespace

uint32_t store_request(Store& store, uint32_t code, const uint8_t* in, uint32_t in_size,
                       uint8_t* out, uint32_t out_size, uint32_t* done, Clock clock,
                       void* clock_context) {
    *done = 0;
    const Shape* shape = nullptr;
    for (const Shape& s : kShapes)
        if (s.code == code)
            shape = &s;
    uint32_t kind = shape ? static_cast<uint32_t>(shape - kShapes) : req_other;
    uint64_t number = ++store.request_total;
    ++store.requests[kind];
    uint32_t error = kOk;
    // Buffers as a buffered driver checks them: the input is the request's record, the
    // output large enough for the reply.
    if (!shape)
        error = kInvalidFunction;
    else if (in_size != shape->in)
        error = kInvalidParameter;
    else if (out_size < shape->out)
        error = kInsufficientBuffer;
    else if (store.faults.fail_at == number) {
        store.faults.fail_at = 0;
        error = store.faults.fail_at_error;
    } else if (store.faults.fail_code == code)
        error = store.faults.fail_code_error;
    else
        error = execute(store, code, in, out, done, clock, clock_context);
    if (error != kOk) {
        *done = 0;
        ++store.failed[kind];
    }
    return error;
}

namespace {

uint32_t execute(Store& store, uint32_t code, const uint8_t* in, uint8_t* out, uint32_t* done,
                 Clock clock, void* clock_context) {
    if (code == kIoctlGetCardCount) {
        store_le(out, store.card_count);
        *done = 4;
        return kOk;
    }
    if (code == kIoctlGetDriverVersion) {
        for (uint32_t i = 0; i < 64; ++i)
            out[i] = i < sizeof kDriverVersion ? static_cast<uint8_t>(kDriverVersion[i]) : 0;
        *done = 64;
        return kOk;
    }
    Card* card = find_card(store, load_le(in));
    if (!card)
        return kInvalidParameter;
    if (code == kIoctlPopEventHeader) {
        sim::event_header_encode(sim::event_queue_pop(card->events), out);
        *done = 8;
        return kOk;
    }
    if (code == kIoctlInitCardEvent) {
        sim::event_queue_clear(card->events);
        return kOk;
    }
    uint32_t offset = load_le(in + 4);
    uint32_t count = load_le(in + 8);
    const uint8_t* data = in + 12;
    bool io = code == kIoctlIoRead || code == kIoctlIoWrite;
    if (io ? count > kCardIoBytes || offset > kCardIoBytes - count
           // The card's memory is read and written in whole, aligned 32-bit words.
           : offset % 4 != 0 || count > kMemDataBytes / 4 ||
                 uint64_t{offset} + uint64_t{count} * 4 > kCardMemoryBytes)
        return kInvalidParameter;
    uint64_t now = clock(clock_context);
    StoreAccess access{store};
    switch (code) {
    case kIoctlIoRead:
        sim::window_io_span(access, *card, offset, out, nullptr, count, now);
        *done = count;
        break;
    case kIoctlIoWrite:
        sim::window_io_span(access, *card, offset, nullptr, data, count, now);
        break;
    case kIoctlMemoryRead:
        sim::window_memory_read(access, *card, offset, out, count, now);
        *done = count * 4;
        break;
    default: // kIoctlMemoryWrite
        sim::window_memory_write(access, *card, offset, data, count, now);
        break;
    }
    return kOk;
}

} // namespace

uint32_t store_port_count(const Store& store) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < store.card_count; ++i)
        for (uint32_t c = 0; c < store.cards[i].channel_total; ++c)
            if (store.cards[i].channels[c].model == static_cast<uint8_t>(Model::uart))
                ++n;
    return n;
}

bool store_port(const Store& store, uint32_t n, uint32_t* card_index, uint8_t* channel) {
    for (uint32_t i = 0; i < store.card_count; ++i) {
        const Card& card = store.cards[i];
        for (uint32_t c = 0; c < card.channel_total; ++c) {
            if (card.channels[c].model != static_cast<uint8_t>(Model::uart))
                continue;
            if (n-- == 0) {
                *card_index = card.index;
                *channel = card.channels[c].number;
                return true;
            }
        }
    }
    return false;
}

uint32_t store_serial_request(Store& store, uint32_t port, uint32_t code, const uint8_t* in,
                              uint32_t in_size, uint8_t* out, uint32_t out_size, uint32_t* done,
                              Clock clock, void* clock_context) {
    *done = 0;
    const bool set = code == kIoctlSerialSetInterfaceMode;
    if (code != kIoctlSerialGetCaps && code != kIoctlSerialGetInterfaceMode && !set)
        return kInvalidFunction;
    if (set ? in_size < 1 : out_size < 1)
        return kInsufficientBuffer;
    uint32_t index = 0;
    uint8_t number = 0;
    if (!store_port(store, port, &index, &number))
        return kGenFailure;
    Card& card = *find_card(store, index);
    Channel& ch = *card_channel(card, number);
    const uint32_t reg = ch.base + sim::uart_interface;
    if (code == kIoctlSerialGetCaps) {
        const auto& uart = *static_cast<const sim::UartState*>(ch.state);
        out[0] = static_cast<uint8_t>(uart.config.option_bits & kSerialCapsMask);
        *done = 1;
    } else if (code == kIoctlSerialGetInterfaceMode) {
        StoreAccess access{store};
        sim::window_io_span(access, card, reg, out, nullptr, 1, clock(clock_context));
        *done = 1;
    } else {
        StoreAccess access{store};
        sim::window_io_span(access, card, reg, nullptr, in, 1, clock(clock_context));
    }
    return kOk;
}

} // namespace krv
