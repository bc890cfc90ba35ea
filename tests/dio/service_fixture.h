// The service's command handlers against the cards cardsim serves: a service control object
// with a driver object and discovered cards, and an IPC object whose slot 0 sends into a
// file, so that a test calls a handler with a request and reads back every packet it sent.
#pragma once

#include "../simsys/cardsim_fixture.h"
#include "../card/card_threads.h"
#include "service_log.h"
#include "cardsvc/card/discovery.h"
#include "cardsvc/card/objects.h"
#include "cardsvc/card/service_ctrl_obj.h"
#include "cardsvc/ipc/ipc_api.h"
#include "cardsvc/ipc/ipc_threads.h"
#include "protocol/ipc_packet.h"
#include "cardsvc/card/log.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace svctest {

struct Packet {
    ipc_header header;
    std::vector<uint8_t> payload;
};

class ServiceOnCardsim : public simsys::CardsimTest {
  protected:
    void SetUp() override {
        CardsimTest::SetUp();
        fresh_log();
        ctrl = create_service_ctrl_obj();
        ASSERT_NE(ctrl, nullptr);
        service_ctrl = ctrl;
        ctrl->driver_obj = create_driver_obj();
        ipc = create_ipc_api_obj();
        ASSERT_NE(ipc, nullptr);
        ctrl->main_ipc_io_obj = ipc;
        sent_hd = CreateFileW(TEXT("C:\\sent.bin"), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(sent_hd, INVALID_HANDLE_VALUE);
        ipc->api_slot[0].send_hd = sent_hd;
        ipc->api_slot[0].ipc_io_send_hd_state = PIPE_IN_SERVICE;
    }
    void TearDown() override {
        if (ctrl->card_head) {
            testing::internal::CaptureStdout();
            release_card_list();
            testing::internal::GetCapturedStdout();
        }
        ipc->api_slot[0].send_hd = nullptr;
        CloseHandle(sent_hd);
        ctrl->main_ipc_io_obj = nullptr;
        destroy_ipc_api_obj(ipc);
        destroy_driver_obj(ctrl->driver_obj);
        service_ctrl = nullptr;
        destroy_service_ctrl_obj(ctrl);
        CardsimTest::TearDown();
    }

    // cardsim with the given description (JSON text), and discovery of its card.
    void boot_with(const std::string& json) {
        start({write_file("card.json", json)});
        testing::internal::CaptureStdout();
        Get_Multiple_Card_info();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(ctrl->card_count, 1);
        stop_card_threads(ctrl); // the tests count the requests of one handler
    }

    // Runs a handler on a request of the given type, cmd and payload (in the zero-filled
    // receive buffer, as the receive thread hands it over) and returns the packets it sent;
    // its console output is kept in `console`.
    std::vector<Packet> call(ipc_cmd_handler handler, uint8_t type, uint8_t cmd,
                             const std::vector<uint8_t>& payload, uint8_t seq = 0x5A) {
        std::vector<uint8_t> request(kIpcPacketBufferSize, 0);
        encode_ipc_header(make_ipc_header(type, cmd, seq, static_cast<uint32_t>(payload.size())),
                          request.data());
        std::copy(payload.begin(), payload.end(), request.begin() + kIpcHeaderSize);
        testing::internal::CaptureStdout();
        handler(request.data(), ipc, 0);
        console = testing::internal::GetCapturedStdout();
        return take_sent();
    }

    std::vector<Packet> take_sent() {
        std::ifstream f(testsupport::host_path("C:\\sent.bin"), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                   std::istreambuf_iterator<char>());
        std::vector<Packet> packets;
        size_t at = read_so_far;
        while (at + kIpcHeaderSize <= bytes.size()) {
            Packet p{decode_ipc_header(bytes.data() + at), {}};
            at += kIpcHeaderSize;
            if (at + p.header.data_len > bytes.size()) {
                ADD_FAILURE() << "a packet cut short";
                break;
            }
            p.payload.assign(bytes.begin() + static_cast<long>(at),
                             bytes.begin() + static_cast<long>(at + p.header.data_len));
            at += p.header.data_len;
            packets.push_back(std::move(p));
        }
        read_so_far = at;
        return packets;
    }

    uint32_t reg(uint32_t offset) {
        std::vector<uint32_t> words;
        EXPECT_EQ(ctl_->memory_read(1, offset, 1, &words), "");
        return words.empty() ? 0xDEADBEEF : words[0];
    }
    void set_reg(uint32_t offset, uint32_t value) {
        EXPECT_EQ(ctl_->memory_write(1, offset, {value}), "");
    }

    SERVICE_CTRL_OBJ* ctrl = nullptr;
    IPC_API_OBJ* ipc = nullptr;
    HANDLE sent_hd = INVALID_HANDLE_VALUE;
    size_t read_so_far = 0;
    std::string console;
};

} // namespace svctest
