// A client of the service's pipe protocol for tests and tools: the connection handshake,
// requests and their replies, and the packets the service sends on its own (init_cmd,
// heartbeats, event packets), kept in the order they arrived.
#pragma once

#include "platform/win32.h"
#include "protocol/ipc_packet.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace cardclient {

struct Packet {
    ipc_header header;
    std::vector<uint8_t> payload;
    std::chrono::steady_clock::time_point arrived;
};

// Results of open(), as the protocol's clients report them.
constexpr int CONNECT_OK = 0;
constexpr int SEND_PIPE_UNAVAILABLE = -2;
constexpr int RECV_PIPE_UNAVAILABLE = -3;
constexpr int SEND_PIPE_OPEN_FAILED = -4;
constexpr int RECV_PIPE_OPEN_FAILED = -5;
constexpr int NO_INIT_CMD = -6;
constexpr int RECEIVER_FAILED = -8;
// Results of a write.
constexpr int NOT_CONNECTED = -42;

// The protocol's own time-outs by default. A client that is thrown off (or gets no init_cmd
// in time) fails as the protocol's clients do: it never tries again on its own.
struct ConnectOptions {
    // How long to keep trying for a listening outgoing pipe of the service; tests of a
    // service that is still starting wait longer.
    DWORD send_pipe_wait_ms = 100;
    DWORD init_wait_ms = 1000;
    DWORD recv_pipe_wait_ms = 1000;
};

// Packets the service sends without a request.
bool is_unsolicited(const ipc_header& header);

class Client {
  public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Leaves as close() does.
    ~Client();

    // The handshake: the service's outgoing pipe, its init_cmd, then the request pipe.
    // A failed attempt leaves nothing open.
    int open(const ConnectOptions& options = {});
    bool is_open() const { return recv_hd_ != nullptr; }
    // Milliseconds from opening the service's outgoing pipe to the arrival of init_cmd, in
    // the last open() that got it; -1 otherwise.
    double init_ms() const { return init_ms_; }

    // The next seq of a type (each type counts on its own and wraps at 256).
    uint8_t next_seq(uint8_t type);
    // Sends a request with the type's next seq; 0 or the Win32 error of the write.
    int send_request(uint8_t type, uint8_t cmd, const std::vector<uint8_t>& payload = {},
                     uint8_t* seq_out = nullptr);
    // Any bytes, in one write: for packets the protocol does not allow.
    int send_raw(const std::vector<uint8_t>& bytes);

    // The first packet received that matches, taken out of the queue; nullopt on time-out.
    std::optional<Packet> wait_packet(const std::function<bool(const Packet&)>& match,
                                      DWORD timeout_ms);
    // The reply of a type and cmd (with the given seq, unless it is a heartbeat).
    std::optional<Packet> wait_reply(uint8_t type, uint8_t cmd, uint8_t seq, DWORD timeout_ms);
    // Sends a request and waits for its reply.
    std::optional<Packet> request(uint8_t type, uint8_t cmd,
                                  const std::vector<uint8_t>& payload = {},
                                  DWORD timeout_ms = 1000);
    // The packets that came without a request, oldest first, taken out of the queue.
    std::vector<Packet> take_unsolicited();
    // Everything received and not yet taken, oldest first, left in the queue.
    std::vector<Packet> received() const;
    // Headers with bad sync bytes skipped so far.
    int bad_headers() const { return bad_headers_; }
    // The Win32 error that ended reading (0 while reading).
    DWORD read_error() const { return read_error_; }

    // Asks the service to free the slot; no reply comes.
    int shutdown_dll();
    // shutdown_dll, 100 ms for the service to read it, then both pipes closed.
    void close();
    // Both pipes closed without a word to the service, as when a client dies.
    void abandon();

  private:
    void receive_loop();
    bool read_some(uint8_t* buffer, DWORD size, DWORD* got);
    void stop_receiver();
    void close_handles();
    int write_bytes(const uint8_t* bytes, DWORD size);

    HANDLE recv_hd_ = nullptr; // the service's outgoing pipe
    HANDLE send_hd_ = nullptr; // the request pipe
    HANDLE stop_hd_ = nullptr; // manual-reset: tells the receiver to end
    HANDLE read_hd_ = nullptr; // the receiver's read's event
    std::thread receiver_;
    std::atomic<DWORD> read_error_{0};
    std::atomic<int> bad_headers_{0};
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<Packet> queue_;
    std::chrono::steady_clock::time_point init_at_; // under lock_
    double init_ms_ = -1;
    std::mutex write_lock_;
    uint32_t seq_[kIpcTypeCount] = {};
};

} // namespace cardclient
