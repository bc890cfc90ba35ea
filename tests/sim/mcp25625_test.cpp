/*
 * Checks a model of the MCP25625 CAN controller from both of its sides. The SPI side goes through
 * ChipIo, which sends real instruction bytes and decodes the replies; the bus side hands frames
 * straight to the model and looks at the acknowledgement. Most tests are tables of register
 * values, and many build a fresh chip for each row so that no row depends on an earlier one. A
 * chip starts in configuration mode, where filters and bit timing can be written, and must then be
 * switched to another mode before it takes frames.
 */
#include "mcp25625_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

using namespace sim;
using simtest::ChipIo;
using simtest::frame;

namespace {

class Chip : public ::testing::Test {
  protected:
    // The oscillator runs at 20 MHz, which the bit rates in the timing test refer to.
    void SetUp() override { mcp25625_init(chip, Mcp25625Config{20000000}); }
    Mcp25625 chip{};
    // Bound to the member declared above it, so the order of these two declarations matters.
    ChipIo io{chip};
};

TEST_F(Chip, PowerOnAndResetValues) {
    struct Case {
        uint8_t addr;
        uint8_t value;
    };
    // CANCTRL starts as 0x87: configuration mode in the top three bits, with the clock output
    // enabled at its slowest setting. CANSTAT and CANCTRL repeat at the last two addresses of the
    // register rows, so 0x3E and 0x7F must give the same values.
    const Case cases[] = {
        {mcp::CANSTAT, 0x80}, {mcp::CANCTRL, 0x87},   {0x3E, 0x80},       {0x7F, 0x87},
        {mcp::CNF1, 0x00},    {mcp::CNF2, 0x00},      {mcp::CNF3, 0x00},  {mcp::CANINTE, 0x00},
        {mcp::CANINTF, 0x00}, {mcp::EFLG, 0x00},      {mcp::TEC, 0x00},   {mcp::REC, 0x00},
        {mcp::TXB0CTRL, 0},   {mcp::TXB2CTRL, 0},     {mcp::RXB0CTRL, 0}, {mcp::RXB1CTRL, 0},
        {mcp::BFPCTRL, 0x00}, {mcp::TXRTSCTRL, 0x38}, // TXnRTS pins read high
    };
    auto check = [&](const char* when) {
        for (const Case& c : cases)
            EXPECT_EQ(io.read1(c.addr), c.value) << when << " register 0x" << std::hex << +c.addr;
    };
    check("power-on");

    // Dirty everything the RESET instruction restores, and a filter it keeps.
    io.write(mcp::RXF0SIDH, {0x24});
    // Five registers in one sequential write: CNF3, CNF2, CNF1, CANINTE and CANINTF. It must
    // happen before the mode change below, since the bit timing is locked outside configuration
    // mode.
    io.write(mcp::CNF3, {0x02, 0x92, 0x09, 0xFF, 0xFF});
    io.write(mcp::RXB0CTRL, {0x64});
    io.write(mcp::TXB1CTRL, {0x0B});
    io.mode(mcp::MODE_NORMAL);
    io.xfer({mcp::INSTR_RESET});
    check("after RESET");
    // The filter keeps its value because RESET restores the control registers and not the filter
    // memory.
    EXPECT_EQ(io.read1(mcp::RXF0SIDH), 0x24);
}

TEST_F(Chip, ModeRequestsShowInCanstat) {
    struct Case {
        uint8_t canctrl;
        uint8_t opmod;
    };
    // REQOP 5 to 7 are not modes: the chip stays in the mode it had (loopback here).
    const Case cases[] = {{0x00, mcp::MODE_NORMAL},   {0x20, mcp::MODE_SLEEP},
                          {0x40, mcp::MODE_LOOPBACK}, {0xE0, mcp::MODE_LOOPBACK},
                          {0x60, mcp::MODE_LISTEN},   {0x80, mcp::MODE_CONFIG},
                          {0x04, mcp::MODE_NORMAL}};
    for (const Case& c : cases) {
        io.write(mcp::CANCTRL, {c.canctrl});
        EXPECT_EQ(io.opmod(), c.opmod) << "CANCTRL 0x" << std::hex << +c.canctrl;
        // The register returns what was written even when the requested mode was not taken, so
        // CANSTAT is the place to learn the real mode.
        EXPECT_EQ(io.read1(mcp::CANCTRL), c.canctrl);
    }
    // CANCTRL answers at every row's last address.
    io.write(0x5F, {0x60});
    EXPECT_EQ(io.opmod(), mcp::MODE_LISTEN);
}

TEST_F(Chip, ConfigurationRegistersRefusedOutsideConfigurationMode) {
    struct Case {
        uint8_t addr;
        uint8_t value;
        uint8_t stored; // what reads back after a write that is taken
        bool config_only;
    };
    // The third value is what is left once bits that do not exist or cannot be written are dealt
    // with. CNF3 keeps 0xFF & 0xC7 = 0xC7, while TXRTSCTRL gives 0x01 | 0x38 = 0x39 because its
    // three pin bits read high.
    const Case cases[] = {
        {mcp::CNF1, 0x09, 0x09, true},      {mcp::CNF2, 0x92, 0x92, true},
        {mcp::CNF3, 0xFF, 0xC7, true},      {mcp::TXRTSCTRL, 0x01, 0x39, true},
        {mcp::RXF0SIDH, 0x24, 0x24, true},  {0x01, 0xFF, 0xEB, true}, // RXF0SIDL
        {0x13, 0x34, 0x34, true},           {mcp::RXM1SIDH + 3, 0x5A, 0x5A, true},
        {0x21, 0xFF, 0xE3, true}, // RXM0SIDL has no EXIDE
        {mcp::CANINTE, 0x05, 0x05, false},  {mcp::BFPCTRL, 0xFF, 0x3F, false},
        {0x36, 0xA5, 0xA5, false},          // TXB0D0
        {0x35, 0xFF, 0x4F, false},          // TXB0DLC: RTR and DLC only
        {mcp::RXB0CTRL, 0xFF, 0x66, false}, // RXM, BUKT and its read-only copy BUKT1
    };
    for (uint8_t mode : {mcp::MODE_NORMAL, mcp::MODE_LISTEN, mcp::MODE_LOOPBACK, mcp::MODE_SLEEP,
                         mcp::MODE_CONFIG}) {
        for (const Case& c : cases) {
            // A new chip for every pair of mode and register, so the value read before the write
            // is the reset value and a refused write must leave exactly that.
            Mcp25625 fresh{};
            mcp25625_init(fresh, Mcp25625Config{20000000});
            ChipIo f{fresh};
            uint8_t before = f.read1(c.addr);
            f.mode(mode);
            f.write(c.addr, {c.value});
            bool taken = !c.config_only || mode == mcp::MODE_CONFIG;
            EXPECT_EQ(f.read1(c.addr), taken ? c.stored : before)
                << "mode " << +mode << " register 0x" << std::hex << +c.addr;
        }
    }
}

TEST_F(Chip, ReadOnlyRegistersIgnoreWrites) {
    io.mode(mcp::MODE_NORMAL);
    // The bare addresses lie in the receive buffers: an identifier byte and a data byte of RXB0,
    // and the length byte of RXB1.
    const uint8_t read_only[] = {mcp::CANSTAT, mcp::TEC, mcp::REC, 0x61, 0x66, 0x75};
    for (uint8_t addr : read_only) {
        uint8_t before = io.read1(addr);
        io.write(addr, {0x5A});
        EXPECT_EQ(io.read1(addr), before) << std::hex << +addr;
    }
    // EFLG: only the overflow flags are the controller's to write.
    io.write(mcp::EFLG, {0xFF});
    // The two overflow flags are bits 7 and 6, so writing 0xFF leaves 0xC0.
    EXPECT_EQ(io.read1(mcp::EFLG), 0xC0);
}

TEST_F(Chip, ReadStatusBits) {
    struct Case {
        uint8_t canintf;
        int tx_request; // buffer with TXREQ set, or -1
        uint8_t status;
    };
    // The status byte pairs each transmit request with its done flag: bits 2 and 3 for buffer 0, 4
    // and 5 for buffer 1, 6 and 7 for buffer 2, above the two receive flags. In the last row all
    // flags and one request are set: 0x03 + 0x04 + 0x08 + 0x20 + 0x80 = 0xAF.
    const Case cases[] = {
        {mcp::RX0IF, -1, 0x01}, {mcp::RX1IF, -1, 0x02}, {0, 0, 0x04},
        {mcp::TX0IF, -1, 0x08}, {0, 1, 0x10},           {mcp::TX1IF, -1, 0x20},
        {0, 2, 0x40},           {mcp::TX2IF, -1, 0x80}, {0xE0, -1, 0x00}, // error flags: none
        {0xFF, 0, 0xAF},
    };
    for (const Case& c : cases) {
        Mcp25625 fresh{};
        mcp25625_init(fresh, Mcp25625Config{20000000});
        ChipIo f{fresh}; // configuration mode: a transmit request stays pending
        f.write(mcp::CANINTF, {c.canintf});
        if (c.tx_request >= 0)
            f.write(static_cast<uint8_t>(mcp::TXB0CTRL + 0x10 * c.tx_request), {0x0B});
        EXPECT_EQ(f.status(), c.status) << "CANINTF 0x" << std::hex << +c.canintf;
        // Further clocks repeat the status byte.
        auto r = f.xfer({mcp::INSTR_READ_STATUS, 0, 0, 0});
        EXPECT_EQ(r[2], c.status);
        EXPECT_EQ(r[3], c.status);
    }
}

TEST_F(Chip, CanstatInterruptCodeFollowsEnabledFlags) {
    io.write(mcp::CANINTF, {mcp::RX1IF | mcp::TX0IF});
    EXPECT_EQ(io.read1(mcp::CANSTAT) & 0x0E, 0); // nothing enabled
    // Enabling interrupts is what makes the code appear, although both flags were set earlier. The
    // code sits in bits 1 to 3 and names one source, the one with the highest priority, so RXB1
    // shows only after the TXB0 flag is gone.
    io.write(mcp::CANINTE, {0xFF});
    EXPECT_EQ(io.read1(mcp::CANSTAT) & 0x0E, 3 << 1); // TXB0 before RXB1
    io.write(mcp::CANINTF, {mcp::RX1IF});
    EXPECT_EQ(io.read1(mcp::CANSTAT) & 0x0E, 7 << 1);
}

TEST_F(Chip, SequentialReadAndWriteWrapAddress) {
    io.write(0x36, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(io.read(0x36, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Address 0x7F is the last one, and a sequential read goes on from there at 0x00.
    auto wrap = io.read(0x7F, 2); // CANCTRL image, then RXF0SIDH
    EXPECT_EQ(wrap[0], 0x87);
    // A transfer cut short after the address byte changes nothing and drives nothing.
    auto r = io.xfer({mcp::INSTR_WRITE, 0x36});
    // Bytes during which the chip drives nothing read as 0xFF.
    EXPECT_EQ(r, (std::vector<uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(io.read1(0x36), 1);
}

TEST_F(Chip, BitModifyOnlyWhereTheChipSupportsIt) {
    io.write(mcp::CANINTF, {0xFF});
    io.modify(mcp::CANINTF, 0x03, 0x00);
    EXPECT_EQ(io.read1(mcp::CANINTF), 0xFC);
    // CANCTRL through an image address.
    io.modify(0x2F, 0xE0, 0x40);
    // Only the masked bits change: 0x87 with its top three bits replaced by 010 is 0x47, so the
    // clock output bits survive a mode change made this way.
    EXPECT_EQ(io.read1(mcp::CANCTRL), 0x47);
    EXPECT_EQ(io.opmod(), mcp::MODE_LOOPBACK);
    // A data register is not bit-modifiable: the mask becomes 0xFF.
    io.write(0x36, {0xF0});
    io.modify(0x36, 0x01, 0x0F);
    // If the mask had been honoured, the result would be 0xF1. Code that changes single bits in
    // such a register would overwrite the other bits.
    EXPECT_EQ(io.read1(0x36), 0x0F);
}

TEST_F(Chip, AbortClearsPendingRequests) {
    // The chip is still in configuration mode, where it does not transmit, so both requests are
    // pending when the abort arrives.
    io.write(mcp::TXB0CTRL, {0x0B});
    io.write(mcp::TXB2CTRL, {0x08});
    // 0x80 keeps configuration mode and 0x10 asks for all pending transmissions to be aborted.
    io.write(mcp::CANCTRL, {0x80 | 0x10});
    EXPECT_EQ(io.read1(mcp::TXB0CTRL), 0x40 | 0x03); // ABTF, priority kept
    EXPECT_EQ(io.read1(mcp::TXB2CTRL), 0x40);
    // 0x54 selects the three transmit request bits of the status byte: 0x04, 0x10 and 0x40.
    EXPECT_EQ(io.status() & 0x54, 0);
}

TEST(ChipTiming, CyclesPerBitFromCnfRegisters) {
    struct Case {
        uint8_t cnf1, cnf2, cnf3;
        uint32_t cycles;
    };
    // A bit takes 2 * (BRP + 1) cycles per quantum, times 1 + PRSEG + PS1 + PS2 quanta, where each
    // segment field is stored as its length minus one. The first row has BRP 9, so 20 cycles per
    // quantum, and 1 + 3 + 3 + 3 = 10 quanta, which makes 200. The second has 100 cycles and 1 + 8
    // + 8 + 3 = 20 quanta, which makes 2000.
    const Case cases[] = {
        {0x09, 0x92, 0x02, 200},                          // 100 kbit/s at 20 MHz
        {0x31, 0xBF, 0x02, 2000}, {0x01, 0x80, 0x01, 20}, // 1 Mbit/s at 20 MHz
        {0x49, 0x92, 0x02, 200},                          // SJW does not change the bit length
        {0x09, 0x12, 0x07, 200}, // BTLMODE clear: PS2 = max(PS1, 2), CNF3 ignored
        {0x00, 0x00, 0x00, 10},  // reset values: 1 + 1 + 1 + 2 quanta
    };
    for (const Case& c : cases) {
        Mcp25625 chip{};
        mcp25625_init(chip, Mcp25625Config{20000000});
        ChipIo io{chip};
        io.write(mcp::CNF3, {c.cnf3, c.cnf2, c.cnf1});
        EXPECT_EQ(mcp25625_cycles_per_bit(chip), c.cycles)
            << std::hex << +c.cnf1 << " " << +c.cnf2 << " " << +c.cnf3;
    }
}

// Reception through acceptance filters and masks, fed as frames from the bus.
struct FilterCase {
    // Becomes the last part of the test's name, so it must be unique and hold just letters, digits
    // and underscores.
    const char* name;
    CanFrame frame;
    uint8_t rxb0ctrl;
    // Filters and masks in register order: SIDH, SIDL, EID8, EID0. RXM0 applies to filters 0 and 1
    // of the first buffer, RXM1 to filters 2 to 5 of the second.
    uint8_t rxf0[4], rxf1[4], rxm0[4], rxf2[4], rxm1[4];
    int buffer; // 0, 1 or -1 (rejected)
    // The number of the filter expected to have matched, as the receiving buffer reports it; not
    // checked for rejected frames.
    uint8_t filhit;
};

class Filters : public ::testing::TestWithParam<FilterCase> {};

// Loads the filters in configuration mode, feeds one frame in listen-only mode and compares the
// full register map before and after. A frame that lands in the wrong buffer or disturbs another
// register fails even if the expected buffer looks right.
TEST_P(Filters, FrameLandsWhereFiltersSay) {
    const FilterCase& c = GetParam();
    Mcp25625 chip{};
    mcp25625_init(chip, Mcp25625Config{20000000});
    ChipIo io{chip};
    // Filters 3 to 5 are set to a standard identifier nothing here uses, with an exact mask.
    io.write(mcp::RXF0SIDH, {c.rxf0[0], c.rxf0[1], c.rxf0[2], c.rxf0[3], c.rxf1[0], c.rxf1[1],
                             c.rxf1[2], c.rxf1[3], c.rxf2[0], c.rxf2[1], c.rxf2[2], c.rxf2[3]});
    for (uint8_t f : {mcp::RXF3SIDH, mcp::RXF4SIDH, mcp::RXF5SIDH})
        io.write(f, {0xFF, 0xE0, 0, 0});
    io.write(mcp::RXM0SIDH, {c.rxm0[0], c.rxm0[1], c.rxm0[2], c.rxm0[3], c.rxm1[0], c.rxm1[1],
                             c.rxm1[2], c.rxm1[3]});
    io.write(mcp::RXB0CTRL, {c.rxb0ctrl});
    io.mode(mcp::MODE_LISTEN);
    std::vector<uint8_t> before = io.read(0, 128);
    EXPECT_FALSE(mcp25625_bus_frame(chip, c.frame)); // listen-only never acknowledges

    // Nothing outside the receiving buffer changes but the flags.
    std::vector<uint8_t> after = io.read(0, 128);
    int base = c.buffer < 0 ? -1 : mcp::RXB0CTRL + 0x10 * c.buffer;
    for (int a = 0; a < 128; ++a) {
        bool may_change =
            a == mcp::CANINTF || (a & 0x0F) == 0x0E || (base >= 0 && a >= base && a < base + 14);
        if (!may_change) {
            EXPECT_EQ(after[a], before[a]) << "register 0x" << std::hex << a;
        }
    }
    uint8_t intf = io.read1(mcp::CANINTF);
    EXPECT_EQ(intf & 0x03, c.buffer < 0 ? 0 : (1 << c.buffer));
    if (c.buffer < 0)
        return;
    CanFrame got = io.received(c.buffer);
    EXPECT_EQ(got.id, c.frame.id);
    EXPECT_EQ(got.extended, c.frame.extended);
    EXPECT_EQ(got.dlc, c.frame.dlc);
    // Compares as many bytes as the frame carries, which for a length code of 12 is 8.
    EXPECT_EQ(0, std::memcmp(got.data, c.frame.data, can_frame_data_len(c.frame)));
    uint8_t ctrl = io.read1(static_cast<uint8_t>(mcp::RXB0CTRL + 0x10 * c.buffer));
    // RXB0 has two filters and needs one bit to name the match; RXB1 has four, numbered 2 to 5,
    // and uses three bits.
    EXPECT_EQ(ctrl & (c.buffer == 0 ? 0x01 : 0x07), c.filhit);
}

// Standard identifier 0x123 as filter bytes: 0x123 >> 3 = 0x24, and the low three bits, 3, move up
// to 0x60.
constexpr uint8_t kStd123[4] = {0x24, 0x60, 0, 0};
// As a mask it compares all 11 identifier bits and ignores the data bytes. As a filter the same
// bytes stand for identifier 0x7FF, which the cases use as one that does not match.
constexpr uint8_t kExact11[4] = {0xFF, 0xE0, 0, 0};
// Compares all 29 bits. The second byte is 0xE3 since its other bits are not part of the
// identifier.
constexpr uint8_t kExact29[4] = {0xFF, 0xE3, 0xFF, 0xFF};
constexpr uint8_t kZero[4] = {0, 0, 0, 0};
// Identifier 0 with the bit that makes the filter apply to extended frames; kZero is its standard
// counterpart.
constexpr uint8_t kExtZero[4] = {0, 0x08, 0, 0};

// Copies the filter bytes, four from each pointer. Some callers pass the data of a temporary
// array, which is gone once the expression ends, so keeping the pointers would leave them
// dangling.
FilterCase fc(const char* name, CanFrame f, uint8_t rxb0ctrl, const uint8_t* rxf0,
              const uint8_t* rxf1, const uint8_t* rxm0, const uint8_t* rxf2, const uint8_t* rxm1,
              int buffer, uint8_t filhit) {
    FilterCase c{};
    c.name = name;
    c.frame = f;
    c.rxb0ctrl = rxb0ctrl;
    std::memcpy(c.rxf0, rxf0, 4);
    std::memcpy(c.rxf1, rxf1, 4);
    std::memcpy(c.rxm0, rxm0, 4);
    std::memcpy(c.rxf2, rxf2, 4);
    std::memcpy(c.rxm1, rxm1, 4);
    c.buffer = buffer;
    c.filhit = filhit;
    return c;
}

// 0x1234567: SIDH 0x09, SID2..0 0, EID17..16 3, EID15..0 0x4567.
constexpr uint8_t kExtId[4] = {0x09, 0x0B, 0x45, 0x67};

// Masked case: 0x12F has SIDH 0x25, and 0x25 & 0xFE = 0x24 equals the filter, so all identifiers
// from 0x120 to 0x12F pass. The two cases with zero masks show that the frame type must still fit:
// filters 0 and 1 are of the wrong type, and the frame goes to filter 2 in the second buffer. In a
// standard frame the EID8 and EID0 filter bytes are compared with the first two data bytes, so
// 0xAA passes and 0xAB does not.
INSTANTIATE_TEST_SUITE_P(
    Mcp25625, Filters,
    ::testing::Values(
        fc("receive_any_ignores_filters", frame(0x123, false, 2, {1, 2}), 0x60, kExact11, kExact11,
           kExact11, kExact11, kExact11, 0, 0),
        fc("standard_exact_match_rxf0", frame(0x123, false, 1, {9}), 0x00, kStd123, kExact11,
           kExact11, kExact11, kExact11, 0, 0),
        fc("standard_mismatch_rejected", frame(0x124, false, 0), 0x00, kStd123, kStd123, kExact11,
           kStd123, kExact11, -1, 0),
        fc("masked_low_bits_accepted", frame(0x12F, false, 0), 0x00, kStd123, kStd123,
           std::array<uint8_t, 4>{0xFE, 0x00, 0, 0}.data(), kStd123, kExact11, 0, 0),
        fc("extended_exact_match_rxf1", frame(0x1234567, true, 8, {1, 2, 3, 4, 5, 6, 7, 8}), 0x00,
           kExtZero, kExtId, kExact29, kExact11, kExact11, 0, 1),
        fc("extended_one_bit_off_rejected", frame(0x1234566, true, 0), 0x00, kExtId, kExtId,
           kExact29, kExtId, kExact29, -1, 0),
        fc("extended_frame_needs_exide_even_with_zero_mask", frame(0x1234567, true, 0), 0x00, kZero,
           kZero, kZero, kExtZero, kZero, 1, 2),
        fc("standard_frame_skips_extended_filter", frame(0x123, false, 0), 0x00, kExtZero, kExtZero,
           kZero, kZero, kZero, 1, 2),
        fc("standard_data_byte0_filtered", frame(0x123, false, 2, {0xAA, 0x55}), 0x00,
           std::array<uint8_t, 4>{0x24, 0x60, 0xAA, 0x00}.data(), kStd123,
           std::array<uint8_t, 4>{0xFF, 0xE0, 0xFF, 0x00}.data(), kExact11, kExact11, 0, 0),
        fc("standard_data_byte0_mismatch", frame(0x123, false, 2, {0xAB, 0x55}), 0x00,
           std::array<uint8_t, 4>{0x24, 0x60, 0xAA, 0x00}.data(), kStd123,
           std::array<uint8_t, 4>{0xFF, 0xE0, 0xFF, 0x00}.data(), kExact11, kExact11, -1, 0),
        fc("dlc_above_8_keeps_code_and_8_bytes", frame(0x7FF, false, 12, {1, 2, 3, 4, 5, 6, 7, 8}),
           0x60, kZero, kZero, kZero, kZero, kZero, 0, 0)),
    [](const ::testing::TestParamInfo<FilterCase>& i) { return std::string(i.param.name); });

TEST_F(Chip, RolloverAndOverflow) {
    struct Case {
        uint8_t rxb0ctrl;
        uint8_t intf_after_three; // RX0IF/RX1IF/ERRIF
        uint8_t eflg_after_three;
        uint32_t rxb1_id; // 0: RXB1 empty
    };
    // Both rows receive any frame, and 0x04 adds rollover. Without it, frames 0x102 and 0x103 are
    // lost although RXB1 is empty and open. With it, 0x102 moves on to RXB1 and just 0x103 is
    // lost, so the overflow flag is that of RXB1.
    const Case cases[] = {
        {0x60, mcp::RX0IF | mcp::ERRIF, mcp::RX0OVR, 0},                  // no rollover
        {0x64, mcp::RX0IF | mcp::RX1IF | mcp::ERRIF, mcp::RX1OVR, 0x102}, // BUKT
    };
    for (const Case& c : cases) {
        Mcp25625 fresh{};
        mcp25625_init(fresh, Mcp25625Config{20000000});
        ChipIo f{fresh};
        f.write(mcp::RXB0CTRL, {c.rxb0ctrl});
        f.write(mcp::RXB1CTRL, {0x60});
        f.mode(mcp::MODE_NORMAL);
        // In normal mode the chip acknowledges a frame it receives, unlike the listen-only case
        // above.
        EXPECT_TRUE(mcp25625_bus_frame(fresh, frame(0x101, false, 1, {1})));
        EXPECT_EQ(f.status() & 0x03, 0x01);
        EXPECT_EQ(f.rx_status() & 0xC0, 0x40);
        mcp25625_bus_frame(fresh, frame(0x102, false, 1, {2}));
        mcp25625_bus_frame(fresh, frame(0x103, false, 1, {3}));
        EXPECT_EQ(f.read1(mcp::CANINTF), c.intf_after_three) << std::hex << +c.rxb0ctrl;
        EXPECT_EQ(f.read1(mcp::EFLG), c.eflg_after_three);
        EXPECT_EQ(f.received(0).id, 0x101u); // a full buffer is never overwritten
        if (c.rxb1_id) {
            EXPECT_EQ(f.received(1).id, c.rxb1_id);
            EXPECT_EQ(f.read1(mcp::RXB1CTRL) & 0x07, 0); // rolled over from RXF0
            // The top two bits say that both buffers are full, and the zero below them is the
            // match for RXB0, filter 0.
            EXPECT_EQ(f.rx_status(), 0xC0);
            f.xfer({0x90, 0}); // READ RX BUFFER releases RXB0
            // With RXB0 released the answer describes RXB1 alone: 0x80 for the buffer, and match
            // code 6 for filter 0 after a rollover.
            EXPECT_EQ(f.rx_status(), 0x80 | 6);
        }
    }
}

TEST_F(Chip, ReadRxBufferInstructionReleasesTheBuffer) {
    io.setup(0x09, 0x92, 0x02, mcp::MODE_NORMAL);
    mcp25625_bus_frame(chip, frame(0x1234567, true, 3, {7, 8, 9}));
    auto head = io.xfer({0x90, 0, 0, 0, 0, 0}); // RXB0SIDH onwards
    EXPECT_EQ(head[1], 0x09);
    EXPECT_EQ(head[2], 0x0B);
    EXPECT_EQ(head[3], 0x45);
    EXPECT_EQ(head[4], 0x67);
    EXPECT_EQ(head[5], 0x03);
    // The end of the chip-select period clears the receive flag, with no separate write to
    // CANINTF. The next frame depends on this: rollover is off, so a full RXB0 would lose it.
    EXPECT_EQ(io.status() & 0x01, 0);
    mcp25625_bus_frame(chip, frame(0x55, false, 2, {0xAB, 0xCD}));
    // This variant skips the five header bytes and begins at the data; it releases the buffer in
    // the same way.
    auto data = io.xfer({0x92, 0, 0}); // RXB0D0 onwards
    EXPECT_EQ(data[1], 0xAB);
    EXPECT_EQ(data[2], 0xCD);
    EXPECT_EQ(io.status() & 0x01, 0);
}

TEST_F(Chip, LoopbackReceivesOwnFrames) {
    struct Case {
        CanFrame frame;
        uint8_t rx_sidl_flags; // SRR / IDE bits as stored in RXB0SIDL
        uint8_t rx_dlc;
    };
    CanFrame std_remote = frame(0x321, false, 4);
    std_remote.remote = 1;
    CanFrame ext_remote = frame(0x1ABCDEF, true, 2);
    ext_remote.remote = 1;
    // A remote request is recorded in different places: a standard frame sets 0x10 in the SIDL
    // byte and leaves the length byte alone, while an extended one sets 0x40 in the length byte,
    // so length 2 reads as 0x42. The second row keeps length code 15 as sent.
    const Case cases[] = {
        {frame(0x123, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}), 0x00, 0x08},
        {frame(0x1ABCDEF, true, 15, {8, 7, 6, 5, 4, 3, 2, 1}), 0x08, 0x0F},
        {std_remote, 0x10, 0x04},
        {ext_remote, 0x08, 0x42},
    };
    for (const Case& c : cases) {
        Mcp25625 fresh{};
        mcp25625_init(fresh, Mcp25625Config{20000000});
        ChipIo f{fresh};
        f.setup(0x09, 0x92, 0x02, mcp::MODE_LOOPBACK);
        // In loopback the request is carried out within the same transfer, so the received frame
        // can be read straight away.
        f.send(0, c.frame);
        EXPECT_EQ(f.read1(mcp::TXB0CTRL) & mcp::TXREQ, 0);
        EXPECT_EQ(f.status(), 0x01 | 0x08); // RX0IF, TX0IF
        EXPECT_EQ(f.read1(0x62) & 0x18, c.rx_sidl_flags);
        EXPECT_EQ(f.read1(0x65), c.rx_dlc);
        CanFrame got = f.received(0);
        EXPECT_EQ(got.id, c.frame.id);
        EXPECT_EQ(got.remote, c.frame.remote);
        EXPECT_EQ(0, std::memcmp(got.data, c.frame.data, can_frame_data_len(c.frame)));
        // The chip's own frame never goes to the bus.
        EXPECT_EQ(mcp25625_pending_tx(fresh, nullptr, nullptr), -1);
    }
}

TEST_F(Chip, LoadTxBufferAndRequestToSend) {
    io.setup(0x09, 0x92, 0x02, mcp::MODE_LOOPBACK);
    io.write(mcp::TXB1CTRL, {0x00});
    // The low three bits of this instruction choose the buffer and where to begin: 0x42 is buffer
    // 1 from its identifier, 0x43 the same buffer from its data. The control register is not
    // touched, so the request has to follow separately.
    io.xfer({0x42, 0x24, 0x60, 0, 0, 0x01}); // LOAD TX BUFFER 1 from SIDH: id 0x123, DLC 1
    io.xfer({0x43, 0x5A});                   // LOAD TX BUFFER 1 from D0
    // The low three bits name the buffers to send, one bit each, so 0x02 is buffer 1.
    io.xfer({0x82});                         // RTS TXB1
    EXPECT_EQ(io.status(), 0x01 | 0x20);
    CanFrame got = io.received(0);
    EXPECT_EQ(got.id, 0x123u);
    EXPECT_EQ(got.data[0], 0x5A);
}

TEST_F(Chip, SleepWakesIntoListenOnlyOnlyWithWakeInterruptEnabled) {
    for (bool wakie : {false, true}) {
        Mcp25625 fresh{};
        mcp25625_init(fresh, Mcp25625Config{20000000});
        ChipIo f{fresh};
        // Set before the chip goes to sleep, because the enable bit decides how it reacts to the
        // bus activity below.
        f.write(mcp::CANINTE, {static_cast<uint8_t>(wakie ? mcp::WAKIF : 0)});
        f.setup(0x09, 0x92, 0x02, mcp::MODE_SLEEP);
        // A sleeping chip neither stores nor acknowledges the frame. Waking is a separate call,
        // and it leads to listen-only, so software has to request normal mode again.
        EXPECT_FALSE(mcp25625_bus_frame(fresh, frame(0x10, false, 0)));
        mcp25625_bus_activity(fresh);
        EXPECT_EQ(f.opmod(), wakie ? mcp::MODE_LISTEN : mcp::MODE_SLEEP);
        EXPECT_EQ(f.read1(mcp::CANINTF), wakie ? mcp::WAKIF : 0); // the waking frame is lost
    }
}

TEST_F(Chip, UnknownInstructionsAndEmptyTransfersAreHarmless) {
    uint8_t before[128];
    // Copies the register memory directly, so that taking the snapshot does not itself send an
    // instruction.
    std::memcpy(before, chip.regs, sizeof before);
    io.xfer({0xFF, 0x12, 0x34});
    // 0x91 lies between the two READ RX BUFFER codes 0x90 and 0x92 but is not one of them, so it
    // must not release a buffer.
    io.xfer({0x91, 0});
    io.xfer({mcp::INSTR_BIT_MODIFY, mcp::CANINTF, 0xFF}); // one byte short
    // Null buffers are given once with a length and once without; neither call may change a
    // register.
    mcp25625_transfer(chip, nullptr, nullptr, 5, 0);
    mcp25625_transfer(chip, nullptr, nullptr, 0, 0);
    EXPECT_EQ(0, std::memcmp(before, chip.regs, sizeof before));
}

} // namespace
