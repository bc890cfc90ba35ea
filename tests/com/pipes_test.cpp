// The UART family through the installed service and its real pipes, with cardsim serving
// the default card: what a client sends reaches the card's registers and Windows' stores.
#include "client/card_client.h"
#include "platform/win32.h"
#include "protocol/ipc_packet.h"

#include "../simsys/cardsim_fixture.h"

#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::wait_until;

const WCHAR kServiceName[] = TEXT("KARVO PCIE IO Expansion Control");

int run_cardsvc(const char* verb) {
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        execl(CARDSVC_PATH, CARDSVC_PATH, verb, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DWORD service_state() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
    SERVICE_STATUS st{};
    if (!svc || !QueryServiceStatus(svc, &st))
        st.dwCurrentState = 0;
    if (svc)
        CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return st.dwCurrentState;
}

// Starts the service, or sends it a control when code is not 0.
bool service_call(DWORD code) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
    SERVICE_STATUS st{};
    bool ok = svc && (code ? ControlService(svc, code, &st) : StartServiceW(svc, 0, nullptr));
    if (svc)
        CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return ok;
}

std::vector<uint8_t> prefix(uint32_t card, uint8_t channel, std::vector<uint8_t> rest = {}) {
    std::vector<uint8_t> p(5);
    put_u32_le(p.data(), card);
    p[4] = channel;
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

class ComPipes : public simsys::CardsimTest {
  protected:
    void SetUp() override {
        CardsimTest::SetUp();
        std::string logs = root_ + "/drive_c/Program Files (x86)/KARVO/IoExpansionCard";
        ASSERT_EQ(system(("mkdir -p '" + logs + "'").c_str()), 0);
        ASSERT_EQ(run_cardsvc("install"), 0);
        start();
        ASSERT_TRUE(service_call(0));
        ASSERT_TRUE(wait_until([] { return service_state() == SERVICE_RUNNING; }, 30000));
        cardclient::ConnectOptions o;
        o.send_pipe_wait_ms = 15000;
        o.init_wait_ms = 5000;
        o.recv_pipe_wait_ms = 5000;
        ASSERT_EQ(client_.open(o), 0) << output_of_service();
        ASSERT_TRUE(wait_until(
            [&] {
                auto r = client_.request(0, IPC_CMD_GET_PC_CARD_AMOUNT, {}, 3000);
                return r && r->payload.size() == 4 && get_u32_le(r->payload.data()) > 0;
            },
            20000))
            << output_of_service();
    }
    void TearDown() override {
        client_.close();
        service_call(SERVICE_CONTROL_STOP);
        wait_until([] { return service_state() == SERVICE_STOPPED; }, 30000);
        CardsimTest::TearDown();
    }
    std::string output_of_service() const {
        std::ifstream f(root_ + "/services/KARVO PCIE IO Expansion Control.out");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    cardclient::Packet ask(uint8_t cmd, const std::vector<uint8_t>& payload) {
        auto r = client_.request(IPC_TYPE_UART, cmd, payload, 5000);
        EXPECT_TRUE(r.has_value()) << "cmd " << int(cmd);
        return r ? *r : cardclient::Packet{};
    }
    cardclient::Client client_;
};

TEST_F(ComPipes, SettingsNumbersAndIdleStatusThroughTheService) {
    // RS-485 on the first port: the direction control bit comes with it.
    cardclient::Packet set = ask(0x01, prefix(1, 1, {2, 0, 0, 0, 0, 0, 0, 1, 15, 3, 0, 2}));
    EXPECT_EQ(set.header.result, 1);
    EXPECT_EQ(set.header.data_len, 0u);
    std::vector<uint8_t> reg;
    ASSERT_EQ(ctl_->io_read(1, 0x0E, 1, &reg), "");
    EXPECT_EQ(reg, std::vector<uint8_t>{0x8C});
    ASSERT_EQ(ctl_->io_read(1, 0x03, 1, &reg), "");
    EXPECT_EQ(reg, std::vector<uint8_t>{0x1B});
    cardclient::Packet got = ask(0x02, prefix(1, 1));
    EXPECT_EQ(got.payload, (std::vector<uint8_t>{2, 0, 0, 1, 0, 0, 0, 1, 15, 3, 0, 2}));

    EXPECT_EQ(ask(0x04, prefix(1, 1)).payload, std::vector<uint8_t>{3});
    cardclient::Packet renamed = ask(0x03, prefix(1, 1, {3, 9}));
    EXPECT_EQ(renamed.header.result, 1);
    EXPECT_EQ(ask(0x04, prefix(1, 1)).payload, std::vector<uint8_t>{9});
    EXPECT_TRUE(wait_until(
        [&] {
            return output_of_service().find("Set COM:3 to COM:9 success\n") != std::string::npos;
        },
        5000))
        << output_of_service();
    char16_t target[64] = {};
    EXPECT_NE(QueryDosDeviceW(u"COM9", target, 64), 0u);
    EXPECT_EQ(std::u16string(target), u"\\Device\\KRVSerial0");

    cardclient::Packet idle = ask(0x05, {});
    EXPECT_EQ(idle.header.result, 1);
    ASSERT_EQ(idle.payload.size(), 256u);
    std::vector<uint8_t> expected(256, 0);
    expected[3] = expected[4] = expected[5] = expected[8] = 1; // COM4, COM5, COM6, COM9
    EXPECT_EQ(idle.payload, expected);

    // A number the wire cannot mean as a port.
    cardclient::Packet bad = ask(0x03, prefix(1, 2, {4, 0x80}));
    EXPECT_EQ(bad.header.result, 0);
    EXPECT_EQ(bad.header.error_code, IPC_ERR_PARAMETER);
    EXPECT_EQ(ask(0x04, prefix(1, 2)).payload, std::vector<uint8_t>{4});
}

} // namespace
