// The bus pages' pipe client against a service of the test's own: what each request puts on
// the wire, the reply lengths it accepts, replies that come late, packets it must not take
// for a reply, and connections that fail half way.
#include "buspages/ipc_client.h"
#include "fake_service.h"
#include "platform/src/pipes/pending.h"
#include "support.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

namespace {

using bustest::Answer;
using bustest::FakeService;
using bustest::reply_to;
using bustest::Request;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testsupport::wait_until;

// The process's threads but the stand-in's own completer of overlapped operations, which
// stays once the first read has been left pending.
int thread_count() {
    int n = 0;
    // The kernel keeps one entry here per live thread, so a thread that is ending can still be
    // counted for a moment. Tests that expect one to go therefore poll this count with wait_until.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        // getline strips the newline that ends comm, or the comparison would never match. Linux
        // cuts thread names to 15 characters, so kCompleterThreadName has to fit in that.
        std::getline(std::ifstream(e.path() / "comm"), name);
        if (name != winsim::pipes::kCompleterThreadName)
            ++n;
    }
    return n;
}

// A well-formed reply of the length each request expects, with recognisable contents.
Answer good_reply(const Request& r) {
    std::vector<uint8_t> payload;
    // Type and command share one key because a command code has meaning only within its family:
    // type 2 with cmd 0x30 gives 0x230.
    switch (r.header.type << 8 | r.header.cmd) {
    case IPC_TYPE_INFORMATION << 8 | IPC_CMD_GET_SERVICE_STATE:
        payload = {0};
        break;
    case IPC_TYPE_INFORMATION << 8 | IPC_CMD_GET_PC_CARD_AMOUNT:
        payload = {3, 0, 0, 0};
        break;
    case IPC_TYPE_INFORMATION << 8 | IPC_CMD_GET_CARD_INFO:
        payload.assign(kCardInfoSize, 0);
        payload[kCardInfoIndexOffset] = 1;
        payload[kCardInfoChannelCountOffset] = 2;
        break;
    case IPC_TYPE_INFORMATION << 8 | IPC_CMD_GET_CHANNEL_INFO:
        // The request does not say which kind of channel it wants, so the number decides: 5 gets
        // the DIO length, any other number the SPI length. The tests ask for 5 and 6 accordingly.
        payload.assign(
            r.payload[kIpcChannelNumberOffset] == 5 ? kDioChannelInfoSize : kSpiChannelInfoSize, 0);
        payload[kChannelInfoNumberOffset] = r.payload[kIpcChannelNumberOffset];
        // One bank, or one device: the count sits at the same offset in both.
        payload[kChannelInfoDioBankCountOffset] = 1;
        break;
    case IPC_TYPE_DIO << 8 | IPC_CMD_GET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX:
    case IPC_TYPE_SPI << 8 | IPC_CMD_GET_CAN_TERMINATION_BY_INDEX:
        payload = {1};
        break;
    // Set requests and SHUTDOWN_DLL end here with an empty payload. For
    // set_can_termination_by_index that is required: the client refuses its reply if it carries
    // even one byte.
    default:
        break;
    }
    return {{reply_to(r, payload)}};
}

// Each test builds its own FakeService in its body and then calls connect(). The service is a
// local there, so it is already destroyed when TearDown closes the client, and that close has to
// work with the far ends of the pipes gone.
class Client : public testsupport::FreshRoot {
  protected:
    void TearDown() override {
        CaptureStdout();
        // Gives back the one reference a single connect() took. Where the test has closed already,
        // or never connected, this does nothing and returns 0.
        close_service_pipes();
        GetCapturedStdout();
        FreshRoot::TearDown();
    }
    void connect() {
        CaptureStdout();
        int r = open_service_pipes();
        // Kept in a member because opening prints messages a test may want to check afterwards,
        // such as the arrival of the init command.
        console_ = GetCapturedStdout();
        ASSERT_EQ(r, 0) << console_;
    }
    std::string console_;
};

