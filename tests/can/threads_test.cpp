// The CAN send and receive threads of an SPI channel against the virtual card with a bus
// node: periodic series and their finish packets, received frames delivered to a client as
// packets, events, callbacks and queue entries, the chips left alone while no client is
// connected, and the start and stop of both threads.
#include "can_fixture.h"

#include "cardsvc/can/can_commands.h"
#include "cardsvc/can/can_threads.h"
#include "client/card_client.h"
#include "cardsvc/ipc/ipc_api.h"
#include "cardsvc/ipc/ipc_threads.h"
#include "cardsvc/service/service_lifecycle.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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

std::vector<uint8_t> dev(int slot, std::vector<uint8_t> params = {}) {
    return le32(kCard) +
           std::vector<uint8_t>{static_cast<uint8_t>(kSpiChannel), static_cast<uint8_t>(slot)} +
           params;
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

const std::vector<uint8_t> kData{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// The frames delivered in the order sent, except that each take after which the service
// could not tell which of the two receive buffers held the older frame (`undecided`, its
// count) may have swapped one pair.
void expect_in_order(const std::vector<int>& seen, uint32_t undecided) {
    uint32_t descents = 0;
    for (size_t i = 1; i < seen.size(); ++i)
        if (seen[i] < seen[i - 1])
            ++descents;
    EXPECT_LE(descents, undecided) << testing::PrintToString(seen);
}

// The service's IPC server with its threads, the card discovered with the channel's CAN
// threads running, and a client that connects when a test asks.
class CanThreads : public CanCard {
  protected:
    void SetUp() override {
        CanCard::SetUp();
        // The client tables outlive a test; every test starts with them cleared.
        for (int s = 0; s < kCanClientSlots; ++s)
            for (int c = 0; c < 256; ++c) {
                store_can_send_entry(s, c, can_send_entry{});
                store_can_recv_enable(s, c, 0);
            }
        ipc_ = create_ipc_api_obj();
        ASSERT_NE(ipc_, nullptr);
        ctrl->main_ipc_io_obj = ipc_;
        ctrl->init_state = 1;
        ASSERT_EQ(CreateAPIConnThd(ipc_), 0);
        ASSERT_EQ(CreateAPIRecvThd(ctrl), 0);
        ASSERT_EQ(CreateAPISendThd(ctrl), 0);
        boot();
        ASSERT_FALSE(HasFatalFailure());
        // Both devices at the bus's 500 kbit/s: a device at another rate would destroy the
        // frames of the others with its error flags.
        set_bit_rate(0, 14);
        set_bit_rate(1, 14);
        // The threads may have been stopped by the card fixture; they run here.
        CreateCANRecvThd(spi());
        CreateCANSendThd(spi());
        ASSERT_EQ(spi()->can_recv_thd.thd_state.load(), THD_RUNNING);
        ASSERT_EQ(spi()->can_send_thd.thd_state.load(), THD_RUNNING);
    }
    void TearDown() override {
        if (client_.is_open())
            client_.close();
        // As at service stop: the cards and their CAN threads go before the IPC server.
        if (ctrl->card_head) {
            CaptureStdout();
            release_card_list();
            released = GetCapturedStdout();
        }
        CloseIOConnThd(ipc_);
        CloseIORecvThd(ipc_);
        CloseIOSendThd(ipc_);
        ctrl->main_ipc_io_obj = nullptr;
        destroy_ipc_api_obj(ipc_);
        CanCard::TearDown();
    }

    // A client connected to the given slot (the first free one when it connects).
    void connect(cardclient::Client* client = nullptr, int slot = 0) {
        cardclient::ConnectOptions o;
        o.send_pipe_wait_ms = 15000;
        o.init_wait_ms = 5000;
        o.recv_pipe_wait_ms = 5000;
        ASSERT_EQ((client ? client : &client_)->open(o), 0);
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                int state = 0;
                get_api_send_state(ipc_, slot, &state);
                return state == PIPE_IN_SERVICE;
            },
            10000));
    }

    // The takes of device `slot` after which the order of its buffers was a guess.
    uint32_t undecided(int slot) {
        return std::atomic_ref<uint32_t>(state(slot)->rx_order_undecided).load();
    }
    // A command through the service's receive thread, as an application sends it.
    Packet ok(uint8_t cmd, const std::vector<uint8_t>& payload) {
        std::optional<Packet> p = client_.request(IPC_TYPE_SPI, cmd, payload, 5000);
        EXPECT_TRUE(p.has_value()) << "no reply to " << int(cmd);
        if (!p)
            return Packet{};
        EXPECT_EQ(p->header.result, 1)
            << "cmd " << int(cmd) << " error " << int(p->header.error_code);
        return *p;
    }
    // Normal mode at a bit rate of the baud table (500 kbit/s unless said) with a transmit
    // identifier.
    void configure(int slot, uint8_t id_mode, uint32_t id, uint8_t baud_code = 14,
                   uint32_t bit_rate = 500000) {
        ok(IPC_CMD_SET_CSPI_ONE_CAN_CONFIG,
           dev(slot, std::vector<uint8_t>{0, 0, baud_code, id_mode} + le32(bit_rate) + le32(id)));
    }
    void send_enable(int slot, uint8_t flag, int32_t times, int32_t delay) {
        ok(IPC_CMD_CAN_SEND_DATA_ENABLE,
           dev(slot, std::vector<uint8_t>{flag} + le32(static_cast<uint32_t>(times)) +
                         le32(static_cast<uint32_t>(delay)) + kData));
    }
    uint8_t can_number(int slot) { return static_cast<uint8_t>(device(slot)->can_index + 1); }

    std::optional<Packet> pushed(uint8_t cmd, DWORD ms = 5000) {
        return client_.wait_packet(
            [&](const Packet& p) { return p.header.type == IPC_TYPE_SPI && p.header.cmd == cmd; },
            ms);
    }
    void node_send(uint32_t id, uint8_t extended, uint8_t dlc) {
        sim::CanFrame f{};
        f.id = id;
        f.extended = extended;
        f.dlc = dlc;
        std::memcpy(f.data, kData.data(), 8);
        ASSERT_EQ(ctl_->can_send(0, f), "");
    }
    // Frames the bus node hears within `ms`.
    int node_frames_within(int ms) {
        int n = 0;
        sim::CanFrame f{};
        testsupport::wait_until(
            [&] {
                while (node_heard(&f, 0))
                    ++n;
                return false;
            },
            ms);
        return n;
    }

    Packet send_frame(int slot) {
        std::optional<Packet> p = client_.request(IPC_TYPE_SPI, IPC_CMD_SEND_CSPI_ONE_CAN_DATA,
                                                  dev(slot, std::vector<uint8_t>{8} + kData), 5000);
        EXPECT_TRUE(p.has_value());
        return p.value_or(Packet{});
    }
    // The send thread's records of device `slot` entering `state` ("bus-off", ...).
    size_t state_records(int slot, const std::string& state) {
        std::string what =
            "Message:\tCAN#" + std::to_string(device(slot)->can_index) + " " + state + " , ";
        std::string log = read_log();
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    }
    // Waits for the first record of `state`, then for long enough for the thread to have
    // read the state several times: there is one record all the same.
    void one_state_record(int slot, const std::string& state) {
        ASSERT_TRUE(testsupport::wait_until([&] { return state_records(slot, state) > 0; }, 5000))
            << state;
        EXPECT_FALSE(testsupport::wait_until([&] { return state_records(slot, state) > 1; },
                                             5 * kCanErrorWatchMs))
            << state;
    }

    IPC_API_OBJ* ipc_ = nullptr;
    cardclient::Client client_;
    std::string released;
};

