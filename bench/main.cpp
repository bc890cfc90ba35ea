// The benchmarks' main: runs them, then the runs' stops while the platform is still whole,
// kills the tracked processes on a fatal signal, and with --figures[=FILE] prints the
// figures the project tracks, each beside its reference measured in the same run and,
// where the project has one, its aim and whether it is met, and writes them as JSON.
#include "processes.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs the registered benchmarks through a Collector, which prints them as usual and keeps the
// error-free ones by name. The figures are a table of such names: read turns each entry into a
// number, or into nothing if it was not measured, and report_figures sets it beside its reference
// and judges its aim. Clean-up has two paths. Stops handed to bench_at_end wait in this list until
// main runs them after the last benchmark, while the process ids in tracked serve the signal
// handler, which kills them without running any stop.
std::vector<std::function<void()>>& stops() {
    static std::vector<std::function<void()>> list;
    return list;
}

// A fixed array of atomics, so that the signal handler can read it without a lock or an
// allocation. Zero marks a free slot.
constexpr int kTracked = 32;
std::atomic<pid_t> tracked[kTracked];

// The last stop registered runs first. Each is taken off the list before it is called, so it runs
// once, and a stop that registers another leaves the loop valid and gets that one run too.
void run_stops() {
    std::vector<std::function<void()>>& list = stops();
    while (!list.empty()) {
        std::function<void()> stop = std::move(list.back());
        list.pop_back();
        stop();
    }
}

// After the kills the default action is restored and the signal raised again, so that the process
// still ends by that signal and its parent sees the true cause.
extern "C" void on_fatal_signal(int sig) {
    // Only positive ids are passed on: kill with 0 would hit the process's own group, and with -1
    // every process it may signal.
    for (std::atomic<pid_t>& p : tracked)
        if (pid_t pid = p.load(); pid > 0)
            kill(pid, SIGKILL);
    signal(sig, SIG_DFL);
    raise(sig);
}

// What the runs measured, by benchmark name.
class Collector : public benchmark::ConsoleReporter {
  public:
    // A run that ended in an error is printed but not kept, so its figures read as not measured.
    // Of several runs with one name the last stays.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred)
                runs_[r.benchmark_name()] = r;
        ConsoleReporter::ReportRuns(runs);
    }
    // The run of that name, or the first whose name goes on after it with a "/".
    const Run* find(const std::string& name) const {
        // The library adds its settings to a name, so "BM_StrictClientReconnects/0" finds
        // "BM_StrictClientReconnects/0/iterations:32". The required "/" keeps a name from matching
        // a longer one, such as "/1000" for "/1".
        for (const auto& [full, run] : runs_)
            if (full == name || full.rfind(name + "/", 0) == 0)
                return &run;
        return nullptr;
    }
    std::vector<std::string> names_from(const std::string& prefix) const {
        std::vector<std::string> names;
        for (const auto& [full, run] : runs_)
            if (full.rfind(prefix, 0) == 0)
                names.push_back(full);
        return names;
    }

  private:
    std::map<std::string, Run> runs_;
};

struct Value {
    std::string bench;   // benchmark name
    std::string counter; // "" for the real time per iteration
    double scale;        // to the unit shown
    std::string unit;
};

// An upper bound the project aims for: on the value itself, or on its ratio to the
// reference.
struct Aim {
    bool on_ratio;
    double at_most;
};

// Value and reference must be scaled to the same unit: the ratio divides one by the other
// directly, and only the value's unit is shown. Without a reference there is no ratio, so such a
// figure can only carry an aim on the value.
struct Figure {
    std::string name;
    Value value;
    std::optional<Value> reference;
    std::string reference_name;
    std::optional<Aim> aim = std::nullopt;
};

Aim at_most(double limit) {
    return {false, limit};
}
Aim ratio_at_most(double limit) {
    return {true, limit};
}

// Gives nothing, not zero, when the benchmark did not run, failed or did not set the counter, so
// that a missing measurement cannot pass for a good one.
std::optional<double> read(const Collector& c, const Value& v) {
    const benchmark::BenchmarkReporter::Run* r = c.find(v.bench);
    if (!r)
        return std::nullopt;
    if (v.counter.empty())
        return r->GetAdjustedRealTime() * v.scale; // in the run's time unit
    auto it = r->counters.find(v.counter);
    if (it == r->counters.end())
        return std::nullopt;
    return it->second.value * v.scale;
}

