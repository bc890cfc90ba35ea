// CAN reception as one client sees it: the bus node sends frames of a case (bit rate, load,
// standard or extended identifiers, 8 or 0 data bytes) back to back or spaced to a load (the
// bus model gives each its wire time, stuff bits included) and the client checks that each
// 0x83 packet is one frame sent, whole, once and in order. Beside the measure: the bus's own
// frame rate and the rates the receive thread takes without loss (the SPI clock's back to
// back, and the two receive buffers' at the device's bit rate). Then the service's processor
// use with one client connected and both devices configured and idle. cardsvc runs installed
// and started through the service calls, with cardsim serving the default card.
#include "cardsvc/can/can_commands.h"
#include "processes.h"
#include "cardsvc/can/can_threads.h"
#include "client/card_client.h"
#include "platform/win32.h"
#include "protocol/ipc_packet.h"
#include "sim/control/control.h"
#include "sim/models/can_bus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const WCHAR kCanServiceName[] = TEXT("KARVO PCIE IO Expansion Control");

// The default card: SPI channel 6 of card 1, two MCP25625 on bus 0.
constexpr uint32_t kCardIndex = 1;
constexpr uint8_t kChannel = 6;
constexpr uint32_t kBus = 0;
constexpr uint32_t kFramesPerRound = 2000;
constexpr uint32_t kStandardId = 0x100;

// The chips' serial clock of the default card, and the chips that take every frame.
constexpr uint32_t kSpiClockHz = 10000000;
constexpr uint32_t kChipsOnTheBus = 2;

std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// A request addressed to a device by card, channel and slot, with its parameters.
std::vector<uint8_t> device_request(uint8_t slot, const std::vector<uint8_t>& params) {
    std::vector<uint8_t> p = le32(kCardIndex);
    p.push_back(kChannel);
    p.push_back(slot);
    p.insert(p.end(), params.begin(), params.end());
    return p;
}

// cardsim and the installed service on a machine root of their own, one client connected,
// and the control interface of the card for the bus node; kept for the whole run.
class CanServiceRun {
  public:
    static CanServiceRun* instance() {
        static CanServiceRun* run = [] {
            auto* r = new CanServiceRun();
            bench_at_end([r] { delete r; });
            return r->start() ? r : nullptr;
        }();
        return run;
    }
    ~CanServiceRun() { stop(); }

    const std::string& root() const { return root_; }
    pid_t service_pid() const { return service_pid_; }
    cardclient::Client& client() { return client_; }
    sim::Control& control() { return *control_; }
    const std::string& failure() const { return failure_; }

    // A CAN command of the client; "" or what went wrong.
    std::string command(uint8_t cmd, const std::vector<uint8_t>& payload) {
        std::optional<cardclient::Packet> p = client_.request(IPC_TYPE_SPI, cmd, payload, 5000);
        if (!p)
            return "no reply to command " + std::to_string(cmd);
        if (p->header.result != 1)
            return "command " + std::to_string(cmd) + " failed with " +
                   std::to_string(p->header.error_code);
        return "";
    }
    // Normal mode at a bit rate of the baud table, the standard identifier for both filter
    // and transmit buffer.
    std::string configure(uint8_t slot, uint8_t baud_code, uint32_t bit_rate) {
        std::vector<uint8_t> params{0, 0, baud_code, 0};
        for (uint8_t b : le32(bit_rate))
            params.push_back(b);
        for (uint8_t b : le32(kStandardId))
            params.push_back(b);
        return command(IPC_CMD_SET_CSPI_ONE_CAN_CONFIG, device_request(slot, params));
    }
    std::string receive_enable(uint8_t slot, bool on) {
        return command(IPC_CMD_CAN_RECV_DATA_ENABLE,
                       device_request(slot, {static_cast<uint8_t>(on ? 1 : 0)}));
    }

