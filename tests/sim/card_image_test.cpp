// The card image the setup tool writes for the stand-in driver: every field of a
// description comes back as it went in, and a damaged image is refused, never half read.
#include "sim/models/card_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// A description whose every byte is set, padding aside: a field the image forgets comes
// back zero.
std::unique_ptr<sim::CardDescription> full_card(uint32_t channels, uint32_t raw_words) {
    auto d = std::make_unique<sim::CardDescription>();
    // Padding has to be zero as well, because EveryFieldComesBack compares whole records with
    // memcmp, which reads padding bytes too. Channels and raw words past the requested counts also
    // stay zero.
    std::memset(d.get(), 0, sizeof *d);
    uint8_t n = 1;
    auto next = [&] {
        // Consecutive values differ, so two swapped neighbours show up: 1 gives 10, then 73, then
        // 514, which is 2 in a byte. A step that lands on 0, as 219 would (1536 in a byte), yields
        // 1 instead and carries on from there, so no field gets the value a forgotten one would
        // have.
        n = static_cast<uint8_t>(n * 7 + 3);
        return n ? n : n = 1;
    };
    d->dib_id0 = next();
    d->dib_id1 = next();
    d->channel_count = next();
    for (uint8_t& b : d->dib_info)
        b = next();
    d->channel_total = channels;
    for (uint32_t c = 0; c < channels; ++c) {
        sim::ChannelDesc& ch = d->channels[c];
        ch.number = next();
        ch.type = next();
        ch.variant = next();
        ch.byte6 = next();
        ch.byte7 = next();
        // Member by member: a whole-record assignment may leave the padding unset.
        ch.config.register_base = 0x1000u + next();
        // At most 255 is added to a base of four nonzero bytes, which leaves all four nonzero
        // (0xA0B0C0D0 + 0xFF is 0xA0B0C1CF), so a field cut to fewer bytes is noticed.
        ch.config.word12 = 0xA0B0C0D0u + next();
        ch.config.byte16 = next();
        ch.config.flash.image_bytes = 4096u * next();
        ch.config.flash.settings_bytes = 8192u + next();
        ch.config.flash.erase_us = 1000u + next();
        ch.config.flash.program_us = 7u + next();
        ch.uart.io_base = 0x123456u + next();
        ch.uart.byte11 = next();
        ch.uart.word12 = 0x12121212u + next();
        ch.uart.word16 = 0x16161616u + next();
        ch.uart.value20 = static_cast<uint16_t>(0x2020 + next());
        ch.uart.value22 = static_cast<uint16_t>(0x2222 + next());
        ch.uart.clock_mantissa = 147456u + next();
        ch.uart.clock_exponent = next();
        ch.uart.model.option_bits = static_cast<uint16_t>(0xA05 + next());
        ch.uart.model.interface_init = next();
        ch.uart.model.lcr_init = next();
        ch.uart.model.divisor_init = static_cast<uint16_t>(0x1234 + next());
        ch.dio.register_base = 0x2000u + next();
        ch.dio.word12 = 0x55AA55AAu + next();
        // Set to true, since a lost bool that came back false could not be told from one that was
        // false to begin with.
        ch.dio.flash_supported = true;
        for (uint8_t& b : ch.dio.bank_flags)
            b = next();
        ch.dio.model.channel_number = next();
        ch.dio.model.variant = next();
        ch.dio.model.bank_wide_direction = true;
        // An arbitrary byte, not tied to the number of banks. The loop below fills the whole array
        // whatever this says, and the later memcmp covers the whole array too.
        ch.dio.model.bank_count = next();
        for (sim::DioBankConfig& b : ch.dio.model.banks) {
            b.width = next();
            b.type = next();
        }
        ch.dio.model.output_init_state = 0x87654321u + next();
        ch.dio.model.direction_init = 0x0F0F0F0Fu + next();
        ch.spi.register_base = 0x3000u + next();
        ch.spi.word12 = 0x33333333u + next();
        ch.spi.clock_mantissa = 4u + next();
        ch.spi.clock_exponent = next();
        ch.spi.device_count = next();
        for (sim::SpiDeviceDesc& dev : ch.spi.devices) {
            dev.type = next();
            dev.param_lo = next();
            dev.param_hi = next();
            // With no zero among the values the name has no terminator, so it must travel as a
            // fixed run of bytes, not as a C string.
            for (char& x : dev.name)
                x = static_cast<char>(next());
            dev.osc_hz = 20000000u + next();
            dev.can_bus = next();
        }
        // Ranges from 61 to 315 and so may pass what chain_build accepts, which refuses 65. The
        // image has to carry the number as it stands.
        ch.other.body_words = 60u + next();
        for (uint32_t& w : ch.other.body)
            w = 0xCAFE0000u + next();
    }
    d->raw_word_count = raw_words;
    for (uint32_t i = 0; i < raw_words; ++i)
        d->raw_words[i] = 0xF00D0000u + next();
    return d;
}

std::vector<uint8_t> encode(const sim::CardDescription& d) {
    std::vector<uint8_t> image(sim::kCardImageMaxBytes);
    // The encoder returns the bytes written, or 0 when it refuses, so a refusal reaches the tests
    // as an empty vector.
    image.resize(sim::card_image_encode(d, image.data(), image.size()));
    return image;
}

