#include "buspages/ipc_client.h"

#include <cstdio>
#include <cstring>

// Shared by the calling threads and the receive thread, which gets its address as argument.
ipc_client bus_ipc;

namespace {

constexpr DWORD kRecvPipeWaitMs = 100;
constexpr DWORD kInitCmdWaitMs = 1000;
constexpr DWORD kSendPipeWaitMs = 1000;
constexpr DWORD kReplyWaitMs = 1000;
// The thread takes at most one packet after each wait of this length, which bounds it to about 100
// packets a second.
constexpr DWORD kRecvPeriodMs = 10;
// A packet whose first bytes have come must be complete within this time; what is left of
// it after the time is taken as the start of the next packet.
constexpr DWORD kPacketRestMs = 1000;
// How long a packet for a full store is retried, and how often.
constexpr clock_t kStoreRetryMs = 2000;
constexpr DWORD kStoreRetryPeriodMs = 10;

// The client takes UART replies up to this code, beyond the five codes the family has.
constexpr uint8_t kLastDeliveredUartCmd = 8;
// The DO table, as the DIO requests by number name it.
constexpr uint8_t kDoTable = 1;

// Result of reading the rest of a packet when the thread is told to stop meanwhile.
constexpr DWORD kReadStopped = ERROR_OPERATION_ABORTED;

// The families whose replies are kept. UART is left out: it takes no sequence numbers, and
// set_waiting refuses it.
bool uses_store(int type) {
    return type == IPC_TYPE_INFORMATION || type == IPC_TYPE_DIO || type == IPC_TYPE_SPI;
}

void make_objects(ipc_client* c) {
    c->recv_thd_exit = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    c->read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    InitializeCriticalSection(&c->recv_thd_lock);
    for (ipc_type_block& t : c->types) {
        InitializeCriticalSection(&t.type_lock);
        InitializeCriticalSection(&t.store_lock);
        for (HANDLE& e : t.reply_event)
            e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    c->objects_made = true;
}

// The locks and events live while a sheet of the process uses the client: they are made by
// the first sheet's connection attempt and closed with the last sheet, so that a library
// loaded again for every sheet takes nothing for good.
void release_objects(ipc_client* c) {
    if (!c->objects_made)
        return;
    CloseHandle(c->recv_thd_exit);
    c->recv_thd_exit = nullptr;
    CloseHandle(c->read_event);
    c->read_event = nullptr;
    DeleteCriticalSection(&c->recv_thd_lock);
    for (ipc_type_block& t : c->types) {
        DeleteCriticalSection(&t.type_lock);
        DeleteCriticalSection(&t.store_lock);
        for (HANDLE& e : t.reply_event) {
            CloseHandle(e);
            e = nullptr;
        }
    }
    c->objects_made = false;
}

// A connection starts from a clean record.
void reset_record(ipc_client* c) {
    // Done on the first connection only, since a critical section must not be initialised a second
    // time.
    if (!c->objects_made)
        make_objects(c);
    // The handles are only forgotten here, not closed; end_connection has closed those of an
    // earlier connection or attempt.
    c->io_recv_hd = nullptr;
    c->io_send_hd = nullptr;
    c->recv_pipe_state = IPC_CLIENT_PIPE_CLOSED;
    c->send_pipe_state = IPC_CLIENT_PIPE_CLOSED;
    // A stop signal left over would make the new receive thread leave at its first wait.
    ResetEvent(c->recv_thd_exit);
    for (ipc_type_block& t : c->types) {
        t.seq_counter = 0;
        memset(t.reply_store, 0, sizeof t.reply_store);
        t.reply_len = 0;
        t.waiting = 0;
        t.full = 0;
        for (HANDLE e : t.reply_event)
            ResetEvent(e);
    }
}

// Gives the counter's value before counting on, so a connection's first seq is 0. Only the low
// byte is used: after 255 comes 0 again, and a seq repeats after 256 requests of its family.
uint8_t next_seq(ipc_client* c, int type) {
    if (!uses_store(type))
        return 0;
    ipc_type_block& t = c->types[type];
    // run_request calls this with the lock already held, which works because a critical section
    // can be entered again by the thread that owns it.
    EnterCriticalSection(&t.type_lock);
    uint8_t seq = static_cast<uint8_t>(t.seq_counter++);
    LeaveCriticalSection(&t.type_lock);
    return seq;
}

// Marks the family as waiting for the reply of cmd with seq. A reply kept from a request
// that gave up, and a signal left from it, are dropped first.
int set_waiting(ipc_client* c, int type, uint8_t cmd, uint8_t seq) {
    if (!uses_store(type))
        return IPC_CLIENT_BAD_TYPE;
    ipc_type_block& t = c->types[type];
    EnterCriticalSection(&t.store_lock);
    t.waiting = 1;
    t.wait_cmd = cmd;
    t.wait_seq = seq;
    t.full = 0;
    // Each cmd has its own event, so only the one about to be waited for needs clearing.
    ResetEvent(t.reply_event[cmd]);
    LeaveCriticalSection(&t.store_lock);
    return 0;
}

// Called after each wait, successful or not, so that a reply coming later finds nobody waiting and
// is dropped by store_reply.
int clear_waiting(ipc_client* c, int type) {
    if (!uses_store(type))
        return IPC_CLIENT_BAD_TYPE;
    ipc_type_block& t = c->types[type];
    EnterCriticalSection(&t.store_lock);
    t.waiting = 0;
    t.full = 0; // a reply that came just as the wait ran out is nobody's
    LeaveCriticalSection(&t.store_lock);
    return 0;
}

// 0 kept, 1 not awaited (not kept), or IPC_CLIENT_STORE_FULL.
int store_reply(ipc_client* c, int type, const uint8_t* packet, int32_t length) {
    // type is used as an index without a check here; receive_one has already dropped types above
    // IPC_TYPE_SPI. A UART packet ends as not awaited, since waiting is not set for that family.
    ipc_type_block& t = c->types[type];
    const uint8_t cmd = packet[2];
    const uint8_t seq = packet[7];
    EnterCriticalSection(&t.store_lock);
    // Comparing seq as well as cmd keeps a late reply from answering a newer request: with seq 5
    // awaited, the reply to seq 4 of the same cmd is dropped.
    if (t.waiting != 1 || cmd != t.wait_cmd || seq != t.wait_seq) {
        LeaveCriticalSection(&t.store_lock);
        printf("type %d cmd:%d not wait\n", type, static_cast<int>(cmd));
        return 1;
    }
    // Reached when a second packet with the awaited cmd and seq comes before the caller has
    // fetched the first.
    if (t.full) {
        LeaveCriticalSection(&t.store_lock);
        printf("type %d is full\n", type);
        return IPC_CLIENT_STORE_FULL;
    }
    memset(t.reply_store, 0, sizeof t.reply_store);
    int32_t kept = length < kClientReplyStoreSize ? length : kClientReplyStoreSize;
    memcpy(t.reply_store, packet, static_cast<size_t>(kept));
    // The full length is kept even when the bytes were cut to the store's size, so the callers'
    // length checks see what was really sent.
    t.reply_len = length;
    t.full = 1;
    LeaveCriticalSection(&t.store_lock);
    return 0;
}

// Moves the kept reply to the caller and frees the slot. For UART it gives 0 and leaves buffer and
// length untouched.
int fetch_reply(ipc_client* c, int type, uint8_t* buffer, int32_t* length) {
    if (type == IPC_TYPE_UART)
        return 0;
    if (!uses_store(type))
        return IPC_CLIENT_BAD_TYPE;
    ipc_type_block& t = c->types[type];
    EnterCriticalSection(&t.store_lock);
    if (t.full != 1) {
        LeaveCriticalSection(&t.store_lock);
        return IPC_CLIENT_NO_REPLY;
    }
    // The whole store is copied whatever the reply's length, so buffer must have room for all of
    // it.
    memcpy(buffer, t.reply_store, sizeof t.reply_store);
    *length = t.reply_len;
    t.full = 0;
    LeaveCriticalSection(&t.store_lock);
    return 0;
}

int write_request(ipc_client* c, const uint8_t* packet, DWORD count) {
    int32_t state = c->send_pipe_state;
    if (state != IPC_CLIENT_PIPE_USABLE && state != 4)
        return IPC_CLIENT_NOT_CONNECTED;
    DWORD written = 0;
    if (!WriteFile(c->io_send_hd, packet, count, &written, nullptr)) {
        // A failed write is kept as the pipe's state and still gives 0, so run_request goes on to
        // wait for a reply.
        c->send_pipe_state = static_cast<int32_t>(GetLastError());
        return 0;
    }
    // What a short write left over gets one more write: if 12 of 20 bytes went out, the remaining
    // 8 are written from offset 12.
    if (written < count) {
        DWORD rest = 0;
        if (!WriteFile(c->io_send_hd, packet + written, count - written, &rest, nullptr)) {
            c->send_pipe_state = static_cast<int32_t>(GetLastError());
            return 0;
        }
        if (written + rest < count)
            return IPC_CLIENT_SHORT_WRITE;
    }
    return 0;
}

// Sends a bare header and waits for no reply. It needs a usable send pipe, so it has to come
// before end_connection.
int shutdown_dll(ipc_client* c) {
    uint8_t packet[kIpcHeaderSize];
    encode_ipc_header(
        make_ipc_header(IPC_TYPE_INFORMATION, IPC_CMD_SHUTDOWN_DLL, next_seq(c, 0), 0), packet);
    int r = write_request(c, packet, sizeof packet);
    printf("IPC_API_OBJ/shutdown_dll/disconnect\n");
    return r;
}

// One overlapped read of up to count bytes, waiting at most wait_ms for the first of them
// and for the exit event: 0 with *got bytes (0 when none came in time), kReadStopped when
// the thread was told to stop, or the Win32 error of the read. No read is left pending.
DWORD read_some(ipc_client* c, uint8_t* buffer, DWORD count, DWORD wait_ms, DWORD* got) {
    *got = 0;
    OVERLAPPED ov = {};
    ov.hEvent = c->read_event;
    DWORD woke = WAIT_OBJECT_0 + 1;
    if (!ReadFile(c->io_recv_hd, buffer, count, nullptr, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING)
            return GetLastError();
        HANDLE waits[2] = {c->recv_thd_exit, c->read_event};
        woke = WaitForMultipleObjects(2, waits, FALSE, wait_ms);
        if (woke != WAIT_OBJECT_0 + 1)
            CancelIo(c->io_recv_hd);
    }
    // Bytes that came as the read was cancelled are kept.
    DWORD r = GetOverlappedResult(c->io_recv_hd, &ov, got, TRUE) ? 0 : GetLastError();
    // The exit event is auto-reset: the wait that took it ends the thread.
    if (woke == WAIT_OBJECT_0)
        return kReadStopped;
    return r == ERROR_OPERATION_ABORTED ? 0 : r;
}

// Reads exactly count bytes: 0, the Win32 error of a failed read, WAIT_TIMEOUT when the
// bytes did not come in time, or kReadStopped when the thread was told to stop.
DWORD read_exact(ipc_client* c, uint8_t* buffer, DWORD count) {
    DWORD have = 0;
    DWORD start = GetTickCount();
    while (have < count) {
        DWORD spent = GetTickCount() - start;
        if (spent > kPacketRestMs)
            return WAIT_TIMEOUT;
        DWORD n = 0;
        DWORD r = read_some(c, buffer + have, count - have, kPacketRestMs - spent, &n);
        if (r != 0)
            return r;
        have += n;
    }
    return 0;
}

// Drops a payload too large for the receive buffer, as far as it comes.
DWORD skip_payload(ipc_client* c, uint32_t length) {
    uint8_t scratch[1024];
    while (length > 0) {
        // Works in pieces of the scratch buffer's size: 2500 bytes go as 1024, 1024 and 452. Each
        // piece has the time limit of read_exact to itself.
        DWORD n = length < sizeof scratch ? length : static_cast<DWORD>(sizeof scratch);
        DWORD r = read_exact(c, scratch, n);
        if (r != 0)
            return r;
        length -= n;
    }
    return 0;
}

bool delivered(uint8_t type, uint8_t cmd) {
    if (cmd == IPC_CMD_ECHO)
        return true;
    switch (type) {
    case IPC_TYPE_INFORMATION:
        return (cmd >= IPC_CMD_GET_SERVICE_STATE && cmd <= IPC_CMD_RESCAN_CARDS) ||
               cmd == IPC_CMD_INIT;
    case IPC_TYPE_UART:
        return cmd >= IPC_CMD_SET_COM_PARAMETER && cmd <= kLastDeliveredUartCmd;
    case IPC_TYPE_DIO:
        return (cmd >= IPC_CMD_SET_DIO_ONE_BANK_PARAMETER &&
                cmd <= IPC_CMD_GET_DIO_ONE_BANK_OUTPUT_INIT_STATE) ||
               (cmd >= IPC_CMD_SET_DIO_ONE_IO_PARAMETER_BY_INDEX &&
                cmd <= IPC_CMD_GET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX);
    default:
        return (cmd >= IPC_CMD_SET_CSPI_ONE_CAN_CONFIG && cmd <= IPC_CMD_RECV_CSPI_ONE_CAN_DATA) ||
               (cmd >= IPC_CMD_SET_CAN_CONFIG_BY_INDEX && cmd <= IPC_CMD_RECV_CAN_DATA_BY_INDEX) ||
               (cmd >= IPC_CMD_CAN_SEND_DATA_ENABLE && cmd <= IPC_CMD_CAN_RECV_DATA);
    }
}

void deliver(ipc_client* c, const uint8_t* packet, int32_t length, clock_t noted) {
    const uint8_t type = packet[1];
    const uint8_t cmd = packet[2];
    for (;;) {
        // Tried again while the slot is full. The caller's fetch frees it; when the caller gives
        // up instead, clear_waiting makes the next try return 1, which ends the loop.
        int r = store_reply(c, type, packet, length);
        if (r == 0) {
            // Signalled only after the reply is in the store, so the woken caller finds it there.
            SetEvent(c->types[type].reply_event[cmd]);
            return;
        }
        if (r != IPC_CLIENT_STORE_FULL)
            return;
        if (clock() - noted > kStoreRetryMs) {
            if (type == IPC_TYPE_DIO)
                printf("DIO insert cmd data timeout\n");
            return;
        }
        Sleep(kStoreRetryPeriodMs);
    }
}

// READ_DONE goes on with the packet, READ_SKIP ends this pass but keeps the thread, and READ_STOP
// ends the thread.
enum read_outcome { READ_DONE, READ_SKIP, READ_STOP };

// A read's result for the pass: a failure other than "nothing there" ends the pipe's use,
// with its console line.
read_outcome judge_read(ipc_client* c, DWORD r, const char* failure_line) {
    if (r == 0)
        return READ_DONE;
    if (r == kReadStopped)
        return READ_STOP;
    // A packet that did not come in time and an empty pipe leave the pipe usable. Other errors
    // become its state, which receive_one checks before it reads.
    if (r != WAIT_TIMEOUT && r != ERROR_NO_DATA) {
        c->recv_pipe_state = static_cast<int32_t>(r);
        printf(failure_line, static_cast<int>(r));
    }
    return READ_SKIP;
}

// One pass: waits at most the thread's period for a packet to begin, then reads and sorts
// it. False when the thread was told to stop.
bool receive_one(ipc_client* c, uint8_t* buffer) {
    bool usable = c->recv_pipe_state == IPC_CLIENT_PIPE_USABLE;
    if (usable && !c->io_recv_hd)
        printf("io_recv_hd is null\n");
    if (!usable || !c->io_recv_hd)
        return WaitForSingleObject(c->recv_thd_exit, kRecvPeriodMs) == WAIT_TIMEOUT;
    memset(buffer, 0, kIpcPacketBufferSize);
    DWORD first = 0;
    DWORD r = read_some(c, buffer, kIpcHeaderSize, kRecvPeriodMs, &first);
    if (r == 0 && first == 0)
        return true;
    if (r == 0)
        r = read_exact(c, buffer + first, kIpcHeaderSize - first);
    read_outcome o = judge_read(c, r, "_ipc_recv_thd/ReadFile/Read header , GetLastError :%d\n");
    if (o != READ_DONE)
        return o != READ_STOP;
    if (!ipc_header_sync_ok(buffer)) {
        printf("Pipe recv error header : %x %x %x %x\n", static_cast<unsigned>(buffer[0]),
               static_cast<unsigned>(buffer[1]), static_cast<unsigned>(buffer[2]),
               static_cast<unsigned>(buffer[3]));
        return true;
    }
    ipc_header h = decode_ipc_header(buffer);
    bool oversized = h.data_len > kIpcMaxPayload;
    if (oversized) {
        printf("_ipc_recv_thd/ReadFile/data len %u over buffer , drop packet\n",
               static_cast<unsigned>(h.data_len));
        r = skip_payload(c, h.data_len);
    } else {
        r = h.data_len != 0 ? read_exact(c, buffer + kIpcHeaderSize, h.data_len) : 0;
    }
    o = judge_read(c, r, "_ipc_recv_thd/ReadFile/Read data fail , GetLastError :%d\n");
    if (o != READ_DONE || oversized)
        return o != READ_STOP;
    clock_t noted = clock();
    if (h.type > IPC_TYPE_SPI)
        return true;
    if (h.type == IPC_TYPE_INFORMATION && h.cmd == IPC_CMD_HEARTBEAT)
        return true;
    if (!delivered(h.type, h.cmd)) {
        printf("IO dll type : 0x%.2x recv undefine cmd :0x%.2x \n", static_cast<unsigned>(h.type),
               static_cast<unsigned>(h.cmd));
        return true;
    }
    deliver(c, buffer, static_cast<int32_t>(kIpcHeaderSize + h.data_len), noted);
    return true;
}

DWORD WINAPI _ipc_recv_thd(LPVOID arg) {
    ipc_client* c = static_cast<ipc_client*>(arg);
    if (!c->recv_thd_exit) {
        printf("IPC_API_OBJ/_ipc_recv_thd , exit_hd is null , exit _ipc_recv_thd\n");
        return 1;
    }
    uint8_t buffer[kIpcPacketBufferSize];
    // Each pass waits on the exit event and the pipe together, at most the period.
    while (receive_one(c, buffer)) {
    }
    EnterCriticalSection(&c->recv_thd_lock);
    c->recv_thd_state = 0;
    LeaveCriticalSection(&c->recv_thd_lock);
    printf("IPC_API_OBJ/_ipc_recv_thd , exit\n");
    return 0;
}

int start_recv_thread(ipc_client* c) {
    EnterCriticalSection(&c->recv_thd_lock);
    if (c->recv_thd_state != 0) {
        LeaveCriticalSection(&c->recv_thd_lock);
        return IPC_CLIENT_RECV_THREAD_FAILED;
    }
    HANDLE hd = CreateThread(nullptr, 0, _ipc_recv_thd, c, 0, nullptr);
    if (!hd) {
        LeaveCriticalSection(&c->recv_thd_lock);
        return IPC_CLIENT_RECV_THREAD_FAILED;
    }
    c->recv_thd_hd = hd;
    c->recv_thd_state = 1;
    LeaveCriticalSection(&c->recv_thd_lock);
    return 0;
}

int stop_recv_thread(ipc_client* c) {
    EnterCriticalSection(&c->recv_thd_lock);
    int32_t state = c->recv_thd_state;
    if (state != 1) {
        LeaveCriticalSection(&c->recv_thd_lock);
        return state == 2 ? IPC_CLIENT_THREAD_STOPPING : IPC_CLIENT_THREAD_NOT_RUNNING;
    }
    c->recv_thd_state = 2;
    LeaveCriticalSection(&c->recv_thd_lock);
    SetEvent(c->recv_thd_exit);
    // The thread's end wakes the wait; its state is looked at every 1 ms as well, since a
    // thread cannot end while the library's detach holds the loader lock.
    while (c->recv_thd_state == 1 || c->recv_thd_state == 2)
        WaitForSingleObject(c->recv_thd_hd, 1);
    EnterCriticalSection(&c->recv_thd_lock);
    c->recv_thd_state = 0;
    LeaveCriticalSection(&c->recv_thd_lock);
    CloseHandle(c->recv_thd_hd);
    c->recv_thd_hd = nullptr;
    return 0;
}

// Takes down what an attempt or a connection left: the receive thread and both pipes.
void end_connection(ipc_client* c) {
    // The thread goes first, since it uses io_recv_hd, which is closed below.
    stop_recv_thread(c);
    c->recv_pipe_state = IPC_CLIENT_PIPE_CLOSED;
    c->send_pipe_state = IPC_CLIENT_PIPE_CLOSED;
    if (c->io_recv_hd) {
        CloseHandle(c->io_recv_hd);
        c->io_recv_hd = nullptr;
    }
    if (c->io_send_hd) {
        CloseHandle(c->io_send_hd);
        c->io_send_hd = nullptr;
    }
    c->connected = 0;
}

HANDLE open_pipe(const WCHAR* name, DWORD flags) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

// Starts the receive thread and waits for the service's init_cmd. The waiting flag is up
// before the thread runs: the service sends init_cmd as soon as the pipe is open, and the
// thread's first read takes it at once.
int start_and_wait_init_cmd(ipc_client* c) {
    ipc_type_block& t = c->types[IPC_TYPE_INFORMATION];
    EnterCriticalSection(&t.type_lock);
    set_waiting(c, IPC_TYPE_INFORMATION, IPC_CMD_INIT, 0);
    int r = start_recv_thread(c) == 0 ? IPC_CLIENT_NO_INIT_CMD : IPC_CLIENT_RECV_THREAD_FAILED;
    if (r == IPC_CLIENT_NO_INIT_CMD &&
        WaitForSingleObject(t.reply_event[IPC_CMD_INIT], kInitCmdWaitMs) == WAIT_OBJECT_0) {
        printf("recv init cmd event\n");
        uint8_t reply[kClientReplyStoreSize];
        int32_t length = 0;
        if (fetch_reply(c, IPC_TYPE_INFORMATION, reply, &length) == 0)
            r = 0;
    }
    clear_waiting(c, IPC_TYPE_INFORMATION);
    LeaveCriticalSection(&t.type_lock);
    return r;
}

int connect_pipes(ipc_client* c) {
    if (!WaitNamedPipeW(kIpcSendPipeName, kRecvPipeWaitMs)) {
        printf("Connect recv_cmd_pipe fail\n");
        return IPC_CLIENT_RECV_PIPE_UNAVAILABLE;
    }
    // Overlapped, so that the receive thread waits on the pipe and its exit event at once.
    HANDLE hd = open_pipe(kIpcSendPipeName, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
    if (hd == INVALID_HANDLE_VALUE)
        return IPC_CLIENT_RECV_PIPE_OPEN_FAILED;
    c->io_recv_hd = hd;
    c->recv_pipe_state = IPC_CLIENT_PIPE_USABLE;
    if (int r = start_and_wait_init_cmd(c); r != 0)
        return r;
    Sleep(100);
    if (!WaitNamedPipeW(kIpcRecvPipeName, kSendPipeWaitMs))
        return IPC_CLIENT_SEND_PIPE_UNAVAILABLE;
    hd = open_pipe(kIpcRecvPipeName, FILE_ATTRIBUTE_NORMAL);
    if (hd == INVALID_HANDLE_VALUE) {
        printf("open send_cmd_pipe fail err:%d\n", static_cast<int>(GetLastError()));
        return IPC_CLIENT_SEND_PIPE_OPEN_FAILED;
    }
    c->io_send_hd = hd;
    c->send_pipe_state = IPC_CLIENT_PIPE_USABLE;
    c->connected = 1;
    return 0;
}

// The request pattern: one request of the family at a time, its reply awaited by cmd and
// seq for a second. The reply (header included) is left in reply, its full length in length.
int run_request(uint8_t type, uint8_t cmd, uint8_t result_byte, const uint8_t* payload,
                uint32_t payload_len, uint8_t* reply, int32_t* length) {
    ipc_client* c = &bus_ipc;
    // Before the first open the locks do not exist, so type_lock must not be entered.
    if (!c->objects_made)
        return IPC_CLIENT_NOT_CONNECTED;
    ipc_type_block& t = c->types[type];
    EnterCriticalSection(&t.type_lock);
    uint8_t seq = next_seq(c, type);
    // Must come before the write: a reply that arrives while nobody is marked as waiting is
    // dropped.
    set_waiting(c, type, cmd, seq);
    // Room for eight payload bytes, which payload_len must not exceed; the longest payload sent
    // here has five.
    uint8_t packet[kIpcHeaderSize + 8];
    ipc_header h = make_ipc_header(type, cmd, seq, payload_len);
    h.result = result_byte;
    encode_ipc_header(h, packet);
    if (payload_len)
        memcpy(packet + kIpcHeaderSize, payload, payload_len);
    int r = write_request(c, packet, static_cast<DWORD>(kIpcHeaderSize + payload_len));
    if (r == 0) {
        DWORD w = WaitForSingleObject(t.reply_event[cmd], kReplyWaitMs);
        // A wait that fails gives its own result, so a missing reply is returned as WAIT_TIMEOUT
        // and not as one of the client's codes.
        r = w == WAIT_OBJECT_0 ? fetch_reply(c, type, reply, length) : static_cast<int>(w);
    }
    clear_waiting(c, type);
    LeaveCriticalSection(&t.type_lock);
    return r;
}

// For requests whose reply has one fixed length. wanted_length counts the header too, and the
// result byte goes out as 1. reply must hold kClientReplyStoreSize bytes.
int request_exact(uint8_t type, uint8_t cmd, const uint8_t* payload, uint32_t payload_len,
                  int32_t wanted_length, uint8_t* reply) {
    int32_t length = 0;
    int r = run_request(type, cmd, 1, payload, payload_len, reply, &length);
    if (r == 0 && length != wanted_length)
        return IPC_CLIENT_BAD_REPLY_LENGTH;
    return r;
}

int get_channel_info(int32_t card_index, uint8_t channel, int32_t wanted_length,
                     size_t count_offset, int head_size, int record_size, int max_records,
                     uint8_t* info) {
    uint8_t payload[kIpcChannelFormSize];
    put_u32_le(payload + kIpcCardIndexOffset, static_cast<uint32_t>(card_index));
    payload[kIpcChannelNumberOffset] = channel;
    uint8_t reply[kClientReplyStoreSize];
    int r = request_exact(IPC_TYPE_INFORMATION, IPC_CMD_GET_CHANNEL_INFO, payload, sizeof payload,
                          wanted_length, reply);
    if (r != 0)
        return r;
    const uint8_t* p = reply + kIpcHeaderSize;
    int records = p[count_offset] < max_records ? p[count_offset] : max_records;
    memcpy(info, p, static_cast<size_t>(head_size + records * record_size));
    return 0;
}

} // namespace

// Opening and closing are serialised: two sheets of one process may come and go on threads
// of their own.
namespace {
CRITICAL_SECTION connection_cs;
bool connection_cs_made;
} // namespace

static CRITICAL_SECTION* connection_lock() {
    static CRITICAL_SECTION* lock = [] {
        InitializeCriticalSection(&connection_cs);
        connection_cs_made = true;
        return &connection_cs;
    }();
    return lock;
}

int open_service_pipes() {
    ipc_client* c = &bus_ipc;
    EnterCriticalSection(connection_lock());
    // Every sheet of the process shares the one connection.
    if (c->connected == 1) {
        ++c->users;
        LeaveCriticalSection(connection_lock());
        return 0;
    }
    reset_record(c);
    int r = connect_pipes(c);
    // A failed attempt leaves no thread reading, no pipe open and, with no other sheet,
    // nothing made, so the next attempt starts from nothing.
    if (r != 0) {
        end_connection(c);
        release_objects(c);
    } else {
        c->users = 1;
    }
    LeaveCriticalSection(connection_lock());
    return r;
}

int close_service_pipes() {
    ipc_client* c = &bus_ipc;
    EnterCriticalSection(connection_lock());
    if (c->connected == 1 && --c->users == 0) {
        shutdown_dll(c);
        Sleep(100);
        end_connection(c);
        release_objects(c);
    }
    LeaveCriticalSection(connection_lock());
    return 0;
}

void release_ipc_client() {
    ipc_client* c = &bus_ipc;
    if (!connection_cs_made)
        return;
    if (c->connected == 1)
        end_connection(c);
    release_objects(c);
    c->users = 0;
    DeleteCriticalSection(&connection_cs);
    connection_cs_made = false;
}

int get_service_state() {
    uint8_t reply[kClientReplyStoreSize];
    int32_t length = 0;
    int r =
        run_request(IPC_TYPE_INFORMATION, IPC_CMD_GET_SERVICE_STATE, 1, nullptr, 0, reply, &length);
    if (r == 0 && length < static_cast<int32_t>(kIpcHeaderSize + kServiceStateReplySize))
        return IPC_CLIENT_BAD_REPLY_LENGTH;
    return r;
}

int get_pc_card_amount(int32_t* count) {
    uint8_t reply[kClientReplyStoreSize];
    int32_t length = 0;
    // This request goes out with result 0.
    int r = run_request(IPC_TYPE_INFORMATION, IPC_CMD_GET_PC_CARD_AMOUNT, 0, nullptr, 0, reply,
                        &length);
    if (r == 0 && length != static_cast<int32_t>(kIpcHeaderSize + kCardAmountReplySize))
        return IPC_CLIENT_BAD_REPLY_LENGTH;
    if (r == 0)
        *count = static_cast<int32_t>(get_u32_le(reply + kIpcHeaderSize + kCardAmountOffset));
    return r;
}

int get_pc_card_info(int32_t card_index, uint8_t* info) {
    uint8_t payload[kIpcCardIndexSize];
    put_u32_le(payload + kIpcCardIndexOffset, static_cast<uint32_t>(card_index));
    uint8_t reply[kClientReplyStoreSize];
    int r = request_exact(IPC_TYPE_INFORMATION, IPC_CMD_GET_CARD_INFO, payload, sizeof payload,
                          kIpcHeaderSize + kCardInfoSize, reply);
    if (r == 0)
        memcpy(info, reply + kIpcHeaderSize, kCardInfoSize);
    return r;
}

int get_channel_info_dio(int32_t card_index, uint8_t channel, uint8_t* info) {
    return get_channel_info(card_index, channel, kIpcHeaderSize + kDioChannelInfoSize,
                            kChannelInfoDioBankCountOffset, kChannelInfoDioBanksOffset,
                            kDioBankRecordSize, kDioMaxBanks, info);
}

int get_channel_info_spi(int32_t card_index, uint8_t channel, uint8_t* info) {
    return get_channel_info(card_index, channel, kIpcHeaderSize + kSpiChannelInfoSize,
                            kChannelInfoSpiDeviceCountOffset, kChannelInfoSpiDevicesOffset,
                            kSpiDeviceRecordSize, kSpiMaxDevices, info);
}

int set_dio_one_io_output_init_state_by_index(uint8_t number, uint8_t value) {
    uint8_t payload[kIpcIoFormSize + kDioIoValueSize];
    payload[kIpcIoKindOffset] = kDoTable;
    payload[kIpcIoNumberOffset] = number;
    payload[kDioIoValueOffset] = value;
    uint8_t reply[kClientReplyStoreSize];
    int r = request_exact(IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX, payload,
                          sizeof payload, kIpcHeaderSize, reply);
    if (r != 0)
        return r;
    // The flash save's failure: the service's code, whose low byte the reply carries.
    ipc_header h = decode_ipc_header(reply);
    return h.result == 0 ? static_cast<int>(h.error_code) - 256 : 0;
}

int get_dio_one_io_output_init_state_by_index(uint8_t number, uint8_t* value) {
    uint8_t payload[kIpcIoFormSize];
    payload[kIpcIoKindOffset] = kDoTable;
    payload[kIpcIoNumberOffset] = number;
    uint8_t reply[kClientReplyStoreSize];
    int r = request_exact(IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX, payload,
                          sizeof payload, kIpcHeaderSize + kDioIoBitReplySize, reply);
    if (r == 0)
        *value = reply[kIpcHeaderSize];
    return r;
}

int set_can_termination_by_index(uint8_t can_number, uint8_t value) {
    uint8_t payload[kIpcCanIndexFormSize + kCanByteValueSize];
    payload[kIpcCanNumberOffset] = can_number;
    payload[kIpcCanIndexFormParamsOffset + kCanByteValueOffset] = value;
    uint8_t reply[kClientReplyStoreSize];
    return request_exact(IPC_TYPE_SPI, IPC_CMD_SET_CAN_TERMINATION_BY_INDEX, payload,
                         sizeof payload, kIpcHeaderSize, reply);
}

int get_can_termination_by_index(uint8_t can_number, uint8_t* value) {
    uint8_t payload[kIpcCanIndexFormSize];
    payload[kIpcCanNumberOffset] = can_number;
    uint8_t reply[kClientReplyStoreSize];
    int r = request_exact(IPC_TYPE_SPI, IPC_CMD_GET_CAN_TERMINATION_BY_INDEX, payload,
                          sizeof payload, kIpcHeaderSize + kCanByteValueSize, reply);
    if (r == 0)
        *value = reply[kIpcHeaderSize + kCanByteValueOffset];
    return r;
}

int get_can_all_by_index(uint8_t can_number, uint8_t* all) {
    uint8_t payload[kIpcCanIndexFormSize];
    payload[kIpcCanNumberOffset] = can_number;
    uint8_t reply[kClientReplyStoreSize];
    int r = request_exact(IPC_TYPE_SPI, IPC_CMD_GET_CAN_ALL_BY_INDEX, payload, sizeof payload,
                          kIpcHeaderSize + kCanAllSize, reply);
    if (r == 0)
        std::memcpy(all, reply + kIpcHeaderSize, kCanAllSize);
    return r;
}
