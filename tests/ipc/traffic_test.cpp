// Requests and service packets on a connected slot: the handshake, heartbeats, echo and
// undefined commands, and input that breaks the packet format.
#include "ipc_fixture.h"

#include <algorithm>
#include <chrono>
#include <unistd.h>

namespace {

using cardclient::Packet;
using ipctest::header_bytes;
using ipctest::IpcServer;
using ipctest::patient;
using testsupport::wait_until;

// Plays a client against an IPC server running inside the test process, so a case can watch the
// packets that come back and the server's slot states, log and counters. SetUp opens the client
// and waits until slot 0 is in use, where every case begins. Requests go out whole or as raw
// bytes; replies are matched by type, command and seq, while packets the service sends on its own
// are collected apart, heartbeats() sorting them into beats and others_. Raw writes try how it
// finds a header, waits for a late payload and gets past one it cannot use.
class Traffic : public IpcServer {
  protected:
    void SetUp() override {
        IpcServer::SetUp();
        ASSERT_EQ(client_.open(patient()), 0);
        ASSERT_TRUE(wait_until([&] { return in_use(0); }, 10000));
    }
    void TearDown() override {
        client_.close();
        IpcServer::TearDown();
    }

    // The service has read everything the client wrote to slot 0.
    bool request_pipe_drained() const {
        DWORD available = 1;
        return PeekNamedPipe(ipc_->api_slot[0].recv_hd, nullptr, 0, nullptr, &available, nullptr) &&
               available == 0;
    }

    // The heartbeats received since the last call; any other packet the service sent on
    // its own is counted in others_.
    std::vector<Packet> heartbeats() {
        std::vector<Packet> out;
        for (Packet& p : client_.take_unsolicited()) {
            if (p.header.type == 0 && p.header.cmd == IPC_CMD_HEARTBEAT)
                out.push_back(p);
            else
                others_.push_back(p);
        }
        return out;
    }

    // At least n heartbeats, waiting up to two seconds per heartbeat expected.
    std::vector<Packet> heartbeats_for_a_while(size_t n) {
        std::vector<Packet> beats;
        wait_until(
            [&] {
                // Each poll takes the new beats away from the client, so they are gathered here.
                // After the bound, 10 seconds for n = 5, whatever came is returned, and callers
                // check the size.
                for (Packet& p : heartbeats())
                    beats.push_back(p);
                return beats.size() >= n;
            },
            static_cast<int>(2000 * n));
        return beats;
    }

    // The middle of the gaps between the arrivals of packets.
    static double median_gap_ms(const std::vector<Packet>& packets) {
        // Takes the packets in order of arrival. Eight of them give seven gaps, and the one at
        // index 3 after sorting is returned; fewer than two packets give 0. One long stall moves a
        // mean but hardly a median.
        std::vector<double> gaps;
        for (size_t i = 1; i < packets.size(); ++i)
            gaps.push_back(std::chrono::duration<double, std::milli>(packets[i].arrived -
                                                                     packets[i - 1].arrived)
                               .count());
        std::sort(gaps.begin(), gaps.end());
        return gaps.empty() ? 0 : gaps[gaps.size() / 2];
    }