  private:
    bool start() {
        char tmpl[] = "/tmp/winsim-can-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return fail("no temporary root");
        root_ = tmpl;
        RootScope scope(root_);
        fs::path bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
        fs::path cards = fs::path(__FILE__).parent_path().parent_path() / "sim" / "cards";
        fs::create_directories(fs::path(root_) / "drive_c" / "Program Files (x86)" / "KARVO" /
                               "IoExpansionCard");
        cardsim_pid_ = spawn_quiet({(bin / "sim" / "cardsim").string(), "--root", root_, "--card",
                                    (cards / "default.json").string()});
        bench_track(cardsim_pid_);
        pid_t install = spawn_quiet({(bin / "cardsvc" / "cardsvc").string(), "install"});
        int status = 0;
        waitpid(install, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return fail("cardsvc install failed");
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE svc = scm ? OpenServiceW(scm, kCanServiceName, SERVICE_ALL_ACCESS) : nullptr;
        bool started = svc && StartServiceW(svc, 0, nullptr);
        SERVICE_STATUS_PROCESS sp{};
        DWORD needed = 0;
        for (int i = 0; started && i < 3000; ++i) {
            if (QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp),
                                     sizeof sp, &needed) &&
                sp.dwCurrentState == SERVICE_RUNNING)
                break;
            Sleep(10);
        }
        if (svc)
            CloseServiceHandle(svc);
        if (scm)
            CloseServiceHandle(scm);
        service_pid_ = static_cast<pid_t>(sp.dwProcessId);
        bench_track(service_pid_);
        if (!started || sp.dwCurrentState != SERVICE_RUNNING)
            return fail("the service did not start");

        cardclient::ConnectOptions o;
        o.send_pipe_wait_ms = 15000;
        o.init_wait_ms = 5000;
        o.recv_pipe_wait_ms = 5000;
        if (client_.open(o) != 0)
            return fail("no connection");
        // Discovery is over once the client sees the card.
        bool card_seen = false;
        for (int i = 0; i < 100 && !card_seen; ++i) {
            auto r = client_.request(0, IPC_CMD_GET_PC_CARD_AMOUNT, {}, 3000);
            card_seen = r && r->payload.size() == kCardAmountReplySize &&
                        get_u32_le(r->payload.data() + kCardAmountOffset) > 0;
            if (!card_seen)
                Sleep(100);
        }
        if (!card_seen)
            return fail("the service found no card");
        std::string error;
        control_ = sim::Control::attach(root_, &error);
        if (!control_)
            return fail("no control interface: " + error);
        return true;
    }

    bool fail(const std::string& why) {
        failure_ = why;
        return false;
    }

    void stop() {
        if (root_.empty())
            return;
        RootScope scope(root_);
        if (client_.is_open())
            client_.close();
        control_.reset();
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (SC_HANDLE svc =
                scm ? OpenServiceW(scm, kCanServiceName, SERVICE_ALL_ACCESS) : nullptr) {
            SERVICE_STATUS st{};
            ControlService(svc, SERVICE_CONTROL_STOP, &st);
            CloseServiceHandle(svc);
        }
        if (scm)
            CloseServiceHandle(scm);
        if (service_pid_ > 0)
            for (int i = 0; i < 5000 && kill(service_pid_, 0) == 0; ++i)
                Sleep(1);
        if (cardsim_pid_ > 0) {
            kill(cardsim_pid_, SIGTERM);
            waitpid(cardsim_pid_, nullptr, 0);
        }
        bench_untrack(service_pid_);
        bench_untrack(cardsim_pid_);
        std::error_code ec;
        fs::remove_all(root_, ec);
        root_.clear();
    }

    std::string root_;
    std::string failure_;
    pid_t cardsim_pid_ = -1;
    pid_t service_pid_ = -1;
    cardclient::Client client_;
    std::unique_ptr<sim::Control> control_;
};

CanServiceRun* run_or_skip(benchmark::State& state) {
    CanServiceRun* run = CanServiceRun::instance();
    if (!run)
        state.SkipWithError("cardsim and the service did not come up");
    return run;
}

// One case of the bus load: the bit rate and its baud code, the share of the time the bus is
// busy (100: back to back), the identifier kind and the data length of every frame.
struct CanLoadCase {
    uint32_t bit_rate;
    uint8_t baud_code;
    int load_percent;
    bool extended;
    uint8_t dlc;
};
constexpr CanLoadCase kLoadCases[] = {
    {500000, 14, 100, false, 8},  {1000000, 17, 100, false, 8}, {500000, 14, 50, false, 8},
    {1000000, 17, 50, false, 8},  {125000, 10, 50, false, 8},   {500000, 14, 100, false, 0},
    {1000000, 17, 100, false, 0}, {500000, 14, 100, true, 8},   {1000000, 17, 100, true, 8},
    {500000, 14, 100, true, 0},   {1000000, 17, 100, true, 0},
};

// Frame k of a round: its number in the identifier (standard identifiers 0 to 1999, or
// above an extended base), and in the first two data bytes when it has them.
constexpr uint32_t kExtendedBase = 0x1ABC0000;
sim::CanFrame round_frame(const CanLoadCase& c, uint32_t k) {
    sim::CanFrame f{};
    f.extended = c.extended ? 1 : 0;
    f.id = (c.extended ? kExtendedBase : 0) + k;
    f.dlc = c.dlc;
    for (uint8_t b = 0; b < 8; ++b)
        f.data[b] = static_cast<uint8_t>(0x11 * (b + 1));
    if (c.dlc >= 2) {
        f.data[0] = static_cast<uint8_t>(k);
        f.data[1] = static_cast<uint8_t>(k >> 8);
    }
    return f;
}

