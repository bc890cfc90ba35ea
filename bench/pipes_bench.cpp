// A 12-byte request and its 12-byte reply between two processes: through the named pipes
// (a blocking client, a non-blocking server that polls its read as the service does,
// without the service's 100 ms period) and, for scale, through a raw Unix stream socket
// with the same shape (blocking client, polling server).
#include "platform/win32.h"
#include "protocol/ipc_packet.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Neither stream marks where a message ends, so both sides count bytes up to this size; a client
// and a server with different values would wait on each other.
constexpr DWORD kPacket = 12;

// A fresh machine root for the run, removed afterwards.
struct BenchRoot {
    std::string path;
    BenchRoot() {
        path = (std::filesystem::temp_directory_path() / "winsim-bench-XXXXXX").string();
        if (!mkdtemp(path.data()))
            std::abort();
        // Set before the fork, so that the server process inherits the same root as the client.
        setenv("WINSIM_ROOT", path.c_str(), 1);
    }
    ~BenchRoot() {
        // The error_code overload reports a failed removal without throwing, which would end the
        // program from a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The server process: answers every complete 12-byte request until the client goes.
[[noreturn]] void serve_pipe(int ready_fd) {
    HANDLE s = CreateNamedPipeW(
        TEXT("\\\\.\\Pipe\\bench_round_trip"), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, 5, 8192, 8192, 10, nullptr);
    char ok = s != INVALID_HANDLE_VALUE ? 1 : 0;
    // The byte goes out only after the creation attempt, so the client never tries to open a pipe
    // that is not there yet.
    if (write(ready_fd, &ok, 1) != 1 || !ok)
        _exit(1);
    unsigned char buf[kPacket];
    DWORD have = 0;
    for (;;) {
        DWORD n = 0;
        // A read may bring part of a request: after 5 bytes the next one asks for the remaining 7,
        // at buf + 5.
        if (ReadFile(s, buf + have, kPacket - have, &n, nullptr)) {
            have += n;
            if (have == kPacket) {
                WriteFile(s, buf, kPacket, &n, nullptr);
                have = 0;
            }
        } else if (GetLastError() == ERROR_NO_DATA || GetLastError() == ERROR_PIPE_LISTENING) {
            // No data yet, or no client yet. Yielding instead of sleeping keeps a sleep's length
            // out of the measured round trip.
            sched_yield();
        } else {
            // _exit skips the exit handlers and stdio buffers that the fork copied from the
            // benchmark process.
            _exit(0); // the client has closed its end
        }
    }
}

void BM_NamedPipeRoundTrip(benchmark::State& state) {
    BenchRoot root;
    int ready[2];
    if (pipe(ready) != 0)
        std::abort();
    pid_t child = fork();
    if (child == 0)
        serve_pipe(ready[1]);
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1 || !ok) {
        state.SkipWithError("the server could not create its pipe");
        waitpid(child, nullptr, 0);
        return;
    }
    HANDLE c = CreateFileW(TEXT("\\\\.\\Pipe\\bench_round_trip"), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (c == INVALID_HANDLE_VALUE) {
        state.SkipWithError("the client could not open the pipe");
        // The server is still polling for a client and would not end by itself, so waitpid alone
        // would block.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return;
    }
    // Five bytes are given and the other seven are zero; the server echoes them without looking at
    // their content.
    unsigned char request[kPacket] = {kIpcSyncHead, IPC_TYPE_INFORMATION,
                                      IPC_CMD_GET_PC_CARD_AMOUNT, kIpcSyncTail, 1},
                  reply[kPacket];
    for (auto _ : state) {
        DWORD n = 0;
        WriteFile(c, request, kPacket, &n, nullptr);
        // The reply may come in pieces, so each read asks only for what is left.
        for (DWORD got = 0; got < kPacket; got += n)
            if (!ReadFile(c, reply + got, kPacket - got, &n, nullptr))
                state.SkipWithError("read failed");
        benchmark::DoNotOptimize(reply);
    }
    // Must come before waitpid: the server leaves its loop only when its read fails because this
    // end is gone.
    CloseHandle(c);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}
// Real time, since part of each round trip is spent in the other process and is missing from this
// one's processor time.
BENCHMARK(BM_NamedPipeRoundTrip)->UseRealTime();

void BM_UnixSocketRoundTrip(benchmark::State& state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        std::abort();
    pid_t child = fork();
    if (child == 0) {
        // With this copy left open, the parent's close would not be the last and recv would never
        // report the end.
        close(sv[0]);
        unsigned char buf[kPacket];
        size_t have = 0;
        for (;;) {
            // The flag makes this one call non-blocking; the client's end still blocks.
            ssize_t n = recv(sv[1], buf + have, kPacket - have, MSG_DONTWAIT);
            if (n > 0) {
                have += static_cast<size_t>(n);
                if (have == kPacket) {
                    if (send(sv[1], buf, kPacket, 0) != static_cast<ssize_t>(kPacket))
                        _exit(1);
                    have = 0;
                }
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                sched_yield();
            } else {
                _exit(0);
            }
        }
    }
    // Leaves the child as the only holder of its end, so its death ends the client's recv instead
    // of leaving it blocked.
    close(sv[1]);
    unsigned char request[kPacket] = {kIpcSyncHead, IPC_TYPE_INFORMATION,
                                      IPC_CMD_GET_PC_CARD_AMOUNT, kIpcSyncTail, 1},
                  reply[kPacket];
    for (auto _ : state) {
        if (send(sv[0], request, kPacket, 0) != static_cast<ssize_t>(kPacket))
            state.SkipWithError("send failed");
        for (size_t got = 0; got < kPacket;) {
            ssize_t n = recv(sv[0], reply + got, kPacket - got, 0);
            if (n <= 0) {
                state.SkipWithError("recv failed");
                break;
            }
            got += static_cast<size_t>(n);
        }
        benchmark::DoNotOptimize(reply);
    }
    // Closed before the wait, since the resulting recv of 0 is what ends the child.
    close(sv[0]);
    waitpid(child, nullptr, 0);
}
BENCHMARK(BM_UnixSocketRoundTrip)->UseRealTime();

} // namespace
