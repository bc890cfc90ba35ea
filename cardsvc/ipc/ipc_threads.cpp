#include "cardsvc/ipc/ipc_threads.h"

#include "cardsvc/can/can_commands.h"
#include "cardsvc/can/firmware.h"
#include "cardsvc/card/service_ctrl_obj.h"
#include "cardsvc/dio/dio_commands.h"
#include "cardsvc/dio/dio_events.h"
#include "cardsvc/ipc/com_commands.h"
#include "cardsvc/ipc/info_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr DWORD kIpcPeriodMs = 100;
constexpr const char kRecvSection[] = "_ipc_api_recv_thd";

// A payload larger than the pipe's buffer arrives over several passes. The bytes after a
// header are its packet's for kIpcPayloadWaitMs, the time a client waits for its reply: a
// payload not complete by then is given up, and a skip of one that did not fit ends.
bool past_payload_bound(const recv_slot* rs) {
    return clock() - rs->since > static_cast<clock_t>(kIpcPayloadWaitMs);
}

// The information and management commands; the families (DIO, CAN, COM) keep tables of
// their own, listed in kFamilies.
const ipc_cmd_entry ipc_cmd_table[] = {
    {IPC_TYPE_INFORMATION, IPC_CMD_HEARTBEAT, heartbeat},
    {IPC_TYPE_INFORMATION, IPC_CMD_GET_SERVICE_STATE, get_service_state},
    {IPC_TYPE_INFORMATION, IPC_CMD_GET_SERVICE_VERSION, get_service_version},
    {IPC_TYPE_INFORMATION, IPC_CMD_GET_DRIVER_VERSION, get_driver_version},
    {IPC_TYPE_INFORMATION, IPC_CMD_GET_PC_CARD_AMOUNT, get_pc_card_amount},
    {IPC_TYPE_INFORMATION, IPC_CMD_GET_CARD_INFO, get_card_info},
    {IPC_TYPE_INFORMATION, IPC_CMD_RESCAN_CARDS, rescan_cards},
    {IPC_TYPE_INFORMATION, IPC_CMD_SHUTDOWN_DLL, shutdown_dll},
    {IPC_TYPE_INFORMATION, IPC_CMD_ECHO, echo},
    {IPC_TYPE_UART, IPC_CMD_ECHO, echo},
    {IPC_TYPE_DIO, IPC_CMD_ECHO, echo},
    {IPC_TYPE_SPI, IPC_CMD_ECHO, echo},
    {IPC_TYPE_INFORMATION, IPC_CMD_CARD_FIRMWARE_UPDATE, card_firmware_update},
};

struct cmd_family {
    const ipc_cmd_entry* table;
    size_t size;
};

const cmd_family kFamilies[] = {
    {ipc_cmd_table, sizeof ipc_cmd_table / sizeof ipc_cmd_table[0]},
    {dio_cmd_table, dio_cmd_table_size},
    {dio_event_cmd_table, dio_event_cmd_table_size},
    {com_cmd_table, com_cmd_table_size},
    {can_cmd_table, can_cmd_table_size},
};

const char* const kTypeCallNames[kIpcTypeCount] = {"Type 0(Information)", "Type 1(UART)",
                                                   "Type 2(DIO)", "Type 3(SPI)"};

void clear_running_state(thread_ctrl_block* block) {
    EnterCriticalSection(&block->thd_lock);
    block->thd_state = THD_STOPPED;
    LeaveCriticalSection(&block->thd_lock);
}

int create_ipc_thread(thread_ctrl_block* block, LPTHREAD_START_ROUTINE routine, LPVOID arg) {
    EnterCriticalSection(&block->thd_lock);
    if (block->thd_state != THD_STOPPED) {
        LeaveCriticalSection(&block->thd_lock);
        return THREAD_ALREADY_RUNNING;
    }
    HANDLE hd = CreateThread(nullptr, 0, routine, arg, 0, nullptr);
    if (!hd) {
        LeaveCriticalSection(&block->thd_lock);
        return THREAD_CREATE_FAILED;
    }
    if (block->thd_hd)
        CloseHandle(block->thd_hd);
    block->thd_hd = hd;
    block->thd_state = THD_RUNNING;
    LeaveCriticalSection(&block->thd_lock);
    return 0;
}