    cardclient::Client client_;
    // Kept for the whole case, so packets sorted out by an early heartbeats() call can still be
    // checked at its end.
    std::vector<Packet> others_;
};

TEST_F(Traffic, InitCmdComesOnceAndHeartbeatsCountServiceWide) {
    EXPECT_EQ(client_pid(0), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(send_state(0), PIPE_IN_SERVICE);
    EXPECT_EQ(recv_state(0), PIPE_IN_SERVICE);
    std::vector<Packet> beats = heartbeats_for_a_while(5);
    ASSERT_GE(beats.size(), 5u);
    for (size_t i = 0; i < beats.size(); ++i) {
        const ipc_header& h = beats[i].header;
        EXPECT_EQ(h.sync_head, 0x11);
        EXPECT_EQ(h.sync_tail, 0xAA);
        EXPECT_EQ(h.result, 1);
        EXPECT_EQ(h.error_code, 0);
        EXPECT_EQ(h.reserved, 0);
        EXPECT_EQ(h.data_len, 0u);
        if (i > 0) { // the only client gets every heartbeat of the counter
            // seq is one byte: the cast makes 0 follow 255, where the int sum would be 256.
            EXPECT_EQ(h.seq, static_cast<uint8_t>(beats[i - 1].header.seq + 1));
        }
    }
    // open() consumed the one init_cmd: no second one ever follows.
    heartbeats();
    for (const Packet& p : others_)
        EXPECT_NE(p.header.cmd, IPC_CMD_INIT);
    for (const Packet& p : client_.received())
        EXPECT_NE(p.header.cmd, IPC_CMD_INIT);
    EXPECT_TRUE(logged("CreateConnThd", "_ipc_io_conn_thd", "Thread create success"));
    EXPECT_TRUE(logged("CreateRecvThd", "_ipc_api_recv_thd", "Thread create success"));
    EXPECT_TRUE(logged("CreateSendThd", "_ipc_api_send_thd", "Thread create success"));
    EXPECT_TRUE(
        logged("_ipc_io_conn_thd", "CreateNamedPipe", "api[0] send name pipe create success"));

    // A second client draws from the same counter: no seq is given twice.
    cardclient::Client second;
    ASSERT_EQ(second.open(patient()), 0);
    ASSERT_TRUE(wait_until([&] { return in_use(1); }, 10000));
    // Beats from before the second client joined are one apart and would spoil the steps of two
    // below, so both lists are emptied first.
    heartbeats();
    second.take_unsolicited();
    std::vector<Packet> mine, theirs;
    ASSERT_TRUE(wait_until(
        [&] {
            for (Packet& p : heartbeats())
                mine.push_back(p);
            for (Packet& p : second.take_unsolicited())
                if (p.header.cmd == IPC_CMD_HEARTBEAT)
                    theirs.push_back(p);
            return mine.size() >= 4 && theirs.size() >= 4;
        },
        5000));
    for (size_t i = 1; i < 4; ++i) {
        // Each pass gives one number to each client: if this one gets 10, 12, 14, the other gets
        // 11, 13, 15.
        EXPECT_EQ(mine[i].header.seq, static_cast<uint8_t>(mine[i - 1].header.seq + 2));
        EXPECT_EQ(theirs[i].header.seq, static_cast<uint8_t>(theirs[i - 1].header.seq + 2));
    }
    second.close();
}

TEST_F(Traffic, AHeartbeatRequestIsAnsweredFromTheCounterWithItsReservedByte) {
    // 200 is out of the counter's reach here: at ten beats a second it would take about twenty
    // seconds from zero. The reserved byte marks the reply, since ordinary beats carry 0 there.
    ipc_header h = make_ipc_header(0, IPC_CMD_HEARTBEAT, 200, 0);
    h.reserved = 0x5A;
    ASSERT_EQ(client_.send_raw(header_bytes(h)), 0);
    auto reply =
        client_.wait_packet([](const Packet& p) { return p.header.reserved == 0x5A; }, 2000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->header.result, 1);
    EXPECT_EQ(reply->header.data_len, 0u);
    // Its seq is the counter's, between the heartbeats around it.
    uint32_t counter = ipc_->heartbeat_count;
    EXPECT_LT(static_cast<uint32_t>(reply->header.seq), counter);
    EXPECT_NE(reply->header.seq, 200);
}

TEST_F(Traffic, EchoOfEveryTypeRepliesWithItsSeq) {
    for (uint8_t type = 0; type < kIpcTypeCount; ++type) {
        uint8_t seq = 0;
        ASSERT_EQ(client_.send_request(type, IPC_CMD_ECHO, {}, &seq), 0);
        auto reply = client_.wait_reply(type, IPC_CMD_ECHO, seq, 2000);
        ASSERT_TRUE(reply.has_value()) << "type " << int(type);
        EXPECT_EQ(reply->header.result, 1);
        EXPECT_EQ(reply->header.error_code, 0);
        EXPECT_EQ(reply->header.data_len, 0u);
    }
}

TEST_F(Traffic, UndefinedCommandsGetAnEmptyFailureReply) {
    struct Case {
        uint8_t type, cmd;
        const char* call; // of the log record
        const char* message;
    };
    const Case cases[] = {
        {IPC_TYPE_INFORMATION, 0x09, "Type 0(Information)", "Cmd :9 not define"},
        {IPC_TYPE_INFORMATION, 0x80, "Type 0(Information)", "Cmd :128 not define"},
        {IPC_TYPE_UART, 0x00, "Type 1(UART)", "Cmd :0 not define"},
        {IPC_TYPE_UART, 0x06, "Type 1(UART)", "Cmd :6 not define"},
        {IPC_TYPE_DIO, 0x19, "Type 2(DIO)", "Cmd :25 not define"},
        {IPC_TYPE_DIO, IPC_CMD_SEND_DIO_EVENT_CALLBACK_FUNCTION_BY_INDEX, "Type 2(DIO)",
         "Cmd :135 not define"},
        {IPC_TYPE_SPI, IPC_CMD_CAN_SEND_DATA_FINISH, "Type 3(SPI)", "Cmd :129 not define"},
        {IPC_TYPE_SPI, IPC_CMD_CAN_RECV_DATA, "Type 3(SPI)", "Cmd :131 not define"},
        {4, 0x00, "Commond", "Type :4 not define"},
        {255, 0xFF, "Commond", "Type :255 not define"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.type) << "/" << int(c.cmd));
        ipc_header h = make_ipc_header(c.type, c.cmd, 0x42, 3);
        h.reserved = 7;
        std::vector<uint8_t> bytes = header_bytes(h);
        bytes.insert(bytes.end(), {1, 2, 3});
        ASSERT_EQ(client_.send_raw(bytes), 0);
        auto reply = client_.wait_reply(c.type, c.cmd, 0x42, 2000);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->header.result, 0);
        EXPECT_EQ(reply->header.error_code, 0);
        EXPECT_EQ(reply->header.reserved, 0);
        EXPECT_EQ(reply->header.data_len, 0u);
        // The record follows the reply.
        EXPECT_TRUE(
            wait_until([&] { return logged("_ipc_api_recv_thd", c.call, c.message); }, 2000));
    }
}

