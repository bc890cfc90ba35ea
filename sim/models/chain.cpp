/*
 * Lays out a card's configuration block chain as 32-bit words, and splits clock rates into a
 * mantissa and a power of ten. chain_build copies raw words if the card has them; otherwise it
 * checks and measures all channels first, then emits one card block and a block per channel, each
 * holding the byte offset of the next. A block is filled byte by byte in a zeroed Block and
 * appended by put_words. The sizes from chain_block_words must agree with the offsets used in
 * fill_body.
 */
#include "sim/models/chain.h"

namespace sim {

namespace {

constexpr uint32_t kMaxBlockBytes = 8 + 4 * kMaxBodyWords;

struct Block {
    uint8_t bytes[kMaxBlockBytes];
    uint32_t words;

    void u8(uint32_t at, uint32_t v) { bytes[at] = static_cast<uint8_t>(v); }
    void u16(uint32_t at, uint32_t v) {
        u8(at, v);
        u8(at + 1, v >> 8);
    }
    // Drops the top 8 bits of v and leaves the fourth byte free for another field, as with a clock
    // mantissa at 24 and its exponent at 27.
    void u24(uint32_t at, uint32_t v) {
        u16(at, v);
        u8(at + 2, v >> 16);
    }
    void u32(uint32_t at, uint32_t v) {
        u24(at, v);
        u8(at + 3, v >> 24);
    }
};

// Offsets count from the start of the block, whose first 8 bytes belong to header(). Relies on
// check() having bounded the counts and on b being zeroed, since some bytes are not written.
void fill_body(const ChannelDesc& ch, Block& b) {
    switch (ch.type) {
    case channel_config:
        b.u32(8, ch.config.register_base);
        b.u32(12, ch.config.word12);
        b.u8(16, ch.config.byte16);
        break;
    case channel_uart: {
        const UartChannelDesc& u = ch.uart;
        b.u24(8, u.io_base);
        b.u8(11, u.byte11);
        b.u32(12, u.word12);
        b.u32(16, u.word16);
        b.u16(20, u.value20);
        b.u16(22, u.value22);
        b.u24(24, u.clock_mantissa);
        b.u8(27, u.clock_exponent);
        b.u8(28, u.model.option_bits);
        // Twelve option bits span two bytes: 0xABC is stored as 0xBC, then 0x0A.
        b.u8(29, (u.model.option_bits >> 8) & 0x0F);
        break;
    }
    case channel_dio: {
        const DioChannelDesc& d = ch.dio;
        b.u32(8, d.register_base);
        b.u32(12, d.word12);
        b.u8(16, d.model.bank_count);
        b.u8(17, (d.model.bank_wide_direction ? 1 : 0) | (d.flash_supported ? 2 : 0));
        for (uint32_t k = 0; k < d.model.bank_count; ++k) {
            b.u8(20 + 4 * k, d.model.banks[k].width);
            // Type fills bits 0-1 and the flags keep their own bits 2-3: type 2 with flags 0x04
            // gives 0x06.
            b.u8(21 + 4 * k, (d.model.banks[k].type & 3) | (d.bank_flags[k] & 0x0C));
        }
        break;
    }
    case channel_spi: {
        const SpiChannelDesc& s = ch.spi;
        b.u32(8, s.register_base);
        b.u32(12, s.word12);
        b.u24(16, s.clock_mantissa);
        b.u8(19, s.clock_exponent);
        b.u8(20, s.device_count);
        for (uint32_t k = 0; k < s.device_count; ++k) {
            const SpiDeviceDesc& dev = s.devices[k];
            // Devices take 12 bytes each, so device 2 starts at 48. Bytes 2 and 3 of an entry stay
            // zero.
            uint32_t at = 24 + 12 * k;
            b.u8(at, dev.type);
            b.u8(at + 1, (dev.param_lo & 0x0F) | (dev.param_hi & 0x0F) << 4);
            for (uint32_t i = 0; i < 8; ++i)
                b.u8(at + 4 + i, static_cast<uint8_t>(dev.name[i]));
        }
        break;
    }
    default:
        for (uint32_t k = 0; k < ch.other.body_words; ++k)
            b.u32(8 + 4 * k, ch.other.body[k]);
        break;
    }
}

// Must pass before chain_block_words and fill_body use these counts, which determine the block
// size and the loops that write into it.
ChainResult check(const ChannelDesc& ch) {
    if (ch.type == channel_dio && ch.dio.model.bank_count > kDioMaxBanks)
        return ChainResult::too_many_banks;
    if (ch.type == channel_spi && ch.spi.device_count > kSpiMaxDevices)
        return ChainResult::too_many_devices;
    if (ch.type > channel_spi && ch.other.body_words > kMaxBodyWords)
        return ChainResult::body_too_long;
    return ChainResult::ok;
}

void put_words(const Block& b, ChainImage& out) {
    for (uint32_t w = 0; w < b.words; ++w) {
        const uint8_t* p = b.bytes + 4 * w;
        // The top byte is cast before the shift because shifting it as a signed int could reach
        // the sign bit.
        out.words[out.word_count++] =
            p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
}

// b.words must already be set, as it is stored in byte 3. A next of 0 ends the chain.
void header(Block& b, uint32_t b0, uint32_t b1, uint32_t b2, uint32_t next, uint32_t b6,
            uint32_t b7) {
    b.u8(0, b0);
    b.u8(1, b1);
    b.u8(2, b2);
    b.u8(3, b.words);
    b.u16(4, next);
    b.u8(6, b6);
    b.u8(7, b7);
}

} // namespace

// Sizes include the two header words. An SPI block has 24 fixed bytes and 12 per device, so two
// devices make 12 words.
uint32_t chain_block_words(const ChannelDesc& ch) {
    switch (ch.type) {
    case channel_config:
        return 5;
    case channel_uart:
        return 8;
    case channel_dio:
        return 5 + ch.dio.model.bank_count;
    case channel_spi:
        return 6 + 3 * ch.spi.device_count;
    default:
        return 2 + ch.other.body_words;
    }
}

ChainResult chain_build(const CardDescription& card, ChainImage& out) {
    out.word_count = 0;
    // Raw words take precedence: they are copied unchanged and the channel records are ignored.
    if (card.raw_word_count > 0) {
        if (card.raw_word_count > kChainMaxWords)
            return ChainResult::too_long;
        for (uint32_t i = 0; i < card.raw_word_count; ++i)
            out.words[i] = card.raw_words[i];
        out.word_count = card.raw_word_count;
        return ChainResult::ok;
    }
    if (card.channel_total > kMaxChannels)
        return ChainResult::too_many_channels;
    // Everything is measured before the first word is written, so a failure leaves word_count at
    // 0.
    uint32_t total = kDibWords;
    for (uint32_t i = 0; i < card.channel_total; ++i) {
        ChainResult r = check(card.channels[i]);
        if (r != ChainResult::ok)
            return r;
        total += chain_block_words(card.channels[i]);
    }
    if (total > kChainMaxWords)
        return ChainResult::too_long;

    uint32_t at = kChainOffset + 4 * kDibWords;
    Block b{};
    b.words = kDibWords;
    // channel_count is stored as given; channel_total alone decides how many blocks follow.
    header(b, card.dib_id0, card.dib_id1, card.channel_count, card.channel_total ? at : 0, 0, 0);
    for (uint32_t i = 0; i < kDibInfoBytes; ++i)
        b.u8(8 + i, card.dib_info[i]);
    put_words(b, out);

    for (uint32_t i = 0; i < card.channel_total; ++i) {
        const ChannelDesc& ch = card.channels[i];
        // Clearing the block keeps bytes of the previous channel out of places fill_body does not
        // write.
        b = Block{};
        b.words = chain_block_words(ch);
        // Advanced before the header is written, because the link names the following block: a
        // 5-word block at offset X links to X + 20.
        at += 4 * b.words;
        bool last = i + 1 == card.channel_total;
        header(b, ch.number, ch.type, ch.variant, last ? 0 : at, ch.byte6, ch.byte7);
        fill_body(ch, b);
        put_words(b, out);
    }
    return ChainResult::ok;
}

// The mantissa must fit 24 bits. 40000000 becomes 4000000 with exponent 1, while 16777217 is too
// large and not divisible by 10, so it fails and leaves the outputs untouched.
bool clock_encode(uint32_t hz, uint32_t* mantissa, uint8_t* exponent) {
    uint32_t m = hz;
    uint8_t e = 0;
    while (m >= (1u << 24)) {
        if (m % 10 != 0)
            return false;
        m /= 10;
        ++e;
    }
    *mantissa = m;
    *exponent = e;
    return true;
}

} // namespace sim
