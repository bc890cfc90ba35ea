#include "cardsvc/ipc/ipc_api.h"

#include "cardsvc/card/service_ctrl_obj.h"

#include <cstdint>
#include <cstdio>
#include <new>

const WCHAR kIpcPipeSddl[] = TEXT("D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)");

namespace {

constexpr DWORD kConnPeriodMs = 100;
// The event of a connect on a non-blocking pipe is never signalled: it is looked at, not
// waited on, so that a new listening pipe does not hold the cycle; clients are found by
// the polls of the following cycles.
constexpr DWORD kConnectWaitMs = 0;
// A client that opened the outgoing pipe but not the incoming one within this time frees
// the only listening slot for the next client.
constexpr clock_t kRecvConnectTimeoutMs = 3000;

constexpr const char kConnSection[] = "_ipc_conn_thd";

bool valid_slot(int slot) {
    return slot >= 0 && slot < kApiSlotCount;
}

int handle_value(HANDLE hd) {
    return static_cast<int>(reinterpret_cast<intptr_t>(hd));
}

bool init_thread_block(thread_ctrl_block* block) {
    block->thd_hd = nullptr;
    block->thd_state = THD_STOPPED;
    InitializeCriticalSection(&block->thd_lock);
    block->exit_hd = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return block->exit_hd != nullptr;
}

void release_thread_block(thread_ctrl_block* block) {
    if (block->exit_hd)
        CloseHandle(block->exit_hd);
    DeleteCriticalSection(&block->thd_lock);
}

void clear_running_state(thread_ctrl_block* block) {
    EnterCriticalSection(&block->thd_lock);
    block->thd_state = THD_STOPPED;
    LeaveCriticalSection(&block->thd_lock);
}

HANDLE create_ipc_pipe(const WCHAR* name) {
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = nullptr;
    sa.bInheritHandle = FALSE;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kIpcPipeSddl, SDDL_REVISION_1, &sd,
                                                             nullptr))
        sa.lpSecurityDescriptor = sd;
    HANDLE hd = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, kApiSlotCount,
                                 kIpcPipeBufferSize, kIpcPipeBufferSize, 10, &sa);
    DWORD error = GetLastError();
    if (sd)
        LocalFree(sd);
    SetLastError(error);
    return hd;
}

// A matched request pipe waits, so that the receive thread's overlapped reads stay pending
// until a request comes; a listening one does not, so that the connect calls here never
// wait. Clients cannot tell the server end's mode.
void set_recv_pipe_waiting(HANDLE hd, bool waiting) {
    DWORD mode = PIPE_READMODE_BYTE | (waiting ? PIPE_WAIT : PIPE_NOWAIT);
    SetNamedPipeHandleState(hd, &mode, nullptr, nullptr);
}

void disconnect_recv_pipe(HANDLE hd) {
    DisconnectNamedPipe(hd);
    set_recv_pipe_waiting(hd, false);
}

// One pipe of a slot as the connection thread sees it.
struct conn_pipe {
    OVERLAPPED over;
    int connect_pending;
};

struct conn_slot {
    conn_pipe send;
    conn_pipe recv;
    clock_t send_connected_at;
};

enum class found_by { none, connect, poll, event };

HANDLE slot_send_hd(api_slot_obj* s) {
    EnterCriticalSection(&s->send_lock);
    HANDLE hd = s->send_hd;
    LeaveCriticalSection(&s->send_lock);
    return hd;
}

HANDLE slot_recv_hd(api_slot_obj* s) {
    EnterCriticalSection(&s->recv_lock);
    HANDLE hd = s->recv_hd;
    LeaveCriticalSection(&s->recv_lock);
    return hd;
}

void set_send_listen(api_slot_obj* s) {
    EnterCriticalSection(&s->send_lock);
    s->client_pid = 0;
    s->ipc_io_send_hd_state = PIPE_LISTEN;
    LeaveCriticalSection(&s->send_lock);
}

