/*
 * Connects a client to the service over two named pipes and hands arriving packets to whoever
 * waits for them. open() takes the pipe the service writes, starts a receiver thread on it, waits
 * for init_cmd and only then opens the request pipe. The thread cuts the byte stream into packets
 * and appends them to queue_ under lock_; wait_packet() takes them out by predicate, and
 * wait_reply() and request() build on it. Writes, the seq counters and the closing of handles
 * share write_lock_. The receiver is joined before its handles are closed.
 */
#include "client/card_client.h"

#include <chrono>

namespace cardclient {

namespace {

// Long sessions (benchmarks) receive ten heartbeats a second; the oldest packets go first.
constexpr size_t kQueueLimit = 4096;

using steady = std::chrono::steady_clock;

// How much the receiver asks for in one read: a pass of the service may write several
// packets (replies, heartbeats, event packets) that are all taken at once.
constexpr DWORD kReadChunk = 4096;

HANDLE open_pipe(const WCHAR* name, DWORD flags) {
    HANDLE hd = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    // Turned into null because the members and is_open() test handles against nullptr.
    return hd == INVALID_HANDLE_VALUE ? nullptr : hd;
}

// Waits for a listening instance and opens it, retrying until the deadline: another client
// may take the instance between the wait and the open.
HANDLE wait_and_open(const WCHAR* name, DWORD flags, DWORD wait_ms, bool* seen) {
    steady::time_point end = steady::now() + std::chrono::milliseconds(wait_ms);
    *seen = false;
    for (;;) {
        // Past the deadline the difference is negative and wraps to a huge DWORD; the check below
        // replaces it with 0.
        DWORD left = static_cast<DWORD>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count());
        if (steady::now() >= end)
            left = 0;
        // Waits in slices of at most 100 ms: 250 ms left waits 100, 40 left waits 40. With 0 left
        // it passes 1, since 0 would ask for the pipe's default time-out.
        if (WaitNamedPipeW(name, left > 100 ? 100 : (left == 0 ? 1 : left))) {
            *seen = true;
            if (HANDLE hd = open_pipe(name, flags))
                return hd;
        }
        // Tested after the attempt, so even a wait_ms of 0 tries once.
        if (steady::now() >= end)
            return nullptr;
        // WaitNamedPipeW returns at once when no pipe of that name exists; without the pause the
        // loop would spin.
        Sleep(10);
    }
}

} // namespace

bool is_unsolicited(const ipc_header& h) {
    // A heartbeat counts as unsolicited even when it answers a request, so take_unsolicited() can
    // take one that wait_reply() is waiting for.
    if (h.type == IPC_TYPE_INFORMATION)
        return h.cmd == IPC_CMD_HEARTBEAT || h.cmd == IPC_CMD_INIT;
    if (h.type == IPC_TYPE_DIO)
        return h.cmd == IPC_CMD_SEND_DIO_EVENT_CALLBACK_FUNCTION_BY_INDEX;
    if (h.type == IPC_TYPE_SPI)
        return h.cmd == IPC_CMD_CAN_SEND_DATA_FINISH || h.cmd == IPC_CMD_CAN_RECV_DATA ||
               h.cmd == IPC_CMD_SEND_CAN_EVENT_CALLBACK_FUNCTION_BY_INDEX;
    return false;
}

Client::~Client() {
    close();
}

int Client::open(const ConnectOptions& options) {
    if (is_open())
        return CONNECT_OK;
    init_ms_ = -1;
    bool seen = false;
    // Overlapped, so that the receiver waits on the pipe and its stop event at once.
    recv_hd_ =
        wait_and_open(kIpcSendPipeName, FILE_FLAG_OVERLAPPED, options.send_pipe_wait_ms, &seen);
    if (!recv_hd_)
        return seen ? SEND_PIPE_OPEN_FAILED : SEND_PIPE_UNAVAILABLE;
    steady::time_point opened = steady::now();
    read_error_ = 0;
    bad_headers_ = 0;
    {
        // Packets of an earlier connection must go, or an old init_cmd could satisfy the wait
        // below.
        std::lock_guard<std::mutex> g(lock_);
        queue_.clear();
    }
    stop_hd_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    read_hd_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_hd_ || !read_hd_) {
        close_handles();
        return RECEIVER_FAILED;
    }
    // std::thread throws when it cannot start; there is then nothing to join, and closing the
    // handles is enough.
    try {
        receiver_ = std::thread([this] { receive_loop(); });
    } catch (...) {
        close_handles();
        return RECEIVER_FAILED;
    }
    // Like the protocol's own clients, a client thrown off before init_cmd does not try
    // again: the service must not throw it off.
    std::optional<Packet> init = wait_packet(
        [](const Packet& p) {
            return p.header.type == IPC_TYPE_INFORMATION && p.header.cmd == IPC_CMD_INIT;
        },
        options.init_wait_ms);
    if (!init) {
        abandon();
        return NO_INIT_CMD;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        init_ms_ = std::chrono::duration<double, std::milli>(init_at_ - opened).count();
    }
    Sleep(100);
    // Resets seen, so the result below speaks of the request pipe alone.
    send_hd_ = wait_and_open(kIpcRecvPipeName, 0, options.recv_pipe_wait_ms, &seen);
    if (!send_hd_) {
        abandon();
        return seen ? RECV_PIPE_OPEN_FAILED : RECV_PIPE_UNAVAILABLE;
    }
    return CONNECT_OK;
}

