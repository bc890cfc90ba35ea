// The SPI controller and MCP25625 access against the virtual card: encodings, the chips as
// discovery leaves them, chip selects and clocks, frames on a CAN bus with a node of the
// control interface, and the controller's faults.
#include "can_fixture.h"
#include "protocol/can_baud.h"

#ifndef _WIN32
#include "platform/src/core/handles.h"
#include "platform/src/files/devices.h"
#endif

#include <atomic>
#include <cstring>

namespace {

using cantest::CanCard;
using cantest::kCard;
using cantest::kSpiBase;
using cantest::spi_card_json;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(IdEncoding, RegistersAndBack) {
    struct Case {
        uint32_t id;
        uint32_t id_mode;
        uint8_t regs[4];
        uint32_t decoded;
    };
    const Case cases[] = {
        {0x123, 0, {0x24, 0x60, 0x00, 0x00}, 0x123},
        {0x7FF, 0, {0xFF, 0xE0, 0x00, 0x00}, 0x7FF},
        {0x000, 0, {0x00, 0x00, 0x00, 0x00}, 0x000},
        // Bits above the 11 of a standard identifier are not carried.
        {0x800, 0, {0x00, 0x00, 0x00, 0x00}, 0x000},
        {0x1234, 1, {0x00, 0x08, 0x12, 0x34}, 0x1234},
        {0x1FFFFFFF, 1, {0xFF, 0xEB, 0xFF, 0xFF}, 0x1FFFFFFF},
        {0x00040000, 1, {0x00, 0x28, 0x00, 0x00}, 0x00040000},
        // Only bit 0 of the mode is EXIDE: mode 2 lays the identifier out as extended
        // without marking it, so it reads back as the standard part.
        {0x1234, 2, {0x00, 0x00, 0x12, 0x34}, 0x000},
    };
    for (const Case& c : cases) {
        uint8_t regs[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        encode_id(c.id, c.id_mode, regs);
        EXPECT_EQ(std::vector<uint8_t>(regs, regs + 4), std::vector<uint8_t>(c.regs, c.regs + 4))
            << std::hex << c.id << " mode " << c.id_mode;
        EXPECT_EQ(decode_id(regs[0], regs[1], regs[2], regs[3]), c.decoded) << std::hex << c.id;
    }
}

TEST(BitTiming, TableRowsAndRates) {
    struct Case {
        uint32_t code;
        baud_row row;
        uint32_t bit_rate;
    };
    const Case cases[] = {
        {9, {9, 0, 2, 2, 2}, 100000},  {0, {9, 0, 2, 2, 2}, 100000},
        {18, {9, 0, 2, 2, 2}, 100000}, {255, {9, 0, 2, 2, 2}, 100000},
        {1, {49, 0, 7, 7, 2}, 10000},  {14, {3, 0, 0, 0, 1}, 500000},
        {16, {1, 0, 1, 0, 1}, 833333}, {17, {1, 0, 0, 0, 1}, 1000000},
    };
    for (const Case& c : cases) {
        baud_row r = baud_table(c.code);
        EXPECT_EQ(r.brp, c.row.brp) << c.code;
        EXPECT_EQ(r.sjw, c.row.sjw) << c.code;
        EXPECT_EQ(r.prseg, c.row.prseg) << c.code;
        EXPECT_EQ(r.phseg1, c.row.phseg1) << c.code;
        EXPECT_EQ(r.phseg2, c.row.phseg2) << c.code;
        uint32_t cycles = 2u * (r.brp + 1u) * (r.prseg + r.phseg1 + r.phseg2 + 4u);
        EXPECT_EQ(20000000u / cycles, c.bit_rate) << c.code;
    }
}

// Every code's row runs the bus at the rate the code stands for on the wire, rounded to
// the nearest bit/s.
TEST(BitTiming, EveryRowGivesItsCodesRate) {
    for (uint32_t code = 0; code <= kCanBaudCodeCount; ++code) {
        baud_row r = baud_table(code);
        uint32_t cycles = 2u * (r.brp + 1u) * (r.prseg + r.phseg1 + r.phseg2 + 4u);
        EXPECT_EQ((20000000u + cycles / 2) / cycles, can_baud_code_to_rate(code)) << code;
    }
}

TEST(BitTiming, RowKeepsTheMirrorsModeBits) {
    reg_mirror_rec m{};
    m.btlmode = 1;
    m.sam = 1;
    m.sof = 1;
    m.wakfil = 1;
    uint8_t cnf[3];
    apply_baud_row(&m, baud_table(10), cnf);
    EXPECT_EQ(cnf[0], 0xC2); // CNF3: SOF, WAKFIL, PHSEG2 2
    EXPECT_EQ(cnf[1], 0xC9); // CNF2: BTLMODE, SAM, PHSEG1 1, PRSEG 1
    EXPECT_EQ(cnf[2], 0x09); // CNF1: SJW 0, BRP 9
    EXPECT_EQ(m.brp, 9);
    EXPECT_EQ(m.phseg1, 1);
}

TEST(SpiClock, Divider) {
    EXPECT_EQ(spi_clock_divider(40000000), 2);
    EXPECT_EQ(spi_clock_divider(20000000), 1);
    EXPECT_EQ(spi_clock_divider(19999999), 0);
    EXPECT_EQ(spi_clock_divider(0), 0);
}

TEST_F(CanCard, DiscoveryLeavesBothChipsInNormalModeWithDefaultTiming) {
    ASSERT_NO_FATAL_FAILURE(boot());
    uint32_t control = spi_reg(SPI_CONTROL);
    EXPECT_EQ(control & 1, 1u);
    EXPECT_EQ(control >> 16, 2u); // 40 MHz channel clock
    for (int slot = 0; slot < 2; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(chip(slot, MCP_CANCTRL), MCP_NORMAL_CLKEN);
        EXPECT_EQ(chip(slot, 0x0E) >> 5, 0); // CANSTAT: normal mode
        EXPECT_EQ(chip(slot, MCP_CNF1), 0x09);
        EXPECT_EQ(chip(slot, MCP_CNF2), 0x92);
        EXPECT_EQ(chip(slot, MCP_CNF3), 0x02);
        EXPECT_EQ(chip(slot, MCP_CANINTE) & 0x05, 0x05);
        // Both buffers take any frame; one arriving while buffer 0 is full rolls over.
        EXPECT_EQ(chip(slot, MCP_RXB0CTRL) & 0x64, 0x64);
        EXPECT_EQ(chip(slot, MCP_RXB1CTRL) & 0x60, 0x60);
        EXPECT_EQ(chip(slot, MCP_RXF0SIDL), 0x08);
        EXPECT_EQ(chip(slot, MCP_RXM0SIDH), 0x00);

        can_device_state* s = state(slot);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->reg_mirror.reqop, 0);
        EXPECT_EQ(s->reg_mirror.brp, 9);
        EXPECT_EQ(s->reg_mirror.phseg1, 2);
        EXPECT_EQ(s->reg_mirror.btlmode, 1);
        EXPECT_EQ(mirror_caninte(s->reg_mirror) & 0x05, 0x05);
        EXPECT_EQ(s->reg_mirror.filter[0].exide, 1);
        const can_settings_rec& c = s->can_settings;
        EXPECT_EQ(c.op_mode, 0u);
        EXPECT_EQ(c.baud_code, 9u);
        EXPECT_EQ(c.baud_rate, 100000u);
        EXPECT_EQ(c.rx_id_mode, 1u); // filter 0 is left with EXIDE set
        EXPECT_EQ(c.rx_id, 0u);
        EXPECT_EQ(c.tx_id_mode, 0u);
        EXPECT_EQ(c.remote, 0u);
    }
}

TEST_F(CanCard, ChannelClockSetsTheDivider) {
    struct Case {
        uint32_t clock_hz;
        uint32_t divider;
    };
    for (const Case& c : {Case{40000000, 2}, Case{16000000, 0}}) {
        SCOPED_TRACE(c.clock_hz);
        ASSERT_NO_FATAL_FAILURE(boot_json(spi_card_json(c.clock_hz, {"MCP25625"})));
        EXPECT_EQ(spi_reg(SPI_CONTROL) >> 16, c.divider);
        EXPECT_EQ(spi_reg(SPI_CONTROL) & 1, 1u);
        EXPECT_EQ(chip(0, MCP_CANCTRL), MCP_NORMAL_CLKEN);
        CaptureStdout();
        release_card_list();
        GetCapturedStdout();
        stop();
    }
}

// A device of another kind earlier in the table has no CAN device object: the CAN devices
// after it are initialised all the same.
TEST_F(CanCard, ChipAfterAnotherKindOfDeviceIsInitialised) {
    ASSERT_NO_FATAL_FAILURE(
        boot_json(R"({"dib": {"id0": "0x4B", "id1": "0x01", "info": "CAN TEST"}, "channels": [)"
                  R"({"type": "spi", "number": 6, "register_base": "0x3000", "clock_hz": 40000000,)"
                  R"( "devices": [{"type": 5, "name": "EEPROM"},)"
                  R"( {"type": 3, "name": "MCP25625", "osc_hz": 20000000, "can_bus": 0}]}]})"));
    EXPECT_EQ(device(0), nullptr);
    ASSERT_NE(device(1), nullptr);
    EXPECT_EQ(chip(1, MCP_CANCTRL), MCP_NORMAL_CLKEN);
    EXPECT_EQ(chip(1, MCP_CANSTAT) >> 5, 0);
    EXPECT_EQ(chip(1, MCP_CNF1), 0x09);
    EXPECT_EQ(state(1)->reg_mirror.brp, 9);
    EXPECT_EQ(state(1)->can_settings.baud_rate, 100000u);
}

TEST_F(CanCard, LowerCaseDevicesKeepTheirInitialState) {
    ASSERT_NO_FATAL_FAILURE(boot_json(spi_card_json(40000000, {"mcp25625"})));
    ASSERT_NE(device(0), nullptr);
    // No chip transaction reached it: the chip is still in its power-on configuration mode.
    EXPECT_EQ(chip(0, 0x0E) >> 5, 4);
    EXPECT_EQ(state(0)->can_settings.baud_code, 9u);
    EXPECT_EQ(state(0)->can_settings.baud_rate, 100000u);
    EXPECT_EQ(state(0)->reg_mirror.brp, 0);
}

TEST_F(CanCard, SlotTwoChipSelects) {
    ASSERT_NO_FATAL_FAILURE(
        boot_json(spi_card_json(40000000, {"MCP25625", "MCP25625", "MCP25625"})));
    // Start-up selects slot + 1; its last step is the read-back of the register image.
    EXPECT_EQ(spi_reg(SPI_CMD_CTRL), 0x00030201u);
    // The run-time sequence of start-up selects 1 << 2 and so reaches the chip of slot 2.
    EXPECT_EQ(chip(2, MCP_CANCTRL), MCP_NORMAL_CLKEN);

    ASSERT_EQ(MCP25625_write(drv(), kCard, 2, kSpiBase, MCP_CNF1, 0x03), 0);
    EXPECT_EQ(spi_reg(SPI_CMD_CTRL), 0x00040203u);
    uint8_t status[4];
    ASSERT_EQ(MCP25625_read_status(drv(), kCard, 2, kSpiBase, status), 0);
    EXPECT_EQ(spi_reg(SPI_CMD_CTRL), 0x00040101u);
    EXPECT_EQ(spi_reg(SPI_DATA_LEN), 1u); // READ STATUS clocks in one byte
    uint8_t v = 0;
    int got = 0;
    ASSERT_EQ(MCP25625_read(drv(), &v, kCard, 2, kSpiBase, MCP_CANCTRL, 1, &got), 0);
    EXPECT_EQ(spi_reg(SPI_CMD_CTRL), 0x00040201u);
    EXPECT_EQ(v, MCP_NORMAL_CLKEN);
    EXPECT_EQ(got, 1);
}

TEST_F(CanCard, WriteOfEightBytes) {
    ASSERT_NO_FATAL_FAILURE(boot());
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(MCP25625_write_n_byte(drv(), kCard, 1, kSpiBase, MCP_TXB0D0, 8, data), 0);
    EXPECT_EQ(spi_reg(SPI_DATA_LEN), 0x00080000u);
    EXPECT_EQ(spi_reg(SPI_BUFFER), 0x02013602u);
    EXPECT_EQ(spi_reg(SPI_BUFFER + 8), 0x00000807u & 0xFFFF);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(chip(1, static_cast<uint8_t>(MCP_TXB0D0 + k)), data[k]);
    EXPECT_EQ(chip(0, MCP_TXB0D0), 0);
}

TEST_F(CanCard, FramesBetweenTwoChipsAndTheBusNode) {
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(ctl_->bus_attach(0, 100000, true), "");
    ASSERT_EQ(MCP25625_config_can_tx(drv(), device(0), kCard, 0, kSpiBase), 0);
    ASSERT_EQ(MCP25625_config_can_tx(drv(), device(1), kCard, 1, kSpiBase), 0);
    struct Case {
        int sender; // -1: the bus node
        uint32_t id;
        uint8_t extended;
        uint8_t dlc;
    };
    const Case cases[] = {
        {0, 0x123, 0, 3},  {1, 0x7FF, 0, 8},  {0, 0x1ABCDE0, 1, 8},
        {1, 0x1234, 1, 1}, {-1, 0x055, 0, 5}, {-1, 0x1FFFFFFF, 1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sender " << c.sender << " id " << std::hex << c.id);
        uint8_t data[8];
        for (int k = 0; k < 8; ++k)
            data[k] = static_cast<uint8_t>(c.id + 17 * k);
        if (c.sender < 0) {
            sim::CanFrame f{};
            f.id = c.id;
            f.extended = c.extended;
            f.dlc = c.dlc;
            std::memcpy(f.data, data, 8);
            ASSERT_EQ(ctl_->can_send(0, f), "");
        } else {
            send(c.sender, c.id, c.extended, c.dlc, data);
            sim::CanFrame heard{};
            ASSERT_TRUE(node_heard(&heard, 5000));
            EXPECT_EQ(heard.id, c.id);
            EXPECT_EQ(heard.extended, c.extended);
            EXPECT_EQ(heard.dlc, c.dlc);
            EXPECT_EQ(0, std::memcmp(heard.data, data, c.dlc));
        }
        for (int slot = 0; slot < 2; ++slot) {
            if (slot == c.sender)
                continue;
            SCOPED_TRACE(slot);
            auto f = fetch_within(slot, 5000);
            ASSERT_EQ(f.result, 0);
            EXPECT_EQ(f.length, c.dlc);
            EXPECT_EQ(f.id, c.id);
            EXPECT_EQ(std::vector<uint8_t>(f.data.begin(), f.data.begin() + c.dlc),
                      std::vector<uint8_t>(data, data + c.dlc));
        }
        EXPECT_EQ(fetch(0).length, 0);
        EXPECT_EQ(fetch(1).length, 0);
    }
}

// Each frame is taken whole from the chip: a frame of DLC 0 is a frame of length 0 (its flag
// cleared, so the next frame is taken too), and a remote frame carries no bytes, also where
// the buffer still holds an earlier frame's data.
TEST_F(CanCard, ReceivedLengthCodes) {
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(ctl_->bus_attach(0, 100000, true), "");
    struct Case {
        uint8_t dlc;
        uint8_t remote;
        uint8_t extended;
        int length;
    };
    const Case cases[] = {{12, 0, 0, 8}, {8, 0, 0, 8}, {1, 0, 0, 1}, {0, 0, 0, 0},
                          {5, 0, 0, 5},  {8, 1, 0, 0}, {3, 1, 1, 0}, {2, 0, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dlc " << +c.dlc << " remote " << +c.remote);
        sim::CanFrame f{};
        f.id = c.extended ? 0x1234567 : 0x321;
        f.extended = c.extended;
        f.remote = c.remote;
        f.dlc = c.dlc;
        for (int k = 0; k < 8; ++k)
            f.data[k] = static_cast<uint8_t>(0xA0 + c.dlc + k);
        ASSERT_EQ(ctl_->can_send(0, f), "");
        auto got = fetch_within(0, 5000);
        ASSERT_EQ(got.result, 0);
        EXPECT_EQ(got.length, c.length);
        EXPECT_EQ(got.id, f.id);
        EXPECT_EQ(got.remote, c.remote != 0);
        std::vector<uint8_t> expect(8, 0);
        for (int k = 0; k < c.length; ++k)
            expect[k] = f.data[k];
        EXPECT_EQ(got.data, expect);
        EXPECT_EQ(fetch(0).result, MCP25625_RX_EMPTY);
    }
}

// With rollover a second frame waits in receive buffer 1: frames are taken oldest first,
// also when buffer 0 has been refilled after the older frame went to buffer 1.
TEST_F(CanCard, BothReceiveBuffersTakenInArrivalOrder) {
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(ctl_->bus_attach(0, 100000, true), "");
    auto node_frame = [&](uint32_t id) {
        sim::CanFrame f{};
        f.id = id;
        f.dlc = 1;
        f.data[0] = static_cast<uint8_t>(id);
        ASSERT_EQ(ctl_->can_send(0, f), "");
    };
    auto both_full = [&] { return (chip(0, MCP_CANINTF) & 0x03) == 0x03; };
    node_frame(0x101);
    node_frame(0x102);
    ASSERT_TRUE(testsupport::wait_until(both_full, 5000));
    EXPECT_EQ(fetch(0).id, 0x101u);
    node_frame(0x103); // into buffer 0, newer than the frame in buffer 1
    ASSERT_TRUE(testsupport::wait_until(both_full, 5000));
    for (uint32_t id : {0x102u, 0x103u}) {
        auto f = fetch(0);
        ASSERT_EQ(f.result, 0);
        EXPECT_EQ(f.id, id);
        EXPECT_EQ(f.data[0], static_cast<uint8_t>(id));
    }
    EXPECT_EQ(fetch(0).result, MCP25625_RX_EMPTY);
    EXPECT_EQ(chip(0, 0x2D) & 0xC0, 0); // EFLG: nothing overflowed
}

TEST_F(CanCard, LoopbackStaysOnTheChip) {
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(ctl_->bus_attach(0, 100000, true), "");
    put(0, MCP_CANCTRL, MCP_MODE_LOOPBACK);
    const uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    send(0, 0x2AA, 0, 4, data);
    auto f = fetch_within(0, 5000);
    ASSERT_EQ(f.result, 0);
    EXPECT_EQ(f.id, 0x2AAu);
    EXPECT_EQ(f.length, 4);
    sim::CanFrame heard{};
    bool got = true;
    ASSERT_EQ(ctl_->can_receive(0, &heard, &got), "");
    EXPECT_FALSE(got);
    EXPECT_EQ(fetch(1).length, 0);
}

// Device 1 is set apart (listen-only, or another bit rate); device 0 then sends, and once
// the node has heard that frame, anything device 1 tried to send would have come first.
// A listen-only device hears the bus and stays off it: it neither acknowledges nor sends.
TEST_F(CanCard, ListenOnlyDeviceHearsAndStaysSilent) {
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(ctl_->bus_attach(0, 100000, true), "");
    put(1, MCP_CANCTRL, MCP_MODE_LISTEN);
    sim::CanFrame f{};
    f.id = 0x100;
    f.dlc = 2;
    f.data[0] = 0x5A;
    ASSERT_EQ(ctl_->can_send(0, f), "");
    ASSERT_EQ(fetch_within(0, 5000).length, 2);
    auto at1 = fetch(1);
    EXPECT_EQ(at1.length, 2);
    EXPECT_EQ(at1.data[0], 0x5A);

    const uint8_t data[8] = {0x11};
    send(1, 0x200, 0, 1, data);
    send(0, 0x300, 0, 1, data);
    sim::CanFrame heard{};
    ASSERT_TRUE(node_heard(&heard, 5000));
    EXPECT_EQ(heard.id, 0x300u);
    bool more = true;
    ASSERT_EQ(ctl_->can_receive(0, &heard, &more), "");
    EXPECT_FALSE(more) << std::hex << heard.id;
}

// A device at another bit rate is no silent bystander: its error flags destroy the frames
// of the others (every receiver counts them), and its own frames meet the error flags of
// the others until it is bus-off.
TEST_F(CanCard, DeviceAtAnotherBitRateDisturbsTheBus) {
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(ctl_->bus_attach(0, 100000, true), "");
    set_bit_rate(1, 14);
    sim::CanFrame f{};
    f.id = 0x100;
    f.dlc = 2;
    ASSERT_EQ(ctl_->can_send(0, f), "");
    // The node's 32 attempts take it bus-off; device 0 gets none of them.
    ASSERT_TRUE(testsupport::wait_until([&] { return chip(0, sim::mcp::REC) == 32; }, 5000));
    EXPECT_EQ(chip(1, sim::mcp::REC), 32);
    EXPECT_EQ(fetch(0).length, 0);
    EXPECT_NE(chip(0, MCP_CANINTF) & sim::mcp::MERRF, 0);

    const uint8_t data[8] = {0x11};
    send(1, 0x200, 0, 1, data);
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return (chip(1, sim::mcp::EFLG) & sim::mcp::TXBO) != 0; }, 5000));
    EXPECT_EQ(chip(1, sim::mcp::TEC), 255);
    EXPECT_NE(chip(1, MCP_TXB0CTRL) & MCP_TXREQ, 0); // still pending, until it recovers
    sim::CanFrame heard{};
    EXPECT_FALSE(node_heard(&heard, 100));
}