// Whether a client holds the pipe, or held it and closed it without a disconnect since.
// Only such a pipe can be peeked at. The process-id query alone cannot tell: some systems
// answer it for a listening instance with a meaningless id.
bool pipe_has_client(HANDLE hd) {
    DWORD available = 0;
    return PeekNamedPipe(hd, nullptr, 0, nullptr, &available, nullptr) ||
           GetLastError() == ERROR_BROKEN_PIPE;
}

// A slot not in use with a client on one of its pipes: a handshake is under way (or the
// client's pipe failed), or the request pipe of another slot's handshake landed here. The
// slot is served until that is settled.
bool handshake_under_way(api_slot_obj* s) {
    int send_state = s->ipc_io_send_hd_state;
    if (send_state != PIPE_NO_INSTANCE &&
        (send_state != PIPE_LISTEN || pipe_has_client(slot_send_hd(s))))
        return true;
    return s->ipc_io_recv_hd_state == PIPE_LISTEN && pipe_has_client(slot_recv_hd(s));
}

// Takes a listening pipe of a slot that is not served out of service, so that a client
// cannot land on a slot nobody serves: its instance is closed and made again when the
// slot listens once more. A pipe that a client has opened is left alone.
//
// A client can open a listening instance at any moment, and one that opens it between the
// last look and the close is thrown off in the middle of its handshake; so the last look
// comes right before the close, with everything else done beforehand.
void park_pipe(api_slot_obj* s, bool is_send, conn_pipe* pipe) {
    HANDLE hd = is_send ? slot_send_hd(s) : slot_recv_hd(s);
    if (pipe_has_client(hd))
        return;
    ResetEvent(pipe->over.hEvent);
    CancelIo(hd);
    pipe->connect_pending = 0;
    CRITICAL_SECTION* lock = is_send ? &s->send_lock : &s->recv_lock;
    EnterCriticalSection(lock);
    if (pipe_has_client(hd)) {
        // Found by the next connect call.
        LeaveCriticalSection(lock);
        return;
    }
    CloseHandle(hd);
    if (is_send) {
        s->send_hd = nullptr;
        s->ipc_io_send_hd_state = PIPE_NO_INSTANCE;
    } else {
        s->recv_hd = nullptr;
        s->ipc_io_recv_hd_state = PIPE_NO_INSTANCE;
    }
    LeaveCriticalSection(lock);
}