// Time per iteration in microseconds for nanosecond-unit runs.
Value us(const std::string& bench) {
    // The scale fits only a benchmark registered without a unit of its own: 2500 ns * 1e-3 = 2.5
    // us. A millisecond run read this way would be wrong by a factor of a million.
    return {bench, "", 1e-3, "us"};
}
// Time per iteration in milliseconds for nanosecond-unit runs.
Value ms(const std::string& bench) {
    return {bench, "", 1e-6, "ms"};
}
// Time per iteration of millisecond-unit runs.
Value ms_time(const std::string& bench) {
    return {bench, "", 1, "ms"};
}
Value ms_counter(const std::string& bench, const std::string& counter) {
    return {bench, counter, 1, "ms"};
}
Value counter(const std::string& bench, const std::string& name, const std::string& unit) {
    return {bench, name, 1, unit};
}

// The benchmark names here must match the registered ones; a name that finds no run still gives a
// row, marked as not measured. Only the CAN rows depend on which runs took place.
std::vector<Figure> figures(const Collector& c) {
    const std::string strict = "BM_StrictClientReconnects/0";
    const std::string pass = "BM_BarePass100ms";
    const std::string bare = "BM_BarePollThreadsCpu";
    // This run serves twice: its own figure is judged against the bare waits, and it is the
    // reference for the runs with a client. With 0.5 % idle and 0.7 % with one client the ratio is
    // 1.4, which meets the aim of 1.5.
    const std::string idle = "BM_ServiceIdleCpuNoClient";
    const std::string open_loop = "BM_OpenLoopRequests";
    const std::string raw_pipe = "BM_NamedPipeRoundTrip";
    std::vector<Figure> f = {
        {"driver request (memory read)", us("BM_DriverMemoryRead"),
         us("BM_DriverBaselineSocketRoundTrip"), "raw Unix-socket round trip"},
        {"pipe request, open-loop client, median", ms_counter(open_loop, "median_ms"), ms(raw_pipe),
         "raw pipe round trip", at_most(1)},
        {"pipe request, open-loop client, p99", ms_counter(open_loop, "p99_ms"), ms(raw_pipe),
         "raw pipe round trip", at_most(5)},
        {"pipe request, closed loop, median", ms_counter("BM_EchoRoundTrip", "median_ms"),
         ms(raw_pipe), "raw pipe round trip"},
        {"open to init_cmd, random phases, median", ms_counter(strict, "init_median_ms"),
         ms_counter(pass, "period_ms"), "the 100 ms pass"},
        {"open to init_cmd, random phases, max", ms_counter(strict, "init_max_ms"),
         ms_counter(pass, "period_ms"), "the 100 ms pass"},
        {"service CPU idle, no client", counter(idle, "cpu_percent", "%"),
         counter(idle, "bare_cpu_percent", "%"), "bare waits, the same window", ratio_at_most(1.2)},
        {"service CPU idle, one client", counter("BM_ServiceIdleCpuOneClient", "cpu_percent", "%"),
         counter(idle, "cpu_percent", "%"), "service CPU idle, no client", ratio_at_most(1.5)},
        {"service CPU, one client, CAN polling",
         counter("BM_CanServiceCpuOneClientTwoDevicesIdle", "cpu_percent", "%"),
         counter(bare, "cpu_percent", "%"), "bare waits of the same periods"},
        {"service CPU, one client, CAN polling, vs idle",
         counter("BM_CanServiceCpuOneClientTwoDevicesIdle", "cpu_percent", "%"),
         counter(idle, "cpu_percent", "%"), "service CPU idle, no client", ratio_at_most(1.5)},
    };
    // One set of rows for each parameter combination that ran. The names come from the collector
    // itself, so find cannot return null here.
    for (const std::string& b : c.names_from("BM_CanFramesToOneClient/")) {
        const benchmark::BenchmarkReporter::Run* r = c.find(b);
        // A missing counter reads as -1, which shows up in the row's label, except for the id
        // type, where it falls to "standard".
        auto at = [&](const char* name) {
            auto it = r->counters.find(name);
            return it == r->counters.end() ? -1.0 : it->second.value;
        };
        std::string where = " at " + std::to_string(static_cast<long>(at("bit_rate"))) +
                            " bit/s, " + std::to_string(static_cast<int>(at("load_percent"))) +
                            " % load, " + (at("extended") > 0 ? "extended" : "standard") +
                            " ids, " + std::to_string(static_cast<int>(at("dlc"))) + " bytes";
        f.push_back({"CAN frames delivered" + where, counter(b, "client_fps", "frames/s"),
                     counter(b, "bus_limit_fps", "frames/s"), "the bus limit"});
        // The aim is on the count, so a single lost frame misses it; the ratio gives the share
        // lost, 5 of 1000 being 0.005.
        f.push_back({"CAN frames lost" + where, counter(b, "frames_lost", "frames"),
                     counter(b, "frames_sent", "frames"), "frames sent", at_most(0)});
        f.push_back({"CAN frames delivered of sent" + where,
                     counter(b, "frames_received", "frames"), counter(b, "frames_sent", "frames"),
                     "frames sent"});
        f.push_back({"CAN frames delivered twice" + where, counter(b, "duplicates", "frames"),
                     std::nullopt, "", at_most(0)});
        f.push_back({"CAN frames out of order" + where, counter(b, "out_of_order", "frames"),
                     std::nullopt, "", at_most(0)});
        f.push_back({"CAN frames damaged" + where, counter(b, "damaged", "frames"), std::nullopt,
                     "", at_most(0)});
        f.push_back({"CAN receive limit, two receive buffers" + where,
                     counter(b, "buffer_limit_fps", "frames/s"),
                     counter(b, "bus_limit_fps", "frames/s"), "the bus's frame rate"});
        f.push_back({"CAN receive limit, SPI clock" + where,
                     counter(b, "spi_limit_fps", "frames/s"),
                     counter(b, "bus_limit_fps", "frames/s"), "the bus's frame rate"});
    }
    const std::string edge = "BM_InputEdgeToCallbackPacket";
    f.push_back({"DIO edge to callback, median", ms_counter(edge, "median_ms"),
                 ms_counter(edge, "poll_bound_ms"), "the 10 ms period"});
    f.push_back({"DIO edge to callback, max", ms_counter(edge, "max_ms"),
                 ms_counter(edge, "poll_bound_ms"), "the 10 ms period"});
    const std::string burst = "BM_InputEdges2kHz";
    f.push_back({"DIO edges at 2 kHz lost", counter(burst, "lost", "edges"),
                 counter(burst, "sent", "edges"), "edges sent", at_most(0)});
    f.push_back({"log record", us("BM_WriteLogRecord"), us("BM_PlainAppendSameBytes"),
                 "plain append of the same bytes"});
    const std::string fw = "BM_FirmwareUpdate256KiB";
    // The benchmark is registered in milliseconds, so 1e-3 gives seconds, the unit of
    // flash_limit_s. The aim is therefore two seconds, not twice the limit.
    f.push_back({"firmware update, 256 KiB",
                 {fw, "", 1e-3, "s"},
                 counter(fw, "flash_limit_s", "s"),
                 "the flash timing's limit",
                 at_most(2)});
    // Builds the four names from BM_Sleep1Default to BM_Wait1Period1. The labels are chosen by
    // first letter alone, so a new word in either list needs its own test below.
    for (const char* wait : {"Sleep1", "Wait1"})
        for (const char* period : {"Default", "Period1"}) {
            std::string b = std::string("BM_") + wait + period;
            std::string name =
                std::string(wait[0] == 'S' ? "Sleep(1)" : "1 ms timed wait") +
                (period[0] == 'D' ? ", no timer period asked" : ", timeBeginPeriod(1)");
            f.push_back({name, ms_time(b), ms_counter(b, "tick_ms"), "the default tick"});
        }
    f.push_back({"bus property sheet open and close", ms_time("BM_BusSheetOpenClose"),
                 ms_time("BM_PortsSheetOpenClose"), "the Ports pages' open and close",
                 at_most(300)});
    return f;
}