// Runs the request functions in turn against good_reply and compares what the service recorded
// with a table, then wraps one family's seq and checks the closing request.
TEST_F(Client, EachRequestGoesOutWithItsCodesPayloadAndTheFamilysNextSeq) {
    // The constructor creates both pipes before it returns, so connect() cannot come too early for
    // them.
    FakeService service(good_reply);
    connect();
    EXPECT_NE(console_.find("recv init cmd event\n"), std::string::npos) << console_;

    int32_t count = -1;
    uint8_t card[kCardInfoSize] = {};
    uint8_t dio[kDioChannelInfoSize] = {};
    uint8_t spi[kSpiChannelInfoSize] = {};
    uint8_t value = 9;
    // Here result is the result byte the request itself must carry: 0 for get_pc_card_amount, 1
    // for the others. Numbers travel low byte first, so card 258 (0x0102) goes out as 02 01 00 00.
    struct Case {
        const char* name;
        std::function<int()> call;
        uint8_t type, cmd, result;
        std::vector<uint8_t> payload;
        std::function<bool()> output;
    } cases[] = {
        {"get_service_state",
         [] { return get_service_state(); },
         IPC_TYPE_INFORMATION,
         IPC_CMD_GET_SERVICE_STATE,
         1,
         {},
         [] { return true; }},
        {"get_pc_card_amount",
         [&] { return get_pc_card_amount(&count); },
         IPC_TYPE_INFORMATION,
         IPC_CMD_GET_PC_CARD_AMOUNT,
         0,
         {},
         [&] { return count == 3; }},
        {"get_pc_card_info",
         [&] { return get_pc_card_info(258, card); },
         IPC_TYPE_INFORMATION,
         IPC_CMD_GET_CARD_INFO,
         1,
         {0x02, 0x01, 0, 0},
         [&] { return card[0] == 1 && card[3] == 2; }},
        {"get_channel_info DIO",
         [&] { return get_channel_info_dio(1, 5, dio); },
         IPC_TYPE_INFORMATION,
         IPC_CMD_GET_CHANNEL_INFO,
         1,
         {1, 0, 0, 0, 5},
         [&] { return dio[0] == 5 && dio[5] == 1; }},
        {"get_channel_info SPI",
         [&] { return get_channel_info_spi(1, 6, spi); },
         IPC_TYPE_INFORMATION,
         IPC_CMD_GET_CHANNEL_INFO,
         1,
         {1, 0, 0, 0, 6},
         [&] { return spi[0] == 6 && spi[5] == 1; }},
        {"set_dio_one_io_output_init_state_by_index",
         [] { return set_dio_one_io_output_init_state_by_index(9, 1); },
         IPC_TYPE_DIO,
         IPC_CMD_SET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX,
         1,
         {1, 9, 1},
         [] { return true; }},
        {"get_dio_one_io_output_init_state_by_index",
         [&] { return get_dio_one_io_output_init_state_by_index(10, &value); },
         IPC_TYPE_DIO,
         IPC_CMD_GET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX,
         1,
         {1, 10},
         [&] { return value == 1; }},
        {"set_can_termination_by_index",
         [] { return set_can_termination_by_index(2, 1); },
         IPC_TYPE_SPI,
         IPC_CMD_SET_CAN_TERMINATION_BY_INDEX,
         1,
         {2, 1},
         [] { return true; }},
        {"get_can_termination_by_index",
         [&] {
             // The DIO get before this left value at 1, which is also the expected answer. Without
             // the reset, output() would pass even if the call wrote nothing.
             value = 9;
             return get_can_termination_by_index(2, &value);
         },
         IPC_TYPE_SPI,
         IPC_CMD_GET_CAN_TERMINATION_BY_INDEX,
         1,
         {2},
         [&] { return value == 1; }},
    };
    // The next expected seq by request type. A type not seen yet starts at 0 through operator[],
    // so the first request of a family must carry 0.
    std::map<uint8_t, uint8_t> next_seq;
    for (const Case& c : cases) {
        size_t before = service.requests().size();
        EXPECT_EQ(c.call(), 0) << c.name;
        EXPECT_TRUE(c.output()) << c.name;
        std::vector<Request> sent = service.requests();
        // FakeService records a request before it sends the reply, so the entry is there once the
        // call returns. Exactly one more entry means the call sent a single packet.
        ASSERT_EQ(sent.size(), before + 1) << c.name;
        const Request& r = sent.back();
        EXPECT_EQ(r.header.type, c.type) << c.name;
        EXPECT_EQ(r.header.cmd, c.cmd) << c.name;
        EXPECT_EQ(r.header.result, c.result) << c.name;
        EXPECT_EQ(r.header.error_code, 0) << c.name;
        EXPECT_EQ(r.header.seq, next_seq[c.type]++) << c.name;
        EXPECT_EQ(r.payload, c.payload) << c.name;
    }

    // Each family counts on its own and wraps after 255.
    for (int k = next_seq[2]; k < 258; ++k)
        ASSERT_EQ(get_dio_one_io_output_init_state_by_index(1, &value), 0) << k;
    // The table used seq 0 and 1 of the DIO family, so the loop sent k = 2 to 257. The last three
    // requests have k = 255, 256 and 257, which as a byte are 255, 0 and 1.
    std::vector<Request> sent = service.requests();
    EXPECT_EQ(sent.back().header.seq, 1);
    EXPECT_EQ(sent[sent.size() - 3].header.seq, 255);

    CaptureStdout();
    EXPECT_EQ(close_service_pipes(), 0);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("IPC_API_OBJ/shutdown_dll/disconnect\n"), std::string::npos) << out;
    EXPECT_NE(out.find("IPC_API_OBJ/_ipc_recv_thd , exit\n"), std::string::npos) << out;
    const Request last = service.requests().back();
    EXPECT_EQ(last.header.type, IPC_TYPE_INFORMATION);
    EXPECT_EQ(last.header.cmd, IPC_CMD_SHUTDOWN_DLL);
    EXPECT_EQ(last.header.result, 1);
    // Shutdown counts in the Information family: the five calls of that family in the table took 0
    // to 4, so it carries 5, whatever the DIO family has reached.
    EXPECT_EQ(last.header.seq, next_seq[0]);
    EXPECT_TRUE(last.payload.empty());
}

