/*
 * Builds card memory with chain_build and reads it back through chainwalk::walk, so the layout is
 * checked by code that shares nothing with the builder's own writing. Most tests start from
 * sample_card(), whose channel order they rely on: block 0 is the DIB and block i + 1 is
 * channels[i]. Some change one field first, while others use an empty card or hand-written raw
 * words. Block contents are indexed after the number of blocks has been asserted, since a short
 * chain would otherwise be read out of bounds. The last test covers clock_encode alone, with
 * clock_hz as its inverse.
 */
#include "sim/models/chain.h"

#include "chain_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using chainwalk::Block;

// Takes just the words that were built, so a next_offset or a block length that leads past them
// ends the walk with out_of_memory instead of reading whatever the image holds beyond.
std::vector<uint32_t> memory_of(const sim::ChainImage& img) {
    return std::vector<uint32_t>(img.words, img.words + img.word_count);
}

// A card with one channel of each kind the software knows, and one it does not.
std::unique_ptr<sim::CardDescription> sample_card() {
    auto card = std::make_unique<sim::CardDescription>();
    std::memset(card.get(), 0, sizeof *card);
    card->dib_id0 = 0x4B;
    card->dib_id1 = 0x02;
    // The text is exactly 16 characters, so its terminator is left out and all of dib_info is
    // filled.
    std::memcpy(card->dib_info, "sixteen-bytes-ok", 16);

    sim::ChannelDesc& cfg = card->channels[0];
    cfg.number = 0;
    cfg.type = sim::channel_config;
    cfg.byte6 = 0x66; // not kept by the reader, but it is the card's to hold
    cfg.config.register_base = 0x1000;
    cfg.config.word12 = 0xA1B2C3D4;
    cfg.config.byte16 = 0x5A;

    sim::ChannelDesc& uart = card->channels[1];
    // From here on the numbers differ from the array index, so a builder that wrote the index in
    // place of the number would fail.
    uart.number = 7;
    uart.type = sim::channel_uart;
    uart.variant = 1;
    uart.uart.io_base = 0x123456;
    uart.uart.byte11 = 0x11;
    uart.uart.word12 = 0x12121212;
    uart.uart.word16 = 0x16161616;
    uart.uart.value20 = 0x2020;
    uart.uart.value22 = 0x2222;
    // 147456 * 10^2 is 14745600 Hz, the rate the walk test expects.
    uart.uart.clock_mantissa = 147456;
    uart.uart.clock_exponent = 2;
    uart.uart.model.option_bits = 0xA05; // RS-232 and RS-485, and option flags 9 and 11

    sim::ChannelDesc& dio = card->channels[2];
    dio.number = 3;
    dio.type = sim::channel_dio;
    dio.dio.register_base = 0x2000;
    dio.dio.flash_supported = true;
    dio.dio.model.bank_wide_direction = true;
    dio.dio.model.bank_count = 3;
    dio.dio.model.banks[0] = {8, sim::dio_bank_di};
    dio.dio.model.banks[1] = {8, sim::dio_bank_do};
    dio.dio.model.banks[2] = {16, sim::dio_bank_dio};
    // Bits 2 and 3 of this byte end up beside the bank's type, which takes bits 0 and 1.
    dio.dio.bank_flags[1] = 0x08;

    sim::ChannelDesc& spi = card->channels[3];
    spi.number = 4;
    spi.type = sim::channel_spi;
    spi.spi.register_base = 0x3000;
    spi.spi.clock_mantissa = 4;
    spi.spi.clock_exponent = 7;
    spi.spi.device_count = 2;
    for (int k = 0; k < 2; ++k) {
        spi.spi.devices[k].type = 3;
        // Both params share one byte of the block, this one in the low four bits: 0xC1 for the
        // first device, 0xC2 for the second.
        spi.spi.devices[k].param_lo = uint8_t(k + 1);
        spi.spi.devices[k].param_hi = 0xC;
        // Eight characters without a terminator. The names differ in case alone, so the test sees
        // both a changed case and two swapped devices.
        std::memcpy(spi.spi.devices[k].name, k ? "mcp25625" : "MCP25625", 8);
    }

    sim::ChannelDesc& other = card->channels[4];
    other.number = 9;
    other.type = 5;
    other.other.body_words = 1;
    other.other.body[0] = 0xCAFEF00D;

    // channel_total decides how many blocks are chained, while channel_count is merely the number
    // announced in the DIB. Tests may set them apart.
    card->channel_total = 5;
    card->channel_count = 5;
    return card;
}

