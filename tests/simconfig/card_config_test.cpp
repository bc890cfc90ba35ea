/*
 * Loads card descriptions from JSON, builds the block chain from them and checks both the parsed
 * fields and the chain as a reader would walk it. Fixture files go through load_fixture, which
 * runs load, build and walk in that order; inline JSON goes straight to load_card_description and
 * stops at the description. An empty error string means success, and otherwise the string starts
 * with the path of the offending field. Deliberately broken cards must still load and build,
 * because their fault lies in the chain's contents.
 */
#include "sim/config/card_config.h"

#include "../sim/chain_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace sim;

// Keeps the three stages of one card together. The description and the image sit on the heap, so
// moving a Loaded leaves their addresses unchanged.
struct Loaded {
    std::unique_ptr<CardDescription> card = std::make_unique<CardDescription>();
    std::unique_ptr<ChainImage> chain = std::make_unique<ChainImage>();
    chainwalk::Walk walk;
};

// The checks are EXPECT, not ASSERT, because a fatal assertion needs a function returning void.
// After a failed load the later steps therefore still run, and the fixture name in the messages
// tells which card was at fault.
Loaded load_fixture(const std::string& name) {
    Loaded l;
    std::string error = load_card_file(std::string(CARD_SIM_CARDS_DIR) + "/" + name, *l.card);
    EXPECT_EQ(error, "") << name;
    EXPECT_EQ(chain_build(*l.card, *l.chain), ChainResult::ok) << name;
    // Only the first word_count words are handed over, so the walk cannot wander into the unused
    // tail of the image.
    l.walk = chainwalk::walk(
        std::vector<uint32_t>(l.chain->words, l.chain->words + l.chain->word_count));
    return l;
}

TEST(DefaultCard, LoadsWithEveryChannelKind) {
    Loaded l = load_fixture("default.json");
    const CardDescription& c = *l.card;
    // Fatal, because the checks below index channels up to 6.
    ASSERT_EQ(c.channel_total, 7u);
    EXPECT_EQ(c.channel_count, 7);
    EXPECT_EQ(c.raw_word_count, 0u);
    EXPECT_EQ(c.channels[0].type, channel_config);
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(c.channels[i].type, channel_uart);
        EXPECT_EQ(c.channels[i].uart.model.option_bits & 7, 7) << i;
        // UART blocks are 16 bytes long and packed without gaps: channels 1 to 4 start at 0, 16,
        // 32 and 48.
        EXPECT_EQ(c.channels[i].uart.io_base, uint32_t(16 * (i - 1)));
    }
    const DioChannelDesc& dio = c.channels[5].dio;
    ASSERT_EQ(c.channels[5].type, channel_dio);
    ASSERT_EQ(dio.model.bank_count, 3);
    EXPECT_EQ(dio.model.banks[0].type, dio_bank_di);
    EXPECT_EQ(dio.model.banks[1].type, dio_bank_do);
    EXPECT_EQ(dio.model.banks[2].type, dio_bank_dio);
    EXPECT_EQ(dio.model.channel_number, 5);
    const SpiChannelDesc& spi = c.channels[6].spi;
    ASSERT_EQ(spi.device_count, 2);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(spi.devices[k].type, 3);
        // The length is given explicitly because an eight-character name may fill the field and
        // leave no terminator.
        EXPECT_EQ(std::string(spi.devices[k].name, 8), "MCP25625");
    }
}

TEST(DefaultCard, ChainWalksToEveryChannelAndStaysClearOfTheRegisters) {
    Loaded l = load_fixture("default.json");
    ASSERT_FALSE(l.walk.looped);
    ASSERT_FALSE(l.walk.out_of_memory);
    // One DIB plus seven channels. Block 0 is the DIB, so channel i is found at blocks[i + 1] from
    // here on.
    ASSERT_EQ(l.walk.blocks.size(), 8u);
    EXPECT_EQ(l.walk.blocks[0].b(2), 7); // channel count in the DIB
    const uint8_t types[] = {0, 1, 1, 1, 1, 2, 3};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(l.walk.blocks[i + 1].b(0), i) << "channel number";
        EXPECT_EQ(l.walk.blocks[i + 1].b(1), types[i]) << "channel " << i;
    }
    // The chain is counted in words and register bases in bytes, hence the factor 4. The blocks
    // checked are channels 0, 5 and 6 (config, DIO and SPI); UARTs are placed by io_base, which
    // may be 0, so they are left out.
    uint32_t chain_end = 4 * l.chain->word_count;
    EXPECT_GE(l.walk.blocks[1].u32(8), chain_end);
    EXPECT_GE(l.walk.blocks[6].u32(8), chain_end);
    EXPECT_GE(l.walk.blocks[7].u32(8), chain_end);
    // The clock is stored as a 24-bit mantissa and a power of ten. Comparing the product accepts
    // any valid split, such as 147456 with exponent 2 or 14745600 with exponent 0.
    EXPECT_EQ(chainwalk::clock_hz(l.walk.blocks[2].u24(24), l.walk.blocks[2].b(27)), 14745600u);
}

