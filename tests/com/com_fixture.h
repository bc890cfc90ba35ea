// The UART family's handlers against a card that cardsim serves: the service's driver
// object and discovery in the test process, and an IPC object whose slot 0 sends into a
// file, so a test calls a handler with a request and reads the one reply it wrote.
#pragma once

#include "cardsvc/card/discovery.h"
#include "../card/card_threads.h"
#include "cardsvc/card/objects.h"
#include "cardsvc/card/service_ctrl_obj.h"
#include "cardsvc/ipc/com_commands.h"
#include "cardsvc/ipc/ipc_api.h"
#include "sim/models/uart.h"

#include "../dio/service_log.h"
#include "../simsys/cardsim_fixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace comtest {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Channel 1 wires every transceiver, channel 2 only RS-422 and comes up with interface
// register 0x52, 8 data bits, 1 stop bit, even parity at 38400 baud; channel 3 is no UART.
constexpr char kComCard[] = R"({
  "dib": { "id0": "0x4B", "id1": "0x01", "info": "PCIE-IO 2S1D" },
  "channels": [
    { "type": "uart", "number": 1, "io_base": "0x00", "clock_hz": 14745600,
      "interfaces": ["rs232", "rs422", "rs485"] },
    { "type": "uart", "number": 2, "io_base": "0x10", "clock_hz": 14745600,
      "interfaces": ["rs422"], "interface_register": "0x52", "lcr": "0x1B", "divisor": 24 },
    { "type": "dio", "number": 3, "register_base": "0x2000",
      "banks": [ { "type": "di", "width": 8 } ] }
  ]
})";

// A UART's settings as its registers in the card's I/O space hold them.
struct UartRegisters {
    uint8_t interface_reg = 0;
    uint8_t lcr = 0;
    uint32_t divisor = 0;
};

struct Answer {
    ipc_header header{};
    std::vector<uint8_t> payload;
    size_t bytes = 0; // the whole packet
    std::string console;
};