uint8_t Client::next_seq(uint8_t type) {
    // Keeps the index inside seq_; a request of an unknown type is still sent, with seq 0.
    if (type >= kIpcTypeCount)
        return 0;
    std::lock_guard<std::mutex> g(write_lock_);
    // The counter is wider than the seq, and the cast wraps it: after 255 comes 0.
    return static_cast<uint8_t>(seq_[type]++);
}

int Client::write_bytes(const uint8_t* bytes, DWORD size) {
    std::lock_guard<std::mutex> g(write_lock_);
    if (!send_hd_)
        return NOT_CONNECTED;
    DWORD written = 0;
    if (!WriteFile(send_hd_, bytes, size, &written, nullptr))
        return static_cast<int>(GetLastError());
    return 0;
}

int Client::send_request(uint8_t type, uint8_t cmd, const std::vector<uint8_t>& payload,
                         uint8_t* seq_out) {
    // next_seq() releases write_lock_ before write_bytes() takes it; the mutex is not recursive,
    // so it must not be held across both. The seq is used up even if the write fails.
    uint8_t seq = next_seq(type);
    if (seq_out)
        *seq_out = seq;
    std::vector<uint8_t> bytes(kIpcHeaderSize + payload.size());
    encode_ipc_header(make_ipc_header(type, cmd, seq, static_cast<uint32_t>(payload.size())),
                      bytes.data());
    std::copy(payload.begin(), payload.end(), bytes.begin() + kIpcHeaderSize);
    return write_bytes(bytes.data(), static_cast<DWORD>(bytes.size()));
}

int Client::send_raw(const std::vector<uint8_t>& bytes) {
    return write_bytes(bytes.data(), static_cast<DWORD>(bytes.size()));
}

std::optional<Packet> Client::wait_packet(const std::function<bool(const Packet&)>& match,
                                          DWORD timeout_ms) {
    // match runs with lock_ held, so it must not call a method that takes lock_, such as
    // received().
    std::unique_lock<std::mutex> g(lock_);
    // Fixed once, so packets that do not match cannot extend the wait.
    steady::time_point end = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (match(*it)) {
                Packet p = std::move(*it);
                queue_.erase(it);
                return p;
            }
        }
        // Releases lock_ while waiting, which lets the receiver append. Each wake-up, spurious or
        // not, scans the whole queue again.
        if (arrived_.wait_until(g, end) == std::cv_status::timeout) {
            // One last look: a packet may have come with the time-out.
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (match(*it)) {
                    Packet p = std::move(*it);
                    queue_.erase(it);
                    return p;
                }
            }
            return std::nullopt;
        }
    }
}

std::optional<Packet> Client::wait_reply(uint8_t type, uint8_t cmd, uint8_t seq, DWORD timeout_ms) {
    bool any_seq = type == IPC_TYPE_INFORMATION && cmd == IPC_CMD_HEARTBEAT;
    return wait_packet(
        [&](const Packet& p) {
            return p.header.type == type && p.header.cmd == cmd && (any_seq || p.header.seq == seq);
        },
        timeout_ms);
}

std::optional<Packet> Client::request(uint8_t type, uint8_t cmd,
                                      const std::vector<uint8_t>& payload, DWORD timeout_ms) {
    uint8_t seq = 0;
    // A failed write gives nullopt at once, the same result as a time-out.
    if (send_request(type, cmd, payload, &seq) != 0)
        return std::nullopt;
    return wait_reply(type, cmd, seq, timeout_ms);
}

