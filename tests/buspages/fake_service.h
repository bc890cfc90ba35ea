// A service of the test's own on the service's two pipes: it takes one client, sends it
// init_cmd and heartbeats like cardsvc, records every request and answers each with what
// the test says, when the test says, so that a test can send the client what the real
// service never would (a short reply, a late one, an event packet, an oversized packet).
#pragma once

#include "platform/win32.h"
#include "protocol/ipc_packet.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bustest {

struct Request {
    ipc_header header;
    std::vector<uint8_t> payload;
};

// What the service sends for one request: packets and how long after the request.
struct Answer {
    std::vector<std::vector<uint8_t>> packets;
    int delay_ms = 0;
};

inline std::vector<uint8_t> packet(uint8_t type, uint8_t cmd, uint8_t seq,
                                   const std::vector<uint8_t>& payload, uint8_t result = 1,
                                   uint8_t error = 0) {
    std::vector<uint8_t> b(kIpcHeaderSize);
    ipc_header h = make_ipc_header(type, cmd, seq, static_cast<uint32_t>(payload.size()));
    h.result = result;
    h.error_code = error;
    encode_ipc_header(h, b.data());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The reply a request gets from a service that answers as told: its type, cmd and seq.
inline std::vector<uint8_t> reply_to(const Request& r, const std::vector<uint8_t>& payload,
                                     uint8_t result = 1, uint8_t error = 0) {
    return packet(r.header.type, r.header.cmd, r.header.seq, payload, result, error);
}

class FakeService {
  public:
    using Script = std::function<Answer(const Request&)>;

    explicit FakeService(Script script, bool send_init = true)
        : script_(std::move(script)), send_init_(send_init) {
        out_ = make_pipe(kIpcSendPipeName);
        in_ = make_pipe(kIpcRecvPipeName);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeService() {
        stop_ = true;
        thread_.join();
        CloseHandle(out_);
        CloseHandle(in_);
    }

    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    // Bytes sent to the client now, outside any reply.
    void push(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> g(lock_);
        pending_.push_back({std::chrono::steady_clock::now(), bytes});
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };

    static HANDLE make_pipe(const WCHAR* name) {
        return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, 1,
                                kIpcPipeBufferSize, kIpcPipeBufferSize, 10, nullptr);
    }
    static bool connected(HANDLE pipe) {
        return !ConnectNamedPipe(pipe, nullptr) && GetLastError() == ERROR_PIPE_CONNECTED;
    }
    // Writes everything, as far as the client reads, and follows where the packets of the
    // stream end.
    void write_all(const std::vector<uint8_t>& bytes) {
        follow_packets(bytes);
        size_t at = 0;
        while (at < bytes.size() && !stop_) {
            DWORD n = 0;
            if (!WriteFile(out_, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &n,
                           nullptr))
                return;
            at += n;
            if (n == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void follow_packets(const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes) {
            if (owed_ > 0) {
                --owed_;
                continue;
            }
            header_.push_back(b);
            if (header_.size() == kIpcHeaderSize) {
                // A header out of sync has no payload to the client: it reads on after it.
                owed_ = ipc_header_sync_ok(header_.data())
                            ? decode_ipc_header(header_.data()).data_len
                            : 0;
                header_.clear();
            }
        }
    }

    void run() {
        bool client = false;
        Clock::time_point next_heartbeat = Clock::now();
        uint8_t heartbeat_seq = 0;
        std::vector<uint8_t> in;
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!client) {
                client = connected(out_);
                if (client && send_init_)
                    write_all(packet(IPC_TYPE_INFORMATION, IPC_CMD_INIT, 0, {}));
                continue;
            }
            // As the service, a heartbeat goes out only between whole packets, never inside
            // one pushed in pieces.
            if (send_init_ && Clock::now() >= next_heartbeat && header_.empty() && owed_ == 0) {
                write_all(packet(IPC_TYPE_INFORMATION, IPC_CMD_HEARTBEAT, heartbeat_seq++, {}));
                next_heartbeat = Clock::now() + std::chrono::milliseconds(100);
            }
            connected(in_);
            uint8_t buffer[4096];
            DWORD n = 0;
            if (ReadFile(in_, buffer, sizeof buffer, &n, nullptr) && n > 0)
                in.insert(in.end(), buffer, buffer + n);
            while (in.size() >= kIpcHeaderSize) {
                ipc_header h = decode_ipc_header(in.data());
                if (in.size() < kIpcHeaderSize + h.data_len)
                    break;
                Request r{h, std::vector<uint8_t>(in.begin() + kIpcHeaderSize,
                                                  in.begin() + kIpcHeaderSize + h.data_len)};
                in.erase(in.begin(), in.begin() + kIpcHeaderSize + h.data_len);
                Answer a = script_(r);
                std::lock_guard<std::mutex> g(lock_);
                requests_.push_back(r);
                for (auto& p : a.packets)
                    pending_.push_back(
                        {Clock::now() + std::chrono::milliseconds(a.delay_ms), std::move(p)});
            }
            std::vector<std::vector<uint8_t>> due;
            {
                std::lock_guard<std::mutex> g(lock_);
                for (auto it = pending_.begin(); it != pending_.end();) {
                    if (it->due <= Clock::now()) {
                        due.push_back(std::move(it->bytes));
                        it = pending_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            for (auto& b : due)
                write_all(b);
        }
    }

    Script script_;
    bool send_init_;
    HANDLE out_ = INVALID_HANDLE_VALUE;
    HANDLE in_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<Request> requests_;
    std::vector<Pending> pending_;
    // Where the stream stands in its last packet: the header's bytes so far, then the
    // payload bytes still owed (the service thread's own).
    std::vector<uint8_t> header_;
    size_t owed_ = 0;
    std::thread thread_;
};

} // namespace bustest
