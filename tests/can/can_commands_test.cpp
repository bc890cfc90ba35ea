// The CAN command family and get_channel_info on the virtual card, answered to a client on
// the service's pipes: lookups and errors, settings and what reaches the chips, frames on
// the bus, termination lines, send and receive enables and the event state.
#include "can_fixture.h"

#include "cardsvc/can/can_commands.h"
#include "client/card_client.h"
#include "cardsvc/ipc/ipc_api.h"
#include "cardsvc/ipc/ipc_threads.h"

#include <cstring>
#include <optional>

namespace {

using cantest::CanCard;
using cantest::kCard;
using cantest::kSpiBase;
using cantest::kSpiChannel;
using cantest::le32;
using cantest::operator+;
using cardclient::Packet;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Device form: card, channel, slot, then the parameters.
std::vector<uint8_t> dev(uint32_t card, int channel, int slot, std::vector<uint8_t> params = {}) {
    // Six fixed bytes come first, then the parameters: dev(1, 6, 0) is 01 00 00 00 06 00. The card
    // takes four bytes, so a request can carry 256, which the lookup must refuse instead of taking
    // its low byte.
    return le32(card) +
           std::vector<uint8_t>{static_cast<uint8_t>(channel), static_cast<uint8_t>(slot)} + params;
}
// Index form: the CAN index (can_index + 1), then the parameters.
std::vector<uint8_t> idx(int can_number, std::vector<uint8_t> params = {}) {
    // The number is cut to one byte, so idx(-3) sends 0xFD. The negative-index row of the lookup
    // table relies on this.
    return std::vector<uint8_t>{static_cast<uint8_t>(can_number)} + params;
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    // Little-endian. The top byte is made unsigned before its shift, because a value of 0x80 or
    // more shifted by 24 does not fit an int. There is no bounds check: at + 3 must lie inside the
    // vector, so the tests assert the payload's size before they call this.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The connection, receive and send threads run for real and a real client holds slot 0, but call()
// runs the handlers on the test's own thread. That lets a test look at a handler's console output
// and at the chip as soon as the handler returns, while the reply still travels through the pipe.
class CanCommands : public CanCard {
  protected:
    // The order matters. The receive and send threads are given ctrl, so its IPC object and
    // init_state are set before they start, and the client can connect only once the connection
    // thread runs.
    void SetUp() override {
        CanCard::SetUp();
        ipc_ = create_ipc_api_obj();
        ASSERT_NE(ipc_, nullptr);
        ctrl->main_ipc_io_obj = ipc_;
        ctrl->init_state = 1;
        ASSERT_EQ(CreateAPIConnThd(ipc_), 0);
        ASSERT_EQ(CreateAPIRecvThd(ctrl), 0);
        ASSERT_EQ(CreateAPISendThd(ctrl), 0);
        cardclient::ConnectOptions o;
        o.send_pipe_wait_ms = 15000;
        o.init_wait_ms = 5000;
        o.recv_pipe_wait_ms = 5000;
        ASSERT_EQ(client_.open(o), 0);
        // The client's open can return before this side has marked the slot as used. The tests
        // address the client as slot 0, so they wait for that mark before the card boots.
        ASSERT_TRUE(testsupport::wait_until([&] { return ipc_->api_in_use[0] != 0; }, 10000));
        boot();
    }
    // Runs SetUp backwards: the client leaves first, then the threads that use ipc_ are closed,
    // and only then is the object destroyed. The pointer in ctrl is cleared before that, so the
    // base TearDown does not meet a destroyed object.
    void TearDown() override {
        client_.close();
        CloseIOConnThd(ipc_);
        CloseIORecvThd(ipc_);
        CloseIOSendThd(ipc_);
        ctrl->main_ipc_io_obj = nullptr;
        destroy_ipc_api_obj(ipc_);
        CanCard::TearDown();
    }

    // Runs the handler of a type and cmd for the client's slot, as the receive thread
    // does, and returns the reply the client got (slot 0 is the client's; the replies to
    // other slots go nowhere); the console output goes to `printed`.
    Packet call(uint8_t type, uint8_t cmd, const std::vector<uint8_t>& payload, int slot = 0) {
        // The type and the cmd must both match a table entry. If none does, the test fails here
        // but goes on without a handler: the wait below runs out and the caller gets an empty
        // Packet.
        ipc_cmd_handler handler = nullptr;
        for (size_t k = 0; k < can_cmd_table_size; ++k)
            if (can_cmd_table[k].type == type && can_cmd_table[k].cmd == cmd)
                handler = can_cmd_table[k].handler;
        EXPECT_NE(handler, nullptr) << static_cast<int>(cmd);
        // A whole packet buffer filled with zeros, so a handler that reads past a short payload
        // finds zeros. The payload must fit in what the header leaves of it.
        std::vector<uint8_t> request(kIpcPacketBufferSize, 0);
        // The number comes from the client's own counter, because wait_reply() picks the reply by
        // type, cmd and this number.
        uint8_t seq = client_.next_seq(type);
        encode_ipc_header(make_ipc_header(type, cmd, seq, static_cast<uint32_t>(payload.size())),
                          request.data());
        std::copy(payload.begin(), payload.end(), request.begin() + kIpcHeaderSize);
        // The capture takes the standard output of the whole process and ends when the handler
        // returns. Lines from other threads can be mixed in, so tests search `printed` for a text
        // instead of comparing all of it.
        CaptureStdout();
        if (handler)
            handler(request.data(), ipc_, slot);
        printed = GetCapturedStdout();
        // For another slot the Packet returned is a blank one and says nothing about success. Such
        // tests look at the state the handler left behind.
        if (slot != 0)
            return Packet{};
        std::optional<Packet> reply = client_.wait_reply(type, cmd, seq, 5000);
        EXPECT_TRUE(reply.has_value()) << "no reply to " << static_cast<int>(cmd);
        return reply.value_or(Packet{});
    }
    Packet can(uint8_t cmd, const std::vector<uint8_t>& payload, int slot = 0) {
        return call(IPC_TYPE_SPI, cmd, payload, slot);
    }
    // For commands that must succeed. The assertion leaves this function only, so the test carries
    // on after a failure. The command's output stays in `printed` for the caller to check.
    void ok(uint8_t cmd, const std::vector<uint8_t>& payload) {
        Packet p = can(cmd, payload);
        ASSERT_EQ(p.header.result, 1) << "cmd " << static_cast<int>(cmd) << " error "
                                      << static_cast<int>(p.header.error_code);
    }

    // set_cspi_one_can_config of one device: op mode, remote, baud code, id mode, id.
    void configure(int slot, uint8_t op_mode, uint8_t baud_code, uint8_t id_mode, uint32_t id) {
        // Twelve bytes: four single ones, the bit rate and the identifier. The rate is fixed at
        // 500000, which belongs to baud code 14, so another code would be stored beside a rate
        // that does not match it.
        ok(IPC_CMD_SET_CSPI_ONE_CAN_CONFIG,
           dev(kCard, kSpiChannel, slot,
               std::vector<uint8_t>{op_mode, 0, baud_code, id_mode} + le32(500000) + le32(id)));
    }
    void send_frame(int slot, uint8_t dlc, const std::vector<uint8_t>& data) {
        ok(IPC_CMD_SEND_CSPI_ONE_CAN_DATA,
           dev(kCard, kSpiChannel, slot, std::vector<uint8_t>{dlc} + data));
    }
    // recv_cspi_one_can_data until a frame comes.
    Packet receive_frame(int slot) {
        // A frame needs time to cross the bus, and an empty buffer is answered as a success with
        // length 0, so the request is repeated until a length comes. A frame of length 0 would be
        // taken and passed over here. After five seconds the last answer is returned as it is, so
        // callers check it.
        Packet p;
        testsupport::wait_until(
            [&] {
                p = can(IPC_CMD_RECV_CSPI_ONE_CAN_DATA, dev(kCard, kSpiChannel, slot));
                return p.payload.size() == 9 && p.payload[0] > 0;
            },
            5000);
        return p;
    }

    // Owned by the fixture: created in SetUp, destroyed in TearDown, and lent to ctrl in between.
    IPC_API_OBJ* ipc_ = nullptr;
    cardclient::Client client_;
    std::string printed;
};

// The rows fix which check comes first and where commands differ. With index 0 and no driver, the
// get reports the index (0x2F) and the set reports the driver (0x34). An empty slot is a success
// for the mode command but error 0x30 for send enable. Channel info of an unknown channel succeeds
// with no data.
TEST_F(CanCommands, LookupsAndErrors) {
    struct Case {
        const char* name;
        uint8_t type;
        uint8_t cmd;
        std::vector<uint8_t> payload;
        // Takes the driver object away for this row's request.
        bool no_driver;
        uint8_t result;
        uint8_t error;
        // Checked against the header's field and against the bytes that arrived. A failed get
        // keeps its usual length: the configuration of card 9 is answered with error 0x32 and 12
        // bytes.
        uint32_t data_len;
    };
    const uint8_t T = IPC_TYPE_SPI;
    const uint8_t I = IPC_TYPE_INFORMATION;
    const uint8_t info = IPC_CMD_GET_CHANNEL_INFO;
    // CAN index 50 has no table entry.
    const Case cases[] = {
        {"device form", T, IPC_CMD_GET_CSPI_ONE_CAN_CONFIG, dev(1, 6, 0), false, 1, 0, 12},
        {"card above 255", T, IPC_CMD_GET_CSPI_ONE_CAN_CONFIG, dev(256, 6, 0), false, 0, 0x2F, 12},
        {"no such card", T, IPC_CMD_GET_CSPI_ONE_CAN_CONFIG, dev(9, 6, 0), false, 0, 0x32, 12},
        {"no such channel", T, IPC_CMD_GET_CSPI_ONE_CAN_CONFIG, dev(1, 99, 0), false, 0, 0x31, 12},
        {"not an SPI channel", T, IPC_CMD_GET_CSPI_ONE_CAN_MODE, dev(1, 5, 0), false, 0, 0x2F, 1},
        {"empty slot", T, IPC_CMD_SET_CSPI_ONE_CAN_MODE, dev(1, 6, 5, {1}), false, 1, 0, 0},
        {"no driver", T, IPC_CMD_GET_CSPI_ONE_CAN_CONFIG, dev(1, 6, 0), true, 0, 0x34, 12},
        {"index form", T, IPC_CMD_GET_CAN_CONFIG_BY_INDEX, idx(1), false, 1, 0, 12},
        {"index 0", T, IPC_CMD_GET_CAN_CONFIG_BY_INDEX, idx(0), false, 0, 0x2F, 12},
        {"negative index", T, IPC_CMD_GET_CAN_ALL_BY_INDEX, idx(-3), false, 0, 0x2F, 20},
        {"index without entry", T, IPC_CMD_GET_CAN_MODE_BY_INDEX, idx(50), false, 0, 0x2F, 1},
        {"get index 0 before the driver", T, IPC_CMD_GET_CAN_MODE_BY_INDEX, idx(0), true, 0, 0x2F,
         1},
        {"set index 0 after the driver", T, IPC_CMD_SET_CAN_MODE_BY_INDEX, idx(0, {1}), true, 0,
         0x34, 0},
        {"send enable", T, IPC_CMD_CAN_SEND_DATA_ENABLE, dev(1, 6, 1, std::vector<uint8_t>(17, 0)),
         false, 1, 0, 0},
        {"send enable, empty slot", T, IPC_CMD_CAN_SEND_DATA_ENABLE,
         dev(1, 6, 5, std::vector<uint8_t>(17, 0)), false, 0, 0x30, 0},
        {"send enable, not SPI", T, IPC_CMD_CAN_SEND_DATA_ENABLE,
         dev(1, 5, 0, std::vector<uint8_t>(17, 0)), false, 0, 0xB7, 0},
        {"recv enable, no card", T, IPC_CMD_CAN_RECV_DATA_ENABLE, dev(9, 6, 0, {1}), false, 0, 0x32,
         0},
        {"recv enable, no channel", T, IPC_CMD_CAN_RECV_DATA_ENABLE, dev(1, 99, 0, {1}), false, 0,
         0x31, 0},
        {"recv enable, no driver", T, IPC_CMD_CAN_RECV_DATA_ENABLE, dev(1, 6, 0, {1}), true, 0,
         0x34, 0},
        {"event, index 0", T, IPC_CMD_GET_CAN_EVENT_BY_INDEX, idx(0), false, 0, 0x2F, 1},
        {"event without the driver", T, IPC_CMD_GET_CAN_EVENT_BY_INDEX, idx(2), true, 1, 0, 1},
        {"queue, index without entry", T, IPC_CMD_GET_CAN_RECV_QUEUE_BY_INDEX, idx(50), false, 0,
         0x2F, 4},
        {"info, card above 255", I, info, dev(256, 6, 0), false, 0, 0x2F, 0},
        {"info, no such card", I, info, dev(9, 6, 0), false, 0, 0x32, 0},
        {"info, no such channel", I, info, dev(1, 99, 0), false, 1, 0, 0},
        {"info, configuration", I, info, dev(1, 0, 0), false, 1, 0, 4},
        {"info, UART", I, info, dev(1, 1, 0), false, 1, 0, 16},
        {"info, DIO", I, info, dev(1, 5, 0), false, 1, 0, 1160},
        {"info, SPI", I, info, dev(1, 6, 0), false, 1, 0, 204},
    };
    // Kept outside the loop so that the pointer can be put back after each row. It is restored
    // before the checks, so a row that fails leaves the driver in place for the next one.
    DRIVER_OBJ* drv = ctrl->driver_obj;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.no_driver)
            ctrl->driver_obj = nullptr;
        Packet p = call(c.type, c.cmd, c.payload);
        ctrl->driver_obj = drv;
        EXPECT_EQ(p.header.type, c.type);
        EXPECT_EQ(p.header.cmd, c.cmd);
        EXPECT_EQ(p.header.result, c.result);
        EXPECT_EQ(p.header.error_code, c.error);
        EXPECT_EQ(p.header.data_len, c.data_len);
        EXPECT_EQ(p.payload.size(), c.data_len);
        // A failed reply must carry zeros, not leftovers of the request or of an earlier reply.
        if (c.result == 0) {
            EXPECT_EQ(p.payload, std::vector<uint8_t>(c.data_len, 0));
        }
    }
}

