// The service as a client sees it: request round trips over the pipes (the receive thread
// is woken by a request's arrival), the handshake, the service's processor use while idle,
// with and without a client, and the bus property sheet opened against it beside the Ports
// pages. cardsvc runs installed and started through the service calls, with cardsim
// serving the default card. The measuring client holds a 1 ms timer period, so that the
// timed waits of its handshake do not end on the default tick; its receiver is woken by a
// reply's arrival.
#include "client/card_client.h"
#include "processes.h"
#include "timer_period.h"
#include "tools/devmgr/devmgr.h"
#include "platform/win32.h"
#include "protocol/ipc_packet.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const WCHAR kServiceName[] = TEXT("KARVO PCIE IO Expansion Control");

// The running service on a machine root of its own, for the whole run.
class ServiceRun {
  public:
    static ServiceRun* get() {
        static ServiceRun* run = [] {
            auto* r = new ServiceRun();
            bench_at_end([r] { delete r; });
            return r->start() ? r : nullptr;
        }();
        return run;
    }
    ~ServiceRun() {
        RootScope enter(root_);
        client_.abandon();
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS)) {
            SERVICE_STATUS st{};
            ControlService(svc, SERVICE_CONTROL_STOP, &st);
            CloseServiceHandle(svc);
        }
        CloseServiceHandle(scm);
        if (service_pid_ > 0) {
            for (int i = 0; i < 5000 && kill(service_pid_, 0) == 0; ++i)
                Sleep(1);
            if (kill(service_pid_, 0) == 0)
                kill(service_pid_, SIGKILL);
            bench_untrack(service_pid_);
        }
        if (cardsim_pid_ > 0) {
            kill(cardsim_pid_, SIGTERM);
            waitpid(cardsim_pid_, nullptr, 0);
            bench_untrack(cardsim_pid_);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    const std::string& root() const { return root_; }
    pid_t service_pid() const { return service_pid_; }
    cardclient::Client& client() { return client_; }

    bool connect() {
        if (client_.is_open())
            return true;
        cardclient::ConnectOptions o;
        o.send_pipe_wait_ms = 15000;
        o.init_wait_ms = 5000;
        o.recv_pipe_wait_ms = 5000;
        if (client_.open(o) != 0)
            return false;
        for (int i = 0; i < 100; ++i) {
            auto r = client_.request(0, IPC_CMD_GET_PC_CARD_AMOUNT, {}, 3000);
            if (r && r->payload.size() == kCardAmountReplySize &&
                get_u32_le(r->payload.data() + kCardAmountOffset) > 0)
                return true;
            Sleep(100);
        }
        return false;
    }

  private:
    bool start() {
        char tmpl[] = "/tmp/winsim-ipc-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        root_ = tmpl;
        RootScope enter(root_);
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
            return false;
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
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
        CloseServiceHandle(scm);
        service_pid_ = static_cast<pid_t>(sp.dwProcessId);
        if (service_pid_ > 0)
            bench_track(service_pid_);
        if (!started || sp.dwCurrentState != SERVICE_RUNNING)
            return false;
        // Start-up (driver wait, discovery) is over once a client sees the card; the
        // client then leaves, so that the first measure sees an idle service.
        bool ok = connect();
        client_.close();
        return ok;
    }

    std::string root_;
    pid_t cardsim_pid_ = -1;
    pid_t service_pid_ = -1;
    cardclient::Client client_;
};

// The service's processor use, and beside it in the same window that of the bare waits of
// its periods.
// The run, or nothing with the benchmark skipped.
ServiceRun* run_or_skip(benchmark::State& state) {
    ServiceRun* run = ServiceRun::get();
    if (!run)
        state.SkipWithError("the service did not start");
    return run;
}

// The run's client connected, or false with the benchmark skipped.
bool connected_or_skip(benchmark::State& state, ServiceRun* run) {
    if (run->connect())
        return true;
    state.SkipWithError("no connection");
    return false;
}

// Median, p99 and longest of the times measured (ms), which are sorted for it.
void report_times(benchmark::State& state, std::vector<double>* ms) {
    std::sort(ms->begin(), ms->end());
    state.counters["median_ms"] = (*ms)[ms->size() / 2];
    state.counters["p99_ms"] = (*ms)[std::min(ms->size() - 1, ms->size() * 99 / 100)];
    state.counters["max_ms"] = ms->back();
}

void report_cpu(benchmark::State& state, ServiceRun* run) {
    std::vector<double> percent;
    for (auto _ : state) {
        BareWaits bare;
        percent = cpu_percent_over_window({run->service_pid(), bare.pid()});
    }
    if (percent.size() != 2 || percent[0] < 0 || percent[1] < 0) {
        state.SkipWithError("the service's or the bare process's processor time cannot be read");
        return;
    }
    state.counters["cpu_percent"] = percent[0];
    state.counters["bare_cpu_percent"] = percent[1];
}

void BM_ServiceIdleCpuNoClient(benchmark::State& state) {
    ServiceRun* run = run_or_skip(state);
    if (!run)
        return;
    RootScope enter(run->root());
    report_cpu(state, run);
}

void BM_ServiceIdleCpuOneClient(benchmark::State& state) {
    ServiceRun* run = run_or_skip(state);
    if (!run)
        return;
    RootScope enter(run->root());
    if (!connected_or_skip(state, run))
        return;
    report_cpu(state, run);
}

// Request round trips, each request following the last reply at once.
void round_trips(benchmark::State& state, uint8_t cmd, const std::vector<uint8_t>& payload) {
    ServiceRun* run = run_or_skip(state);
    if (!run)
        return;
    RootScope enter(run->root());
    TimerPeriod period;
    if (!connected_or_skip(state, run))
        return;
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto reply = run->client().request(IPC_TYPE_INFORMATION, cmd, payload, 2000);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        if (!reply) {
            state.SkipWithError("no reply");
            return;
        }
        // Heartbeats pile up otherwise.
        run->client().take_unsolicited();
    }
    report_times(state, &ms);
}

