// The bus pages' client beside the installed service and the virtual card: cardsim with the
// test's cards, cardsvc started through the service manager, and the card's registers read
// back through the control interface.
#pragma once

#include "../simsys/service_fixture.h"
#include "buspages/ipc_client.h"

#include <string>
#include <vector>

namespace bustest {

// The DIO channel of the default card: its register block and the power-up state register,
// one bit per line of the channel in bank order (8 DI, 8 DO, 16 DIO).
constexpr uint32_t kDioBase = 0x2000;
constexpr uint32_t kDioPowerUpState = 52;

// A card with nothing but UART channels behind its configuration channel.
inline const char kUartOnlyCard[] = R"({
  "dib": { "id0": "0x4B", "id1": "0x01", "info": "PCIE-IO 2S" },
  "channels": [
    { "type": "config", "number": 0, "register_base": "0x1000" },
    { "type": "uart", "number": 1, "io_base": "0x00", "clock_hz": 14745600, "interfaces": ["rs232"] },
    { "type": "uart", "number": 2, "io_base": "0x10", "clock_hz": 14745600, "interfaces": ["rs232"] }
  ]
})";

class BusService : public simsys::ServiceTest {
  protected:
    void TearDown() override {
        testing::internal::CaptureStdout();
        close_service_pipes();
        testing::internal::GetCapturedStdout();
        ServiceTest::TearDown();
    }

    // cardsim with the given cards, the service started and done with its discovery, as a
    // patient client of the test's own sees it; that client has left again.
    void boot(const std::vector<std::string>& cards = {simsys::card_file("default.json")},
              bool no_card_found = false) {
        start(cards);
        if (no_card_found) {
            ASSERT_EQ(ctl_->fail_code(winsim::kIoctlGetCardCount, ERROR_GEN_FAILURE), "");
        }
        ASSERT_TRUE(start_service()) << service_output();
        cardclient::Client c;
        ASSERT_EQ(c.open(simsys::patient_client()), 0) << service_output();
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                auto r = c.request(IPC_TYPE_INFORMATION, IPC_CMD_GET_SERVICE_STATE, {}, 3000);
                if (!r || r->header.result != 1)
                    return false;
                auto n = c.request(IPC_TYPE_INFORMATION, IPC_CMD_GET_PC_CARD_AMOUNT, {}, 3000);
                return n && n->payload.size() == 4 &&
                       (no_card_found || get_u32_le(n->payload.data()) == cards.size());
            },
            20000))
            << service_output();
        c.close();
    }

    // The bus client connected, with its own time-outs, and its first request answered.
    void connect_bus() {
        testing::internal::CaptureStdout();
        int opened = open_service_pipes();
        int asked = opened == 0 ? get_service_state() : opened;
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(opened, 0) << out << service_output();
        ASSERT_EQ(asked, 0) << out << service_output();
    }

    std::string card_json(const std::string& name, const std::string& text) {
        return write_file(name, text);
    }

    uint32_t reg(uint32_t offset) {
        std::vector<uint32_t> words;
        EXPECT_EQ(ctl_->memory_read(1, offset, 1, &words), "");
        return words.empty() ? 0xDEADBEEF : words[0];
    }
};

} // namespace bustest