TEST_F(Traffic, GarbageBeforeAPacketIsSkippedAndTheSlotGoesOn) {
    // Junk of a whole header's length, a false start without 0xAA three bytes on, junk shorter
    // than a header, and runs of either sync byte. With {1, 2, 3} the first twelve bytes read are
    // the junk and nine of the echo's, so the scan has to keep those nine and fetch three more.
    const std::vector<std::vector<uint8_t>> garbage = {
        std::vector<uint8_t>(12, 0),
        {0x11, 0xFF, 0x00, 0x55, 0, 0, 0, 0, 0, 0, 0, 0},
        {1, 2, 3},
        {0x11},
        {0x11, 0x11, 0x11, 0x11, 0x11},
        std::vector<uint8_t>(300, 0xAA),
    };
    uint8_t seq = 0x80;
    for (const std::vector<uint8_t>& junk : garbage) {
        SCOPED_TRACE(testing::Message() << junk.size() << " bytes of garbage");
        std::vector<uint8_t> bytes = junk;
        std::vector<uint8_t> echo = header_bytes(make_ipc_header(2, IPC_CMD_ECHO, ++seq, 0));
        bytes.insert(bytes.end(), echo.begin(), echo.end());
        ASSERT_EQ(client_.send_raw(bytes), 0);
        auto reply = client_.wait_reply(2, IPC_CMD_ECHO, seq, 2000);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->header.result, 1);
    }
    EXPECT_TRUE(wait_until(
        [&] { return logged("_ipc_api_recv_thd", "ReadFile", "Get header error"); }, 2000));
    EXPECT_TRUE(in_use(0));
    EXPECT_EQ(recv_state(0), PIPE_IN_SERVICE);

    // Garbage in one write and the packet in the next: the scan stops when the pipe is dry,
    // and the next pass finds the packet.
    ASSERT_EQ(client_.send_raw({0x11, 0x01, 0x02}), 0);
    // Once the pipe is empty the junk has been read by itself; written sooner, the packet might be
    // taken in the same scan, as in the rounds above.
    ASSERT_TRUE(wait_until([&] { return request_pipe_drained(); }, 2000));
    EXPECT_TRUE(client_.request(3, IPC_CMD_ECHO).has_value());
}

