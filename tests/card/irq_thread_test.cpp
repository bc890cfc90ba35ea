// The card event thread: start and stop, the start checks, and what one poll does with
// the header it fetched.
#include "cardsvc/card/irq_thread.h"

#include "card_fixture.h"
#include "fake_driver.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testsupport::wait_until;

class IrqThread : public CardModel {
  protected:
    void SetUp() override {
        CardModel::SetUp();
        fake = fakecard::Driver::install();
        ASSERT_EQ(fake->add_card_file("default.json"), "");
        card = create_card_obj();
        card->card_index = 1;
        card->channel_count = 7;
        // A UART, a DIO and an SPI channel, numbered as the card's events name them.
        const std::pair<int, int> channels[] = {
            {1, CHANNEL_UART}, {5, CHANNEL_DIO}, {6, CHANNEL_SPI}};
        for (auto [number, type] : channels) {
            Chl_OBJ* c = create_channel_obj(type);
            c->channel_number = number;
            append_channel(card, c);
        }
    }
    void TearDown() override {
        CloseIRQThd(card);
        for (int n : {1, 5, 6})
            remove_channel(card, n);
        destroy_card_obj(card);
        CardModel::TearDown();
        fakecard::Driver::uninstall();
    }
    void with_driver() { ctrl->driver_obj = create_driver_obj(); }
    // Runs the thread until the queued headers are all fetched, and returns what it printed.
    std::string run_events(const std::vector<std::pair<uint32_t, uint32_t>>& events) {
        for (auto [channel, word] : events)
            fake->push_event(0, channel, word);
        CaptureStdout();
        EXPECT_EQ(CreateIRQThd(card), 0);
        EXPECT_TRUE(wait_until([&] { return fake->pending_events(0) == 0; }));
        EXPECT_EQ(CloseIRQThd(card), 0);
        return without_delivery_lines(GetCapturedStdout());
    }
    std::string log_text() {
        std::ifstream f(root_ + "/drive_c/Program Files (x86)/KARVO/IoExpansionCard/"
                                "pcie_io_card_log.txt");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void make_log_dir() {
        std::string dir = root_ + "/drive_c/Program Files (x86)/KARVO/IoExpansionCard";
        ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    }
    std::shared_ptr<fakecard::Driver> fake;
    Card_OBJ* card = nullptr;
};

TEST_F(IrqThread, EventsArePrintedAndLookedUpByChannel) {
    with_driver();
    std::string out =
        run_events({{5, 9}, {0, 0}, {0, 4}, {1, 0x80}, {6, 0x10}, {0x105, 2}, {9, 1}});
    // No line for the empty header; channel 0 with bits set is looked up like any other,
    // and a channel the card does not have only gets its line.
    EXPECT_EQ(out, "Chl:5 , Event :9\n"
                   "Chl:0 , Event :4\n"
                   "Chl:1 , Event :80\n"
                   "Chl:6 , Event :10\n"
                   "Chl:5 , Event :2\n"
                   "Chl:9 , Event :1\n"
                   "Card_OBJ/_card_irq_thd , exit\n");
    // Every lookup gave its use back.
    for (int n : {1, 5, 6}) {
        Chl_OBJ* c = find_channel(card, n);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->use_count, 1);
        release_channel(c, card);
    }
    EXPECT_EQ(card->irq_thd_state.load(), THD_STOPPED);
}

// A pass takes every header the card holds: 250 queued headers are all fetched within a
// second, where one a pass would take 2.5 s.
TEST_F(IrqThread, APassTakesEveryPendingHeader) {
    with_driver();
    for (uint32_t i = 0; i < 250; ++i)
        fake->push_event(0, 1, 1u << (i % 8));
    CaptureStdout();
    ASSERT_EQ(CreateIRQThd(card), 0);
    EXPECT_TRUE(wait_until([&] { return fake->pending_events(0) == 0; }, 1000));
    EXPECT_EQ(CloseIRQThd(card), 0);
    GetCapturedStdout();
}

TEST_F(IrqThread, StartAndStopFollowTheThreadState) {
    with_driver();
    EXPECT_EQ(CloseIRQThd(card), THREAD_NOT_RUNNING);
    CaptureStdout();
    ASSERT_EQ(CreateIRQThd(card), 0);
    HANDLE first = card->irq_thd_hd;
    EXPECT_EQ(CreateIRQThd(card), THREAD_ALREADY_RUNNING);
    EXPECT_EQ(card->irq_thd_hd, first);
    // The thread keeps polling, one request per 10 ms.
    ASSERT_TRUE(wait_until([&] { return fake->count(IOCTL_PCIEIO_POP_EVENT_HEADER) >= 3; }));
    // A stop request that is under way is refused.
    card->irq_thd_state.store(THD_STOPPING);
    EXPECT_EQ(CloseIRQThd(card), THREAD_STOPPING);
    card->irq_thd_state.store(THD_RUNNING);
    EXPECT_EQ(CloseIRQThd(card), 0);
    EXPECT_EQ(CloseIRQThd(card), THREAD_NOT_RUNNING);
    GetCapturedStdout();
    // It can be started again after a stop.
    CaptureStdout();
    EXPECT_EQ(CreateIRQThd(card), 0);
    EXPECT_EQ(CloseIRQThd(card), 0);
    GetCapturedStdout();
}

TEST_F(IrqThread, ExitEventSetBetweenWaitsEndsTheThread) {
    with_driver();
    CaptureStdout();
    ASSERT_EQ(CreateIRQThd(card), 0);
    SetEvent(card->exit_hd);
    EXPECT_TRUE(wait_until([&] { return card->irq_thd_state.load() == THD_STOPPED; }));
    EXPECT_EQ(GetCapturedStdout(), "Card_OBJ/_card_irq_thd , exit\n");
    EXPECT_EQ(CloseIRQThd(card), THREAD_NOT_RUNNING);
}