TEST(Chain, WalkReadsEveryBlockAsDescribed) {
    auto card = sample_card();
    auto img = std::make_unique<sim::ChainImage>();
    ASSERT_EQ(sim::chain_build(*card, *img), sim::ChainResult::ok);
    auto w = chainwalk::walk(memory_of(*img));
    ASSERT_FALSE(w.looped);
    ASSERT_FALSE(w.out_of_memory);
    ASSERT_EQ(w.blocks.size(), 6u);
    // The walk starts at 0, so this holds kChainOffset to 0 as well.
    EXPECT_EQ(w.blocks[0].offset, sim::kChainOffset);

    const Block& dib = w.blocks[0];
    EXPECT_EQ(dib.b(0), 0x4B);
    EXPECT_EQ(dib.b(1), 0x02);
    EXPECT_EQ(dib.b(2), 5);
    // dib_info follows the header word and the next_offset word, and its end at byte 24 is also
    // the end of the six-word DIB.
    EXPECT_EQ(std::string(dib.bytes.begin() + 8, dib.bytes.begin() + 24), "sixteen-bytes-ok");

    const Block& cfg = w.blocks[1];
    EXPECT_EQ(cfg.b(0), 0);
    EXPECT_EQ(cfg.b(1), sim::channel_config);
    EXPECT_EQ(cfg.b(6), 0x66);
    EXPECT_EQ(cfg.u32(8), 0x1000u);
    EXPECT_EQ(cfg.u32(12), 0xA1B2C3D4u);
    EXPECT_EQ(cfg.b(16), 0x5A);

    const Block& uart = w.blocks[2];
    EXPECT_EQ(uart.b(0), 7);
    EXPECT_EQ(uart.b(1), sim::channel_uart);
    EXPECT_EQ(uart.b(2), 1);
    // io_base takes three bytes and byte11 the fourth of the same word, which reads 0x11123456 as
    // a whole.
    EXPECT_EQ(uart.u24(8), 0x123456u);
    EXPECT_EQ(uart.b(11), 0x11);
    EXPECT_EQ(uart.u32(12), 0x12121212u);
    EXPECT_EQ(uart.u32(16), 0x16161616u);
    EXPECT_EQ(uart.u16(20), 0x2020u);
    EXPECT_EQ(uart.u16(22), 0x2222u);
    EXPECT_EQ(chainwalk::clock_hz(uart.u24(24), uart.b(27)), 14745600u);
    EXPECT_EQ(uart.b(28), 0x05); // flags 0 (RS-232) and 2 (RS-485)
    EXPECT_EQ(uart.b(29), 0x0A); // flags 9 and 11

    const Block& dio = w.blocks[3];
    EXPECT_EQ(dio.b(1), sim::channel_dio);
    EXPECT_EQ(dio.u32(8), 0x2000u);
    ASSERT_EQ(dio.b(16), 3);
    EXPECT_EQ(dio.b(17), 0x03); // bank-wide direction, flash supported
    const uint8_t widths[] = {8, 8, 16}, types[] = {1, 2, 3};
    // Bank entries are four bytes each from byte 20: width first, then the type in the low two
    // bits of the second byte. The other bits are masked off here and checked for bank 1 below.
    for (int b = 0; b < 3; ++b) {
        EXPECT_EQ(dio.b(20 + 4 * b), widths[b]) << "bank " << b;
        EXPECT_EQ(dio.b(21 + 4 * b) & 3, types[b]) << "bank " << b;
    }
    // Byte 25 is 21 + 4 * 1, the type byte of bank 1, holding the 0x08 from bank_flags[1].
    EXPECT_EQ(dio.b(25) & 0x0C, 0x08);

    const Block& spi = w.blocks[4];
    EXPECT_EQ(spi.b(1), sim::channel_spi);
    EXPECT_EQ(spi.u32(8), 0x3000u);
    // 4 * 10^7; the mantissa fills three bytes and the exponent the fourth.
    EXPECT_EQ(chainwalk::clock_hz(spi.u24(16), spi.b(19)), 40000000u);
    ASSERT_EQ(spi.b(20), 2);
    for (int k = 0; k < 2; ++k) {
        // Device entries take 12 bytes, so they start at 24 and 36, with the name in the last
        // eight.
        size_t at = 24 + 12 * k;
        EXPECT_EQ(spi.b(at), 3);
        EXPECT_EQ(spi.b(at + 1) & 0x0F, k + 1);
        EXPECT_EQ(spi.b(at + 1) >> 4, 0xC);
        EXPECT_EQ(std::string(spi.bytes.begin() + at + 4, spi.bytes.begin() + at + 12),
                  k ? "mcp25625" : "MCP25625");
    }

    const Block& other = w.blocks[5];
    EXPECT_EQ(other.b(1), 5);
    EXPECT_EQ(other.u32(8), 0xCAFEF00Du);
    EXPECT_EQ(other.next(), 0u);
}

TEST(Chain, BlocksAreLaidOutBackToBackWithTheirLength) {
    auto card = sample_card();
    auto img = std::make_unique<sim::ChainImage>();
    ASSERT_EQ(sim::chain_build(*card, *img), sim::ChainResult::ok);
    auto w = chainwalk::walk(memory_of(*img));
    // Lengths in words, header included. The DIO block has five words plus one per bank, 5 + 3 =
    // 8; the SPI block has six plus three per device, 6 + 2 * 3 = 12. The blocks then start at
    // bytes 0, 24, 44, 76, 108 and 156, and the chain ends at 168.
    const uint32_t expected_words[] = {6, 5, 8, 8, 12, 3};
    uint32_t at = 0;
    ASSERT_EQ(w.blocks.size(), 6u);
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        EXPECT_EQ(w.blocks[i].offset, at) << "block " << i;
        EXPECT_EQ(w.blocks[i].words(), expected_words[i]) << "block " << i;
        at += 4 * expected_words[i];
    }
    EXPECT_EQ(img->word_count * 4, at);
}