TEST(CardImage, EveryFieldComesBack) {
    struct Case {
        uint32_t channels, raw_words;
    } cases[] = {{0, 0}, {1, 0}, {7, 3}, {sim::kMaxChannels, sim::kChainMaxWords}};
    for (const Case& c : cases) {
        auto in = full_card(c.channels, c.raw_words);
        std::vector<uint8_t> image = encode(*in);
        ASSERT_FALSE(image.empty()) << c.channels << " channels";
        auto out = std::make_unique<sim::CardDescription>();
        std::memset(out.get(), 0xEE, sizeof *out); // nothing of a former card is kept
        ASSERT_EQ(sim::card_image_decode(image.data(), image.size(), *out),
                  sim::CardImageResult::ok);
        // Field by field, so padding does not count.
        std::vector<uint8_t> again = encode(*out);
        // Encoding the decoded card must reproduce the image byte for byte, which checks all
        // channels at once without looking at padding.
        EXPECT_EQ(again, image);
        EXPECT_EQ(out->channel_total, c.channels);
        EXPECT_EQ(out->raw_word_count, c.raw_words);
        // The 0xEE fill would still be here if the decoder left unused channels untouched.
        for (uint32_t k = c.channels; k < sim::kMaxChannels; ++k)
            EXPECT_EQ(out->channels[k].number, 0) << "channel " << k << " was not in the image";
        // A field that encoder and decoder both skip would pass the comparison of images, so the
        // last channel is also compared with the original. Without channels the index would wrap
        // below zero, hence the guard.
        if (c.channels) {
            const sim::ChannelDesc& a = in->channels[c.channels - 1];
            const sim::ChannelDesc& b = out->channels[c.channels - 1];
            EXPECT_EQ(std::memcmp(&a.config, &b.config, sizeof a.config), 0);
            EXPECT_EQ(std::memcmp(&a.uart, &b.uart, sizeof a.uart), 0);
            EXPECT_EQ(std::memcmp(&a.dio, &b.dio, sizeof a.dio), 0);
            EXPECT_EQ(std::memcmp(&a.spi, &b.spi, sizeof a.spi), 0);
            EXPECT_EQ(std::memcmp(&a.other, &b.other, sizeof a.other), 0);
        }
        // Takes in the entries past raw_word_count: they are zero in the input, so the decoder has
        // to clear them over the 0xEE fill.
        EXPECT_EQ(std::memcmp(in->raw_words, out->raw_words, sizeof in->raw_words), 0);
        EXPECT_EQ(std::memcmp(in->dib_info, out->dib_info, sizeof in->dib_info), 0);
    }
}

TEST(CardImage, TheLargestCardFitsItsBound) {
    auto d = full_card(sim::kMaxChannels, sim::kChainMaxWords);
    std::vector<uint8_t> image = encode(*d);
    ASSERT_FALSE(image.empty());
    // One byte less than the card needs must make the encoder give up with 0, not write a
    // shortened image.
    std::vector<uint8_t> small(image.size() - 1);
    EXPECT_EQ(sim::card_image_encode(*d, small.data(), small.size()), 0u);
    d->channel_total = sim::kMaxChannels + 1;
    EXPECT_TRUE(encode(*d).empty());
}

TEST(CardImage, DamagedImagesAreRefused) {
    auto d = full_card(3, 2);
    const std::vector<uint8_t> image = encode(*d);
    auto out = std::make_unique<sim::CardDescription>();
    // Every proper prefix is tried, the empty one included. Just "not ok" is asked here, as the
    // reason may depend on where the cut falls; the cut of a single byte is pinned to truncated
    // below.
    for (size_t n = 0; n < image.size(); ++n)
        ASSERT_NE(sim::card_image_decode(image.data(), n, *out), sim::CardImageResult::ok)
            << "cut at " << n;
    EXPECT_EQ(sim::card_image_decode(image.data(), image.size() - 1, *out),
              sim::CardImageResult::truncated);

    std::vector<uint8_t> longer = image;
    longer.push_back(0);
    EXPECT_EQ(sim::card_image_decode(longer.data(), longer.size(), *out),
              sim::CardImageResult::extra_bytes);

    std::vector<uint8_t> version = image;
    // Byte 7 is the last one before the identity fields start at 8. An unknown version shares the
    // bad_magic result.
    version[7] = sim::kCardImageVersion + 1;
    EXPECT_EQ(sim::card_image_decode(version.data(), version.size(), *out),
              sim::CardImageResult::bad_magic);

    // The channel count follows the magic, the version and 19 bytes of identity.
    std::vector<uint8_t> channels = image;
    // Index 27, the 19 bytes being two ids, the announced count and 16 bytes of dib_info. The
    // length still fits three channels, so the count must be judged before the length for
    // bad_count to come out.
    channels[8 + 19] = sim::kMaxChannels + 1;
    EXPECT_EQ(sim::card_image_decode(channels.data(), channels.size(), *out),
              sim::CardImageResult::bad_count);
    EXPECT_EQ(out->channel_total, 0u) << "a refused image leaves no card behind";
}

} // namespace
