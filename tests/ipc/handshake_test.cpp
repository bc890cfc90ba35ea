// Clients that keep the protocol's own time-outs (100 ms for the outgoing pipe, 1000 ms for
// init_cmd and for the request pipe) and never try again: each connect must succeed, right
// after start-up, right after another client took or freed a slot, while a lower slot is
// freed in the middle of the handshake, and with five clients coming and going at random.
#include "ipc_fixture.h"
#ifndef _WIN32
#include "platform/src/pipes/ends.h"
#endif

#include <cstdio>
#include <random>
#include <unistd.h>

namespace {

using ipctest::exists;
using ipctest::IpcServer;
using ipctest::touch;
using testsupport::spawn_child;
using testsupport::wait_child;
using testsupport::wait_until;

// Connects with the protocol's time-outs and proves the slot serves it: 0, or the step
// that failed.
// open()'s own failure code is negative: 10 + its magnitude here (12 no outgoing pipe, 16
// no init_cmd, ...); 30 when the first request is not answered.
int connect_strictly(cardclient::Client& c) {
    if (int r = c.open())
        return 10 - r;
    if (!c.request(IPC_TYPE_INFORMATION, IPC_CMD_ECHO, {}, 1000))
        return 30;
    return 0;
}

// Connects, touches "served-<args[0]>", leaves with shutdown_dll once "leave-<args[0]>"
// exists.
TEST_CHILD(strict_client) {
    cardclient::Client c;
    if (int r = connect_strictly(c))
        return r;
    touch("served-" + args[0]);
    if (!wait_until([&] { return exists("leave-" + args[0]); }, 60000))
        return 12;
    c.close();
    return 0;
}

// args: seed, rounds. Each round waits a random 300 to 900 ms (the time its old slot takes
// to be freed, at most), connects, sends one request, and leaves with shutdown_dll or by
// closing its pipes without a word. One listening outgoing pipe takes one client per
// 100 ms cycle, and a client waits 100 ms for it: the clients of a test take turns at
// opening (a lock file), whatever the others are doing meanwhile.
TEST_CHILD(strict_rounds) {
    std::mt19937 random(static_cast<unsigned>(std::stoul(args[0])));
    int rounds = std::stoi(args[1]);
    testsupport::FileLock turn(ipctest::root_file("connect-turn"));
    for (int round = 0; round < rounds; ++round) {
        Sleep(std::uniform_int_distribution<DWORD>(300, 900)(random));
        cardclient::Client c;
        turn.lock();
        int opened = c.open();
        turn.unlock();
        if (opened) {
            std::fprintf(stderr, "round %d: open %d\n", round, opened);
            return 10 - opened;
        }
        if (!c.request(IPC_TYPE_INFORMATION, IPC_CMD_ECHO, {}, 1000)) {
            std::fprintf(stderr, "round %d: no reply\n", round);
            return 30;
        }
        if (random() % 2)
            c.close();
        else
            c.abandon();
    }
    return 0;
}

class Handshake : public IpcServer {
  protected:
    void TearDown() override {
        answer_pid_without_client(false);
        IpcServer::TearDown();
    }
    // The stand-in's pipes answer the process-id query as the systems that do so answer
    // it; Windows' own pipes answer as they do, which is what the test then meets.
    static void answer_pid_without_client([[maybe_unused]] bool on) {
#ifndef _WIN32
        winsim::pipes::set_pid_of_listening_instance(on);
#endif
    }
    bool slot_quiet(int slot) const {
        return (send_state(slot) == PIPE_NO_INSTANCE || send_state(slot) == PIPE_LISTEN) &&
               (recv_state(slot) == PIPE_NO_INSTANCE || recv_state(slot) == PIPE_LISTEN) &&
               client_pid(slot) == 0 && !in_use(slot);
    }
};

TEST_F(Handshake, AClientRightAfterStartUp) {
    // The moment the service's outgoing pipe exists.
    ASSERT_TRUE(wait_until(
        [] {
            return WaitNamedPipeW(kIpcSendPipeName, 0) || GetLastError() != ERROR_FILE_NOT_FOUND;
        },
        5000));
    cardclient::Client c;
    EXPECT_EQ(connect_strictly(c), 0);
}

TEST_F(Handshake, AClientRightAfterAnotherTookASlotAndRightAfterOneFreedIt) {
    cardclient::Client a;
    ASSERT_TRUE(wait_until([&] { return send_state(0) == PIPE_LISTEN; }, 5000));
    ASSERT_EQ(connect_strictly(a), 0);
    pid_t b = spawn_child("strict_client", {"b"});
    ASSERT_TRUE(wait_until([] { return exists("served-b"); }, 10000));
    a.close();
    pid_t c = spawn_child("strict_client", {"c"});
    ASSERT_TRUE(wait_until([] { return exists("served-c"); }, 10000));
    // The slot c landed on is served while slot 0, freed meanwhile, listens for the next.
    cardclient::Client d;
    EXPECT_EQ(connect_strictly(d), 0);
    touch("leave-b");
    touch("leave-c");
    EXPECT_EQ(wait_child(b), 0);
    EXPECT_EQ(wait_child(c), 0);
}

// Slot 0 is freed while slot 2's client is at one of the points of its handshake: just
// found (init_cmd maybe not sent yet), or init_cmd sent and the request pipe still to come.
TEST_F(Handshake, ALowerSlotFreedInTheMiddleOfAHandshake) {
    const bool init_sent[] = {false, true, true};
    pid_t b = -1;
    int round = 0;
    for (bool point : init_sent) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", init_cmd sent " << point);
        std::string tag = "c" + std::to_string(round++);
        cardclient::Client a;
        // Slot 0 listens (at start-up its pipes come with the first cycle).
        ASSERT_TRUE(wait_until([&] { return slot_quiet(0) && send_state(0) == PIPE_LISTEN; },
                               5000));
        ASSERT_EQ(connect_strictly(a), 0);
        if (b < 0)
            b = spawn_child("strict_client", {"b"});
        ASSERT_TRUE(wait_until([] { return exists("served-b"); }, 10000));
        ASSERT_TRUE(wait_until([&] { return in_use(0) && in_use(1); }, 5000));
        pid_t c = spawn_child("strict_client", {tag});
        ASSERT_TRUE(wait_until(
            [&] {
                int state = send_state(2);
                return state == PIPE_IN_SERVICE || (!point && state == PIPE_CONNECTED_NO_INIT);
            },
            10000));
        ASSERT_EQ(a.shutdown_dll(), 0);
        EXPECT_TRUE(wait_until([&] { return exists("served-" + tag); }, 10000));
        EXPECT_EQ(client_pid(2), static_cast<uint32_t>(c));
        touch("leave-" + tag);
        EXPECT_EQ(wait_child(c), 0);
        a.abandon();
    }
    touch("leave-b");
    EXPECT_EQ(wait_child(b), 0);
}

