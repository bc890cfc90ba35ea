// The connection manager with clients in processes of their own: matching by process id,
// five slots, clients that break the handshake, and slots freed after a client leaves.
#include "ipc_fixture.h"

#include <algorithm>
#include <csignal>
#include <optional>
#include <set>
#include <unistd.h>

namespace {

using ipctest::exists;
using ipctest::IpcServer;
using ipctest::patient;
using ipctest::touch;
using testsupport::spawn_child;
using testsupport::wait_child;
using testsupport::wait_until;

// One of the service's pipes opened without the handshake, as soon as an instance takes the
// client; INVALID_HANDLE_VALUE if none does within 10 s.
HANDLE open_raw(const WCHAR* name) {
    HANDLE hd = INVALID_HANDLE_VALUE;
    wait_until(
        [&] {
            hd = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
            return hd != INVALID_HANDLE_VALUE;
        },
        10000);
    return hd;
}

// Connects, proves the slot serves it, then holds the connection until the file named by
// args[0] exists; leaves with shutdown_dll unless args[1] is "abandon".
TEST_CHILD(hold_client) {
    cardclient::Client c;
    if (c.open(patient()) != 0)
        return 10;
    if (!c.request(IPC_TYPE_INFORMATION, IPC_CMD_ECHO, {}, 1000))
        return 11;
    touch("connected-" + std::to_string(getpid()));
    if (!wait_until([&] { return exists(args[0]); }, 60000))
        return 12;
    if (args.size() > 1 && args[1] == "abandon")
        c.abandon();
    else
        c.close();
    return 0;
}

// Expects no slot to listen for the time given in args[0].
TEST_CHILD(refused_client) {
    cardclient::ConnectOptions o;
    o.send_pipe_wait_ms = static_cast<DWORD>(std::stoi(args[0]));
    cardclient::Client c;
    int r = c.open(o);
    return r == cardclient::SEND_PIPE_UNAVAILABLE ? 0 : 20 + (r < 0 ? -r : r);
}

// Opens only the request pipe, then expects the service to throw it off.
TEST_CHILD(request_pipe_only) {
    HANDLE hd = INVALID_HANDLE_VALUE;
    if (!wait_until(
            [&] {
                if (!WaitNamedPipeW(kIpcRecvPipeName, 100))
                    return false;
                hd = CreateFileW(kIpcRecvPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                return hd != INVALID_HANDLE_VALUE;
            },
            15000))
        return 30;
    touch("request-pipe-open");
    bool thrown_off = wait_until(
        [&] {
            DWORD available = 0;
            return !PeekNamedPipe(hd, nullptr, 0, nullptr, &available, nullptr) &&
                   GetLastError() == ERROR_PIPE_NOT_CONNECTED;
        },
        15000);
    CloseHandle(hd);
    return thrown_off ? 0 : 31;
}

// Connects and then waits to be killed.
TEST_CHILD(doomed_client) {
    cardclient::Client c;
    if (c.open(patient()) != 0)
        return 40;
    touch("connected-" + std::to_string(getpid()));
    Sleep(60000);
    return 41;
}

// The client's side of the handshake without the client library: its own opens, reads and
// writes on the two pipes, with the protocol's waits.
namespace raw {

HANDLE open_pipe(const WCHAR* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reads exactly n bytes within the deadline; false when they do not come or the pipe fails.
bool read_exact(HANDLE hd, uint8_t* out, DWORD n, DWORD deadline_ms) {
    return wait_until(
               [&] {
                   DWORD available = 0;
                   if (!PeekNamedPipe(hd, nullptr, 0, nullptr, &available, nullptr))
                       return true;
                   return available >= n;
               },
               deadline_ms) &&
           [&] {
               DWORD got = 0;
               return ReadFile(hd, out, n, &got, nullptr) && got == n;
           }();
}

// The next packet on the outgoing pipe within the deadline, its payload read and dropped.
std::optional<ipc_header> read_packet(HANDLE hd, DWORD deadline_ms) {
    uint8_t bytes[kIpcHeaderSize];
    if (!read_exact(hd, bytes, kIpcHeaderSize, deadline_ms) || !ipc_header_sync_ok(bytes))
        return std::nullopt;
    ipc_header h = decode_ipc_header(bytes);
    std::vector<uint8_t> payload(h.data_len);
    if (h.data_len && !read_exact(hd, payload.data(), h.data_len, deadline_ms))
        return std::nullopt;
    return h;
}

bool write_request(HANDLE hd, uint8_t type, uint8_t cmd, uint8_t seq) {
    std::vector<uint8_t> b = ipctest::header_bytes(make_ipc_header(type, cmd, seq, 0));
    DWORD put = 0;
    return WriteFile(hd, b.data(), static_cast<DWORD>(b.size()), &put, nullptr) && put == b.size();
}

// With both pipes open: init_cmd is the first packet (within the client's 1000 ms), and an
// echo is answered within 1000 ms, heartbeats aside. 0, or what went wrong.
int handshake(HANDLE out, HANDLE in) {
    std::optional<ipc_header> first = read_packet(out, 1000);
    if (!first)
        return 1;
    if (first->type != IPC_TYPE_INFORMATION || first->cmd != IPC_CMD_INIT)
        return 2;
    if (!write_request(in, IPC_TYPE_INFORMATION, IPC_CMD_ECHO, 0x5A))
        return 3;
    for (;;) {
        std::optional<ipc_header> p = read_packet(out, 1000);
        if (!p)
            return 4;
        if (p->cmd == IPC_CMD_HEARTBEAT)
            continue;
        return p->cmd == IPC_CMD_ECHO && p->seq == 0x5A && p->result == 1 ? 0 : 5;
    }
}

} // namespace raw

// Opens the outgoing pipe once it listens and the request pipe right after it, within the
// same pass of the connection manager (once that listens too), then goes through the handshake;
// holds the pipes until the file named by args[0] exists.
TEST_CHILD(raw_client_both_pipes) {
    HANDLE out = INVALID_HANDLE_VALUE;
    if (!wait_until(
            [&] {
                out = WaitNamedPipeW(kIpcSendPipeName, 100) ? raw::open_pipe(kIpcSendPipeName)
                                                            : INVALID_HANDLE_VALUE;
                return out != INVALID_HANDLE_VALUE;
            },
            15000))
        return 50;
    // As the protocol's client, it gives the request pipe 1000 ms to listen, but does not
    // wait for init_cmd first. On a fresh server the first pass makes the outgoing instance
    // before the request one, so the request pipe may not exist yet for a moment.
    HANDLE in = INVALID_HANDLE_VALUE;
    if (!wait_until(
            [&] {
                in = WaitNamedPipeW(kIpcRecvPipeName, 100) ? raw::open_pipe(kIpcRecvPipeName)
                                                           : INVALID_HANDLE_VALUE;
                return in != INVALID_HANDLE_VALUE;
            },
            1000))
        return 51;
    int r = raw::handshake(out, in);
    if (r != 0)
        return 60 + r;
    touch("served-" + std::to_string(getpid()));
    if (!wait_until([&] { return exists(args[0]); }, 60000))
        return 52;
    CloseHandle(in);
    CloseHandle(out);
    return 0;
}

// Opens the request pipe the moment the file named by args[0] exists, and expects to be
// thrown off it.
TEST_CHILD(request_pipe_on_cue) {
    if (!wait_until([&] { return exists(args[0]); }, 15000))
        return 70;
    // The request pipe may be made a moment after the outgoing one: until it exists, a wait
    // for it fails at once.
    if (!wait_until([] { return WaitNamedPipeW(kIpcRecvPipeName, 100) != FALSE; }, 2000))
        return 73;
    HANDLE hd = raw::open_pipe(kIpcRecvPipeName);
    if (hd == INVALID_HANDLE_VALUE)
        return 71;
    bool thrown_off = wait_until(
        [&] {
            DWORD available = 0;
            return !PeekNamedPipe(hd, nullptr, 0, nullptr, &available, nullptr) &&
                   GetLastError() == ERROR_PIPE_NOT_CONNECTED;
        },
        3000);
    CloseHandle(hd);
    return thrown_off ? 0 : 72;
}

using Connection = IpcServer;

TEST_F(Connection, FiveClientsHoldTheSlotsAndASixthFindsNoPipe) {
    std::vector<pid_t> pids;
    for (int i = 0; i < kApiSlotCount; ++i)
        pids.push_back(spawn_child("hold_client", {"release"}));
    ASSERT_TRUE(wait_until([&] { return slots_in_use() == kApiSlotCount; }, 60000))
        << slots_in_use() << " slots in use";
    std::set<uint32_t> owners, children(pids.begin(), pids.end());
    for (int i = 0; i < kApiSlotCount; ++i) {
        EXPECT_EQ(send_state(i), PIPE_IN_SERVICE) << "slot " << i;
        EXPECT_EQ(recv_state(i), PIPE_IN_SERVICE) << "slot " << i;
        owners.insert(client_pid(i));
    }
    EXPECT_EQ(owners, children);

    EXPECT_EQ(wait_child(spawn_child("refused_client", {"1500"})), 0);

    touch("release");
    for (pid_t pid : pids)
        EXPECT_EQ(wait_child(pid, 60000), 0);
    EXPECT_TRUE(wait_until([&] { return slots_in_use() == 0; }, 5000));
    for (int i = 0; i < kApiSlotCount; ++i)
        EXPECT_EQ(client_pid(i), 0u) << "slot " << i;

    // The freed slots serve again, the lowest first.
    cardclient::Client again;
    ASSERT_EQ(again.open(patient()), 0);
    ASSERT_TRUE(wait_until([&] { return in_use(0); }, 10000));
    EXPECT_EQ(client_pid(0), static_cast<uint32_t>(getpid()));
}

TEST_F(Connection, AClientWithOnlyTheRequestPipeIsThrownOffAndGetsNoSlot) {
    pid_t pid = spawn_child("request_pipe_only");
    EXPECT_EQ(wait_child(pid, 30000), 0);
    EXPECT_EQ(slots_in_use(), 0);
    EXPECT_EQ(client_pid(0), 0u);

    // The instance it was thrown off listens again for a proper client.
    cardclient::Client c;
    ASSERT_EQ(c.open(patient()), 0);
    ASSERT_TRUE(wait_until([&] { return in_use(0); }, 10000));
    EXPECT_TRUE(c.request(IPC_TYPE_INFORMATION, IPC_CMD_ECHO).has_value());
}

TEST_F(Connection, TheRequestPipeIsAcceptedOnlyFromTheProcessThatHoldsTheOutgoingOne) {
    HANDLE out = open_raw(kIpcSendPipeName);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(wait_until([&] { return send_state(0) == PIPE_IN_SERVICE; }, 5000));
    // Another process takes the request pipe while this one's handshake is under way.
    pid_t other = spawn_child("request_pipe_only");
    EXPECT_EQ(wait_child(other, 30000), 0);
    EXPECT_FALSE(in_use(0));
    EXPECT_EQ(client_pid(0), static_cast<uint32_t>(getpid()));
    HANDLE in = open_raw(kIpcRecvPipeName);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(wait_until([&] { return in_use(0); }, 3000));
    CloseHandle(in);
    CloseHandle(out);
}

TEST_F(Connection, AKilledClientsSlotIsFreedByTheNextFailedWrite) {
    pid_t pid = spawn_child("doomed_client");
    ASSERT_TRUE(
        wait_until([&] { return in_use(0) && exists("connected-" + std::to_string(pid)); }, 30000));
    EXPECT_EQ(client_pid(0), static_cast<uint32_t>(pid));
    testsupport::kill_child(pid);
    EXPECT_EQ(wait_child(pid), testsupport::kKilledExitCode);
    // Heartbeats go out every 100 ms: the first one after the death fails and marks the
    // slot; the connection thread's next health check frees it (a cycle can be held up to
    // two seconds by the first connect waits of the next slot's pipes).
    EXPECT_TRUE(wait_until([&] { return !in_use(0) || send_state(0) != PIPE_IN_SERVICE; }, 500));
    EXPECT_TRUE(wait_until([&] { return !in_use(0); }, 3000));
    EXPECT_TRUE(wait_until(
        [&] { return send_state(0) == PIPE_LISTEN && recv_state(0) == PIPE_LISTEN; }, 1000));
    // Which of the heartbeat's write and the next read failed first decides the message.
    EXPECT_NE(read_log().find("Call:\t\tCheck\r\n"), std::string::npos);
    EXPECT_EQ(client_pid(0), 0u);
}

TEST_F(Connection, AClientThatAbandonsItsPipesLosesItsSlot) {
    pid_t pid = spawn_child("hold_client", {"go", "abandon"});
    ASSERT_TRUE(wait_until([&] { return in_use(0); }, 30000));
    touch("go");
    EXPECT_EQ(wait_child(pid), 0);
    EXPECT_TRUE(wait_until([&] { return !in_use(0); }, 3000));
    // Whichever end noticed first, the slot went back through the health check.
    std::string log = read_log();
    EXPECT_NE(log.find("Call:\t\tCheck\r\n"), std::string::npos);
}

TEST_F(Connection, ShutdownDllFreesTheSlotWithoutAReply) {
    cardclient::Client c;
    ASSERT_EQ(c.open(patient()), 0);
    ASSERT_TRUE(wait_until([&] { return in_use(0); }, 10000));
    ASSERT_EQ(c.shutdown_dll(), 0);
    EXPECT_TRUE(wait_until([&] { return !in_use(0); }, 3000));
    EXPECT_TRUE(wait_until(
        [&] { return send_state(0) == PIPE_LISTEN && recv_state(0) == PIPE_LISTEN; }, 1000));
    EXPECT_EQ(client_pid(0), 0u);
    // Both pipes were in the disconnect state, which the check reports as neither pipe's
    // partner being at fault.
    EXPECT_TRUE(logged("_ipc_conn_thd", "Check",
                       "api[0] ipc send handle is error state , change to listen state"));
    EXPECT_TRUE(logged("_ipc_conn_thd", "Check",
                       "api[0] ipc recv handle is error state , change to listen state"));
    // The service cut both pipes and said nothing more than heartbeats before it.
    EXPECT_TRUE(wait_until([&] { return c.read_error() == ERROR_PIPE_NOT_CONNECTED; }, 2000));
    for (const cardclient::Packet& p : c.received())
        EXPECT_TRUE(cardclient::is_unsolicited(p.header))
            << int(p.header.type) << "/" << int(p.header.cmd);
    c.abandon();

    // The freed slot, the lowest, takes over the instances that listened meanwhile and
    // serves the next client; the slot that listened keeps its instances disconnected.
    cardclient::Client next;
    ASSERT_EQ(next.open(patient()), 0);
    ASSERT_TRUE(wait_until([&] { return in_use(0); }, 10000));
    EXPECT_FALSE(in_use(1));
}

// The connection manager wakes when a client opens a listening pipe, and init_cmd follows
// at once: a new client's handshake and first reply are done before the second heartbeat
// that a client already served gets after the new one began. Waiting for the 100 ms passes
// (the outgoing pipe found, init_cmd, the request pipe found) takes two to three of them.
TEST_F(Connection, AClientsHandshakeIsServedBeforeTheNextPass) {
    cardclient::Client served;
    ASSERT_EQ(served.open(patient()), 0);
    ASSERT_TRUE(wait_until([&] { return in_use(0); }, 10000));
    auto heartbeats = [&] {
        size_t n = 0;
        for (const cardclient::Packet& p : served.received())
            n += p.header.cmd == IPC_CMD_HEARTBEAT ? 1 : 0;
        return n;
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        size_t before = heartbeats();
        ASSERT_TRUE(wait_until([&] { return heartbeats() > before; }, 5000));
        size_t start = heartbeats();
        cardclient::Client c;
        ASSERT_EQ(c.open(), 0);
        ASSERT_TRUE(c.request(IPC_TYPE_INFORMATION, IPC_CMD_ECHO, {}, 1000).has_value());
        EXPECT_LE(heartbeats() - start, 1u);
        c.close();
        ASSERT_TRUE(wait_until([&] { return !in_use(1); }, 3000));
    }
}

TEST_F(Connection, ASendPipeWithoutItsRequestPipeIsReleasedAfterTheTimeout) {
    HANDLE hd = open_raw(kIpcSendPipeName);
    ASSERT_NE(hd, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(wait_until([&] { return send_state(0) == PIPE_IN_SERVICE; }, 10000));
    EXPECT_TRUE(wait_until([&] { return send_state(0) == PIPE_LISTEN; }, 6000));
    EXPECT_TRUE(wait_until(
        [&] {
            return logged(
                "_ipc_conn_thd", "Connect Timeout",
                "api[0] ipc recv pipe connect timeout ,change send pipe change to listen state");
        },
        2000));
    EXPECT_FALSE(in_use(0));
    CloseHandle(hd);

    cardclient::Client c;
    ASSERT_EQ(c.open(patient()), 0);
    ASSERT_TRUE(wait_until([&] { return in_use(0); }, 10000));
}

// Both pipes opened at once, before the service has seen either: the outgoing pipe's
// process is recorded first and the request pipe is matched to it, init_cmd comes first and
// the first request is answered. Repeated, since the request pipe can land in the middle of
// a pass.
TEST_F(Connection, ARawClientOpeningBothPipesAtOnceIsTiedToOneSlot) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::string release = "release-" + std::to_string(round);
        pid_t pid = spawn_child("raw_client_both_pipes", {release});
        ASSERT_TRUE(wait_until([&] { return exists("served-" + std::to_string(pid)); }, 20000))
            << "exit " << wait_child(pid, 1);
        EXPECT_TRUE(in_use(0));
        EXPECT_EQ(client_pid(0), static_cast<uint32_t>(pid));
        EXPECT_EQ(send_state(0), PIPE_IN_SERVICE);
        EXPECT_EQ(recv_state(0), PIPE_IN_SERVICE);
        EXPECT_FALSE(in_use(1));
        touch(release);
        EXPECT_EQ(wait_child(pid), 0);
        ASSERT_TRUE(wait_until([&] { return !in_use(0); }, 3000));
    }
}

// Another process's request pipe, opened in the same pass as this process's outgoing pipe,
// is not tied to the slot: it is thrown off, and this process's own request pipe is.
TEST_F(Connection, ARequestPipeOfAnotherProcessInTheSamePassIsThrownOff) {
    pid_t other = spawn_child("request_pipe_on_cue", {"cue"});
    ASSERT_TRUE(wait_until([] { return WaitNamedPipeW(kIpcSendPipeName, 100) != FALSE; }, 10000));
    HANDLE out = raw::open_pipe(kIpcSendPipeName);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    touch("cue");
    EXPECT_EQ(wait_child(other, 10000), 0);
    EXPECT_FALSE(in_use(0));
    EXPECT_EQ(client_pid(0), static_cast<uint32_t>(getpid()));
    HANDLE in = open_raw(kIpcRecvPipeName);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    EXPECT_EQ(raw::handshake(out, in), 0);
    EXPECT_TRUE(in_use(0));
    CloseHandle(in);
    CloseHandle(out);
}

} // namespace