// The client hands back a reply of acceptable length with return value 0 even when its result byte
// reports failure, and refuses one of the wrong length even when it reports success.
TEST_F(Client, OnlyARepliesLengthDecidesWhetherItIsTaken) {
    // The service's thread reads these three by reference when a request arrives. They are
    // declared before the service so that they outlive its thread, and are changed only between
    // calls, when no request is under way.
    std::vector<uint8_t> reply_payload;
    uint8_t result = 1, error = 0;
    FakeService service(
        [&](const Request& r) -> Answer { return {{reply_to(r, reply_payload, result, error)}}; });
    connect();

    int32_t count = 77;
    uint8_t value = 77;
    // One byte past each buffer shows a copy that overruns it.
    std::vector<uint8_t> card(kCardInfoSize + 1, 0xEE);
    std::vector<uint8_t> dio(kDioChannelInfoSize + 1, 0xEE);
    std::vector<uint8_t> dio_40_banks(kDioChannelInfoSize, 0);
    // The count lies about a buffer of the normal length. The call must still succeed and copy
    // just that length, leaving the 40 for its caller to judge.
    dio_40_banks[5] = 40;
    struct Case {
        const char* name;
        std::function<int()> call;
        std::vector<uint8_t> payload;
        uint8_t result, error;
        int expected;
    } cases[] = {
        {"a failure reply without payload to get_pc_card_amount",
         [&] { return get_pc_card_amount(&count); },
         {},
         0,
         0x34,
         IPC_CLIENT_BAD_REPLY_LENGTH},
        {"a failure reply of the right length to get_pc_card_info",
         [&] { return get_pc_card_info(9, card.data()); }, std::vector<uint8_t>(148, 0), 0, 0x32,
         0},
        {"get_service_state with a longer reply", [] { return get_service_state(); },
         std::vector<uint8_t>(8, 0), 1, 0, 0},
        {"get_service_state without payload",
         [] { return get_service_state(); },
         {},
         1,
         0,
         IPC_CLIENT_BAD_REPLY_LENGTH},
        {"get_channel_info of a channel the card lacks",
         [&] { return get_channel_info_dio(1, 9, dio.data()); },
         {},
         1,
         0,
         IPC_CLIENT_BAD_REPLY_LENGTH},
        {"get_channel_info claiming 40 banks",
         [&] { return get_channel_info_dio(1, 5, dio.data()); }, dio_40_banks, 1, 0, 0},
        {"get_dio_one_io_output_init_state_by_index without payload",
         [&] { return get_dio_one_io_output_init_state_by_index(1, &value); },
         {},
         0,
         0x2F,
         IPC_CLIENT_BAD_REPLY_LENGTH},
        {"set_can_termination_by_index with a payload",
         [] { return set_can_termination_by_index(1, 1); },
         {0},
         1,
         0,
         IPC_CLIENT_BAD_REPLY_LENGTH},
    };
    for (const Case& c : cases) {
        reply_payload = c.payload;
        result = c.result;
        error = c.error;
        EXPECT_EQ(c.call(), c.expected) << c.name;
    }
    // Both gets got empty replies and were refused, so the 77 put in beforehand must still be
    // there.
    EXPECT_EQ(count, 77) << "the output of a refused reply is left alone";
    EXPECT_EQ(value, 77);
    EXPECT_EQ(card[kCardInfoSize], 0xEE);
    // The card reply had result 0 and error 0x32, yet its zeros replaced the 0xEE fill: the
    // contents are copied for a failure reply too.
    EXPECT_EQ(card[0], 0);
    EXPECT_EQ(dio[kDioChannelInfoSize], 0xEE);
    EXPECT_EQ(dio[5], 40);
}