// ratio_at_most(1.2) gives "ratio <= 1.2" and at_most(300) gives "<= 300".
std::string aim_text(const Aim& a) {
    char text[32];
    std::snprintf(text, sizeof text, "%s<= %g", a.on_ratio ? "ratio " : "", a.at_most);
    return text;
}

void report_figures(const Collector& c, const std::string& path) {
    nlohmann::json out = nlohmann::json::array();
    std::printf("\n%-48s %14s %-7s %14s  %-8s %-12s %-4s %s\n", "figure", "value", "unit",
                "reference", "ratio", "aim", "met", "reference is");
    for (const Figure& f : figures(c)) {
        std::optional<double> v = read(c, f.value);
        std::optional<double> r = f.reference ? read(c, *f.reference) : std::nullopt;
        std::optional<double> ratio;
        // A zero reference leaves the ratio empty, and an aim on the ratio then stays undecided.
        if (v && r && *r != 0)
            ratio = *v / *r;
        std::optional<bool> met;
        if (f.aim) {
            // A value equal to the limit meets the aim, which is what lets an aim of 0 be met.
            std::optional<double> judged = f.aim->on_ratio ? ratio : v;
            if (judged)
                met = *judged <= f.aim->at_most;
        }
        std::string value = v ? std::to_string(*v) : "not measured";
        std::string ref = r ? std::to_string(*r) : (f.reference ? "not measured" : "-");
        std::string ratio_text = ratio ? std::to_string(*ratio) : "-";
        std::string aim = f.aim ? aim_text(*f.aim) : "-";
        // "-" means no aim, "?" an aim whose value or ratio could not be had.
        const char* met_text = !f.aim ? "-" : !met ? "?" : *met ? "yes" : "no";
        // The ratio is cut to eight characters to hold its column: 1234.567890 prints as 1234.567.
        // The JSON keeps the full number.
        std::printf("%-48s %14s %-7s %14s  %-8.8s %-12s %-4s %s\n", f.name.c_str(), value.c_str(),
                    f.value.unit.c_str(), ref.c_str(), ratio_text.c_str(), aim.c_str(), met_text,
                    f.reference_name.c_str());
        // null where a figure was not measured.
        nlohmann::json j = {{"figure", f.name}, {"unit", f.value.unit}, {"value", nullptr}};
        // The zeros never reach the JSON, since each number is stored only after a check that it
        // was measured.
        double value_or_0 = v.value_or(0);
        double reference_or_0 = r.value_or(0);
        double ratio_or_0 = ratio.value_or(0);
        if (v)
            j["value"] = value_or_0;
        // The reference keys appear only for figures that have a reference, so a null there means
        // that it was not measured.
        if (f.reference) {
            j["reference"] = nullptr;
            j["reference_is"] = f.reference_name;
            j["ratio"] = nullptr;
            if (r)
                j["reference"] = reference_or_0;
            if (ratio)
                j["ratio"] = ratio_or_0;
        }
        if (f.aim) {
            j["aim"] = aim;
            j["met"] = nullptr;
            if (met)
                j["met"] = *met;
        }
        out.push_back(j);
    }
    if (!path.empty()) {
        std::ofstream(path) << out.dump(2) << "\n";
        std::printf("\nfigures written to %s\n", path.c_str());
    }
}

} // namespace

