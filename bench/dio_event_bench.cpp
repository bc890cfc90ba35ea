// From an input edge on the card to the callback packet at the client (the card event thread
// waits at most 10 ms for the driver's events), and a burst of edges at 2 kHz counted at
// the client. The default card is published in this process; the IPC server, discovery and
// the card event thread run here too, holding the service's 1 ms timer period, with a pipe
// client on slot 0.
#include "cardsvc/card/discovery.h"
#include "cardsvc/card/irq_thread.h"
#include "client/card_client.h"
#include "cardsvc/dio/dio_events.h"
#include "cardsvc/ipc/ipc_api.h"
#include "cardsvc/ipc/ipc_threads.h"
#include "platform/src/kdriver/control_device.h"
#include "platform/win32.h"
#include "cardsvc/service/service_lifecycle.h"
#include "sim/config/card_config.h"
#include "sim/control/control.h"
#include "sim/segment/segment.h"
#include "timer_period.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kCard = 1;
constexpr uint32_t kDioChannel = 5;
constexpr uint32_t kRisingEvent = 0x2000 + 32;
constexpr uint32_t kFallingEvent = 0x2000 + 36;
constexpr uint32_t kLine = 1u << 4; // DI number 5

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

// The card, the service's objects and threads, and a connected client, for one run.
struct EventRig {
    TimerPeriod period;
    std::string root;
    std::shared_ptr<sim::Segment> seg;
    std::unique_ptr<sim::Control> ctl;
    SERVICE_CTRL_OBJ* ctrl = nullptr;
    IPC_API_OBJ* ipc = nullptr;
    cardclient::Client client;
    std::string error;

    bool start() {
        char tmpl[] = "/tmp/winsim-dioev-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return fail("no root");
        root = tmpl;
        setenv("WINSIM_ROOT", root.c_str(), 1);
        std::filesystem::create_directories(std::filesystem::path(root) / "drive_c" /
                                            "Program Files (x86)" / "KARVO" / "IoExpansionCard");
        std::vector<sim::CardSource> cards;
        cards.push_back({"default.json", std::make_unique<sim::CardDescription>()});
        if (!sim::load_card_file(std::string(CARD_SIM_CARDS_DIR) + "/default.json",
                                 *cards[0].description)
                 .empty())
            return fail("no card description");
        seg = sim::segment_create(root, cards, &error);
        if (!seg || !sim::segment_publish(*seg, root, &error))
            return false;
        winsim::register_control_device();
        ctl = sim::Control::attach(root, &error);
        if (!ctl)
            return false;

        init_log();
        ctrl = create_service_ctrl_obj();
        service_ctrl = ctrl;
        ctrl->driver_obj = create_driver_obj();
        ipc = create_ipc_api_obj();
        ctrl->main_ipc_io_obj = ipc;
        ctrl->init_state = 1;
        CreateAPIConnThd(ipc);
        CreateAPIRecvThd(ctrl);
        CreateAPISendThd(ctrl);
        if (Get_Multiple_Card_info() != 0 || ctrl->card_count != 1)
            return fail("discovery");
        cardclient::ConnectOptions patient;
        patient.send_pipe_wait_ms = 15000;
        patient.init_wait_ms = 5000;
        patient.recv_pipe_wait_ms = 5000;
        if (client.open(patient) != cardclient::CONNECT_OK)
            return fail("no connection");
        for (int k = 0; k < 10000 && !ipc->api_in_use[0]; ++k)
            Sleep(1);

        // Callbacks on for the line, as a client asks for them on slot 0.
        ipc_cmd_handler enable = nullptr;
        for (size_t k = 0; k < dio_event_cmd_table_size; ++k)
            if (dio_event_cmd_table[k].cmd ==
                IPC_CMD_SET_DIO_ONE_IO_CALLBACK_FUNCTION_STATE_BY_INDEX)
                enable = dio_event_cmd_table[k].handler;
        std::vector<uint8_t> request(kIpcPacketBufferSize, 0);
        uint8_t seq = client.next_seq(IPC_TYPE_DIO);
        encode_ipc_header(make_ipc_header(IPC_TYPE_DIO,
                                          IPC_CMD_SET_DIO_ONE_IO_CALLBACK_FUNCTION_STATE_BY_INDEX,
                                          seq, kIpcIoFormSize + 1),
                          request.data());
        request[kIpcHeaderSize + kIpcIoKindOffset] = 0;   // DI
        request[kIpcHeaderSize + kIpcIoNumberOffset] = 5; // number 5
        request[kIpcHeaderSize + kDioIoCallbackEnableOffset] = 1;
        enable(request.data(), ipc, 0);
        if (!client.wait_reply(IPC_TYPE_DIO,
                               IPC_CMD_SET_DIO_ONE_IO_CALLBACK_FUNCTION_STATE_BY_INDEX, seq, 5000))
            return fail("no reply");
        return ctl->memory_write(kCard, kRisingEvent, {kLine}).empty();
    }