TEST_F(CanCommands, ChannelInfoOfTheSpiChannel) {
    Packet p = call(IPC_TYPE_INFORMATION, IPC_CMD_GET_CHANNEL_INFO, dev(1, 6, 0));
    ASSERT_EQ(p.payload.size(), kChannelInfoSpiSize);
    EXPECT_EQ(p.payload[kChannelInfoNumberOffset], 6);
    EXPECT_EQ(p.payload[kChannelInfoTypeOffset], 3);
    EXPECT_EQ(p.payload[kChannelInfoSpiDeviceCountOffset], 2);
    EXPECT_EQ(get32(p.payload, kChannelInfoSpiClockOffset), 40000000u);
    // One step past the two devices, to see that the unused record is left zero.
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const uint8_t* rec =
            p.payload.data() + kChannelInfoSpiDevicesOffset + kChannelInfoSpiDeviceRecordSize * k;
        if (k == 2) {
            EXPECT_EQ(rec[kSpiDeviceRecordTypeOffset], 0); // no third entry
            continue;
        }
        EXPECT_EQ(rec[kSpiDeviceRecordTypeOffset], 3);
        EXPECT_EQ(rec[kSpiDeviceRecordCanNumberOffset], k + 1); // can_index + 1
        // The whole name field is compared by its length. "MCP25625" fills its eight bytes, so
        // there is no terminator, and reading it as a C string would run into the bytes that
        // follow.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + kSpiDeviceRecordNameOffset),
                              kSpiDeviceRecordNameSize),
                  "MCP25625");
    }
}