found_by detect_client(IPC_API_OBJ* ipc, int slot, bool is_send, HANDLE hd, conn_pipe* pipe,
                       ULONG* pid) {
    if (pipe->connect_pending) {
        // The client first, then its id: asked the other way round, a client that opens
        // the pipe between the two calls is found with the id the query gave for the pipe
        // without a client.
        if (!pipe_has_client(hd) || !GetNamedPipeClientProcessId(hd, pid))
            return found_by::none;
        if (is_send)
            printf("api[%d] send pipe GetNamedPipeClientProcessId(1) success (PID:%d)\n", slot,
                   static_cast<int>(*pid));
        else
            printf("api[%d] recv pipe GetNamedPipeClientProcessId success (PID:%d)\n", slot,
                   static_cast<int>(*pid));
        return found_by::poll;
    }
    BOOL connected = ConnectNamedPipe(hd, &pipe->over);
    DWORD error = connected ? 0 : GetLastError();
    // A client that opened the pipe before the call shows as ERROR_PIPE_CONNECTED: it is
    // as much a found client as one the call reports.
    if (connected || error == ERROR_PIPE_CONNECTED) {
        if (!GetNamedPipeClientProcessId(hd, pid)) {
            if (!is_send)
                ipc_log(ipc, kConnSection, "GetNamedPipeClientProcessId",
                        "api[%d] send pipe get(3) err:%d", slot, static_cast<int>(GetLastError()));
            return found_by::none;
        }
        // A successful call re-arms a pipe whose client has gone: nobody is there yet.
        if (!pipe_has_client(hd))
            return found_by::none;
        printf("api[%d] Send pipe GetNamedPipeClientProcessId success (PID:%d)\n", slot,
               static_cast<int>(*pid));
        return found_by::connect;
    }
    if (error == ERROR_PIPE_LISTENING) {
        printf(is_send ? "API[%d] send pipe listen...\n" : "API[%d] recv pipe listen...\n", slot);
        DWORD waited = WaitForSingleObject(pipe->over.hEvent, kConnectWaitMs);
        if (waited == WAIT_OBJECT_0) {
            if (!is_send)
                printf("Recv pipe wait overlap event2 success\n");
            DWORD bytes = 0;
            if (!GetOverlappedResult(hd, &pipe->over, &bytes, TRUE)) {
                pipe->connect_pending = 1;
                return found_by::none;
            }
            printf(is_send ? "api[%d] send pipe GetOverlappedResult2 TRUE (%d)\n"
                           : "api[%d] recv pipe GetOverlappedResult2 TRUE (%d)\n",
                   slot, static_cast<int>(bytes));
            if (!GetNamedPipeClientProcessId(hd, pid)) {
                if (!is_send)
                    ipc_log(ipc, kConnSection, "GetNamedPipeClientProcessId",
                            "api[%d] recv pipe get(2) err:%d", slot,
                            static_cast<int>(GetLastError()));
                pipe->connect_pending = 0;
                return found_by::none;
            }
            return found_by::event;
        }
        if (waited == WAIT_TIMEOUT) {
            pipe->connect_pending = 1;
            return found_by::none;
        }
        if (is_send) {
            printf("Client Connect api[%d] send pipe recv_over_lap.hEvent2 err:%d\n", slot,
                   static_cast<int>(waited));
            ipc_log(ipc, kConnSection, "WaitForSingleObject", "api[%d] wait overlap event err:%d",
                    slot, static_cast<int>(waited));
        } else {
            printf("Client Connect api[%d] recv pipe send_over_lap.hEvent2 err:%d\n", slot,
                   static_cast<int>(waited));
            ipc_log(ipc, kConnSection, "WaitForSingleObject",
                    "api[%d] recv wait overlap event err:%d", slot, static_cast<int>(waited));
        }
        pipe->connect_pending = 0;
        DisconnectNamedPipe(hd);
        return found_by::none;
    }
    if (is_send) {
        printf("_ipc_conn_thd , Client Connect api[%d] send pipe fail , err:%d\n", slot,
               static_cast<int>(error));
        ipc_log(ipc, kConnSection, "ConnectNamedPipe",
                "api[%d] send name pipe connect fail , GetLastError:%d", slot,
                static_cast<int>(error));
    } else {
        printf("_ipc_conn_thd , Client Connect api[%d] recv pipe fail , err:%d\n", slot,
               static_cast<int>(error));
        ipc_log(ipc, kConnSection, "ConnectNamedPipe",
                "api[%d] recv name pipe connect fail , GetLastError:%d", slot,
                static_cast<int>(error));
    }
    pipe->connect_pending = 0;
    DisconnectNamedPipe(hd);
    return found_by::none;
}

