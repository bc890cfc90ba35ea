// The installed service with the virtual card: its start-up with and without the driver,
// the information commands over the real pipes, and its stop.
#include "client/card_client.h"
#include "protocol/ipc_packet.h"

#include "../simsys/service_fixture.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using cardclient::Packet;
using simsys::card_file;
using testsupport::wait_until;

// Runs the service as a process of its own and judges it from outside: by its replies to a client,
// its log, its console output and its state as a service. Where a card is needed, start() comes
// before start_service(), so that the driver is there when the service first looks; other cases
// leave start() out or call it late to hold the service in its wait. A reply may be absent, so it
// is tested before its fields are read. The last two cases work as a pair, one crashing on purpose
// in a process the other starts.
class Service : public simsys::ServiceTest {
  protected:
    size_t count(const std::string& text, const std::string& what) const {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

std::vector<uint8_t> card_index(uint32_t index) {
    std::vector<uint8_t> b(4);
    put_u32_le(b.data(), index);
    return b;
}

TEST_F(Service, InformationCommandsDescribeTheServiceAndItsCard) {
    start();
    ASSERT_TRUE(start_service());
    cardclient::Client c;
    connect(c);

    auto state = c.request(0, IPC_CMD_GET_SERVICE_STATE);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->header.result, 1);
    EXPECT_EQ(state->payload, std::vector<uint8_t>{0});

    auto version = c.request(0, IPC_CMD_GET_SERVICE_VERSION);
    ASSERT_TRUE(version);
    EXPECT_EQ(std::string(version->payload.begin(), version->payload.end()), "1.0.0.0");

    auto driver = c.request(0, IPC_CMD_GET_DRIVER_VERSION);
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->header.result, 1);
    EXPECT_GT(driver->payload.size(), 0u);
    EXPECT_EQ(std::find(driver->payload.begin(), driver->payload.end(), 0), driver->payload.end());

    auto amount = c.request(0, IPC_CMD_GET_PC_CARD_AMOUNT);
    ASSERT_TRUE(amount);
    ASSERT_EQ(amount->payload.size(), 4u);
    EXPECT_EQ(get_u32_le(amount->payload.data() + kCardAmountOffset), 1u);

    auto info = c.request(0, IPC_CMD_GET_CARD_INFO, card_index(1));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->header.result, 1);
    ASSERT_EQ(info->payload.size(), kCardInfoReplySize);
    EXPECT_EQ(info->payload[kCardInfoIndexOffset], 1);
    EXPECT_EQ(info->payload[kCardInfoChannelCountOffset], 7);
    const uint8_t types[7] = {0, 1, 1, 1, 1, 2, 3};
    const uint8_t* channel_types = info->payload.data() + kCardInfoChannelTypesOffset;
    const uint8_t* channel_numbers = info->payload.data() + kCardInfoChannelNumbersOffset;
    for (int j = 0; j < 7; ++j) {
        EXPECT_EQ(channel_types[j], types[j]) << "channel " << j;
        EXPECT_EQ(channel_numbers[j], j) << "channel " << j;
    }
    for (int j = 7; j < kCardInfoMaxChannels; ++j)
        EXPECT_EQ(channel_types[j] | channel_numbers[j], 0) << "channel " << j;

    struct Failure {
        uint32_t index;
        uint8_t error;
    };
    for (const Failure& f :
         {Failure{256, IPC_ERR_PARAMETER}, Failure{0x7FFFFFFF, IPC_ERR_PARAMETER},
          Failure{2, IPC_ERR_CARD_NOT_FOUND}, Failure{0, IPC_ERR_CARD_NOT_FOUND}}) {
        auto r = c.request(0, IPC_CMD_GET_CARD_INFO, card_index(f.index));
        ASSERT_TRUE(r) << f.index;
        EXPECT_EQ(r->header.result, 0) << f.index;
        EXPECT_EQ(r->header.error_code, f.error) << f.index;
        EXPECT_EQ(r->payload, std::vector<uint8_t>(148, 0)) << f.index;
    }

    // A rescan lists the card again under the same index.
    auto rescan = c.request(0, IPC_CMD_RESCAN_CARDS, {}, 10000);
    ASSERT_TRUE(rescan);
    EXPECT_EQ(rescan->header.result, 1);
    EXPECT_EQ(rescan->header.data_len, 0u);
    auto again = c.request(0, IPC_CMD_GET_CARD_INFO, card_index(1));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload, info->payload);
}

