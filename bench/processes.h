// Process helpers of the benchmarks that run cardsim and the installed service beside
// themselves.
#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Stops run once every benchmark has run, newest first, while the platform's tables are
// still mapped: a static's destructor runs after them and a client it closes then writes
// to a pipe table that is gone. The benchmarks' main runs them, also when a benchmark ends
// the run early.
void bench_at_end(std::function<void()> stop);
// Processes that a fatal signal or an interrupt of the run kills before the run dies.
void bench_track(pid_t pid);
void bench_untrack(pid_t pid);

// Starts a program with its output thrown away; its pid.
inline pid_t spawn_quiet(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The processor time a process has used so far, all its threads (ended ones too) in user
// and kernel mode, in seconds to the nanosecond; -1 when it cannot be read (the process is
// gone). The kernel keeps it per scheduling run, not per 10 ms tick as /proc's stat does.
inline double process_cpu_seconds(pid_t pid) {
    clockid_t clock{};
    timespec used{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0)
        return -1;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// How long processor use is measured: long enough that runs of an idle service agree
// within a few per cent.
constexpr std::chrono::seconds kCpuWindow{10};

// The processor use of each process over one kCpuWindow of wall time from now, in per cent
// of one processor; -1 for a process whose time cannot be read. Processes measured side by
// side share the machine's load of that moment.
inline std::vector<double> cpu_percent_over_window(const std::vector<pid_t>& pids) {
    std::vector<double> before;
    for (pid_t pid : pids)
        before.push_back(process_cpu_seconds(pid));
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kCpuWindow);
    std::vector<double> percent;
    for (size_t i = 0; i < pids.size(); ++i)
        percent.push_back(process_cpu_seconds(pids[i]));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (size_t i = 0; i < pids.size(); ++i)
        percent[i] = before[i] < 0 || percent[i] < 0 ? -1 : 100.0 * (percent[i] - before[i]) / wall;
    return percent;
}

inline double cpu_percent_over_window(pid_t pid) {
    return cpu_percent_over_window(std::vector<pid_t>{pid})[0];
}

// The bare process's program: this binary run with kBareWaitsArg; its threads wait until
// `quit_fd` closes, and it writes a byte to `ready_fd` once they all run.
constexpr const char kBareWaitsArg[] = "--bare-waits";
[[noreturn]] void run_bare_waits(int ready_fd, int quit_fd);

// A process whose threads do nothing but wait the service's periods on exit events,
// holding the 1 ms timer period the service asks for: the reference for the service's
// processor use. It runs, its threads started, from construction to destruction; pid() is
// -1 when it could not start.
class BareWaits {
  public:
    BareWaits();
    ~BareWaits();
    BareWaits(const BareWaits&) = delete;
    BareWaits& operator=(const BareWaits&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t child_ = -1;
    pid_t pid_ = -1; // once its threads run
    int quit_fd_ = -1;
};

// WINSIM_ROOT names a run's root while one lives, and gets its old value back after, for
// the other benchmarks of the binary.
class RootScope {
  public:
    explicit RootScope(const std::string& root) {
        if (const char* old = std::getenv("WINSIM_ROOT")) {
            saved_ = old;
            had_ = true;
        }
        setenv("WINSIM_ROOT", root.c_str(), 1);
    }
    ~RootScope() {
        if (had_)
            setenv("WINSIM_ROOT", saved_.c_str(), 1);
        else
            unsetenv("WINSIM_ROOT");
    }
    RootScope(const RootScope&) = delete;
    RootScope& operator=(const RootScope&) = delete;

  private:
    std::string saved_;
    bool had_ = false;
};
