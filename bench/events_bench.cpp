// Cross-process wake-up latency: a round trip between two processes over two named
// auto-reset events (SetEvent in one, WaitForSingleObject in the other), beside the same
// ping-pong on the raw primitives underneath (futex words in a shared mapping) and on a
// pair of pipes, so the layer's overhead reads as a ratio.
#include "platform/win32.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <linux/futex.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each cross-process benchmark forks a child that answers, times one send and the wait for its
// answer per iteration in the parent, then tells the child to end and reaps it with waitpid. The
// event and futex versions map one Shared block before the fork: the futex version counts rounds
// in it, while the event version uses just its stop flag. The pipe version ends its child with a
// different byte instead. The last benchmark sets and takes an event within one process.
struct Shared {
    std::atomic<uint32_t> ping{0};
    std::atomic<uint32_t> pong{0};
    std::atomic<uint32_t> stop{0};
};

// Call it before fork: the child inherits the MAP_SHARED mapping, so both processes see the same
// words.
Shared* map_shared() {
    void* p =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return new (p) Shared;
}

// The kernel sleeps only if the word still holds v, so a change between the caller's load and this
// call is not missed. A return does not prove a change, so callers load again in a loop.
void futex_wait(std::atomic<uint32_t>* w, uint32_t v) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), FUTEX_WAIT, v, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>* w) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// A machine root of the benchmark's own, so it neither sees nor disturbs another's objects.
struct BenchRoot {
    std::string path;
    BenchRoot() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "winsim-bench-XXXXXX").string();
        path = mkdtemp(tmpl.data());
        setenv("WINSIM_ROOT", path.c_str(), 1);
    }
    ~BenchRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

void BM_NamedEventRoundTrip(benchmark::State& state) {
    BenchRoot root;
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\BenchPing"));
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, TEXT("Global\\BenchPong"));
    Shared* shared = map_shared();
    pid_t child = fork();
    if (child == 0) {
        // Handles of its own, as a client process opens the service's events by name.
        HANDLE p = OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\BenchPing"));
        HANDLE q = OpenEventW(EVENT_MODIFY_STATE, FALSE, TEXT("Global\\BenchPong"));
        for (;;) {
            WaitForSingleObject(p, INFINITE);
            // _exit skips destructors and exit handlers, so the child does not remove the root the
            // parent still uses.
            if (shared->stop.load())
                _exit(0);
            SetEvent(q);
        }
    }
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    // Stop must be set before the wake, or the child could read 0, answer and wait for ever while
    // waitpid blocks.
    shared->stop = 1;
    SetEvent(ping);
    waitpid(child, nullptr, 0);
    CloseHandle(ping);
    CloseHandle(pong);
    munmap(shared, sizeof(Shared));
}
BENCHMARK(BM_NamedEventRoundTrip)->UseRealTime();

void BM_FutexRoundTrip(benchmark::State& state) {
    Shared* shared = map_shared();
    pid_t child = fork();
    if (child == 0) {
        uint32_t seen = 0;
        for (;;) {
            uint32_t v;
            // In the first round ping goes from 0 to 1; the child, with seen at 0, leaves the
            // loop, keeps 1 and raises pong to 1.
            while ((v = shared->ping.load()) == seen)
                futex_wait(&shared->ping, seen);
            seen = v;
            if (shared->stop.load())
                _exit(0);
            shared->pong.fetch_add(1);
            futex_wake(&shared->pong);
        }
    }
    uint32_t seen = 0;
    for (auto _ : state) {
        shared->ping.fetch_add(1);
        futex_wake(&shared->ping);
        uint32_t v;
        while ((v = shared->pong.load()) == seen)
            futex_wait(&shared->pong, seen);
        seen = v;
    }
    shared->stop = 1;
    // The count must change too, since a wake alone would send the child back to sleep on the old
    // value.
    shared->ping.fetch_add(1);
    futex_wake(&shared->ping);
    waitpid(child, nullptr, 0);
    munmap(shared, sizeof(Shared));
}
BENCHMARK(BM_FutexRoundTrip)->UseRealTime();

void BM_PipeRoundTrip(benchmark::State& state) {
    int to_child[2], to_parent[2];
    if (pipe(to_child) != 0 || pipe(to_parent) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        char c;
        while (read(to_child[0], &c, 1) == 1 && c == 'p')
            if (write(to_parent[1], &c, 1) != 1)
                break;
        _exit(0);
    }
    char c = 'p';
    for (auto _ : state) {
        if (write(to_child[1], &c, 1) != 1 || read(to_parent[0], &c, 1) != 1) {
            state.SkipWithError("pipe round trip");
            break;
        }
    }
    // Closing the parent's write end would not end the child, which holds its own copy of that
    // descriptor; a byte other than p does.
    c = 'q';
    (void)!write(to_child[1], &c, 1);
    waitpid(child, nullptr, 0);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
        close(fd);
}
BENCHMARK(BM_PipeRoundTrip)->UseRealTime();

void BM_LocalEventSetAndZeroWait(benchmark::State& state) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (auto _ : state) {
        SetEvent(e);
        benchmark::DoNotOptimize(WaitForSingleObject(e, 0));
    }
    CloseHandle(e);
}
BENCHMARK(BM_LocalEventSetAndZeroWait);

} // namespace