void serve_send_pipe(IPC_API_OBJ* ipc, int e, conn_slot* cs) {
    api_slot_obj* s = &ipc->api_slot[e];
    int state = s->ipc_io_send_hd_state;
    if (state == PIPE_NO_INSTANCE) {
        HANDLE hd = create_ipc_pipe(kIpcSendPipeName);
        if (hd == INVALID_HANDLE_VALUE) {
            ipc_log(ipc, kConnSection, "CreateNamedPipe", "api[%d] send name pipe create fail :%d",
                    e, static_cast<int>(GetLastError()));
            return;
        }
        EnterCriticalSection(&s->send_lock);
        s->send_hd = hd;
        LeaveCriticalSection(&s->send_lock);
        set_api_send_state(ipc, e, PIPE_LISTEN);
        printf("Client Create API[%d] send pipe success (%d)!!!!!!\n", e, handle_value(hd));
        ipc_log(ipc, "_ipc_io_conn_thd", "CreateNamedPipe", "api[%d] send name pipe create success",
                e);
        return;
    }
    HANDLE hd = slot_send_hd(s);
    if (state == PIPE_LISTEN) {
        ULONG pid = 0;
        found_by how = detect_client(ipc, e, true, hd, &cs->send, &pid);
        if (how == found_by::none)
            return;
        if (how == found_by::connect)
            ipc_log(ipc, kConnSection, "ConnectNamedPipe",
                    "api[%d] send name pipe connect success , Library PID:%d", e,
                    static_cast<int>(pid));
        else if (how == found_by::poll)
            ipc_log(ipc, kConnSection, "ConnectNamedPipe",
                    "api[%d] send name pipe connect success(1) , Library PID:%d", e,
                    static_cast<int>(pid));
        EnterCriticalSection(&s->send_lock);
        s->ipc_io_send_hd_state = PIPE_CONNECTED_NO_INIT;
        s->client_pid = static_cast<uint32_t>(pid);
        LeaveCriticalSection(&s->send_lock);
        cs->send.connect_pending = 0;
        cs->send_connected_at = clock();
        return;
    }
    if (state == PIPE_IN_SERVICE || state == PIPE_CONNECTED_NO_INIT)
        return;
    DisconnectNamedPipe(hd);
    set_send_listen(s);
    if (state == PIPE_DISCONNECT_REQUEST) {
        printf("Client Connect api[%d] recv disconnect request , set send piepe listen state\n", e);
    } else {
        printf("Client Connect api[%d] send pipe error , set listen state\n", e);
        ipc_log(ipc, kConnSection, "get_ipc_send_hd_state",
                "api[%d] ipc send handle is error state , change to listen state", e);
    }
    cs->send.connect_pending = 0;
}

void enforce_recv_connect_timeout(IPC_API_OBJ* ipc, int e, conn_slot* cs) {
    api_slot_obj* s = &ipc->api_slot[e];
    int send_state = s->ipc_io_send_hd_state;
    int recv_state = s->ipc_io_recv_hd_state;
    if (send_state != PIPE_IN_SERVICE ||
        (recv_state != PIPE_NO_INSTANCE && recv_state != PIPE_LISTEN))
        return;
    if (clock() - cs->send_connected_at <= kRecvConnectTimeoutMs)
        return;
    DisconnectNamedPipe(slot_send_hd(s));
    set_send_listen(s);
    cs->send.connect_pending = 0;
    printf("Client Connect api[%d] recv pipe connect timeout set send pipe listen state\n", e);
    ipc_log(ipc, kConnSection, "Connect Timeout",
            "api[%d] ipc recv pipe connect timeout ,change send pipe change to listen state", e);
}

// Another free slot whose outgoing pipe belongs to process pid and whose request pipe has
// no client matched yet; -1 when there is none.
int slot_waiting_for(IPC_API_OBJ* ipc, int e, uint32_t pid) {
    for (int j = 0; j < kApiSlotCount; ++j) {
        uint32_t owner = 0;
        get_api_client_pid(ipc, j, &owner);
        int recv_state = ipc->api_slot[j].ipc_io_recv_hd_state;
        if (j != e && !ipc->api_in_use[j] && pid != 0 && owner == pid &&
            (recv_state == PIPE_NO_INSTANCE || recv_state == PIPE_LISTEN))
            return j;
    }
    return -1;
}

// Which of the listening request pipes a client lands on is not the service's choice:
// when two handshakes are under way, slot e's request pipe may have been opened by the
// client of slot j. The two slots trade instances, and j's client is matched.
void trade_recv_pipes(IPC_API_OBJ* ipc, int e, int j, conn_slot* all) {
    api_slot_obj* se = &ipc->api_slot[e];
    api_slot_obj* sj = &ipc->api_slot[j];
    HANDLE found = slot_recv_hd(se);
    HANDLE spare = slot_recv_hd(sj);
    int spare_state = sj->ipc_io_recv_hd_state;
    set_api_recv_hd(ipc, e, spare);
    set_api_recv_state(ipc, e, spare_state);
    set_api_recv_hd(ipc, j, found);
    set_recv_pipe_waiting(found, true);
    sj->recv_conn_count += 1;
    set_api_recv_state(ipc, j, PIPE_IN_SERVICE);
    set_api_in_use(ipc, j);
    SetEvent(ipc->recv_wake_hd);
    all[e].recv.connect_pending = 0;
    all[j].recv.connect_pending = 0;
}

