// The card's bus interface: how an access to the card's memory window or I/O window
// reaches a register block. The memory window holds the configuration block chain from
// offset 0 (read-only to the bus) and the flash, DIO and SPI blocks at their bases; the
// I/O window holds the UART blocks. A word or byte that no block answers reads 0 and
// ignores writes, as the card's decoder does; such accesses are counted in the card's
// `unanswered`.
//
// Written once for every place the cards live (the daemon's shared segment, the stand-in
// driver's store): `Card` has `chain_words`, `channel_total`, `channels` (each with
// `model`, `in_io`, `base`, `size`), `events` and `unanswered`; `Access` finds the model
// states of a channel and runs SPI words (which may need bus locks and bus time first):
//   const uint32_t* chain(Card&); FlashState* flash(Channel&); DioState* dio(Channel&);
//   UartState* uart(Channel&); bool spi_word(Channel&, rel, word, write, now_us).
#pragma once

#include "sim/models/dio.h"
#include "sim/models/flash.h"
#include "sim/models/le.h"
#include "sim/models/uart.h"

#include <cstdint>

namespace sim {

enum class BlockModel : uint8_t { none = 0, flash, uart, dio, spi };

template <class Card> auto* window_block(Card& card, uint32_t offset, bool io) {
    for (uint32_t c = 0; c < card.channel_total; ++c) {
        auto& ch = card.channels[c];
        if (ch.model != static_cast<uint8_t>(BlockModel::none) && (ch.in_io != 0) == io &&
            offset >= ch.base && offset - ch.base < ch.size)
            return &ch;
    }
    return static_cast<decltype(&card.channels[0])>(nullptr);
}

// One word of the memory window; false when nothing answered.
template <class Card, class Access>
bool window_memory_word(Access& access, Card& card, uint32_t offset, uint8_t* word, bool write,
                        uint64_t now_us) {
    if (offset < card.chain_words * 4) {
        if (!write)
            store_le(word, access.chain(card)[offset / 4]);
        return true;
    }
    auto* ch = window_block(card, offset, false);
    if (!ch) {
        if (!write)
            store_le(word, 0);
        return false;
    }
    uint32_t rel = offset - ch->base;
    uint32_t v = write ? load_le(word) : 0;
    RegStatus st = RegStatus::no_such_register;
    switch (static_cast<BlockModel>(ch->model)) {
    case BlockModel::flash: {
        FlashState& f = *access.flash(*ch);
        st = write ? flash_write(f, rel, 4, v, now_us) : flash_read(f, rel, 4, &v, now_us);
        break;
    }
    case BlockModel::dio: {
        DioState& d = *access.dio(*ch);
        st = write ? dio_write(d, card.events, rel, 4, v, now_us) : dio_read(d, rel, 4, &v, now_us);
        break;
    }
    case BlockModel::spi:
        return access.spi_word(*ch, rel, word, write, now_us);
    default:
        break;
    }
    if (!write)
        store_le(word, st == RegStatus::ok ? v : 0);
    return st == RegStatus::ok;
}

// `words` 32-bit words from a 4-aligned offset; the caller has checked the span.
template <class Card, class Access>
void window_memory_read(Access& access, Card& card, uint32_t offset, uint8_t* out, uint32_t words,
                        uint64_t now_us) {
    for (uint32_t i = 0; i < words; ++i)
        if (!window_memory_word(access, card, offset + 4 * i, out + 4 * i, false, now_us))
            ++card.unanswered;
}

template <class Card, class Access>
void window_memory_write(Access& access, Card& card, uint32_t offset, const uint8_t* in,
                         uint32_t words, uint64_t now_us) {
    for (uint32_t i = 0; i < words; ++i) {
        uint8_t word[4] = {in[4 * i], in[4 * i + 1], in[4 * i + 2], in[4 * i + 3]};
        if (!window_memory_word(access, card, offset + 4 * i, word, true, now_us))
            ++card.unanswered;
    }
}

// A byte span of the I/O window, split at block boundaries; `out` for a read, `in` for a
// write. The caller has checked the span.
template <class Card, class Access>
void window_io_span(Access& access, Card& card, uint32_t offset, uint8_t* out, const uint8_t* in,
                    uint32_t length, uint64_t now_us) {
    for (uint32_t done = 0; done < length;) {
        uint32_t at = offset + done;
        auto* ch = window_block(card, at, true);
        if (!ch) {
            if (out)
                out[done] = 0;
            ++card.unanswered;
            ++done;
            continue;
        }
        uint32_t rel = at - ch->base;
        uint32_t n = ch->size - rel < length - done ? ch->size - rel : length - done;
        UartState& u = *access.uart(*ch);
        RegStatus st = out ? uart_read(u, rel, out + done, n, now_us)
                           : uart_write(u, rel, in + done, n, now_us);
        if (st != RegStatus::ok)
            ++card.unanswered;
        done += n;
    }
}

} // namespace sim
