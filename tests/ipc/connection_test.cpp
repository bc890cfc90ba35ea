// The connection manager with clients in processes of their own: matching by process id,
// five slots, clients that break the handshake, and slots freed after a client leaves.
#include "ipc_fixture.h"

#include <algorithm>
#include <csignal>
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

} // namespace
