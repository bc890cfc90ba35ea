#include "sim/segment/card_access.h"
#include "sim/models/le.h"

#include <optional>

namespace sim {
namespace {

SegChannel* block_at(SegCard& card, uint32_t offset, bool io) {
    for (uint32_t c = 0; c < card.channel_total; ++c) {
        SegChannel& ch = card.channels[c];
        if (ch.model != static_cast<uint8_t>(SegModel::none) && (ch.in_io != 0) == io &&
            offset >= ch.base && offset - ch.base < ch.size)
            return &ch;
    }
    return nullptr;
}

// The locks of the buses an SPI controller's chips are on, ascending, with the buses
// moved up to the access's time.
class BusLocks {
  public:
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
    std::optional<SegLock> locks_[kSegMaxBuses];
};

bool spi_word(const Segment& seg, SegChannel& ch, uint32_t rel, uint8_t* word, bool write,
              uint64_t now_us) {
    SegSpi& spi = *seg.at<SegSpi>(ch.state);
    BusLocks buses(seg, spi.bus_mask, now_us);
    if (!write) {
        if (spi_read(spi.controller, rel, word, 4, now_us) == RegStatus::ok)
            return true;
        store_le(word, 0);
        return false;
    }
    Mcp25625* chips[kSpiMaxDevices];
    for (uint32_t k = 0; k < kSpiMaxDevices; ++k)
        chips[k] = seg.at<Mcp25625>(spi.chips[k]);
    return spi_write(spi.controller, chips, kSpiMaxDevices, rel, word, 4, now_us) == RegStatus::ok;
}

// One word of the memory window; false when nothing answered.
bool memory_word(const Segment& seg, SegCard& card, uint32_t offset, uint8_t* word, bool write,
                 uint64_t now_us) {
    if (offset < card.chain_words * 4) {
        // The chain is read-only to the bus.
        if (!write)
            store_le(word, seg.at<uint32_t>(card.chain)[offset / 4]);
        return true;
    }
    SegChannel* ch = block_at(card, offset, false);
    if (!ch) {
        if (!write)
            store_le(word, 0);
        return false;
    }
    uint32_t rel = offset - ch->base;
    uint32_t v = write ? load_le(word) : 0;
    RegStatus st = RegStatus::no_such_register;
    switch (static_cast<SegModel>(ch->model)) {
    case SegModel::flash: {
        FlashState& f = *seg.at<FlashState>(ch->state);
        st = write ? flash_write(f, rel, 4, v, now_us) : flash_read(f, rel, 4, &v, now_us);
        break;
    }
    case SegModel::dio: {
        DioState& d = *seg.at<DioState>(ch->state);
        st = write ? dio_write(d, card.events, rel, 4, v, now_us) : dio_read(d, rel, 4, &v, now_us);
        break;
    }
    case SegModel::spi:
        return spi_word(seg, *ch, rel, word, write, now_us);
    default:
        break;
    }
    if (!write)
        store_le(word, st == RegStatus::ok ? v : 0);
    return st == RegStatus::ok;
}

// Splits a byte span of the I/O window at block boundaries; `out` for a read, `in` for a
// write.
void io_span(const Segment& seg, SegCard& card, uint32_t offset, uint8_t* out, const uint8_t* in,
             uint32_t length, uint64_t now_us) {
    for (uint32_t done = 0; done < length;) {
        uint32_t at = offset + done;
        SegChannel* ch = block_at(card, at, true);
        if (!ch) {
            if (out)
                out[done] = 0;
            ++card.unanswered;
            ++done;
            continue;
        }
        uint32_t rel = at - ch->base;
        uint32_t n = ch->size - rel < length - done ? ch->size - rel : length - done;
        UartState& u = *seg.at<UartState>(ch->state);
        RegStatus st = out ? uart_read(u, rel, out + done, n, now_us)
                           : uart_write(u, rel, in + done, n, now_us);
        if (st != RegStatus::ok)
            ++card.unanswered;
        done += n;
    }
}

} // namespace

SegCard* segment_card(const Segment& seg, uint32_t index) {
    SegHeader& h = seg.header();
    if (index < 1 || index > h.card_count)
        return nullptr;
    return &h.cards[index - 1];
}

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
    for (uint32_t i = 0; i < words; ++i)
        if (!memory_word(seg, card, offset + 4 * i, out + 4 * i, false, now_us))
            ++card.unanswered;
}

void card_memory_write(const Segment& seg, SegCard& card, uint32_t offset, const uint8_t* in,
                       uint32_t words, uint64_t now_us) {
    for (uint32_t i = 0; i < words; ++i) {
        uint8_t word[4] = {in[4 * i], in[4 * i + 1], in[4 * i + 2], in[4 * i + 3]};
        if (!memory_word(seg, card, offset + 4 * i, word, true, now_us))
            ++card.unanswered;
    }
}

void card_io_read(const Segment& seg, SegCard& card, uint32_t offset, uint8_t* out, uint32_t length,
                  uint64_t now_us) {
    io_span(seg, card, offset, out, nullptr, length, now_us);
}

void card_io_write(const Segment& seg, SegCard& card, uint32_t offset, const uint8_t* in,
                   uint32_t length, uint64_t now_us) {
    io_span(seg, card, offset, nullptr, in, length, now_us);
}

void bus_advance_locked(const Segment& seg, SegBus& bus, uint64_t now_us) {
    Mcp25625* chips[kCanBusMaxNodes];
    uint32_t n = bus.bus.node_count < kCanBusMaxNodes ? bus.bus.node_count : kCanBusMaxNodes;
    for (uint32_t i = 0; i < n; ++i)
        chips[i] = seg.at<Mcp25625>(bus.chips[i]);
    can_bus_advance(bus.bus, chips, n, now_us);
}

void segment_advance_buses(const Segment& seg, uint64_t now_us) {
    SegHeader& h = seg.header();
    for (uint32_t b = 0; b < h.bus_count; ++b) {
        SegLock lock(h.buses[b].lock, h.buses[b].lock_recoveries);
        bus_advance_locked(seg, h.buses[b], now_us);
    }
}

} // namespace sim