TEST_F(CanCommands, ChannelInfoOfUartAndDioChannels) {
    Packet uart = call(IPC_TYPE_INFORMATION, IPC_CMD_GET_CHANNEL_INFO, dev(1, 2, 0));
    ASSERT_EQ(uart.payload.size(), kChannelInfoUartSize);
    EXPECT_EQ(uart.payload[kChannelInfoNumberOffset], 2);
    EXPECT_EQ(uart.payload[kChannelInfoTypeOffset], 1);
    EXPECT_EQ(get32(uart.payload, kChannelInfoUartClockOffset), 14745600u);
    // The two bytes after the flags stay zero.
    EXPECT_EQ(uart.payload[kChannelInfoUartFlags29Offset + 1], 0);
    EXPECT_EQ(uart.payload[kChannelInfoUartFlags29Offset + 2], 0);

    Packet dio = call(IPC_TYPE_INFORMATION, IPC_CMD_GET_CHANNEL_INFO, dev(1, 5, 0));
    ASSERT_EQ(dio.payload.size(), kChannelInfoDioSize);
    EXPECT_EQ(dio.payload[kChannelInfoNumberOffset], 5);
    EXPECT_EQ(dio.payload[kChannelInfoTypeOffset], 2);
    EXPECT_EQ(dio.payload[kChannelInfoDioBankCountOffset], 3);
    EXPECT_EQ(dio.payload[kChannelInfoDioFlashOffset], 1);
    struct Bank {
        uint8_t io_count;
        uint8_t type;
    };
    // Line count and bank type in the order of the card's banks: 1 is inputs, 2 outputs, 3 lines
    // that are both.
    const Bank banks[] = {{8, 1}, {8, 2}, {16, 3}};
    for (int b = 0; b < 3; ++b) {
        SCOPED_TRACE(b);
        const uint8_t* rec =
            dio.payload.data() + kChannelInfoDioBanksOffset + kChannelInfoDioBankRecordSize * b;
        EXPECT_EQ(rec[kDioBankRecordIoCountOffset], banks[b].io_count);
        EXPECT_EQ(rec[kDioBankRecordTypeOffset], banks[b].type);
        // Each bank's lines are the first of their table: numbers + 1 from 1.
        for (int k = 0; k < banks[b].io_count; ++k)
            EXPECT_EQ(rec[kDioBankRecordIoNumbersOffset + k], k + 1);
        // The number table has a fixed size, so the places after the bank's last line must be 0.
        // The first bank has 8 lines and its ninth number is already 0.
        for (int k = banks[b].io_count; k < static_cast<int>(kDioBankRecordIoNumbers); ++k)
            EXPECT_EQ(rec[kDioBankRecordIoNumbersOffset + k], 0);
    }
    // The first byte after the third record: a bank that does not exist leaves its record empty.
    EXPECT_EQ(dio.payload[kChannelInfoDioBanksOffset + kChannelInfoDioBankRecordSize * 3], 0);
}