int close_ipc_thread(thread_ctrl_block* block) {
    EnterCriticalSection(&block->thd_lock);
    int state = block->thd_state;
    if (state != THD_RUNNING) {
        LeaveCriticalSection(&block->thd_lock);
        return state == THD_STOPPING ? THREAD_STOPPING : THREAD_NOT_RUNNING;
    }
    block->thd_state = THD_STOPPING;
    LeaveCriticalSection(&block->thd_lock);
    SetEvent(block->exit_hd);
    while (block->thd_state == THD_RUNNING || block->thd_state == THD_STOPPING)
        Sleep(1);
    EnterCriticalSection(&block->thd_lock);
    block->thd_state = THD_STOPPED;
    LeaveCriticalSection(&block->thd_lock);
    return 0;
}

IPC_API_OBJ* ipc_of(SERVICE_CTRL_OBJ* ctrl) {
    if (!ctrl)
        return nullptr;
    EnterCriticalSection(&ctrl->ipc_use_lock);
    IPC_API_OBJ* ipc = ctrl->main_ipc_io_obj;
    LeaveCriticalSection(&ctrl->ipc_use_lock);
    return ipc;
}

// Marks a read of a slot's request pipe from the check of its connection to the end of
// the call. `current` tells whether the slot still has the connection `conn`; a slot
// without an owner (a bare pipe) always has it.
struct reading_of_connection {
    api_slot_obj* slot;
    bool current = true;
    reading_of_connection(api_slot_obj* s, uint32_t conn) : slot(s) {
        if (!slot)
            return;
        slot->recv_reading = 1;
        current = slot->recv_conn_count == conn;
    }
    ~reading_of_connection() {
        if (slot)
            slot->recv_reading = 0;
    }
    reading_of_connection(const reading_of_connection&) = delete;
    reading_of_connection& operator=(const reading_of_connection&) = delete;
};

// One read of what the slot has now: first what its waiting read brought, then the pipe.
// A read of a waiting pipe that would wait is cancelled and reports ERROR_NO_DATA, as the
// same read of a non-blocking pipe does.
// A read of a slot whose client has been cut since the pass began finds nothing: the
// connection manager has moved the slot's connection count on, and waits for a read
// between its check and its call before it cuts the client.
BOOL read_now(recv_slot* rs, uint8_t* buffer, DWORD size, DWORD* n) {
    if (!rs->arrived.empty()) {
        *n = static_cast<DWORD>(std::min<size_t>(size, rs->arrived.size()));
        std::memcpy(buffer, rs->arrived.data(), *n);
        rs->arrived.erase(rs->arrived.begin(), rs->arrived.begin() + *n);
        rs->busy = true;
        return TRUE;
    }
    reading_of_connection reading(rs->owner, rs->conn);
    // While the waiting read is pending the pipe has nothing: its bytes would complete it.
    if (!reading.current || rs->wait_hd) {
        SetLastError(ERROR_NO_DATA);
        return FALSE;
    }
    BOOL ok = ReadFile(rs->hd, buffer, size, n, &rs->now_over);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        CancelIo(rs->hd);
        // Data may have come between the read and the cancel: then it is the read's.
        ok = GetOverlappedResult(rs->hd, &rs->now_over, n, TRUE);
    }
    if (ok) {
        rs->busy = rs->busy || *n > 0;
        return TRUE;
    }
    if (GetLastError() == ERROR_OPERATION_ABORTED)
        SetLastError(ERROR_NO_DATA);
    return FALSE;
}

// Reads up to `size` bytes that the slot has now. 0 with the count in *got (short when the
// pipe ran dry), or the Win32 error of a failed read.
DWORD read_available(recv_slot* rs, uint8_t* buffer, DWORD size, DWORD* got) {
    *got = 0;
    while (*got < size) {
        DWORD n = 0;
        if (!read_now(rs, buffer + *got, size - *got, &n)) {
            DWORD error = GetLastError();
            return error == ERROR_NO_DATA ? 0 : error;
        }
        if (n == 0)
            return 0;
        *got += n;
    }
    return 0;
}

