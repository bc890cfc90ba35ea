// The driver object, discovery and the card event thread against the virtual cards that
// the built cardsim serves.
#include "cardsvc/card/discovery.h"
#include "cardsvc/card/irq_thread.h"
#include "card_fixture.h"

#include "../simsys/cardsim_fixture.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using simsys::card_file;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testsupport::wait_until;

class WithCardsim : public simsys::CardsimTest {
  protected:
    void SetUp() override {
        CardsimTest::SetUp();
        init_log();
        ctrl = create_service_ctrl_obj();
        service_ctrl = ctrl;
        ctrl->driver_obj = create_driver_obj();
        ctrl->main_ipc_io_obj = create_ipc_api_obj(); // the event threads' client server
    }
    void TearDown() override {
        if (ctrl->card_head) {
            CaptureStdout();
            release_card_list();
            GetCapturedStdout();
        }
        destroy_driver_obj(ctrl->driver_obj);
        destroy_ipc_api_obj(ctrl->main_ipc_io_obj);
        service_ctrl = nullptr;
        destroy_service_ctrl_obj(ctrl);
        CardsimTest::TearDown();
    }
    int discover() {
        CaptureStdout();
        int result = Get_Multiple_Card_info();
        out = GetCapturedStdout();
        return result;
    }
    Chl_OBJ* channel(int card_index, int number) {
        Card_OBJ* card = find_card(card_index);
        if (!card)
            return nullptr;
        Chl_OBJ* c = find_channel(card, number);
        if (c)
            release_channel(c, card);
        release_card(card);
        return c;
    }
    DRIVER_OBJ* drv() { return ctrl->driver_obj; }
    SERVICE_CTRL_OBJ* ctrl = nullptr;
    std::string out;
};

TEST_F(WithCardsim, DriverLimitsAndClampsOnTheRealRequests) {
    start();
    static uint8_t big[8193];
    EXPECT_EQ(PCIEIO_MemoryRead(drv(), 1, 0, 8192, big), 0);
    uint64_t total = ctl_->counters().total;
    EXPECT_EQ(PCIEIO_MemoryRead(drv(), 1, 0, 8193, big), PARAMETER_ERROR);
    EXPECT_EQ(ctl_->counters().total, total);

    // Six bytes are two words: the two bytes after them are written as zeros. The DIO
    // channel's counter and event enables (0x2018 to 0x2020) hold what is written.
    ASSERT_EQ(ctl_->memory_write(1, 0x2018, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}), "");
    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(PCIEIO_MemoryWrite(drv(), 1, 0x2018, 6, six), 0);
    std::vector<uint32_t> words;
    ASSERT_EQ(ctl_->memory_read(1, 0x2018, 3, &words), "");
    EXPECT_EQ(words, (std::vector<uint32_t>{0x04030201, 0x00000605, 0xFFFFFFFF}));

    // Five bytes asked: the driver answers two words, five bytes are copied.
    uint8_t five[8];
    std::memset(five, 0xCC, sizeof five);
    ASSERT_EQ(PCIEIO_MemoryRead(drv(), 1, 0x2018, 5, five), 0);
    EXPECT_EQ(five[4], 5);
    EXPECT_EQ(five[5], 0xCC);

    const std::pair<DWORD, std::string> clamps[] = {
        {250, ""},
        {252, "DRIVER_OBJ/PCIEIO_IOWrite/Offset :252 , Size :4 over 256byte , set size = 4\n"},
        {254, "DRIVER_OBJ/PCIEIO_IOWrite/Offset :254 , Size :4 over 256byte , set size = 2\n"},
        {256, "DRIVER_OBJ/PCIEIO_IOWrite/Offset :256 , Size :4 over 256byte , set size = 0\n"},
    };
    const uint8_t zeros[4] = {};
    for (const auto& [offset, line] : clamps) {
        CaptureStdout();
        int result = PCIEIO_IOWrite(drv(), 1, offset, 4, zeros);
        EXPECT_EQ(GetCapturedStdout(), line) << offset;
        // What lies at the end of I/O space is the card's business; the request was sent.
        EXPECT_TRUE(result == 0 || result > 0) << offset << " " << result;
    }
    EXPECT_EQ(PCIEIO_IOWrite(drv(), 1, 257, 4, zeros), PARAMETER_ERROR);

    ASSERT_EQ(ctl_->queue_event(1, 0x105, 2), "");
    event_header header{};
    ASSERT_EQ(PCIEIO_PopEventHeader(drv(), 1, &header), 0);
    EXPECT_EQ(header.channel, 5u);
    EXPECT_EQ(header.event, 2u);
    EXPECT_EQ(PCIEIO_GetCardCount(drv()), 1);
}

