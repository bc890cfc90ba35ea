// DIO events from cardsim's DIO model to clients on the pipes: callback packets, named
// events that another process waits on, rings polled later, and the event commands'
// lookups. The event commands' handlers are called with the slot a client is connected
// on; their replies and the event packets travel the real pipes.
#include "cardsvc/card/discovery.h"
#include "cardsvc/card/irq_thread.h"
#include "cardsvc/dio/dio_events.h"
#include "cardsvc/service/service_lifecycle.h"

#include "../dio/service_log.h"
#include "../ipc/ipc_fixture.h"
#include "../simsys/cardsim_fixture.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using cardclient::Packet;
using simsys::card_file;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testsupport::wait_until;

// The default card: DIO channel 5 at 0x2000 with a DI bank (positions 0..7), a DO bank
// (8..15) and a DIO bank (16..31); the other channels are UARTs, an SPI channel and the
// configuration channel.
constexpr uint32_t kCard = 1;
constexpr uint8_t kDioChannel = 5;
// Address 0x2020, 32 bytes past the channel's base at 0x2000. Bit n enables rising events for line
// n, so `rising_edges` writes its line mask here unchanged.
constexpr uint32_t kRisingEvent = 0x2000 + 32;
// Requests carry these values as they are, while an event packet carries the kind plus one: DI
// events arrive with 1 in the first payload byte and DIO events with 3.
constexpr uint8_t DI = 0, DO = 1, DIOK = 2; // io_kind

// Widens char by char, which is enough for the plain ASCII event names used here and for nothing
// beyond ASCII.
std::basic_string<WCHAR> wide(const std::string& s) {
    return std::basic_string<WCHAR>(s.begin(), s.end());
}

// Payload of the commands that name a card and channel: the card number little-endian in bytes
// 0..3, the channel in byte 4, then the command's own bytes. `bank_form(1, 5, {2, 1})` gives 01 00
// 00 00 05 02 01.
std::vector<uint8_t> bank_form(uint32_t card, int8_t channel, std::vector<uint8_t> rest = {}) {
    std::vector<uint8_t> p(5 + rest.size());
    put_u32_le(p.data(), card);
    p[4] = static_cast<uint8_t>(channel);
    std::copy(rest.begin(), rest.end(), p.begin() + 5);
    return p;
}

// Payload of the commands that name a line by kind and number. The number counts from 1 within its
// kind, while the tables count positions from 0 across the channel: DI 5 is position 4 and DIO 5
// is position 20.
std::vector<uint8_t> by_index(uint8_t kind, uint8_t number, std::vector<uint8_t> rest = {}) {
    std::vector<uint8_t> p(2 + rest.size());
    p[0] = kind;
    p[1] = number;
    std::copy(rest.begin(), rest.end(), p.begin() + 2);
    return p;
}

// Events share the client's unsolicited queue with whatever else the service sends unasked, so
// both type and cmd have to match.
bool is_event_packet(const Packet& p) {
    return p.header.type == IPC_TYPE_DIO &&
           p.header.cmd == IPC_CMD_SEND_DIO_EVENT_CALLBACK_FUNCTION_BY_INDEX;
}

// The search resumes one character after each hit, so overlapping matches would count too; the log
// lines counted here cannot overlap themselves.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Runs in a process of its own and reports through its exit code: 0 when the event was signalled,
// 1 when the wait ended any other way, 2 when the name could not be opened. SYNCHRONIZE is all the
// access a wait needs.
TEST_CHILD(wait_named_event) {
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, wide(args.at(0)).c_str());
    if (!h)
        return 2;
    DWORD wait = WaitForSingleObject(h, 20000);
    CloseHandle(h);
    return wait == WAIT_OBJECT_0 ? 0 : 1;
}

