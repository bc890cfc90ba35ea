// One log record as the service writes it (open, seek, six flushed lines, close) beside a
// plain open-append-close of the same bytes: the price of the flushes and the seek.
#include "platform/win32.h"
#include "cardsvc/card/log.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Times two ways of appending the same record, each in a temporary machine root shared by both
// benchmarks. The root is made on first use, and each benchmark points WINSIM_ROOT at it before it
// opens a file, so that C: paths land under its drive_c. Each removes its own file after the loop,
// so a later run does not append to an earlier run's records.
const std::string& log_root() {
    static std::string root = [] {
        char tmpl[] = "/tmp/winsim-log-bench-XXXXXX";
        std::string r = mkdtemp(tmpl) ? tmpl : "";
        // A second copy for the exit handler: a lambda without captures can name only static
        // variables, and root itself is destroyed before the handler runs, because its
        // initialization ends after the handler is registered.
        static std::string keep = r;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(keep, ec);
        });
        std::filesystem::create_directories(r +
                                            "/drive_c/Program Files (x86)/KARVO/IoExpansionCard");
        std::filesystem::create_directories(r + "/drive_c/bench");
        return r;
    }();
    return root;
}

const char kRecordText[] = "------------------------\n2026-12-18 15:30:54\nFile Name:\tCard_OBJ\n"
                           "Section:\t_card_irq_thd\nCall:\t\tPCIEIO_PopEventHeader\n"
                           "Message:\tGet IRQ fail:31\n";

void BM_WriteLogRecord(benchmark::State& state) {
    setenv("WINSIM_ROOT", log_root().c_str(), 1);
    init_log();
    obj_header header;
    init_obj_header(&header, "Card_OBJ");
    for (auto _ : state)
        write_log_record("PCIEIO_PopEventHeader", "Get IRQ fail:31", &header, "_card_irq_thd");
    std::error_code ec;
    std::filesystem::remove(log_root() + "/drive_c/Program Files (x86)/KARVO/IoExpansionCard/"
                                         "pcie_io_card_log.txt",
                            ec);
}
BENCHMARK(BM_WriteLogRecord);

void BM_PlainAppendSameBytes(benchmark::State& state) {
    setenv("WINSIM_ROOT", log_root().c_str(), 1);
    for (auto _ : state) {
        FILE* f = _fsopen("C:\\bench\\plain.txt", "a", _SH_DENYNO);
        if (!f) {
            state.SkipWithError("open failed");
            return;
        }
        fputs(kRecordText, f);
        fclose(f);
    }
    std::error_code ec;
    std::filesystem::remove(log_root() + "/drive_c/bench/plain.txt", ec);
}
BENCHMARK(BM_PlainAppendSameBytes);

} // namespace