// The steps build on each other: the modes, identifiers and rates left by one block are what the
// next one starts from, so moving a block changes the values expected later.
TEST_F(CanCommands, SettingsAndTheChipRegisters) {
    // Configure with loopback: CANCTRL is exactly the mode, the identifiers in both places.
    ok(IPC_CMD_SET_CSPI_ONE_CAN_CONFIG,
       dev(kCard, kSpiChannel, 0, std::vector<uint8_t>{1, 1, 14, 1} + le32(500000) + le32(0x1234)));
    EXPECT_EQ(chip(0, MCP_CANCTRL), MCP_MODE_LOOPBACK);
    // An extended identifier is spread over four registers. For 0x1234 the upper bits are 0, so
    // SIDL holds just the extended flag 0x08, and the two registers after it, 0x33 and 0x34, take
    // 0x12 and 0x34.
    EXPECT_EQ(chip(0, MCP_TXB0SIDL), 0x08);
    EXPECT_EQ(chip(0, 0x33), 0x12);
    EXPECT_EQ(chip(0, 0x34), 0x34);
    EXPECT_EQ(chip(0, MCP_RXF0SIDL), 0x08);
    // With a 20 MHz oscillator, prescaler 3 gives a quantum of 2 * (3 + 1) / 20 MHz = 400 ns. The
    // bit has 1 + 1 + 1 + 2 = 5 quanta, which is 2 us or 500 kbit/s.
    EXPECT_EQ(chip(0, MCP_CNF1), 0x03);
    EXPECT_EQ(chip(0, MCP_CNF2), 0x80); // BTLMODE from the mirror, PHSEG1 0, PRSEG 0
    EXPECT_EQ(chip(0, MCP_CNF3), 0x01);
    EXPECT_EQ(state(0)->reg_mirror.tx_record.extended_id, 0x1234u);
    EXPECT_NE(printed.find("Tx B0 Set sid_mode :1 , standard_sid = 0 , extended_sid = 4660\n"),
              std::string::npos)
        << printed;
    // The reply has the same layout as the request, so what was set must come back byte for byte.
    Packet p = can(IPC_CMD_GET_CSPI_ONE_CAN_CONFIG, dev(kCard, kSpiChannel, 0));
    EXPECT_EQ(p.payload, (std::vector<uint8_t>{1, 1, 14, 1} + le32(500000) + le32(0x1234)));

    // The mode change keeps CANCTRL's low bits; mode 3 is normal mode, reported as 0.
    put(0, MCP_CANCTRL, 0x07 | MCP_MODE_LOOPBACK);
    ok(IPC_CMD_SET_CSPI_ONE_CAN_MODE, dev(kCard, kSpiChannel, 0, {2}));
    // From 0x47 to 0x67: the three mode bits change from loopback to listen-only and the low 0x07
    // stays.
    EXPECT_EQ(chip(0, MCP_CANCTRL), 0x67);
    ok(IPC_CMD_SET_CAN_MODE_BY_INDEX, idx(1, {3}));
    // Here the low bits go too: 0x67 becomes 0x00, not 0x07.
    EXPECT_EQ(chip(0, MCP_CANCTRL), 0x00);
    EXPECT_EQ(can(IPC_CMD_GET_CSPI_ONE_CAN_MODE, dev(kCard, kSpiChannel, 0)).payload,
              std::vector<uint8_t>{0});

    // Baud codes 0 and 18 program the 100 kbit/s row; the code sent is the one stored.
    for (uint8_t code : {uint8_t{18}, uint8_t{0}}) {
        // The rate sent along, 123456, fits neither code on purpose. It is stored and read back as
        // sent, while the code alone decides what the chip gets.
        ok(IPC_CMD_SET_CSPI_ONE_CAN_BAUDRATE,
           dev(kCard, kSpiChannel, 0, std::vector<uint8_t>{code} + le32(123456)));
        // Prescaler 9 gives a 1 us quantum at 20 MHz, and the bit has 1 + 3 + 3 + 3 = 10 quanta:
        // 10 us, or 100 kbit/s.
        EXPECT_EQ(chip(0, MCP_CNF1), 0x09);
        EXPECT_EQ(chip(0, MCP_CNF2), 0x92);
        EXPECT_EQ(chip(0, MCP_CNF3), 0x02);
        EXPECT_EQ(can(IPC_CMD_GET_CAN_BAUDRATE_BY_INDEX, idx(1)).payload,
                  std::vector<uint8_t>{code} + le32(123456));
    }

    // Identifier mode and identifier: which = 3 writes both, each with its own mode.
    ok(IPC_CMD_SET_CSPI_ONE_CAN_SID_MODE, dev(kCard, kSpiChannel, 0, {1, 0})); // receive: standard
    ok(IPC_CMD_SET_CSPI_ONE_CAN_SID,
       dev(kCard, kSpiChannel, 0, std::vector<uint8_t>{3} + le32(0x7FF)));
    // The receive side is now standard, so the 11 bits of 0x7FF are split into 0xFF and the top
    // three bits of SIDL, 0xE0. The transmit side is still extended and holds the same number as
    // 0x07 and 0xFF in its last two registers.
    EXPECT_EQ(chip(0, MCP_RXF0SIDH), 0xFF);
    EXPECT_EQ(chip(0, MCP_RXF0SIDL), 0xE0);
    EXPECT_EQ(chip(0, MCP_TXB0SIDH), 0x00);
    EXPECT_EQ(chip(0, MCP_TXB0SIDL), 0x08);
    EXPECT_EQ(chip(0, 0x33), 0x07);
    EXPECT_EQ(chip(0, 0x34), 0xFF);
    ok(IPC_CMD_SET_CAN_SID_BY_INDEX, idx(1, std::vector<uint8_t>{2} + le32(0x55)));
    EXPECT_NE(printed.find("mode = 2 , sid:85\nSet Tx(mode:1) Sid :85\n"), std::string::npos)
        << printed;
    struct Get {
        uint8_t cmd;
        uint8_t which;
        std::vector<uint8_t> reply;
    };
    // Selector 1 reads the receive side and 2 the transmit side. The two differ after the write
    // above, so a mix-up would show. Selector 0 names neither and is answered with zeros.
    for (const Get& g : {Get{IPC_CMD_GET_CSPI_ONE_CAN_SID, 1, le32(0x7FF)},
                         Get{IPC_CMD_GET_CSPI_ONE_CAN_SID, 2, le32(0x55)},
                         Get{IPC_CMD_GET_CSPI_ONE_CAN_SID, 0, le32(0)},
                         Get{IPC_CMD_GET_CSPI_ONE_CAN_SID_MODE, 1, {0}},
                         Get{IPC_CMD_GET_CSPI_ONE_CAN_SID_MODE, 2, {1}},
                         Get{IPC_CMD_GET_CSPI_ONE_CAN_SID_MODE, 0, {0}}}) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(g.cmd) << " which " << int(g.which));
        EXPECT_EQ(can(g.cmd, dev(kCard, kSpiChannel, 0, {g.which})).payload, g.reply);
    }
    // A mode value beyond bit 0 sets EXIDE only, never the identifier bits beside it.
    ok(IPC_CMD_SET_CSPI_ONE_CAN_SID_MODE, dev(kCard, kSpiChannel, 0, {1, 0xFF}));
    // 0xE0 with the flag 0x08 added. Writing the 0xFF unmasked would have set the bits next to it
    // as well.
    EXPECT_EQ(chip(0, MCP_RXF0SIDL), 0xE8);

    // Remote: RTR of transmit buffer 0, the length bits kept.
    put(0, MCP_CANCTRL, MCP_MODE_CONFIG);
    put(0, MCP_TXB0DLC, 0x05);
    ok(IPC_CMD_SET_CSPI_ONE_CAN_REMOTE, dev(kCard, kSpiChannel, 0, {1}));
    // 0x40 is the remote flag and 0x05 the length that was there before.
    EXPECT_EQ(chip(0, MCP_TXB0DLC), 0x45);
    ok(IPC_CMD_SET_CAN_REMOTE_BY_INDEX, idx(1, {0}));
    EXPECT_EQ(chip(0, MCP_TXB0DLC), 0x05);
    EXPECT_EQ(can(IPC_CMD_GET_CSPI_ONE_CAN_REMOTE, dev(kCard, kSpiChannel, 0)).payload,
              std::vector<uint8_t>{0});

    // set_can_all_by_index with separate identifiers.
    ok(IPC_CMD_SET_CAN_ALL_BY_INDEX, idx(2, std::vector<uint8_t>{0, 0, 9, 0, 1, 0xEE, 0xEE, 0xEE} +
                                                le32(100000) + le32(0x321) + le32(0x1ABCDEF)));
    EXPECT_EQ(chip(1, MCP_CANCTRL), 0x00);
    // The transmit side is standard: 0x321 >> 3 is 0x64. In this request the transmit mode and
    // identifier stand before the receive ones.
    EXPECT_EQ(chip(1, MCP_TXB0SIDH), 0x64);
    EXPECT_EQ(chip(1, MCP_RXF0SIDL) & 0x08, 0x08);
    // The three filler bytes were sent as 0xEE and must come back as 0, so they are not stored and
    // echoed.
    EXPECT_EQ(can(IPC_CMD_GET_CSPI_ONE_CAN_ALL, dev(kCard, kSpiChannel, 1)).payload,
              (std::vector<uint8_t>{0, 0, 9, 0, 1, 0, 0, 0} + le32(100000) + le32(0x321) +
               le32(0x1ABCDEF)));
}

