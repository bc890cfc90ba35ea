// Discovery of the default card against the shared segment, as the service runs it at
// start-up and on a rescan: the driver requests one run costs and its wall time.
#include "cardsvc/card/discovery.h"
#include "default_card.h"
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
