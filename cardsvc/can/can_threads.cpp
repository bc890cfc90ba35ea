#include "cardsvc/can/can_threads.h"

#include "cardsvc/can/can_commands.h"
#include "cardsvc/can/mcp25625.h"
#include "cardsvc/can/spi.h"
#include "cardsvc/card/service_ctrl_obj.h"
#include "cardsvc/ipc/ipc_threads.h"
#include "cardsvc/card/log.h"
#include "cardsvc/card/short_wait.h"
#include "protocol/payloads_can.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

uint32_t can_recv_queue_entry(uint32_t identifier) {
    return kCanQueueEntryMark | (identifier & 0x1FFFFFFFu);
}

namespace {

int create_thread(thread_ctrl_block* t, LPTHREAD_START_ROUTINE routine, SPI_OBJ* spi) {
    EnterCriticalSection(&t->thd_lock);
    if (t->thd_state.load() != THD_STOPPED) {
        LeaveCriticalSection(&t->thd_lock);
        return THREAD_ALREADY_RUNNING;
    }
    // Set before the thread runs, so that a thread ending in its start checks leaves 0
    // behind rather than being overwritten with 1 afterwards.
    t->thd_state.store(THD_RUNNING);
    HANDLE h = CreateThread(nullptr, 0, routine, spi, 0, nullptr);
    if (!h) {
        t->thd_state.store(THD_STOPPED);
        LeaveCriticalSection(&t->thd_lock);
        return THREAD_CREATE_FAILED;
    }
    if (t->thd_hd)
        CloseHandle(t->thd_hd);
    t->thd_hd = h;
    LeaveCriticalSection(&t->thd_lock);
    return 0;
}

int close_thread(thread_ctrl_block* t) {
    EnterCriticalSection(&t->thd_lock);
    int state = t->thd_state.load();
    if (state == THD_STOPPING) {
        LeaveCriticalSection(&t->thd_lock);
        return THREAD_STOPPING;
    }
    if (state != THD_RUNNING) {
        LeaveCriticalSection(&t->thd_lock);
        return THREAD_NOT_RUNNING;
    }
    t->thd_state.store(THD_STOPPING);
    LeaveCriticalSection(&t->thd_lock);
    SetEvent(t->exit_hd);
    for (;;) {
        int now = t->thd_state.load();
        if (now != THD_RUNNING && now != THD_STOPPING)
            break;
        Sleep(1);
    }
    // The thread has made its last touch of the channel; wait for it to be gone, so that
    // the channel can be freed right after.
    if (t->thd_hd)
        WaitForSingleObject(t->thd_hd, INFINITE);
    EnterCriticalSection(&t->thd_lock);
    t->thd_state.store(THD_STOPPED);
    LeaveCriticalSection(&t->thd_lock);
    return 0;
}

// Written last by a thread, after its console line and record: the channel may be freed
// as soon as the closer sees it.
void set_stopped(thread_ctrl_block* t) {
    EnterCriticalSection(&t->thd_lock);
    t->thd_state.store(THD_STOPPED);
    LeaveCriticalSection(&t->thd_lock);
}

template <class... Args>
void spi_log(SPI_OBJ* spi, const char* section, const char* call, const char* format,
             Args... args) {
    char message[kLogMessageSize] = {};
    format_log_message(message, format, args...);
    write_log_record(call, message, &spi->chl.obj_header, section);
}

const char kRecvSection[] = "SPI_OBJ/_can_data_recv_thd";
const char kSendSection[] = "SPI_OBJ/_can_data_send_thd";

bool slot_connected(IPC_API_OBJ* ipc, int s) {
    int state = 0;
    return get_api_send_state(ipc, s, &state) == 0 && state == PIPE_IN_SERVICE;
}

bool any_slot_connected(IPC_API_OBJ* ipc) {
    for (int s = 0; s < kCanClientSlots; ++s)
        if (slot_connected(ipc, s))
            return true;
    return false;
}

// A device of the channel the threads serve: a CAN controller by the chip's name. Holds a
// use of the device, given back by the destructor.
struct can_device_use {
    SPI_OBJ* spi;
    SPI_Device_OBJ* dev;
    Device_CAN_OBJ* can;
    can_device_use(SPI_OBJ* s, int slot) : spi(s), dev(find_device(s, slot)), can(nullptr) {
        Device_CAN_OBJ* c = as_can(dev);
        if (c && is_mcp25625_name(c->device_name))
            can = c;
    }
    ~can_device_use() {
        if (dev)
            release_device(dev, spi);
    }
    can_device_use(const can_device_use&) = delete;
    can_device_use& operator=(const can_device_use&) = delete;
};

void put_u8s(uint8_t* out, const uint8_t* in, size_t n) {
    std::memcpy(out, in, n);
}

void send_recv_data(IPC_API_OBJ* ipc, int s, SPI_OBJ* spi, int device_slot, const uint8_t* data,
                    int length, uint32_t id, uint8_t seq) {
    uint8_t packet[kIpcHeaderSize + kCanRecvDataSize] = {};
    encode_ipc_header(make_ipc_header(IPC_TYPE_SPI, IPC_CMD_CAN_RECV_DATA, seq, kCanRecvDataSize),
                      packet);
    uint8_t* p = packet + kIpcHeaderSize;
    put_u32_le(p + kCanPacketCardIndexOffset, static_cast<uint32_t>(spi->chl.card_index));
    p[kCanPacketChannelOffset] = static_cast<uint8_t>(spi->chl.channel_number);
    p[kCanPacketDeviceSlotOffset] = static_cast<uint8_t>(device_slot);
    put_u8s(p + kCanRecvDataDataOffset, data, kCanDataBytes);
    p[kCanRecvDataLengthOffset] = static_cast<uint8_t>(length);
    put_u32_le(p + kCanRecvDataIdOffset, id);
    io_send_return_cmd(ipc, s, packet, sizeof packet);
}

void send_event_callback(IPC_API_OBJ* ipc, int s, int can_index) {
    uint8_t packet[kIpcHeaderSize + kCanEventCallbackSize] = {};
    encode_ipc_header(make_ipc_header(IPC_TYPE_SPI,
                                      IPC_CMD_SEND_CAN_EVENT_CALLBACK_FUNCTION_BY_INDEX, 0,
                                      kCanEventCallbackSize),
                      packet);
    // Index 255 wraps to 0: the payload is a single byte.
    packet[kIpcHeaderSize + kCanEventCallbackNumberOffset] = static_cast<uint8_t>(can_index + 1);
    io_send_return_cmd(ipc, s, packet, sizeof packet);
}

// One frame of one device to the clients that are connected.
void deliver_frame(IPC_API_OBJ* ipc, SPI_OBJ* spi, Device_CAN_OBJ* can, const uint8_t* data,
                   int length, uint32_t id, uint8_t* seq) {
    can_device_state* state = can_state(can);
    int c = can->can_index;
    for (int s = 0; s < kCanClientSlots; ++s) {
        if (!slot_connected(ipc, s))
            continue;
        if (c >= 0 && c <= 255 && can_recv_enable_of(s, c) == 1) {
            send_recv_data(ipc, s, spi, can->dev.device_slot, data, length, id, *seq);
            *seq = static_cast<uint8_t>(*seq + 1);
            continue;
        }
        if (!state)
            continue;
        can_client_state& client = state->client[s];
        switch (std::atomic_ref<uint32_t>(client.pass_mode).load(std::memory_order_relaxed)) {
        case 0:
            printf("API:%d CAN#%d insert recv data \n", s, c);
            // A full queue keeps its oldest entries: the client reads them in order.
            put_recv_queue(can, s, can_recv_queue_entry(id));
            break;
        case 1:
            printf("API:%d CAN#%d set event\n", s, c);
            signal_can_client_event(can, s);
            break;
        case 2:
            send_event_callback(ipc, s, c);
            printf("IPC_API_OBJ/send_can_event_callback_function_by_index/API[%d] Success\n", s);
            printf("API:%d CAN#%d callback function\n", s, c);
            break;
        default:
            break;
        }
    }
}

// The high-resolution counter's reading, and its counts in a second.
LONGLONG performance_count() {
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

LONGLONG counts_per_s() {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
}

// A client in service wants the device's frames as they come: delivered, or told of by
// its event or a callback packet (a queue entry can wait).
bool frames_wanted(IPC_API_OBJ* ipc, const Device_CAN_OBJ* can) {
    can_device_state* state = can_state(can);
    int c = can->can_index;
    for (int s = 0; s < kCanClientSlots; ++s) {
        if (!slot_connected(ipc, s))
            continue;
        if (c >= 0 && c <= 255 && can_recv_enable_of(s, c) == 1)
            return true;
        uint32_t mode = state ? std::atomic_ref<uint32_t>(state->client[s].pass_mode)
                                    .load(std::memory_order_relaxed)
                              : 0;
        if (mode == 1 || mode == 2)
            return true;
    }
    return false;
}

// The receive thread's pace: how long the two receive buffers of each device last.
struct recv_pace {
    LONGLONG counts_per_s = 0;
    // Counts of the shortest frame at each device's bit rate, as last read from its mirror.
    LONGLONG frame_counts[kSpiDeviceSlots] = {};
    // The least time two frames take on the bus of any device whose frames are wanted (0:
    // none), and a recent pass's length, kept as a slowly falling maximum.
    LONGLONG two_frames = 0;
    LONGLONG pass = 0;
    // When each device whose frames nobody wants was last looked at.
    LONGLONG unwanted_poll[kSpiDeviceSlots] = {};
};

// The shortest frame at the device's bit rate, from the timing the commands gave the chip.
// A command holding the device may be changing it: the last reading stands meanwhile.
LONGLONG device_frame_counts(const Device_CAN_OBJ* can, recv_pace* pace) {
    int n = can->dev.device_slot;
    const can_device_state* state = can_state(can);
    CRITICAL_SECTION* cs = can_device_lock(can);
    if (state && cs && can->osc_hz > 0 && TryEnterCriticalSection(cs)) {
        uint64_t cycles =
            uint64_t{kMcpMinFrameBits} * mcp25625_mirror_cycles_per_bit(state->reg_mirror);
        LeaveCriticalSection(cs);
        pace->frame_counts[n] =
            static_cast<LONGLONG>(cycles * static_cast<uint64_t>(pace->counts_per_s) /
                                  static_cast<uint64_t>(can->osc_hz));
    }
    return pace->frame_counts[n];
}

// The frames taken from one device, handed to the clients: the chip's flags first, and a
// buffer only when its flag says it holds a frame. The number of frames taken.
int recv_poll_device(DRIVER_OBJ* drv, IPC_API_OBJ* ipc, SPI_OBJ* spi, int n, uint8_t* seq,
                     recv_pace* pace) {
    can_device_use use(spi, n);
    if (!use.can)
        return 0;
    // Frames stay in the chip while no client could be told of them.
    if (!any_slot_connected(ipc))
        return 0;
    if (frames_wanted(ipc, use.can)) {
        LONGLONG two = 2 * device_frame_counts(use.can, pace);
        if (two > 0 && (pace->two_frames == 0 || two < pace->two_frames))
            pace->two_frames = two;
    } else {
        // A device whose frames nobody wants is looked at once a period, not at the pace
        // of the wanted ones, so that their passes stay short.
        LONGLONG now = performance_count();
        if (now - pace->unwanted_poll[n] < pace->counts_per_s / 1000 * kCanRecvPollMs)
            return 0;
        pace->unwanted_poll[n] = now;
    }
    int card_index = spi->chl.card_index;
    uint32_t spi_base = spi->chl.register_base;
    // Both receive buffers can hold a frame: up to two frames a pass.
    can_frame_rec frames[2];
    int count = 0;
    can_device_state* state = can_state(use.can);
    uint32_t undecided_before =
        state ? std::atomic_ref<uint32_t>(state->rx_order_undecided).load() : 0;
    int r = mcp25625_take_frames(drv, card_index, spi_base, use.can, 2, frames, &count);
    // Once per device: from here on two frames may have reached the clients swapped.
    if (state && undecided_before == 0 &&
        std::atomic_ref<uint32_t>(state->rx_order_undecided).load() != 0)
        write_log_record("mcp25625_take_frames",
                         "Rx order of the two buffers not known after a late status reading",
                         &spi->chl.obj_header, kRecvSection);
    // Frames out of the chip are delivered, also when a later reading failed.
    for (int k = 0; k < count; ++k)
        deliver_frame(ipc, spi, use.can, frames[k].data, frames[k].length, frames[k].id, seq);
    if (r == 0 || r == MCP25625_RX_EMPTY)
        log_failure_end(&use.can->recv_failures, &spi->chl.obj_header, kRecvSection);
    if (r != 0 && r != MCP25625_RX_EMPTY) {
        char message[kLogMessageSize] = {};
        format_log_message(message, "Get Rx data Error:%d", r);
        log_failure(&use.can->recv_failures, "Get_MCP25625_data", message, &spi->chl.obj_header,
                    kRecvSection);
    }
    return count;
}

// Waits `counts` of the performance counter at most (never more than the period) for the
// exit event; true when it is signalled.
bool wait_for_exit(HANDLE exit_hd, short_wait_timer* timer, LONGLONG counts, LONGLONG per_s) {
    return timer->wait(exit_hd, counts * 10000000 / per_s, kCanRecvPollMs);
}

// The references a CAN thread holds for its whole life.
struct thread_refs {
    DRIVER_OBJ* drv = nullptr;
    IPC_API_OBJ* ipc = nullptr;
    void release() {
        if (ipc)
            release_ipc_obj(ipc);
        if (drv)
            release_driver_obj(drv);
        ipc = nullptr;
        drv = nullptr;
    }
};

struct thread_texts {
    const char* section;
    const char* no_driver;
    const char* no_ipc;
    const char* no_exit;
    const char* exit_call;
    const char* start_call;
    const char* start_message;
    const char* start_section;
};

const thread_texts kRecvTexts = {
    kRecvSection,
    "SPI_OBJ/_can_data_recv_thd , driver_obj is null , exit _can_data_recv_thd\n",
    "SPI_OBJ/_can_data_recv_thd , ipc_api_obj is null , exit _can_data_recv_thd\n",
    "SPI_OBJ/_can_data_recv_thd , exit_hd is null , exit _can_data_recv_thd\n",
    "get_can_recv_exit_hd",
    "_can_data_recv_thd",
    "SPI:%d recv thread create success",
    "CreateCANDataRecvThd",
};

const thread_texts kSendTexts = {
    kSendSection,
    "SPI_OBJ/_can_data_send_thd , driver_obj is null , exit _can_data_send_thd\n",
    "SPI_OBJ/_can_data_send_thd , ipc_api_obj is null , exit _can_data_send_thd\n",
    "SPI_OBJ/_can_data_send_thd , exit_hd is null , exit _can_data_send_thd\n",
    "get_can_send_exit_hd",
    "_can_data_send_thd",
    "SPI:%d send thread create success",
    "CreateCANDataSendThd",
};

// The start checks of both threads; false when the thread is to end (its state then 0).
bool thread_start(SPI_OBJ* spi, thread_ctrl_block* t, const thread_texts& x, thread_refs* refs) {
    refs->drv = get_pdri_obj();
    if (!refs->drv) {
        printf("%s", x.no_driver);
        write_log_record("get_pdri_obj", "driver_obj is null", &spi->chl.obj_header, x.section);
        set_stopped(t);
        return false;
    }
    refs->ipc = get_pipc_api_obj();
    if (!refs->ipc) {
        refs->release();
        printf("%s", x.no_ipc);
        write_log_record("get_pipc_api_obj", "ipc_api_obj is null", &spi->chl.obj_header,
                         x.section);
        set_stopped(t);
        return false;
    }
    spi_log(spi, x.start_section, x.start_call, x.start_message, spi->spi_channel_no);
    if (!t->exit_hd) {
        refs->release();
        printf("%s", x.no_exit);
        write_log_record(x.exit_call, "exit handle is null", &spi->chl.obj_header, x.section);
        set_stopped(t);
        return false;
    }
    return true;
}

void thread_exit(SPI_OBJ* spi, thread_ctrl_block* t, thread_refs* refs, const char* call,
                 const char* line) {
    refs->release();
    write_log_record(call, "Thread exit", &spi->chl.obj_header, "Device_CAN_OBJ");
    printf("%s", line);
    // Last touch of the channel: once the state is 0 the closer may free it.
    set_stopped(t);
}

// The send thread's own record of every send-table entry.
struct send_progress {
    uint32_t sent_count[kCanClientSlots][256];
    uint32_t done[kCanClientSlots][256];
    uint32_t last_send[kCanClientSlots][256];
    uint32_t generation[kCanClientSlots][256]; // of the entry the record is of
    uint32_t error_read_at[kSpiDeviceSlots];   // when a device's error state was last read
    uint8_t error_read[kSpiDeviceSlots];       // 1 once it has been read
    uint8_t seq;
};

uint32_t now_ms() {
    return static_cast<uint32_t>(clock());
}

// `code` 0 for a frame the chip sent; for one it did not, the packet says so with `result` 0
// and the code's low byte.
void send_finish_packet(IPC_API_OBJ* ipc, int s, SPI_OBJ* spi, int device_slot, uint32_t count,
                        const uint8_t* data, uint32_t id, uint8_t seq, int code) {
    uint8_t packet[kIpcHeaderSize + kCanSendFinishSize] = {};
    ipc_header h =
        make_ipc_header(IPC_TYPE_SPI, IPC_CMD_CAN_SEND_DATA_FINISH, seq, kCanSendFinishSize);
    if (code != 0) {
        h.result = 0;
        h.error_code = ipc_status_byte(code);
    }
    encode_ipc_header(h, packet);
    uint8_t* p = packet + kIpcHeaderSize;
    put_u32_le(p + kCanPacketCardIndexOffset, static_cast<uint32_t>(spi->chl.card_index));
    p[kCanPacketChannelOffset] = static_cast<uint8_t>(spi->chl.channel_number);
    p[kCanPacketDeviceSlotOffset] = static_cast<uint8_t>(device_slot);
    put_u32_le(p + kCanSendFinishCountOffset, count);
    put_u8s(p + kCanSendFinishDataOffset, data, kCanDataBytes);
    p[kCanSendFinishLengthOffset] = kCanDataBytes;
    put_u32_le(p + kCanSendFinishIdOffset, id);
    io_send_return_cmd(ipc, s, packet, sizeof packet);
}

// One 8-byte frame from transmit buffer 0 with the identifier already in it: 0 once the
// chip has sent it and its flags were cleared, else the code of why not (a listen-only or
// bus-off device does not transmit; a frame not sent in about 100 ms is withdrawn, reported
// as error-passive when the controller is). `id` is the identifier the frame carries. The
// termination line is the client's setting and is left as it is.
int send_one_frame(DRIVER_OBJ* drv, SPI_OBJ* spi, Device_CAN_OBJ* can, int n, const uint8_t* data,
                   uint32_t* id) {
    int card_index = spi->chl.card_index;
    uint32_t base = spi->chl.register_base;
    const can_device_state* state = can_state(can);
    tx_buffer_record tx = state ? state->reg_mirror.tx_record : tx_buffer_record{};
    printf("SPI_OBJ/_can_data_send_thd/mode = %d , standard_sid = %d , extended_sid = %d\n",
           static_cast<int>(tx.id_mode), static_cast<int>(tx.standard_id),
           static_cast<int>(tx.extended_id));
    *id = tx.id_mode != 0 ? tx.extended_id : tx.standard_id;
    if (state && state->can_settings.op_mode == CAN_OP_LISTEN)
        return MCP25625_TX_LISTEN_ONLY;
    // The frame's set-up and its wait are not interleaved with a command's settings.
    can_device_guard lock(can);
    if (mcp25625_tx_error_state(drv, card_index, n, base) == MCP25625_TX_BUS_OFF)
        return MCP25625_TX_BUS_OFF;
    int r = MCP25625_config_can_tx(drv, can, card_index, n, base);
    if (r != 0) {
        printf("SPI_OBJ/_can_data_send_thd/MCP25625_config_can_tx fail:%d\n", r);
        spi_log(spi, kSendSection, "MCP25625_config_can_tx", "Set Tx Config. Error:%d", r);
    }
    r = MCP25625_write(drv, card_index, n, base, MCP_TXB0DLC, 8);
    if (r != 0) {
        printf("SPI_OBJ/_can_data_send_thd/MCP25625_write TXB0DLC fail:%d\n", r);
        spi_log(spi, kSendSection, "MCP25625_write", "TXB0DLC Error:%d", r);
    }
    r = MCP25625_write_n_byte(drv, card_index, n, base, MCP_TXB0D0, 8, data);
    if (r != 0) {
        printf("SPI_OBJ/_can_data_send_thd/MCP25625_write_n_byte TXB0~8 data fail:%d\n", r);
        spi_log(spi, kSendSection, "MCP25625_write", "TXB0~8 data Error:%d", r);
    }
    r = mcp25625_request_tx0(drv, card_index, n, base);
    if (r != 0) {
        printf("SPI_OBJ/_can_data_send_thd/MCP25625_write TXB0CTRL fail:%d\n", r);
        spi_log(spi, kSendSection, "MCP25625_write", "TXB0CTRL Error:%d", r);
        return r;
    }
    // About 100 ms for the frame to leave the chip; a bus without an acknowledging node
    // never lets it go, and the request is withdrawn so that the series goes on.
    bool status_failed = false;
    int sent = mcp25625_wait_tx0(drv, card_index, n, base, 10, &status_failed);
    if (status_failed)
        spi_log(spi, kSendSection, "MCP25625_read_status", "Get Tx IRQ Error:%d", sent);
    if (sent == MCP25625_TX_NOT_SENT) {
        int state = mcp25625_tx_error_state(drv, card_index, n, base);
        if (state == MCP25625_TX_BUS_OFF || state == MCP25625_TX_ERROR_PASSIVE)
            sent = state;
    }
    uint8_t flags = 0;
    int got = 0;
    r = MCP25625_read(drv, &flags, card_index, n, base, MCP_CANINTF, 1, &got);
    if (r != 0) {
        spi_log(spi, kSendSection, "MCP25625_read", "Get CANINTF buffer IRQ Error:%d", r);
        return sent != 0 ? sent : r;
    }
    r = MCP25625_bit_modify(drv, card_index, n, base, MCP_CANINTF, MCP_CANINTF_TX, 0);
    if (r != 0) {
        spi_log(spi, kSendSection, "MCP25625_write", "Clear Tx IRQ Error:%d", r);
        return sent != 0 ? sent : r;
    }
    printf("Clear Tx IRQ:%x success\n", static_cast<unsigned>(flags & ~MCP_CANINTF_TX));
    return sent;
}

// The record of a controller's new error state, by `CanErrorState`.
const char* const kErrorLevelTexts[] = {
    "CAN#%d error-active , TEC:%d , REC:%d",
    "CAN#%d error-warning , TEC:%d , REC:%d",
    "CAN#%d error-passive , TEC:%d , REC:%d",
    "CAN#%d bus-off , TEC:%d , REC:%d",
};

// Reads the controller's error state every kCanErrorWatchMs while a client is connected
// (the chips are left alone otherwise) and logs a change of it once; the reading is what
// clients are shown.
void watch_error_state(DRIVER_OBJ* drv, IPC_API_OBJ* ipc, SPI_OBJ* spi, int n, Device_CAN_OBJ* can,
                       send_progress* pr) {
    can_device_state* state = can_state(can);
    uint32_t now = now_ms();
    if (!state || (pr->error_read[n] && now - pr->error_read_at[n] < kCanErrorWatchMs))
        return;
    if (!any_slot_connected(ipc))
        return;
    can_error_report report{};
    if (mcp25625_read_error_report(drv, spi->chl.card_index, n, spi->chl.register_base, &report) !=
        0)
        return;
    pr->error_read[n] = 1;
    pr->error_read_at[n] = now;
    std::atomic_ref<uint32_t> shared(state->error_report);
    can_error_report before = can_error_report_unpack(shared.load(std::memory_order_relaxed));
    shared.store(can_error_report_pack(report), std::memory_order_relaxed);
    CanErrorState level = can_error_state_of(report.eflg);
    if (level == can_error_state_of(before.eflg))
        return;
    char message[kLogMessageSize] = {};
    format_log_message(message, kErrorLevelTexts[static_cast<int>(level)], can->can_index,
                       static_cast<int>(report.tec), static_cast<int>(report.rec));
    printf("SPI_OBJ/_can_data_send_thd/%s\n", message);
    write_log_record("MCP25625_read", message, &spi->chl.obj_header, kSendSection);
}

void send_poll_device(DRIVER_OBJ* drv, IPC_API_OBJ* ipc, SPI_OBJ* spi, int n, send_progress* pr) {
    can_device_use use(spi, n);
    if (!use.can)
        return;
    watch_error_state(drv, ipc, spi, n, use.can, pr);
    int c = use.can->can_index;
    if (c < 0 || c > 255)
        return;
    for (int s = 0; s < kCanClientSlots; ++s) {
        can_send_entry e = can_send_entry_of(s, c);
        uint32_t& sent_count = pr->sent_count[s][c];
        uint32_t& done = pr->done[s][c];
        uint32_t& last_send = pr->last_send[s][c];
        if (e.generation != pr->generation[s][c]) {
            // Asked for again: a new series, even when no pass saw the flag cleared.
            pr->generation[s][c] = e.generation;
            done = 0;
            sent_count = 0;
            last_send = now_ms();
        }
        if (e.send_flag != 1) {
            done = 0;
            sent_count = 0;
            last_send = now_ms();
            continue;
        }
        if (done == 1) {
            sent_count = 0;
            last_send = now_ms();
            continue;
        }
        bool attempted = false;
        int result = 0;
        uint32_t id = 0;
        if (static_cast<int64_t>(sent_count) >= e.send_times) {
            // A series of no frames never ends; its count stays put rather than running
            // up to a wrap that would start sending.
            if (e.send_times <= 0)
                continue;
        } else {
            if (sent_count != 0 &&
                static_cast<int64_t>(now_ms() - last_send) < static_cast<int64_t>(e.send_delay))
                continue;
            attempted = true;
            result = send_one_frame(drv, spi, use.can, n, e.send_data, &id);
            if (result == 0)
                last_send = now_ms();
        }
        ++sent_count;
        if (static_cast<int64_t>(sent_count) == e.send_times)
            done = 1;
        // Every frame attempted is reported: as sent only when the chip sent it.
        if (attempted) {
            send_finish_packet(ipc, s, spi, n, sent_count, e.send_data, id, pr->seq, result);
            pr->seq = static_cast<uint8_t>(pr->seq + 1);
        }
    }
}

} // namespace

int CreateCANRecvThd(SPI_OBJ* spi) {
    return create_thread(&spi->can_recv_thd, _can_data_recv_thd, spi);
}

int CreateCANSendThd(SPI_OBJ* spi) {
    return create_thread(&spi->can_send_thd, _can_data_send_thd, spi);
}

int CloseCANRecvThd(SPI_OBJ* spi) {
    return close_thread(&spi->can_recv_thd);
}

int CloseCANSendThd(SPI_OBJ* spi) {
    return close_thread(&spi->can_send_thd);
}

DWORD WINAPI _can_data_recv_thd(LPVOID param) {
    SPI_OBJ* spi = static_cast<SPI_OBJ*>(param);
    thread_ctrl_block* t = &spi->can_recv_thd;
    thread_refs refs;
    if (!thread_start(spi, t, kRecvTexts, &refs))
        return 0;
    uint8_t seq = 0;
    // The chips hold two frames each and say nothing when one comes: while frames keep
    // coming (one within the last period) the passes follow each other at once, since a
    // period's wait could let a third frame overrun the two; a period without frames ends
    // that. Then, while a client wants a device's frames, the wait between passes ends
    // before two shortest frames at that device's bit rate can have filled both buffers
    // (their time less a pass), so that the first frames of a burst are all taken; else
    // the thread waits its period.
    recv_pace pace;
    pace.counts_per_s = counts_per_s();
    const LONGLONG linger = pace.counts_per_s / 1000 * kCanRecvPollMs;
    short_wait_timer timer;
    LONGLONG last_frame = performance_count() - linger;
    LONGLONG wait = linger;
    for (;;) {
        if (wait_for_exit(t->exit_hd, &timer, wait, pace.counts_per_s))
            break;
        LONGLONG start = performance_count();
        pace.two_frames = 0;
        int taken = 0;
        for (int n = 0; n < kSpiDeviceSlots; ++n)
            taken += recv_poll_device(refs.drv, refs.ipc, spi, n, &seq, &pace);
        LONGLONG end = performance_count();
        pace.pass = std::max(end - start, pace.pass - pace.pass / 8);
        if (taken > 0)
            last_frame = end;
        if (end - last_frame < linger)
            wait = 0;
        else if (pace.two_frames > 0)
            wait = std::min(linger, std::max<LONGLONG>(pace.two_frames - pace.pass, 0));
        else
            wait = linger;
    }
    thread_exit(spi, t, &refs, "_can_data_recv_thd", "SPI_OBJ/_can_data_recv_thd , exit\n");
    return 0;
}

DWORD WINAPI _can_data_send_thd(LPVOID param) {
    SPI_OBJ* spi = static_cast<SPI_OBJ*>(param);
    thread_ctrl_block* t = &spi->can_send_thd;
    std::unique_ptr<send_progress> progress(new (std::nothrow) send_progress{});
    thread_refs refs;
    if (!progress) {
        // Without its records the thread cannot keep a series; it ends as a failed start.
        spi_log(spi, kSendSection, "_can_data_send_thd", "out of memory");
        set_stopped(t);
        return 0;
    }
    uint32_t start = now_ms();
    for (auto& row : progress->last_send)
        for (uint32_t& v : row)
            v = start;
    if (!thread_start(spi, t, kSendTexts, &refs))
        return 0;
    for (;;) {
        if (WaitForSingleObject(t->exit_hd, kCanSendPollMs) == WAIT_OBJECT_0)
            break;
        for (int n = 0; n < kSpiDeviceSlots; ++n)
            send_poll_device(refs.drv, refs.ipc, spi, n, progress.get());
    }
    thread_exit(spi, t, &refs, "_can_data_send_thd", "SPI_OBJ/_can_data_send_thd , exit\n");
    return 0;
}