// A bit-rate change, in either form, leaves the interrupt enables the configuration set
// (RX0IE and TX0IE), also when something had cleared TX0IE on the chip before.
TEST_F(CanCommands, BitRateChangeRestoresTheInterruptEnables) {
    struct Case {
        const char* name;
        uint8_t cmd;
        std::vector<uint8_t> payload;
    };
    const std::vector<uint8_t> rate = std::vector<uint8_t>{14} + le32(500000);
    const Case cases[] = {
        {"device form", IPC_CMD_SET_CSPI_ONE_CAN_BAUDRATE, dev(kCard, kSpiChannel, 0, rate)},
        {"index form", IPC_CMD_SET_CAN_BAUDRATE_BY_INDEX, idx(1, rate)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves just RX0IE set, so the 0x05 expected below cannot be a value that was simply left
        // alone.
        put(0, MCP_CANINTE, 0x01);
        ok(c.cmd, c.payload);
        EXPECT_EQ(chip(0, MCP_CANINTE), 0x05);
        EXPECT_EQ(chip(0, MCP_CNF1), 0x03);
        // The bit timing registers can be written only in configuration mode, so the command has
        // to switch the chip there and back. A chip left behind in that mode would take no part in
        // the bus.
        EXPECT_EQ(chip(0, MCP_CANSTAT) & 0xE0, MCP_MODE_NORMAL);
    }
}

TEST_F(CanCommands, FailingStepKeepsTheSettings) {
    ASSERT_EQ(ctl_->fail_code(IOCTL_PCIEIO_MEMORY_WRITE, ERROR_GEN_FAILURE), "");
    Packet p =
        can(IPC_CMD_SET_CAN_BAUDRATE_BY_INDEX, idx(1, std::vector<uint8_t>{14} + le32(500000)));
    // Cleared before the checks, so that a failed check cannot leave the fault active for the
    // reads below and for TearDown.
    ASSERT_EQ(ctl_->clear_faults(), "");
    EXPECT_EQ(p.header.result, 0);
    EXPECT_EQ(p.header.error_code, ERROR_GEN_FAILURE & 0xFF);
    // Code 9 and prescaler 9 are the values from before the request. The stored settings, the
    // register mirror and the chip must still agree after a failure, or a later read would report
    // a rate the chip does not use.
    EXPECT_EQ(state(0)->can_settings.baud_code, 9u);
    EXPECT_EQ(state(0)->reg_mirror.brp, 9);
    EXPECT_EQ(chip(0, MCP_CNF1), 0x09);
}

TEST_F(CanCommands, FramesBothWaysAtOneBitRate) {
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    // The two devices get different identifiers and kinds, yet each is expected to receive the
    // other's frame and the bus node's, so the identifier set here must not shut other frames out.
    configure(0, 0, 14, 0, 0x123);
    configure(1, 0, 14, 1, 0x1ABCDE0);
    struct Case {
        int sender;
        uint32_t id;
        uint8_t extended;
    };
    for (const Case& c : {Case{0, 0x123, 0}, Case{1, 0x1ABCDE0, 1}}) {
        SCOPED_TRACE(c.sender);
        std::vector<uint8_t> data{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
        // Marks the frame with its sender, so a frame left over from the first round cannot pass
        // for the second.
        data[0] = static_cast<uint8_t>(c.sender);
        send_frame(c.sender, 6, data);
        // Checked at once, because the next request replaces `printed`.
        EXPECT_NE(printed.find("Clear Tx IRQ:"), std::string::npos) << printed;
        sim::CanFrame heard{};
        ASSERT_TRUE(node_heard(&heard, 5000));
        EXPECT_EQ(heard.id, c.id);
        EXPECT_EQ(heard.extended, c.extended);
        EXPECT_EQ(heard.dlc, 6);
        Packet p = receive_frame(1 - c.sender);
        ASSERT_EQ(p.payload.size(), 9u);
        EXPECT_EQ(p.payload[0], 6);
        // The reply is the length followed by eight data bytes. The frame was sent with length 6,
        // so the last two bytes are not compared.
        EXPECT_EQ(std::vector<uint8_t>(p.payload.begin() + 1, p.payload.begin() + 7),
                  std::vector<uint8_t>(data.begin(), data.begin() + 6));
        EXPECT_NE(printed.find("Clear Rx IRQ:"), std::string::npos) << printed;
    }
    // The bus node's frame reaches both; the receive buffer is empty afterwards. The other
    // threads of the service print too: the checks look for the handler's own lines.
    sim::CanFrame f{};
    f.id = 0x1FFFFFFF;
    f.extended = 1;
    f.dlc = 2;
    f.data[0] = 0xAB;
    ASSERT_EQ(ctl_->can_send(0, f), "");
    for (int can_number : {1, 2}) {
        Packet p;
        testsupport::wait_until(
            [&] {
                p = can(IPC_CMD_RECV_CAN_DATA_BY_INDEX, idx(can_number));
                return p.payload.size() == 9 && p.payload[0] > 0;
            },
            5000);
        EXPECT_EQ(p.payload[0], 2);
        EXPECT_EQ(p.payload[1], 0xAB);
        // Asked again straight after the frame was taken. Nothing to read is a success with nine
        // zero bytes, not an error.
        Packet empty = can(IPC_CMD_RECV_CAN_DATA_BY_INDEX, idx(can_number));
        EXPECT_EQ(empty.header.result, 1);
        EXPECT_EQ(empty.payload, std::vector<uint8_t>(9, 0));
        EXPECT_NE(printed.find("recv data is empty\n"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("Clear Rx IRQ:"), std::string::npos) << printed;
    }
    // A frame of length 0 is a frame: taken (its flag cleared) and answered with length 0,
    // and the frames after it come through.
    f.dlc = 0;
    ASSERT_EQ(ctl_->can_send(0, f), "");
    Packet zero;
    // receive_frame() cannot be used for this, as it waits for a length above 0. The reply looks
    // the same as an empty one, so the line about the cleared flag is what shows that the frame
    // was taken.
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            zero = can(IPC_CMD_RECV_CSPI_ONE_CAN_DATA, dev(kCard, kSpiChannel, 0));
            return printed.find("Clear Rx IRQ:1 success\n") != std::string::npos;
        },
        5000))
        << printed;
    EXPECT_EQ(printed.find("recv data is empty"), std::string::npos) << printed;
    EXPECT_EQ(zero.header.result, 1);
    EXPECT_EQ(zero.payload, std::vector<uint8_t>(9, 0));
    f.dlc = 3;
    f.data[2] = 0xCD;
    ASSERT_EQ(ctl_->can_send(0, f), "");
    Packet after = receive_frame(0);
    EXPECT_EQ(after.payload[0], 3);
    // Data byte 2 stands at place 3 of the payload, after the length byte.
    EXPECT_EQ(after.payload[3], 0xCD);
}

