// A 256 KiB firmware update of the default card with its default flash timings, as a
// client's request runs it on the receive thread: 64 sector erases and 1024 page programs
// with the controller waits between them, in a process holding the service's 1 ms timer
// period.
#include "cardsvc/can/firmware.h"
#include "cardsvc/card/discovery.h"
#include "cardsvc/card/service_ctrl_obj.h"
#include "default_card.h"
#include "cardsvc/ipc/ipc_api.h"
#include "platform/src/kdriver/control_device.h"
#include "platform/win32.h"
#include "protocol/ipc_packet.h"
#include "sim/config/card_config.h"
#include "sim/control/control.h"
#include "sim/segment/segment.h"
#include "timer_period.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kImageBytes = 256 * 1024;

// The default card with a firmware image of kImageBytes on its C: drive.
bool card_and_image_ready() {
    static bool ready = [] {
        if (!default_card_ready())
            return false;
        std::filesystem::create_directories(std::filesystem::path(bench_root()) / "drive_c");
        std::ofstream image(bench_root() + "/drive_c/fw.bin", std::ios::binary);
        std::vector<char> bytes(128 + kImageBytes);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 13);
        image.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return image.good();
    }();
    return ready;
}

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

void BM_FirmwareUpdate256KiB(benchmark::State& state) {
    if (!card_and_image_ready()) {
        state.SkipWithError("no card segment");
        return;
    }
    setenv("WINSIM_ROOT", bench_root().c_str(), 1);
    SERVICE_CTRL_OBJ* ctrl = create_service_ctrl_obj();
    service_ctrl = ctrl;
    ctrl->driver_obj = create_driver_obj();
    IPC_API_OBJ* ipc = create_ipc_api_obj();
    ctrl->main_ipc_io_obj = ipc;
    // The progress packets go to a file in place of a client's pipe.
    HANDLE sent = CreateFileW(u"C:\\progress.bin", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ipc->api_slot[0].send_hd = sent;
    ipc->api_slot[0].ipc_io_send_hd_state = PIPE_IN_SERVICE;

    const std::string path = "C:\\fw.bin";
    std::vector<uint8_t> request(kIpcPacketBufferSize, 0);
    encode_ipc_header(make_ipc_header(IPC_TYPE_INFORMATION, IPC_CMD_CARD_FIRMWARE_UPDATE, 0,
                                      static_cast<uint32_t>(kFirmwarePathOffset + path.size())),
                      request.data());
    uint8_t* in = request.data() + kIpcHeaderSize;
    put_u32_le(in + kIpcCardIndexOffset, 1);
    put_u32_le(in + kFirmwareSizeOffset, kImageBytes);
    put_u32_le(in + kFirmwarePathLengthOffset, static_cast<uint32_t>(path.size()));
    std::copy(path.begin(), path.end(), in + kFirmwarePathOffset);
    {
        QuietStdout quiet;
        TimerPeriod period;
        Get_Multiple_Card_info();
        for (auto _ : state)
            benchmark::DoNotOptimize(card_firmware_update(request.data(), ipc, 0));
        release_card_list();
    }
    // The card's own flash timing bounds the rate: every sector erased and every page
    // programmed, with no time between them.
    auto card = std::make_unique<sim::CardDescription>();
    if (sim::load_card_file(std::string(CARD_SIM_CARDS_DIR) + "/default.json", *card).empty())
        for (uint32_t i = 0; i < card->channel_total; ++i)
            if (card->channels[i].type == sim::channel_config) {
                const sim::FlashConfig& flash = card->channels[i].config.flash;
                double us = (kImageBytes / 256.0) * flash.program_us +
                            (kImageBytes / 4096.0) * flash.erase_us;
                state.counters["flash_limit_s"] = us / 1e6;
                break;
            }
    ipc->api_slot[0].send_hd = nullptr;
    CloseHandle(sent);
    ctrl->main_ipc_io_obj = nullptr;
    destroy_ipc_api_obj(ipc);
    destroy_driver_obj(ctrl->driver_obj);
    service_ctrl = nullptr;
    destroy_service_ctrl_obj(ctrl);
}
BENCHMARK(BM_FirmwareUpdate256KiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

} // namespace