TEST(BrokenCards, FixturesShowTheirFault) {
    {
        Loaded l = load_fixture("broken-type5.json");
        ASSERT_EQ(l.walk.blocks.size(), 4u);
        EXPECT_EQ(l.walk.blocks[2].b(1), 5);
        // The unknown type's body reaches the chain as given, so a reader that took this word for
        // a register base would get 0xDEADBEEF.
        EXPECT_EQ(l.walk.blocks[2].u32(8), 0xDEADBEEFu);
        EXPECT_EQ(l.walk.blocks[3].b(1), channel_uart); // the chain goes on past it
    }
    {
        Loaded l = load_fixture("broken-count.json");
        // The DIB claims one channel while three channel blocks follow it. The walk finds them
        // because it follows the links and ignores the count.
        EXPECT_EQ(l.walk.blocks[0].b(2), 1);
        EXPECT_EQ(l.walk.blocks.size(), 4u);
    }
    for (const char* name : {"broken-short.json", "broken-empty-block.json"}) {
        Loaded l = load_fixture(name);
        ASSERT_EQ(l.walk.blocks.size(), 1u) << name;
        // The link to the next block lies in word 1, which a block of at most one word does not
        // cover. The walk must stop here even though the image holds a nonzero link at that place.
        EXPECT_LE(l.walk.blocks[0].words(), 1u) << name;
        EXPECT_NE(l.chain->words[1] & 0xFFFF, 0u) << name << ": the unread next_offset";
    }
    {
        Loaded l = load_fixture("broken-loop.json");
        EXPECT_TRUE(l.walk.looped);
        // The walk ends when a link leads back, keeping the three blocks found so far.
        EXPECT_EQ(l.walk.blocks.size(), 3u);
    }
}

TEST(CardConfig, ErrorsNameTheField) {
    struct Case {
        const char* json;
        const char* message;
    };
    // Some rows sit on a limit. Widths 16 + 8 + 16 make 40 lines, and the bank that crosses 32 is
    // blamed. The highest io_base is 240 because 240 + 16 = 256; bases 0 and 8 overlap within one
    // 16-byte block. The clock 16777217 is 2^24 + 1 and not divisible by 10, so no exponent helps.
    // In the duplicate-number row the first channel takes number 0 from its position, which the
    // second then claims explicitly.
    const Case cases[] = {
        {R"({"channels":[{"type":"config","register_base":"0x1000"},{"type":"uart","io_base":0},
            {"type":"dio","register_base":"0x2000","banks":[{"type":"di","width":12}]}]})",
         "channels[2].banks[0].width: expected 8, 16 or 32"},
        {R"({"channels":[{"type":"config","registr_base":"0x1000"}]})",
         "channels[0].registr_base: unknown field"},
        {R"({"channels":[{"type":"config"}]})", "channels[0].register_base: missing"},
        {R"({"channels":[{"type":"dio","register_base":"0x2000","banks":[{"type":"dx","width":8}]}]})",
         R"(channels[0].banks[0].type: expected "di", "do" or "dio")"},
        {R"({"channels":[{"type":"dio","register_base":"0x2000","banks":[{"type":"di","width":16},
            {"type":"do","width":8},{"type":"dio","width":16}]}]})",
         "channels[0].banks[2].width: the banks add up to more than 32 lines"},
        {R"({"channels":[{"type":"dio","register_base":"0x2000"}]})", "channels[0].banks: missing"},
        {R"({"channels":[{"type":"uart","io_base":241}]})",
         "channels[0].io_base: expected a number from 0 to 240"},
        {R"({"channels":[{"type":"uart","io_base":0,"interfaces":["rs999"]}]})",
         R"(channels[0].interfaces[0]: expected "rs232", "rs422" or "rs485")"},
        {R"({"channels":[{"type":"uart","io_base":0},{"type":"uart","io_base":8}]})",
         "channels[1].io_base: UART block overlaps channels[0].io_base"},
        {R"({"channels":[{"type":"uart","io_base":0,"clock_hz":16777217}]})",
         "channels[0].clock_hz: not representable as a 24-bit mantissa times a power of 10"},
        {R"({"channels":[{"type":"config","register_base":"0x1000"},
            {"type":"spi","register_base":"0x1100"}]})",
         "channels[1].register_base: register block overlaps channels[0].register_base"},
        {R"({"channels":[{"type":"config","register_base":"0x10"}]})",
         "channels[0].register_base: inside the block chain, which ends at 44"},
        {R"({"channels":[{"type":"config","register_base":"0x1002"}]})",
         "channels[0].register_base: expected a multiple of 4"},
        {R"({"channels":[{"type":"config","register_base":"0x1000","flash":{"image_bytes":1000}}]})",
         "channels[0].flash.image_bytes: expected a multiple of 4096"},
        {R"({"channels":[{"type":"config","register_base":"0x1000",
            "flash":{"image_bytes":524288,"settings_bytes":4096}}]})",
         "channels[0].flash: image_bytes and settings_bytes add up to more than 524288"},
        {R"({"channels":[{"type":"spi","register_base":"0x3000","devices":[{"name":"MCP25625X"}]}]})",
         "channels[0].devices[0].name: at most 8 characters"},
        {R"({"channels":[{"type":"spi","register_base":"0x3000","devices":[{"param_lo":16}]}]})",
         "channels[0].devices[0].param_lo: expected a number from 0 to 15"},
        {R"({"channels":[{"type":5},{"type":6,"number":0}]})",
         "channels[1].number: channel 0 is already channels[0]"},
        {R"({"channels":[{"type":"serial"}]})",
         R"(channels[0].type: expected "config", "uart", "dio", "spi" or a type code)"},
        {R"({"channels":[{"type":5,"body":[1,"two"]}]})",
         R"(channels[0].body[1]: expected a number or a hex string "0x...")"},
        {R"({"raw_chain":["0x06010201", -1]})",
         "raw_chain[1]: expected a number from 0 to 4294967295"},
        {R"({"raw_chain":[]})", "raw_chain: expected at least one word"},
        {R"({"dib":{"info":"seventeen-chars!!"},"channels":[]})",
         "dib.info: at most 16 characters"},
        {R"({"dib":{"id0":256},"channels":[]})", "dib.id0: expected a number from 0 to 255"},
        {R"({"dib":{"id1":"0xG1"},"channels":[]})",
         R"(dib.id1: expected a number or a hex string "0x...")"},
        {R"({"cards":[]})", "cards: unknown field"},
        {R"({})", "channels: missing (or give raw_chain)"},
        {R"({"channels":{}})", "channels: expected an array"},
        {R"({"channels":[7]})", "channels[0]: expected an object"},
        {R"({"channels":[{"type":"dio","register_base":"0x2000","bank_wide_direction":1,"banks":[]}]})",
         "channels[0].bank_wide_direction: expected true or false"},
    };
    for (const Case& c : cases) {
        // A new description for each case, so nothing left by a failed load can influence the next
        // one.
        auto card = std::make_unique<CardDescription>();
        EXPECT_EQ(load_card_description(c.json, *card), c.message) << c.json;
    }
}

