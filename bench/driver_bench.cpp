// One driver request as the service makes it (open "\\.\KRVioCtl", one DeviceIoControl,
// close) against a card in the shared segment, beside a raw Unix-socket round trip, the
// cost a daemon answering over a socket could not go below.
#include "platform/src/kdriver/control_device.h"
#include "platform/win32.h"
#include "sim/models/dio.h"
#include "sim/segment/segment.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Measures the cost of a request through the emulated driver and sets it against a plain
// two-thread socket exchange. The two driver benchmarks first call card_ready, which builds the
// card and publishes it once per process, then open, query and close the control device in each
// timed iteration, so the figure includes the handle's setup and teardown. The socket benchmark
// shares no state with them and needs no card.
constexpr uint32_t kDioBase = 0x2000;

// A card with one DIO channel, served from this process for the whole run (the thread
// that publishes the segment holds its live lock, so this runs on the benchmark thread).
bool card_ready() {
    // The static initializer runs on the first call only, and its result is kept. A failed setup
    // is therefore not retried, and each later driver benchmark is skipped as well.
    static bool ready = [] {
        char tmpl[] = "/tmp/winsim-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        setenv("WINSIM_ROOT", tmpl, 1);
        static std::string root = tmpl;
        // The order of the statics matters at exit, since they are undone in reverse. The segment
        // is created after this registration, so its reference is dropped before the directory is
        // removed, while root was built earlier and is still valid inside the handler.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        std::vector<sim::CardSource> cards;
        cards.push_back({"bench", std::make_unique<sim::CardDescription>()});
        sim::CardDescription& d = *cards[0].description;
        d.channel_count = 1;
        d.channel_total = 1;
        sim::ChannelDesc& ch = d.channels[0];
        ch.number = 1;
        ch.type = sim::channel_dio;
        ch.dio.register_base = kDioBase;
        ch.dio.model.channel_number = 1;
        ch.dio.model.bank_count = 1;
        ch.dio.model.banks[0] = {8, sim::dio_bank_di};
        std::string error;
        // Static, so the reference outlives this initializer and the segment stays up for the
        // benchmarks that follow.
        static std::shared_ptr<sim::Segment> seg = sim::segment_create(tmpl, cards, &error);
        if (!seg || !sim::segment_publish(*seg, tmpl, &error))
            return false;
        winsim::register_control_device();
        return true;
    }();
    return ready;
}

void put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4); // the bench runs on little-endian hosts only
}

void BM_DriverMemoryRead(benchmark::State& state) {
    if (!card_ready()) {
        state.SkipWithError("no card segment");
        return;
    }
    static uint8_t in[winsim::kMemRequestBytes];
    static uint8_t out[winsim::kMemDataBytes];
    for (auto _ : state) {
        // The request is rebuilt inside the loop, so filling it is part of the measured time.
        std::memset(in, 0, sizeof in);
        put32(in, 1);
        put32(in + 4, kDioBase + sim::dio_input_state);
        put32(in + 8, 1);
        HANDLE h = CreateFileW(u"\\\\.\\KRVioCtl", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(h, winsim::kIoctlMemoryRead, in, sizeof in, out, sizeof out,
                                  &returned, nullptr);
        // Closed before the result is checked, so a failed request does not leave the handle open
        // when the loop ends.
        CloseHandle(h);
        if (ok != TRUE) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DriverMemoryRead);

void BM_DriverPopEvent(benchmark::State& state) {
    if (!card_ready()) {
        state.SkipWithError("no card segment");
        return;
    }
    // The value 1 as a little-endian 32-bit word, the same bytes put32 would write.
    uint8_t in[4] = {1, 0, 0, 0};
    uint8_t out[8];
    for (auto _ : state) {
        HANDLE h = CreateFileW(u"\\\\.\\KRVioCtl", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(h, winsim::kIoctlPopEventHeader, in, sizeof in, out, sizeof out,
                                  &returned, nullptr);
        CloseHandle(h);
        if (ok != TRUE) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DriverPopEvent);

// A 16-byte request and a 16-byte answer between two threads over a Unix stream socket.
void BM_DriverBaselineSocketRoundTrip(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread echo([fd = fds[1]] {
        char buf[16];
        for (;;) {
            size_t got = 0;
            // A stream socket may deliver a message in pieces, say 10 bytes and then 6, so reading
            // goes on until all 16 are there.
            while (got < sizeof buf) {
                ssize_t n = read(fd, buf + got, sizeof buf - got);
                if (n <= 0)
                    return;
                got += static_cast<size_t>(n);
            }
            if (write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf))
                return;
        }
    });
    char msg[16] = {1};
    for (auto _ : state) {
        if (write(fds[0], msg, sizeof msg) != static_cast<ssize_t>(sizeof msg))
            break;
        size_t got = 0;
        while (got < sizeof msg) {
            ssize_t n = read(fds[0], msg + got, sizeof msg - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    }
    state.SetItemsProcessed(state.iterations());
    // Closing this end makes the echo thread's read return 0, which ends its loop. Joining first
    // would wait forever, and fds[1] stays open until the thread has finished with it.
    close(fds[0]);
    echo.join();
    close(fds[1]);
}
// Wall time is used because this thread sleeps in read while the other one answers, and its own
// CPU time would miss that wait.
BENCHMARK(BM_DriverBaselineSocketRoundTrip)->UseRealTime();

} // namespace
