// The service's request path with any bytes on a client's request pipe: the receive pass
// reads headers, resynchronises after bad ones and runs the handlers of every command family
// on the discovered default card, whose hardware models answer the driver's requests. The
// replies go to a file; the card's own threads are stopped so that each input runs alone.
#include "../bench/default_card.h"
#include "../tests/card/card_threads.h"
#include "cardsvc/card/discovery.h"
#include "cardsvc/card/service_ctrl_obj.h"
#include "cardsvc/ipc/ipc_api.h"
#include "cardsvc/ipc/ipc_threads.h"
#include "platform/src/kdriver/control_device.h"
#include "platform/win32.h"
#include "protocol/ipc_packet.h"
#include "cardsvc/card/log.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

const WCHAR kPipe[] = u"\\\\.\\Pipe\\fuzz_request_path";
const WCHAR kReplies[] = u"C:\\replies.bin";

struct Service {
    SERVICE_CTRL_OBJ* ctrl = nullptr;
    IPC_API_OBJ* ipc = nullptr;
    HANDLE server = nullptr; // the slot's request pipe, as the service reads it
    HANDLE client = nullptr; // the client's end
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kIpcPacketBufferSize);
};

Service* start() {
    if (!default_card_ready())
        return nullptr;
    std::filesystem::create_directories(std::filesystem::path(bench_root()) / "drive_c" /
                                        "Program Files (x86)" / "KARVO" / "IoExpansionCard");
    winsim::register_control_device();
    // The service's console lines would flood the fuzzer's output.
    if (!freopen("/dev/null", "w", stdout))
        return nullptr;
    init_log();

    auto* s = new Service;
    s->ctrl = create_service_ctrl_obj();
    service_ctrl = s->ctrl;
    s->ctrl->driver_obj = create_driver_obj();
    s->ipc = create_ipc_api_obj();
    s->ctrl->main_ipc_io_obj = s->ipc;
    Get_Multiple_Card_info();
    stop_card_threads(s->ctrl);
    s->server = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, 1,
                                 kIpcPipeBufferSize, kIpcPipeBufferSize, 10, nullptr);
    ConnectNamedPipe(s->server, nullptr);
    s->client = CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (s->server == INVALID_HANDLE_VALUE || s->client == INVALID_HANDLE_VALUE)
        return nullptr;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Service* s = start();
    if (!s)
        std::abort();
    // What a client can have in the pipe at once.
    if (size > kIpcPipeBufferSize)
        size = kIpcPipeBufferSize;
    HANDLE replies = CreateFileW(kReplies, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    api_slot_obj& slot = s->ipc->api_slot[0];
    slot.recv_hd = s->server;
    slot.send_hd = replies;
    slot.ipc_io_recv_hd_state = PIPE_IN_SERVICE;
    slot.ipc_io_send_hd_state = PIPE_IN_SERVICE;
    DWORD written = 0;
    if (size && !WriteFile(s->client, data, static_cast<DWORD>(size), &written, nullptr))
        std::abort();
    // Each input is a connection of its own: nothing of the last one's packets is pending.
    recv_slot pending{};
    // Passes until the pipe is empty; every pass reads at least a header's worth or all
    // there is, so the bytes run out.
    for (int pass = 0; pass < 2048; ++pass) {
        DWORD available = 0;
        if (!PeekNamedPipe(s->server, nullptr, 0, nullptr, &available, nullptr) || available == 0)
            break;
        // A slot a handler has closed (shutdown_dll) or marked failed is served again.
        slot.ipc_io_recv_hd_state = PIPE_IN_SERVICE;
        slot.ipc_io_send_hd_state = PIPE_IN_SERVICE;
        receive_from_slot(s->ipc, 0, &pending, s->buffer.data());
    }
    // Whatever a pass left (a payload that never came whole) is dropped with the input.
    std::vector<uint8_t> rest(kIpcPipeBufferSize);
    DWORD got = 0;
    while (ReadFile(s->server, rest.data(), static_cast<DWORD>(rest.size()), &got, nullptr) &&
           got > 0) {
    }
    slot.send_hd = nullptr;
    CloseHandle(replies);
    // A rescan starts the card's threads again.
    stop_card_threads(s->ctrl);
    return 0;
}