TEST_F(CanThreads, SeriesOfThreeFramesAndItsFinishPackets) {
    connect();
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    configure(0, 1, 0x1ABCDE0);
    using clock = std::chrono::steady_clock;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        send_enable(0, 1, 3, 100);
        std::vector<clock::time_point> heard_at;
        for (int k = 0; k < 3; ++k) {
            sim::CanFrame f{};
            ASSERT_TRUE(node_heard(&f, 5000)) << k;
            heard_at.push_back(clock::now());
            EXPECT_EQ(f.id, 0x1ABCDE0u);
            EXPECT_EQ(f.extended, 1);
            EXPECT_EQ(f.dlc, 8);
            EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + 8), kData);
        }
        for (int k = 1; k < 3; ++k)
            EXPECT_GE(heard_at[k] - heard_at[k - 1], std::chrono::milliseconds(80)) << k;
        std::optional<uint8_t> first_seq;
        for (uint32_t count = 1; count <= 3; ++count) {
            std::optional<Packet> p = pushed(IPC_CMD_CAN_SEND_DATA_FINISH);
            ASSERT_TRUE(p.has_value()) << count;
            ASSERT_EQ(p->payload.size(), kCanSendFinishSize);
            EXPECT_EQ(p->header.result, 1);
            if (!first_seq)
                first_seq = p->header.seq;
            EXPECT_EQ(p->header.seq, static_cast<uint8_t>(*first_seq + count - 1));
            EXPECT_EQ(get32(p->payload, kCanPacketCardIndexOffset), static_cast<uint32_t>(kCard));
            EXPECT_EQ(p->payload[kCanPacketChannelOffset], kSpiChannel);
            EXPECT_EQ(p->payload[kCanPacketDeviceSlotOffset], 0);
            EXPECT_EQ(get32(p->payload, kCanSendFinishCountOffset), count);
            auto data = p->payload.begin() + kCanSendFinishDataOffset;
            EXPECT_EQ(std::vector<uint8_t>(data, data + kCanDataBytes), kData);
            EXPECT_EQ(p->payload[kCanSendFinishLengthOffset], 8);
            EXPECT_EQ(get32(p->payload, kCanSendFinishIdOffset), 0x1ABCDE0u);
        }
        // Done: nothing more while the flag stays set.
        EXPECT_EQ(node_frames_within(400), 0);
        EXPECT_FALSE(pushed(IPC_CMD_CAN_SEND_DATA_FINISH, 100).has_value());
        // Cleared, and set again once the thread has seen it cleared: the series starts
        // over with its count at 1.
        send_enable(0, 0, 3, 100);
        EXPECT_EQ(node_frames_within(100), 0);
    }
}

// The first frame of a series goes out in the first cycle; the delay is the time between
// frames, not before the first.
TEST_F(CanThreads, FirstFrameOfASeriesIsNotDelayed) {
    connect();
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    configure(0, 0, 0x123);
    using clock = std::chrono::steady_clock;
    const auto enabled = clock::now();
    send_enable(0, 1, 2, 3000);
    sim::CanFrame f{};
    ASSERT_TRUE(node_heard(&f, 10000));
    const auto first = clock::now();
    ASSERT_TRUE(node_heard(&f, 10000));
    const auto second = clock::now();
    EXPECT_LT(first - enabled, std::chrono::milliseconds(1500));
    EXPECT_GE(second - first, std::chrono::milliseconds(2500));
    send_enable(0, 0, 0, 0);
}