TEST_F(CanCommands, TerminationOfSlotOne) {
    struct Case {
        uint8_t value;
        // Slot 1 is bit 1, or 0x02, in both registers. Switching it off clears the level but
        // leaves the line selected as an output.
        uint32_t select;
        uint32_t level;
        bool on;
    };
    for (const Case& c : {Case{1, 0x02, 0x02, true}, Case{0, 0x02, 0x00, false}}) {
        SCOPED_TRACE(static_cast<int>(c.value));
        ok(IPC_CMD_SET_CAN_TERMINATION_BY_INDEX, idx(2, {c.value}));
        EXPECT_EQ(spi_reg(SPI_GPIO_OUT_SELECT), c.select);
        EXPECT_EQ(spi_reg(SPI_GPIO_OUT_VALUE), c.level);
        // Starts as the opposite of what is expected, so a call that does not write its result
        // fails the check.
        bool on = !c.on;
        ASSERT_EQ(ctl_->termination(kCard, kSpiChannel, 1, &on), "");
        EXPECT_EQ(on, c.on);
        EXPECT_EQ(can(IPC_CMD_GET_CSPI_ONE_CAN_TERMINATION, dev(kCard, kSpiChannel, 1)).payload,
                  std::vector<uint8_t>{static_cast<uint8_t>(c.on)});
    }
    // Each device changes only its own line: both can be terminated at once.
    ok(IPC_CMD_SET_CAN_TERMINATION_BY_INDEX, idx(2, {1}));
    ok(IPC_CMD_SET_CSPI_ONE_CAN_TERMINATION, dev(kCard, kSpiChannel, 0, {1}));
    EXPECT_EQ(spi_reg(SPI_GPIO_OUT_SELECT), 0x03u);
    EXPECT_EQ(spi_reg(SPI_GPIO_OUT_VALUE), 0x03u);
    EXPECT_EQ(can(IPC_CMD_GET_CAN_TERMINATION_BY_INDEX, idx(2)).payload, std::vector<uint8_t>{1});
    EXPECT_EQ(can(IPC_CMD_GET_CAN_TERMINATION_BY_INDEX, idx(1)).payload, std::vector<uint8_t>{1});
    ok(IPC_CMD_SET_CAN_TERMINATION_BY_INDEX, idx(1, {0}));
    // Switching slot 0 off clears bit 0 and leaves 0x02: slot 1 stays terminated.
    EXPECT_EQ(spi_reg(SPI_GPIO_OUT_VALUE), 0x02u);

    // A failed request is logged, and the reply fails with its code's low byte. The four
    // requests: the select line read and written, then the levels read and written.
    struct Failure {
        // Counts the requests to the card from the moment the fault is set: 2 hits the write of
        // the select line, 4 the write of the levels.
        uint64_t nth;
        const char* line;
        const char* record;
    };
    const Failure failures[] = {
        {2, "IPC_API_OBJ/set_can_termination_by_index/Set GPIO Output offset 5 fail:31\n",
         "Call:\t\tMCP25625_write\r\nMessage:\tSet GPIO Output offset 5 Error:31"},
        {4, "IPC_API_OBJ/set_can_termination_by_index/Set GPIO Output offset 6 fail:31\n",
         "Call:\t\tPCIEIO_MemoryWrite\r\nMessage:\tSet GPIO Output offset 6 Error:31"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.line);
        ASSERT_EQ(ctl_->fail_nth(f.nth, ERROR_GEN_FAILURE), "");
        Packet p = can(IPC_CMD_SET_CAN_TERMINATION_BY_INDEX, idx(2, {1}));
        ASSERT_EQ(ctl_->clear_faults(), "");
        EXPECT_EQ(p.header.result, 0);
        // ERROR_GEN_FAILURE is 31, the number in the expected log lines. The reply has one byte
        // for the code, so higher bits would be lost.
        EXPECT_EQ(p.header.error_code, ERROR_GEN_FAILURE & 0xFF);
        EXPECT_NE(printed.find(f.line), std::string::npos) << printed;
        EXPECT_NE(
            read_log().find(std::string("Section:\tset_can_termination_by_index\r\n") + f.record),
            std::string::npos);
    }
    // A level that could not be read is no level: the reply fails, its byte 0.
    ASSERT_EQ(ctl_->fail_nth(1, ERROR_GEN_FAILURE), "");
    Packet p = can(IPC_CMD_GET_CAN_TERMINATION_BY_INDEX, idx(2));
    ASSERT_EQ(ctl_->clear_faults(), "");
    EXPECT_EQ(p.header.result, 0);
    EXPECT_EQ(p.header.error_code, ERROR_GEN_FAILURE & 0xFF);
    // The line is on at this point, so this 0 does not mean off. A client has to look at the
    // result before it uses the byte.
    EXPECT_EQ(p.payload, std::vector<uint8_t>{0});
    EXPECT_NE(printed.find("IPC_API_OBJ/get_cspi_one_can_termination/Get GPIO Output offset 6 "
                           "fail:31\n"),
              std::string::npos)
        << printed;
}