TEST_F(Traffic, APayloadArrivingAfterItsHeaderCompletesThePacketWithinASecond) {
    ASSERT_EQ(client_.send_raw(header_bytes(make_ipc_header(0, IPC_CMD_GET_CARD_INFO, 9, 4))), 0);
    // The header must be out of the pipe before the payload is written, or both could be read in
    // one go and the wait for a late payload would go untried.
    ASSERT_TRUE(wait_until([&] { return request_pipe_drained(); }, 2000));
    ASSERT_EQ(client_.send_raw({1, 0, 0, 0}), 0);
    auto reply = client_.wait_reply(0, IPC_CMD_GET_CARD_INFO, 9, 2000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->header.error_code, IPC_ERR_CARD_NOT_FOUND); // card 1: there is none
    EXPECT_EQ(recv_state(0), PIPE_IN_SERVICE);
}

// A payload that stalls holds the slot for the bound alone: the client hears of it, with its
// request's seq, and its next requests are served, however much of the payload it owed.
TEST_F(Traffic, AStalledPayloadIsAnsweredWithTheTimeoutCodeAndLaterRequestsRun) {
    for (uint32_t data_len : {40u, static_cast<uint32_t>(kIpcMaxPayload)}) {
        SCOPED_TRACE(data_len);
        uint8_t seq = client_.next_seq(1);
        std::vector<uint8_t> bytes = header_bytes(make_ipc_header(1, IPC_CMD_ECHO, seq, data_len));
        bytes.resize(bytes.size() + 4, 0x5A);
        ASSERT_EQ(client_.send_raw(bytes), 0);
        auto start = std::chrono::steady_clock::now();
        auto dropped = client_.wait_reply(1, IPC_CMD_ECHO, seq, 3000);
        ASSERT_TRUE(dropped.has_value());
        EXPECT_GE(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(kIpcPayloadWaitMs - 100));
        EXPECT_EQ(dropped->header.result, 0);
        EXPECT_EQ(dropped->header.error_code, IPC_ERR_PAYLOAD_TIMEOUT);
        EXPECT_EQ(dropped->header.data_len, 0u);
        // The client goes on as the protocol's clients do: one request, one second's wait.
        for (uint8_t type : {0, 2, 3})
            EXPECT_TRUE(client_.request(type, IPC_CMD_ECHO).has_value()) << int(type);
    }
    EXPECT_EQ(recv_state(0), PIPE_IN_SERVICE);
}

TEST_F(Traffic, PayloadsLargerThanThePipeAreReadWholeAcrossPasses) {
    struct Case {
        uint32_t data_len;
        size_t hidden_at; // a request inside the payload, which must not run; 0 for none
    };
    // With its 12-byte header a payload of 8000 still fits a pipe of 8192 bytes, while 8181 makes
    // 8193, one byte too many. The hidden requests lie beyond the first 8192 bytes, near the
    // start, and at the very end: 10216 + 12 = 10228.
    const Case cases[] = {{8000, 0}, {8181, 0}, {9000, 8300}, {10228, 12}, {10228, 10216}};
    uint8_t seq = 0x40;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.data_len << " bytes, hidden at " << c.hidden_at);
        std::vector<uint8_t> bytes =
            header_bytes(make_ipc_header(1, IPC_CMD_ECHO, ++seq, c.data_len));
        bytes.resize(bytes.size() + c.data_len, 0x5A);
        // Used up even when nothing is hidden, so the outer request has the number before it: 0x41
        // and 0x42 in the first round, 0x43 and 0x44 in the second.
        uint8_t hidden_seq = ++seq;
        if (c.hidden_at) {
            std::vector<uint8_t> hidden =
                header_bytes(make_ipc_header(2, IPC_CMD_ECHO, hidden_seq, 0));
            std::copy(hidden.begin(), hidden.end(), bytes.begin() + kIpcHeaderSize + c.hidden_at);
        }
        ASSERT_EQ(client_.send_raw(bytes), 0);
        ASSERT_TRUE(client_.wait_reply(1, IPC_CMD_ECHO, static_cast<uint8_t>(hidden_seq - 1), 2000)
                        .has_value());
        ASSERT_TRUE(client_.request(3, IPC_CMD_ECHO).has_value());
        for (const Packet& p : client_.received())
            EXPECT_FALSE(p.header.type == 2 && p.header.seq == hidden_seq);
    }
    EXPECT_EQ(recv_state(0), PIPE_IN_SERVICE);
}