void serve_recv_pipe(IPC_API_OBJ* ipc, int e, conn_slot* all) {
    conn_slot* cs = &all[e];
    api_slot_obj* s = &ipc->api_slot[e];
    int state = s->ipc_io_recv_hd_state;
    if (state == PIPE_NO_INSTANCE) {
        HANDLE hd = create_ipc_pipe(kIpcRecvPipeName);
        if (hd == INVALID_HANDLE_VALUE) {
            ipc_log(ipc, kConnSection, "CreateNamedPipe", "api[%d] recv name pipe create fail :%d",
                    e, static_cast<int>(GetLastError()));
            return;
        }
        set_api_recv_hd(ipc, e, hd);
        set_api_recv_state(ipc, e, PIPE_LISTEN);
        printf("Client Create API[%d] recv pipe success (%d)!!!!!!\n", e, handle_value(hd));
        ipc_log(ipc, "_ipc_io_conn_thd", "CreateNamedPipe", "api[%d] recv name pipe create success",
                e);
        return;
    }
    HANDLE hd = slot_recv_hd(s);
    if (state == PIPE_LISTEN) {
        ULONG pid = 0;
        found_by how = detect_client(ipc, e, false, hd, &cs->recv, &pid);
        if (how == found_by::none)
            return;
        uint32_t owner = 0;
        get_api_client_pid(ipc, e, &owner);
        int matched = e;
        if (owner == 0 || owner != static_cast<uint32_t>(pid)) {
            matched = slot_waiting_for(ipc, e, static_cast<uint32_t>(pid));
            if (matched < 0) {
                // No process that holds an outgoing pipe: thrown off, and the instance is
                // re-armed by the next connect call.
                DisconnectNamedPipe(hd);
                cs->recv.connect_pending = 0;
                return;
            }
        }
        if (how == found_by::poll)
            ipc_log(ipc, kConnSection, "ConnectNamedPipe",
                    "api[%d] recv name pipe connect success , Library PID:%d", matched,
                    static_cast<int>(pid));
        else if (how == found_by::connect)
            ipc_log(ipc, kConnSection, "ConnectNamedPipe",
                    "api[%d] send name pipe connect success , Manager PID:%d", matched,
                    static_cast<int>(pid));
        if (matched != e) {
            trade_recv_pipes(ipc, e, matched, all);
            return;
        }
        set_api_recv_hd(ipc, e, hd);
        set_recv_pipe_waiting(hd, true);
        s->recv_conn_count += 1;
        set_api_recv_state(ipc, e, PIPE_IN_SERVICE);
        set_api_in_use(ipc, e);
        SetEvent(ipc->recv_wake_hd);
        cs->recv.connect_pending = 0;
        return;
    }
    if (state == PIPE_IN_SERVICE)
        return;
    disconnect_recv_pipe(hd);
    set_api_recv_state(ipc, e, PIPE_LISTEN);
    if (state == PIPE_DISCONNECT_REQUEST) {
        printf("Client Connect api[%d] recv disconnect request , set recv piepe listen state\n", e);
    } else {
        printf("Client Connect api[%d] recv pipe error , set listen state\n", e);
        ipc_log(ipc, kConnSection, "ipc_io_recv_hd_state",
                "api[%d] ipc recv handle is error state , change to listen state", e);
    }
    cs->recv.connect_pending = 0;
}

bool recv_healthy(int state) {
    return state == PIPE_NO_INSTANCE || state == PIPE_LISTEN || state == PIPE_IN_SERVICE;
}

bool send_healthy(int state) {
    return recv_healthy(state) || state == PIPE_CONNECTED_NO_INIT;
}