// A frame counts as sent only when the chip sent it: on a bus where nobody acknowledges,
// each frame of the series is withdrawn after about 100 ms and reported failed (0xA0: the
// acknowledgement errors leave the controller error-passive), and the next frame does not
// queue behind it.
TEST_F(CanThreads, SeriesReportsWhatTheChipDid) {
    connect();
    configure(0, 0, 0x321);
    struct Case {
        const char* name;
        bool acknowledged;
        uint8_t result;
        uint8_t error;
    };
    const Case cases[] = {{"acknowledged", true, 1, 0},
                          {"nobody acknowledges: error-passive", false, 0, 0xA0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Device 1 listens only: it hears the frames but does not acknowledge them.
        put(1, MCP_CANCTRL, MCP_MODE_LISTEN);
        ASSERT_EQ(ctl_->bus_attach(0, 500000, c.acknowledged), "");
        send_enable(0, 1, 3, 0);
        for (uint32_t count = 1; count <= 3; ++count) {
            std::optional<Packet> p = pushed(IPC_CMD_CAN_SEND_DATA_FINISH);
            ASSERT_TRUE(p.has_value()) << count;
            EXPECT_EQ(p->header.result, c.result) << count;
            EXPECT_EQ(p->header.error_code, c.error) << count;
            EXPECT_EQ(get32(p->payload, 6), count);
        }
        EXPECT_FALSE(pushed(IPC_CMD_CAN_SEND_DATA_FINISH, 300).has_value());
        // Nothing left pending, and the chip in the mode it was set to.
        EXPECT_EQ(chip(0, MCP_TXB0CTRL) & MCP_TXREQ, 0);
        EXPECT_EQ(chip(0, MCP_CANSTAT) & 0xE0, MCP_MODE_NORMAL);
        send_enable(0, 0, 0, 0);
        ASSERT_EQ(ctl_->bus_detach(0), "");
    }
}

// A series leaves the chip in the mode the client chose: a loopback device sends to itself
// (the frames reported sent, the bus hearing none), a listen-only device does not transmit
// (each frame reported failed, 0xA1).
TEST_F(CanThreads, SeriesKeepsTheChosenMode) {
    connect();
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    configure(0, 0, 0x321);
    struct Case {
        const char* name;
        uint8_t op_mode;
        uint8_t opmod; // CANSTAT afterwards
        uint8_t result;
        uint8_t error;
    };
    const Case cases[] = {{"loopback", 1, MCP_MODE_LOOPBACK, 1, 0},
                          {"listen-only", 2, MCP_MODE_LISTEN, 0, 0xA1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ok(IPC_CMD_SET_CSPI_ONE_CAN_MODE, dev(0, {c.op_mode}));
        send_enable(0, 1, 2, 0);
        for (uint32_t count = 1; count <= 2; ++count) {
            std::optional<Packet> p = pushed(IPC_CMD_CAN_SEND_DATA_FINISH);
            ASSERT_TRUE(p.has_value()) << count;
            EXPECT_EQ(p->header.result, c.result);
            EXPECT_EQ(p->header.error_code, c.error);
        }
        EXPECT_EQ(node_frames_within(300), 0);
        EXPECT_EQ(chip(0, MCP_CANSTAT) & 0xE0, c.opmod);
        EXPECT_EQ(ok(IPC_CMD_GET_CSPI_ONE_CAN_MODE, dev(0)).payload,
                  std::vector<uint8_t>{c.op_mode});
        send_enable(0, 0, 0, 0);
    }
    // The single-frame command refuses in listen-only mode too.
    std::optional<Packet> p = client_.request(IPC_TYPE_SPI, IPC_CMD_SEND_CSPI_ONE_CAN_DATA,
                                              dev(0, std::vector<uint8_t>{8} + kData), 5000);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->header.result, 0);
    EXPECT_EQ(p->header.error_code, 0xA1);
    EXPECT_EQ(node_frames_within(100), 0);
}

// A setting changed while the send thread's frame is pending on the chip (nobody
// acknowledges it, so the chip keeps retrying and stays in normal mode): the command waits
// for the frame to be withdrawn, and the chip ends with the new setting.
TEST_F(CanThreads, SettingChangedWhileAFrameIsPending) {
    connect();
    ASSERT_EQ(ctl_->bus_attach(0, 500000, false), "");
    configure(0, 0, 0x321);
    send_enable(0, 1, 1000, 0);
    ASSERT_TRUE(
        testsupport::wait_until([&] { return (chip(0, MCP_TXB0CTRL) & MCP_TXREQ) != 0; }, 5000));
    // 1 Mbit/s: CNF1 0x01 (BRP 1), CNF3 PHSEG2 1.
    ok(IPC_CMD_SET_CSPI_ONE_CAN_BAUDRATE, dev(0, std::vector<uint8_t>{17} + le32(1000000)));
    send_enable(0, 0, 0, 0);
    EXPECT_EQ(chip(0, MCP_CNF1), 0x01);
    EXPECT_EQ(chip(0, MCP_CNF3) & 0x07, 0x01);
    // The series goes on at the new rate once a node there acknowledges.
    set_bit_rate(1, 17);
    ASSERT_EQ(ctl_->bus_attach(0, 1000000, true), "");
    ASSERT_TRUE(
        testsupport::wait_until([&] { return (chip(0, MCP_TXB0CTRL) & MCP_TXREQ) == 0; }, 5000));
    client_.take_unsolicited();
    send_enable(0, 1, 1, 0);
    std::optional<Packet> p = pushed(IPC_CMD_CAN_SEND_DATA_FINISH);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->header.result, 1);
    send_enable(0, 0, 0, 0);
}

// The termination line is the client's setting: a series leaves it as it was set.
TEST_F(CanThreads, SeriesKeepsTheClientsTermination) {
    connect();
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    configure(0, 0, 0x123);
    for (uint8_t level : {0, 1, 0}) {
        SCOPED_TRACE(int(level));
        ok(IPC_CMD_SET_CSPI_ONE_CAN_TERMINATION, dev(0, {level}));
        send_enable(0, 1, 1, 0);
        ASSERT_TRUE(pushed(IPC_CMD_CAN_SEND_DATA_FINISH).has_value());
        EXPECT_EQ(ok(IPC_CMD_GET_CSPI_ONE_CAN_TERMINATION, dev(0, {})).payload.at(0), level);
        bool on = !level;
        ASSERT_EQ(ctl_->termination(kCard, kSpiChannel, 0, &on), "");
        EXPECT_EQ(on, level == 1);
        send_enable(0, 0, 0, 0);
    }
}

// A controller whose frames nobody acknowledges ends error-passive (acknowledgement errors
// stop there), and its sends say so rather than only "not sent".
TEST_F(CanThreads, SendsReportAnErrorPassiveController) {
    connect();
    configure(0, 0, 0x123);
    put(1, MCP_CANCTRL, MCP_MODE_LISTEN); // it hears but does not acknowledge
    for (int k = 0; k < 2; ++k) {
        std::optional<Packet> p = client_.request(IPC_TYPE_SPI, IPC_CMD_SEND_CSPI_ONE_CAN_DATA,
                                                  dev(0, std::vector<uint8_t>{8} + kData), 5000);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->header.result, 0) << k;
        EXPECT_EQ(p->header.error_code, 0xA0) << k;
    }
    EXPECT_EQ(chip(0, sim::mcp::TEC), 128);
    // Logged once, and shown in get_cspi_one_can_all: EFLG with TXEP, TEC, REC.
    one_state_record(0, "error-passive");
    EXPECT_LE(state_records(0, "error-warning"), 1u);
    std::vector<uint8_t> all = ok(IPC_CMD_GET_CSPI_ONE_CAN_ALL, dev(0)).payload;
    ASSERT_EQ(all.size(), kCanAllSize);
    EXPECT_EQ(all[kCanAllEflgOffset], sim::mcp::EWARN | sim::mcp::TXWAR | sim::mcp::TXEP);
    EXPECT_EQ(all[kCanAllTecOffset], 128);
    EXPECT_EQ(all[kCanAllRecOffset], 0);
    send_enable(0, 1, 1, 0);
    std::optional<Packet> p = pushed(IPC_CMD_CAN_SEND_DATA_FINISH);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->header.result, 0);
    EXPECT_EQ(p->header.error_code, 0xA0);
    send_enable(0, 0, 0, 0);
}