// A data_len above the buffer is answered with the size code at once, and its payload is
// skipped, never parsed for requests: by byte count when it all comes, by the bound when not.
TEST_F(Traffic, APacketLongerThanTheBufferIsAnsweredWithTheSizeCodeAndItsPayloadSkipped) {
    struct Case {
        uint32_t data_len;
        bool sent_whole; // the client writes every byte its data_len announced
    };
    const Case cases[] = {
        {static_cast<uint32_t>(kIpcMaxPayload + 1), true}, {20000, true}, {0xFFFFFFFFu, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data_len);
        uint8_t seq = client_.next_seq(1);
        uint8_t hidden_seq = client_.next_seq(2);
        std::vector<uint8_t> bytes =
            header_bytes(make_ipc_header(1, IPC_CMD_ECHO, seq, c.data_len));
        bytes.resize(bytes.size() + 200, 0);
        std::vector<uint8_t> hidden = header_bytes(make_ipc_header(2, IPC_CMD_ECHO, hidden_seq, 0));
        std::copy(hidden.begin(), hidden.end(), bytes.begin() + kIpcHeaderSize + 100);
        ASSERT_EQ(client_.send_raw(bytes), 0);
        auto refused = client_.wait_reply(1, IPC_CMD_ECHO, seq, 1000);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->header.result, 0);
        EXPECT_EQ(refused->header.error_code, IPC_ERR_PAYLOAD_SIZE);
        EXPECT_EQ(refused->header.data_len, 0u);
        if (c.sent_whole) {
            // The rest of the payload, a second hidden request in it, then a request.
            std::vector<uint8_t> rest(c.data_len - 200, 0);
            std::copy(hidden.begin(), hidden.end(), rest.end() - kIpcHeaderSize);
            ASSERT_EQ(client_.send_raw(rest), 0);
            EXPECT_TRUE(client_.request(3, IPC_CMD_ECHO).has_value());
        } else {
            // Its payload never ends: the skip does, within the bound of a payload's read.
            auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(wait_until([&] { return client_.request(3, IPC_CMD_ECHO).has_value(); },
                                   static_cast<int>(3 * kIpcPayloadWaitMs)));
            EXPECT_LT(std::chrono::steady_clock::now() - start,
                      std::chrono::milliseconds(3 * kIpcPayloadWaitMs));
        }
        for (const Packet& p : client_.received())
            EXPECT_FALSE(p.header.type == 2 && p.header.seq == hidden_seq);
    }
    EXPECT_TRUE(in_use(0));
    EXPECT_EQ(recv_state(0), PIPE_IN_SERVICE);
}

// Every code the service dispatches has the payload its fields take on record, and only those.
TEST(RequestLengths, EveryDispatchedCommandHasItsPayloadLength) {
    for (int type = 0; type < kIpcTypeCount; ++type)
        for (int cmd = 0; cmd < 256; ++cmd) {
            bool dispatched =
                find_ipc_handler(static_cast<uint8_t>(type), static_cast<uint8_t>(cmd)) != nullptr;
            int length =
                ipc_request_payload_length(static_cast<uint8_t>(type), static_cast<uint8_t>(cmd));
            EXPECT_EQ(dispatched, length >= 0) << type << "/" << cmd;
        }
}

