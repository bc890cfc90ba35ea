// The service's card model discovered from the built cardsim: a service control object
// with the driver object, the cards that Get_Multiple_Card_info found, and the chips and
// CAN buses of the virtual cards to look at.
#pragma once

#include "cardsvc/can/can_threads.h"
#include "cardsvc/can/mcp25625.h"
#include "cardsvc/can/spi.h"
#include "cardsvc/card/discovery.h"
#include "cardsvc/card/irq_thread.h"
#include "cardsvc/card/objects.h"
#include "cardsvc/card/service_ctrl_obj.h"

#include "../card/card_threads.h"
#include "../dio/service_log.h"
#include "../simsys/cardsim_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cantest {

// Request payloads: a little-endian word, and payloads joined.
inline std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The default card: SPI channel 6 at 0x3000, two MCP25625 on bus 0.
constexpr int kCard = 1;
constexpr int kSpiChannel = 6;
constexpr uint32_t kSpiBase = 0x3000;

// A card whose only channel is an SPI channel with the given clock and devices.
inline std::string spi_card_json(uint32_t clock_hz, const std::vector<std::string>& names) {
    std::ostringstream s;
    s << R"({"dib": {"id0": "0x4B", "id1": "0x01", "info": "CAN TEST"}, "channels": [)"
      << R"({"type": "spi", "number": 6, "register_base": "0x3000", "clock_hz": )" << clock_hz
      << R"(, "devices": [)";
    for (size_t k = 0; k < names.size(); ++k)
        s << (k ? ", " : "") << R"({"type": 3, "name": ")" << names[k]
          << R"(", "osc_hz": 20000000, "can_bus": 0})";
    s << "]}]}";
    return s.str();
}

class CanCard : public simsys::CardsimTest {
  protected:
    void SetUp() override {
        CardsimTest::SetUp();
        svctest::fresh_log();
        ctrl = create_service_ctrl_obj();
        ASSERT_NE(ctrl, nullptr);
        service_ctrl = ctrl;
        ctrl->driver_obj = create_driver_obj();
        ASSERT_NE(ctrl->driver_obj, nullptr);
    }
    void TearDown() override {
        if (ctrl->card_head) {
            CaptureStdout();
            release_card_list();
            GetCapturedStdout();
        }
        destroy_driver_obj(ctrl->driver_obj);
        service_ctrl = nullptr;
        destroy_service_ctrl_obj(ctrl);
        CardsimTest::TearDown();
    }

    // cardsim on the cards, then discovery; its console output is kept in `out`.
    void boot(const std::vector<std::string>& cards = {simsys::card_file("default.json")}) {
        start(cards);
        ASSERT_FALSE(HasFatalFailure());
        CaptureStdout();
        int result = Get_Multiple_Card_info();
        out = GetCapturedStdout();
        ASSERT_EQ(result, 0) << out;
        stop_card_threads(ctrl);
    }
    void boot_json(const std::string& json) { boot({write_file("card.json", json)}); }

    // Records of the discovered model; the uses the lookups take are given back at once,
    // as the cards stay listed for the whole test.
    SPI_OBJ* spi(int card_index = kCard, int number = kSpiChannel) {
        Card_OBJ* card = find_card(card_index);
        if (!card)
            return nullptr;
        Chl_OBJ* c = find_channel(card, number);
        if (c)
            release_channel(c, card);
        release_card(card);
        return as_spi(c);
    }
    Device_CAN_OBJ* device(int slot) {
        SPI_OBJ* s = spi();
        if (!s)
            return nullptr;
        SPI_Device_OBJ* d = find_device(s, slot);
        if (d)
            release_device(d, s);
        return as_can(d);
    }
    can_device_state* state(int slot) { return can_state(device(slot)); }

    uint8_t chip(int slot, uint8_t address) {
        uint8_t v = 0;
        EXPECT_EQ(ctl_->chip_register(kCard, kSpiChannel, slot, address, &v), "");
        return v;
    }
    uint32_t spi_reg(uint32_t offset) {
        std::vector<uint32_t> words;
        EXPECT_EQ(ctl_->memory_read(kCard, kSpiBase + offset, 1, &words), "");
        return words.empty() ? 0xDEADBEEF : words[0];
    }

    // Register writes to one chip as the command family makes them.
    void put(int slot, uint8_t address, uint8_t value) {
        ASSERT_EQ(MCP25625_write(drv(), kCard, slot, kSpiBase, address, value), 0);
    }
    void set_bit_rate(int slot, uint32_t baud_code) {
        uint8_t cnf[3];
        apply_baud_row(&state(slot)->reg_mirror, baud_table(baud_code), cnf);
        put(slot, MCP_CANCTRL, MCP_MODE_CONFIG);
        ASSERT_EQ(MCP25625_write_n_byte(drv(), kCard, slot, kSpiBase, MCP_CNF3, 3, cnf), 0);
        put(slot, MCP_CANCTRL, MCP_NORMAL_CLKEN);
    }
    // A frame into transmit buffer 0 and its transmit request.
    void send(int slot, uint32_t id, uint32_t id_mode, uint8_t dlc, const uint8_t* data) {
        uint8_t regs[4];
        encode_id(id, id_mode, regs);
        ASSERT_EQ(MCP25625_write_n_byte(drv(), kCard, slot, kSpiBase, MCP_TXB0SIDH, 4, regs), 0);
        put(slot, MCP_TXB0DLC, dlc);
        ASSERT_EQ(MCP25625_write_n_byte(drv(), kCard, slot, kSpiBase, MCP_TXB0D0, 8, data), 0);
        put(slot, MCP_TXB0CTRL, MCP_TXB0_SEND);
    }

    struct fetched {
        int result;
        int length;
        uint32_t id;
        std::vector<uint8_t> data;
        bool remote;
    };
    // One Get_MCP25625_data: the oldest frame waiting, taken out of the chip.
    fetched fetch(int slot) {
        can_frame_rec frame{};
        CaptureStdout();
        fetched f{};
        f.result = Get_MCP25625_data(drv(), kCard, kSpiBase, device(slot), &frame);
        GetCapturedStdout();
        f.length = frame.length;
        f.id = frame.id;
        f.data.assign(frame.data, frame.data + 8);
        f.remote = frame.remote != 0;
        return f;
    }
    // Polls until a frame arrives at the chip (or the reading fails); -91 when none came in
    // time.
    fetched fetch_within(int slot, int ms) {
        fetched f{};
        testsupport::wait_until(
            [&] {
                f = fetch(slot);
                return f.result != MCP25625_RX_EMPTY;
            },
            ms);
        return f;
    }
    // The bus node's oldest frame, polled for.
    bool node_heard(sim::CanFrame* frame, int ms) {
        bool got = false;
        testsupport::wait_until(
            [&] {
                EXPECT_EQ(ctl_->can_receive(0, frame, &got), "");
                return got;
            },
            ms);
        return got;
    }

    std::string read_log() const { return svctest::log_text(); }

    // Memory requests since the last reset_counters (the card's event thread makes others).
    uint64_t memory_requests() const {
        sim::RequestCounters c = ctl_->counters();
        return c.requests[sim::req_memory_read] + c.requests[sim::req_memory_write];
    }

    DRIVER_OBJ* drv() { return ctrl->driver_obj; }
    SERVICE_CTRL_OBJ* ctrl = nullptr;
    std::string out;
};

} // namespace cantest
