// Process helpers of the benchmarks that run cardsim and the installed service beside
// themselves.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/types.h>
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

// utime + stime of a process in clock ticks; -1 when it cannot be read.
inline long cpu_ticks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields are counted after its closing bracket.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close_paren + 1));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stol(field);
    return ticks;
}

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
