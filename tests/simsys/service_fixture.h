// The installed service beside the virtual card: the test installs cardsvc (on Linux with its
// own "install" verb; on Windows into the program folder and through the service manager,
// as the verb would, since each verb waits 10 s for the dispatcher under Wine), starts and
// stops it through the service manager, connects clients to its pipes and reads what it
// printed and logged.
#pragma once

#include "cardsim_fixture.h"
#include "client/card_client.h"
#include "protocol/ipc_packet.h"

#include <fstream>
#include <sstream>
#include <string>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace simsys {

inline const WCHAR kServiceName[] = TEXT("KARVO PCIE IO Expansion Control");
inline const char kProgramFolder[] = "C:\\Program Files (x86)\\KARVO\\IoExpansionCard";

// Where the built cardsvc runs from: on Windows its copy in the program folder.
inline std::string cardsvc_path() {
#ifdef _WIN32
    return std::string(kProgramFolder) + "\\cardsvc.exe";
#else
    return CARDSVC_PATH;
#endif
}

// Runs cardsvc with one verb, its console output thrown away; its exit code.
inline int run_cardsvc(const std::string& verb) {
    return testsupport::run_program({cardsvc_path(), verb}, "");
}

// Whether the service's console output is kept for service_output(): the stand-in's
// service manager keeps it in the machine root; a Windows service has no console, so what
// it prints there is lost, and service_output() gives its log instead.
#ifdef _WIN32
inline constexpr bool kServiceOutputKept = false;
#else
inline constexpr bool kServiceOutputKept = true;
#endif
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
        log_dir_ = testsupport::host_path(kProgramFolder);
#ifdef _WIN32
        ASSERT_TRUE(install_copy());
#else
        ASSERT_EQ(system(("mkdir -p '" + log_dir_ + "'").c_str()), 0);
        ASSERT_EQ(run_cardsvc("install"), 0);
#endif
    }
    void TearDown() override {
        control(SERVICE_CONTROL_STOP);
        reaches(SERVICE_STOPPED);
#ifdef _WIN32
        remove_service();
#endif
        CardsimTest::TearDown();
    }
#ifdef _WIN32
    // The built cardsvc.exe in the program folder, without the log of an earlier test,
    // installed as the "install" verb installs it, but started on demand only, so that it
    // runs when the test starts it.
    bool install_copy() {
        for (std::string part : {"C:\\Program Files (x86)\\KARVO", kProgramFolder})
            if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                return false;
        remove_service();
        DeleteFileA((std::string(kProgramFolder) + "\\pcie_io_card_log.txt").c_str());
        std::string image = cardsvc_path();
        EXPECT_TRUE(CopyFileA(CARDSVC_PATH, image.c_str(), FALSE)) << GetLastError();
        std::wstring quoted = L"\"" + std::wstring(image.begin(), image.end()) + L"\"";
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE svc =
            CreateServiceW(scm, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           quoted.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(svc, nullptr) << GetLastError();
        if (svc)
            CloseServiceHandle(svc);
        CloseServiceHandle(scm);
        return svc != nullptr;
    }
    // Stops (if running) and deletes the service of an earlier test or of this one.
    void remove_service() {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS)) {
            SERVICE_STATUS st{};
            ControlService(svc, SERVICE_CONTROL_STOP, &st);
            EXPECT_TRUE(reaches(SERVICE_STOPPED));
            DeleteService(svc);
            CloseServiceHandle(svc);
        }
        CloseServiceHandle(scm);
    }
#endif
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
    std::string log() const {
        return read_file(log_dir_ + "/pcie_io_card_log.txt");
    }
    // What the service printed (kServiceOutputKept); on Windows its log.
    std::string service_output() const {
#ifdef _WIN32
        return log();
#else
        return read_file(root_ + "/services/KARVO PCIE IO Expansion Control.out");
#endif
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