TEST_F(WithCardsim, DiscoversOneAndTwoCards) {
    start({card_file("default.json"), card_file("default.json")});
    ctl_->reset_counters();
    ASSERT_EQ(discover(), 0);
    ASSERT_EQ(ctrl->card_count, 2);
    EXPECT_NE(out.find("card:1 add card:2 node\n"), std::string::npos) << out;
    EXPECT_NE(out.find("spi_device:2 add spi_device:3 node\n"), std::string::npos) << out;
    EXPECT_EQ(channel(2, 1)->uart.uart_no, 5);
    EXPECT_EQ(channel(2, 1)->uart.settings.uart_baud_code, 12);
    EXPECT_EQ(channel(1, 5)->dio.dio_channel.io_count, 32);
    EXPECT_EQ(ctrl->di_table[8].card_index, 2);
    EXPECT_EQ(as_spi(channel(2, 6))->device_count, 2);
    // Both event threads poll the driver.
    uint64_t pops = ctl_->counters().requests[sim::req_pop_event];
    EXPECT_TRUE(
        wait_until([&] { return ctl_->counters().requests[sim::req_pop_event] > pops + 4; }));
}

// A controller's set-up is many driver requests: a stop that comes during the first one's
// is looked for before the next, which is never touched, and no CAN thread starts.
TEST_F(WithCardsim, StopDuringTheFirstControllersSetUpLeavesTheSecondUntouched) {
    start();
    // CNF3, CNF2, CNF1 and CANINTE: what the set-up of a controller writes.
    auto setup_registers = [&](uint32_t slot) {
        std::vector<uint8_t> values;
        for (uint8_t address = 0x28; address <= 0x2B; ++address) {
            uint8_t v = 0;
            EXPECT_EQ(ctl_->chip_register(1, 6, slot, address, &v), "");
            values.push_back(v);
        }
        return values;
    };
    const std::vector<uint8_t> untouched = setup_registers(1);
    ASSERT_EQ(ctl_->delay_requests(2000), "");
    std::thread stopper([&] {
        // The SPI controller is enabled right before the first controller's set-up.
        wait_until([&] {
            std::vector<uint32_t> control;
            return ctl_->memory_read(1, 0x3000, 1, &control) == "" && !control.empty() &&
                   (control[0] & 1) != 0;
        });
        stop_card_discovery();
    });
    EXPECT_EQ(discover(), 0);
    stopper.join();
    ASSERT_EQ(ctl_->delay_requests(0), "");
    EXPECT_EQ(ctrl->card_head, nullptr);
    EXPECT_EQ(setup_registers(1), untouched);
    EXPECT_EQ(out.find("CANRecvThd Success"), std::string::npos) << out;

    // Without a stop the same discovery sets the second controller up.
    ctrl->stop_requested.store(0);
    ASSERT_EQ(discover(), 0);
    EXPECT_NE(setup_registers(1), untouched);
}

TEST_F(WithCardsim, FailingHeaderReadDiscardsTheFirstCard) {
    start({card_file("default.json"), card_file("broken-type5.json")});
    // Request 1 is the card count, request 2 the first card's first header.
    ASSERT_EQ(ctl_->fail_nth(2, ERROR_GEN_FAILURE), "");
    ASSERT_EQ(discover(), 0);
    EXPECT_NE(out.find("read dib & cib header fail:31\n"), std::string::npos) << out;
    ASSERT_EQ(ctrl->card_count, 1);
    // The second position got index 1, which the driver answers with its first card.
    EXPECT_EQ(ctrl->card_head->card_index, 1);
    EXPECT_NE(channel(1, 6), nullptr);
}

TEST_F(WithCardsim, EventThreadDeliversTheCardsEvents) {
    start();
    ASSERT_EQ(discover(), 0);
    CaptureStdout();
    ASSERT_EQ(ctl_->queue_event(1, 5, 9), "");
    ASSERT_EQ(ctl_->queue_event(1, 1, 3), "");
    ASSERT_TRUE(wait_until([&] { return ctl_->list().at(0).events_queued == 0; }));
    CloseIRQThd(ctrl->card_head);
    std::string printed = without_delivery_lines(GetCapturedStdout());
    EXPECT_NE(printed.find("Chl:5 , Event :9\nChl:1 , Event :3\n"), std::string::npos) << printed;
}

TEST_F(WithCardsim, BrokenChainsFromTheirDescriptions) {
    start({card_file("broken-loop.json"), card_file("broken-count.json"),
           card_file("broken-empty-block.json")});
    ASSERT_EQ(discover(), 0);
    ASSERT_EQ(ctrl->card_count, 3);
    EXPECT_NE(out.find("block chain loops at :24\n"), std::string::npos) << out;
    EXPECT_NE(channel(1, 1), nullptr);
    EXPECT_EQ(channel(2, 2), nullptr); // beyond the announced count
    EXPECT_EQ(ctrl->card_head->next->next->channel_head, nullptr);
}

} // namespace
