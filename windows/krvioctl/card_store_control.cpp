#include "windows/krvioctl/card_store.h"

#include "sim/models/card_window.h"
#include "sim/models/dio.h"
#include "sim/models/flash.h"
#include "sim/models/le.h"
#include "sim/models/mcp25625.h"
#include "windows/krvioctl/card_store_access.h"

namespace krv {
namespace {

using sim::load_le;
using sim::store_le;

constexpr uint32_t kControlMaxArgs = 5;

// The arguments of a control operation and the room of its reply. The arguments are
// copied first: the driver's reply may overwrite the request (one buffer for both), and
// the operations with data in the request reply with none.
struct ControlCall {
    const uint8_t* in;
    uint32_t in_size;
    uint8_t* out;
    uint32_t out_size;
    uint32_t* done;
    uint32_t args[kControlMaxArgs];

    uint32_t arg(uint32_t n) const { return args[n]; }
    // The bytes after `words` arguments.
    const uint8_t* bytes(uint32_t words) const { return in + 4 * (1 + words); }
    uint32_t bytes_size(uint32_t words) const { return in_size - 4 * (1 + words); }
    bool room(uint32_t bytes) const { return out_size >= bytes; }
    void put(uint32_t v) {
        store_le(out + *done, v);
        *done += 4;
    }
};

ControlResult channel_of(Store& store, uint32_t index, uint32_t number, Model model, Card** card,
                         Channel** channel) {
    *card = find_card(store, index);
    if (!*card)
        return ControlResult::no_card;
    *channel = card_channel(**card, number);
    if (!*channel)
        return ControlResult::no_channel;
    if ((*channel)->model != static_cast<uint8_t>(model))
        return ControlResult::wrong_type;
    return ControlResult::ok;
}

Bus* find_bus(Store& store, uint32_t id) {
    for (uint32_t b = 0; b < store.bus_count; ++b)
        if (store.buses[b].id == id)
            return &store.buses[b];
    return nullptr;
}

sim::FlashState* card_flash(Card& card) {
    for (uint32_t c = 0; c < card.channel_total; ++c)
        if (card.channels[c].model == static_cast<uint8_t>(Model::flash))
            return static_cast<sim::FlashState*>(card.channels[c].state);
    return nullptr;
}

ControlResult list(Store& store, ControlCall& c) {
    c.put(store.card_count);
    for (uint32_t i = 0; i < store.card_count; ++i) {
        const Card& card = store.cards[i];
        if (!c.room(*c.done + 20 + 12 * card.channel_total))
            return ControlResult::bad_request;
        c.put(card.index);
        c.put(card.chain_words);
        c.put(card.events.count);
        c.put(card.unanswered);
        c.put(card.channel_total);
        for (uint32_t k = 0; k < card.channel_total; ++k) {
            const Channel& ch = card.channels[k];
            c.put(uint32_t{ch.number} | uint32_t{ch.type} << 8 | uint32_t{ch.in_io} << 16);
            c.put(ch.base);
            c.put(ch.size);
        }
    }
    return ControlResult::ok;
}

ControlResult registers(Store& store, uint32_t op, ControlCall& c, uint64_t now) {
    Card* card = find_card(store, c.arg(0));
    if (!card)
        return ControlResult::no_card;
    uint32_t offset = c.arg(1), count = c.arg(2);
    bool memory = op == ctl_memory_read || op == ctl_memory_write;
    bool write = op == ctl_memory_write || op == ctl_io_write;
    uint64_t bytes = memory ? uint64_t{count} * 4 : count;
    if (memory && offset % 4 != 0)
        return ControlResult::misaligned;
    if (uint64_t{offset} + bytes > (memory ? kCardMemoryBytes : kCardIoBytes))
        return ControlResult::leaves_window;
    if (write ? c.bytes_size(3) != bytes : !c.room(static_cast<uint32_t>(bytes)))
        return ControlResult::bad_request;
    StoreAccess access{store};
    if (op == ctl_memory_read)
        sim::window_memory_read(access, *card, offset, c.out, count, now);
    else if (op == ctl_memory_write)
        sim::window_memory_write(access, *card, offset, c.bytes(3), count, now);
    else if (op == ctl_io_read)
        sim::window_io_span(access, *card, offset, c.out, nullptr, count, now);
    else
        sim::window_io_span(access, *card, offset, nullptr, c.bytes(3), count, now);
    *c.done = write ? 0 : static_cast<uint32_t>(bytes);
    return ControlResult::ok;
}

ControlResult bus_op(Store& store, uint32_t op, ControlCall& c, uint64_t now) {
    Bus* bus = find_bus(store, c.arg(0));
    if (!bus)
        return ControlResult::no_bus;
    switch (op) {
    case ctl_bus_attach:
        if (c.arg(1) == 0)
            return ControlResult::no_bit_rate;
        advance_bus(*bus, now);
        bus->bus.external_bit_rate = c.arg(1);
        bus->bus.external_acknowledges = c.arg(2) ? 1 : 0;
        return ControlResult::ok;
    case ctl_bus_detach:
        advance_bus(*bus, now);
        bus->bus.external_bit_rate = 0;
        bus->bus.external_acknowledges = 0;
        sim::can_bus_external_clear(bus->bus);
        return ControlResult::ok;
    case ctl_bus_stuffing:
        advance_bus(*bus, now);
        bus->bus.stuffing = c.arg(1) ? sim::CanStuffing::worst_case : sim::CanStuffing::actual;
        return ControlResult::ok;
    case ctl_bus_dominant:
        advance_bus(*bus, now);
        sim::can_bus_hold_dominant(bus->bus, c.arg(1) != 0, now);
        return ControlResult::ok;
    case ctl_can_send: {
        if (bus->bus.external_bit_rate == 0)
            return ControlResult::no_node;
        sim::CanFrame f{};
        f.id = c.arg(1);
        f.extended = c.arg(2) & 1;
        f.remote = (c.arg(2) >> 1) & 1;
        f.dlc = static_cast<uint8_t>((c.arg(2) >> 8) & 0x0F);
        for (uint32_t k = 0; k < 8; ++k)
            f.data[k] = static_cast<uint8_t>(c.arg(3 + k / 4) >> (8 * (k % 4)));
        advance_bus(*bus, now);
        return sim::can_bus_external_send(bus->bus, f, now) ? ControlResult::ok
                                                            : ControlResult::queue_full;
    }
    default: { // ctl_can_receive
        if (!c.room(20))
            return ControlResult::bad_request;
        advance_bus(*bus, now);
        sim::CanTimedFrame t{};
        bool got = sim::can_bus_external_receive(bus->bus, &t);
        const sim::CanFrame& f = t.frame;
        c.put(got ? 1 : 0);
        c.put(f.id);
        c.put(uint32_t{f.extended} | uint32_t{f.remote} << 1 | uint32_t{f.dlc} << 8);
        for (uint32_t w = 0; w < 2; ++w)
            c.put(load_le(f.data + 4 * w));
        return ControlResult::ok;
    }
    }
}

ControlResult spi_op(Store& store, uint32_t op, ControlCall& c, uint64_t now) {
    Card* card;
    Channel* ch;
    if (ControlResult r = channel_of(store, c.arg(0), c.arg(1), Model::spi, &card, &ch);
        r != ControlResult::ok)
        return r;
    Spi& spi = *static_cast<Spi*>(ch->state);
    if (op == ctl_spi_hang) {
        sim::spi_set_never_complete(spi.controller, c.arg(2) != 0);
        return ControlResult::ok;
    }
    if (op == ctl_spi_clock) {
        sim::spi_set_clock(spi.controller, c.arg(2));
        return ControlResult::ok;
    }
    if (!c.room(4))
        return ControlResult::bad_request;
    uint32_t slot = c.arg(2);
    if (op == ctl_termination) {
        c.put(sim::spi_termination(spi.controller, slot) ? 1 : 0);
        return ControlResult::ok;
    }
    if (slot >= sim::kSpiMaxDevices || !spi.chips[slot])
        return ControlResult::no_chip;
    advance_buses(store, spi.bus_mask, now);
    c.put(sim::mcp25625_peek(*spi.chips[slot], static_cast<uint8_t>(c.arg(3))));
    return ControlResult::ok;
}

ControlResult flash_op(Store& store, uint32_t op, ControlCall& c, uint64_t now) {
    Card* card = find_card(store, c.arg(0));
    if (!card)
        return ControlResult::no_card;
    sim::FlashState* flash = card_flash(*card);
    if (!flash)
        return ControlResult::no_flash;
    if (op == ctl_flash_busy) {
        sim::flash_set_keep_busy(*flash, c.arg(1) != 0, now);
        return ControlResult::ok;
    }
    uint32_t length = c.arg(3);
    if (!c.room(length))
        return ControlResult::bad_request;
    sim::flash_advance(*flash, now);
    if (!sim::flash_content_read(*flash, static_cast<uint8_t>(c.arg(1)), c.arg(2), c.out, length))
        return ControlResult::flash_range;
    *c.done = length;
    return ControlResult::ok;
}

// Arguments each operation takes, by its code.
constexpr uint8_t kControlArgs[] = {0, 0, 3, 3, 3, 3, 4, 3, 3, 1, 5, 1, 4,
                                    3, 4, 3, 2, 1, 2, 3, 0, 0, 0, 3, 2, 2};
// The last operation: every code up to it has its count above.
constexpr uint32_t kLastControlOp = ctl_bus_dominant;
static_assert(sizeof kControlArgs == kLastControlOp + 1);

} // namespace

ControlResult store_control(Store& store, const uint8_t* in, uint32_t in_size, uint8_t* out,
                            uint32_t out_size, uint32_t* done, Clock clock, void* clock_context) {
    *done = 0;
    if (!in || in_size < 4)
        return ControlResult::bad_request;
    uint32_t op = load_le(in);
    if (op < ctl_list || op > kLastControlOp || in_size < 4 * (1u + kControlArgs[op]) ||
        (out_size && !out))
        return ControlResult::bad_request;
    ControlCall c{in, in_size, out, out_size, done, {}};
    for (uint32_t n = 0; n < kControlArgs[op]; ++n)
        c.args[n] = load_le(in + 4 * (1 + n));
    uint64_t now = clock(clock_context);
    switch (op) {
    case ctl_list:
        return c.room(4) ? list(store, c) : ControlResult::bad_request;
    case ctl_memory_read:
    case ctl_memory_write:
    case ctl_io_read:
    case ctl_io_write:
        return registers(store, op, c, now);
    case ctl_set_inputs: {
        Card* card;
        Channel* ch;
        if (ControlResult r = channel_of(store, c.arg(0), c.arg(1), Model::dio, &card, &ch);
            r != ControlResult::ok)
            return r;
        sim::dio_set_inputs(*static_cast<sim::DioState*>(ch->state), card->events, c.arg(2),
                            c.arg(3), now);
        return ControlResult::ok;
    }
    case ctl_queue_event: {
        Card* card = find_card(store, c.arg(0));
        if (!card)
            return ControlResult::no_card;
        if (c.arg(2) == 0)
            return ControlResult::zero_event;
        return sim::event_queue_push(card->events, c.arg(1), c.arg(2)) == sim::EventPush::dropped
                   ? ControlResult::queue_full
                   : ControlResult::ok;
    }
    case ctl_bus_attach:
    case ctl_bus_detach:
    case ctl_bus_stuffing:
    case ctl_bus_dominant:
    case ctl_can_send:
    case ctl_can_receive:
        return bus_op(store, op, c, now);
    case ctl_chip_register:
    case ctl_termination:
    case ctl_spi_hang:
    case ctl_spi_clock:
        return spi_op(store, op, c, now);
    case ctl_flash_read:
    case ctl_flash_busy:
        return flash_op(store, op, c, now);
    case ctl_fail_nth: {
        uint64_t n = c.arg(0) | uint64_t{c.arg(1)} << 32;
        if (n == 0)
            return ControlResult::counted_from_1;
        store.faults.fail_at_error = c.arg(2);
        store.faults.fail_at = store.request_total + n;
        return ControlResult::ok;
    }
    case ctl_fail_code:
        store.faults.fail_code_error = c.arg(1);
        store.faults.fail_code = c.arg(0);
        return ControlResult::ok;
    case ctl_delay:
        store.faults.delay_us = c.arg(0);
        return ControlResult::ok;
    case ctl_clear_faults:
        store.faults.fail_at = 0;
        store.faults.fail_code = 0;
        store.faults.delay_us = 0;
        for (uint32_t i = 0; i < store.card_count; ++i) {
            Card& card = store.cards[i];
            for (uint32_t k = 0; k < card.channel_total; ++k) {
                Channel& ch = card.channels[k];
                if (ch.model == static_cast<uint8_t>(Model::flash))
                    sim::flash_set_keep_busy(*static_cast<sim::FlashState*>(ch.state), false, now);
                if (ch.model == static_cast<uint8_t>(Model::spi))
                    sim::spi_set_never_complete(static_cast<Spi*>(ch.state)->controller, false);
            }
        }
        return ControlResult::ok;
    case ctl_counters: {
        if (!c.room(8 * (1 + 2 * req_kind_count)))
            return ControlResult::bad_request;
        auto put64 = [&](uint64_t v) {
            c.put(static_cast<uint32_t>(v));
            c.put(static_cast<uint32_t>(v >> 32));
        };
        put64(store.request_total);
        for (uint32_t k = 0; k < req_kind_count; ++k)
            put64(store.requests[k]);
        for (uint32_t k = 0; k < req_kind_count; ++k)
            put64(store.failed[k]);
        return ControlResult::ok;
    }
    default: // ctl_reset_counters
        for (uint32_t k = 0; k < req_kind_count; ++k)
            store.requests[k] = store.failed[k] = 0;
        return ControlResult::ok;
    }
}

} // namespace krv
