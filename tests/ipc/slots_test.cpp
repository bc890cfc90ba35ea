// The IPC object without its threads: slot operations, the thread control codes, the
// sender's refusals and the resynchronising scan over a real pipe.
#include "ipc_fixture.h"
#ifndef _WIN32
#include "platform/src/pipes/ends.h"
#endif

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using testsupport::FreshRoot;

class Slots : public FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        ipc_ = create_ipc_api_obj();
        ASSERT_NE(ipc_, nullptr);
    }
    void TearDown() override {
        destroy_ipc_api_obj(ipc_);
        FreshRoot::TearDown();
    }
    // Slot 0's outgoing pipe made as the service makes it, in service, with a client's end
    // opened on it.
    void open_slot_pipe(HANDLE* server, HANDLE* client) {
        *server = CreateNamedPipeW(kIpcSendPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, 1,
                                   kIpcPipeBufferSize, kIpcPipeBufferSize, 10, nullptr);
        ASSERT_NE(*server, INVALID_HANDLE_VALUE);
        *client = CreateFileW(kIpcSendPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(*client, INVALID_HANDLE_VALUE);
        ipc_->api_slot[0].send_hd = *server;
        ipc_->api_slot[0].ipc_io_send_hd_state = PIPE_IN_SERVICE;
    }
    // Appends what the client's end holds to `stream` when that is at least `at_least`
    // bytes; false when it holds less.
    static bool drain_pipe(HANDLE client, DWORD at_least, std::vector<uint8_t>* stream) {
        DWORD available = 0;
        if (!PeekNamedPipe(client, nullptr, 0, nullptr, &available, nullptr) ||
            available < at_least || available == 0)
            return false;
        size_t at = stream->size();
        stream->resize(at + available);
        DWORD n = 0;
        EXPECT_TRUE(ReadFile(client, stream->data() + at, available, &n, nullptr));
        stream->resize(at + n);
        return true;
    }
    IPC_API_OBJ* ipc_ = nullptr;
};

TEST_F(Slots, SlotOperationsRejectIndicesOutsideTheFive) {
    uint32_t pid = 1;
    int state = 0;
    for (int slot : {-1, 5, 100}) {
        EXPECT_EQ(get_api_client_pid(ipc_, slot, &pid), PARAMETER_ERROR);
        EXPECT_EQ(set_api_recv_state(ipc_, slot, 1), PARAMETER_ERROR);
        EXPECT_EQ(get_api_send_state(ipc_, slot, &state), PARAMETER_ERROR);
        EXPECT_EQ(set_api_in_use(ipc_, slot), PARAMETER_ERROR);
        EXPECT_EQ(request_api_disconnect(ipc_, slot), PARAMETER_ERROR);
        uint8_t packet[kIpcHeaderSize] = {};
        EXPECT_EQ(io_send_return_cmd(ipc_, slot, packet, sizeof packet), PARAMETER_ERROR);
    }
    EXPECT_EQ(set_api_in_use(ipc_, 0), 0);
    EXPECT_EQ(set_api_in_use(ipc_, 0), PARAMETER_ERROR);
    EXPECT_EQ(ipc_->api_in_use[0], 1u);
    EXPECT_EQ(ipc_->api_in_use[1], 0u);
}

TEST_F(Slots, NothingIsWrittenToAPipeThatIsNotInService) {
    uint8_t packet[kIpcHeaderSize] = {};
    for (int state : {PIPE_NO_INSTANCE, PIPE_LISTEN, PIPE_DISCONNECT_REQUEST,
                      static_cast<int>(ERROR_NO_DATA)}) {
        set_api_send_state(ipc_, 2, state);
        EXPECT_EQ(io_send_return_cmd(ipc_, 2, packet, sizeof packet), SEND_PIPE_NOT_USABLE)
            << state;
    }
}