TEST_F(CanCommands, SendAndReceiveEnables) {
    // Enable flag, number of sends, delay in milliseconds and eight data bytes: 1 + 4 + 4 + 8 =
    // 17, the length the send-enable rows of the lookup table use as well.
    std::vector<uint8_t> params = std::vector<uint8_t>{1} + le32(3) + le32(100) +
                                  std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8};
    put(1, MCP_CANINTE, 0x00);
    ok(IPC_CMD_CAN_SEND_DATA_ENABLE, dev(kCard, kSpiChannel, 1, params));
    EXPECT_NE(printed.find("CAN send Enable:1 , times = 3 , delay:100ms , data:1 2 3 4 5 6 7 8\n"
                           "IPC_API_OBJ/can_send_data_enable/API[0] Enable :1 , Success\n"),
              std::string::npos)
        << printed;
    // The mirror's bits with TX0IE replaced: start-up enabled RX0IE and TX0IE.
    EXPECT_EQ(chip(1, MCP_CANINTE), 0x05);
    // The send request is kept by client slot and CAN index, not by card, channel and slot as it
    // was sent.
    can_send_entry e = can_send_entry_of(0, device(1)->can_index);
    EXPECT_EQ(e.send_flag, 1);
    EXPECT_EQ(e.send_times, 3);
    EXPECT_EQ(e.send_delay, 100);
    EXPECT_EQ(e.send_data[7], 8);

    ok(IPC_CMD_CAN_RECV_DATA_ENABLE, dev(kCard, kSpiChannel, 1, {0}));
    // RX0IE is taken out of 0x05 and TX0IE stays, so switching reception off does not stop the
    // sending enabled above.
    EXPECT_EQ(chip(1, MCP_CANINTE), 0x04);
    EXPECT_NE(printed.find("IPC_API_OBJ/can_recv_data_enable/card_index = 1 , recv enable :0 , "
                           "w[0] = 0x4\n"),
              std::string::npos)
        << printed;
    can(IPC_CMD_CAN_RECV_DATA_ENABLE, dev(kCard, kSpiChannel, 1, {1}), 3);
    // The wish to receive is kept for each client slot: slot 3 switching it on leaves slot 0 at
    // the 0 it asked for.
    EXPECT_EQ(can_recv_enable_of(3, device(1)->can_index), 1u);
    EXPECT_EQ(can_recv_enable_of(0, device(1)->can_index), 0u);
}

