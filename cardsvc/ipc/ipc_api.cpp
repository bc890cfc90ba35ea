#include "cardsvc/ipc/ipc_api.h"

#include "cardsvc/card/service_ctrl_obj.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <utility>

const WCHAR kIpcPipeSddl[] = TEXT("D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)");

namespace {

constexpr DWORD kConnPeriodMs = 100;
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

// A listening pipe waits, so that its connect stays pending until a client comes and the
// connect's event wakes the thread; a connected outgoing pipe does not, so that a write
// never waits for a client that does not read. Request pipes always wait: the receive
// thread's reads stay pending until a request comes. Clients cannot tell the server end's
// mode.
void set_pipe_waiting(HANDLE hd, bool waiting) {
    DWORD mode = PIPE_READMODE_BYTE | (waiting ? PIPE_WAIT : PIPE_NOWAIT);
    SetNamedPipeHandleState(hd, &mode, nullptr, nullptr);
}

// One pipe instance of a slot as the connection thread sees it. The record stays with the
// slot; when instances move between slots, `listening` moves with them and an outstanding
// connect is settled first, since it would complete into the record it was issued with.
struct conn_pipe {
    OVERLAPPED over;
    int connect_pending; // a connect was issued and its client is not found yet
    bool io_pending;     // that connect is outstanding on `over` (waited on)
    // The instance takes clients: made, or re-armed by a connect since its last disconnect.
    // A disconnected instance refuses clients until it is armed again.
    bool listening;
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

// Ends an outstanding connect (a client that came before the cancel stays connected and is
// found by the next connect call), so that its record is free.
void settle_connect(HANDLE hd, conn_pipe* pipe) {
    if (pipe->io_pending) {
        if (!HasOverlappedIoCompleted(&pipe->over))
            CancelIo(hd);
        DWORD bytes = 0;
        GetOverlappedResult(hd, &pipe->over, &bytes, TRUE);
        ResetEvent(pipe->over.hEvent);
    }
    pipe->io_pending = false;
    pipe->connect_pending = 0;
}

void disconnect_send_pipe(api_slot_obj* s, conn_pipe* pipe) {
    HANDLE hd = slot_send_hd(s);
    DisconnectNamedPipe(hd);
    set_pipe_waiting(hd, true);
    pipe->listening = false;
    pipe->connect_pending = 0;
}

// The receive thread checks the slot's connection right before each read: the count moves
// on first, then any read between its check and its call is waited for, and only then is
// the client cut (which fails a read still pending). So no read of this connection takes
// bytes of the instance's next client, and none of the next client's is thrown away.
void end_recv_connection(api_slot_obj* s, conn_pipe* pipe) {
    s->recv_conn_count += 1;
    while (s->recv_reading)
        Sleep(0);
    DisconnectNamedPipe(slot_recv_hd(s));
    pipe->listening = false;
    pipe->connect_pending = 0;
}

// Whether a client holds the pipe, or held it and closed it without a disconnect since.
// Only such a pipe can be peeked at. The process-id query alone cannot tell: some systems
// answer it for a listening instance with a meaningless id.
bool pipe_has_client(HANDLE hd) {
    DWORD available = 0;
    return PeekNamedPipe(hd, nullptr, 0, nullptr, &available, nullptr) ||
           GetLastError() == ERROR_BROKEN_PIPE;
}

// A client holds the slot's outgoing pipe, or held it: its handshake is under way, or its
// pipe failed.
bool send_taken(api_slot_obj* s) {
    int send_state = s->ipc_io_send_hd_state;
    return send_state != PIPE_NO_INSTANCE &&
           (send_state != PIPE_LISTEN || pipe_has_client(slot_send_hd(s)));
}

// A slot not in use with a client on one of its pipes: a handshake is under way (or the
// client's pipe failed), or the request pipe of another slot's handshake landed here. The
// slot is served until that is settled.
bool handshake_under_way(api_slot_obj* s) {
    return send_taken(s) ||
           (s->ipc_io_recv_hd_state == PIPE_LISTEN && pipe_has_client(slot_recv_hd(s)));
}

found_by detect_client(IPC_API_OBJ* ipc, int slot, bool is_send, HANDLE hd, conn_pipe* pipe,
                       ULONG* pid) {
    if (pipe->connect_pending && pipe->io_pending) {
        if (!HasOverlappedIoCompleted(&pipe->over))
            return found_by::none;
        if (!is_send)
            printf("Recv pipe wait overlap event2 success\n");
        DWORD bytes = 0;
        BOOL done = GetOverlappedResult(hd, &pipe->over, &bytes, FALSE);
        pipe->io_pending = false;
        pipe->connect_pending = 0;
        // Cancelled, or the instance failed: the next pass connects again.
        if (!done)
            return found_by::none;
        printf(is_send ? "api[%d] send pipe GetOverlappedResult2 TRUE (%d)\n"
                       : "api[%d] recv pipe GetOverlappedResult2 TRUE (%d)\n",
               slot, static_cast<int>(bytes));
        if (!GetNamedPipeClientProcessId(hd, pid)) {
            if (!is_send)
                ipc_log(ipc, kConnSection, "GetNamedPipeClientProcessId",
                        "api[%d] recv pipe get(2) err:%d", slot, static_cast<int>(GetLastError()));
            return found_by::none;
        }
        return found_by::event;
    }
    if (pipe->connect_pending) {
        // A non-blocking pipe's connect never completes: its client is looked for. The
        // client first, then its id: asked the other way round, a client that opens the
        // pipe between the two calls is found with the id the query gave for the pipe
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
    pipe->listening = true;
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
    if (error == ERROR_IO_PENDING || error == ERROR_PIPE_LISTENING) {
        printf(is_send ? "API[%d] send pipe listen...\n" : "API[%d] recv pipe listen...\n", slot);
        pipe->connect_pending = 1;
        pipe->io_pending = error == ERROR_IO_PENDING;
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
    pipe->listening = false;
    return found_by::none;
}

// true when the pass changed something that the next pass acts on at once.
bool serve_send_pipe(IPC_API_OBJ* ipc, int e, conn_slot* cs) {
    api_slot_obj* s = &ipc->api_slot[e];
    int state = s->ipc_io_send_hd_state;
    bool made = false;
    if (state == PIPE_NO_INSTANCE) {
        HANDLE hd = create_ipc_pipe(kIpcSendPipeName);
        if (hd == INVALID_HANDLE_VALUE) {
            ipc_log(ipc, kConnSection, "CreateNamedPipe", "api[%d] send name pipe create fail :%d",
                    e, static_cast<int>(GetLastError()));
            return false;
        }
        set_pipe_waiting(hd, true);
        EnterCriticalSection(&s->send_lock);
        s->send_hd = hd;
        LeaveCriticalSection(&s->send_lock);
        set_api_send_state(ipc, e, PIPE_LISTEN);
        cs->send.listening = true;
        printf("Client Create API[%d] send pipe success (%d)!!!!!!\n", e, handle_value(hd));
        ipc_log(ipc, "_ipc_io_conn_thd", "CreateNamedPipe", "api[%d] send name pipe create success",
                e);
        // A new instance takes clients at once: its connect is issued in the same pass.
        state = PIPE_LISTEN;
        made = true;
    }
    HANDLE hd = slot_send_hd(s);
    if (state == PIPE_LISTEN) {
        ULONG pid = 0;
        found_by how = detect_client(ipc, e, true, hd, &cs->send, &pid);
        if (how == found_by::none)
            return made;
        if (how == found_by::connect)
            ipc_log(ipc, kConnSection, "ConnectNamedPipe",
                    "api[%d] send name pipe connect success , Library PID:%d", e,
                    static_cast<int>(pid));
        else if (how == found_by::poll)
            ipc_log(ipc, kConnSection, "ConnectNamedPipe",
                    "api[%d] send name pipe connect success(1) , Library PID:%d", e,
                    static_cast<int>(pid));
        set_pipe_waiting(hd, false);
        EnterCriticalSection(&s->send_lock);
        s->ipc_io_send_hd_state = PIPE_CONNECTED_NO_INIT;
        s->client_pid = static_cast<uint32_t>(pid);
        LeaveCriticalSection(&s->send_lock);
        cs->send.connect_pending = 0;
        cs->send_connected_at = clock();
        SetEvent(ipc->send_wake_hd);
        return true;
    }
    if (state == PIPE_IN_SERVICE || state == PIPE_CONNECTED_NO_INIT)
        return false;
    disconnect_send_pipe(s, &cs->send);
    set_send_listen(s);
    if (state == PIPE_DISCONNECT_REQUEST) {
        printf("Client Connect api[%d] recv disconnect request , set send piepe listen state\n", e);
    } else {
        printf("Client Connect api[%d] send pipe error , set listen state\n", e);
        ipc_log(ipc, kConnSection, "get_ipc_send_hd_state",
                "api[%d] ipc send handle is error state , change to listen state", e);
    }
    return true;
}

bool enforce_recv_connect_timeout(IPC_API_OBJ* ipc, int e, conn_slot* cs) {
    api_slot_obj* s = &ipc->api_slot[e];
    int send_state = s->ipc_io_send_hd_state;
    int recv_state = s->ipc_io_recv_hd_state;
    if (send_state != PIPE_IN_SERVICE ||
        (recv_state != PIPE_NO_INSTANCE && recv_state != PIPE_LISTEN))
        return false;
    if (clock() - cs->send_connected_at <= kRecvConnectTimeoutMs)
        return false;
    disconnect_send_pipe(s, &cs->send);
    set_send_listen(s);
    printf("Client Connect api[%d] recv pipe connect timeout set send pipe listen state\n", e);
    ipc_log(ipc, kConnSection, "Connect Timeout",
            "api[%d] ipc recv pipe connect timeout ,change send pipe change to listen state", e);
    return true;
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

void match_recv_pipe(IPC_API_OBJ* ipc, int slot, HANDLE hd) {
    api_slot_obj* s = &ipc->api_slot[slot];
    set_api_recv_hd(ipc, slot, hd);
    s->recv_conn_count += 1;
    set_api_recv_state(ipc, slot, PIPE_IN_SERVICE);
    set_api_in_use(ipc, slot);
    SetEvent(ipc->recv_wake_hd);
}

// Which of the listening request pipes a client lands on is not the service's choice:
// when two handshakes are under way, slot e's request pipe may have been opened by the
// client of slot j. The two slots trade instances, and j's client is matched.
void trade_recv_pipes(IPC_API_OBJ* ipc, int e, int j, conn_slot* all) {
    HANDLE found = slot_recv_hd(&ipc->api_slot[e]);
    HANDLE spare = slot_recv_hd(&ipc->api_slot[j]);
    if (spare)
        settle_connect(spare, &all[j].recv);
    set_api_recv_hd(ipc, e, spare);
    set_api_recv_state(ipc, e, ipc->api_slot[j].ipc_io_recv_hd_state);
    all[e].recv.connect_pending = 0;
    all[e].recv.listening = all[j].recv.listening;
    all[j].recv.listening = true;
    match_recv_pipe(ipc, j, found);
}

bool serve_recv_pipe(IPC_API_OBJ* ipc, int e, conn_slot* all) {
    conn_slot* cs = &all[e];
    api_slot_obj* s = &ipc->api_slot[e];
    int state = s->ipc_io_recv_hd_state;
    bool made = false;
    if (state == PIPE_NO_INSTANCE) {
        HANDLE hd = create_ipc_pipe(kIpcRecvPipeName);
        if (hd == INVALID_HANDLE_VALUE) {
            ipc_log(ipc, kConnSection, "CreateNamedPipe", "api[%d] recv name pipe create fail :%d",
                    e, static_cast<int>(GetLastError()));
            return false;
        }
        set_pipe_waiting(hd, true);
        set_api_recv_hd(ipc, e, hd);
        set_api_recv_state(ipc, e, PIPE_LISTEN);
        cs->recv.listening = true;
        printf("Client Create API[%d] recv pipe success (%d)!!!!!!\n", e, handle_value(hd));
        ipc_log(ipc, "_ipc_io_conn_thd", "CreateNamedPipe", "api[%d] recv name pipe create success",
                e);
        state = PIPE_LISTEN;
        made = true;
    }
    HANDLE hd = slot_recv_hd(s);
    if (state == PIPE_LISTEN) {
        ULONG pid = 0;
        found_by how = detect_client(ipc, e, false, hd, &cs->recv, &pid);
        if (how == found_by::none)
            return made;
        uint32_t owner = 0;
        get_api_client_pid(ipc, e, &owner);
        int matched = e;
        if (owner == 0 || owner != static_cast<uint32_t>(pid)) {
            matched = slot_waiting_for(ipc, e, static_cast<uint32_t>(pid));
            if (matched < 0) {
                // No process that holds an outgoing pipe: thrown off, and the instance is
                // armed again by the next pass's connect.
                DisconnectNamedPipe(hd);
                cs->recv.connect_pending = 0;
                cs->recv.listening = false;
                return true;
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
        if (matched != e)
            trade_recv_pipes(ipc, e, matched, all);
        else
            match_recv_pipe(ipc, e, hd);
        cs->recv.connect_pending = 0;
        return true;
    }
    if (state == PIPE_IN_SERVICE)
        return false;
    end_recv_connection(s, &cs->recv);
    set_api_recv_state(ipc, e, PIPE_LISTEN);
    if (state == PIPE_DISCONNECT_REQUEST) {
        printf("Client Connect api[%d] recv disconnect request , set recv piepe listen state\n", e);
    } else {
        printf("Client Connect api[%d] recv pipe error , set listen state\n", e);
        ipc_log(ipc, kConnSection, "ipc_io_recv_hd_state",
                "api[%d] ipc recv handle is error state , change to listen state", e);
    }
    return true;
}

bool recv_healthy(int state) {
    return state == PIPE_NO_INSTANCE || state == PIPE_LISTEN || state == PIPE_IN_SERVICE;
}

bool send_healthy(int state) {
    return recv_healthy(state) || state == PIPE_CONNECTED_NO_INIT;
}

// true when the slot is to be freed: its pipes are disconnected and wait so.
bool check_slot(IPC_API_OBJ* ipc, int i, conn_slot* cs) {
    api_slot_obj* s = &ipc->api_slot[i];
    int S = s->ipc_io_send_hd_state;
    int R = s->ipc_io_recv_hd_state;
    if (send_healthy(S) && recv_healthy(R))
        return false;
    if (S != PIPE_NO_INSTANCE && S != PIPE_LISTEN) {
        disconnect_send_pipe(s, &cs->send);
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
        end_recv_connection(s, &cs->recv);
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

// Moves a listening instance of slot `from` to slot `to`, whose own instance of that pipe
// (disconnected, or none) goes the other way. A listening instance is never disconnected
// or closed without its client: a client may open it at any moment, and would be thrown off
// in the middle of its handshake. One that opened it just before the move is found by the
// connect `to` issues.
bool hand_over_listening(IPC_API_OBJ* ipc, int to, int from, conn_slot* all, bool is_send) {
    api_slot_obj* st = &ipc->api_slot[to];
    api_slot_obj* sf = &ipc->api_slot[from];
    conn_pipe* pt = is_send ? &all[to].send : &all[to].recv;
    conn_pipe* pf = is_send ? &all[from].send : &all[from].recv;
    std::atomic<int>& state_t = is_send ? st->ipc_io_send_hd_state : st->ipc_io_recv_hd_state;
    std::atomic<int>& state_f = is_send ? sf->ipc_io_send_hd_state : sf->ipc_io_recv_hd_state;
    int from_state = state_f;
    int to_state = state_t;
    if (from_state != PIPE_LISTEN || !pf->listening || (to_state == PIPE_LISTEN && pt->listening) ||
        (to_state != PIPE_LISTEN && to_state != PIPE_NO_INSTANCE))
        return false;
    HANDLE hf = is_send ? slot_send_hd(sf) : slot_recv_hd(sf);
    HANDLE ht = is_send ? slot_send_hd(st) : slot_recv_hd(st);
    settle_connect(hf, pf);
    if (ht)
        settle_connect(ht, pt);
    if (is_send) {
        EnterCriticalSection(&st->send_lock);
        st->send_hd = hf;
        st->ipc_io_send_hd_state = from_state;
        LeaveCriticalSection(&st->send_lock);
        EnterCriticalSection(&sf->send_lock);
        sf->send_hd = ht;
        sf->ipc_io_send_hd_state = to_state;
        LeaveCriticalSection(&sf->send_lock);
    } else {
        set_api_recv_hd(ipc, to, hf);
        set_api_recv_state(ipc, to, from_state);
        set_api_recv_hd(ipc, from, ht);
        set_api_recv_state(ipc, from, to_state);
    }
    std::swap(pt->listening, pf->listening);
    return true;
}

// One pass; true when another is to follow at once. The slots in use are checked first.
// The lowest free slot without a client on its outgoing pipe is the listening slot: it takes over
// the listening instances of a higher free slot (the one that listened before a lower slot
// was freed), so that the next client lands on the lowest free slot. A free slot with a
// client on one of its pipes is served until its handshake is settled; every other free
// slot's instances wait disconnected.
bool conn_cycle(IPC_API_OBJ* ipc, conn_slot* cs) {
    bool again = false;
    for (int i = 0; i < kApiSlotCount; ++i)
        if (ipc->api_in_use[i] && check_slot(ipc, i, &cs[i])) {
            ipc->api_in_use[i] = 0;
            again = true;
        }
    int listener = -1;
    for (int e = 0; e < kApiSlotCount && listener < 0; ++e)
        if (!ipc->api_in_use[e] && !send_taken(&ipc->api_slot[e]))
            listener = e;
    for (int k = listener + 1; listener >= 0 && k < kApiSlotCount; ++k)
        if (!ipc->api_in_use[k] && !send_taken(&ipc->api_slot[k])) {
            again = hand_over_listening(ipc, listener, k, cs, true) || again;
            again = hand_over_listening(ipc, listener, k, cs, false) || again;
        }
    for (int e = 0; e < kApiSlotCount; ++e) {
        if (ipc->api_in_use[e])
            continue;
        if (e != listener && !handshake_under_way(&ipc->api_slot[e]))
            continue;
        again = serve_send_pipe(ipc, e, &cs[e]) || again;
        again = enforce_recv_connect_timeout(ipc, e, &cs[e]) || again;
        again = serve_recv_pipe(ipc, e, cs) || again;
    }
    return again;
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
        s.recv_reading = 0;
        InitializeCriticalSection(&s.recv_lock);
        InitializeCriticalSection(&s.send_lock);
        InitializeCriticalSection(&s.write_lock);
    }
    bool events = init_thread_block(&ipc->conn_thd);
    events = init_thread_block(&ipc->recv_thd) && events;
    events = init_thread_block(&ipc->send_thd) && events;
    ipc->heartbeat_count = 0;
    ipc->recv_wake_hd = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ipc->send_wake_hd = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    events = ipc->recv_wake_hd && ipc->send_wake_hd && events;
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
    if (ipc->send_wake_hd)
        CloseHandle(ipc->send_wake_hd);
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
    // The thread sleeps until a client opens a listening pipe (its connect's event), the
    // exit or the period, which bounds how late a freed slot or a failed pipe is seen. A
    // pass that changed something is followed by another at once.
    bool again = false;
    for (;;) {
        HANDLE waits[1 + 2 * kApiSlotCount] = {exit_hd};
        DWORD count = 1;
        for (conn_slot& c : cs)
            for (conn_pipe* p : {&c.send, &c.recv})
                if (p->io_pending)
                    waits[count++] = p->over.hEvent;
        DWORD woken = WaitForMultipleObjects(count, waits, FALSE, again ? 0 : kConnPeriodMs);
        if (woken == WAIT_FAILED)
            woken = WaitForSingleObject(exit_hd, kConnPeriodMs);
        if (woken == WAIT_OBJECT_0)
            break;
        again = conn_cycle(ipc, cs);
    }
    // The connects still outstanding would complete into this thread's records.
    for (int i = 0; i < kApiSlotCount; ++i) {
        settle_connect(slot_send_hd(&ipc->api_slot[i]), &cs[i].send);
        settle_connect(slot_recv_hd(&ipc->api_slot[i]), &cs[i].recv);
        CloseHandle(cs[i].send.over.hEvent);
        CloseHandle(cs[i].recv.over.hEvent);
    }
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