// The request prefix: card index, channel number, then the command's own bytes from 5 on.
inline std::vector<uint8_t> prefix(int card, int channel, std::vector<uint8_t> rest = {}) {
    std::vector<uint8_t> p(5);
    put_u32_le(p.data(), static_cast<uint32_t>(card));
    p[4] = static_cast<uint8_t>(channel);
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

class ComTest : public simsys::CardsimTest {
  protected:
    void SetUp() override {
        CardsimTest::SetUp();
        svctest::fresh_log();
        ctrl_ = create_service_ctrl_obj();
        ASSERT_NE(ctrl_, nullptr);
        service_ctrl = ctrl_;
        ctrl_->driver_obj = create_driver_obj();
        ipc_ = create_ipc_api_obj();
        ASSERT_NE(ipc_, nullptr);
        HANDLE replies = CreateFileW(TEXT("C:\\replies.bin"), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(replies, INVALID_HANDLE_VALUE);
        ipc_->api_slot[0].send_hd = replies;
        ipc_->api_slot[0].ipc_io_send_hd_state = PIPE_IN_SERVICE;
    }

    void TearDown() override {
        if (ctrl_ && ctrl_->card_head) {
            CaptureStdout();
            release_card_list();
            GetCapturedStdout();
        }
        if (ipc_)
            destroy_ipc_api_obj(ipc_);
        if (ctrl_) {
            destroy_driver_obj(ctrl_->driver_obj);
            service_ctrl = nullptr;
            destroy_service_ctrl_obj(ctrl_);
        }
        CardsimTest::TearDown();
    }

    // cardsim with the test card, and the service's discovery of it.
    void start_and_discover() {
        start({write_file("com.json", kComCard)});
        CaptureStdout();
        int result = Get_Multiple_Card_info();
        std::string out = GetCapturedStdout();
        ASSERT_EQ(result, 0) << out;
        ASSERT_NE(find_channel_record(2), nullptr) << out;
        stop_card_threads(ctrl_); // the tests count the requests of one handler
    }

    Chl_OBJ* find_channel_record(int number) {
        Card_OBJ* card = find_card(1);
        if (!card)
            return nullptr;
        Chl_OBJ* c = find_channel(card, number);
        if (c)
            release_channel(c, card);
        release_card(card);
        return c;
    }

    // Runs the family's handler of cmd on one request and returns its reply.
    Answer run(uint8_t cmd, const std::vector<uint8_t>& payload) {
        Answer a;
        ipc_cmd_handler handler = nullptr;
        for (size_t i = 0; i < com_cmd_table_size; ++i)
            if (com_cmd_table[i].type == IPC_TYPE_UART && com_cmd_table[i].cmd == cmd)
                handler = com_cmd_table[i].handler;
        EXPECT_NE(handler, nullptr) << "cmd " << int(cmd);
        if (!handler)
            return a;
        std::vector<uint8_t> request(kIpcPacketBufferSize, 0);
        encode_ipc_header(
            make_ipc_header(IPC_TYPE_UART, cmd, ++seq_, static_cast<uint32_t>(payload.size())),
            request.data());
        std::copy(payload.begin(), payload.end(), request.begin() + kIpcHeaderSize);
        CaptureStdout();
        handler(request.data(), ipc_, 0);
        a.console = GetCapturedStdout();

        std::ifstream f(testsupport::host_path("C:\\replies.bin"), std::ios::binary);
        std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)),
                                 std::istreambuf_iterator<char>());
        EXPECT_GE(all.size(), read_ + kIpcHeaderSize) << "no reply";
        if (all.size() < read_ + kIpcHeaderSize)
            return a;
        a.bytes = all.size() - read_;
        a.header = decode_ipc_header(all.data() + read_);
        EXPECT_TRUE(ipc_header_sync_ok(all.data() + read_));
        EXPECT_EQ(a.header.type, IPC_TYPE_UART);
        EXPECT_EQ(a.header.cmd, cmd);
        EXPECT_EQ(a.header.seq, seq_);
        EXPECT_EQ(a.bytes, kIpcHeaderSize + a.header.data_len) << "one packet, whole";
        a.payload.assign(all.begin() + static_cast<long>(read_ + kIpcHeaderSize), all.end());
        read_ = all.size();
        return a;
    }

    // The registers of a UART channel of card 1, read through the control interface as a
    // program reads a 16550: the divisor latch with DLAB set, then the line control put back.
    UartRegisters uart(uint8_t channel) {
        UartRegisters u;
        uint32_t base = 0;
        bool found = false;
        for (const sim::CardSummary& card : ctl_->list())
            for (const sim::ChannelSummary& c : card.channels)
                if (card.index == 1 && c.number == channel && c.in_io) {
                    base = c.base;
                    found = true;
                }
        EXPECT_TRUE(found) << "no UART channel " << int(channel);
        std::vector<uint8_t> b;
        EXPECT_EQ(ctl_->io_read(1, base, sim::kUartBlockBytes, &b), "");
        if (b.size() != sim::kUartBlockBytes)
            return u;
        u.interface_reg = b[sim::uart_interface];
        u.lcr = b[sim::uart_lcr];
        EXPECT_EQ(ctl_->io_write(1, base + sim::uart_lcr, {uint8_t(u.lcr | sim::kUartLcrDlab)}),
                  "");
        EXPECT_EQ(ctl_->io_read(1, base + sim::uart_rbr_thr_dll, 2, &b), "");
        EXPECT_EQ(ctl_->io_write(1, base + sim::uart_lcr, {u.lcr}), "");
        if (b.size() == 2)
            u.divisor = b[0] | uint32_t{b[1]} << 8;
        return u;
    }

    SERVICE_CTRL_OBJ* ctrl_ = nullptr;
    IPC_API_OBJ* ipc_ = nullptr;
    uint8_t seq_ = 0;
    size_t read_ = 0;
};

} // namespace comtest