// Runs the service's objects and pipe threads inside the test process, against a card served by
// cardsim. Tests raise events through `ctl_`, the service delivers them on its own threads, and
// the results are seen as packets at a client, as ring counts or as signalled events. Because
// delivery is asynchronous, tests wait for a result before they check what must not have happened.
class Delivery : public simsys::CardsimTest {
  protected:
    // cardsim has to run before discovery can find its card, and the pipe threads are up before
    // discovery, when events may start to flow. An ASSERT that fails part way leaves later
    // pointers null, which `TearDown` checks for.
    void SetUp() override {
        CardsimTest::SetUp();
        start();
        svctest::fresh_log();
        ctrl_ = create_service_ctrl_obj();
        ASSERT_NE(ctrl_, nullptr);
        service_ctrl = ctrl_;
        ctrl_->driver_obj = create_driver_obj();
        ipc_ = create_ipc_api_obj();
        ASSERT_NE(ipc_, nullptr);
        ctrl_->main_ipc_io_obj = ipc_;
        ctrl_->init_state = 1;
        ASSERT_EQ(CreateAPIConnThd(ipc_), 0);
        ASSERT_EQ(CreateAPIRecvThd(ctrl_), 0);
        ASSERT_EQ(CreateAPISendThd(ctrl_), 0);
        CaptureStdout();
        // The return value is a status, 0 for success, and not the number of cards; that is
        // checked separately through `card_count`.
        int found = Get_Multiple_Card_info();
        GetCapturedStdout();
        ASSERT_EQ(found, 0);
        ASSERT_EQ(ctrl_->card_count, 1);
        Card_OBJ* card = find_card(kCard);
        ASSERT_NE(card, nullptr);
        card_ = card;
        dio_ = find_channel(card, kDioChannel);
        ASSERT_NE(dio_, nullptr);
        // The lookups hold a use each; the fixture keeps the records only while the card list
        // lives, so the uses are given back at once.
        release_channel(dio_, card);
        // From here `card_` and `dio_` are plain pointers without a use of their own, valid until
        // `release_card_list` runs in `TearDown`.
        release_card(card);
    }

    // Takes things down against the direction of the data: clients first, then the cards that
    // produce events, then the pipe threads, and only then the IPC object those threads work on.
    // `service_ctrl` stays set until the cards and threads are gone.
    void TearDown() override {
        for (auto& c : clients_)
            c->close();
        if (ctrl_) {
            CaptureStdout();
            if (ctrl_->card_head)
                release_card_list();
            if (ipc_) {
                CloseIOConnThd(ipc_);
                CloseIORecvThd(ipc_);
                CloseIOSendThd(ipc_);
            }
            GetCapturedStdout();
            if (ipc_)
                destroy_ipc_api_obj(ipc_);
            destroy_driver_obj(ctrl_->driver_obj);
            service_ctrl = nullptr;
            destroy_service_ctrl_obj(ctrl_);
        }
        CardsimTest::TearDown();
    }

    // A client on the next free slot (slots fill from 0).
    cardclient::Client& connect() {
        // Held by pointer so that a reference returned by an earlier `connect` stays valid when
        // the vector grows.
        clients_.push_back(std::make_unique<cardclient::Client>());
        cardclient::Client& c = *clients_.back();
        int slot = static_cast<int>(clients_.size()) - 1;
        EXPECT_EQ(c.open(ipctest::patient()), 0);
        // The client's open can return before the service has marked the slot as used. Waiting
        // here keeps the index in `clients_` equal to the slot number, which `command` relies on.
        EXPECT_TRUE(wait_until([&] { return ipc_->api_in_use[slot] != 0; }));
        return c;
    }

    // Looks the handler up in the service's own table, so a command missing from that table shows
    // up as a failure in `command`.
    static ipc_cmd_handler handler_of(uint8_t cmd) {
        for (size_t k = 0; k < dio_event_cmd_table_size; ++k)
            if (dio_event_cmd_table[k].type == IPC_TYPE_DIO && dio_event_cmd_table[k].cmd == cmd)
                return dio_event_cmd_table[k].handler;
        return nullptr;
    }

