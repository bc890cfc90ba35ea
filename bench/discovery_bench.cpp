// Discovery of the default card against the shared segment, as the service runs it at
// start-up and on a rescan: the driver requests one run costs and its wall time.
#include "card/discovery.h"
#include "platform/src/kdriver/control_device.h"
#include "platform/win32.h"
#include "sim/config/card_config.h"
#include "sim/control/control.h"
#include "sim/segment/segment.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

const std::string& bench_root() {
    static std::string root = [] {
        char tmpl[] = "/tmp/winsim-discovery-bench-XXXXXX";
        std::string r = mkdtemp(tmpl) ? tmpl : "";
        static std::string keep = r;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(keep, ec);
        });
        return r;
    }();
    return root;
}

// The default card published from this thread for the rest of the run.
bool default_card_ready() {
    static bool ready = [] {
        if (bench_root().empty())
            return false;
        setenv("WINSIM_ROOT", bench_root().c_str(), 1);
        std::vector<sim::CardSource> cards;
        cards.push_back({"default.json", std::make_unique<sim::CardDescription>()});
        if (!sim::load_card_file(std::string(CARD_SIM_CARDS_DIR) + "/default.json",
                                 *cards[0].description)
                 .empty())
            return false;
        std::string error;
        static std::shared_ptr<sim::Segment> seg = sim::segment_create(bench_root(), cards, &error);
        if (!seg || !sim::segment_publish(*seg, bench_root(), &error))
            return false;
        winsim::register_control_device();
        return true;
    }();
    return ready;
}

// The service's console lines would swamp the report; they go nowhere while timing.
struct QuietStdout {
    QuietStdout() : saved(dup(1)) {
        fflush(stdout);
        FILE* null = freopen("/dev/null", "w", stdout);
        (void)null;
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    int saved;
};

void BM_DiscoverDefaultCard(benchmark::State& state) {
    if (!default_card_ready()) {
        state.SkipWithError("no card segment");
        return;
    }
    setenv("WINSIM_ROOT", bench_root().c_str(), 1);
    std::string error;
    auto ctl = sim::Control::attach(bench_root(), &error);
    SERVICE_CTRL_OBJ* ctrl = create_service_ctrl_obj();
    service_ctrl = ctrl;
    ctrl->driver_obj = create_driver_obj();
    uint64_t requests = 0;
    {
        QuietStdout quiet;
        for (auto _ : state) {
            uint64_t before = ctl ? ctl->counters().total : 0;
            benchmark::DoNotOptimize(Get_Multiple_Card_info());
            if (ctl)
                requests += ctl->counters().total - before;
            // Stopping the event thread and freeing the card is not part of discovery.
            state.PauseTiming();
            release_card_list();
            state.ResumeTiming();
        }
    }
    state.counters["driver_requests"] =
        benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
    destroy_driver_obj(ctrl->driver_obj);
    service_ctrl = nullptr;
    destroy_service_ctrl_obj(ctrl);
}
BENCHMARK(BM_DiscoverDefaultCard)->Unit(benchmark::kMillisecond);

} // namespace
