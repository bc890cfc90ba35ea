#include "sim/models/spi.h"

#include "mcp25625_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace sim;
using simtest::ChipIo;

namespace {

// An SPI controller with chips at device slots 0, 1 and 2 (slot 3 is empty), accessed the way
// the service reaches card memory: whole little-endian words, each access `step` us after
// the one before (1 ms: far longer than any transaction at the default clock).
class Spi : public ::testing::Test {
  protected:
    void SetUp() override {
        spi_init(spi, SpiConfig{spi::CONTROL_ENABLE, 0});
        for (int i = 0; i < 3; ++i) {
            mcp25625_init(chips[i], Mcp25625Config{20000000});
            slots[i] = &chips[i];
        }
    }
    RegStatus put(uint32_t offset, uint32_t v) {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        return spi_write(spi, slots, 4, offset, b, 4, tick());
    }
    uint32_t get(uint32_t offset) {
        uint8_t b[4] = {};
        EXPECT_EQ(spi_read(spi, offset, b, 4, tick()), RegStatus::ok);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    void put_buffer(std::vector<uint8_t> bytes) {
        bytes.resize((bytes.size() + 3) & ~size_t(3), 0);
        ASSERT_EQ(spi_write(spi, slots, 4, spi::BUFFER, bytes.data(), bytes.size(), tick()),
                  RegStatus::ok);
    }
    std::vector<uint8_t> get_buffer(size_t n) {
        std::vector<uint8_t> out((n + 3) & ~size_t(3));
        EXPECT_EQ(spi_read(spi, spi::BUFFER, out.data(), out.size(), tick()), RegStatus::ok);
        out.resize(n);
        return out;
    }
    static uint32_t cmd(uint8_t op, uint8_t cmd_len, uint8_t cs) {
        return op | uint32_t(cmd_len) << 8 | uint32_t(cs) << 16;
    }
    // One chip WRITE as the run-time accessor issues it.
    void chip_write(uint8_t cs, uint8_t addr, uint8_t value) {
        put(spi::CMD_CTRL, cmd(spi::OP_PREPARE_WRITE, 2, cs));
        put(spi::DATA_LEN, 1u << 16);
        put_buffer({mcp::INSTR_WRITE, addr, value});
        put(spi::CMD_CTRL, cmd(spi::OP_START_WRITE, 2, cs));
    }
    std::vector<uint8_t> chip_read(uint8_t cs, uint8_t addr, uint8_t n) {
        put(spi::CMD_CTRL, cmd(spi::OP_PREPARE_READ, 2, cs));
        put(spi::DATA_LEN, n);
        put_buffer({mcp::INSTR_READ, addr});
        put(spi::CMD_CTRL, cmd(spi::OP_START_READ, 2, cs));
        return get_buffer(n);
    }
    bool done() { return get(spi::STATUS) & spi::STATUS_DONE; }
    uint64_t tick() { return now += step; }

    uint64_t now = 0;
    uint64_t step = 1000;
    SpiController spi{};
    Mcp25625 chips[3]{};
    Mcp25625* slots[4]{};
};

TEST_F(Spi, ChipSelectByteIsOneBitPerSlot) {
    struct Case {
        uint8_t cs;
        bool hit[3];
    };
    const Case cases[] = {
        {0x01, {true, false, false}},  {0x02, {false, true, false}},
        {0x04, {false, false, true}},  {0x03, {true, true, false}}, // slot 2 as slot + 1
        {0x07, {true, true, true}},    {0x00, {false, false, false}},
        {0x08, {false, false, false}}, // slot 3 has no chip
        {0x80, {false, false, false}},
    };
    for (const Case& c : cases) {
        SetUp();
        chip_write(c.cs, mcp::CANINTE, 0xA5);
        EXPECT_TRUE(done());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(chips[i].regs[mcp::CANINTE], c.hit[i] ? 0xA5 : 0x00)
                << "cs 0x" << std::hex << +c.cs << " slot " << i;
    }
}

TEST_F(Spi, ReadsComeBackAtTheStartOfTheBuffer) {
    ChipIo(chips[1]).write(mcp::CNF3, {0x02, 0x92, 0x09});
    EXPECT_EQ(chip_read(0x02, mcp::CNF3, 3), (std::vector<uint8_t>{0x02, 0x92, 0x09}));
    EXPECT_TRUE(done());

    // READ STATUS: one command byte, one byte back.
    ChipIo(chips[0]).write(mcp::CANINTF, {mcp::RX0IF});
    put(spi::CMD_CTRL, cmd(spi::OP_PREPARE_READ, 1, 0x01));
    put(spi::DATA_LEN, 1);
    put_buffer({mcp::INSTR_READ_STATUS, 0, 0, 0});
    put(spi::CMD_CTRL, cmd(spi::OP_START_READ, 1, 0x01));
    EXPECT_EQ(get_buffer(1)[0], 0x01);
}

TEST_F(Spi, MisoOfNoChipOrSeveralChips) {
    struct Case {
        uint8_t cs;
        uint8_t value; // CANCTRL read back
    };
    ChipIo(chips[0]).write(mcp::CANCTRL, {0x83});
    ChipIo(chips[1]).write(mcp::CANCTRL, {0x85});
    const Case cases[] = {
        {0x00, 0xFF}, // idle line
        {0x08, 0xFF}, // empty slot
        {0x01, 0x83},
        {0x03, 0x81}, // two chips driving at once read as their AND
    };
    for (const Case& c : cases)
        EXPECT_EQ(chip_read(c.cs, mcp::CANCTRL, 1), std::vector<uint8_t>{c.value})
            << "cs 0x" << std::hex << +c.cs;
}

TEST_F(Spi, CompletionBitAndNeverCompleteFault) {
    EXPECT_FALSE(done());
    chip_write(0x01, mcp::CANINTE, 0x01);
    EXPECT_TRUE(done());
    // Preparing does not start anything: the last transaction stays complete.
    put(spi::CMD_CTRL, cmd(spi::OP_PREPARE_READ, 2, 0x01));
    EXPECT_TRUE(done());

    spi_set_never_complete(spi, true);
    chip_write(0x01, mcp::CANINTE, 0x02);
    EXPECT_FALSE(done());
    EXPECT_EQ(chips[0].regs[mcp::CANINTE], 0x01); // the hung transaction reached no chip
    put(spi::CMD_CTRL, cmd(spi::OP_PREPARE_READ, 2, 0x01));
    put(spi::DATA_LEN, 4);
    put(spi::CMD_CTRL, cmd(spi::OP_START_READ, 2, 0x01));
    for (int poll = 0; poll < 11; ++poll)
        EXPECT_FALSE(done());
    EXPECT_EQ(get_buffer(3), (std::vector<uint8_t>{mcp::INSTR_WRITE, mcp::CANINTE, 0x02}));

    spi_set_never_complete(spi, false);
    chip_write(0x01, mcp::CANINTE, 0x03);
    EXPECT_TRUE(done());
    EXPECT_EQ(chips[0].regs[mcp::CANINTE], 0x03);
}

// A transaction takes its bytes' time at the serial clock: until then spi_status shows it
// busy and the buffer still holds what was there before.
TEST_F(Spi, TransactionTakesItsTimeAtTheSerialClock) {
    struct Case {
        uint32_t clock_hz;
        uint8_t bytes; // READ of CNF3..: 2 command bytes and bytes - 2 data bytes
        uint64_t us;
    };
    const Case cases[] = {{10000000, 5, 4}, {1000000, 5, 40}, {100000, 16, 1280}};
    ChipIo(chips[0]).write(mcp::CNF3, {0x02, 0x92, 0x09});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clock_hz);
        spi_set_clock(spi, c.clock_hz);
        EXPECT_EQ(spi_transfer_us(spi, c.bytes), c.us);
        step = 0;
        put(spi::CMD_CTRL, cmd(spi::OP_PREPARE_READ, 2, 0x01));
        put(spi::DATA_LEN, c.bytes - 2u);
        put_buffer({mcp::INSTR_READ, mcp::CNF3, 0xEE, 0xEE});
        put(spi::CMD_CTRL, cmd(spi::OP_START_READ, 2, 0x01));
        EXPECT_FALSE(done());
        EXPECT_EQ(get_buffer(4), (std::vector<uint8_t>{mcp::INSTR_READ, mcp::CNF3, 0xEE, 0xEE}));
        step = c.us - 1;
        EXPECT_FALSE(done());
        step = 1;
        EXPECT_TRUE(done());
        EXPECT_EQ(get_buffer(3), (std::vector<uint8_t>{0x02, 0x92, 0x09}));
    }
}