// What the client got of one round's frames.
struct RoundTally {
    explicit RoundTally(uint32_t frames) : times(frames, 0) {}
    std::vector<uint8_t> times; // by frame number
    int64_t last = -1;          // the number of the last frame that came
    uint64_t packets = 0, duplicates = 0, out_of_order = 0, damaged = 0;

    uint64_t distinct() const {
        return static_cast<uint64_t>(
            std::count_if(times.begin(), times.end(), [](uint8_t t) { return t != 0; }));
    }
    // The 0x83 packets of a device among the client's unsolicited packets, taken out of its
    // queue; the number that came.
    uint32_t take(cardclient::Client& client, uint8_t slot, const CanLoadCase& c) {
        uint32_t n = 0;
        for (const cardclient::Packet& p : client.take_unsolicited()) {
            if (p.header.type != IPC_TYPE_SPI || p.header.cmd != IPC_CMD_CAN_RECV_DATA ||
                p.payload.size() != kCanRecvDataSize ||
                p.payload[kCanPacketChannelOffset] != kChannel ||
                p.payload[kCanPacketDeviceSlotOffset] != slot)
                continue;
            ++n;
            ++packets;
            const uint32_t k = get_u32_le(p.payload.data() + kCanRecvDataIdOffset) -
                               (c.extended ? kExtendedBase : 0);
            if (k >= times.size()) {
                ++damaged;
                continue;
            }
            const sim::CanFrame f = round_frame(c, k);
            if (p.payload[kCanRecvDataLengthOffset] != c.dlc ||
                !std::equal(f.data, f.data + c.dlc, p.payload.data() + kCanRecvDataDataOffset))
                ++damaged;
            if (times[k]++ != 0)
                ++duplicates;
            if (static_cast<int64_t>(k) < last)
                ++out_of_order;
            last = static_cast<int64_t>(k);
        }
        return n;
    }
};

