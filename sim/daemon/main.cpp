// cardsim: the kernel side of the machine. It builds the virtual cards into the shared
// segment of the machine root, does what Plug and Play does for their ports, and keeps
// the CAN buses moving until it is stopped by SIGTERM, SIGINT or the control interface.
// The driver's requests themselves run in the processes that send them.
#include "platform/src/core/machine_root.h"
#include "sim/config/card_config.h"
#include "sim/daemon/ctl.h"
#include "sim/daemon/pnp.h"
#include "sim/segment/card_access.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: cardsim [--root DIR] [--detach] --card FILE.json [--card FILE.json ...]\n"
    "       cardsim ctl [--root DIR] COMMAND ...   (cardsim ctl help)\n"
    "The machine root defaults to WINSIM_ROOT.\n";

volatile std::sig_atomic_t g_signal = 0;

void on_signal(int sig) {
    g_signal = sig;
}

struct Options {
    std::string root;
    std::vector<std::string> cards;
    bool detach = false;
};

// Reports the start to the parent of a detached daemon: "" when serving, else the error.
class StartReport {
  public:
    void set(int fd) { fd_ = fd; }
    void send(const std::string& error) {
        if (fd_ < 0)
            return;
        std::string msg = error.empty() ? "+" : "-" + error;
        ssize_t ignored = write(fd_, msg.data(), msg.size());
        (void)ignored;
        close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

int fail(StartReport& report, const std::string& error) {
    std::fprintf(stderr, "cardsim: %s\n", error.c_str());
    report.send(error);
    return 1;
}

int serve(const Options& opt, std::vector<sim::CardSource>& cards, StartReport& report) {
    std::string error;
    auto seg = sim::segment_create(opt.root, cards, &error);
    if (!seg)
        return fail(report, error);
    std::vector<sim::PortDevice> ports;
    error = sim::pnp_install(*seg, &ports);
    if (!error.empty()) {
        sim::segment_retire(*seg, opt.root);
        return fail(report, "Plug and Play: " + error);
    }
    // The device tree is written before the device opens, as the bus driver's children
    // exist before their driver is started.
    if (!sim::segment_publish(*seg, opt.root, &error))
        return fail(report, error);
    const sim::SegHeader& h = seg->header();
    for (uint32_t i = 0; i < h.card_count; ++i)
        std::printf("cardsim: card %u from %s: %u channels\n", h.cards[i].index, h.cards[i].source,
                    h.cards[i].channel_total);
    for (const sim::PortDevice& p : ports)
        std::printf("cardsim: card %u channel %u is COM%u\n", p.card, p.channel, p.com);
    std::printf("cardsim: serving \\\\.\\KRVioCtl on %s (pid %d)\n", opt.root.c_str(),
                static_cast<int>(getpid()));
    std::fflush(stdout);
    report.send("");

    // Frames travel on the buses even while no process looks at the chips.
    // Restarts of the multi-I/O ports are looked for every 100 ticks.
    for (unsigned tick_count = 0; !g_signal && !h.stop_requested.load(); ++tick_count) {
        sim::segment_advance_buses(*seg, sim::segment_now_us());
        if (tick_count % 100 == 0)
            sim::pnp_follow_multiio_restarts();
        timespec tick{0, 1000000};
        nanosleep(&tick, nullptr);
    }
    sim::pnp_remove(ports);
    sim::segment_retire(*seg, opt.root);
    std::printf("cardsim: stopped\n");
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0)
        return sim::ctl_main(argc - 2, argv + 2);
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--root" || a == "--card") && i + 1 < argc)
            (a == "--root" ? opt.root : opt.cards.emplace_back()) = argv[++i];
        else if (a == "--detach")
            opt.detach = true;
        else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (opt.cards.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::error_code ec;
    if (!opt.root.empty())
        setenv("WINSIM_ROOT", std::filesystem::absolute(opt.root, ec).c_str(), 1);
    // The registry and the segment are found through the same machine root as every
    // other process uses.
    opt.root = winsim::machine_root();
    if (!std::filesystem::is_directory(opt.root)) {
        std::fprintf(stderr, "cardsim: the machine root %s cannot be made\n", opt.root.c_str());
        return 1;
    }

    std::vector<sim::CardSource> cards;
    for (const std::string& file : opt.cards) {
        sim::CardSource src{std::filesystem::path(file).filename().string(),
                            std::make_unique<sim::CardDescription>()};
        std::string error = sim::load_card_file(file, *src.description);
        if (error.empty())
            error = sim::pnp_multiio_load(file);
        if (!error.empty()) {
            std::fprintf(stderr, "cardsim: %s\n", error.c_str());
            return 2;
        }
        cards.push_back(std::move(src));
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    StartReport report;
    if (opt.detach) {
        int fds[2];
        if (pipe(fds) != 0) {
            std::perror("cardsim: pipe");
            return 1;
        }
        pid_t pid = fork();
        if (pid < 0) {
            std::perror("cardsim: fork");
            return 1;
        }
        if (pid > 0) {
            close(fds[1]);
            std::string msg;
            char buf[512];
            ssize_t n;
            while ((n = read(fds[0], buf, sizeof buf)) > 0)
                msg.append(buf, static_cast<size_t>(n));
            if (msg.empty() || msg[0] != '+') {
                std::fprintf(stderr, "cardsim: %s\n",
                             msg.empty() ? "the daemon ended while starting" : msg.c_str() + 1);
                return 1;
            }
            std::printf("cardsim: serving %s (pid %d)\n", opt.root.c_str(), static_cast<int>(pid));
            return 0;
        }
        close(fds[0]);
        setsid();
        report.set(fds[1]);
        // The console goes away with the parent: the daemon's lines go to the machine root.
        int out = open((opt.root + "/cardsim.log").c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
    }
    return serve(opt, cards, report);
}