// The client's time-out has to lie between 800 and 1500 ms for this to work: the first request
// must give up before its reply comes, and the second must still be waiting when its own does.
TEST_F(Client, AReplyAfterItsRequestGaveUpIsNeverTakenForALaterOne) {
    // The first request's reply comes 1500 ms late, while the second waits for its own
    // (which takes 800 ms); the third comes after both.
    int calls = 0;
    FakeService service([&](const Request& r) -> Answer {
        if (r.header.cmd != IPC_CMD_GET_PC_CARD_AMOUNT)
            return good_reply(r);
        // Counts amount requests only, on the service's thread. The arrays below hold three
        // entries, so a fourth such request in this test would index past them.
        ++calls;
        const int delays[] = {1500, 800, 0};
        const uint8_t counts[] = {7, 3, 5};
        // reply_to copies the request's type, cmd and seq. The late reply and the awaited one
        // share type and cmd, so seq is what tells them apart, while the counts 7, 3 and 5 show
        // which one was taken.
        return {{reply_to(r, {counts[calls - 1], 0, 0, 0})}, delays[calls - 1]};
    });
    connect();
    CaptureStdout();
    int32_t count = 0;
    int first = get_pc_card_amount(&count);
    int second = get_pc_card_amount(&count);
    // Copied now because the third call writes to count again.
    int32_t second_count = count;
    // A reply of another family after both late ones shows they have been read.
    uint8_t value = 0;
    int other = get_dio_one_io_output_init_state_by_index(1, &value);
    int third = get_pc_card_amount(&count);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(first, static_cast<int>(WAIT_TIMEOUT));
    EXPECT_EQ(second, 0);
    EXPECT_EQ(second_count, 3) << "the late reply of the first request was taken";
    EXPECT_EQ(other, 0);
    EXPECT_EQ(third, 0) << "a late reply made the next request of its code fail";
    EXPECT_EQ(count, 5);
    EXPECT_NE(out.find("type 0 cmd:4 not wait\n"), std::string::npos) << out;
}