    // Runs the command as the receive thread would for a request from `slot`; the reply is
    // read by the slot's client.
    Packet command(int slot, uint8_t cmd, const std::vector<uint8_t>& payload) {
        // The slot must have a client, since the reply is read there; `at` throws for a slot that
        // was never connected.
        cardclient::Client& c = *clients_.at(slot);
        ipc_cmd_handler handler = handler_of(cmd);
        EXPECT_NE(handler, nullptr) << static_cast<int>(cmd);
        if (!handler)
            return {};
        // The number comes from the client's own sequence, so that `wait_reply` can tell this
        // reply from event packets that arrive in between.
        uint8_t seq = c.next_seq(IPC_TYPE_DIO);
        std::vector<uint8_t> request(kIpcPacketBufferSize, 0);
        encode_ipc_header(
            make_ipc_header(IPC_TYPE_DIO, cmd, seq, static_cast<uint32_t>(payload.size())),
            request.data());
        std::copy(payload.begin(), payload.end(), request.begin() + kIpcHeaderSize);
        // The handler runs to its end on the test's thread, but the reply still passes through the
        // pipe, hence the wait that follows.
        handler(request.data(), ipc_, slot);
        std::optional<Packet> reply = c.wait_reply(IPC_TYPE_DIO, cmd, seq, 5000);
        EXPECT_TRUE(reply.has_value()) << "no reply to " << static_cast<int>(cmd);
        // A missing reply has been recorded as a failure by now; the caller gets a default packet
        // so that the test can go on.
        return reply.value_or(Packet{});
    }

    // The size is checked twice, as announced in the header and as received, so a header that
    // disagrees with its payload fails.
    static void expect_success(const Packet& p, uint32_t payload_size) {
        EXPECT_EQ(p.header.result, 1);
        EXPECT_EQ(p.header.error_code, 0);
        EXPECT_EQ(p.header.data_len, payload_size);
        EXPECT_EQ(p.payload.size(), payload_size);
    }

    // The tables are part of the channel record and are gone once the card list is released.
    dio_event_tables* tables() { return &dio_->dio.dio_channel.events; }

    // Reads the count without taking an entry. The ring's lock is needed because the service's
    // event thread may be pushing at the same moment.
    int pending(int slot, int position) {
        dio_event_ring& ring = tables()->event_ring[slot][position];
        std::lock_guard<std::mutex> guard(ring.lock);
        return ring.pending;
    }

    // A rising edge on each line of `lines`, with rising events enabled for them.
    void rising_edges(uint32_t lines) {
        // Overwrites the whole enable mask, so lines enabled by an earlier call are off again
        // unless they are in `lines`.
        ASSERT_EQ(ctl_->memory_write(kCard, kRisingEvent, {lines}), "");
        // Drives the lines low first, so that the next step is an edge even if an earlier call
        // left them high. For `1u << 4` the mask is 0x10 and the values go from 0 to 0x10; lines
        // outside the mask keep their level.
        ASSERT_EQ(ctl_->set_inputs(kCard, kDioChannel, 0, lines), "");
        ASSERT_EQ(ctl_->set_inputs(kCard, kDioChannel, lines, lines), "");
    }

    // Event packets that have arrived at a client, waiting up to `ms` for `at_least`.
    std::vector<Packet> event_packets(cardclient::Client& c, size_t at_least, int ms = 5000) {
        // Collects over several polls, since packets may arrive one at a time. The outcome of the
        // wait is not reported, so callers check the size. Asking for one packet with a short `ms`
        // and expecting none proves absence: the call then lasts the full time.
        std::vector<Packet> got;
        wait_until(
            [&] {
                for (Packet& p : c.take_unsolicited())
                    if (is_event_packet(p))
                        got.push_back(p);
                return got.size() >= at_least;
            },
            ms);
        return got;
    }

    // Reads the simulator's own count for its first card. Zero tells that the service has taken
    // the events off the card; where they went is checked through packets, rings or named events.
    bool events_consumed() {
        return wait_until([&] { return ctl_->list().at(0).events_queued == 0; });
    }

    SERVICE_CTRL_OBJ* ctrl_ = nullptr;
    IPC_API_OBJ* ipc_ = nullptr;
    Card_OBJ* card_ = nullptr;
    Chl_OBJ* dio_ = nullptr;
    // Indexed by slot number; a test that replaces a client puts the new one in the same element.
    std::vector<std::unique_ptr<cardclient::Client>> clients_;
};

