// The eight requests of the control device against the default card: codes and buffer
// sizes, the two address spaces, and each kind of register block reached through them.
#include "cardsim_fixture.h"

#include "sim/config/card_config.h"
#include "sim/models/dio.h"
#include "sim/models/flash.h"
#include "sim/models/mcp25625.h"
#include "sim/models/spi.h"

#include <chrono>

namespace simsys {
namespace {

using namespace winsim;

// Where the default card has its blocks.
constexpr uint32_t kFlashBase = 0x1000;
constexpr uint32_t kDioBase = 0x2000;
// The control interface takes this channel number where memory requests take kDioBase, and an
// input edge's event carries it as the first word of its header.
constexpr uint32_t kDioChannel = 5;
constexpr uint32_t kSpiBase = 0x3000;
constexpr uint32_t kSpiChannel = 6;
// An offset in I/O space, unlike the bases above, which are offsets in card memory. Register
// offsets are added to it.
constexpr uint32_t kUart2 = 0x10;

// Each test finds the daemon already running with the default description. A test that needs
// another description has to call stop() and then start() with its own file.
class RequestTest : public CardsimTest {
  protected:
    void SetUp() override {
        CardsimTest::SetUp();
        start();
    }
};

// Sends one request per row and compares success, error and byte count. Most sizes are probed on
// both sides of their limit: the event pop takes 8 bytes of output and refuses 7, and the I/O
// requests refuse 267 and 269 bytes of input.
TEST_F(RequestTest, CodesAndBufferSizes) {
    struct Case {
        const char* what;
        // A control code holds the device type in its upper 16 bits, the function in bits 2 to 13
        // and the method in bits 0 and 1. So 0x9C402808 is type 0x9C40 with function 0x2808 >> 2 =
        // 0xA02 and method 0, while 0x9C402401 differs from the known codes by its method, 1.
        DWORD code;
        std::vector<uint8_t> in;
        // The reads want room for their largest reply whatever length is asked for: an I/O read of
        // 4 bytes still needs 256, and a memory read of one word still needs 16384.
        DWORD out_size;
        DWORD error;    // 0: success
        // Counts the bytes asked for, not the size of the output buffer: a memory read of 2 words
        // returns 8 although 16384 bytes were offered.
        DWORD returned; // on success
    } cases[] = {
        {"card count", kIoctlGetCardCount, {}, 4, 0, 4},
        {"card count, larger output", kIoctlGetCardCount, {}, 64, 0, 4},
        {"card count, short output", kIoctlGetCardCount, {}, 3, ERROR_INSUFFICIENT_BUFFER, 0},
        {"card count, with input", kIoctlGetCardCount, card_arg(1), 4, ERROR_INVALID_PARAMETER, 0},
        {"version", kIoctlGetDriverVersion, {}, 64, 0, 64},
        {"version, short output", kIoctlGetDriverVersion, {}, 63, ERROR_INSUFFICIENT_BUFFER, 0},
        {"pop event", kIoctlPopEventHeader, card_arg(1), 8, 0, 8},
        {"pop event, short input", kIoctlPopEventHeader, {1, 0, 0}, 8, ERROR_INVALID_PARAMETER, 0},
        {"pop event, short output", kIoctlPopEventHeader, card_arg(1), 7, ERROR_INSUFFICIENT_BUFFER,
         0},
        {"pop event, no card 0", kIoctlPopEventHeader, card_arg(0), 8, ERROR_INVALID_PARAMETER, 0},
        {"pop event, no card 2", kIoctlPopEventHeader, card_arg(2), 8, ERROR_INVALID_PARAMETER, 0},
        {"init event", kIoctlInitCardEvent, card_arg(1), 0, 0, 0},
        {"init event, long input",
         kIoctlInitCardEvent,
         {1, 0, 0, 0, 0},
         0,
         ERROR_INVALID_PARAMETER,
         0},
        {"init event, no card", kIoctlInitCardEvent, card_arg(7), 0, ERROR_INVALID_PARAMETER, 0},
        {"io read", kIoctlIoRead, io_request(1, 0, 4), 256, 0, 4},
        {"io read, short input", kIoctlIoRead, std::vector<uint8_t>(267), 256,
         ERROR_INVALID_PARAMETER, 0},
        {"io read, short output", kIoctlIoRead, io_request(1, 0, 4), 255, ERROR_INSUFFICIENT_BUFFER,
         0},
        {"io read, no card", kIoctlIoRead, io_request(2, 0, 4), 256, ERROR_INVALID_PARAMETER, 0},
        {"io write", kIoctlIoWrite, io_request(1, 7, 1, {0x5A}), 0, 0, 0},
        {"io write, long input", kIoctlIoWrite, std::vector<uint8_t>(269), 0,
         ERROR_INVALID_PARAMETER, 0},
        {"memory read", kIoctlMemoryRead, mem_request(1, 0, 2), 16384, 0, 8},
        {"memory read, short input", kIoctlMemoryRead, std::vector<uint8_t>(16395), 16384,
         ERROR_INVALID_PARAMETER, 0},
        {"memory read, short output", kIoctlMemoryRead, mem_request(1, 0, 1), 16383,
         ERROR_INSUFFICIENT_BUFFER, 0},
        {"memory write", kIoctlMemoryWrite, mem_request(1, kDioBase + sim::dio_output_mask, 1, {0}),
         0, 0, 0},
        {"memory write, short input", kIoctlMemoryWrite, std::vector<uint8_t>(268), 0,
         ERROR_INVALID_PARAMETER, 0},
        {"memory write, no card", kIoctlMemoryWrite, mem_request(0, 0, 1), 0,
         ERROR_INVALID_PARAMETER, 0},
        {"function 0xA02", 0x9C402808, card_arg(1), 8, ERROR_INVALID_FUNCTION, 0},
        {"another device type", 0x00222400, {}, 4, ERROR_INVALID_FUNCTION, 0},
        {"another method", 0x9C402401, {}, 4, ERROR_INVALID_FUNCTION, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = request(c.code, c.in, c.out_size);
        EXPECT_EQ(r.ok, c.error == 0 ? TRUE : FALSE);
        EXPECT_EQ(r.error, c.error);
        // A refused request has to report 0 bytes, so the rows that expect an error have 0 here
        // too.
        EXPECT_EQ(r.returned, c.returned);
    }
    // Pointers that do not match their sizes are refused, not followed.
    HANDLE h = open_driver();
    // Starts at a value other than 0, so that the check for 0 below shows that the call wrote the
    // count.
    DWORD returned = 7;
    EXPECT_FALSE(
        DeviceIoControl(h, kIoctlPopEventHeader, nullptr, 4, nullptr, 8, &returned, nullptr));
    // Taken before anything else runs, since a later system call may replace the thread's last
    // error.
    DWORD error = GetLastError();
    if (testsupport::under_wine()) {
        // Wine refuses them with another error and leaves the count alone
        // (docs/wine-deviations.md).
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    } else {
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOACCESS));
        EXPECT_EQ(returned, 0u);
    }
    CloseHandle(h);
}

TEST_F(RequestTest, CountAndVersion) {
    Reply count = request(kIoctlGetCardCount, {}, 4);
    EXPECT_EQ(get32(count.out, 0), 1u);
    Reply version = request(kIoctlGetDriverVersion, {}, 64);
    std::string text(reinterpret_cast<const char*>(version.out.data()));
    EXPECT_FALSE(text.empty());
    EXPECT_LT(text.size(), 64u);
    // The reply has a fixed size of 64 bytes, so a text of at most 63 characters leaves its last
    // byte zero.
    EXPECT_EQ(version.out[63], 0);
}

// A span is accepted when offset plus length stays within the space: 256 bytes of I/O, or a memory
// window of 0x100000 bytes, whose last word is at 0xFFFFC. An empty span may start right at the
// end. The wrapping row matters because 0xFFFFFFFC + 8 is 4 in 32 bits, which a sum kept in 32
// bits would take for a valid end.
TEST_F(RequestTest, SpanLimitsOfBothSpaces) {
    struct Case {
        const char* what;
        DWORD code;
        std::vector<uint8_t> in;
        DWORD out_size;
        // A flag is enough here, because every refused row expects the same error,
        // ERROR_INVALID_PARAMETER.
        bool ok;
        DWORD returned;
    } cases[] = {
        {"io up to the end", kIoctlIoRead, io_request(1, 250, 6), 256, true, 6},
        {"io empty at the end", kIoctlIoRead, io_request(1, 256, 0), 256, true, 0},
        {"io past the end", kIoctlIoRead, io_request(1, 255, 2), 256, false, 0},
        {"io offset past the end", kIoctlIoWrite, io_request(1, 257, 0), 0, false, 0},
        {"io longer than the space", kIoctlIoRead, io_request(1, 0, 257), 256, false, 0},
        {"memory, a whole buffer", kIoctlMemoryRead, mem_request(1, 0, 4096), 16384, true, 16384},
        {"memory, more than a buffer", kIoctlMemoryRead, mem_request(1, 0, 4097), 16384, false, 0},
        {"memory, no words", kIoctlMemoryRead, mem_request(1, 0, 0), 16384, true, 0},
        {"memory, unaligned", kIoctlMemoryRead, mem_request(1, 2, 1), 16384, false, 0},
        {"memory, last word", kIoctlMemoryRead, mem_request(1, 0xFFFFC, 1), 16384, true, 4},
        {"memory, past the window", kIoctlMemoryWrite, mem_request(1, 0xFFFFC, 2), 0, false, 0},
        {"memory, offset wraps", kIoctlMemoryRead, mem_request(1, 0xFFFFFFFC, 2), 16384, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = request(c.code, c.in, c.out_size);
        EXPECT_EQ(r.ok != FALSE, c.ok);
        EXPECT_EQ(r.error, c.ok ? 0u : static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(r.returned, c.returned);
    }
    // Where no block answers, the card reads 0 and ignores writes.
    uint32_t before = ctl_->list().at(0).unanswered;
    mem_write32(1, 0x8000, 0x12345678);
    EXPECT_EQ(mem_read32(1, 0x8000), 0u);
    // A hole inside a block: between the SPI controller's registers and its buffer.
    EXPECT_EQ(mem_read32(1, kSpiBase + 0x100), 0u);
    io_write8(1, 0x80, 0x5A);
    EXPECT_EQ(io_read8(1, 0x80), 0);
    // Five accesses above met no block: the write and read at 0x8000, the read in the SPI hole,
    // and the write and read at I/O offset 0x80. An access added between the two counts changes
    // this number.
    EXPECT_EQ(ctl_->list().at(0).unanswered, before + 5);
}

TEST_F(RequestTest, ChainReadsAsTheBuilderWroteIt) {
    // The default file has to come first: the daemon that SetUp started already runs it, and the
    // restart below is skipped for that name.
    for (const char* file : {"default.json", "broken-loop.json"}) {
        SCOPED_TRACE(file);
        auto desc = std::make_unique<sim::CardDescription>();
        ASSERT_EQ(sim::load_card_file(card_file(file), *desc), "");
        auto image = std::make_unique<sim::ChainImage>();
        // A description either carries its chain as raw words, which are taken as they stand, or
        // describes channels from which chain_build makes the words. The expected image has to
        // follow the same choice.
        if (desc->raw_word_count) {
            image->word_count = desc->raw_word_count;
            std::copy(desc->raw_words, desc->raw_words + desc->raw_word_count, image->words);
        } else {
            ASSERT_EQ(sim::chain_build(*desc, *image), sim::ChainResult::ok);
        }
        if (std::string(file) != "default.json") {
            stop();
            start({card_file(file)});
        }
        // Word by word, as discovery reads it, and in one request.
        for (uint32_t i = 0; i < image->word_count; ++i)
            EXPECT_EQ(mem_read32(1, 4 * i), image->words[i]) << "word " << i;
        // Works for chains of up to 4096 words, the most that one memory request can return.
        Reply all = request(kIoctlMemoryRead, mem_request(1, 0, image->word_count), 16384);
        ASSERT_TRUE(all.ok);
        for (uint32_t i = 0; i < image->word_count; ++i)
            EXPECT_EQ(get32(all.out, 4 * i), image->words[i]) << "word " << i;
        // The chain is read-only.
        mem_write32(1, 0, 0);
        // The write above succeeds as a request but must leave the word as it was.
        EXPECT_EQ(mem_read32(1, 0), image->words[0]);
    }
}

TEST_F(RequestTest, InputsFromTheControlInterfaceAndTheirEvents) {
    // Rising edges of DI lines 0 and 3 raise events.
    mem_write32(1, kDioBase + sim::dio_rising_event, 0x09);
    ASSERT_EQ(ctl_->set_inputs(1, kDioChannel, 0x0B, 0xFF), "");
    EXPECT_EQ(mem_read32(1, kDioBase + sim::dio_input_state) & 0xFF, 0x0Bu);
    // The latch records every line that rose, enabled or not. The event popped below has only the
    // enabled ones: 0x0B & 0x09 = 0x09.
    EXPECT_EQ(mem_read32(1, kDioBase + sim::dio_positive_latch) & 0xFF, 0x0Bu);

    // Then one queued by hand: both come out in order, then the all-zero header.
    ASSERT_EQ(ctl_->queue_event(1, 0x105, 0x40), "");
    std::vector<std::pair<uint32_t, uint32_t>> popped;
    // One pop more than there are events, because an empty queue answers with success and a zero
    // header, not with an error.
    for (int i = 0; i < 3; ++i) {
        Reply r = request(kIoctlPopEventHeader, card_arg(1), 8);
        ASSERT_TRUE(r.ok);
        popped.emplace_back(get32(r.out, 0), get32(r.out, 4));
    }
    using P = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(popped, (std::vector<P>{{kDioChannel, 0x09}, {0x105, 0x40}, {0, 0}}));

    // Initialising the card's events drops what is pending.
    ASSERT_EQ(ctl_->queue_event(1, kDioChannel, 1), "");
    ASSERT_TRUE(request(kIoctlInitCardEvent, card_arg(1), 0).ok);
    Reply r = request(kIoctlPopEventHeader, card_arg(1), 8);
    // The OR of the two words is 0 only if both are 0, which is the header of an empty queue.
    EXPECT_EQ(get32(r.out, 0) | get32(r.out, 4), 0u);
}

TEST_F(RequestTest, UartRegistersLiveInIoSpaceOnly) {
    // Divisor latch behind line control bit 7, as read_uart_settings uses it.
    io_write8(1, kUart2 + sim::uart_lcr, 0x9B);
    // With bit 7 of line control set (0x9B is 0x1B with 0x80 added), offsets 0 and 1 reach the
    // divisor latch instead of the data and interrupt enable registers. The two writes make the
    // divisor 0x0130, which is 304.
    io_write8(1, kUart2 + sim::uart_rbr_thr_dll, 0x30);
    io_write8(1, kUart2 + sim::uart_ier_dlm, 0x01);
    EXPECT_EQ(io_read8(1, kUart2 + sim::uart_rbr_thr_dll), 0x30);
    EXPECT_EQ(io_read8(1, kUart2 + sim::uart_ier_dlm), 0x01);
    // Clears bit 7 and keeps the line format, so that offsets 0 and 1 are the data and interrupt
    // enable registers again.
    io_write8(1, kUart2 + sim::uart_lcr, 0x1B);
    EXPECT_EQ(io_read8(1, kUart2 + sim::uart_lcr), 0x1B);
    io_write8(1, kUart2 + sim::uart_interface, 0x44);
    // A 4-byte read of the interface register runs into the next block's first bytes;
    // the first byte is the register.
    Reply r = request(kIoctlIoRead, io_request(1, kUart2 + sim::uart_interface, 4), 256);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out[0], 0x44);
    // The read covers 0x1E to 0x21 and so crosses the end of this 16-byte block at 0x20. It is not
    // cut short there.
    EXPECT_EQ(r.returned, 4u);
    std::vector<uint8_t> block;
    // Fetches the whole block through the control interface, so that a register offset can index
    // it directly. What the driver wrote must show here too.
    ASSERT_EQ(ctl_->io_read(1, kUart2, 16, &block), "");
    EXPECT_EQ(block[sim::uart_lcr], 0x1B);
    // The other ports and card memory at the same offsets did not change.
    EXPECT_NE(io_read8(1, sim::uart_lcr), 0x1B);
    // Eight words are bytes 0x00 to 0x1F of card memory, which take in the offsets this UART has
    // in I/O space. They must still hold the start of the chain.
    std::vector<uint32_t> mem;
    ASSERT_EQ(ctl_->memory_read(1, 0, 8, &mem), "");
    auto desc = std::make_unique<sim::CardDescription>();
    ASSERT_EQ(sim::load_card_file(card_file("default.json"), *desc), "");
    auto image = std::make_unique<sim::ChainImage>();
    ASSERT_EQ(sim::chain_build(*desc, *image), sim::ChainResult::ok);
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(mem[i], image->words[i]);
}

using TwoCardTest = CardsimTest;

// This fixture does not start the daemon in SetUp, so the test starts it itself with both
// descriptions. Card indices begin at 1, and with two cards index 3 is the first one refused.
TEST_F(TwoCardTest, CardIndicesFollowTheOrderOfTheDescriptions) {
    start({card_file("default.json"), card_file("broken-type5.json")});
    Reply count = request(kIoctlGetCardCount, {}, 4);
    EXPECT_EQ(get32(count.out, 0), 2u);
    for (auto [index, file] :
         {std::pair<uint32_t, const char*>{1, "default.json"}, {2, "broken-type5.json"}}) {
        SCOPED_TRACE(file);
        auto desc = std::make_unique<sim::CardDescription>();
        ASSERT_EQ(sim::load_card_file(card_file(file), *desc), "");
        auto image = std::make_unique<sim::ChainImage>();
        if (desc->raw_word_count) {
            image->word_count = desc->raw_word_count;
            std::copy(desc->raw_words, desc->raw_words + desc->raw_word_count, image->words);
        } else {
            ASSERT_EQ(sim::chain_build(*desc, *image), sim::ChainResult::ok);
        }
        EXPECT_EQ(mem_read32(index, 0), image->words[0]);
    }
    // An input edge on card 1 is an event of card 1 only.
    mem_write32(1, kDioBase + sim::dio_rising_event, 0x01);
    ASSERT_EQ(ctl_->set_inputs(1, kDioChannel, 0x01, 0x01), "");
    // Card 2 is asked first, while the event still waits on card 1. An event queue shared by the
    // cards would hand it over here.
    Reply other = request(kIoctlPopEventHeader, card_arg(2), 8);
    EXPECT_EQ(get32(other.out, 0) | get32(other.out, 4), 0u);
    Reply own = request(kIoctlPopEventHeader, card_arg(1), 8);
    EXPECT_EQ(get32(own.out, 4), 0x01u);
    EXPECT_EQ(request(kIoctlPopEventHeader, card_arg(3), 8).error,
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// One SPI transaction as the controller takes it through memory requests, waited for.
std::vector<uint8_t> spi_transaction(uint8_t op, uint8_t select, const std::vector<uint8_t>& cmd,
                                     uint16_t read_len, bool* done) {
    // Packs the bytes into words, lowest byte first, rounding up: 5 bytes take (5 + 3) / 4 = 2
    // words, and the fifth byte lands in bits 0 to 7 of the second.
    std::vector<uint32_t> words((cmd.size() + 3) / 4, 0);
    for (size_t i = 0; i < cmd.size(); ++i)
        words[i / 4] |= static_cast<uint32_t>(cmd[i]) << (8 * (i % 4));
    // The command bytes have to be in the buffer, and the lengths set, before the write to
    // CMD_CTRL further down, after which the code only waits.
    Reply w = request(
        kIoctlMemoryWrite,
        mem_request(1, kSpiBase + sim::spi::BUFFER, static_cast<uint32_t>(words.size()), words), 0);
    EXPECT_TRUE(w.ok);
    // A read sends all of cmd as its command. A write counts the first two bytes, instruction and
    // address, as the command and the rest as data, so cmd must have at least two bytes then.
    // Writing one register gives cmd three bytes: cmd_len 2 and write_len 1.
    uint8_t cmd_len = op == sim::spi::OP_START_READ ? static_cast<uint8_t>(cmd.size()) : 2;
    uint16_t write_len = op == sim::spi::OP_START_WRITE ? static_cast<uint16_t>(cmd.size() - 2) : 0;
    // The read length goes into the low 16 bits and the write length into the high 16.
    mem_write32(1, kSpiBase + sim::spi::DATA_LEN,
                read_len | static_cast<uint32_t>(write_len) << 16);
    // Packs the operation into bits 0 to 7, the command length from bit 8 and the chip select from
    // bit 16. Reading a register on the second chip gives op | 2 << 8 | 0x02 << 16.
    mem_write32(1, kSpiBase + sim::spi::CMD_CTRL, op | cmd_len << 8 | select << 16);
    // The transaction takes its bytes' time at the serial clock.
    *done = testsupport::wait_until(
        [] { return (mem_read32(1, kSpiBase + sim::spi::STATUS) & sim::spi::STATUS_DONE) != 0; });
    // The received bytes are taken from the start of the buffer, where the command was. Only 4
    // words are fetched, so read_len must not exceed 16.
    Reply r = request(kIoctlMemoryRead, mem_request(1, kSpiBase + sim::spi::BUFFER, 4), 16384);
    return std::vector<uint8_t>(r.out.begin(), r.out.begin() + read_len);
}

uint8_t chip_read(uint8_t select, uint8_t address) {
    bool done = false;
    std::vector<uint8_t> v =
        spi_transaction(sim::spi::OP_START_READ, select, {sim::mcp::INSTR_READ, address}, 1, &done);
    EXPECT_TRUE(done);
    return v.at(0);
}

// The chip moves on to the next address after each data byte, so several values fill consecutive
// registers from the given address on.
void chip_write(uint8_t select, uint8_t address, std::vector<uint8_t> data) {
    data.insert(data.begin(), {sim::mcp::INSTR_WRITE, address});
    bool done = false;
    spi_transaction(sim::spi::OP_START_WRITE, select, data, 0, &done);
    EXPECT_TRUE(done);
}

// Tests call this before their first transaction, since each test starts its own daemon and so
// begins with a controller that has not been set up.
void spi_enable() {
    mem_write32(1, kSpiBase + sim::spi::CONTROL, sim::spi::CONTROL_ENABLE | 2u << 16);
}

TEST_F(RequestTest, SpiTransactionsReachTheSelectedChip) {
    spi_enable();
    // After reset both chips are in configuration mode.
    EXPECT_EQ(chip_read(0x01, sim::mcp::CANSTAT) & 0xE0, 0x80);
    // The top three bits of CANSTAT are the operating mode, and 0x80 (binary 100) is configuration
    // mode. The mask drops the interrupt code bits.
    EXPECT_EQ(chip_read(0x02, sim::mcp::CANSTAT) & 0xE0, 0x80);
    // The chip select is one bit per slot.
    chip_write(0x02, sim::mcp::CNF1, {0x05});
    EXPECT_EQ(chip_read(0x02, sim::mcp::CNF1), 0x05);
    // The first chip still holds its reset value, so the write with select 0x02 reached the second
    // chip alone.
    EXPECT_EQ(chip_read(0x01, sim::mcp::CNF1), 0x00);
    uint8_t seen = 0;
    // The control interface names a chip by its slot index, not by a select bit: index 1 is the
    // chip that select 0x02 reaches.
    ASSERT_EQ(ctl_->chip_register(1, kSpiChannel, 1, sim::mcp::CNF1, &seen), "");
    EXPECT_EQ(seen, 0x05);
    // READ STATUS: no frame pending.
    bool done = false;
    // READ STATUS is an instruction without an address, so its command is a single byte and the
    // status follows at once.
    std::vector<uint8_t> status =
        spi_transaction(sim::spi::OP_START_READ, 0x01, {sim::mcp::INSTR_READ_STATUS}, 1, &done);
    EXPECT_TRUE(done);
    EXPECT_EQ(status.at(0), 0x00);
    // The termination lines are the GPIO outputs.
    mem_write32(1, kSpiBase + sim::spi::GPIO_OUT_VALUE, 0x02);
    bool on = false;
    // GPIO output bit n switches the termination of chip n, so 0x02 turns it on for chip 1 and
    // leaves chip 0 off.
    ASSERT_EQ(ctl_->termination(1, kSpiChannel, 1, &on), "");
    EXPECT_TRUE(on);
    ASSERT_EQ(ctl_->termination(1, kSpiChannel, 0, &on), "");
    EXPECT_FALSE(on);
}

// CNF3, CNF2 and CNF1 lie at rising addresses, so one write fills all three. CNF1 = 0x09 gives a
// quantum of 2 * (9 + 1) / 20 MHz = 1 us. A bit is 1 quantum of sync, 2 of propagation, 2 of phase
// 1 (both from 0x89) and 3 of phase 2 (from 0x02), which makes 8 us.
TEST_F(RequestTest, FramesBetweenAChipAndTheControlNode) {
    spi_enable();
    // 125 kbit/s from the 20 MHz oscillator: 1 us time quanta, 8 per bit.
    chip_write(0x01, sim::mcp::CNF3, {0x02, 0x89, 0x09});
    chip_write(0x01, sim::mcp::RXB0CTRL, {sim::mcp::RXM_ANY});
    // Requests normal mode. It comes after the bit timing because the chip accepts writes to the
    // CNF registers in configuration mode only.
    chip_write(0x01, sim::mcp::CANCTRL, {0x00});
    // Writing CANCTRL only requests the mode. CANSTAT shows when the chip has entered it, and
    // before that it takes no part in bus traffic.
    ASSERT_TRUE(
        testsupport::wait_until([] { return (chip_read(0x01, sim::mcp::CANSTAT) & 0xE0) == 0; }));
    // The node's bit rate has to match the chip's timing set above, or neither would understand
    // the other's frames.
    ASSERT_EQ(ctl_->bus_attach(0, 125000, true), "");

    sim::CanFrame in{};
    in.id = 0x123;
    in.dlc = 2;
    in.data[0] = 0xAB;
    in.data[1] = 0xCD;
    ASSERT_EQ(ctl_->can_send(0, in), "");
    ASSERT_TRUE(testsupport::wait_until(
        [] { return (chip_read(0x01, sim::mcp::CANINTF) & sim::mcp::RX0IF) != 0; }));
    // The SIDH register holds the upper 8 of the 11 identifier bits: 0x123 >> 3 = 0x24. The low
    // three bits are in the register after it.
    EXPECT_EQ(chip_read(0x01, uint8_t{sim::mcp::RXB0CTRL} + sim::mcp::BUF_SIDH), 0x123 >> 3);
    EXPECT_EQ(chip_read(0x01, uint8_t{sim::mcp::RXB0CTRL} + sim::mcp::BUF_D0 + 1), 0xCD);

    // Transmit buffer 0 with TXREQ: the node hears the frame and acknowledges it.
    chip_write(0x01, sim::mcp::TXB0CTRL + 1, {0x0F, 0xE0, 0, 0, 0x01, 0x77});
    // Sets TXREQ, bit 3, with the highest priority in bits 0 and 1. It is written after the
    // identifier, length and data, because the chip may send the buffer as soon as the request is
    // set.
    chip_write(0x01, sim::mcp::TXB0CTRL, {0x0B});
    sim::CanFrame out{};
    bool got = false;
    // An empty receive queue is not an error: the call still returns an empty string and got stays
    // false, so the wait polls until a frame has come.
    ASSERT_TRUE(testsupport::wait_until([&] {
        EXPECT_EQ(ctl_->can_receive(0, &out, &got), "");
        return got;
    }));
    // Put together from the SIDH and SIDL bytes written above: 0x0F << 3 | 0xE0 >> 5 = 0x78 | 0x07
    // = 0x7F.
    EXPECT_EQ(out.id, 0x7Fu);
    EXPECT_EQ(out.dlc, 1);
    EXPECT_EQ(out.data[0], 0x77);
    // The chip clears TXREQ itself once the frame has gone out and been acknowledged. Without an
    // acknowledgement it would keep trying and the bit would stay set.
    EXPECT_TRUE(testsupport::wait_until(
        [] { return (chip_read(0x01, sim::mcp::TXB0CTRL) & sim::mcp::TXREQ) == 0; }));
}

uint32_t flash_status_byte() {
    return mem_read32(1, kFlashBase + sim::flash_status) & 0xFF;
}

// Packs the operation into bits 0 to 7, the area into bits 8 to 15 and the length into the upper
// 16 bits. The start register is written last, when command and address are in place. Programming
// passes its length in bytes, 256 for a page of 64 words, while the erase below passes 1.
void flash_start_op(uint8_t op, uint8_t area, uint16_t length, uint32_t address) {
    mem_write32(1, kFlashBase + sim::flash_cmd,
                op | area << 8 | static_cast<uint32_t>(length) << 16);
    mem_write32(1, kFlashBase + sim::flash_addr, address);
    mem_write32(1, kFlashBase + sim::flash_start, 1);
}

TEST_F(RequestTest, FlashIsBusyWhileItWorksThenFree) {
    // Slow enough that the status read right after the start sees the work under way.
    std::ifstream in(card_file("default.json"));
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Finds each setting by its exact text and appends two zeros, turning 1000 us into 100000 us,
    // or 0.1 s. If the spacing or value in default.json changes, the search fails and the test
    // stops here.
    for (const char* key : {"\"erase_us\": 1000", "\"program_us\": 1000"}) {
        size_t at = json.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        json.replace(at, std::string(key).size(), std::string(key) + "00");
    }
    stop();
    start({write_file("slow-flash.json", json)});

    // Program only clears bits: put a pattern on erased flash, then program over it.
    std::vector<uint32_t> page(64, 0xFFFFFFFF);
    page[0] = 0x12345678;
    page[1] = 0xF0F0F0F0;
    ASSERT_TRUE(
        request(kIoctlMemoryWrite, mem_request(1, kFlashBase + sim::flash_data, 64, page), 0).ok);
    flash_start_op(sim::flash_op_program, sim::flash_area_settings, 256, 0x100);
    // Has to follow the start directly: a slow step in between could let the operation finish and
    // the status read done.
    EXPECT_EQ(flash_status_byte(), static_cast<uint32_t>(sim::flash_status_busy));
    ASSERT_TRUE(
        testsupport::wait_until([] { return flash_status_byte() == sim::flash_status_done; }));
    // Programming ANDs the new word into the old one: 0xF0F0F0F0 & 0x0FF00FF0 = 0x00F000F0, which
    // reads back lowest byte first as F0 00 F0 00. The first word is programmed with the same
    // value again and so stays as it is.
    page[1] = 0x0FF00FF0;
    ASSERT_TRUE(
        request(kIoctlMemoryWrite, mem_request(1, kFlashBase + sim::flash_data, 64, page), 0).ok);
    flash_start_op(sim::flash_op_program, sim::flash_area_settings, 256, 0x100);
    ASSERT_TRUE(
        testsupport::wait_until([] { return flash_status_byte() == sim::flash_status_done; }));
    std::vector<uint8_t> content;
    ASSERT_EQ(ctl_->flash_read(1, sim::flash_area_settings, 0x100, 8, &content), "");
    EXPECT_EQ(content, (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12, 0xF0, 0x00, 0xF0, 0x00}));
    // The other area is untouched; an erase brings the sector back to 0xFF.
    ASSERT_EQ(ctl_->flash_read(1, sim::flash_area_image, 0x100, 4, &content), "");
    EXPECT_EQ(content, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    // Erases from address 0, while the page was programmed at 0x100. The read below finds 0xFF
    // there because the erase covers the whole sector, not just the address given.
    flash_start_op(sim::flash_op_erase, sim::flash_area_settings, 1, 0);
    EXPECT_EQ(flash_status_byte(), static_cast<uint32_t>(sim::flash_status_busy));
    ASSERT_TRUE(
        testsupport::wait_until([] { return flash_status_byte() == sim::flash_status_done; }));
    ASSERT_EQ(ctl_->flash_read(1, sim::flash_area_settings, 0x100, 4, &content), "");
    EXPECT_EQ(content, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

} // namespace
} // namespace simsys