TEST_F(Client, PacketsThatAreNoReplyAreNotKept) {
    // Before each reply the service sends something that is no reply to it, with the
    // request's own seq.
    std::vector<uint8_t> before;
    FakeService service([&](const Request& r) -> Answer {
        Answer a = good_reply(r);
        std::vector<uint8_t> first = before;
        // Byte 7 of the encoded header is the seq. With the request's own number in it, the stray
        // packet cannot be turned away for its seq. The size check covers an empty packet.
        if (first.size() >= 8)
            first[7] = r.header.seq;
        // Packets with the same delay go out in the order they are listed, so the stray one
        // reaches the client ahead of the real reply.
        a.packets.insert(a.packets.begin(), first);
        return a;
    });
    connect();
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        const char* console;
    } cases[] = {
        {"a DIO event packet",
         bustest::packet(IPC_TYPE_DIO, IPC_CMD_SEND_DIO_EVENT_CALLBACK_FUNCTION_BY_INDEX, 0,
                         {1, 5, 0, 0, 0, 0, 0, 0, 7}),
         "IO dll type : 0x02 recv undefine cmd :0x87 \n"},
        {"an undefined DIO code", bustest::packet(2, 0x30, 0, {0}),
         "IO dll type : 0x02 recv undefine cmd :0x30 \n"},
        {"a packet too large for the receive buffer, a reply hidden in its payload",
         [] {
             // The outer header has the type, cmd and seq of the awaited reply, so only its length
             // rules it out. The client has to skip all 12000 payload bytes: if it dropped the
             // header alone, it could find the packet at offset 100 while looking for the next
             // one.
             std::vector<uint8_t> p =
                 bustest::packet(IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX, 0,
                                 std::vector<uint8_t>(12000, 0));
             // Carries 0 where the real reply carries 1, so the value returned shows which of the
             // two was taken.
             std::vector<uint8_t> hidden = bustest::packet(
                 IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX, 0, {0});
             std::copy(hidden.begin(), hidden.end(), p.begin() + 100);
             return p;
         }(),
         "_ipc_recv_thd/ReadFile/data len 12000 over buffer , drop packet\n"},
        {"a reply of another family",
         bustest::packet(IPC_TYPE_SPI, IPC_CMD_GET_CAN_TERMINATION_BY_INDEX, 0, {0}),
         "type 3 cmd:62 not wait\n"},
    };
    for (const Case& c : cases) {
        before = c.packet;
        // 9 is neither the real answer, 1, nor the 0 in the stray replies, so an output left
        // unwritten shows as well.
        uint8_t value = 9;
        CaptureStdout();
        int r = get_dio_one_io_output_init_state_by_index(1, &value);
        // A second request shows the stream is still read packet by packet.
        uint8_t again = 9;
        int r2 = get_dio_one_io_output_init_state_by_index(2, &again);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(r, 0) << c.name;
        EXPECT_EQ(value, 1) << c.name;
        EXPECT_EQ(r2, 0) << c.name;
        EXPECT_EQ(again, 1) << c.name;
        EXPECT_NE(out.find(c.console), std::string::npos) << c.name << ":\n" << out;
    }
}

TEST_F(Client, AFailedConnectionLeavesNoThreadAndTheNextOneWorks) {
    // No service exists yet, so opening fails at the pipe itself, an earlier stage than the
    // missing init command below.
    CaptureStdout();
    EXPECT_EQ(open_service_pipes(), IPC_CLIENT_RECV_PIPE_UNAVAILABLE);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Connect recv_cmd_pipe fail\n"), std::string::npos) << out;
    {
        // With send_init false the service accepts the client but sends neither init_cmd nor
        // heartbeats, so opening gets as far as waiting for the init command.
        FakeService silent(good_reply, false);
        // Taken after the service has started, so that its thread is part of the baseline and only
        // the client's own can make a difference.
        const int threads = thread_count();
        CaptureStdout();
        EXPECT_EQ(open_service_pipes(), IPC_CLIENT_NO_INIT_CMD);
        GetCapturedStdout();
        EXPECT_TRUE(wait_until([&] { return thread_count() == threads; }, 5000))
            << "a receive thread outlived its failed connection";
        EXPECT_EQ(close_service_pipes(), 0);
    }
    // The pipes allow one instance each, so this service can create them only because the silent
    // one went out of scope with the block above.
    FakeService service(good_reply);
    connect();
    int32_t count = 0;
    EXPECT_EQ(get_pc_card_amount(&count), 0);
    EXPECT_EQ(count, 3);
}