TEST_F(Delivery, CallbacksGoToTheirSlotAndTheOtherSlotsBuffer) {
    cardclient::Client& first = connect();
    cardclient::Client& second = connect();

    // Slot 0 takes DI number 5 (position 4) as packets; slot 1 takes the DIO bank.
    CaptureStdout();
    // The log names the line by position, so number 5 in the request is printed as `io:4`.
    Packet r =
        command(0, IPC_CMD_SET_DIO_ONE_IO_CALLBACK_FUNCTION_STATE_BY_INDEX, by_index(DI, 5, {1}));
    std::string printed = GetCapturedStdout();
    expect_success(r, 0);
    EXPECT_NE(printed.find("set_dio_one_io_callback_function_state_by_index/api:0 , io:4 , "
                           "enable:1\n"),
              std::string::npos)
        << printed;
    // The two extra bytes are the bank and the new state: bank 2 covers positions 16..31, as the
    // loop below confirms.
    expect_success(command(1, IPC_CMD_SET_DIO_ONE_BANK_CALLBACK_FUNCTION_STATE,
                           bank_form(kCard, kDioChannel, {2, 1})),
                   0);
    // A bank the channel does not have changes nothing.
    expect_success(command(1, IPC_CMD_SET_DIO_ONE_BANK_CALLBACK_FUNCTION_STATE,
                           bank_form(kCard, kDioChannel, {7, 1})),
                   0);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(tables()->callback_enabled[1][i] != 0, i >= 16) << i;

    // The service's threads print into this process's stdout, so the capture has to start before
    // the edge does.
    CaptureStdout();
    rising_edges(1u << 4);
    std::vector<Packet> packets = event_packets(first, 1);
    ASSERT_EQ(packets.size(), 1u);
    const Packet& p = packets[0];
    EXPECT_EQ(p.header.sync_head, 0x11);
    EXPECT_EQ(p.header.sync_tail, 0xAA);
    EXPECT_EQ(p.header.result, 1);
    EXPECT_EQ(p.header.error_code, 0);
    EXPECT_EQ(p.header.reserved, 0);
    // An event answers no request, so it carries sequence number 0.
    EXPECT_EQ(p.header.seq, 0);
    EXPECT_EQ(p.header.data_len, 2u);
    EXPECT_EQ(p.payload, (std::vector<uint8_t>{1, 5})); // DI number 5
    // Slot 4 is the last one. Its entry is taken as the sign that slots 1 to 3 have been served
    // and their lines printed, which rests on delivery going through the slots in ascending order.
    ASSERT_TRUE(wait_until([&] { return pending(4, 4) == 1; }));
    printed = GetCapturedStdout();
    EXPECT_NE(printed.find("Card#1 IRQ callback DIO , type:1 , index:4 success\n"
                           "IPC_API_OBJ/send_dio_event_callback_function_by_index/API[0] "
                           "Success\n"),
              std::string::npos)
        << printed;
    // The printed event is the line's mask, 1 << 4 = 0x10, next to its position 4.
    EXPECT_NE(printed.find("Card#1 IRQ buffer insert api:1 chl:5 , IO:4 , event:0x00000010 "
                           "success\n"),
              std::string::npos)
        << printed;

    // Slot 0 got a packet instead of a ring entry; the others, without a callback for
    // the line, have one each, taken once.
    EXPECT_EQ(pending(0, 4), 0);
    for (int s = 2; s < 5; ++s)
        EXPECT_EQ(pending(s, 4), 1) << s;
    r = command(1, IPC_CMD_GET_DIO_EVENT_STATE_BY_INDEX, by_index(DI, 5));
    expect_success(r, 1);
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{1}));
    r = command(1, IPC_CMD_GET_DIO_EVENT_STATE_BY_INDEX, by_index(DI, 5));
    expect_success(r, 1); // an empty ring is no failure
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{0}));

    // DIO number 5 (position 20): a packet to slot 1, a ring entry for slot 0.
    rising_edges(1u << 20);
    packets = event_packets(second, 1);
    ASSERT_EQ(packets.size(), 1u);
    // Position 20 lies in the DIO bank that starts at 16, so its number is 20 - 16 + 1 = 5, and
    // kind 2 is sent as 3.
    EXPECT_EQ(packets[0].payload, (std::vector<uint8_t>{3, 5}));
    ASSERT_TRUE(wait_until([&] { return pending(0, 20) == 1; }));
    r = command(0, IPC_CMD_GET_DIO_EVENT_STATE_BY_INDEX, by_index(DIOK, 5));
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{1}));

    // Neither client got a packet for a line it did not ask for.
    ASSERT_TRUE(events_consumed());
    EXPECT_TRUE(event_packets(first, 1, 300).empty());
    EXPECT_TRUE(event_packets(second, 1, 300).empty());

    // Turned off again, the line's events go to the ring.
    expect_success(
        command(0, IPC_CMD_SET_DIO_ONE_IO_CALLBACK_FUNCTION_STATE_BY_INDEX, by_index(DI, 5, {0})),
        0);
    rising_edges(1u << 4);
    ASSERT_TRUE(wait_until([&] { return pending(0, 4) == 1; }));
    EXPECT_TRUE(event_packets(first, 1, 300).empty());
}