// true when the slot is to be freed: its pipes are disconnected and back to listening.
bool check_slot(IPC_API_OBJ* ipc, int i) {
    api_slot_obj* s = &ipc->api_slot[i];
    int S = s->ipc_io_send_hd_state;
    int R = s->ipc_io_recv_hd_state;
    if (send_healthy(S) && recv_healthy(R))
        return false;
    if (S != PIPE_NO_INSTANCE && S != PIPE_LISTEN) {
        DisconnectNamedPipe(slot_send_hd(s));
        set_send_listen(s);
        if (S == PIPE_IN_SERVICE && R != PIPE_DISCONNECT_REQUEST) {
            printf("Check Client Connect api[%d] recv pipe error , set send listen state\n", i);
            ipc_log(ipc, kConnSection, "Check",
                    "api[%d] ipc recv handle is error state , change send to listen state", i);
        } else if (S == PIPE_IN_SERVICE) {
            printf("Check Client Connect api[%d] recv disconnect request , set send listen state\n",
                   i);
            ipc_log(ipc, kConnSection, "Check",
                    "api[%d] ipc recv disconnect request , change send to listen state", i);
        } else {
            printf("Check Client Connect api[%d] send pipe error , set listen state\n", i);
            ipc_log(ipc, kConnSection, "Check",
                    "api[%d] ipc send handle is error state , change to listen state", i);
        }
    }
    if (R != PIPE_NO_INSTANCE && R != PIPE_LISTEN) {
        disconnect_recv_pipe(slot_recv_hd(s));
        set_api_recv_state(ipc, i, PIPE_LISTEN);
        if (R == PIPE_IN_SERVICE && S != PIPE_DISCONNECT_REQUEST) {
            printf("Check Client Connect api[%d] send pipe error , set recv listen state\n", i);
            ipc_log(ipc, kConnSection, "Check",
                    "api[%d] ipc send handle is error state , change recv to listen state", i);
        } else if (R == PIPE_IN_SERVICE) {
            printf("Check Client Connect api[%d] recv disconnect request , set recv listen state\n",
                   i);
            ipc_log(ipc, kConnSection, "Check",
                    "api[%d] ipc recv disconnect request , change recv to listen state", i);
        } else {
            printf("Check Client Connect api[%d] recv pipe error , set listen state\n", i);
            ipc_log(ipc, kConnSection, "Check",
                    "api[%d] ipc recv handle is error state , change to listen state", i);
        }
    }
    return true;
}

void park_slot(api_slot_obj* s, conn_slot* cs) {
    if (s->ipc_io_send_hd_state == PIPE_LISTEN)
        park_pipe(s, true, &cs->send);
    if (s->ipc_io_recv_hd_state == PIPE_LISTEN)
        park_pipe(s, false, &cs->recv);
}

// The slots in use are checked first, and a slot freed by the check counts as free only
// once it listens again and the slot that listened meanwhile is parked, so that a client
// that sees it free lands on it. The lowest free slot without a client listens; a free slot
// with a client on one of its pipes is served until its handshake is settled, also when a
// lower slot has been freed meanwhile; every other free slot's listening pipes are parked.
void conn_cycle(IPC_API_OBJ* ipc, conn_slot* cs) {
    bool freed[kApiSlotCount] = {};
    for (int i = 0; i < kApiSlotCount; ++i)
        if (ipc->api_in_use[i])
            freed[i] = check_slot(ipc, i);
    bool listening = false;
    for (int e = 0; e < kApiSlotCount; ++e) {
        if (ipc->api_in_use[e] && !freed[e])
            continue;
        api_slot_obj* s = &ipc->api_slot[e];
        if (listening && !handshake_under_way(s)) {
            park_slot(s, &cs[e]);
            continue;
        }
        serve_send_pipe(ipc, e, &cs[e]);
        enforce_recv_connect_timeout(ipc, e, &cs[e]);
        serve_recv_pipe(ipc, e, cs);
        if ((!ipc->api_in_use[e] || freed[e]) && !handshake_under_way(s))
            listening = true;
    }
    for (int i = 0; i < kApiSlotCount; ++i)
        if (freed[i])
            ipc->api_in_use[i] = 0;
}

} // namespace