// A failure reply without payload: for an undefined command (error_code 0), and for a
// request that never ran because its payload did not fit or did not come.
void send_failure_reply(IPC_API_OBJ* ipc, int slot, const ipc_header& request, uint8_t error_code) {
    ipc_header reply = make_reply_header(request);
    reply.result = 0;
    reply.error_code = error_code;
    uint8_t packet[kIpcHeaderSize];
    encode_ipc_header(reply, packet);
    io_send_return_cmd(ipc, slot, packet, sizeof packet);
}

// The payload bytes a request's fields take; a firmware update's path is one of them, once
// the length it gives is there to be read.
uint32_t request_fields_length(const ipc_header& h, const uint8_t* payload) {
    int fixed = ipc_request_payload_length(h.type, h.cmd);
    if (fixed < 0)
        return 0;
    uint32_t length = static_cast<uint32_t>(fixed);
    if (h.type == IPC_TYPE_INFORMATION && h.cmd == IPC_CMD_CARD_FIRMWARE_UPDATE &&
        h.data_len >= length) {
        int path = static_cast<int>(get_u32_le(payload + kFirmwarePathLengthOffset));
        if (path > 0)
            length += static_cast<uint32_t>(std::min<int>(path, static_cast<int>(kIpcMaxPayload)));
    }
    return length;
}

void dispatch(IPC_API_OBJ* ipc, int slot, const uint8_t* request) {
    ipc_header h = decode_ipc_header(request);
    if (h.type >= kIpcTypeCount) {
        send_failure_reply(ipc, slot, h, 0);
        ipc_log(ipc, kRecvSection, "Commond", "Type :%d not define", static_cast<int>(h.type));
        return;
    }
    if (h.type == IPC_TYPE_SPI && h.cmd != IPC_CMD_ECHO)
        printf("IO dll type : 0x03 recv cmd :0x%.2x \n", static_cast<unsigned>(h.cmd));
    ipc_cmd_handler handler = find_ipc_handler(h.type, h.cmd);
    if (handler && h.data_len < request_fields_length(h, request + kIpcHeaderSize)) {
        ipc_log(ipc, kRecvSection, kTypeCallNames[h.type], "Cmd :%d data len :%u too short",
                static_cast<int>(h.cmd), static_cast<unsigned>(h.data_len));
        send_failure_reply(ipc, slot, h, IPC_ERR_PAYLOAD_SIZE);
        return;
    }
    if (handler) {
        handler(request, ipc, slot);
        return;
    }
    send_failure_reply(ipc, slot, h, 0);
    printf("IO dll type : 0x%.2x recv undefine cmd :0x%.2x \n", static_cast<unsigned>(h.type),
           static_cast<unsigned>(h.cmd));
    ipc_log(ipc, kRecvSection, kTypeCallNames[h.type], "Cmd :%d not define",
            static_cast<int>(h.cmd));
}

void store_recv_error(IPC_API_OBJ* ipc, int slot, DWORD error) {
    set_api_recv_state(ipc, slot, static_cast<int>(error));
}

// Reads what is there of the payload of `header` into `packet`, which holds `*have` bytes
// of it after the header. true once complete; false, with *error set on a failed read.
bool read_payload(recv_slot* rs, uint8_t* packet, const ipc_header& header, DWORD* have,
                  DWORD* error) {
    DWORD got = 0;
    *error = read_available(rs, packet + kIpcHeaderSize + *have, header.data_len - *have, &got);
    *have += got;
    return *error == 0 && *have == header.data_len;
}

void payload_read_failed(IPC_API_OBJ* ipc, int slot, DWORD error) {
    ipc_log(ipc, kRecvSection, "ReadFile", "API[%d] Read data fail , GetLastError :%d", slot,
            static_cast<int>(error));
    store_recv_error(ipc, slot, error);
    printf("_ipc_api_recv_thd/ReadFile/Read data fail , GetLastError :%d\n",
           static_cast<int>(error));
}