TEST_F(Delivery, OneEventWordSplitsBetweenPacketAndRings) {
    cardclient::Client& first = connect();
    connect();
    expect_success(
        command(0, IPC_CMD_SET_DIO_ONE_IO_CALLBACK_FUNCTION_STATE_BY_INDEX, by_index(DI, 1, {1})),
        0);
    // Puts the word straight into the card's event queue, with no edge and no enable mask
    // involved, so both lines are sure to arrive in one word.
    ASSERT_EQ(ctl_->queue_event(kCard, kDioChannel, 9), ""); // lines 0 and 3
    std::vector<Packet> packets = event_packets(first, 1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload, (std::vector<uint8_t>{1, 1}));
    // The highest line of the last slot, so the rest of the word is expected to be delivered by
    // then.
    ASSERT_TRUE(wait_until([&] { return pending(4, 3) == 1; }));

    Packet r = command(0, IPC_CMD_GET_DIO_EVENT_STATE, bank_form(kCard, kDioChannel));
    expect_success(r, 4);
    EXPECT_EQ(get_u32_le(r.payload.data()), 0x8u);
    r = command(1, IPC_CMD_GET_DIO_EVENT_STATE, bank_form(kCard, kDioChannel));
    EXPECT_EQ(get_u32_le(r.payload.data()), 0x9u);
    r = command(1, IPC_CMD_GET_DIO_EVENT_STATE, bank_form(kCard, kDioChannel));
    EXPECT_EQ(get_u32_le(r.payload.data()), 0u);
    // Slots without a client are served all the same.
    for (int s = 2; s < 5; ++s)
        for (int i = 0; i < 32; ++i)
            EXPECT_EQ(pending(s, i), i == 0 || i == 3 ? 1 : 0) << s << "," << i;
    EXPECT_TRUE(event_packets(first, 1, 300).empty());
}