IPC_API_OBJ* create_ipc_api_obj() {
    IPC_API_OBJ* ipc = new (std::nothrow) IPC_API_OBJ{};
    if (!ipc)
        return nullptr;
    init_obj_header(&ipc->obj_header, "IPC_API_OBJ");
    InitializeCriticalSection(&ipc->state_lock);
    for (api_slot_obj& s : ipc->api_slot) {
        s.recv_hd = nullptr;
        s.send_hd = nullptr;
        s.ipc_io_recv_hd_state = PIPE_NO_INSTANCE;
        s.ipc_io_send_hd_state = PIPE_NO_INSTANCE;
        s.client_pid = 0;
        s.recv_conn_count = 0;
        InitializeCriticalSection(&s.recv_lock);
        InitializeCriticalSection(&s.send_lock);
        InitializeCriticalSection(&s.write_lock);
    }
    bool events = init_thread_block(&ipc->conn_thd);
    events = init_thread_block(&ipc->recv_thd) && events;
    events = init_thread_block(&ipc->send_thd) && events;
    ipc->heartbeat_count = 0;
    ipc->recv_wake_hd = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    events = ipc->recv_wake_hd && events;
    if (!events) {
        destroy_ipc_api_obj(ipc);
        return nullptr;
    }
    return ipc;
}

void destroy_ipc_api_obj(IPC_API_OBJ* ipc) {
    if (!ipc)
        return;
    for (api_slot_obj& s : ipc->api_slot) {
        if (s.recv_hd)
            CloseHandle(s.recv_hd);
        if (s.send_hd)
            CloseHandle(s.send_hd);
        DeleteCriticalSection(&s.recv_lock);
        DeleteCriticalSection(&s.send_lock);
        DeleteCriticalSection(&s.write_lock);
    }
    release_thread_block(&ipc->conn_thd);
    release_thread_block(&ipc->recv_thd);
    release_thread_block(&ipc->send_thd);
    if (ipc->recv_wake_hd)
        CloseHandle(ipc->recv_wake_hd);
    DeleteCriticalSection(&ipc->state_lock);
    delete ipc;
}

int get_api_client_pid(IPC_API_OBJ* ipc, int slot, uint32_t* pid) {
    if (!valid_slot(slot))
        return PARAMETER_ERROR;
    api_slot_obj* s = &ipc->api_slot[slot];
    EnterCriticalSection(&s->send_lock);
    *pid = s->client_pid;
    LeaveCriticalSection(&s->send_lock);
    return 0;
}

int set_api_recv_hd(IPC_API_OBJ* ipc, int slot, HANDLE hd) {
    if (!valid_slot(slot))
        return PARAMETER_ERROR;
    api_slot_obj* s = &ipc->api_slot[slot];
    EnterCriticalSection(&s->recv_lock);
    s->recv_hd = hd;
    LeaveCriticalSection(&s->recv_lock);
    return 0;
}

int set_api_recv_state(IPC_API_OBJ* ipc, int slot, int state) {
    if (!valid_slot(slot))
        return PARAMETER_ERROR;
    api_slot_obj* s = &ipc->api_slot[slot];
    EnterCriticalSection(&s->recv_lock);
    s->ipc_io_recv_hd_state = state;
    LeaveCriticalSection(&s->recv_lock);
    return 0;
}

int set_api_send_state(IPC_API_OBJ* ipc, int slot, int state) {
    if (!valid_slot(slot))
        return PARAMETER_ERROR;
    api_slot_obj* s = &ipc->api_slot[slot];
    EnterCriticalSection(&s->send_lock);
    s->ipc_io_send_hd_state = state;
    LeaveCriticalSection(&s->send_lock);
    return 0;
}

int get_api_recv_state(IPC_API_OBJ* ipc, int slot, int* state) {
    if (!valid_slot(slot))
        return PARAMETER_ERROR;
    api_slot_obj* s = &ipc->api_slot[slot];
    EnterCriticalSection(&s->recv_lock);
    *state = s->ipc_io_recv_hd_state;
    LeaveCriticalSection(&s->recv_lock);
    return 0;
}