// Receiving device 0; device 1 is configured alike and takes the same frames off the bus
// without delivering them, as a second idle device of the channel would. Each round the
// node sends kFramesPerRound frames of the case, spaced to its load, and the client checks
// that each came once, whole and in order.
void BM_CanFramesToOneClient(benchmark::State& state) {
    CanServiceRun* run = run_or_skip(state);
    if (!run)
        return;
    RootScope scope(run->root());
    const CanLoadCase& c = kLoadCases[state.range(0)];
    // The wire time of each frame, stuff bits included, and the offer times at the load;
    // all 0 for a full bus.
    std::vector<clock_type::duration> due(kFramesPerRound, clock_type::duration::zero());
    double round_bits = 0;
    for (uint32_t k = 0; k < kFramesPerRound; ++k) {
        double bits =
            static_cast<double>(sim::can_frame_bits(round_frame(c, k), sim::CanStuffing::actual));
        if (c.load_percent < 100)
            due[k] = std::chrono::duration_cast<clock_type::duration>(
                std::chrono::duration<double>(round_bits / static_cast<double>(c.bit_rate) * 100.0 /
                                              static_cast<double>(c.load_percent)));
        round_bits += bits;
    }
    cardclient::Client& client = run->client();
    sim::Control& ctl = run->control();
    for (uint8_t slot = 0; slot < 2; ++slot)
        if (std::string e = run->configure(slot, c.baud_code, c.bit_rate); !e.empty()) {
            state.SkipWithError(e.c_str());
            return;
        }
    if (std::string e = run->receive_enable(0, true); !e.empty()) {
        state.SkipWithError(e.c_str());
        return;
    }
    if (std::string e = ctl.bus_attach(kBus, c.bit_rate, true); !e.empty()) {
        state.SkipWithError(e.c_str());
        return;
    }

    uint64_t sent = 0, received = 0, duplicates = 0, out_of_order = 0, damaged = 0;
    double send_seconds = 0, receive_seconds = 0;
    std::string error;
    for (auto _ : state) {
        // Whatever came before this round is not counted.
        Sleep(50);
        client.take_unsolicited();
        RoundTally tally(kFramesPerRound);
        uint32_t got = 0;
        auto t0 = clock_type::now();
        auto last_packet = t0;
        auto last_accepted = t0;
        const auto send_deadline = t0 + std::chrono::seconds(30);
        uint32_t queued = 0;
        // The node's send queue holds 64 frames; while it is full the frames on the wire
        // drain it at the bus's pace, and the next is offered as soon as there is room.
        while (queued < kFramesPerRound && clock_type::now() < send_deadline) {
            while (clock_type::now() < t0 + due[queued]) {
                if (uint32_t n = tally.take(client, 0, c)) {
                    got += n;
                    last_packet = clock_type::now();
                }
                std::this_thread::yield();
            }
            std::string e = ctl.can_send(kBus, round_frame(c, queued));
            if (e.empty()) {
                ++queued;
                last_accepted = clock_type::now();
                continue;
            }
            if (e.find("full") == std::string::npos) {
                error = e;
                break;
            }
            if (uint32_t n = tally.take(client, 0, c)) {
                got += n;
                last_packet = clock_type::now();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // The rest: until all came, or nothing more for a second.
        const auto drain_deadline = clock_type::now() + std::chrono::seconds(30);
        while (got < queued && clock_type::now() < drain_deadline &&
               clock_type::now() - std::max(last_packet, last_accepted) < std::chrono::seconds(1)) {
            if (uint32_t n = tally.take(client, 0, c)) {
                got += n;
                last_packet = clock_type::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sent += queued;
        received += tally.distinct();
        duplicates += tally.duplicates;
        out_of_order += tally.out_of_order;
        damaged += tally.damaged;
        // On a full bus the last 64 frames were still queued when the last was accepted.
        send_seconds += std::chrono::duration<double>(last_accepted - t0).count() +
                        (c.load_percent >= 100
                             ? 64.0 * round_bits / kFramesPerRound / static_cast<double>(c.bit_rate)
                             : 0.0);
        receive_seconds += std::chrono::duration<double>(last_packet - t0).count();
        if (!error.empty())
            break;
    }
    run->receive_enable(0, false);
    ctl.bus_detach(kBus);
    Sleep(50);
    client.take_unsolicited();
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.counters["bit_rate"] = c.bit_rate;
    state.counters["load_percent"] = c.load_percent;
    state.counters["extended"] = c.extended ? 1 : 0;
    state.counters["dlc"] = c.dlc;
    state.counters["frames_sent"] = static_cast<double>(sent);
    state.counters["frames_received"] = static_cast<double>(received);
    state.counters["frames_lost"] = static_cast<double>(sent - std::min(sent, received));
    state.counters["duplicates"] = static_cast<double>(duplicates);
    state.counters["out_of_order"] = static_cast<double>(out_of_order);
    state.counters["damaged"] = static_cast<double>(damaged);
    state.counters["bus_limit_fps"] =
        static_cast<double>(c.bit_rate) * kFramesPerRound / round_bits;
    state.counters["spi_limit_fps"] = can_recv_spi_limit_fps(kSpiClockHz, kChipsOnTheBus);
    state.counters["buffer_limit_fps"] = can_recv_buffer_limit_fps(c.bit_rate);
    state.counters["sent_fps"] = send_seconds > 0 ? static_cast<double>(sent) / send_seconds : 0;
    state.counters["client_fps"] =
        receive_seconds > 0 ? static_cast<double>(received) / receive_seconds : 0;
    state.counters["lost_fraction"] =
        sent ? 1.0 - static_cast<double>(received) / static_cast<double>(sent) : 0;
}

// Both devices in normal mode with reception enabled for the client, nothing on the bus.
void BM_CanServiceCpuOneClientTwoDevicesIdle(benchmark::State& state) {
    CanServiceRun* run = run_or_skip(state);
    if (!run)
        return;
    RootScope scope(run->root());
    for (uint8_t slot = 0; slot < 2; ++slot) {
        std::string e = run->configure(slot, 14, 500000);
        if (e.empty())
            e = run->receive_enable(slot, true);
        if (!e.empty()) {
            state.SkipWithError(e.c_str());
            return;
        }
    }
    double percent = 0;
    for (auto _ : state)
        percent = cpu_percent_over_window(run->service_pid());
    if (percent < 0) {
        state.SkipWithError("the service's processor time cannot be read");
        return;
    }
    // Heartbeats pile up otherwise.
    run->client().take_unsolicited();
    for (uint8_t slot = 0; slot < 2; ++slot)
        run->receive_enable(slot, false);
    state.counters["cpu_percent"] = percent;
}

BENCHMARK(BM_CanFramesToOneClient)
    ->DenseRange(0, static_cast<int64_t>(std::size(kLoadCases)) - 1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanServiceCpuOneClientTwoDevicesIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