TEST_F(Service, RescanWhileAnotherClientUsesTheCardServesBoth) {
    start();
    ASSERT_TRUE(start_service());
    cardclient::Client user, scanner;
    connect(user);
    connect(scanner);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, good{0};
    std::thread t([&] {
        while (!stop) {
            auto r = user.request(0, IPC_CMD_GET_CARD_INFO, card_index(1), 10000);
            if (!r || r->payload.size() != kCardInfoReplySize)
                ++bad;
            else if (r->header.result == 1 && r->payload[kCardInfoChannelCountOffset] == 7)
                ++good;
            else if (r->header.error_code != IPC_ERR_CARD_NOT_FOUND)
                ++bad; // between release and discovery the card is simply not there
        }
    });
    for (int i = 0; i < 3; ++i) {
        auto r = scanner.request(0, IPC_CMD_RESCAN_CARDS, {}, 10000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header.result, 1);
    }
    stop = true;
    t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(good, 0);
}

TEST_F(Service, WithoutTheDriverItWaitsWithoutPipesAndStartsWhenTheDriverComes) {
    ASSERT_TRUE(start_service());
    const std::string record =
        "Call:\t\tDRIVER_OBJ/OpenDriverHandle\r\nMessage:\tOpen Handle fail :2\r\n";
    ASSERT_TRUE(wait_until([&] { return count(log(), record) >= 5; }, 10000)) << log();
    EXPECT_FALSE(WaitNamedPipeW(kIpcSendPipeName, 100));
    // File not found means that no such pipe exists; a pipe with all its instances busy would give
    // a timeout instead.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    start();
    cardclient::Client c;
    connect(c);
    auto state = c.request(0, IPC_CMD_GET_SERVICE_STATE);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->header.result, 1);
}

TEST_F(Service, StopDuringTheDriverWaitEndsTheService) {
    ASSERT_TRUE(start_service());
    // The first record of a failed open marks the service as inside its wait; a stop sent earlier
    // could meet it still starting up.
    ASSERT_TRUE(wait_until(
        [&] { return log().find("DRIVER_OBJ/OpenDriverHandle") != std::string::npos; }, 10000));
    control(SERVICE_CONTROL_STOP);
    EXPECT_TRUE(reaches(SERVICE_STOPPED, 5000)) << service_output();
}

TEST_F(Service, StopWithClientsConnectedClosesTheirPipes) {
    start();
    ASSERT_TRUE(start_service());
    cardclient::Client a, b;
    connect(a);
    connect(b);
    control(SERVICE_CONTROL_STOP);
    EXPECT_TRUE(reaches(SERVICE_STOPPED, 10000)) << service_output();
    EXPECT_TRUE(wait_until([&] { return a.read_error() != 0 && b.read_error() != 0; }, 10000));
    // Each of the three threads ended by its own way out, and said so in the log.
    std::string records = log();
    for (const char* thread : {"_ipc_io_conn_thd", "_ipc_api_recv_thd", "_ipc_api_send_thd"})
        EXPECT_NE(records.find(std::string("Section:\tCloseIOConnThd\r\nCall:\t\t") + thread +
                               "\r\nMessage:\tThread exit\r\n"),
                  std::string::npos)
            << thread;
    if (!simsys::kServiceOutputKept)
        return; // a Windows service's console output is lost
    std::string out = service_output();
    EXPECT_NE(out.find("IPC_API_OBJ/_ipc_io_conn_thd , exit\n"), std::string::npos) << out;
    EXPECT_NE(out.find("IPC_API_OBJ/_ipc_api_recv_thd , exit\n"), std::string::npos) << out;
    EXPECT_NE(out.find("IPC_API_OBJ/_ipc_api_send_thd , exit\n"), std::string::npos) << out;
}

// A second service from the same image on the machine would split the clients between two
// sets of pipes: it refuses to start, and every client is the first one's.
TEST_F(Service, ASecondServiceFromTheSameImageRefusesToStart) {
    start();
    ASSERT_TRUE(start_service());
    cardclient::Client first;
    connect(first);

    const WCHAR second_name[] = TEXT("KARVO PCIE IO Expansion Control 2");
    std::string image = simsys::cardsvc_path();
    std::basic_string<WCHAR> quoted(1, '"');
    quoted.append(image.begin(), image.end());
    quoted.push_back('"');
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE second =
        CreateServiceW(scm, second_name, second_name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr,
                       nullptr, nullptr, nullptr);
    ASSERT_NE(second, nullptr) << GetLastError();
    EXPECT_TRUE(StartServiceW(second, 0, nullptr)) << GetLastError();
    SERVICE_STATUS st{};
    EXPECT_TRUE(wait_until(
        [&] { return QueryServiceStatus(second, &st) && st.dwCurrentState == SERVICE_STOPPED; },
        10000))
        << st.dwCurrentState;
    EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    DeleteService(second);
    CloseServiceHandle(second);
    CloseServiceHandle(scm);
    if (simsys::kServiceOutputKept) {
        std::string out = read_file(root_ + "/services/KARVO PCIE IO Expansion Control 2.out");
        EXPECT_NE(out.find("#ERROR : another io expansion service is running on this machine, "
                           "this one does not start\n"),
                  std::string::npos)
            << out;
    }

    // Every client that connects now is served, by the first service.
    for (int i = 0; i < 8; ++i) {
        cardclient::Client c;
        ASSERT_EQ(c.open(simsys::patient_client()), 0) << i;
        auto amount = c.request(0, IPC_CMD_GET_PC_CARD_AMOUNT);
        ASSERT_TRUE(amount.has_value()) << i;
        EXPECT_EQ(amount->header.result, 1);
    }
    EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_RUNNING));
}

} // namespace