int get_api_send_state(IPC_API_OBJ* ipc, int slot, int* state) {
    if (!valid_slot(slot))
        return PARAMETER_ERROR;
    api_slot_obj* s = &ipc->api_slot[slot];
    EnterCriticalSection(&s->send_lock);
    *state = s->ipc_io_send_hd_state;
    LeaveCriticalSection(&s->send_lock);
    return 0;
}

int set_api_in_use(IPC_API_OBJ* ipc, int slot) {
    if (!valid_slot(slot) || ipc->api_in_use[slot] != 0)
        return PARAMETER_ERROR;
    ipc->api_in_use[slot] = 1;
    return 0;
}

int request_api_disconnect(IPC_API_OBJ* ipc, int slot) {
    if (!valid_slot(slot))
        return PARAMETER_ERROR;
    set_api_send_state(ipc, slot, PIPE_DISCONNECT_REQUEST);
    set_api_recv_state(ipc, slot, PIPE_DISCONNECT_REQUEST);
    return 0;
}

DWORD WINAPI _ipc_io_conn_thd(LPVOID param) {
    IPC_API_OBJ* ipc = static_cast<IPC_API_OBJ*>(param);
    ipc_log(ipc, "CreateConnThd", "_ipc_io_conn_thd", "Thread create success");
    conn_slot cs[kApiSlotCount] = {};
    bool events_made = true;
    for (int i = 0; i < kApiSlotCount && events_made; ++i) {
        cs[i].recv.over.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!cs[i].recv.over.hEvent) {
            printf("IPC_API_OBJ/_ipc_io_conn_thd , recv_over_lap.hEvent is null , exit "
                   "_ipc_io_conn_thd\n");
            ipc_log(ipc, "_ipc_io_conn_thd", "CreateEvent", "recv overlap event can't create");
            clear_running_state(&ipc->conn_thd);
            events_made = false;
            break;
        }
        cs[i].send.over.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!cs[i].send.over.hEvent) {
            printf("IPC_API_OBJ/_ipc_io_conn_thd , send_over_lap.hEvent is null , exit "
                   "_ipc_io_conn_thd\n");
            ipc_log(ipc, "_ipc_io_conn_thd", "CreateEvent", "send overlap event can't create");
            clear_running_state(&ipc->conn_thd);
            events_made = false;
        }
    }
    if (!events_made)
        return 0;
    for (int i = 0; i < kApiSlotCount; ++i)
        cs[i].send_connected_at = clock();
    HANDLE exit_hd = ipc->conn_thd.exit_hd;
    if (!exit_hd) {
        printf("IPC_API_OBJ/_ipc_io_conn_thd , exit_hd is null , exit _ipc_io_conn_thd\n");
        ipc_log(ipc, "_ipc_io_conn_thd", "get_conn_exit_hd", "exit handle is null");
        clear_running_state(&ipc->conn_thd);
        return 0;
    }
    while (WaitForSingleObject(exit_hd, kConnPeriodMs) == WAIT_TIMEOUT)
        conn_cycle(ipc, cs);
    ipc_log(ipc, "CloseIOConnThd", "_ipc_io_conn_thd", "Thread exit");
    printf("IPC_API_OBJ/_ipc_io_conn_thd , exit\n");
    // The last touch of the object: once the state is clear, its owner may free it.
    clear_running_state(&ipc->conn_thd);
    return 0;
}

IPC_API_OBJ* get_pipc_api_obj() {
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    if (!ctrl)
        return nullptr;
    EnterCriticalSection(&ctrl->ipc_use_lock);
    IPC_API_OBJ* ipc = ctrl->main_ipc_io_obj;
    if (ipc)
        obj_acquire(&ipc->state_lock, &ipc->use_state, &ipc->use_count);
    LeaveCriticalSection(&ctrl->ipc_use_lock);
    return ipc;
}

int release_ipc_obj(IPC_API_OBJ* ipc) {
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    if (!ipc || !ctrl)
        return IPC_OBJ_NOT_READY;
    EnterCriticalSection(&ctrl->ipc_use_lock);
    obj_release(&ipc->state_lock, &ipc->use_state, &ipc->use_count);
    LeaveCriticalSection(&ctrl->ipc_use_lock);
    return 0;
}