// Several threads send to one slot whose pipe is nearly full: a write takes what fits and
// its rest follows in a second write, and no other thread's packet may come in between.
// The reader empties the pipe only when it is full, so partial writes keep happening, and
// a writer is held up after each partial write as a preempted thread would be.
TEST_F(Slots, PacketsOfSeveralThreadsStayWholeOnANearlyFullPipe) {
    constexpr int kWriters = 4;
    constexpr size_t kPayload = 100;
    constexpr size_t kPacket = kIpcHeaderSize + kPayload;
    // A packet of writer w: its payload bytes all w, so a mixed packet shows.
    auto packet_of = [](int w) {
        std::vector<uint8_t> p(kPacket, static_cast<uint8_t>(w));
        encode_ipc_header(make_ipc_header(IPC_TYPE_DIO,
                                          IPC_CMD_SEND_DIO_EVENT_CALLBACK_FUNCTION_BY_INDEX,
                                          static_cast<uint8_t>(w), kPayload),
                          p.data());
        return p;
    };
#ifdef _WIN32
    // Whether the reader empties the pipe between a writer's two writes is the scheduler's
    // choice there, and a pipe's capacity is only near the size asked for (Wine's holds 8176
    // bytes of 8192): the case needs the stand-in's pipes, which hold the writer up.
    GTEST_SKIP() << "needs the stand-in's pause after a partial write";
#else
    winsim::pipes::set_pause_after_partial_write(20);
#endif
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        HANDLE server = nullptr, client = nullptr;
        ASSERT_NO_FATAL_FAILURE(open_slot_pipe(&server, &client));
        api_slot_obj* slot = &ipc_->api_slot[0];

        std::vector<uint8_t> stream;
        auto drain = [&](DWORD at_least) { return drain_pipe(client, at_least, &stream); };
        std::atomic<int> writing{kWriters};
        std::thread reader([&] {
            while (writing > 0)
                if (!drain(kIpcPipeBufferSize))
                    std::this_thread::yield();
        });
        std::vector<std::thread> writers;
        for (int w = 1; w <= kWriters; ++w)
            writers.emplace_back([&, w] {
                std::vector<uint8_t> p = packet_of(w);
                for (int i = 0; i < 300 && slot->ipc_io_send_hd_state == PIPE_IN_SERVICE; ++i)
                    io_send_return_cmd(ipc_, 0, p.data(), static_cast<DWORD>(p.size()));
                writing -= 1;
            });
        for (std::thread& t : writers)
            t.join();
        reader.join();
        while (drain(1)) {
        }

        // Whole packets, then at most the beginning of one that could not be finished.
        size_t at = 0;
        for (; at < stream.size(); at += kPacket) {
            size_t n = std::min(kPacket, stream.size() - at);
            int w = n > 7 ? stream[at + 7] : 1;
            std::vector<uint8_t> expected = packet_of(w);
            ASSERT_TRUE(std::equal(stream.begin() + at, stream.begin() + at + n, expected.begin()))
                << "packet at byte " << at << " of " << stream.size() << " is mixed";
        }
        EXPECT_EQ(slot->ipc_io_send_hd_state, PIPE_IN_SERVICE);
        EXPECT_EQ(stream.size(), kWriters * 300 * kPacket);
        slot->send_hd = nullptr;
        slot->ipc_io_send_hd_state = PIPE_NO_INSTANCE;
        CloseHandle(client);
        CloseHandle(server);
    }
#ifndef _WIN32
    winsim::pipes::set_pause_after_partial_write(0);
#endif
}

// A client that reads a moment late finds every packet whole and its connection kept; one
// that stops reading is given up once a packet has waited kIpcSendStallMs for room, and
// what it finds on the pipe is whole packets and then the start of one.
TEST_F(Slots, AClientThatReadsLateKeepsItsConnection) {
    struct Case {
        DWORD reader_late_ms;
        bool kept;
    };
    const Case cases[] = {{50, true}, {static_cast<DWORD>(kIpcSendStallMs) * 5, false}};
    constexpr size_t kPayload = 19;
    constexpr size_t kPacket = kIpcHeaderSize + kPayload;
    constexpr int kPackets = 3 * kIpcPipeBufferSize / kPacket;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader_late_ms);
        HANDLE server = nullptr, client = nullptr;
        ASSERT_NO_FATAL_FAILURE(open_slot_pipe(&server, &client));
        api_slot_obj* slot = &ipc_->api_slot[0];

        std::atomic<bool> writing{true};
        int short_writes = 0, sent = 0;
        std::thread writer([&] {
            for (int i = 0; i < kPackets; ++i) {
                std::vector<uint8_t> p(kPacket, static_cast<uint8_t>(i));
                encode_ipc_header(make_ipc_header(IPC_TYPE_SPI, IPC_CMD_CAN_RECV_DATA,
                                                  static_cast<uint8_t>(i), kPayload),
                                  p.data());
                int r = io_send_return_cmd(ipc_, 0, p.data(), static_cast<DWORD>(p.size()));
                if (r == SEND_SHORT_WRITE)
                    ++short_writes;
                if (r != 0 || slot->ipc_io_send_hd_state != PIPE_IN_SERVICE)
                    break;
                ++sent;
            }
            writing = false;
        });
        Sleep(c.reader_late_ms);
        std::vector<uint8_t> stream;
        auto drain = [&] { return drain_pipe(client, 1, &stream); };
        while (writing)
            if (!drain())
                std::this_thread::yield();
        writer.join();
        while (drain()) {
        }
        for (size_t at = 0; at + kIpcHeaderSize < stream.size(); at += kPacket)
            ASSERT_EQ(stream[at + kIpcHeaderSize], static_cast<uint8_t>(at / kPacket))
                << "byte " << at;
        if (c.kept) {
            EXPECT_EQ(slot->ipc_io_send_hd_state, PIPE_IN_SERVICE);
            EXPECT_EQ(sent, kPackets);
            EXPECT_EQ(stream.size(), kPackets * kPacket);
        } else {
            EXPECT_EQ(short_writes, 1);
            EXPECT_EQ(slot->ipc_io_send_hd_state, static_cast<int>(ERROR_BAD_PIPE));
            EXPECT_LT(stream.size(), static_cast<size_t>(kPackets) * kPacket);
            EXPECT_EQ(stream.size() / kPacket, static_cast<size_t>(sent));
        }
        slot->send_hd = nullptr;
        slot->ipc_io_send_hd_state = PIPE_NO_INSTANCE;
        CloseHandle(client);
        CloseHandle(server);
    }
}