// Started while another runs, a transaction follows it: both reach the chip in order, and
// completion shows when the second has ended.
TEST_F(Spi, TransactionStartedWhileBusyFollowsTheOneRunning) {
    spi_set_clock(spi, 100000); // a 3-byte write takes 240 us
    step = 1;
    chip_write(0x01, mcp::CANINTE, 0x01);
    chip_write(0x01, mcp::CANINTE, 0x03);
    put(spi::CMD_CTRL, cmd(spi::OP_PREPARE_READ, 2, 0x01));
    put(spi::DATA_LEN, 1);
    put_buffer({mcp::INSTR_READ, mcp::CANINTE});
    put(spi::CMD_CTRL, cmd(spi::OP_START_READ, 2, 0x01));
    EXPECT_FALSE(done());
    step = 3 * 240;
    EXPECT_TRUE(done());
    EXPECT_EQ(get_buffer(1)[0], 0x03);
    EXPECT_EQ(spi.transactions, 3u);
}

TEST_F(Spi, DisabledControllerRunsNothing) {
    put(spi::CONTROL, 0x00020000); // divider 2, enable clear
    chip_write(0x01, mcp::CANINTE, 0x05);
    EXPECT_FALSE(done());
    EXPECT_EQ(chips[0].regs[mcp::CANINTE], 0);
    put(spi::CONTROL, get(spi::CONTROL) | spi::CONTROL_ENABLE);
    EXPECT_EQ(get(spi::CONTROL), 0x00020001u);
    chip_write(0x01, mcp::CANINTE, 0x05);
    EXPECT_TRUE(done());
    EXPECT_EQ(chips[0].regs[mcp::CANINTE], 0x05);
}