TEST(Chain, CardWithoutChannelsEndsAtTheDib) {
    auto card = std::make_unique<sim::CardDescription>();
    std::memset(card.get(), 0, sizeof *card);
    auto img = std::make_unique<sim::ChainImage>();
    ASSERT_EQ(sim::chain_build(*card, *img), sim::ChainResult::ok);
    auto w = chainwalk::walk(memory_of(*img));
    ASSERT_EQ(w.blocks.size(), 1u);
    EXPECT_EQ(w.blocks[0].next(), 0u);
}

TEST(Chain, AnnouncedChannelCountIsWrittenAsGiven) {
    auto card = sample_card();
    card->channel_count = 2; // fewer than the chain holds
    auto img = std::make_unique<sim::ChainImage>();
    ASSERT_EQ(sim::chain_build(*card, *img), sim::ChainResult::ok);
    auto w = chainwalk::walk(memory_of(*img));
    EXPECT_EQ(w.blocks[0].b(2), 2);
    EXPECT_EQ(w.blocks.size(), 6u);
}

TEST(Chain, RawChainIsCardMemoryAsGiven) {
    // DIB whose next_offset leads to a CIB that points back at itself.
    const uint32_t raw[] = {0x06010201, 0x18, 0, 0, 0, 0, 0x05000000, 0x18, 0x1000, 0, 0};
    auto card = std::make_unique<sim::CardDescription>();
    std::memset(card.get(), 0, sizeof *card);
    std::memcpy(card->raw_words, raw, sizeof raw);
    // A nonzero count makes chain_build copy the raw words unchecked, which is how a test gets a
    // broken chain into card memory. The second block starts at word 6, byte 0x18, and names 0x18
    // as its successor, so the walk stops with two blocks.
    card->raw_word_count = 11;
    auto img = std::make_unique<sim::ChainImage>();
    ASSERT_EQ(sim::chain_build(*card, *img), sim::ChainResult::ok);
    ASSERT_EQ(img->word_count, 11u);
    EXPECT_EQ(0, std::memcmp(img->words, raw, sizeof raw));
    auto w = chainwalk::walk(memory_of(*img));
    EXPECT_TRUE(w.looped);
    EXPECT_EQ(w.blocks.size(), 2u);
}

TEST(Chain, DescriptionsBeyondTheLimitsAreRefused) {
    struct Case {
        const char* name;
        // Raises a count and leaves the arrays alone, so the builder has to refuse by the count
        // before it reads that many entries. The indexes 2, 3 and 4 used below are the DIO, SPI
        // and unknown channels of sample_card().
        void (*spoil)(sim::CardDescription&);
        sim::ChainResult expected;
    };
    const Case cases[] = {
        {"channels", [](sim::CardDescription& c) { c.channel_total = sim::kMaxChannels + 1; },
         sim::ChainResult::too_many_channels},
        {"banks", [](sim::CardDescription& c) { c.channels[2].dio.model.bank_count = 33; },
         sim::ChainResult::too_many_banks},
        {"devices", [](sim::CardDescription& c) { c.channels[3].spi.device_count = 17; },
         sim::ChainResult::too_many_devices},
        {"body", [](sim::CardDescription& c) { c.channels[4].other.body_words = 65; },
         sim::ChainResult::body_too_long},
        {"raw", [](sim::CardDescription& c) { c.raw_word_count = sim::kChainMaxWords + 1; },
         sim::ChainResult::too_long},
    };
    for (const Case& c : cases) {
        auto card = sample_card();
        c.spoil(*card);
        auto img = std::make_unique<sim::ChainImage>();
        EXPECT_EQ(sim::chain_build(*card, *img), c.expected) << c.name;
    }
}

TEST(Chain, ClockEncodingTakesTheSmallestExponent) {
    struct Case {
        uint32_t hz;
        bool ok;
        uint32_t mantissa;
        uint8_t exponent;
    };
    // A mantissa has 24 bits, so 16777215 fits as it is. 16777216 does not, and cannot be divided
    // by 10 without loss, so it is refused. 4000000000 is divided three times, down to 4000000
    // with exponent 3.
    const Case cases[] = {
        {14745600, true, 14745600, 0}, {16777215, true, 16777215, 0},   {16777216, false, 0, 0},
        {40000000, true, 4000000, 1},  {4000000000u, true, 4000000, 3}, {0, true, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t m = 0;
        uint8_t e = 0;
        ASSERT_EQ(sim::clock_encode(c.hz, &m, &e), c.ok) << c.hz;
        if (c.ok) {
            EXPECT_EQ(m, c.mantissa) << c.hz;
            EXPECT_EQ(e, c.exponent) << c.hz;
            EXPECT_EQ(chainwalk::clock_hz(m, e), c.hz);
        }
    }
}

} // namespace