// A bus held dominant takes the sending controller bus-off: its send answers 0x9F, the
// send thread logs the state once however long it lasts, and get_can_all shows it (TXBO,
// TEC 255). Let go, the controller recovers by itself, which is logged once too, and sends
// go out again.
TEST_F(CanThreads, BusOffAndRecoveryAsAClientSeesThem) {
    connect();
    configure(0, 0, 0x123);
    ASSERT_EQ(ctl_->bus_hold_dominant(0, true), "");
    Packet p = send_frame(0);
    EXPECT_EQ(p.header.result, 0);
    EXPECT_EQ(p.header.error_code, 0x9F);
    EXPECT_EQ(chip(0, sim::mcp::EFLG) & sim::mcp::TXBO, sim::mcp::TXBO);
    one_state_record(0, "bus-off");
    p = send_frame(0);
    EXPECT_EQ(p.header.result, 0);
    EXPECT_EQ(p.header.error_code, 0x9F);
    std::vector<uint8_t> all = ok(IPC_CMD_GET_CAN_ALL_BY_INDEX, {can_number(0)}).payload;
    ASSERT_EQ(all.size(), kCanAllSize);
    EXPECT_EQ(all[kCanAllEflgOffset] & sim::mcp::TXBO, sim::mcp::TXBO);
    EXPECT_EQ(all[kCanAllTecOffset], 255);
    // A series is reported failed with the same code.
    send_enable(0, 1, 1, 0);
    std::optional<Packet> finish = pushed(IPC_CMD_CAN_SEND_DATA_FINISH);
    ASSERT_TRUE(finish.has_value());
    EXPECT_EQ(finish->header.result, 0);
    EXPECT_EQ(finish->header.error_code, 0x9F);
    send_enable(0, 0, 0, 0);
    EXPECT_EQ(state_records(0, "error-active"), 0u);

    ASSERT_EQ(ctl_->bus_hold_dominant(0, false), "");
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    one_state_record(0, "error-active");
    EXPECT_EQ(state_records(0, "bus-off"), 1u);
    all = ok(IPC_CMD_GET_CSPI_ONE_CAN_ALL, dev(0)).payload;
    EXPECT_EQ(
        std::vector<uint8_t>(all.begin() + kCanAllEflgOffset, all.begin() + kCanAllBaudRateOffset),
        (std::vector<uint8_t>{0, 0, 0}));
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(send_frame(0).header.result, 1) << k;
    sim::CanFrame f{};
    ASSERT_TRUE(node_heard(&f, 5000));
    EXPECT_EQ(f.id, 0x123u);
}

TEST_F(CanThreads, SeriesOfNoFramesNeverSends) {
    connect();
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    configure(1, 0, 0x123);
    send_enable(1, 1, 0, 10);
    EXPECT_EQ(node_frames_within(300), 0);
    EXPECT_FALSE(pushed(IPC_CMD_CAN_SEND_DATA_FINISH, 100).has_value());
    // The standard identifier is reported when the identifier mode is 0.
    send_enable(1, 0, 0, 10);
    EXPECT_EQ(node_frames_within(100), 0);
    send_enable(1, 1, 1, 10);
    std::optional<Packet> p = pushed(IPC_CMD_CAN_SEND_DATA_FINISH);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->payload[kCanPacketDeviceSlotOffset], 1);
    EXPECT_EQ(get32(p->payload, kCanSendFinishCountOffset), 1u);
    EXPECT_EQ(get32(p->payload, kCanSendFinishIdOffset), 0x123u);
}

// A series asked for again starts over, whatever the send thread saw in between: enabled
// again after it ended, without a disable; a disable and an enable written together, so
// that both are answered between two passes of the thread; enabled again while it runs.
TEST_F(CanThreads, SeriesEnabledAgainStartsOver) {
    connect();
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    configure(0, 0, 0x123);
    auto enable_request = [&](uint8_t flag, int32_t times, int32_t delay) {
        return dev(0, std::vector<uint8_t>{flag} + le32(static_cast<uint32_t>(times)) +
                          le32(static_cast<uint32_t>(delay)) + kData);
    };
    struct Case {
        const char* name;
        int32_t first_times;
        int32_t first_delay;
        bool disable_first;
    };
    const Case cases[] = {{"after it ended", 1, 0, false},
                          {"disabled and enabled together", 1, 0, true},
                          {"while it runs", 1000, 5000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send_enable(0, 1, c.first_times, c.first_delay);
        std::optional<Packet> p = pushed(IPC_CMD_CAN_SEND_DATA_FINISH);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(get32(p->payload, 6), 1u);
        EXPECT_EQ(node_frames_within(100), 1);
        std::vector<uint8_t> seqs;
        if (c.disable_first) {
            uint8_t seq = 0;
            ASSERT_EQ(client_.send_request(IPC_TYPE_SPI, IPC_CMD_CAN_SEND_DATA_ENABLE,
                                           enable_request(0, 0, 0), &seq),
                      0);
            seqs.push_back(seq);
        }
        uint8_t seq = 0;
        ASSERT_EQ(client_.send_request(IPC_TYPE_SPI, IPC_CMD_CAN_SEND_DATA_ENABLE,
                                       enable_request(1, 2, 0), &seq),
                  0);
        seqs.push_back(seq);
        for (uint8_t s : seqs) {
            std::optional<Packet> reply =
                client_.wait_reply(IPC_TYPE_SPI, IPC_CMD_CAN_SEND_DATA_ENABLE, s, 5000);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->header.result, 1);
        }
        for (uint32_t count = 1; count <= 2; ++count) {
            p = pushed(IPC_CMD_CAN_SEND_DATA_FINISH);
            ASSERT_TRUE(p.has_value()) << count;
            EXPECT_EQ(p->header.result, 1);
            EXPECT_EQ(get32(p->payload, 6), count);
        }
        EXPECT_FALSE(pushed(IPC_CMD_CAN_SEND_DATA_FINISH, 300).has_value());
        EXPECT_EQ(node_frames_within(100), 2);
        send_enable(0, 0, 0, 0);
    }
}