// The steps run in order on one client state, each starting from what the one before it left. A
// pass mode of 1 stands for the event, 2 for the callback and 0 for neither; the last of the two
// to be set wins.
TEST_F(CanCommands, EventAndCallbackState) {
    struct Step {
        uint8_t cmd;
        uint8_t flag;
        uint32_t pass_mode;
        uint8_t event_mode;
        bool event;
    };
    const Step steps[] = {
        {IPC_CMD_SET_CAN_EVENT_BY_INDEX, 1, 1, 1, true},
        {IPC_CMD_SET_CAN_CALLBACK_FUNCTION_STATE_BY_INDEX, 1, 2, 1,
         true}, // the event is left as it is
        {IPC_CMD_SET_CAN_EVENT_BY_INDEX, 0, 0, 0, false},
        {IPC_CMD_SET_CAN_CALLBACK_FUNCTION_STATE_BY_INDEX, 0, 0, 0, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << int(s.cmd) << " flag " << int(s.flag));
        ok(s.cmd, idx(2, {s.flag}));
        const can_client_state& c = state(1)->client[0];
        EXPECT_EQ(c.pass_mode, s.pass_mode);
        EXPECT_EQ(c.event != nullptr, s.event);
        EXPECT_EQ(can(IPC_CMD_GET_CAN_EVENT_BY_INDEX, idx(2)).payload,
                  std::vector<uint8_t>{s.event_mode});
    }
    // The table ended with the event switched off, so it is created anew here and its name appears
    // in this request's output.
    ok(IPC_CMD_SET_CAN_EVENT_BY_INDEX, idx(2, {1}));
    EXPECT_NE(printed.find("API:0 , CAN#1 CreateEvent :Global\\IOCtrl_Event_CAN002\n"),
              std::string::npos)
        << printed;
    // Opening by name works only while the service still holds the event, which shows that another
    // process could find it. The extra handle is closed again so that the test does not keep the
    // event alive.
    HANDLE named = OpenEventW(EVENT_ALL_ACCESS, FALSE, TEXT("Global\\IOCtrl_Event_CAN002"));
    EXPECT_NE(named, nullptr);
    if (named)
        CloseHandle(named);
    // Another client slot has a state of its own.
    EXPECT_EQ(state(1)->client[1].event_mode, 0u);
    can(IPC_CMD_SET_CAN_CALLBACK_FUNCTION_STATE_BY_INDEX, idx(2, {1}), 4);
    EXPECT_EQ(state(1)->client[4].pass_mode, 2u);
    // Slot 4 chose the callback, and slot 0 keeps the event it asked for on the same controller.
    EXPECT_EQ(state(1)->client[0].pass_mode, 1u);

    // The receive queue answers its oldest entry, then 0 when empty.
    EXPECT_EQ(can(IPC_CMD_GET_CAN_RECV_QUEUE_BY_INDEX, idx(2)).payload, le32(0));
    // Queued for client slot 0, the slot that asks below. The two values differ, so the order is
    // checked, and 0x11223344 has four different bytes, so the byte order is too. A queued 0 would
    // look the same as an empty queue.
    ASSERT_TRUE(put_recv_queue(device(1), 0, 0x11223344));
    ASSERT_TRUE(put_recv_queue(device(1), 0, 7));
    EXPECT_EQ(can(IPC_CMD_GET_CAN_RECV_QUEUE_BY_INDEX, idx(2)).payload, le32(0x11223344));
    EXPECT_EQ(can(IPC_CMD_GET_CAN_RECV_QUEUE_BY_INDEX, idx(2)).payload, le32(7));
    EXPECT_EQ(can(IPC_CMD_GET_CAN_RECV_QUEUE_BY_INDEX, idx(2)).payload, le32(0));
}

} // namespace