// May be called before the thing to be stopped has fully started, as ServiceRun does, so that a
// failed start is cleaned up as well.
void bench_at_end(std::function<void()> stop) {
    stops().push_back(std::move(stop));
}

// Takes the first free slot. With all slots in use the process is not recorded, and a fatal signal
// leaves it running.
void bench_track(pid_t pid) {
    for (std::atomic<pid_t>& p : tracked) {
        // Set anew for each slot, because a failed exchange overwrites it with the id found there.
        pid_t empty = 0;
        if (p.compare_exchange_strong(empty, pid))
            return;
    }
}

// Call this once the process is gone: the system may give its id to another process, which the
// signal handler would then kill.
void bench_untrack(pid_t pid) {
    for (std::atomic<pid_t>& p : tracked) {
        pid_t mine = pid;
        p.compare_exchange_strong(mine, 0);
    }
}

int main(int argc, char** argv) {
    // Checked before anything else is set up, since a process started with this argument is there
    // for the bare waits and not to run benchmarks.
    if (argc == 2 && std::strcmp(argv[1], kBareWaitsArg) == 0)
        run_bare_waits(1, 0);
    bool want_figures = false;
    std::string figures_path;
    std::vector<char*> args;
    // The figures options are held back, because the library would reject them as unrecognized.
    // The program's name at index 0 passes through, as the library expects it there.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--figures") == 0) {
            want_figures = true;
        } else if (std::strncmp(argv[i], "--figures=", 10) == 0) {
            want_figures = true;
            figures_path = argv[i] + 10;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGINT, SIGTERM, SIGHUP})
        signal(sig, on_fatal_signal);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    // The collector holds its own copies of the runs, so the figures can still be read after the
    // stops.
    run_stops();
    if (want_figures)
        report_figures(collector, figures_path);
    benchmark::Shutdown();
    return 0;
}