// Nothing is read from a transaction that never completed: the accessors fail, after a
// bounded number of status readings, and the output stays as it was.
TEST_F(CanCard, NeverCompletingControllerFailsTheRead) {
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(ctl_->spi_never_complete(kCard, cantest::kSpiChannel, true), "");
    ctl_->reset_counters();
    uint8_t v = 0xEE;
    int got = 0;
    CaptureStdout();
    EXPECT_EQ(MCP25625_read(drv(), &v, kCard, 0, kSpiBase, MCP_CANCTRL, 1, &got),
              MCP25625_SPI_TIMEOUT);
    EXPECT_EQ(GetCapturedStdout(), "mcp25625_read/ Read Rx IRQ fail:-93\n");
    // Four writes and the status readings; no data read.
    EXPECT_EQ(memory_requests(), 4u + 256u + 11u);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(v, 0xEE);

    uint8_t status[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    CaptureStdout();
    EXPECT_EQ(MCP25625_read_status(drv(), kCard, 0, kSpiBase, status), MCP25625_SPI_TIMEOUT);
    GetCapturedStdout();
    EXPECT_EQ(status[0], 0xEE);

    can_frame_rec frame{};
    CaptureStdout();
    EXPECT_EQ(Get_MCP25625_data(drv(), kCard, kSpiBase, device(0), &frame), MCP25625_SPI_TIMEOUT);
    // Start-up on such a controller ends too, and says so.
    EXPECT_EQ(mcp25625_device_init(drv(), kCard, kSpiBase, device(0)), MCP25625_SPI_TIMEOUT);
    GetCapturedStdout();
}

// A slow serial clock keeps the controller busy past the first status readings: the
// accessors wait for completion and read what the chip sent, never the buffer before it;
// a transaction longer than the wait fails and delivers nothing. The wait is a number of
// readings (256 at once, then 11 a millisecond apart), so its length is the driver's: the
// long transaction outlasts it at any driver that answers 300 requests a second (the stand-in
// driver under Wine answers 1,000 to 4,000, cardsim millions).
TEST_F(CanCard, BusyControllerIsWaitedFor) {
    ASSERT_NO_FATAL_FAILURE(boot());
    struct Case {
        uint32_t clock_hz;
        int bytes; // from CNF3 on; the transaction is 2 bytes longer
        int result;
    };
    const Case cases[] = {
        {20000, 2, 0},                   // 1.6 ms
        {50000, 14, 0},                  // 2.56 ms
        {100, 14, MCP25625_SPI_TIMEOUT}, // 1.28 s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clock_hz);
        ASSERT_EQ(ctl_->spi_clock(kCard, cantest::kSpiChannel, c.clock_hz), "");
        ctl_->reset_counters();
        uint8_t v[14] = {};
        int got = 0;
        CaptureStdout();
        EXPECT_EQ(MCP25625_read(drv(), v, kCard, 0, kSpiBase, MCP_CNF3, c.bytes, &got), c.result);
        GetCapturedStdout();
        EXPECT_GT(memory_requests(), 4u + 2u); // at least one status reading found it busy
        ASSERT_EQ(ctl_->spi_clock(kCard, cantest::kSpiChannel, 0), "");
        for (int k = 0; k < c.bytes; ++k)
            EXPECT_EQ(v[k], c.result ? 0 : chip(0, static_cast<uint8_t>(MCP_CNF3 + k))) << k;
        EXPECT_EQ(got, c.result ? 0 : c.bytes);
    }
}

// At the chips' own serial clock a transaction is waited for by its time, not by readings:
// the first status reading finds it complete, or the second at most. A frame is taken with
// the flags' reading and a reading of its buffer alone, which clears its flag.
TEST_F(CanCard, TransactionsCostOneOrTwoStatusReadings) {
    ASSERT_NO_FATAL_FAILURE(boot());
    for (int bytes : {1, 14, 82}) {
        SCOPED_TRACE(bytes);
        ctl_->reset_counters();
        uint8_t v[82] = {};
        int got = 0;
        ASSERT_EQ(MCP25625_read(drv(), v, kCard, 0, kSpiBase, MCP_RXF0SIDH, bytes, &got), 0);
        // Four writes, the status readings, the data.
        EXPECT_LE(memory_requests(), 4u + 2u + 1u);
    }
    ctl_->reset_counters();
    EXPECT_EQ(fetch(0).result, MCP25625_RX_EMPTY);
    // spi_control, and one READ STATUS transaction.
    EXPECT_LE(memory_requests(), 1u + 7u);

    ASSERT_EQ(ctl_->bus_attach(0, 100000, true), "");
    sim::CanFrame f{};
    f.id = 0x1ABCDEF;
    f.extended = 1;
    f.dlc = 8;
    f.data[7] = 0x77;
    ASSERT_EQ(ctl_->can_send(0, f), "");
    ASSERT_TRUE(testsupport::wait_until([&] { return (chip(0, MCP_CANINTF) & 0x03) != 0; }, 5000));
    ctl_->reset_counters();
    auto got = fetch(0);
    ASSERT_EQ(got.result, 0);
    EXPECT_EQ(got.id, f.id);
    EXPECT_EQ(got.data[7], 0x77);
    // spi_control, READ STATUS, READ, the BIT MODIFY that releases the buffer (four writes),
    // and READ STATUS for the order of the next.
    EXPECT_LE(memory_requests(), 1u + 3u * 7u + 4u);
    EXPECT_EQ(chip(0, MCP_CANINTF) & 0x03, 0);
}

TEST_F(CanCard, FailedRequestEndsTheAccessorWithItsCode) {
    ASSERT_NO_FATAL_FAILURE(boot());
    struct Case {
        bool write;
        uint64_t nth;
        const char* message;
    };
    const Case cases[] = {
        {true, 1, "mcp25625_write/ Set SPI Cmd controller fail:31\n"},
        {true, 2, "mcp25625_write/ Set SPI Data Length fail:31\n"},
        {true, 3, "mcp25625_write/ Wrtie cmd & data fail:31\n"},
        {true, 4, "mcp25625_write/ Enable SPI RW controller fail:31\n"},
        {false, 1, "mcp25625_read/ Set SPI Cmd controller fail:31\n"},
        {false, 3, "mcp25625_read/ Wrtie Reset fail:31\n"},
        {false, 5, "mcp25625_read/ Read Rx IRQ fail:31\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_EQ(ctl_->fail_nth(c.nth, ERROR_GEN_FAILURE), "");
        ctl_->reset_counters();
        CaptureStdout();
        uint8_t v = 0xEE;
        int got = -1;
        int r = c.write ? MCP25625_write(drv(), kCard, 0, kSpiBase, MCP_CNF1, 0x01)
                        : MCP25625_read(drv(), &v, kCard, 0, kSpiBase, MCP_CNF1, 1, &got);
        std::string printed = GetCapturedStdout();
        EXPECT_EQ(r, ERROR_GEN_FAILURE);
        EXPECT_EQ(printed, c.message);
        EXPECT_EQ(memory_requests(), c.nth); // nothing after the failure
        EXPECT_EQ(v, 0xEE);
        EXPECT_EQ(got, -1);
        ASSERT_EQ(ctl_->clear_faults(), "");
    }
    EXPECT_EQ(chip(0, MCP_CNF1), 0x09);
}

TEST_F(CanCard, RegisterOperationsIgnoreCardsAbove255) {
    ASSERT_NO_FATAL_FAILURE(boot());
    ctl_->reset_counters();
    uint8_t word[4] = {1, 2, 3, 4};
    uint8_t buffer[kSpiBufferWriteBytes] = {};
    EXPECT_EQ(spi_reg_write(drv(), 256, kSpiBase, SPI_CONTROL, 0), 0);
    EXPECT_EQ(spi_reg_read(drv(), 256, kSpiBase, SPI_CONTROL, word), 0);
    EXPECT_EQ(spi_buffer_write(drv(), 256, kSpiBase, buffer), 0);
    EXPECT_EQ(spi_buffer_read(drv(), 256, kSpiBase, buffer), 0);
    EXPECT_EQ(memory_requests(), 0u);
    EXPECT_EQ(word[0], 1);
    EXPECT_EQ(spi_channel_init(spi(), 256, drv()), PARAMETER_ERROR);
    EXPECT_EQ(spi_channel_init(nullptr, kCard, drv()), CHANNEL_NOT_FOUND);
}

#ifndef _WIN32
// A controller whose chip never leaves configuration mode: transactions complete at once
// and every byte read back is 0x80. A driver of the test's own in place of the card's is a
// device of the Linux stand-in; on Windows the driver is the one installed.
class StuckChip : public winsim::Object {
  public:
    explicit StuckChip(std::atomic<int>* canctrl_writes)
        : Object(winsim::Kind::Device), writes_(canctrl_writes) {}
    BOOL device_io_control(DWORD code, const void* in, DWORD, void* out, DWORD, DWORD* returned,
                           OVERLAPPED*) override {
        const uint8_t* p = static_cast<const uint8_t*>(in);
        uint32_t offset = p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24;
        uint32_t words = p[8] | p[9] << 8;
        *returned = 0;
        if (code == IOCTL_PCIEIO_MEMORY_READ) {
            bool status = offset == kSpiBase + SPI_STATUS;
            std::memset(out, status ? SPI_STATUS_DONE : 0x80, 4 * words);
            *returned = 4 * words;
        } else if (code == IOCTL_PCIEIO_MEMORY_WRITE && offset == kSpiBase + SPI_BUFFER &&
                   p[12] == MCP_WRITE && p[13] == MCP_CANCTRL) {
            ++*writes_;
        }
        return TRUE;
    }

  private:
    std::atomic<int>* writes_;
};

class StuckChipTest : public testsupport::FreshRoot {};

TEST_F(StuckChipTest, ConfigurationModeWaitIsBoundedAndLogged) {
    svctest::fresh_log();
    std::atomic<int> canctrl_writes{0};
    winsim::register_device(
        u"KRVioCtl", [&](const winsim::DeviceOpen&, DWORD*) -> std::shared_ptr<winsim::Object> {
            return std::make_shared<StuckChip>(&canctrl_writes);
        });
    DRIVER_OBJ* drv = create_driver_obj();
    Device_CAN_OBJ* can = create_can_device_obj();
    can->can_index = 0;
    can->dev.device_slot = 0;
    CaptureStdout();
    int r = mcp25625_config_sequence(drv, kCard, 0, kSpiBase, can);
    std::string printed = GetCapturedStdout();
    winsim::unregister_device(u"KRVioCtl");
    EXPECT_EQ(r, MCP25625_MODE_TIMEOUT);
    // Configuration mode, normal mode, and a request again after each of 49 readings.
    EXPECT_EQ(canctrl_writes.load(), 51);
    EXPECT_NE(printed.find("mcp25625_config_sequence/ CANCTRL mode wait time out:80\n"),
              std::string::npos)
        << printed;
    const std::string log = svctest::log_text();
    EXPECT_NE(log.find("Section:\tmcp25625_config_sequence\r\nCall:\t\tMCP25625_read\r\n"
                       "Message:\tCANCTRL mode wait time out, slot 0 CANCTRL:80\r\n"),
              std::string::npos)
        << log;
    destroy_device_obj(&can->dev);
    destroy_driver_obj(drv);
}
#endif

} // namespace