TEST_F(Client, SheetsOfOneProcessShareTheConnectionUntilTheLastCloses) {
    FakeService service(good_reply);
    connect();
    // The service takes a single client, so this second open can succeed only by sharing the
    // connection that is already there.
    connect();
    close_service_pipes();
    int32_t count = 0;
    EXPECT_EQ(get_pc_card_amount(&count), 0) << "the first sheet's release took the other's";
    EXPECT_EQ(count, 3);
    CaptureStdout();
    close_service_pipes();
    GetCapturedStdout();
    std::vector<Request> sent = service.requests();
    // One amount request and one shutdown: neither the second open nor the first close put
    // anything on the wire.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header.cmd, IPC_CMD_SHUTDOWN_DLL);
    EXPECT_EQ(get_pc_card_amount(&count), IPC_CLIENT_NOT_CONNECTED);
}

TEST_F(Client, ClosingWhatNeverConnectedDoesNothing) {
    CaptureStdout();
    EXPECT_EQ(close_service_pipes(), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    int32_t count = 5;
    EXPECT_EQ(get_pc_card_amount(&count), IPC_CLIENT_NOT_CONNECTED);
    EXPECT_EQ(count, 5);
}

// The receive thread waits on the pipe itself: a reply whose header and payload come in
// pieces, the thread's period and more apart, is read whole and taken, and a stop while a
// read waits on the pipe ends the thread.
TEST_F(Client, AReplyThatComesInPiecesIsReadWhole) {
    // An empty Answer leaves the reply to the test, which pushes it by hand. The shutdown request
    // at the end gets no reply either, and closing must still end the receive thread.
    FakeService service([](const Request&) { return Answer{}; });
    connect();
    uint8_t value = 9;
    int result = -1;
    // The call blocks until its reply is complete, so it needs a thread of its own while the test
    // feeds the pieces.
    std::thread asking([&] { result = get_dio_one_io_output_init_state_by_index(4, &value); });
    ASSERT_TRUE(wait_until([&] { return service.requests().size() == 1; }, 5000));
    std::vector<uint8_t> reply = reply_to(service.requests()[0], {1});
    // Four pieces: bytes 0 to 2, 3 to 8, the rest of the header, then the one payload byte. Two
    // cuts fall inside the header and one between header and payload.
    const size_t cuts[] = {0, 3, 9, kIpcHeaderSize, reply.size()};
    for (size_t k = 0; k + 1 < std::size(cuts); ++k) {
        service.push({reply.begin() + static_cast<long>(cuts[k]),
                      reply.begin() + static_cast<long>(cuts[k + 1])});
        // Without the pause the service could write several pieces in one pass and the client
        // might read them together. The four pauses add up to 160 ms, which has to stay within the
        // request's time-out.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    // Joining comes before result and value are read, since the other thread writes both.
    asking.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(value, 1);
    // Counted once the asking thread is gone, so the receive thread is the one that has to
    // disappear on close.
    int threads = thread_count();
    CaptureStdout();
    close_service_pipes();
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("IPC_API_OBJ/_ipc_recv_thd , exit\n"), std::string::npos) << out;
    EXPECT_TRUE(wait_until([&] { return thread_count() == threads - 1; }, 5000))
        << "the receive thread outlived the close";
}

} // namespace
