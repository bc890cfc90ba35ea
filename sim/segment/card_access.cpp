/*
 * Answers register accesses to a card from the model states in the shared segment. The read and
 * write entry points wrap the segment in a SegmentAccess and hand it to the window functions,
 * which use it to turn a channel's stored offset into a pointer in this process's mapping. An SPI
 * word goes further: it locks the buses behind the controller and moves them to the access's time
 * before it touches the controller. The bus advance is shared with segment_advance_buses, which
 * does it without a card access.
 */
#include "sim/segment/card_access.h"
#include "sim/models/card_window.h"
#include "sim/models/le.h"

#include <optional>

namespace sim {
namespace {

// The bus locks behind a controller, taken ascending, with the buses moved up to the
// access's time.
class BusLocks {
  public:
    // One ascending order for all callers keeps two controllers that share buses from deadlocking.
    // A mask of 5 locks buses 0 and 2; bits at or above bus_count are ignored.
    BusLocks(const Segment& seg, uint32_t mask, uint64_t now_us) {
        SegHeader& h = seg.header();
        for (uint32_t b = 0; b < h.bus_count; ++b) {
            if (!(mask & (1u << b)))
                continue;
            locks_[b].emplace(h.buses[b].lock, h.buses[b].lock_recoveries);
            bus_advance_locked(seg, h.buses[b], now_us);
        }
    }

  private:
    // Entries of buses outside the mask stay empty. The filled ones hold their locks until this
    // object is destroyed, so the locks also cover what the caller does after construction.
    std::optional<SegLock> locks_[kSegMaxBuses];
};

// The model states of the segment's channels, by their offsets.
struct SegmentAccess {
    const Segment& seg;

    const uint32_t* chain(SegCard& card) const { return seg.at<uint32_t>(card.chain); }
    FlashState* flash(SegChannel& ch) const { return seg.at<FlashState>(ch.state); }
    DioState* dio(SegChannel& ch) const { return seg.at<DioState>(ch.state); }
    UartState* uart(SegChannel& ch) const { return seg.at<UartState>(ch.state); }
    bool spi_word(SegChannel& ch, uint32_t rel, uint8_t* word, bool write, uint64_t now_us) const {
        SegSpi& spi = *seg.at<SegSpi>(ch.state);
        // Held to the end of the function, so no bus can move between the advance and the register
        // access.
        BusLocks buses(seg, spi.bus_mask, now_us);
        if (!write) {
            if (spi_read(spi.controller, rel, word, 4, now_us) == RegStatus::ok)
                return true;
            // A refused read yields 0 instead of what the caller's buffer held before.
            store_le(word, 0);
            return false;
        }
        // Pointers are rebuilt on each write because the segment stores only offsets. An empty
        // slot has offset 0 and becomes null, which keeps the chip select number equal to the
        // array index.
        Mcp25625* chips[kSpiMaxDevices];
        for (uint32_t k = 0; k < kSpiMaxDevices; ++k)
            chips[k] = seg.at<Mcp25625>(spi.chips[k]);
        return spi_write(spi.controller, chips, kSpiMaxDevices, rel, word, 4, now_us) ==
               RegStatus::ok;
    }
};

} // namespace

SegCard* segment_card(const Segment& seg, uint32_t index) {
    SegHeader& h = seg.header();
    // Index 0 is refused before the subtraction, which would otherwise wrap.
    if (index < 1 || index > h.card_count)
        return nullptr;
    return &h.cards[index - 1];
}

// Matches the channel's own number, not its position in the table; with duplicates the first one
// wins.
SegChannel* card_channel(SegCard& card, uint32_t number) {
    for (uint32_t c = 0; c < card.channel_total; ++c)
        if (card.channels[c].number == number)
            return &card.channels[c];
    return nullptr;
}

FlashState* card_flash(const Segment& seg, SegCard& card) {
    for (uint32_t c = 0; c < card.channel_total; ++c)
        if (card.channels[c].model == static_cast<uint8_t>(SegModel::flash))
            return seg.at<FlashState>(card.channels[c].state);
    return nullptr;
}

void card_memory_read(const Segment& seg, SegCard& card, uint32_t offset, uint8_t* out,
                      uint32_t words, uint64_t now_us) {
    SegmentAccess access{seg};
    window_memory_read(access, card, offset, out, words, now_us);
}

void card_memory_write(const Segment& seg, SegCard& card, uint32_t offset, const uint8_t* in,
                       uint32_t words, uint64_t now_us) {
    SegmentAccess access{seg};
    window_memory_write(access, card, offset, in, words, now_us);
}

void card_io_read(const Segment& seg, SegCard& card, uint32_t offset, uint8_t* out, uint32_t length,
                  uint64_t now_us) {
    SegmentAccess access{seg};
    // The null argument stands in for the direction not used: reads pass no input, card_io_write
    // passes no output.
    window_io_span(access, card, offset, out, nullptr, length, now_us);
}

void card_io_write(const Segment& seg, SegCard& card, uint32_t offset, const uint8_t* in,
                   uint32_t length, uint64_t now_us) {
    SegmentAccess access{seg};
    window_io_span(access, card, offset, nullptr, in, length, now_us);
}

void bus_advance_locked(const Segment& seg, SegBus& bus, uint64_t now_us) {
    Mcp25625* chips[kCanBusMaxNodes];
    // The count comes from shared memory, so it is capped to the size of the local array.
    uint32_t n = bus.bus.node_count < kCanBusMaxNodes ? bus.bus.node_count : kCanBusMaxNodes;
    for (uint32_t i = 0; i < n; ++i)
        chips[i] = seg.at<Mcp25625>(bus.chips[i]);
    can_bus_advance(bus.bus, chips, n, now_us);
}

void segment_advance_buses(const Segment& seg, uint64_t now_us) {
    SegHeader& h = seg.header();
    for (uint32_t b = 0; b < h.bus_count; ++b) {
        // Released at the end of each round, so no two bus locks are held together here.
        SegLock lock(h.buses[b].lock, h.buses[b].lock_recoveries);
        bus_advance_locked(seg, h.buses[b], now_us);
    }
}

} // namespace sim