namespace {

// Ten bytes without padding: card at 0, channel at 4, bank at 5, value at 6. Card 1, channel 5,
// bank 0 and value 0x0F give 1 0 0 0 5 0 15 0 0 0.
std::vector<uint8_t> bank_request(uint32_t card, int8_t channel, int8_t bank, uint32_t value) {
    std::vector<uint8_t> b(10);
    put_u32_le(b.data(), card);
    b[4] = static_cast<uint8_t>(channel);
    b[5] = static_cast<uint8_t>(bank);
    put_u32_le(b.data() + 6, value);
    return b;
}

// The families' commands are dispatched like the information commands: a DIO set and get
// travel from the client through the service to the card's DIO block and back.
TEST_F(Service, DioCommandsTravelThroughThePipesToTheCard) {
    start();
    ASSERT_TRUE(start_service());
    cardclient::Client c;
    connect(c);

    auto set =
        c.request(IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_BANK_INVERT, bank_request(1, 5, 0, 0x0F));
    ASSERT_TRUE(set);
    EXPECT_EQ(set->header.result, 1);
    EXPECT_EQ(set->header.data_len, 0u);

    auto get = c.request(IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_BANK_INVERT, bank_request(1, 5, 0, 0));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->header.result, 1);
    ASSERT_EQ(get->payload.size(), 4u);
    EXPECT_EQ(get_u32_le(get->payload.data()), 0x0Fu);

    auto missing =
        c.request(IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_BANK_INVERT, bank_request(1, 9, 0, 0));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->header.result, 0);
    EXPECT_EQ(missing->header.error_code, IPC_ERR_CHANNEL_NOT_FOUND);
    EXPECT_EQ(missing->payload, std::vector<uint8_t>(4, 0));
}

#ifndef _WIN32
// The guardian process that stops what a crashed test left running is the Linux test
// support's (a subreaper); on Windows nothing of the kind is there to be tested.

// Run only by the test below, in a test process of its own: the daemons are running when
// the test crashes, and their ids go to the file named by CRASHED_TEST_PIDS.
TEST_F(Service, DISABLED_CrashesWithItsDaemonsRunning) {
    start();
    ASSERT_TRUE(start_service());
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE svc = OpenServiceW(scm, simsys::kServiceName, SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp),
                                     sizeof sp, &needed));
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    // The ids must be in the file before abort(), which runs no destructors; the temporary stream
    // is flushed and closed when this statement ends.
    std::ofstream(std::getenv("CRASHED_TEST_PIDS")) << pid_ << " " << sp.dwProcessId << std::endl;
    std::abort();
}

TEST(CrashedTest, LeavesNoDaemonRunning) {
    char pids_file[] = "/tmp/crashed-test-pids-XXXXXX";
    int fd = mkstemp(pids_file);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("CRASHED_TEST_PIDS", pids_file, 1);
    pid_t run = fork();
    if (run == 0) {
        int null_fd = ::open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        // A fresh run of this same program, since a forked copy would carry on with the parent's
        // test state. The DISABLED_ case needs both arguments: the filter picks it and the second
        // flag permits it.
        execl("/proc/self/exe", "/proc/self/exe",
              "--gtest_filter=Service.DISABLED_CrashesWithItsDaemonsRunning",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        // Reached only if execl() fails; 127 then fails the status check below.
        _exit(127);
    }
    // 128 + 6 on Linux: a failed assertion would end the run with another status, so this shows
    // that it got as far as abort().
    EXPECT_EQ(testsupport::wait_child(run, 60000), 128 + SIGABRT);
    pid_t cardsim = 0, service = 0;
    std::ifstream(pids_file) >> cardsim >> service;
    unlink(pids_file);
    // The ids stay 0 if the file is empty. Going on would be wrong, since kill(0, 0) addresses the
    // caller's own process group and succeeds.
    ASSERT_GT(cardsim, 0);
    ASSERT_GT(service, 0);
    // Signal 0 only asks whether the process exists. ESRCH is required because EPERM would mean it
    // is still there; a zombie still exists too, so the daemons must also have been reaped.
    for (pid_t pid : {cardsim, service})
        EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0 && errno == ESRCH; }, 10000))
            << "process " << pid << " still runs";
}
#endif

} // namespace
