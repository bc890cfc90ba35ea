// The bus pages' client against the running service on the virtual card: its requests as
// the service answers them, and connections made with the client's own time-outs at the
// moments a property sheet is opened.
#include "bus_fixture.h"

#include <filesystem>
#include <fstream>

namespace {

using bustest::BusService;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST_F(BusService, TheClientsRequestsAsTheServiceAnswersThem) {
    boot();
    connect_bus();

    EXPECT_EQ(get_service_state(), 0);
    int32_t count = 0;
    ASSERT_EQ(get_pc_card_amount(&count), 0);
    EXPECT_EQ(count, 1);
    uint8_t card[kCardInfoSize] = {};
    ASSERT_EQ(get_pc_card_info(1, card), 0);
    EXPECT_EQ(card[0], 1);
    EXPECT_EQ(card[3], 7); // channel count
    EXPECT_EQ(card[20 + 5], 2);
    EXPECT_EQ(card[20 + 6], 3);
    uint8_t dio[kDioChannelInfoSize] = {};
    ASSERT_EQ(get_channel_info_dio(1, 5, dio), 0);
    EXPECT_EQ(dio[5], 3);          // banks
    EXPECT_EQ(dio[8 + 36 + 1], 2); // the second bank holds outputs
    EXPECT_EQ(dio[8 + 36 + 4], 1); // numbered from DO 1
    // A channel of another kind has another length.
    EXPECT_EQ(get_channel_info_dio(1, 6, dio), IPC_CLIENT_BAD_REPLY_LENGTH);
    uint8_t spi[kSpiChannelInfoSize] = {};
    ASSERT_EQ(get_channel_info_spi(1, 6, spi), 0);
    EXPECT_EQ(spi[5], 2);
    EXPECT_EQ(spi[12 + 3], 1);
    EXPECT_EQ(spi[24 + 3], 2);

    ASSERT_EQ(set_dio_one_io_output_init_state_by_index(3, 1), 0);
    uint8_t value = 0;
    ASSERT_EQ(get_dio_one_io_output_init_state_by_index(3, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(reg(bustest::kDioBase + bustest::kDioPowerUpState), 1u << (8 + 2));
    ASSERT_EQ(set_can_termination_by_index(2, 1), 0);
    ASSERT_EQ(get_can_termination_by_index(2, &value), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(get_can_termination_by_index(1, &value), 0);
    EXPECT_EQ(value, 0);
}

// Another application: connects, says so with the file named by args[0], and leaves when
// the file named by args[1] exists.
TEST_CHILD(other_client) {
    cardclient::Client c;
    if (c.open(simsys::patient_client()) != 0)
        return 10;
    std::ofstream(args[0]) << "x";
    if (!testsupport::wait_until([&] { return std::filesystem::exists(args[1]); }, 60000))
        return 11;
    c.close();
    return 0;
}

// A sheet opened right after the service started, right after another client connected,
// and right after one left, connects at its first attempt with the client's time-outs and
// has its first request answered.
TEST_F(BusService, ConnectsEveryTime) {
    start();
    ASSERT_TRUE(start_service()) << service_output();
    // The service has started when its pipes are there: a sheet opened earlier finds no
    // service, as the client's first step cannot wait for a pipe that does not exist.
    ASSERT_TRUE(testsupport::wait_until([] { return WaitNamedPipeW(kIpcSendPipeName, 1); }, 20000))
        << service_output();
    auto connect_and_ask = [&](const std::string& when) {
        CaptureStdout();
        int opened = open_service_pipes();
        int asked = get_service_state();
        close_service_pipes();
        std::string out = GetCapturedStdout();
        EXPECT_EQ(opened, 0) << when << "\n" << out;
        EXPECT_EQ(asked, 0) << when << "\n" << out;
    };
    connect_and_ask("right after the service started");

    for (int round = 0; round < 4; ++round) {
        std::string connected = root_ + "/connected-" + std::to_string(round);
        std::string leave = root_ + "/leave-" + std::to_string(round);
        pid_t other = testsupport::spawn_child("other_client", {connected, leave});
        ASSERT_TRUE(
            testsupport::wait_until([&] { return std::filesystem::exists(connected); }, 30000));
        connect_and_ask("round " + std::to_string(round) +
                        ", right after another client connected");
        std::ofstream(leave) << "x";
        ASSERT_EQ(testsupport::wait_child(other), 0);
        connect_and_ask("round " + std::to_string(round) + ", right after another client left");
    }
}

} // namespace