TEST_F(Slots, ThreadControlReportsRunningAndStoppedThreads) {
    SERVICE_CTRL_OBJ* ctrl = create_service_ctrl_obj();
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(CreateAPIRecvThd(ctrl), IPC_OBJ_NOT_READY);
    ctrl->main_ipc_io_obj = ipc_;
    EXPECT_EQ(CloseIOSendThd(ipc_), THREAD_NOT_RUNNING);
    ASSERT_EQ(CreateAPISendThd(ctrl), 0);
    EXPECT_EQ(CreateAPISendThd(ctrl), THREAD_ALREADY_RUNNING);
    ASSERT_EQ(CreateAPIRecvThd(ctrl), 0);
    EXPECT_EQ(CloseIOSendThd(ipc_), 0);
    EXPECT_EQ(CloseIOSendThd(ipc_), THREAD_NOT_RUNNING);
    EXPECT_EQ(CloseIORecvThd(ipc_), 0);
    // A stopped thread starts again.
    ASSERT_EQ(CreateAPISendThd(ctrl), 0);
    EXPECT_EQ(CloseIOSendThd(ipc_), 0);
    destroy_service_ctrl_obj(ctrl);
}

// A server end and a client end of one pipe, to feed the scan.
class Resync : public FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        server_ = CreateNamedPipeW(
            TEXT("\\\\.\\Pipe\\resync"), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, 1, 8192, 8192, 10, nullptr);
        ASSERT_NE(server_, INVALID_HANDLE_VALUE);
        rs_.hd = server_;
        client_ = CreateFileW(TEXT("\\\\.\\Pipe\\resync"), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(client_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (client_ != INVALID_HANDLE_VALUE)
            CloseHandle(client_);
        CloseHandle(server_);
        FreshRoot::TearDown();
    }
    void feed(const std::vector<uint8_t>& bytes) {
        DWORD n = 0;
        ASSERT_TRUE(
            WriteFile(client_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    }
    HANDLE server_ = INVALID_HANDLE_VALUE;
    HANDLE client_ = INVALID_HANDLE_VALUE;
    recv_slot rs_{};
};

TEST_F(Resync, TheScanLeavesTheNextHeaderWithGoodSyncBytesInPlace) {
    const uint8_t good[12] = {0x11, 3, 0x42, 0xAA, 1, 0, 0, 9, 4, 0, 0, 0};
    struct Case {
        std::vector<uint8_t> already; // the rejected header as read
        std::vector<uint8_t> in_pipe;
    };
    std::vector<uint8_t> g(good, good + 12);
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        // the good header starts inside what was already read
        {cat({7, 7, 7}, std::vector<uint8_t>(g.begin(), g.begin() + 9)), {g.begin() + 9, g.end()}},
        // a false start: 0x11 without 0xAA three bytes on
        {{0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, g},
        // nothing useful read yet
        {{}, cat(std::vector<uint8_t>(40, 0x11), g)},
        {{0xAA}, cat({0xAA, 0x11, 0x00}, g)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.already.size() << "+" << c.in_pipe.size());
        feed(c.in_pipe);
        uint8_t header[kIpcHeaderSize] = {};
        std::copy(c.already.begin(), c.already.end(), header);
        EXPECT_EQ(clear_io_recv_garbage_and_get_header(&rs_, header,
                                                       static_cast<DWORD>(c.already.size())),
                  1);
        EXPECT_EQ(std::vector<uint8_t>(header, header + 12), g);
        DWORD available = 1;
        ASSERT_TRUE(PeekNamedPipe(server_, nullptr, 0, nullptr, &available, nullptr));
        EXPECT_EQ(available, 0u);
    }
}

TEST_F(Resync, ADryPipeEndsTheScanAndABrokenOneIsAnError) {
    uint8_t header[kIpcHeaderSize] = {1, 2, 3};
    EXPECT_EQ(clear_io_recv_garbage_and_get_header(&rs_, header, 3), 0);
    // Only garbage, and a header begun but not finished: nothing to hand on.
    feed({5, 6, 0x11, 1, 2});
    EXPECT_EQ(clear_io_recv_garbage_and_get_header(&rs_, header, 0), 0);
    CloseHandle(client_);
    client_ = INVALID_HANDLE_VALUE;
    EXPECT_EQ(clear_io_recv_garbage_and_get_header(&rs_, header, 0),
              -static_cast<int>(ERROR_BROKEN_PIPE));
}

} // namespace
