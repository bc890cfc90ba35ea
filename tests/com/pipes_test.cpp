// The UART family through the installed service and its real pipes, with cardsim serving
// the default card: what a client sends reaches the card's registers and Windows' stores.
#include "client/card_client.h"
#include "platform/win32.h"
#include "protocol/ipc_packet.h"

#include "../simsys/service_fixture.h"

#include <fstream>
#include <sstream>
#include <string>

namespace {

using testsupport::wait_until;

std::vector<uint8_t> prefix(uint32_t card, uint8_t channel, std::vector<uint8_t> rest = {}) {
    std::vector<uint8_t> p(5);
    put_u32_le(p.data(), card);
    p[4] = channel;
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

class ComPipes : public simsys::ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        start();
        ASSERT_TRUE(start_service());
        connect(client_);
    }
    void TearDown() override {
        client_.close();
        ServiceTest::TearDown();
    }
    cardclient::Packet ask(uint8_t cmd, const std::vector<uint8_t>& payload) {
        auto r = client_.request(IPC_TYPE_UART, cmd, payload, 5000);
        EXPECT_TRUE(r.has_value()) << "cmd " << int(cmd);
        return r ? *r : cardclient::Packet{};
    }
    cardclient::Client client_;
};

TEST_F(ComPipes, SettingsThroughTheService) {
    // RS-485 on the first port: the direction control bit comes with it.
    cardclient::Packet set =
        ask(IPC_CMD_SET_COM_PARAMETER, prefix(1, 1, {2, 0, 0, 0, 0, 0, 0, 1, 15, 3, 0, 2}));
    EXPECT_EQ(set.header.result, 1);
    EXPECT_EQ(set.header.data_len, 0u);
    std::vector<uint8_t> reg;
    ASSERT_EQ(ctl_->io_read(1, 0x0E, 1, &reg), "");
    EXPECT_EQ(reg, std::vector<uint8_t>{0x8C});
    ASSERT_EQ(ctl_->io_read(1, 0x03, 1, &reg), "");
    EXPECT_EQ(reg, std::vector<uint8_t>{0x1B});
    cardclient::Packet got = ask(IPC_CMD_GET_COM_PARAMETER, prefix(1, 1));
    EXPECT_EQ(got.payload, (std::vector<uint8_t>{2, 0, 0, 1, 0, 0, 0, 1, 15, 3, 0, 2}));
    EXPECT_EQ(ask(IPC_CMD_GET_COM_NUMBER, prefix(1, 1)).payload, std::vector<uint8_t>{3});
}

// The rename and the idle status go through the COM port database (ComDB).
TEST_F(ComPipes, NumbersAndIdleStatusThroughTheService) {
    if (testsupport::under_wine())
        GTEST_SKIP() << "Wine has no ComDBOpen: a call ends the service (docs/wine-deviations.md)";
    EXPECT_EQ(ask(IPC_CMD_GET_COM_NUMBER, prefix(1, 1)).payload, std::vector<uint8_t>{3});
    cardclient::Packet renamed = ask(IPC_CMD_SET_COM_NUMBER, prefix(1, 1, {3, 9}));
    EXPECT_EQ(renamed.header.result, 1);
    EXPECT_EQ(ask(IPC_CMD_GET_COM_NUMBER, prefix(1, 1)).payload, std::vector<uint8_t>{9});
    if (simsys::kServiceOutputKept) { // a Windows service's console output is lost
        EXPECT_TRUE(wait_until(
            [&] {
                return service_output().find("Set COM:3 to COM:9 success\n") != std::string::npos;
            },
            5000))
            << service_output();
    }
    WCHAR target[64] = {};
    EXPECT_NE(QueryDosDeviceW(TEXT("COM9"), target, 64), 0u);
    EXPECT_EQ(std::basic_string<WCHAR>(target), TEXT("\\Device\\KRVSerial0"));

    cardclient::Packet idle = ask(IPC_CMD_GET_COM_PORT_IDLE_STATUS, {});
    EXPECT_EQ(idle.header.result, 1);
    ASSERT_EQ(idle.payload.size(), 256u);
    std::vector<uint8_t> expected(256, 0);
    expected[3] = expected[4] = expected[5] = expected[8] = 1; // COM4, COM5, COM6, COM9
    expected[6] = expected[7] = 1; // COM7, COM8 of the default card's multi-I/O card
    EXPECT_EQ(idle.payload, expected);

    // A number the wire cannot mean as a port.
    cardclient::Packet bad = ask(IPC_CMD_SET_COM_NUMBER, prefix(1, 2, {4, 0x80}));
    EXPECT_EQ(bad.header.result, 0);
    EXPECT_EQ(bad.header.error_code, IPC_ERR_PARAMETER);
    EXPECT_EQ(ask(IPC_CMD_GET_COM_NUMBER, prefix(1, 2)).payload, std::vector<uint8_t>{4});
}

} // namespace