TEST_F(CanThreads, ReceivedFramesReachTheClient) {
    connect();
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    configure(0, 0, 0x100);
    configure(1, 0, 0x101);
    // Device 1 delivers frames; its event, asked for too, is not signalled for them.
    // Device 0 has neither: its frames go into the slot's queue.
    ok(IPC_CMD_CAN_RECV_DATA_ENABLE, dev(1, {1}));
    ok(IPC_CMD_SET_CAN_EVENT_BY_INDEX, {can_number(1), 1});
    HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, TEXT("Global\\IOCtrl_Event_CAN002"));
    ASSERT_NE(event, nullptr);
    struct Case {
        uint32_t id;
        uint8_t extended;
        uint8_t dlc;
    };
    const Case cases[] = {{0x055, 0, 3}, {0x7FF, 0, 8}, {0x1FFFFFFF, 1, 8}, {0x1234, 1, 1}};
    std::optional<uint8_t> first_seq;
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        node_send(c.id, c.extended, c.dlc);
        std::optional<Packet> p = pushed(IPC_CMD_CAN_RECV_DATA);
        ASSERT_TRUE(p.has_value());
        ASSERT_EQ(p->payload.size(), kCanRecvDataSize);
        if (!first_seq)
            first_seq = p->header.seq;
        EXPECT_EQ(p->header.seq, static_cast<uint8_t>(*first_seq + k++));
        EXPECT_EQ(get32(p->payload, kCanPacketCardIndexOffset), static_cast<uint32_t>(kCard));
        EXPECT_EQ(p->payload[kCanPacketChannelOffset], kSpiChannel);
        EXPECT_EQ(p->payload[kCanPacketDeviceSlotOffset], 1);
        auto data = p->payload.begin() + kCanRecvDataDataOffset;
        EXPECT_EQ(std::vector<uint8_t>(data, data + c.dlc),
                  std::vector<uint8_t>(kData.begin(), kData.begin() + c.dlc));
        EXPECT_EQ(p->payload[kCanRecvDataLengthOffset], c.dlc);
        EXPECT_EQ(get32(p->payload, kCanRecvDataIdOffset), c.id);
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        // Device 0 heard the same frame: it left its identifier, marked, in the queue. The
        // next frame waits for it, as a second frame in the chip would be discarded.
        uint32_t entry = 0;
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                Packet q = ok(IPC_CMD_GET_CAN_RECV_QUEUE_BY_INDEX, {can_number(0)});
                entry = q.payload.size() == 4 ? get32(q.payload, 0) : 0;
                return entry != 0;
            },
            5000));
        EXPECT_EQ(entry, can_recv_queue_entry(c.id));
        EXPECT_EQ(entry, 0x80000000u | c.id);
    }
    CloseHandle(event);
    EXPECT_EQ(ok(IPC_CMD_GET_CAN_RECV_QUEUE_BY_INDEX, {can_number(0)}).payload, le32(0));
    // Device 1's frames were delivered: its queue stayed empty.
    EXPECT_EQ(ok(IPC_CMD_GET_CAN_RECV_QUEUE_BY_INDEX, {can_number(1)}).payload, le32(0));
    // Every frame was taken out of the chip: no receive flag is left.
    EXPECT_EQ(chip(0, MCP_CANINTF) & 0x03, 0);
    EXPECT_EQ(chip(1, MCP_CANINTF) & 0x03, 0);
}

// Every frame as it came: a frame of DLC 0 is delivered with length 0 and does not stop
// the frames after it; a remote frame carries no bytes, never the previous frame's.
TEST_F(CanThreads, EmptyAndRemoteFramesAreDelivered) {
    connect();
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    configure(0, 0, 0x100);
    ok(IPC_CMD_CAN_RECV_DATA_ENABLE, dev(0, {1}));
    struct Case {
        uint8_t dlc;
        uint8_t remote;
        uint8_t length;
    };
    const Case cases[] = {{8, 0, 8}, {0, 0, 0}, {3, 0, 3}, {4, 1, 0},
                          {0, 0, 0}, {8, 1, 0}, {2, 0, 2}};
    uint32_t id = 0x200;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << id);
        sim::CanFrame f{};
        f.id = id;
        f.dlc = c.dlc;
        f.remote = c.remote;
        std::memcpy(f.data, kData.data(), 8);
        ASSERT_EQ(ctl_->can_send(0, f), "");
        std::optional<Packet> p = pushed(IPC_CMD_CAN_RECV_DATA);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(get32(p->payload, 15), id++);
        EXPECT_EQ(p->payload[kCanRecvDataLengthOffset], c.length);
        std::vector<uint8_t> data(8, 0);
        std::copy(kData.begin(), kData.begin() + c.length, data.begin());
        EXPECT_EQ(std::vector<uint8_t>(p->payload.begin() + 6, p->payload.begin() + 14), data);
    }
    EXPECT_FALSE(pushed(IPC_CMD_CAN_RECV_DATA, 200).has_value());
}

// 500 frames from the bus node at 100 frames/s to a device that runs a send series of its
// own the whole time, also with every driver request delayed by 20 us: each frame is
// delivered once, in order, unless the chip itself overflowed.
TEST_F(CanThreads, NoFrameLostOrDuplicatedWhileASeriesRuns) {
    // Under Wine every request is a round trip to Wine's device host, hundreds of times a
    // request of a Windows driver (docs/wine.md, Figures): each request is delayed far
    // longer than 20 us already, so the delayed round is the only one there.
    const bool slow_requests = testsupport::under_wine();
    const std::vector<uint32_t> delays =
        slow_requests ? std::vector<uint32_t>{20u} : std::vector<uint32_t>{0u, 20u};
    connect();
    // Device 1 stays at 100 kbit/s, off this traffic; the bus node acknowledges the series.
    configure(0, 0, 0x7F0);
    ok(IPC_CMD_CAN_RECV_DATA_ENABLE, dev(0, {1}));
    for (uint32_t delay_us : delays) {
        SCOPED_TRACE(delay_us);
        const uint32_t undecided_before = undecided(0);
        ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
        ASSERT_EQ(ctl_->delay_requests(delay_us), "");
        send_enable(0, 1, 1000000, 0);
        ASSERT_TRUE(pushed(IPC_CMD_CAN_SEND_DATA_FINISH).has_value());
        client_.take_unsolicited();
        constexpr int kFrames = 500;
        std::vector<int> seen;
        auto collect = [&] {
            for (const Packet& p : client_.take_unsolicited())
                if (p.header.type == IPC_TYPE_SPI && p.header.cmd == IPC_CMD_CAN_RECV_DATA &&
                    p.payload.size() == kCanRecvDataSize &&
                    p.payload[kCanPacketDeviceSlotOffset] == 0)
                    seen.push_back(static_cast<int>(get32(p.payload, 15)));
        };
        auto next = std::chrono::steady_clock::now();
        for (int k = 0; k < kFrames; ++k) {
            sim::CanFrame f{};
            f.id = static_cast<uint32_t>(k);
            f.dlc = 1;
            f.data[0] = static_cast<uint8_t>(k);
            ASSERT_EQ(ctl_->can_send(0, f), "");
            next += std::chrono::milliseconds(10); // 100 frames/s
            testsupport::wait_until(
                [&] {
                    collect();
                    return std::chrono::steady_clock::now() >= next;
                },
                1000);
        }
        testsupport::wait_until(
            [&] {
                collect();
                return seen.size() >= static_cast<size_t>(kFrames);
            },
            10000);
        send_enable(0, 0, 0, 0);
        ASSERT_EQ(ctl_->delay_requests(0), "");
        // Each frame once, in order.
        std::vector<int> times(kFrames, 0), missing, repeated;
        for (int id : seen)
            if (id >= 0 && id < kFrames)
                ++times[id];
        for (int k = 0; k < kFrames; ++k) {
            if (times[k] == 0)
                missing.push_back(k);
            if (times[k] > 1)
                repeated.push_back(k);
        }
        EXPECT_EQ(repeated, std::vector<int>{});
        // In order, but where the service counted a take whose two buffers' order the chip
        // could not tell (the thread held off for two frame times, as under a slow driver).
        expect_in_order(seen, undecided(0) - undecided_before);
        // A frame can be lost only where the chip says so: both receive buffers were full
        // when it came (EFLG RX0OVR/RX1OVR), because the receive thread got too little
        // processor on a loaded machine (every driver request sleeps in the delayed round).
        // Frames missed in configuration mode or under a wiped flag leave no such trace.
        if (!(chip(0, 0x2D) & 0xC0)) {
            EXPECT_EQ(missing, std::vector<int>{});
        } else if (delay_us == 0) {
            EXPECT_LE(missing.size(), 10u)
                << "overflowed, missing " << testing::PrintToString(missing);
        }
        put(0, 0x2D, 0);
        ASSERT_EQ(ctl_->bus_detach(0), "");
    }
}