// Discards what is there of a payload that did not fit, one buffer a pass so that other
// slots are not held up; true when no skip is left. The skip ends with its last byte or at
// the bound: bytes that come later are read as packets.
bool skip_dropped_payload(IPC_API_OBJ* ipc, int slot, recv_slot* rs, uint8_t* scratch) {
    if (rs->skip == 0)
        return true;
    if (past_payload_bound(rs)) {
        ipc_log(ipc, kRecvSection, "ReadFile", "API[%d] skip timeout , %u bytes never came", slot,
                static_cast<unsigned>(rs->skip));
        printf("_ipc_api_recv_thd/ReadFile/skip timeout , %u bytes never came\n",
               static_cast<unsigned>(rs->skip));
        rs->skip = 0;
        return true;
    }
    DWORD got = 0;
    DWORD want = rs->skip < kIpcPacketBufferSize ? rs->skip : kIpcPacketBufferSize;
    if (DWORD error = read_available(rs, scratch, want, &got)) {
        payload_read_failed(ipc, slot, error);
        return false;
    }
    rs->skip -= got;
    return rs->skip == 0;
}

// Carries on with a payload that began in an earlier pass: dispatched once complete; not
// complete in time, the client is told, and what it sends next is read as new packets.
void continue_payload(IPC_API_OBJ* ipc, int slot, recv_slot* rs, uint8_t* buffer) {
    ipc_header h = decode_ipc_header(rs->packet.data());
    DWORD error = 0;
    if (read_payload(rs, rs->packet.data(), h, &rs->have, &error)) {
        std::memcpy(buffer, rs->packet.data(), kIpcPacketBufferSize);
        rs->packet.clear();
        dispatch(ipc, slot, buffer);
        return;
    }
    if (error != 0) {
        rs->packet.clear();
        payload_read_failed(ipc, slot, error);
        return;
    }
    if (!past_payload_bound(rs))
        return;
    ipc_log(ipc, kRecvSection, "ReadFile", "API[%d] Read data timeout , drop packet", slot);
    printf("_ipc_api_recv_thd/ReadFile/Read data timeout , drop packet\n");
    rs->packet.clear();
    send_failure_reply(ipc, slot, h, IPC_ERR_PAYLOAD_TIMEOUT);
}

} // namespace

void receive_from_slot(IPC_API_OBJ* ipc, int slot, recv_slot* rs, uint8_t* buffer) {
    int state = 0;
    get_api_recv_state(ipc, slot, &state);
    api_slot_obj* s = &ipc->api_slot[slot];
    uint32_t conn = s->recv_conn_count;
    if (state != PIPE_IN_SERVICE || conn != rs->conn) {
        // What was left of another connection's packet is no concern of this one.
        rs->conn = conn;
        rs->packet.clear();
        rs->skip = 0;
        rs->arrived.clear();
    }
    if (state != PIPE_IN_SERVICE)
        return;
    EnterCriticalSection(&s->recv_lock);
    HANDLE hd = s->recv_hd;
    LeaveCriticalSection(&s->recv_lock);
    if (!hd)
        return;
    rs->hd = hd;

    if (!skip_dropped_payload(ipc, slot, rs, buffer))
        return;
    std::memset(buffer, 0, kIpcPacketBufferSize);
    if (!rs->packet.empty()) {
        continue_payload(ipc, slot, rs, buffer);
        return;
    }
    DWORD got = 0;
    DWORD error = read_available(rs, buffer, kIpcHeaderSize, &got);
    if (error != 0) {
        ipc_log(ipc, kRecvSection, "ReadFile", "API[%d] Read header GetLastError :%d", slot,
                static_cast<int>(error));
        store_recv_error(ipc, slot, error);
        printf("_ipc_api_recv_thd/ReadFile/Read header , GetLastError :%d\n",
               static_cast<int>(error));
        return;
    }
    if (got == 0)
        return;
    // A short header is resynchronised like a bad one: its bytes never reach a handler
    // until a whole header with good sync bytes is in place.
    if (got < kIpcHeaderSize || !ipc_header_sync_ok(buffer)) {
        ipc_log(ipc, kRecvSection, "ReadFile", "Get header error");
        printf("API pipe recv error header : %x %x %x %x\n", static_cast<unsigned>(buffer[0]),
               static_cast<unsigned>(buffer[1]), static_cast<unsigned>(buffer[2]),
               static_cast<unsigned>(buffer[3]));
        int found = clear_io_recv_garbage_and_get_header(rs, buffer, got);
        if (found == 0)
            return;
        if (found < 0) {
            ipc_log(ipc, kRecvSection, "clear_io_recv_garbage_and_get_header/ReadFile",
                    "GetLastError :%d", -found);
            store_recv_error(ipc, slot, static_cast<DWORD>(-found));
            return;
        }
    }
    ipc_header h = decode_ipc_header(buffer);
    if (h.cmd != IPC_CMD_ECHO)
        printf("IPC API recv packet , type:%d , cmd:%d , data len = %d\n", static_cast<int>(h.type),
               static_cast<int>(h.cmd), static_cast<int>(h.data_len));
    if (h.data_len > kIpcMaxPayload) {
        // Never read past the buffer, and never read a payload as requests: the request is
        // refused and its payload skipped.
        ipc_log(ipc, kRecvSection, "ReadFile", "API[%d] data len :%u over buffer , drop packet",
                slot, static_cast<unsigned>(h.data_len));
        printf("_ipc_api_recv_thd/ReadFile/data len %u over buffer , drop packet\n",
               static_cast<unsigned>(h.data_len));
        send_failure_reply(ipc, slot, h, IPC_ERR_PAYLOAD_SIZE);
        rs->skip = h.data_len;
        rs->since = clock();
        return;
    }
    DWORD have = 0;
    if (h.data_len != 0 && !read_payload(rs, buffer, h, &have, &error)) {
        if (error != 0) {
            payload_read_failed(ipc, slot, error);
            return;
        }
        // The rest comes in later passes: the pipe holds less than the largest payload.
        rs->packet.assign(buffer, buffer + kIpcHeaderSize + have);
        rs->packet.resize(kIpcPacketBufferSize);
        rs->have = have;
        rs->since = clock();
        return;
    }
    dispatch(ipc, slot, buffer);
}