// A request shorter than its command's fields never runs (its missing fields are not read
// as zeros): every command, every length short of its fields, is refused with the size
// code; with the whole of its fields it runs.
TEST_F(Traffic, EveryCommandShortOfItsFieldsIsRefusedWithTheSizeCode) {
    for (size_t i = 0; i < kIpcRequestLengthCount; ++i) {
        const ipc_request_length& entry = kIpcRequestLengths[i];
        for (uint32_t data_len = 0; data_len < entry.payload; ++data_len) {
            SCOPED_TRACE(testing::Message()
                         << int(entry.type) << "/0x" << std::hex << int(entry.cmd) << std::dec
                         << ", " << data_len << " of " << entry.payload << " bytes");
            uint8_t seq = client_.next_seq(entry.type);
            // Fields that would address card 1, channel 1, the first IO.
            std::vector<uint8_t> bytes =
                header_bytes(make_ipc_header(entry.type, entry.cmd, seq, data_len));
            bytes.resize(bytes.size() + data_len, 1);
            ASSERT_EQ(client_.send_raw(bytes), 0);
            auto reply = client_.wait_reply(entry.type, entry.cmd, seq, 1000);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->header.result, 0);
            EXPECT_EQ(reply->header.error_code, IPC_ERR_PAYLOAD_SIZE);
            EXPECT_EQ(reply->header.data_len, 0u);
        }
        if (entry.payload == 0)
            continue;
        // The whole of its fields (a firmware path of none): the command runs, and fails for
        // want of a driver.
        std::vector<uint8_t> whole(entry.payload, 0);
        auto reply = client_.request(entry.type, entry.cmd, whole);
        ASSERT_TRUE(reply.has_value()) << int(entry.type) << "/" << int(entry.cmd);
        EXPECT_NE(reply->header.error_code, IPC_ERR_PAYLOAD_SIZE)
            << int(entry.type) << "/" << int(entry.cmd);
    }
    // A firmware update's path is one of its fields: a length beyond the payload is short.
    std::vector<uint8_t> update(kFirmwarePathOffset + 4, 'a');
    put_u32_le(update.data() + kIpcCardIndexOffset, 1);
    put_u32_le(update.data() + kFirmwareSizeOffset, 1024);
    put_u32_le(update.data() + kFirmwarePathLengthOffset, 5);
    auto reply = client_.request(IPC_TYPE_INFORMATION, IPC_CMD_CARD_FIRMWARE_UPDATE, update);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->header.error_code, IPC_ERR_PAYLOAD_SIZE);
    EXPECT_TRUE(in_use(0));
}

// The service polls every 100 ms: heartbeats come at that pace, and requests sent back to
// back are served one per pass.
// Heartbeats keep their 100 ms pass; requests do not wait for it: eight sent back to back
// are all answered, in order, before the second heartbeat after them (the pass after the
// one they came in), where one request per pass would take eight.
TEST_F(Traffic, HeartbeatsKeepTheirPassAndBackToBackRequestsAreAnsweredAtOnce) {
    std::vector<Packet> beats = heartbeats_for_a_while(11);
    ASSERT_GE(beats.size(), 11u);
    double beat_gap = median_gap_ms(beats);
    EXPECT_GT(beat_gap, 50);
    EXPECT_LT(beat_gap, 200);

    std::vector<uint8_t> burst;
    for (uint8_t seq = 1; seq <= 8; ++seq) {
        std::vector<uint8_t> echo = header_bytes(make_ipc_header(0, IPC_CMD_ECHO, seq, 0));
        burst.insert(burst.end(), echo.begin(), echo.end());
    }
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(client_.send_raw(burst), 0);
    std::vector<Packet> replies;
    for (uint8_t seq = 1; seq <= 8; ++seq) {
        auto reply = client_.wait_reply(0, IPC_CMD_ECHO, seq, 3000);
        ASSERT_TRUE(reply.has_value()) << int(seq);
        if (!replies.empty()) {
            EXPECT_GE(reply->arrived, replies.back().arrived) << int(seq);
        }
        replies.push_back(*reply);
    }
    std::vector<Packet> after;
    ASSERT_TRUE(wait_until(
        [&] {
            for (Packet& p : heartbeats())
                if (p.arrived > sent)
                    after.push_back(p);
            return after.size() >= 2;
        },
        5000));
    EXPECT_LT(replies.back().arrived, after[1].arrived);
}