    bool fail(const char* what) {
        error = what;
        return false;
    }

    ~EventRig() {
        client.close();
        if (ctrl) {
            release_card_list();
            if (ipc) {
                CloseIOConnThd(ipc);
                CloseIORecvThd(ipc);
                CloseIOSendThd(ipc);
                destroy_ipc_api_obj(ipc);
            }
            destroy_driver_obj(ctrl->driver_obj);
            service_ctrl = nullptr;
            destroy_service_ctrl_obj(ctrl);
        }
        ctl.reset();
        seg.reset();
        std::error_code ec;
        if (!root.empty())
            std::filesystem::remove_all(root, ec);
    }
};

bool is_event_packet(const cardclient::Packet& p) {
    return p.header.type == IPC_TYPE_DIO &&
           p.header.cmd == IPC_CMD_SEND_DIO_EVENT_CALLBACK_FUNCTION_BY_INDEX;
}

void BM_InputEdgeToCallbackPacket(benchmark::State& state) {
    QuietStdout quiet;
    EventRig rig;
    if (!rig.start()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    std::vector<double> samples;
    int lost = 0;
    // Each edge comes right after the previous delivery, that is right after a poll: a
    // spread of offsets keeps the edges from all landing at the same point of the period.
    uint32_t spread = 12345;
    for (auto _ : state) {
        spread = spread * 1103515245u + 12345u;
        Sleep((spread >> 16) % kIrqPollMs);
        rig.ctl->set_inputs(kCard, kDioChannel, 0, kLine);
        auto edge = std::chrono::steady_clock::now();
        rig.ctl->set_inputs(kCard, kDioChannel, kLine, kLine);
        auto packet = rig.client.wait_packet(is_event_packet, 1000);
        auto arrived = std::chrono::steady_clock::now();
        if (!packet)
            ++lost;
        double seconds = std::chrono::duration<double>(arrived - edge).count();
        samples.push_back(seconds * 1e3);
        state.SetIterationTime(seconds);
        // Heartbeats pile up in the client's queue otherwise.
        rig.client.take_unsolicited();
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_ms"] = samples[samples.size() / 2];
        state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
        state.counters["max_ms"] = samples.back();
    }
    state.counters["poll_bound_ms"] = static_cast<double>(kIrqPollMs);
    state.counters["lost"] = lost;
}
BENCHMARK(BM_InputEdgeToCallbackPacket)
    ->Iterations(150)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 600 edges of the line at 2 kHz (rising and falling in turn, both raising events) set
// through the card's control interface, and the callback packets that reach the client.
void BM_InputEdges2kHz(benchmark::State& state) {
    constexpr int kEdges = 600;
    constexpr auto kEdgeInterval = std::chrono::microseconds(500);
    QuietStdout quiet;
    EventRig rig;
    if (!rig.start() || !rig.ctl->memory_write(kCard, kFallingEvent, {kLine}).empty()) {
        state.SkipWithError(rig.error.empty() ? "no falling events" : rig.error.c_str());
        return;
    }
    int delivered = 0;
    for (auto _ : state) {
        rig.ctl->set_inputs(kCard, kDioChannel, 0, kLine);
        // The falling edge's event, if the line was high, is not one of the burst's.
        while (rig.client.wait_packet(is_event_packet, 200))
            ;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kEdges; ++i) {
            std::this_thread::sleep_until(start + i * kEdgeInterval);
            rig.ctl->set_inputs(kCard, kDioChannel, i % 2 == 0 ? kLine : 0, kLine);
        }
        state.counters["burst_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        while (delivered < kEdges && rig.client.wait_packet(is_event_packet, 2000))
            ++delivered;
        rig.client.take_unsolicited();
    }
    state.counters["sent"] = kEdges;
    state.counters["delivered"] = delivered;
    state.counters["lost"] = kEdges - delivered;
}
BENCHMARK(BM_InputEdges2kHz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
