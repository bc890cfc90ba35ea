// The installed service beside the virtual card: the test installs cardsvc with its own
// "install" verb, starts and stops it through the service manager, connects clients to its
// pipes and reads what it printed and logged.
#pragma once

#include "cardsim_fixture.h"
#include "client/card_client.h"
#include "protocol/ipc_packet.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace simsys {

inline const WCHAR kServiceName[] = TEXT("KARVO PCIE IO Expansion Control");

// Runs the built cardsvc with one verb, its console output thrown away; its exit code.
inline int run_cardsvc(const std::string& verb) {
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        execl(CARDSVC_PATH, CARDSVC_PATH, verb.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connection options for a client of a service that may still be starting.
inline cardclient::ConnectOptions patient_client() {
    cardclient::ConnectOptions o;
    o.send_pipe_wait_ms = 15000;
    o.init_wait_ms = 1000;
    o.recv_pipe_wait_ms = 1000;
    return o;
}

class ServiceTest : public CardsimTest {
  protected:
    void SetUp() override {
        CardsimTest::SetUp();
        log_dir_ = root_ + "/drive_c/Program Files (x86)/KARVO/IoExpansionCard";
        ASSERT_EQ(system(("mkdir -p '" + log_dir_ + "'").c_str()), 0);
        ASSERT_EQ(run_cardsvc("install"), 0);
    }
    void TearDown() override {
        control(SERVICE_CONTROL_STOP);
        reaches(SERVICE_STOPPED);
        CardsimTest::TearDown();
    }
    bool start_service() {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
        bool ok = svc && StartServiceW(svc, 0, nullptr);
        if (svc)
            CloseServiceHandle(svc);
        CloseServiceHandle(scm);
        return ok && reaches(SERVICE_RUNNING);
    }
    void control(DWORD code) {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS)) {
            SERVICE_STATUS st{};
            ControlService(svc, code, &st);
            CloseServiceHandle(svc);
        }
        CloseServiceHandle(scm);
    }
    DWORD state() {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_QUERY_STATUS);
        SERVICE_STATUS st{};
        if (!svc || !QueryServiceStatus(svc, &st))
            st.dwCurrentState = 0;
        if (svc)
            CloseServiceHandle(svc);
        CloseServiceHandle(scm);
        return st.dwCurrentState;
    }
    bool reaches(DWORD wanted, int deadline_ms = 30000) {
        return testsupport::wait_until([&] { return state() == wanted; }, deadline_ms);
    }
    std::string read_file(const std::string& path) const {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string log() const { return read_file(log_dir_ + "/pcie_io_card_log.txt"); }
    std::string service_output() const {
        return read_file(root_ + "/services/KARVO PCIE IO Expansion Control.out");
    }
    // A connected client once the service has listed its cards.
    void connect(cardclient::Client& c) {
        ASSERT_EQ(c.open(patient_client()), 0) << service_output();
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                auto r = c.request(0, IPC_CMD_GET_PC_CARD_AMOUNT, {}, 3000);
                return r && r->payload.size() == 4 && get_u32_le(r->payload.data()) > 0;
            },
            20000))
            << service_output();
    }
    std::string log_dir_;
};

} // namespace simsys