// The bus at full load: the node sends its frames back to back (its queue of 64 kept
// full), both devices take them, device 0 delivers them. Every frame that reaches the client
// is one the node sent, once, in the order sent, with its identifier, length and data, also
// where both receive buffers fill and the older frame waits in buffer 1.
TEST_F(CanThreads, FramesAtFullLoadReachTheClientInOrder) {
    connect();
    struct Case {
        uint8_t baud_code;
        uint32_t bit_rate;
        uint8_t extended;
        uint8_t dlc;
    };
    const Case cases[] = {{14, 500000, 0, 8},  {14, 500000, 0, 0},  {14, 500000, 1, 8},
                          {14, 500000, 1, 0},  {17, 1000000, 0, 8}, {17, 1000000, 0, 0},
                          {17, 1000000, 1, 8}, {17, 1000000, 1, 0}};
    constexpr int kFrames = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bit_rate << " bit/s, extended " << +c.extended << ", "
                                        << +c.dlc << " bytes");
        configure(0, 0, 0x100, c.baud_code, c.bit_rate);
        configure(1, 0, 0x101, c.baud_code, c.bit_rate);
        ok(IPC_CMD_CAN_RECV_DATA_ENABLE, dev(0, {1}));
        put(0, 0x2D, 0); // EFLG: no overflow yet
        const uint32_t undecided_before = undecided(0);
        ASSERT_EQ(ctl_->bus_attach(0, c.bit_rate, true), "");
        client_.take_unsolicited();
        const uint32_t base = c.extended ? 0x1ABC0000u : 0x100u;
        std::vector<int> seen;
        bool content_ok = true;
        auto collect = [&] {
            for (const Packet& p : client_.take_unsolicited()) {
                if (p.header.type != IPC_TYPE_SPI || p.header.cmd != IPC_CMD_CAN_RECV_DATA ||
                    p.payload.size() != kCanRecvDataSize ||
                    p.payload[kCanPacketDeviceSlotOffset] != 0)
                    continue;
                int k = static_cast<int>(get32(p.payload, kCanRecvDataIdOffset) - base);
                seen.push_back(k);
                content_ok =
                    content_ok && p.payload[kCanRecvDataLengthOffset] == c.dlc &&
                    (c.dlc == 0 || (p.payload[kCanRecvDataDataOffset] == static_cast<uint8_t>(k) &&
                                    std::equal(kData.begin() + 1, kData.begin() + c.dlc,
                                               p.payload.begin() + kCanRecvDataDataOffset + 1)));
            }
        };
        sim::CanFrame f{};
        f.extended = c.extended;
        f.dlc = c.dlc;
        std::memcpy(f.data, kData.data(), 8);
        int queued = 0;
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                while (queued < kFrames) {
                    f.id = base + static_cast<uint32_t>(queued);
                    f.data[0] = c.dlc ? static_cast<uint8_t>(queued) : kData[0];
                    if (!ctl_->can_send(0, f).empty())
                        break; // the node's queue is full: the bus drains it
                    ++queued;
                }
                collect();
                return queued == kFrames;
            },
            30000));
        testsupport::wait_until(
            [&] {
                collect();
                return seen.size() >= static_cast<size_t>(kFrames);
            },
            5000);
        // The last frames may still be on their way: a moment more for any beyond.
        testsupport::wait_until(
            [&] {
                collect();
                return false;
            },
            100);
        EXPECT_TRUE(content_ok);
        std::vector<int> times(kFrames, 0), missing, repeated;
        bool foreign = false;
        for (int k : seen) {
            if (k < 0 || k >= kFrames) {
                foreign = true;
                continue;
            }
            ++times[k];
        }
        for (int k = 0; k < kFrames; ++k) {
            if (times[k] == 0)
                missing.push_back(k);
            if (times[k] > 1)
                repeated.push_back(k);
        }
        EXPECT_FALSE(foreign);
        EXPECT_EQ(repeated, std::vector<int>{});
        expect_in_order(seen, undecided(0) - undecided_before);
        // A frame is missing only where the chip overflowed: none goes astray in the
        // service. How many overflow at full load is the benchmarks' figure, as it is the
        // processor's share the thread gets on a loaded machine.
        if (!(chip(0, 0x2D) & 0xC0)) {
            EXPECT_EQ(missing, std::vector<int>{});
        }
        EXPECT_FALSE(seen.empty());
        ok(IPC_CMD_CAN_RECV_DATA_ENABLE, dev(0, {0}));
        ASSERT_EQ(ctl_->bus_detach(0), "");
    }
}

