// The default card of the benchmarks that run the service's code in this process: one
// machine root for the whole run, with the default card published in a shared segment
// (no daemon), removed when the run ends.
#pragma once

#include "platform/win32.h"
#include "sim/config/card_config.h"
#include "sim/segment/segment.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

inline const std::string& bench_root() {
    static std::string root = [] {
        char tmpl[] = "/tmp/winsim-card-bench-XXXXXX";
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

// True once the card is served; WINSIM_ROOT then names the benchmarks' root.
inline bool default_card_ready() {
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
        return seg && sim::segment_publish(*seg, bench_root(), &error);
    }();
    return ready;
}