// A slot with both a callback and a named event for a line gets the packet; the event is
// signalled only for the lines without a callback.
TEST_F(Delivery, ACallbackComesBeforeTheNamedEvent) {
    cardclient::Client& first = connect();
    expect_success(command(0, IPC_CMD_REGISTER_DIO_EVENT, bank_form(kCard, kDioChannel, {1})), 0);
    expect_success(
        command(0, IPC_CMD_SET_DIO_ONE_IO_CALLBACK_FUNCTION_STATE_BY_INDEX, by_index(DI, 1, {1})),
        0);
    HANDLE named = OpenEventW(SYNCHRONIZE, FALSE, wide("Global\\IOCtrl_Event_DI001").c_str());
    ASSERT_NE(named, nullptr);
    CaptureStdout();
    ASSERT_EQ(ctl_->queue_event(kCard, kDioChannel, 1), "");
    std::vector<Packet> packets = event_packets(first, 1);
    ASSERT_TRUE(events_consumed());
    GetCapturedStdout();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload, (std::vector<uint8_t>{1, 1}));
    // A timeout of 0 only polls. It comes after the packet has arrived and the card's queue is
    // empty, so a signal would have had its chance.
    EXPECT_EQ(WaitForSingleObject(named, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // With a callback or a named event in place, nothing is left in the ring either.
    EXPECT_EQ(pending(0, 0), 0);

    // Without the callback the same line signals its event.
    expect_success(
        command(0, IPC_CMD_SET_DIO_ONE_IO_CALLBACK_FUNCTION_STATE_BY_INDEX, by_index(DI, 1, {0})),
        0);
    CaptureStdout();
    ASSERT_EQ(ctl_->queue_event(kCard, kDioChannel, 1), "");
    // Delivery runs on another thread, so this wait has a real timeout, unlike the poll above.
    EXPECT_EQ(WaitForSingleObject(named, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    GetCapturedStdout();
    EXPECT_TRUE(event_packets(first, 1, 300).empty());
    CloseHandle(named);
}

TEST_F(Delivery, NamedEventWakesAnotherProcess) {
    connect();
    connect();
    // The answer is a single byte, 0 while the slot has no events registered on the channel and 1
    // afterwards.
    Packet r = command(0, IPC_CMD_CHECK_REGISTER_DIO_EVENT, bank_form(kCard, kDioChannel));
    expect_success(r, 1);
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{0}));

    CaptureStdout();
    expect_success(command(0, IPC_CMD_REGISTER_DIO_EVENT, bank_form(kCard, kDioChannel, {1})), 0);
    r = command(0, IPC_CMD_CHECK_REGISTER_DIO_EVENT, bank_form(kCard, kDioChannel));
    std::string printed = GetCapturedStdout();
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{1}));
    // A name is built from the kind and the number within that kind, padded to three digits:
    // position 18 is 18 - 16 + 1 = 3, so `DIO003`, and position 8 is the first DO line, `DO001`.
    for (const char* line : {"API:0 , IO:0 CreateEvent :Global\\IOCtrl_Event_DI001\n",
                             "API:0 , IO:7 CreateEvent :Global\\IOCtrl_Event_DI008\n",
                             "API:0 , IO:8 CreateEvent :Global\\IOCtrl_Event_DO001\n",
                             "API:0 , IO:18 CreateEvent :Global\\IOCtrl_Event_DIO003\n",
                             "API:0 , IO:31 CreateEvent :Global\\IOCtrl_Event_DIO016\n",
                             "IPC_API_OBJ/check_register_dio_event/API[0] Success\n"})
        EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
    EXPECT_EQ(count(printed, "CreateEvent :"), 32u);
    // Registrations belong to the slot.
    r = command(1, IPC_CMD_CHECK_REGISTER_DIO_EVENT, bank_form(kCard, kDioChannel));
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{0}));

    // The name exists before the child starts, so its `OpenEventW` does not depend on timing.
    auto child = testsupport::spawn_child("wait_named_event", {"Global\\IOCtrl_Event_DIO003"});
    rising_edges(1u << 18);
    EXPECT_EQ(testsupport::wait_child(child), 0);
    // Slot 1 registered nothing and gets a ring entry for the same edge, while slot 0 had its
    // event signalled and gets none.
    ASSERT_TRUE(wait_until([&] { return pending(1, 18) == 1; }));
    EXPECT_EQ(pending(0, 18), 0);

    // Registered a second time, then closed once: the service keeps no handle of the first
    // registration, so the names are gone and the line's events go to the ring again.
    expect_success(command(0, IPC_CMD_REGISTER_DIO_EVENT, bank_form(kCard, kDioChannel, {1})), 0);
    expect_success(command(0, IPC_CMD_REGISTER_DIO_EVENT, bank_form(kCard, kDioChannel, {0})), 0);
    r = command(0, IPC_CMD_CHECK_REGISTER_DIO_EVENT, bank_form(kCard, kDioChannel));
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{0}));
    // Windows keeps a named object for as long as some process holds a handle to it. The child has
    // ended by now, so a name that still opens would mean a handle left in the service.
    for (const char* name : {"Global\\IOCtrl_Event_DI001", "Global\\IOCtrl_Event_DIO003"}) {
        HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, wide(name).c_str());
        EXPECT_EQ(h, nullptr) << name;
        if (h)
            CloseHandle(h);
    }
    ASSERT_EQ(ctl_->queue_event(kCard, kDioChannel, 1u << 18), "");
    ASSERT_TRUE(wait_until([&] { return pending(0, 18) == 1; }));
    r = command(0, IPC_CMD_GET_DIO_EVENT_STATE, bank_form(kCard, kDioChannel));
    EXPECT_EQ(get_u32_le(r.payload.data()), 1u << 18);
}