TEST(CardConfig, NotJsonIsReportedForTheDocument) {
    auto card = std::make_unique<CardDescription>();
    std::string error = load_card_description("{\"channels\": [", *card);
    // Searching backwards from position 0 tests for a prefix. The text after it is left unchecked,
    // so the parser's wording may change.
    EXPECT_EQ(error.rfind("(document): ", 0), 0u) << error;
    error = load_card_file("/nonexistent/card.json", *card);
    EXPECT_EQ(error, "/nonexistent/card.json: cannot be read");
}

TEST(CardConfig, DefaultsFillWhatADescriptionLeavesOut) {
    auto card = std::make_unique<CardDescription>();
    ASSERT_EQ(load_card_description(R"({"channels":[
        {"type":"config","register_base":"0x1000"},
        {"type":"uart","io_base":"0x40","interfaces":["rs422","rs485"]},
        {"type":"spi","register_base":"0x3000","devices":[{}]},
        {"type":"dio","number":9,"variant":2,"register_base":"0x2000",
         "banks":[{"type":"dio","width":8,"flag3":true}]}]})",
                                    *card),
              "");
    const FlashConfig& flash = card->channels[0].config.flash;
    EXPECT_EQ(flash.image_bytes, 256u * 1024);
    EXPECT_EQ(flash.settings_bytes, 8u * 1024);
    EXPECT_EQ(flash.erase_us, 1000u);
    EXPECT_EQ(flash.program_us, 1000u);
    const UartChannelDesc& uart = card->channels[1].uart;
    // RS-232, RS-422 and RS-485 are bits 0, 1 and 2, so the two interfaces listed give 0x2 + 0x4 =
    // 0x6.
    EXPECT_EQ(uart.model.option_bits, 0x6);
    EXPECT_EQ(uart.model.interface_init, 0x2); // the first wiring the port has
    EXPECT_EQ(uart.model.lcr_init, 0x03);
    EXPECT_EQ(uart.model.divisor_init, 96);
    EXPECT_EQ(chainwalk::clock_hz(uart.clock_mantissa, uart.clock_exponent), 14745600u);
    // Without a "number" field, a channel is numbered by its position in the array.
    EXPECT_EQ(card->channels[1].number, 1);
    // An empty object is enough to describe a device; its type, name and oscillator all come from
    // the defaults.
    const SpiDeviceDesc& dev = card->channels[2].spi.devices[0];
    EXPECT_EQ(dev.type, 3);
    EXPECT_EQ(std::string(dev.name, 8), "MCP25625");
    EXPECT_EQ(dev.osc_hz, 20000000u);
    const ChannelDesc& dio = card->channels[3];
    // The explicit number 9 replaces position 3 and must also reach the DIO model, which keeps its
    // own copy.
    EXPECT_EQ(dio.dio.model.channel_number, 9);
    EXPECT_EQ(dio.dio.model.variant, 2);
    // The field flag3 sets bit 3 of the bank's flags, hence 0x08.
    EXPECT_EQ(dio.dio.bank_flags[0], 0x08);
}

} // namespace