namespace {

void send_heartbeat(IPC_API_OBJ* ipc, int slot) {
    uint8_t seq = static_cast<uint8_t>(ipc->heartbeat_count.fetch_add(1));
    uint8_t packet[kIpcHeaderSize];
    encode_ipc_header(make_ipc_header(IPC_TYPE_INFORMATION, IPC_CMD_HEARTBEAT, seq, 0), packet);
    io_send_return_cmd(ipc, slot, packet, sizeof packet);
}

int init_cmd(IPC_API_OBJ* ipc, int slot) {
    uint8_t packet[kIpcHeaderSize];
    encode_ipc_header(make_ipc_header(IPC_TYPE_INFORMATION, IPC_CMD_INIT, 0, 0), packet);
    int result = io_send_return_cmd(ipc, slot, packet, sizeof packet);
    printf("IPC_API_OBJ/init_cmd/API[%d] Success , type:%x , cmd:%x\n", slot, 0u, 0xFFu);
    return result;
}

bool make_read_events(recv_slot* slots) {
    bool made = true;
    for (int i = 0; i < kApiSlotCount; ++i) {
        recv_slot& rs = slots[i];
        rs.inbox.resize(kIpcPipeBufferSize);
        rs.wait_over.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        rs.now_over.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        made = made && rs.wait_over.hEvent && rs.now_over.hEvent;
    }
    return made;
}

void close_read_events(recv_slot* slots) {
    for (int i = 0; i < kApiSlotCount; ++i) {
        if (slots[i].wait_over.hEvent)
            CloseHandle(slots[i].wait_over.hEvent);
        if (slots[i].now_over.hEvent)
            CloseHandle(slots[i].now_over.hEvent);
    }
}

// Gives up the slot's waiting read, with what it brought.
void cancel_waiting_read(recv_slot* rs) {
    if (!rs->wait_hd)
        return;
    CancelIo(rs->wait_hd);
    DWORD n = 0;
    GetOverlappedResult(rs->wait_hd, &rs->wait_over, &n, TRUE);
    rs->wait_hd = nullptr;
}

// Has a read pending on the request pipe of a slot in service, so that a request's arrival
// wakes the thread: true when it is pending. The read stays pending from pass to pass until
// bytes come (or the pipe is disconnected, which ends it); one left from a connection that
// has ended is given up. A read that completes at once keeps its bytes for the next pass;
// one that fails leaves its error to that pass's reads.
bool arm_waiting_read(IPC_API_OBJ* ipc, int slot, recv_slot* rs) {
    api_slot_obj* s = &ipc->api_slot[slot];
    int state = 0;
    get_api_recv_state(ipc, slot, &state);
    EnterCriticalSection(&s->recv_lock);
    HANDLE hd = s->recv_hd;
    LeaveCriticalSection(&s->recv_lock);
    // A slot whose connection changed is read by a pass first, which forgets the old one.
    reading_of_connection reading(s, rs->conn);
    bool usable = state == PIPE_IN_SERVICE && hd && reading.current;
    if (rs->wait_hd && usable && rs->wait_hd == hd)
        return true;
    cancel_waiting_read(rs);
    if (!usable)
        return false;
    DWORD n = 0;
    if (ReadFile(hd, rs->inbox.data(), static_cast<DWORD>(rs->inbox.size()), &n, &rs->wait_over)) {
        rs->arrived.insert(rs->arrived.end(), rs->inbox.begin(), rs->inbox.begin() + n);
        return false;
    }
    if (GetLastError() != ERROR_IO_PENDING)
        return false;
    rs->wait_hd = hd;
    return true;
}

// After the wait: what the slot's read brought, if it has completed, joins the bytes to be
// read; one still pending stays so.
void take_waiting_read(recv_slot* rs) {
    if (!rs->wait_hd || !HasOverlappedIoCompleted(&rs->wait_over))
        return;
    DWORD n = 0;
    if (GetOverlappedResult(rs->wait_hd, &rs->wait_over, &n, TRUE))
        rs->arrived.insert(rs->arrived.end(), rs->inbox.begin(), rs->inbox.begin() + n);
    rs->wait_hd = nullptr;
}

} // namespace