void BM_EchoRoundTrip(benchmark::State& state) {
    round_trips(state, IPC_CMD_ECHO, {});
}

// An open-loop client: echo requests at a fixed rate (one every 5 ms, a rate the service's
// periods do not divide into), each sent when it is due whatever the earlier ones' replies
// are doing; each reply's time from its request's send to its arrival at the client. The
// seqs of one run do not wrap, so every reply is told apart by its seq.
void BM_OpenLoopRequests(benchmark::State& state) {
    constexpr int kRequests = 200;
    constexpr auto kInterval = std::chrono::microseconds(5000);
    ServiceRun* run = run_or_skip(state);
    if (!run)
        return;
    RootScope enter(run->root());
    TimerPeriod period;
    if (!connected_or_skip(state, run))
        return;
    cardclient::Client& client = run->client();
    std::vector<double> ms;
    int unanswered = 0;
    for (auto _ : state) {
        std::vector<std::pair<uint8_t, std::chrono::steady_clock::time_point>> sent;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            std::this_thread::sleep_until(start + i * kInterval);
            uint8_t seq = 0;
            auto at = std::chrono::steady_clock::now();
            if (client.send_request(IPC_TYPE_INFORMATION, IPC_CMD_ECHO, {}, &seq) != 0) {
                state.SkipWithError("a request could not be sent");
                return;
            }
            sent.emplace_back(seq, at);
        }
        for (const auto& [seq, at] : sent) {
            auto reply = client.wait_reply(IPC_TYPE_INFORMATION, IPC_CMD_ECHO, seq, 2000);
            if (!reply) {
                ++unanswered;
                continue;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(reply->arrived - at).count());
        }
        client.take_unsolicited();
    }
    if (ms.empty()) {
        state.SkipWithError("no reply");
        return;
    }
    report_times(state, &ms);
    state.counters["unanswered"] = unanswered;
}

void BM_GetCardInfoRoundTrip(benchmark::State& state) {
    std::vector<uint8_t> index(kIpcCardIndexSize);
    put_u32_le(index.data() + kIpcCardIndexOffset, 1);
    round_trips(state, IPC_CMD_GET_CARD_INFO, index);
}

// A client with the protocol's own time-outs (100 ms for the outgoing pipe, 1000 ms for
// init_cmd and for the request pipe) that never retries, connecting again and again with
// the gap given (ms) after leaving plus a random part below the service's 100 ms cycle,
// so that its connects meet the cycle at random phases: how long from its open to
// init_cmd, and how many of its connects or first requests failed.
void BM_StrictClientReconnects(benchmark::State& state) {
    ServiceRun* run = run_or_skip(state);
    if (!run)
        return;
    RootScope enter(run->root());
    TimerPeriod period;
    run->client().close();
    std::mt19937 random(12345 + static_cast<unsigned>(state.range(0)));
    std::uniform_int_distribution<int> phase_us(0, 99999);
    std::vector<double> init_ms;
    int failed = 0, unanswered = 0;
    for (auto _ : state) {
        cardclient::Client c;
        if (c.open() != cardclient::CONNECT_OK) {
            ++failed;
        } else {
            init_ms.push_back(c.init_ms());
            if (!c.request(0, IPC_CMD_ECHO, {}, 1000))
                ++unanswered;
            c.close();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)) +
                                    std::chrono::microseconds(phase_us(random)));
    }
    std::sort(init_ms.begin(), init_ms.end());
    state.counters["failed_connects"] = failed;
    state.counters["unanswered_first_requests"] = unanswered;
    state.counters["init_median_ms"] = init_ms.empty() ? -1 : init_ms[init_ms.size() / 2];
    state.counters["init_max_ms"] = init_ms.empty() ? -1 : init_ms.back();
}

BENCHMARK(BM_ServiceIdleCpuNoClient)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceIdleCpuOneClient)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoRoundTrip)->Iterations(250)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetCardInfoRoundTrip)->Iterations(250)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenLoopRequests)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictClientReconnects)
    ->Arg(0)
    ->Arg(1000)
    ->Iterations(32)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictClientReconnects)
    ->Arg(2500)
    ->Arg(5000)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

// A device's property sheet as the Device Manager stand-in opens it: every page shown in
// turn, then the sheet cancelled; the bus sheet's pages ask the service for what they show.
void sheet_open_close(benchmark::State& state, const std::string& instance_id) {
    ServiceRun* run = run_or_skip(state);
    if (!run)
        return;
    RootScope enter(run->root());
    run->client().close();
    // The page libraries live in bin/, where the Device Manager stand-in runs from.
    fs::path bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
    setenv("WINSIM_LIBRARY_PATH", bin.c_str(), 1);
    std::ostringstream out;
    for (auto _ : state) {
        out.str("");
        if (devmgr::show(instance_id, out) != 0) {
            state.SkipWithError(("the sheet did not open: " + out.str()).c_str());
            return;
        }
    }
}

void BM_BusSheetOpenClose(benchmark::State& state) {
    sheet_open_close(state, "RARUZOVA_ENUM\\IOBUS\\5&00000001&0");
}

void BM_PortsSheetOpenClose(benchmark::State& state) {
    sheet_open_close(state, "KRVPCARD_ENUM\\KRVPCARD_SERP&4B52&3253&00014B52\\00E0&PORT0");
}

BENCHMARK(BM_BusSheetOpenClose)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PortsSheetOpenClose)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