TEST_F(Handshake, FiveClientsComingAndGoingAtRandomMoments) {
    std::vector<pid_t> pids;
    std::vector<std::string> seeds;
    for (int i = 0; i < kApiSlotCount; ++i) {
        seeds.push_back(std::to_string(getpid() * 10 + i));
        pids.push_back(spawn_child("strict_rounds", {seeds.back(), "6"}));
    }
    for (size_t i = 0; i < pids.size(); ++i)
        EXPECT_EQ(wait_child(pids[i], 60000), 0) << "client with seed " << seeds[i];
}

// Under some systems the process-id query answers for a listening pipe, with a meaningless
// id or with the last client's: the idle service must not take that for a client, and real
// clients are still served.
TEST_F(Handshake, AProcessIdOfAPipeWithoutAClientIsNoClient) {
    answer_pid_without_client(true);
    auto phantom = [&] { return !slot_quiet(0); };
    EXPECT_FALSE(wait_until(phantom, 1500));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        cardclient::Client c;
        ASSERT_EQ(connect_strictly(c), 0);
        EXPECT_EQ(client_pid(0), static_cast<uint32_t>(getpid()));
        c.close();
        ASSERT_TRUE(wait_until([&] { return slot_quiet(0); }, 3000));
        // Now the pipes answer with the id of the client that has gone.
        EXPECT_FALSE(wait_until(phantom, 1500));
    }
}

} // namespace