TEST_F(Delivery, FullRingDropsTheNewEventsAndDrainsInOrder) {
    connect();
    CaptureStdout();
    // Calls delivery directly on the test's thread, so all 300 rounds are finished when the loop
    // ends and no waiting is needed.
    for (int k = 0; k < 300; ++k)
        dio_deliver_events(card_, dio_, 1u << 4);
    std::string printed = GetCapturedStdout();
    // Each ring holds 256 entries, so 300 - 256 = 44 events are refused, and this for every slot,
    // though only slot 0 has a client.
    for (int s = 0; s < 5; ++s)
        EXPECT_EQ(count(printed, "Card#1 , API:" + std::to_string(s) + " IRQ buffer full\n"), 44u)
            << s;
    EXPECT_EQ(count(printed, "Card#1 IRQ buffer insert api:0 chl:5 , IO:4 , event:0x00000010 "
                             "success\n"),
              256u);
    // Each command takes one entry from the line's ring, so 256 of them empty it and the next one
    // answers 0 with success.
    for (int k = 0; k < 256; ++k) {
        Packet r = command(0, IPC_CMD_GET_DIO_EVENT_STATE, bank_form(kCard, kDioChannel));
        ASSERT_EQ(get_u32_le(r.payload.data()), 1u << 4) << k;
    }
    Packet r = command(0, IPC_CMD_GET_DIO_EVENT_STATE, bank_form(kCard, kDioChannel));
    expect_success(r, 4);
    EXPECT_EQ(get_u32_le(r.payload.data()), 0u);
}

TEST_F(Delivery, ANewClientOnTheSlotFindsItsPredecessorsChoices) {
    connect();
    expect_success(command(0, IPC_CMD_SET_DIO_ONE_IO_CALLBACK_FUNCTION_STATE_BY_INDEX,
                           by_index(DI, 2, {1})), // position 1
                   0);
    ASSERT_EQ(ctl_->queue_event(kCard, kDioChannel, 1u << 1), "");
    // Also takes the packet off the first client, before the connection is closed.
    ASSERT_TRUE(event_packets(*clients_[0], 1).size() == 1);
    ASSERT_EQ(ctl_->queue_event(kCard, kDioChannel, 1u << 5), ""); // buffered for slot 0
    ASSERT_TRUE(wait_until([&] { return pending(0, 5) == 1; }));
    clients_[0]->close();
    // The slot must be free before the next client opens. As slots fill from 0, a client that came
    // too early would land on slot 1.
    ASSERT_TRUE(wait_until([&] { return ipc_->api_in_use[0] == 0; }, 15000));

    // The slot's next client gets the packets and the pending entry it never asked for.
    clients_[0] = std::make_unique<cardclient::Client>();
    ASSERT_EQ(clients_[0]->open(ipctest::patient()), 0);
    ASSERT_TRUE(wait_until([&] { return ipc_->api_in_use[0] != 0; }));
    ASSERT_EQ(ctl_->queue_event(kCard, kDioChannel, 1u << 1), "");
    std::vector<Packet> packets = event_packets(*clients_[0], 1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload, (std::vector<uint8_t>{1, 2}));
    // DI number 6 is position 5, the entry left behind for the previous client.
    Packet r = command(0, IPC_CMD_GET_DIO_EVENT_STATE_BY_INDEX, by_index(DI, 6));
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{1}));
}