TEST_F(Spi, WholeRegisterImageWriteAndReadBack) {
    // The 128-byte image write of card start-up, on slot 1, starting in normal mode: the
    // chip refuses the filters before the image's CANCTRL byte puts it in configuration mode.
    ChipIo(chips[1]).write(mcp::CANCTRL, {0x00});
    std::vector<uint8_t> out{mcp::INSTR_WRITE, 0x00};
    for (int a = 0; a < 128; ++a) {
        uint8_t v = (a & 0x0F) == 0x0F ? 0x80 : 0x11;
        if (a == mcp::CNF3)
            v = 0x02;
        if (a == mcp::CNF2)
            v = 0x92;
        if (a == mcp::CNF1)
            v = 0x09;
        out.push_back(v);
    }
    out.push_back(0);
    out.push_back(0);
    put_buffer(out);
    put(spi::DATA_LEN, 0x80u << 16);
    put(spi::CMD_CTRL, cmd(spi::OP_START_WRITE, 2, 1 + 1));
    put(spi::DATA_LEN, 0x80);
    put_buffer({mcp::INSTR_READ, 0x00, 0, 0});
    put(spi::CMD_CTRL, cmd(spi::OP_START_READ, 2, 1 + 1));
    std::vector<uint8_t> image = get_buffer(128);
    for (int a = 0; a < 128; ++a)
        EXPECT_EQ(image[a], mcp25625_peek(chips[1], static_cast<uint8_t>(a))) << a;
    EXPECT_EQ(image[mcp::RXF0SIDH], 0x00);       // refused: still in normal mode
    EXPECT_EQ(image[0x10], 0x11);                // RXF3SIDH, after the mode change
    EXPECT_EQ(image[mcp::CANSTAT] & 0xE0, 0x80); // configuration mode
    EXPECT_EQ(image[mcp::CNF1], 0x09);
    EXPECT_EQ(image[0x61], 0x00);              // receive buffers are read-only
    EXPECT_EQ(chips[0].regs[mcp::CNF1], 0x00); // slot 0 not selected by 0x02
}

TEST_F(Spi, LengthsBeyondTheBufferAreClamped) {
    put_buffer({mcp::INSTR_READ, mcp::CANCTRL});
    put(spi::DATA_LEN, 0xFFFF);
    put(spi::CMD_CTRL, cmd(spi::OP_START_READ, 0xFF, 0x01));
    EXPECT_TRUE(done());
    put(spi::DATA_LEN, 0xFFFFu << 16);
    put(spi::CMD_CTRL, cmd(spi::OP_START_WRITE, 2, 0x07));
    EXPECT_TRUE(done());
    EXPECT_EQ(spi.transactions, 2u);
}

TEST_F(Spi, TerminationLinesFollowGpioValue) {
    put(spi::GPIO_OUT_SELECT, 0x02);
    put(spi::GPIO_OUT_VALUE, 0x02);
    EXPECT_FALSE(spi_termination(spi, 0));
    EXPECT_TRUE(spi_termination(spi, 1));
    put(spi::GPIO_OUT_VALUE, 0x00);
    EXPECT_FALSE(spi_termination(spi, 1));
    EXPECT_EQ(get(spi::GPIO_OUT_SELECT), 0x02u);
    EXPECT_FALSE(spi_termination(spi, 1000));
}