TEST_F(IrqThread, WithoutDriverOrIpcObjectTheThreadEndsInItsStartChecks) {
    make_log_dir();
    struct Case {
        const char* what;
        bool driver, ipc;
        const char* line;
        const char* record;
    } cases[] = {
        {"no driver object", false, true,
         "Card_OBJ/_card_irq_thd , driver_obj is null , exit _card_irq_thd\n",
         "File Name:\tCard_OBJ\r\nSection:\tCard_OBJ/_card_irq_thd\r\n"
         "Call:\t\tget_pdri_obj\r\nMessage:\tdriver_obj is null\r\n"},
        {"no IPC object", true, false,
         "Card_OBJ/_card_irq_thd , ipc_api_obj is null , exit _card_irq_thd\n",
         "File Name:\tCard_OBJ\r\nSection:\tCard_OBJ/_card_irq_thd\r\n"
         "Call:\t\tget_pipc_api_obj\r\nMessage:\tipc_api_obj is null\r\n"},
    };
    IPC_API_OBJ* ipc = ctrl->main_ipc_io_obj;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.driver && !ctrl->driver_obj)
            with_driver();
        ctrl->main_ipc_io_obj = c.ipc ? ipc : nullptr;
        CaptureStdout();
        ASSERT_EQ(CreateIRQThd(card), 0);
        ASSERT_TRUE(wait_until([&] { return card->irq_thd_state.load() == THD_STOPPED; }));
        WaitForSingleObject(card->irq_thd_hd, 10000);
        EXPECT_EQ(GetCapturedStdout(), c.line);
        EXPECT_EQ(CloseIRQThd(card), THREAD_NOT_RUNNING);
        std::string log = log_text();
        EXPECT_NE(log.find(c.record), std::string::npos) << log;
        EXPECT_EQ(log.find("Thread exit"), std::string::npos) << log;
        // The driver object the thread took is given back.
        if (c.driver) {
            EXPECT_EQ(ctrl->driver_obj->use_count, 0);
        }
    }
    ctrl->main_ipc_io_obj = ipc;
}

TEST_F(IrqThread, FailedFetchIsReportedAndPollingGoesOn) {
    with_driver();
    make_log_dir();
    fake->fail({IOCTL_PCIEIO_POP_EVENT_HEADER, 0, 2, ERROR_GEN_FAILURE});
    std::string out = run_events({{5, 1}});
    EXPECT_EQ(out, "Get Event fail:31\nGet Event fail:31\nChl:5 , Event :1\n"
                   "Card_OBJ/_card_irq_thd , exit\n");
    std::string log = log_text();
    EXPECT_NE(log.find("Section:\t_card_irq_thd\r\nCall:\t\tPCIEIO_PopEventHeader\r\n"
                       "Message:\tGet IRQ fail:31\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Section:\tCard_OBJ\r\nCall:\t\t_card_irq_thd\r\nMessage:\tThread exit\r\n"),
              std::string::npos)
        << log;
}

// A driver that has gone fails every poll, 100 times a second: the log keeps the first
// record of the run, one a second after it that counts the records left out, and one when
// the fetches work again, and the counts add up to every failure.
TEST_F(IrqThread, RepeatedFetchFailuresAreCountedNotEachRecorded) {
    with_driver();
    make_log_dir();
    fake->fail({IOCTL_PCIEIO_POP_EVENT_HEADER, 0, -1, ERROR_GEN_FAILURE});
    CaptureStdout();
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(CreateIRQThd(card), 0);
    // Past a second of failures, so that at least one counting record is due.
    ASSERT_TRUE(
        wait_until([&] { return fake->count(IOCTL_PCIEIO_POP_EVENT_HEADER) >= 150; }, 30000));
    long failures = 0;
    {
        std::lock_guard<std::mutex> g(fake->lock);
        fake->faults.clear();
        failures = fake->requests[IOCTL_PCIEIO_POP_EVENT_HEADER];
    }
    ASSERT_TRUE(
        wait_until([&] { return fake->count(IOCTL_PCIEIO_POP_EVENT_HEADER) >= failures + 3; }));
    EXPECT_EQ(CloseIRQThd(card), 0);
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    std::string out = GetCapturedStdout();
    size_t lines = 0;
    for (size_t at = out.find("Get Event fail:31\n"); at != std::string::npos;
         at = out.find("Get Event fail:31\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(failures)) << "the console still has every failure";

    std::string log = log_text();
    const std::string head = "Section:\t_card_irq_thd\r\nCall:\t\tPCIEIO_PopEventHeader\r\n"
                             "Message:\tGet IRQ fail:31";
    long first = 0, counting = 0, ended = 0, counted = 0;
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        size_t from = at + head.size();
        std::string rest = log.substr(from, log.find("\r\n", from) - from);
        unsigned n = 0;
        if (rest.empty()) {
            ++first;
        } else if (std::sscanf(rest.c_str(), " (%u more left out)", &n) == 1) {
            ++counting;
            counted += n;
        } else if (std::sscanf(rest.c_str(), " ended (%u more left out)", &n) == 1) {
            ++ended;
            counted += n;
        } else {
            ADD_FAILURE() << "unexpected record: " << rest;
        }
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(ended, 1);
    EXPECT_GE(counting, 1);
    EXPECT_LE(counting, seconds + 1) << "at most one a second";
    EXPECT_EQ(1 + counted, failures) << log;
}

} // namespace