std::vector<Packet> Client::take_unsolicited() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Packet> out;
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (is_unsolicited(it->header)) {
            out.push_back(std::move(*it));
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

std::vector<Packet> Client::received() const {
    std::lock_guard<std::mutex> g(lock_);
    return std::vector<Packet>(queue_.begin(), queue_.end());
}

int Client::shutdown_dll() {
    return send_request(IPC_TYPE_INFORMATION, IPC_CMD_SHUTDOWN_DLL);
}

void Client::close() {
    if (!is_open())
        return;
    if (send_hd_) {
        shutdown_dll();
        Sleep(100);
    }
    abandon();
}

void Client::abandon() {
    // The receiver uses the pipe and both events until it is joined, so this order must stay.
    stop_receiver();
    close_handles();
}

void Client::stop_receiver() {
    if (stop_hd_)
        SetEvent(stop_hd_);
    // Must not run on the receiver thread itself, which cannot join itself.
    if (receiver_.joinable())
        receiver_.join();
}

void Client::close_handles() {
    // Keeps a handle from being closed in the middle of a write; a later write finds null and
    // returns NOT_CONNECTED.
    std::lock_guard<std::mutex> g(write_lock_);
    for (HANDLE* hd : {&send_hd_, &recv_hd_, &stop_hd_, &read_hd_}) {
        if (*hd)
            CloseHandle(*hd);
        *hd = nullptr;
    }
}

// Reads what the pipe has, up to `size` bytes, waiting for the first of them as long as it
// takes: true with *got bytes; false when the receiver is told to stop or the read fails
// (its error then in read_error_). No read is left pending.
bool Client::read_some(uint8_t* buffer, DWORD size, DWORD* got) {
    *got = 0;
    OVERLAPPED ov = {};
    ov.hEvent = read_hd_;
    DWORD woke = WAIT_OBJECT_0 + 1;
    if (!ReadFile(recv_hd_, buffer, size, nullptr, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) {
            read_error_ = GetLastError();
            return false;
        }
        // The lowest signalled index is reported, so a stop wins over a read that completes at the
        // same time.
        HANDLE waits[2] = {stop_hd_, read_hd_};
        woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // Saved before CancelIo can change the last error; an ordinary stop leaves 0.
        DWORD wait_error = woke == WAIT_FAILED ? GetLastError() : 0;
        if (woke != WAIT_OBJECT_0 + 1) {
            CancelIo(recv_hd_);
            // Waits until the cancelled read has really ended, because until then the system may
            // still write to ov and buffer, and both belong to callers' stack frames or storage
            // that may go away.
            GetOverlappedResult(recv_hd_, &ov, got, TRUE);
            read_error_ = wait_error;
            return false;
        }
    }
    // Also gives the byte count of a read that completed at once, as ReadFile was passed no place
    // for it.
    if (!GetOverlappedResult(recv_hd_, &ov, got, TRUE)) {
        read_error_ = GetLastError();
        return false;
    }
    return true;
}

void Client::receive_loop() {
    std::vector<uint8_t> stream;
    std::vector<uint8_t> chunk(kReadChunk);
    for (;;) {
        DWORD got = 0;
        if (!read_some(chunk.data(), kReadChunk, &got))
            return;
        steady::time_point arrived = steady::now();
        stream.insert(stream.end(), chunk.begin(), chunk.begin() + got);
        size_t at = 0;
        bool taken = false;
        while (stream.size() - at >= kIpcHeaderSize) {
            const uint8_t* header = stream.data() + at;
            ipc_header h = decode_ipc_header(header);
            // The length limit also keeps a damaged header from making the loop wait for a payload
            // that will not come.
            if (!ipc_header_sync_ok(header) || h.data_len > kIpcMaxPayload) {
                // Slide by one byte until a header lines up again.
                ++bad_headers_;
                ++at;
                continue;
            }
            // With data_len 100 and 60 payload bytes here, the header stays in stream and is
            // decoded again after the next read.
            if (stream.size() - at - kIpcHeaderSize < h.data_len)
                break;
            Packet p;
            p.header = h;
            p.payload.assign(header + kIpcHeaderSize, header + kIpcHeaderSize + h.data_len);
            p.arrived = arrived;
            at += kIpcHeaderSize + h.data_len;
            std::lock_guard<std::mutex> g(lock_);
            // Set under the same lock as the push, so open() finds the time in place once it has
            // taken the packet.
            if (h.type == IPC_TYPE_INFORMATION && h.cmd == IPC_CMD_INIT)
                init_at_ = p.arrived;
            if (queue_.size() >= kQueueLimit)
                queue_.pop_front();
            queue_.push_back(std::move(p));
            taken = true;
        }
        // Drops only what was consumed or skipped; header points into stream, so nothing is erased
        // inside the loop.
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
        if (taken)
            arrived_.notify_all();
    }
}

} // namespace cardclient