ipc_cmd_handler find_ipc_handler(uint8_t type, uint8_t cmd) {
    for (const cmd_family& family : kFamilies)
        for (size_t i = 0; i < family.size; ++i)
            if (family.table[i].type == type && family.table[i].cmd == cmd)
                return family.table[i].handler;
    return nullptr;
}

int io_send_return_cmd(IPC_API_OBJ* ipc, int slot, const uint8_t* packet, DWORD length) {
    if (!ipc || slot < 0 || slot >= kApiSlotCount)
        return PARAMETER_ERROR;
    api_slot_obj* s = &ipc->api_slot[slot];
    EnterCriticalSection(&s->write_lock);
    int state = s->ipc_io_send_hd_state;
    if (state != PIPE_IN_SERVICE && state != PIPE_CONNECTED_NO_INIT) {
        LeaveCriticalSection(&s->write_lock);
        printf("IPC_API_OBJ/io_send_return_cmd/ipc_io_send_hd_state:%d\n", state);
        return SEND_PIPE_NOT_USABLE;
    }
    EnterCriticalSection(&s->send_lock);
    HANDLE hd = s->send_hd;
    LeaveCriticalSection(&s->send_lock);
    DWORD written = 0;
    if (!WriteFile(hd, packet, length, &written, nullptr)) {
        DWORD error = GetLastError();
        s->ipc_io_send_hd_state = static_cast<int>(error);
        LeaveCriticalSection(&s->write_lock);
        printf("IPC_API_OBJ/send_return_cmd/GetLastError:%d\n", static_cast<int>(error));
        return 0;
    }
    int result = 0;
    // The pipe was full: a client that reads a moment late (a burst of CAN frames fills the
    // pipe in milliseconds) gets the rest as it makes room, within kIpcSendStallMs.
    ULONGLONG since = GetTickCount64();
    while (written < length) {
        DWORD rest = 0;
        if (!WriteFile(hd, packet + written, length - written, &rest, nullptr)) {
            s->ipc_io_send_hd_state = static_cast<int>(GetLastError());
            break;
        }
        written += rest;
        if (written == length)
            break;
        if (GetTickCount64() - since >= kIpcSendStallMs) {
            // Part of a packet is on the pipe: anything written after it would be read as
            // its remainder, so the connection is given up.
            s->ipc_io_send_hd_state = ERROR_BAD_PIPE;
            result = SEND_SHORT_WRITE;
            break;
        }
        Sleep(1);
    }
    LeaveCriticalSection(&s->write_lock);
    return result;
}