TEST_F(Delivery, LookupFailuresAnswerWithTheCommandsPayloadSize) {
    connect();
    // One bad request with the error it must give. `size` is the payload size the command has on
    // success; a failure keeps that size and fills it with zeros.
    struct Case {
        uint8_t cmd;
        std::vector<uint8_t> payload;
        uint8_t error;
        uint32_t size;
    };
    // These three lists run in parallel with one element per command: the extra request bytes, the
    // command and its reply size. Register takes a state byte, the bank callback a bank and a
    // state, the other two nothing.
    const std::vector<std::vector<uint8_t>> bank_tails{{1}, {}, {}, {2, 1}};
    const uint8_t bank_cmds[] = {IPC_CMD_REGISTER_DIO_EVENT, IPC_CMD_CHECK_REGISTER_DIO_EVENT,
                                 IPC_CMD_GET_DIO_EVENT_STATE,
                                 IPC_CMD_SET_DIO_ONE_BANK_CALLBACK_FUNCTION_STATE};
    const uint32_t bank_sizes[] = {0, 1, 4, 0};
    std::vector<Case> cases;
    for (int k = 0; k < 4; ++k) {
        const std::vector<uint8_t>& tail = bank_tails[k];
        // Card 256 is refused as a number out of range, while card 2 below is a valid number with
        // no card behind it; the two give different errors.
        cases.push_back(
            {bank_cmds[k], bank_form(256, kDioChannel, tail), IPC_ERR_PARAMETER, bank_sizes[k]});
        cases.push_back(
            {bank_cmds[k], bank_form(2, kDioChannel, tail), IPC_ERR_CARD_NOT_FOUND, bank_sizes[k]});
        cases.push_back(
            {bank_cmds[k], bank_form(kCard, 9, tail), IPC_ERR_CHANNEL_NOT_FOUND, bank_sizes[k]});
        cases.push_back({bank_cmds[k], bank_form(kCard, 1, tail), IPC_ERR_PARAMETER,
                         bank_sizes[k]}); // a UART channel
    }
    const uint8_t index_cmds[] = {IPC_CMD_GET_DIO_EVENT_STATE_BY_INDEX,
                                  IPC_CMD_SET_DIO_ONE_IO_CALLBACK_FUNCTION_STATE_BY_INDEX};
    const uint32_t index_sizes[] = {1, 0};
    for (int k = 0; k < 2; ++k) {
        // The state byte asks for enabling, so a bad request that was carried out by mistake would
        // leave a mark for the check after the loop.
        std::vector<uint8_t> tail = k == 1 ? std::vector<uint8_t>{1} : std::vector<uint8_t>{};
        for (auto [kind, number] : {std::pair<uint8_t, uint8_t>{3, 1},
                                    {0xFF, 1},  // io_kind -1
                                    {DI, 0},    // io_number 0
                                    {DO, 0x80}, // io_number 128 as the signed byte carries it
                                    {DI, 100}}) // a table entry discovery never filled
            cases.push_back(
                {index_cmds[k], by_index(kind, number, tail), IPC_ERR_PARAMETER, index_sizes[k]});
    }
    // Four bank commands with four requests each and two index commands with five each, 26 in all,
    // sent one after another on slot 0.
    for (const Case& c : cases) {
        Packet r = command(0, c.cmd, c.payload);
        // The modulo keeps the last index inside short payloads: 4 % 2 = 0 and 4 % 3 = 1 for the
        // by-index requests, and 4, the channel byte, for the bank form.
        SCOPED_TRACE(testing::Message() << "cmd 0x" << std::hex << static_cast<int>(c.cmd)
                                        << " payload byte 0..4: " << static_cast<int>(c.payload[0])
                                        << " " << static_cast<int>(c.payload[1]) << " "
                                        << static_cast<int>(c.payload[4 % c.payload.size()]));
        EXPECT_EQ(r.header.result, 0);
        EXPECT_EQ(r.header.error_code, c.error);
        EXPECT_EQ(r.header.data_len, c.size);
        EXPECT_EQ(r.payload, std::vector<uint8_t>(c.size, 0));
    }
    // Nothing was registered or enabled by the failures.
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(tables()->event_registered[0][i], 0) << i;
        EXPECT_EQ(tables()->callback_enabled[0][i], 0) << i;
    }

    // Without the driver object the by-index commands answer 0x34; the bank-form ones do
    // not need it.
    EnterCriticalSection(&ctrl_->drv_use_lock);
    // The pointer is swapped under the lock, since the service's threads are running, and the lock
    // is given up before the commands are called.
    DRIVER_OBJ* drv = ctrl_->driver_obj;
    ctrl_->driver_obj = nullptr;
    LeaveCriticalSection(&ctrl_->drv_use_lock);
    Packet r = command(0, IPC_CMD_GET_DIO_EVENT_STATE_BY_INDEX, by_index(DI, 1));
    Packet bank = command(0, IPC_CMD_GET_DIO_EVENT_STATE, bank_form(kCard, kDioChannel));
    EnterCriticalSection(&ctrl_->drv_use_lock);
    // Restored before any result is checked, because `TearDown` destroys the driver object through
    // this pointer.
    ctrl_->driver_obj = drv;
    LeaveCriticalSection(&ctrl_->drv_use_lock);
    EXPECT_EQ(r.header.result, 0);
    EXPECT_EQ(r.header.error_code, IPC_ERR_DRIVER_NOT_READY);
    EXPECT_EQ(r.header.data_len, 1u);
    expect_success(bank, 4);
}

} // namespace