TEST_F(Spi, RegistersKeepWhatIsWrittenAndStatusIsReadOnly) {
    struct Case {
        uint32_t offset, value, read_back;
    };
    const Case cases[] = {
        {spi::CONTROL, 0x00020101, 0x00020101},       {spi::STATUS, 0xFFFFFFFF, 0},
        {spi::DATA_LEN, 0x00800004, 0x00800004},      {spi::CMD_CTRL, 0x00010202, 0x00010202},
        {spi::BUFFER + 0xFC, 0x12345678, 0x12345678},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(put(c.offset, c.value), RegStatus::ok);
        EXPECT_EQ(get(c.offset), c.read_back) << std::hex << c.offset;
    }
}

TEST_F(Spi, OutOfRangeAccessesAreAnsweredSafely) {
    struct Case {
        uint32_t offset;
        size_t len;
        RegStatus status;
    };
    const Case cases[] = {
        {0x08, 4, RegStatus::no_such_register},
        {0x24, 4, RegStatus::no_such_register},
        {0x1FC, 8, RegStatus::no_such_register}, // straddles a hole and the buffer
        {0x2FC, 8, RegStatus::no_such_register}, // runs off the end
        {0x300, 4, RegStatus::no_such_register},
        {0xFFFFFFFC, 8, RegStatus::no_such_register},
        {0x200, 0x10000, RegStatus::no_such_register},
        {0x01, 4, RegStatus::bad_width},
        {0x00, 2, RegStatus::bad_width},
        {0x00, 0, RegStatus::bad_width},
        {0x200, 6, RegStatus::bad_width},
    };
    std::vector<uint8_t> data(0x10000, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.offset << " len " << c.len);
        SpiController before = spi;
        EXPECT_EQ(spi_write(spi, slots, 4, c.offset, data.data(), c.len, 0), c.status);
        EXPECT_EQ(spi_read(spi, c.offset, data.data(), c.len, 0), c.status);
        EXPECT_EQ(0, std::memcmp(&before, &spi, sizeof spi)); // nothing half-done
    }
    EXPECT_EQ(spi_write(spi, slots, 4, 0, nullptr, 4, 0), RegStatus::bad_width);
    EXPECT_EQ(spi_read(spi, 0, nullptr, 4, 0), RegStatus::bad_width);
    // A start with no chip table at all runs on nothing.
    uint8_t start[4] = {spi::OP_START_READ, 0, 0x01, 0};
    EXPECT_EQ(spi_write(spi, nullptr, 0, spi::CMD_CTRL, start, 4, 0), RegStatus::ok);
    EXPECT_TRUE(done());
}

// Arbitrary accesses, including transactions with arbitrary instruction bytes, lengths and
// chip selects, answer by the register map and leave every chip in a defined mode.
TEST_F(Spi, ArbitraryAccessesStayWithinTheModel) {
    std::mt19937 rng(12345);
    std::vector<uint8_t> data(0x400);
    for (int i = 0; i < 20000; ++i) {
        uint32_t offset = rng() % 0x340;
        if (rng() % 4 == 0)
            offset = spi::CMD_CTRL;
        size_t len = (rng() % 3 == 0) ? rng() % 0x320 : 4 * (1 + rng() % 2);
        for (uint8_t& b : data)
            b = static_cast<uint8_t>(rng());
        if (offset == spi::CMD_CTRL)
            data[0] = static_cast<uint8_t>(rng() % 4);
        bool aligned = offset % 4 == 0 && len % 4 == 0 && len > 0;
        bool mapped = aligned && offset + len <= spi::kBlockSize;
        for (uint32_t o = offset; mapped && o < offset + len; o += 4)
            mapped = o < 0x24 ? (o != 0x08 && o != 0x0C && o != 0x10) : o >= spi::BUFFER;
        RegStatus expect = !aligned ? RegStatus::bad_width
                           : mapped ? RegStatus::ok
                                    : RegStatus::no_such_register;
        RegStatus got = (rng() % 2) ? spi_write(spi, slots, 4, offset, data.data(), len, i)
                                    : spi_read(spi, offset, data.data(), len, i);
        ASSERT_EQ(got, expect) << std::hex << offset << " len " << len;
    }
    for (const Mcp25625& c : chips) {
        EXPECT_LE(c.mode, mcp::MODE_CONFIG);
        EXPECT_EQ(mcp25625_peek(c, mcp::CANSTAT) >> 5, c.mode);
    }
}

} // namespace