int clear_io_recv_garbage_and_get_header(recv_slot* rs, uint8_t* header, DWORD have) {
    // Scanning is bounded per call so that one client's stream of garbage cannot hold the
    // thread; the rest is scanned in later passes.
    DWORD scanned = 0;
    for (;;) {
        bool bad_start = have >= 1 && header[0] != kIpcSyncHead;
        bool bad_tail = have >= 4 && header[3] != kIpcSyncTail;
        if (bad_start || bad_tail) {
            DWORD k = 1;
            while (k < have && header[k] != kIpcSyncHead)
                ++k;
            std::memmove(header, header + k, have - k);
            have -= k;
            continue;
        }
        if (have == kIpcHeaderSize)
            return 1;
        if (scanned >= kIpcPacketBufferSize)
            return 0;
        DWORD n = 0;
        if (!read_now(rs, header + have, static_cast<DWORD>(kIpcHeaderSize) - have, &n)) {
            DWORD error = GetLastError();
            return error == ERROR_NO_DATA ? 0 : -static_cast<int>(error);
        }
        if (n == 0)
            return 0;
        have += n;
        scanned += n;
    }
}

DWORD WINAPI _ipc_api_recv_thd(LPVOID param) {
    IPC_API_OBJ* ipc = ipc_of(static_cast<SERVICE_CTRL_OBJ*>(param));
    if (!ipc) {
        printf("IPC_API_OBJ/_ipc_api_recv_thd , main_ipc_io_obj is null , exit "
               "_ipc_api_recv_thd\n");
        return 0;
    }
    ipc_log(ipc, "CreateRecvThd", "_ipc_api_recv_thd", "Thread create success");
    HANDLE exit_hd = ipc->recv_thd.exit_hd;
    if (!exit_hd) {
        printf("IPC_API_OBJ/_ipc_api_recv_thd , exit_hd is null , exit _ipc_api_recv_thd\n");
        ipc_log(ipc, kRecvSection, "get_conn_exit_hd", "exit handle is null");
        clear_running_state(&ipc->recv_thd);
        return 0;
    }
    std::vector<uint8_t> buffer(kIpcPacketBufferSize);
    recv_slot slots[kApiSlotCount] = {};
    if (!make_read_events(slots)) {
        printf("IPC_API_OBJ/_ipc_api_recv_thd , overlap event is null , exit "
               "_ipc_api_recv_thd\n");
        ipc_log(ipc, kRecvSection, "CreateEvent", "overlap event can't create");
        close_read_events(slots);
        clear_running_state(&ipc->recv_thd);
        return 0;
    }
    for (int slot = 0; slot < kApiSlotCount; ++slot)
        slots[slot].owner = &ipc->api_slot[slot];
    // A pass that read something is followed by another at once; otherwise the thread
    // sleeps until a request comes, a slot is matched, the exit or the period.
    bool busy = false;
    for (;;) {
        HANDLE waits[2 + kApiSlotCount] = {exit_hd, ipc->recv_wake_hd};
        DWORD count = 2;
        for (int slot = 0; slot < kApiSlotCount; ++slot)
            if (arm_waiting_read(ipc, slot, &slots[slot]))
                waits[count++] = slots[slot].wait_over.hEvent;
            else
                busy = busy || !slots[slot].arrived.empty();
        DWORD woken = WaitForMultipleObjects(count, waits, FALSE, busy ? 0 : kIpcPeriodMs);
        for (recv_slot& rs : slots)
            take_waiting_read(&rs);
        if (woken == WAIT_OBJECT_0)
            break;
        busy = false;
        for (int slot = 0; slot < kApiSlotCount; ++slot) {
            slots[slot].busy = false;
            receive_from_slot(ipc, slot, &slots[slot], buffer.data());
            busy = busy || slots[slot].busy;
        }
    }
    for (recv_slot& rs : slots)
        cancel_waiting_read(&rs);
    close_read_events(slots);
    ipc_log(ipc, "CloseIOConnThd", "_ipc_api_recv_thd", "Thread exit");
    printf("IPC_API_OBJ/_ipc_api_recv_thd , exit\n");
    // The last touch of the object: once the state is clear, its owner may free it.
    clear_running_state(&ipc->recv_thd);
    return 0;
}