// Bursts at 500 kbit/s that each find the receive thread waiting (a gap of several periods
// before each): five frames back to back fill the chip's two buffers and overrun them within
// 0.7 ms. Whatever the thread's pace, a frame is missing only where the chip says it
// overflowed, the frames taken keep their order and none comes twice. How many bursts come
// whole depends on the machine's load: the benchmark measures it (a thread that waits a
// whole period between passes loses some of nearly every burst). Device 1 stays off the
// bus, so that the thread's every take is device 0's.
TEST_F(CanThreads, BurstsThatFindTheThreadWaitingLoseFramesOnlyToTheChipsOverflow) {
    connect();
    configure(0, 0, 0x100, 14, 500000);
    put(1, MCP_CANCTRL, MCP_MODE_CONFIG);
    ok(IPC_CMD_CAN_RECV_DATA_ENABLE, dev(0, {1}));
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    client_.take_unsolicited();
    put(0, 0x2D, 0);
    constexpr int kBursts = 40;
    constexpr int kBurstFrames = 5;
    std::vector<int> seen;
    auto collect = [&] {
        for (const Packet& p : client_.take_unsolicited())
            if (p.header.type == IPC_TYPE_SPI && p.header.cmd == IPC_CMD_CAN_RECV_DATA &&
                p.payload.size() == kCanRecvDataSize && p.payload[kCanPacketDeviceSlotOffset] == 0)
                seen.push_back(static_cast<int>(get32(p.payload, kCanRecvDataIdOffset)));
    };
    const uint32_t undecided_before = undecided(0);
    for (int b = 0; b < kBursts; ++b) {
        SCOPED_TRACE(b);
        // The thread is back to its waits after a period without frames.
        const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(4);
        while (std::chrono::steady_clock::now() < quiet)
            collect();
        const size_t before = seen.size();
        for (int k = 0; k < kBurstFrames; ++k) {
            sim::CanFrame f{};
            f.id = static_cast<uint32_t>(b * kBurstFrames + k);
            f.dlc = 8;
            std::memcpy(f.data, kData.data(), 8);
            ASSERT_EQ(ctl_->can_send(0, f), "");
        }
        testsupport::wait_until(
            [&] {
                collect();
                return seen.size() >= before + kBurstFrames;
            },
            2000);
        if (seen.size() < before + kBurstFrames) {
            // Lost only where both buffers were full when a frame came.
            ASSERT_TRUE(chip(0, 0x2D) & 0xC0) << "a frame lost without the chip's overflow";
            put(0, 0x2D, 0);
        }
    }
    expect_in_order(seen, undecided(0) - undecided_before);
    std::vector<int> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    ASSERT_EQ(ctl_->bus_detach(0), "");
}

// With a client connected and both devices receiving but nothing on the bus, a pass costs
// a reading of each chip's flags, about 16 driver requests for both chips. At 500 kbit/s
// the thread looks again within two shortest frames (188 us, a pass included): at most
// about 5,300 passes and 85,000 requests a second, never the hundreds of thousands a
// snapshot of the buffers with a status reading every half microsecond of its transfer cost.
TEST_F(CanThreads, IdleReceiveThreadMakesFewDriverRequests) {
    connect();
    configure(0, 0, 0x100);
    configure(1, 0, 0x101);
    ok(IPC_CMD_CAN_RECV_DATA_ENABLE, dev(0, {1}));
    ok(IPC_CMD_CAN_RECV_DATA_ENABLE, dev(1, {1}));
    ctl_->reset_counters();
    auto t0 = std::chrono::steady_clock::now();
    Sleep(1000);
    uint64_t requests = memory_requests();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double per_second = static_cast<double>(requests) / seconds;
    EXPECT_LT(per_second, 100000.0);
    // The thread is polling: frames still come through.
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    node_send(0x123, 0, 2);
    std::optional<Packet> p = pushed(IPC_CMD_CAN_RECV_DATA);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(get32(p->payload, kCanRecvDataIdOffset), 0x123u);
}

// Two clients that both asked for the device's event: it is signalled for each of them, once
// per frame each.
TEST_F(CanThreads, TwoClientsWithTheEventOfOneDevice) {
    connect();
    cardclient::Client second;
    connect(&second, 1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    configure(1, 0, 0x101);
    ok(IPC_CMD_SET_CAN_EVENT_BY_INDEX, {can_number(1), 1});
    std::optional<Packet> r =
        second.request(IPC_TYPE_SPI, IPC_CMD_SET_CAN_EVENT_BY_INDEX, {can_number(1), 1}, 5000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.result, 1);
    HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, TEXT("Global\\IOCtrl_Event_CAN002"));
    ASSERT_NE(event, nullptr);
    // The frame is handed to each client in turn: both clients' events are signalled (one
    // named event, so twice), each with its line. A second frame, taken in a later pass,
    // shows that the first one's turn has ended.
    CaptureStdout();
    node_send(0x301, 0, 2);
    bool signalled = WaitForSingleObject(event, 5000) == WAIT_OBJECT_0;
    node_send(0x302, 0, 2);
    bool fence = WaitForSingleObject(event, 5000) == WAIT_OBJECT_0;
    std::string printed = GetCapturedStdout();
    EXPECT_TRUE(signalled);
    EXPECT_TRUE(fence);
    size_t first0 = printed.find("API:0 CAN#1 set event\n");
    size_t first1 = printed.find("API:1 CAN#1 set event\n");
    ASSERT_NE(first0, std::string::npos) << printed;
    ASSERT_NE(first1, std::string::npos) << printed;
    // Slot 1's line of the first frame comes before slot 0's line of the second.
    EXPECT_LT(first1, printed.find("API:0 CAN#1 set event\n", first0 + 1)) << printed;
    CloseHandle(event);
    second.close();
}

// A device whose can_index is 255: its event is named "...CAN256", and the callback packet
// carries the index + 1 in its one byte, which wraps to 0.
TEST_F(CanThreads, CanIndex255) {
    CaptureStdout();
    release_card_list();
    for (int k = 0; k < 255; ++k)
        ctrl->can_index_pool[k] = 1;
    int found = Get_Multiple_Card_info();
    GetCapturedStdout();
    ASSERT_EQ(found, 0);
    ASSERT_NE(device(0), nullptr);
    ASSERT_EQ(device(0)->can_index, 255);
    connect();
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    configure(0, 0, 0x100);
    // The index form cannot name index 256: the states are set as its commands set them.
    CaptureStdout();
    ASSERT_EQ(set_event_pass_mode(device(0), 0, 1), 0);
    std::string printed = GetCapturedStdout();
    EXPECT_NE(printed.find("IOCtrl_Event_CAN256"), std::string::npos) << printed;
    HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, TEXT("Global\\IOCtrl_Event_CAN256"));
    ASSERT_NE(event, nullptr);
    node_send(0x100, 0, 1);
    EXPECT_EQ(WaitForSingleObject(event, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    CaptureStdout();
    ASSERT_EQ(set_callback_state(device(0), 0, 1), 0);
    GetCapturedStdout();
    node_send(0x100, 0, 1);
    std::optional<Packet> p = pushed(IPC_CMD_SEND_CAN_EVENT_CALLBACK_FUNCTION_BY_INDEX);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->payload, std::vector<uint8_t>{0});
    CaptureStdout();
    set_callback_state(device(0), 0, 0);
    set_event_pass_mode(device(0), 0, 0);
    GetCapturedStdout();
    CloseHandle(event);
}

