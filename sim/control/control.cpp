#include "sim/control/control.h"

#include "platform/src/core/machine_root.h"
#include "platform/win32.h"
#include "sim/segment/card_access.h"

#include <cstdio>

namespace sim {
namespace {

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

std::string no_card(uint32_t card) {
    return "no card " + std::to_string(card);
}

// Matches the bus's id, not its position in the table, and returns a pointer into the segment
// itself, so callers change the shared bus through it. Null when no bus has the id.
SegBus* find_bus(const Segment& seg, uint32_t id) {
    SegHeader& h = seg.header();
    for (uint32_t b = 0; b < h.bus_count; ++b)
        if (h.buses[b].id == id)
            return &h.buses[b];
    return nullptr;
}

// Checks card, then channel, then model, and names the first that fails. The two pointers may be
// used only after "": with an unknown card *channel is not even written. No lock is held here, so
// callers take the card's or bus's lock before they touch the state behind the channel.
std::string channel_of(const Segment& seg, uint32_t card_index, uint32_t number, SegModel model,
                       SegCard** card, SegChannel** channel) {
    *card = segment_card(seg, card_index);
    if (!*card)
        return no_card(card_index);
    *channel = card_channel(**card, number);
    if (!*channel)
        return "card " + std::to_string(card_index) + " has no channel " + std::to_string(number);
    if ((*channel)->model != static_cast<uint8_t>(model))
        return "channel " + std::to_string(number) + " of card " + std::to_string(card_index) +
               " is of another type";
    return "";
}

// Zero words pass at an aligned offset up to and including the end of the window. The messages are
// the ones the driver-side control also gives.
std::string memory_span(uint32_t offset, uint64_t words) {
    if (offset % 4 != 0)
        return "memory offset " + hex(offset) + " is not a multiple of 4";
    // The count is 64 bits wide, so the sum cannot wrap at 32 bits: offset 0xFFFFFFFC with 1 word
    // gives 0x100000000 and is refused, where a 32-bit sum would give 0 and pass.
    if (offset + words * 4 > kCardMemoryBytes)
        return "memory span leaves the card's window of " + hex(kCardMemoryBytes) + " bytes";
    return "";
}

// Like memory_span but counted in bytes and without an alignment rule. The 64-bit length again
// keeps the sum from wrapping.
std::string io_span(uint32_t offset, uint64_t length) {
    if (offset + length > kCardIoBytes)
        return "I/O span leaves the card's window of " + std::to_string(kCardIoBytes) + " bytes";
    return "";
}

} // namespace

// Returns null if the segment cannot be mapped or if it maps but is not live, so a segment left
// without a serving daemon is refused here. `error` must not be null.
std::unique_ptr<Control> Control::attach(const std::string& root, std::string* error) {
    std::string r = root.empty() ? winsim::machine_root() : root;
    auto seg = segment_map(r, error);
    if (!seg)
        return nullptr;
    if (!seg->live()) {
        *error = "cardsim does not serve " + r;
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<Control>(new Control(std::move(seg)));
}

std::vector<CardSummary> Control::list() const {
    std::vector<CardSummary> out;
    SegHeader& h = seg_->header();
    for (uint32_t i = 0; i < h.card_count; ++i) {
        SegCard& c = h.cards[i];
        // One card is locked at a time and released before the next. Each summary is consistent in
        // itself, but two cards may be seen at slightly different moments.
        SegLock lock(c.lock, c.lock_recoveries);
        CardSummary s{c.index,
                      c.source,
                      c.chain_words,
                      c.events.count,
                      c.unanswered,
                      c.lock_recoveries.load(),
                      {}};
        for (uint32_t k = 0; k < c.channel_total; ++k) {
            const SegChannel& ch = c.channels[k];
            s.channels.push_back({ch.number, ch.type, ch.in_io != 0, ch.base, ch.size});
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::string Control::memory_read(uint32_t card_index, uint32_t offset, uint32_t words,
                                 std::vector<uint32_t>* out) const {
    SegCard* card = segment_card(*seg_, card_index);
    if (!card)
        return no_card(card_index);
    if (std::string e = memory_span(offset, words); !e.empty())
        return e;
    // Allocated only after the span check, so the window's size limits it, and before the lock, so
    // that the lock is not held while memory is obtained.
    std::vector<uint8_t> bytes(uint64_t{words} * 4);
    {
        // The inner block ends the lock as soon as the bytes are copied; turning them into words
        // needs no shared state.
        SegLock lock(card->lock, card->lock_recoveries);
        card_memory_read(*seg_, *card, offset, bytes.data(), words, segment_now_us());
    }
    out->resize(words);
    // The first byte is the lowest: 78 56 34 12 becomes 0x12345678 on a host of either byte order.
    // The casts come before the shifts because a byte promoted to int could overflow when shifted
    // by 24.
    for (uint32_t i = 0; i < words; ++i)
        (*out)[i] = static_cast<uint32_t>(bytes[4 * i]) |
                    static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
                    static_cast<uint32_t>(bytes[4 * i + 2]) << 16 |
                    static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
    return "";
}

std::string Control::memory_write(uint32_t card_index, uint32_t offset,
                                  const std::vector<uint32_t>& words) const {
    SegCard* card = segment_card(*seg_, card_index);
    if (!card)
        return no_card(card_index);
    if (std::string e = memory_span(offset, words.size()); !e.empty())
        return e;
    std::vector<uint8_t> bytes;
    // The reverse of memory_read, lowest byte first: 0x12345678 is laid out as 78 56 34 12. The
    // whole buffer is built before the lock is taken.
    for (uint32_t w : words)
        for (int k = 0; k < 4; ++k)
            bytes.push_back(static_cast<uint8_t>(w >> (8 * k)));
    SegLock lock(card->lock, card->lock_recoveries);
    card_memory_write(*seg_, *card, offset, bytes.data(), static_cast<uint32_t>(words.size()),
                      segment_now_us());
    return "";
}

std::string Control::io_read(uint32_t card_index, uint32_t offset, uint32_t length,
                             std::vector<uint8_t>* out) const {
    SegCard* card = segment_card(*seg_, card_index);
    if (!card)
        return no_card(card_index);
    if (std::string e = io_span(offset, length); !e.empty())
        return e;
    // Sized before the lock, since card_io_read writes through the bare pointer and needs `length`
    // bytes there.
    out->assign(length, 0);
    SegLock lock(card->lock, card->lock_recoveries);
    card_io_read(*seg_, *card, offset, out->data(), length, segment_now_us());
    return "";
}

std::string Control::io_write(uint32_t card_index, uint32_t offset,
                              const std::vector<uint8_t>& bytes) const {
    SegCard* card = segment_card(*seg_, card_index);
    if (!card)
        return no_card(card_index);
    if (std::string e = io_span(offset, bytes.size()); !e.empty())
        return e;
    SegLock lock(card->lock, card->lock_recoveries);
    card_io_write(*seg_, *card, offset, bytes.data(), static_cast<uint32_t>(bytes.size()),
                  segment_now_us());
    return "";
}

std::string Control::set_inputs(uint32_t card_index, uint32_t channel, uint32_t levels,
                                uint32_t mask) const {
    SegCard* card;
    SegChannel* ch;
    if (std::string e = channel_of(*seg_, card_index, channel, SegModel::dio, &card, &ch);
        !e.empty())
        return e;
    // One lock covers both the input state and the card's event queue, because dio_set_inputs is
    // given both.
    SegLock lock(card->lock, card->lock_recoveries);
    dio_set_inputs(*seg_->at<DioState>(ch->state), card->events, levels, mask, segment_now_us());
    return "";
}

std::string Control::queue_event(uint32_t card_index, uint32_t channel, uint32_t event) const {
    SegCard* card = segment_card(*seg_, card_index);
    if (!card)
        return no_card(card_index);
    // Refused before the queue is touched, since a reader could not tell such an entry from an
    // empty queue.
    if (event == 0)
        return "a header with event bits 0 means no event and is never queued";
    SegLock lock(card->lock, card->lock_recoveries);
    // Only a dropped event is an error; any other outcome of the push counts as success.
    if (event_queue_push(card->events, channel, event) == EventPush::dropped)
        return "the event queue of card " + std::to_string(card_index) + " is full";
    return "";
}

std::string Control::bus_attach(uint32_t id, uint32_t bit_rate, bool acknowledge) const {
    SegBus* bus = find_bus(*seg_, id);
    if (!bus)
        return "no CAN bus " + std::to_string(id);
    // A rate of 0 is how the bus records that no node is attached: bus_detach stores it and
    // can_send tests for it. Accepting it here would report success and leave no node.
    if (bit_rate == 0)
        return "a bus node needs a bit rate";
    SegLock lock(bus->lock, bus->lock_recoveries);
    // The bus is brought up to the present before the settings change, so that the time already
    // past is handled with the old bit rate and acknowledge setting.
    bus_advance_locked(*seg_, *bus, segment_now_us());
    bus->bus.external_bit_rate = bit_rate;
    bus->bus.external_acknowledges = acknowledge ? 1 : 0;
    return "";
}

std::string Control::bus_detach(uint32_t id) const {
    SegBus* bus = find_bus(*seg_, id);
    if (!bus)
        return "no CAN bus " + std::to_string(id);
    SegLock lock(bus->lock, bus->lock_recoveries);
    // The same order as in bus_attach: advance with the node still present, then take it away and
    // clear its side of the bus.
    bus_advance_locked(*seg_, *bus, segment_now_us());
    bus->bus.external_bit_rate = 0;
    bus->bus.external_acknowledges = 0;
    can_bus_external_clear(bus->bus);
    return "";
}

std::string Control::bus_stuffing(uint32_t id, CanStuffing stuffing) const {
    SegBus* bus = find_bus(*seg_, id);
    if (!bus)
        return "no CAN bus " + std::to_string(id);
    SegLock lock(bus->lock, bus->lock_recoveries);
    bus_advance_locked(*seg_, *bus, segment_now_us());
    bus->bus.stuffing = stuffing;
    return "";
}

std::string Control::bus_hold_dominant(uint32_t id, bool held) const {
    SegBus* bus = find_bus(*seg_, id);
    if (!bus)
        return "no CAN bus " + std::to_string(id);
    SegLock lock(bus->lock, bus->lock_recoveries);
    uint64_t now = segment_now_us();
    bus_advance_locked(*seg_, *bus, now);
    can_bus_hold_dominant(bus->bus, held, now);
    return "";
}

std::string Control::can_send(uint32_t id, const CanFrame& frame) const {
    SegBus* bus = find_bus(*seg_, id);
    if (!bus)
        return "no CAN bus " + std::to_string(id);
    SegLock lock(bus->lock, bus->lock_recoveries);
    // Tested under the lock, so another process cannot detach the node between this test and the
    // send.
    if (bus->bus.external_bit_rate == 0)
        return "no node of the control interface on CAN bus " + std::to_string(id);
    // One time serves both calls, so the frame is queued at exactly the moment the bus has been
    // advanced to.
    uint64_t now = segment_now_us();
    bus_advance_locked(*seg_, *bus, now);
    if (!can_bus_external_send(bus->bus, frame, now))
        return "the send queue of CAN bus " + std::to_string(id) + " is full";
    return "";
}

// Having nothing to receive is no error: the result is "" with *got false, and *frame keeps its
// old value. With an unknown bus *got is not written, so look at the message first.
std::string Control::can_receive(uint32_t id, CanFrame* frame, bool* got) const {
    SegBus* bus = find_bus(*seg_, id);
    if (!bus)
        return "no CAN bus " + std::to_string(id);
    SegLock lock(bus->lock, bus->lock_recoveries);
    // Advancing first lets frames that have finished by now be received in this same call.
    bus_advance_locked(*seg_, *bus, segment_now_us());
    CanTimedFrame t{};
    *got = can_bus_external_receive(bus->bus, &t);
    if (*got)
        *frame = t.frame;
    return "";
}

std::string Control::chip_register(uint32_t card_index, uint32_t channel, uint32_t slot,
                                   uint8_t address, uint8_t* value) const {
    SegCard* card;
    SegChannel* ch;
    if (std::string e = channel_of(*seg_, card_index, channel, SegModel::spi, &card, &ch);
        !e.empty())
        return e;
    SegSpi& spi = *seg_->at<SegSpi>(ch->state);
    // The bound is tested first because `slot` then indexes the arrays. A zero entry in `chips`
    // marks a slot without a chip; any other value locates the chip's state in the segment.
    if (slot >= kSpiMaxDevices || !spi.chips[slot])
        return "no MCP25625 in slot " + std::to_string(slot);
    // chip_bus holds a position in the bus table, not the id that find_bus looks for. The bus's
    // lock is taken here rather than the card's, because advancing the bus may change the chips on
    // it.
    SegBus& bus = seg_->header().buses[spi.chip_bus[slot]];
    SegLock lock(bus.lock, bus.lock_recoveries);
    bus_advance_locked(*seg_, bus, segment_now_us());
    *value = mcp25625_peek(*seg_->at<Mcp25625>(spi.chips[slot]), address);
    return "";
}

std::string Control::termination(uint32_t card_index, uint32_t channel, uint32_t slot,
                                 bool* on) const {
    SegCard* card;
    SegChannel* ch;
    if (std::string e = channel_of(*seg_, card_index, channel, SegModel::spi, &card, &ch);
        !e.empty())
        return e;
    // The termination line is read from the SPI controller, which is card state, so this takes the
    // card's lock and does not advance a bus.
    SegLock lock(card->lock, card->lock_recoveries);
    *on = spi_termination(seg_->at<SegSpi>(ch->state)->controller, slot);
    return "";
}

std::string Control::flash_read(uint32_t card_index, uint8_t area, uint32_t address,
                                uint32_t length, std::vector<uint8_t>* out) const {
    SegCard* card = segment_card(*seg_, card_index);
    if (!card)
        return no_card(card_index);
    FlashState* flash = card_flash(*seg_, *card);
    if (!flash)
        return "card " + std::to_string(card_index) + " has no configuration channel";
    // Sized before the range is known to be good, so after a range error *out still holds `length`
    // bytes that mean nothing.
    out->assign(length, 0);
    SegLock lock(card->lock, card->lock_recoveries);
    // Brings the flash up to the present before its content is read.
    flash_advance(*flash, segment_now_us());
    if (!flash_content_read(*flash, area, address, out->data(), length))
        return "the range leaves flash area " + std::to_string(area);
    return "";
}

std::string Control::fail_nth(uint64_t n, uint32_t error) const {
    if (n == 0)
        return "requests are counted from 1";
    SegHeader& h = seg_->header();
    // The error goes in before the position that arms the fault, so a request that finds itself
    // chosen also finds its error.
    h.faults.fail_at_error.store(error);
    // The position is absolute: with 41 requests so far and n = 1, fail_at becomes 42.
    h.faults.fail_at.store(h.request_total.load() + n);
    return "";
}

std::string Control::fail_code(uint32_t code, uint32_t error) const {
    SegFaults& f = seg_->header().faults;
    // Code 0 disarms the fault while the error is exchanged; without this step a request with the
    // old code could fail with the new error. The new code is stored last, and a `code` of 0
    // simply leaves the fault off.
    f.fail_code.store(0);
    f.fail_code_error.store(error);
    f.fail_code.store(code);
    return "";
}

std::string Control::delay_requests(uint32_t microseconds) const {
    seg_->header().faults.delay_us.store(microseconds);
    return "";
}

std::string Control::flash_keep_busy(uint32_t card_index, bool on) const {
    SegCard* card = segment_card(*seg_, card_index);
    if (!card)
        return no_card(card_index);
    FlashState* flash = card_flash(*seg_, *card);
    if (!flash)
        return "card " + std::to_string(card_index) + " has no configuration channel";
    // The change is made under the card's lock and with the current time, as flash_read does its
    // advance.
    SegLock lock(card->lock, card->lock_recoveries);
    flash_set_keep_busy(*flash, on, segment_now_us());
    return "";
}

// The SPI controller of a channel, changed under its card's lock.
template <class F>
std::string with_spi_controller(const Segment& seg, uint32_t card_index, uint32_t channel, F f) {
    SegCard* card;
    SegChannel* ch;
    if (std::string e = channel_of(seg, card_index, channel, SegModel::spi, &card, &ch); !e.empty())
        return e;
    SegLock lock(card->lock, card->lock_recoveries);
    // The callback runs with the card's lock held, so it must be short and must not take that lock
    // again.
    f(seg.at<SegSpi>(ch->state)->controller);
    return "";
}

std::string Control::spi_never_complete(uint32_t card_index, uint32_t channel, bool on) const {
    return with_spi_controller(*seg_, card_index, channel,
                               [on](SpiController& spi) { spi_set_never_complete(spi, on); });
}

std::string Control::spi_clock(uint32_t card_index, uint32_t channel, uint32_t clock_hz) const {
    return with_spi_controller(*seg_, card_index, channel,
                               [clock_hz](SpiController& spi) { spi_set_clock(spi, clock_hz); });
}

std::string Control::clear_faults() const {
    SegHeader& h = seg_->header();
    // Zero switches each of these three off. The stored error codes may stay, as they count only
    // while a fault is armed.
    h.faults.fail_at.store(0);
    h.faults.fail_code.store(0);
    h.faults.delay_us.store(0);
    uint64_t now = segment_now_us();
    for (uint32_t i = 0; i < h.card_count; ++i) {
        SegCard& card = h.cards[i];
        SegLock lock(card.lock, card.lock_recoveries);
        for (uint32_t k = 0; k < card.channel_total; ++k) {
            SegChannel& ch = card.channels[k];
            // `state` locates a different type for each model, so the model is tested before at<>
            // is used. Channels of other models are passed over.
            if (ch.model == static_cast<uint8_t>(SegModel::flash))
                flash_set_keep_busy(*seg_->at<FlashState>(ch.state), false, now);
            if (ch.model == static_cast<uint8_t>(SegModel::spi))
                spi_set_never_complete(seg_->at<SegSpi>(ch.state)->controller, false);
        }
    }
    return "";
}

// The values are loaded one after another without a lock, so while requests are running the total
// and the counts per kind need not belong to the same moment.
RequestCounters Control::counters() const {
    SegHeader& h = seg_->header();
    RequestCounters c{};
    c.total = h.request_total.load();
    for (uint32_t k = 0; k < req_kind_count; ++k) {
        c.requests[k] = h.requests[k].load();
        c.failed[k] = h.failed[k].load();
    }
    return c;
}

// request_total is left alone because fail_nth stores an absolute position taken from it. With the
// total at 41 and fail_at at 42, setting the total to 0 would put the failure off by 41 requests.
// The total in counters() therefore keeps rising across a reset.
void Control::reset_counters() const {
    SegHeader& h = seg_->header();
    for (uint32_t k = 0; k < req_kind_count; ++k) {
        h.requests[k].store(0);
        h.failed[k].store(0);
    }
}

// Only sets a flag and returns at once; a caller that must know the daemon is gone has to watch
// live().
std::string Control::stop() const {
    seg_->header().stop_requested.store(1);
    return "";
}

std::string Control::hold_port(const std::string& port_name,
                               std::unique_ptr<PortHold>* hold) const {
    return hold_com_port(port_name, hold);
}

} // namespace sim
