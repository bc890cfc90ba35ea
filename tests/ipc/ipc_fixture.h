// The IPC server of the service on a fresh machine root, without the rest of the service:
// a service control object holding an IPC object whose connection, receive and send
// threads run, and helpers to look at its slots and its log.
#pragma once

#include "cardsvc/card/service_ctrl_obj.h"
#include "client/card_client.h"
#include "cardsvc/ipc/ipc_api.h"
#include "cardsvc/ipc/ipc_threads.h"
#include "cardsvc/card/log.h"
#include "support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ipctest {

// For clients started together: each waits for a slot to listen, longer than the
// protocol's client would; init_cmd and the request pipe are given the protocol's times.
inline cardclient::ConnectOptions patient() {
    cardclient::ConnectOptions o;
    o.send_pipe_wait_ms = 15000;
    return o;
}

inline std::string root_file(const std::string& name) {
    return std::string(std::getenv("WINSIM_ROOT")) + "/" + name;
}

inline void touch(const std::string& name) {
    std::ofstream(root_file(name)) << "x";
}

inline bool exists(const std::string& name) {
    return std::filesystem::exists(root_file(name));
}

inline std::vector<uint8_t> header_bytes(const ipc_header& h) {
    std::vector<uint8_t> b(kIpcHeaderSize);
    encode_ipc_header(h, b.data());
    return b;
}

class IpcServer : public testsupport::FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        // A log of this test alone (on Windows the program folder outlives the test).
        std::filesystem::create_directories(program_folder());
        std::filesystem::remove(log_path());
        init_log();
        ctrl_ = create_service_ctrl_obj();
        ASSERT_NE(ctrl_, nullptr);
        service_ctrl = ctrl_;
        ipc_ = create_ipc_api_obj();
        ASSERT_NE(ipc_, nullptr);
        ctrl_->main_ipc_io_obj = ipc_;
        ctrl_->init_state = 1;
        ASSERT_EQ(CreateAPIConnThd(ipc_), 0);
        ASSERT_EQ(CreateAPIRecvThd(ctrl_), 0);
        ASSERT_EQ(CreateAPISendThd(ctrl_), 0);
    }

    void TearDown() override {
        if (ipc_) {
            CloseIOConnThd(ipc_);
            CloseIORecvThd(ipc_);
            CloseIOSendThd(ipc_);
            destroy_ipc_api_obj(ipc_);
        }
        if (ctrl_) {
            service_ctrl = nullptr;
            destroy_service_ctrl_obj(ctrl_);
        }
        FreshRoot::TearDown();
    }

    int send_state(int slot) const { return ipc_->api_slot[slot].ipc_io_send_hd_state; }
    int recv_state(int slot) const { return ipc_->api_slot[slot].ipc_io_recv_hd_state; }
    bool in_use(int slot) const { return ipc_->api_in_use[slot] != 0; }
    uint32_t client_pid(int slot) const {
        uint32_t pid = 0;
        get_api_client_pid(ipc_, slot, &pid);
        return pid;
    }
    int slots_in_use() const {
        int n = 0;
        for (int i = 0; i < kApiSlotCount; ++i)
            n += in_use(i) ? 1 : 0;
        return n;
    }

    static std::string program_folder() {
        return testsupport::host_path("C:\\Program Files (x86)\\KARVO\\IoExpansionCard");
    }
    static std::string log_path() { return program_folder() + "/pcie_io_card_log.txt"; }

    std::string read_log() const {
        std::ifstream in(log_path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Whether the log holds a record of the IPC object with this section, call and message.
    bool logged(const std::string& section, const std::string& call,
                const std::string& message) const {
        // The log is a text file: its lines end in CR LF.
        std::string record = "File Name:\tIPC_API_OBJ\r\nSection:\t" + section + "\r\nCall:\t\t" +
                             call + "\r\nMessage:\t" + message + "\r\n";
        return read_log().find(record) != std::string::npos;
    }

    SERVICE_CTRL_OBJ* ctrl_ = nullptr;
    IPC_API_OBJ* ipc_ = nullptr;
};

} // namespace ipctest