TEST_F(CanThreads, EventAndCallbackForAFrame) {
    connect();
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    configure(0, 0, 0x100);
    configure(1, 0, 0x101);
    ok(IPC_CMD_SET_CAN_CALLBACK_FUNCTION_STATE_BY_INDEX, {can_number(0), 1});
    ok(IPC_CMD_SET_CAN_EVENT_BY_INDEX, {can_number(1), 1});
    HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, TEXT("Global\\IOCtrl_Event_CAN002"));
    ASSERT_NE(event, nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        node_send(0x321, 0, 4);
        EXPECT_EQ(WaitForSingleObject(event, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
        std::optional<Packet> p = pushed(IPC_CMD_SEND_CAN_EVENT_CALLBACK_FUNCTION_BY_INDEX);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->header.seq, 0);
        EXPECT_EQ(p->payload, std::vector<uint8_t>{can_number(0)});
        // Once per frame: the auto-reset event is not signalled again, and no second
        // callback follows.
        EXPECT_EQ(WaitForSingleObject(event, 100), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_FALSE(pushed(IPC_CMD_SEND_CAN_EVENT_CALLBACK_FUNCTION_BY_INDEX, 100).has_value());
    }
    CloseHandle(event);
    // Neither mode queues anything, and no frame was delivered as a packet.
    EXPECT_EQ(ok(IPC_CMD_GET_CAN_RECV_QUEUE_BY_INDEX, {can_number(0)}).payload, le32(0));
    EXPECT_EQ(ok(IPC_CMD_GET_CAN_RECV_QUEUE_BY_INDEX, {can_number(1)}).payload, le32(0));
    EXPECT_FALSE(pushed(IPC_CMD_CAN_RECV_DATA, 100).has_value());
}

TEST_F(CanThreads, ChipsAreLeftAloneWithoutAClient) {
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    set_bit_rate(0, 14);
    store_can_recv_enable(0, device(0)->can_index, 1);
    ctl_->reset_counters();
    node_send(0x2AA, 0, 2);
    // The frame waits in the chip; no request reaches the card meanwhile.
    ASSERT_TRUE(testsupport::wait_until([&] { return (chip(0, MCP_CANINTF) & 0x01) != 0; }, 5000));
    EXPECT_FALSE(testsupport::wait_until([&] { return memory_requests() > 0; }, 300));
    EXPECT_EQ(memory_requests(), 0u);
    // A client that connects gets it.
    connect();
    std::optional<Packet> p = pushed(IPC_CMD_CAN_RECV_DATA);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->payload[kCanPacketDeviceSlotOffset], 0);
    EXPECT_EQ(get32(p->payload, 15), 0x2AAu);
    EXPECT_GT(memory_requests(), 0u);
    store_can_recv_enable(0, device(0)->can_index, 0);
}

TEST_F(CanThreads, StopWhileASeriesIsSent) {
    connect();
    ASSERT_EQ(ctl_->bus_attach(0, 500000, true), "");
    configure(0, 0, 0x42);
    // A long series without a pause keeps the thread inside frame sends.
    send_enable(0, 1, 100000, 0);
    ASSERT_TRUE(pushed(IPC_CMD_CAN_SEND_DATA_FINISH).has_value());
    CaptureStdout();
    int closed = CloseCANSendThd(spi());
    std::string printed = GetCapturedStdout();
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(spi()->can_send_thd.thd_state.load(), THD_STOPPED);
    EXPECT_NE(printed.find("SPI_OBJ/_can_data_send_thd , exit\n"), std::string::npos);
    // The frame in flight, if any, has gone out; after it the bus stays quiet.
    node_frames_within(50);
    EXPECT_EQ(node_frames_within(300), 0);
    EXPECT_NE(read_log().find("Section:\tDevice_CAN_OBJ\r\nCall:\t\t_can_data_send_thd\r\n"
                              "Message:\tThread exit"),
              std::string::npos);
    send_enable(0, 0, 0, 0);
    // Release of the cards reports the thread it found stopped and stops the other.
    client_.close();
    CaptureStdout();
    release_card_list();
    released = GetCapturedStdout();
    // The receive thread prints its exit line between the two.
    size_t send_line = released.find("Chl(SPI):6 CloseCANSendThd Fail:-223\n");
    EXPECT_NE(send_line, std::string::npos);
    EXPECT_NE(released.find("Chl(SPI):6 CloseCANRecvThd Success\n", send_line), std::string::npos);
}

TEST_F(CanThreads, StartAndStopCodes) {
    SPI_OBJ* s = spi();
    EXPECT_EQ(CreateCANRecvThd(s), THREAD_ALREADY_RUNNING);
    EXPECT_EQ(CreateCANSendThd(s), THREAD_ALREADY_RUNNING);
    EXPECT_EQ(CloseCANRecvThd(s), 0);
    EXPECT_EQ(CloseCANSendThd(s), 0);
    EXPECT_EQ(CloseCANRecvThd(s), THREAD_NOT_RUNNING);
    EXPECT_EQ(CloseCANSendThd(s), THREAD_NOT_RUNNING);
    // Without the IPC object both end at start, logged, and can be started again later.
    ctrl->main_ipc_io_obj = nullptr;
    CaptureStdout();
    EXPECT_EQ(CreateCANRecvThd(s), 0);
    EXPECT_EQ(CreateCANSendThd(s), 0);
    bool ended = testsupport::wait_until(
        [&] {
            return s->can_recv_thd.thd_state.load() == THD_STOPPED &&
                   s->can_send_thd.thd_state.load() == THD_STOPPED;
        },
        5000);
    std::string printed = GetCapturedStdout();
    ctrl->main_ipc_io_obj = ipc_;
    ASSERT_TRUE(ended);
    EXPECT_NE(printed.find("SPI_OBJ/_can_data_recv_thd , ipc_api_obj is null , exit "
                           "_can_data_recv_thd\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("SPI_OBJ/_can_data_send_thd , ipc_api_obj is null , exit "
                           "_can_data_send_thd\n"),
              std::string::npos)
        << printed;
    std::string log = read_log();
    EXPECT_NE(log.find("Section:\tSPI_OBJ/_can_data_send_thd\r\nCall:\t\tget_pipc_api_obj\r\n"
                       "Message:\tipc_api_obj is null"),
              std::string::npos);
    // The driver use taken before the failed step was given back.
    EXPECT_EQ(drv()->use_count, 0);
    EXPECT_EQ(CloseCANRecvThd(s), THREAD_NOT_RUNNING);
    EXPECT_EQ(CreateCANRecvThd(s), 0);
    EXPECT_EQ(CreateCANSendThd(s), 0);
    EXPECT_NE(read_log().find("Section:\tCreateCANDataRecvThd\r\nCall:\t\t_can_data_recv_thd\r\n"
                              "Message:\tSPI:"),
              std::string::npos);
}

} // namespace