DWORD WINAPI _ipc_api_send_thd(LPVOID param) {
    IPC_API_OBJ* ipc = ipc_of(static_cast<SERVICE_CTRL_OBJ*>(param));
    if (!ipc) {
        printf("IPC_API_OBJ/_ipc_api_send_thd , main_ipc_io_obj is null , exit "
               "_ipc_api_send_thd\n");
        return 0;
    }
    ipc_log(ipc, "CreateSendThd", "_ipc_api_send_thd", "Thread create success");
    HANDLE exit_hd = ipc->send_thd.exit_hd;
    if (!exit_hd) {
        printf("IPC_API_OBJ/_ipc_api_send_thd , exit_hd is null , exit _ipc_api_send_thd\n");
        ipc_log(ipc, "_ipc_api_send_thd", "get_api_send_exit_hd", "exit handle is null");
        clear_running_state(&ipc->send_thd);
        return 0;
    }
    // Heartbeats keep their 100 ms pass; init_cmd goes out as soon as the connection
    // manager has found a client, so that the handshake does not wait for the pass.
    HANDLE waits[2] = {exit_hd, ipc->send_wake_hd};
    ULONGLONG next_beat = GetTickCount64() + kIpcPeriodMs;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        DWORD wait = now < next_beat ? static_cast<DWORD>(next_beat - now) : 0;
        DWORD woken = WaitForMultipleObjects(2, waits, FALSE, wait);
        if (woken == WAIT_OBJECT_0)
            break;
        bool beat = woken != WAIT_OBJECT_0 + 1;
        if (beat) {
            now = GetTickCount64();
            next_beat =
                next_beat + kIpcPeriodMs > now ? next_beat + kIpcPeriodMs : now + kIpcPeriodMs;
        }
        for (int slot = 0; slot < kApiSlotCount; ++slot) {
            int state = 0;
            get_api_send_state(ipc, slot, &state);
            if (state == PIPE_IN_SERVICE) {
                if (beat)
                    send_heartbeat(ipc, slot);
            } else if (state == PIPE_CONNECTED_NO_INIT) {
                int result = init_cmd(ipc, slot);
                if (result == 0) {
                    // A failed write has already replaced the state with its error, which
                    // must not be covered up.
                    api_slot_obj* s = &ipc->api_slot[slot];
                    EnterCriticalSection(&s->send_lock);
                    if (s->ipc_io_send_hd_state == PIPE_CONNECTED_NO_INIT)
                        s->ipc_io_send_hd_state = PIPE_IN_SERVICE;
                    LeaveCriticalSection(&s->send_lock);
                    printf("send api[%d] init success\n", slot);
                } else {
                    printf("send api[%d] init fail :%d\n", slot, result);
                }
            }
        }
    }
    ipc_log(ipc, "CloseIOConnThd", "_ipc_api_send_thd", "Thread exit");
    printf("IPC_API_OBJ/_ipc_api_send_thd , exit\n");
    // The last touch of the object: once the state is clear, its owner may free it.
    clear_running_state(&ipc->send_thd);
    return 0;
}

int CreateAPIConnThd(IPC_API_OBJ* ipc) {
    if (!ipc)
        return IPC_OBJ_NOT_READY;
    return create_ipc_thread(&ipc->conn_thd, _ipc_io_conn_thd, ipc);
}

int CreateAPIRecvThd(SERVICE_CTRL_OBJ* ctrl) {
    IPC_API_OBJ* ipc = ipc_of(ctrl);
    if (!ipc)
        return IPC_OBJ_NOT_READY;
    return create_ipc_thread(&ipc->recv_thd, _ipc_api_recv_thd, ctrl);
}

int CreateAPISendThd(SERVICE_CTRL_OBJ* ctrl) {
    IPC_API_OBJ* ipc = ipc_of(ctrl);
    if (!ipc)
        return IPC_OBJ_NOT_READY;
    return create_ipc_thread(&ipc->send_thd, _ipc_api_send_thd, ctrl);
}

int CloseIOConnThd(IPC_API_OBJ* ipc) {
    return ipc ? close_ipc_thread(&ipc->conn_thd) : IPC_OBJ_NOT_READY;
}

int CloseIORecvThd(IPC_API_OBJ* ipc) {
    return ipc ? close_ipc_thread(&ipc->recv_thd) : IPC_OBJ_NOT_READY;
}

int CloseIOSendThd(IPC_API_OBJ* ipc) {
    return ipc ? close_ipc_thread(&ipc->send_thd) : IPC_OBJ_NOT_READY;
}