TEST_F(Traffic, RequestsFromSeveralThreadsReachTheClientWhole) {
    // Replies (receive thread) and heartbeats (send thread) and a third writer share the
    // outgoing pipe; every packet must arrive with good sync bytes.
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        uint8_t packet[kIpcHeaderSize + 100] = {};
        ipc_header h = make_ipc_header(IPC_TYPE_DIO,
                                       IPC_CMD_SEND_DIO_EVENT_CALLBACK_FUNCTION_BY_INDEX, 0, 100);
        encode_ipc_header(h, packet);
        while (!stop) {
            io_send_return_cmd(ipc_, 0, packet, sizeof packet);
            Sleep(1);
        }
    });
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(client_.request(0, IPC_CMD_ECHO, std::vector<uint8_t>(50, 0x11)).has_value());
    stop = true;
    pusher.join();
    EXPECT_EQ(client_.bad_headers(), 0);
    EXPECT_EQ(send_state(0), PIPE_IN_SERVICE);
}

// The service here has no driver object and no card.
TEST_F(Traffic, InformationCommandsWithoutDriverOrCards) {
    struct Case {
        uint8_t cmd;
        int init_state;
        uint8_t result, error_code;
        std::vector<uint8_t> payload;
    };
    const Case cases[] = {
        {IPC_CMD_GET_SERVICE_STATE, 1, 1, 0, {0}},
        // start-up failed creating the IPC object: the low byte of -201
        {IPC_CMD_GET_SERVICE_STATE, 0, 0, 0, {0x37}},
        {IPC_CMD_GET_SERVICE_VERSION, 1, 1, 0, {'1', '.', '0', '.', '0', '.', '0'}},
        {IPC_CMD_GET_DRIVER_VERSION, 1, 0, IPC_ERR_DRIVER_NOT_READY, {}},
        {IPC_CMD_GET_PC_CARD_AMOUNT, 1, 1, 0, {0, 0, 0, 0}},
        {IPC_CMD_RESCAN_CARDS, 1, 0, IPC_ERR_CARD_NOT_FOUND, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cmd " << int(c.cmd) << " init_state " << c.init_state);
        ctrl_->init_state = c.init_state;
        ctrl_->init_error = c.init_state ? 0 : -201;
        auto reply = client_.request(IPC_TYPE_INFORMATION, c.cmd);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->header.result, c.result);
        EXPECT_EQ(reply->header.error_code, c.error_code);
        EXPECT_EQ(reply->payload, c.payload);
    }
    // Without a card every index fails, with the full zero payload.
    for (uint32_t index : {1u, 255u, 256u}) {
        std::vector<uint8_t> arg(4);
        put_u32_le(arg.data(), index);
        auto reply = client_.request(0, IPC_CMD_GET_CARD_INFO, arg);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->header.result, 0);
        EXPECT_EQ(reply->header.error_code,
                  index > 255 ? IPC_ERR_PARAMETER : IPC_ERR_CARD_NOT_FOUND);
        EXPECT_EQ(reply->payload, std::vector<uint8_t>(148, 0));
    }
    // A request without its payload never reads the last request's bytes: it is refused.
    auto bare = client_.request(0, IPC_CMD_GET_CARD_INFO);
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->header.error_code, IPC_ERR_PAYLOAD_SIZE);
}

TEST_F(Traffic, ASecondShutdownDllBeforeTheCheckChangesNothing) {
    ASSERT_EQ(client_.shutdown_dll(), 0);
    ASSERT_EQ(client_.shutdown_dll(), 0);
    EXPECT_TRUE(wait_until([&] { return !in_use(0); }, 3000));
    EXPECT_TRUE(wait_until(
        [&] { return send_state(0) == PIPE_LISTEN && recv_state(0) == PIPE_LISTEN; }, 1000));
    // A shutdown gets no reply, so whatever the client holds was sent by the service on its own.
    for (const Packet& p : client_.received())
        EXPECT_TRUE(cardclient::is_unsolicited(p.header));
    client_.abandon();
}

} // namespace
