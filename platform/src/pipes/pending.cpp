#include "platform/src/pipes/pending.h"

#include "platform/src/core/wait.h"
#include "platform/src/pipes/ends.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace winsim::pipes {
namespace {

// A peer that dies leaves no wake-up, and a read whose end is busy in a call of its own is
// passed over: pending reads are looked at again this often. A pending connect needs no
// second look: the client's open moves the instance's word on.
constexpr DWORD kRecheckMs = 100;

struct Pending {
    std::weak_ptr<PipeEnd> end;
    const PipeEnd* key;
    PendingKind kind;
    void* buffer;
    DWORD size;
    OVERLAPPED* overlapped;
    DWORD thread;
    bool counted; // among the instance's sleepers
};

struct Completer {
    std::mutex lock; // the list, and every look at an operation in it
    std::vector<Pending> ops;
    std::atomic<uint32_t> kick{0};
    bool started = false;
};

Completer& completer() {
    // Never destroyed: the thread may still look at it while the process exits.
    static Completer* c = new Completer;
    return *c;
}

void finish(Pending& op, DWORD status, DWORD transferred) {
    OVERLAPPED* ov = op.overlapped;
    ov->InternalHigh = transferred;
    __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(status), __ATOMIC_RELEASE);
    if (ov->hEvent)
        SetEvent(ov->hEvent);
}

void run(Completer* c) {
    pthread_setname_np(pthread_self(), kCompleterThreadName);
    std::vector<std::atomic<uint32_t>*> words;
    std::vector<uint32_t> values;
    for (;;) {
        words.assign(1, &c->kick);
        values.assign(1, c->kick.load(std::memory_order_acquire));
        bool reads = false;
        {
            std::lock_guard<std::mutex> g(c->lock);
            for (size_t i = 0; i < c->ops.size();) {
                Pending& op = c->ops[i];
                std::shared_ptr<PipeEnd> end = op.end.lock();
                if (!end) {
                    finish(op, kStatusCancelled, 0);
                    c->ops.erase(c->ops.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                std::atomic<uint32_t>* word = end->change_word();
                uint32_t seen = word->load(std::memory_order_acquire);
                if (!op.counted) {
                    end->count_sleeper(+1);
                    op.counted = true;
                }
                PendingLook look = end->look_pending(op.kind, op.buffer, op.size);
                if (look.done) {
                    end->count_sleeper(-1);
                    finish(op, look.status, look.transferred);
                    c->ops.erase(c->ops.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                if (words.size() < 64) {
                    words.push_back(word);
                    values.push_back(seen);
                }
                reads = reads || op.kind == PendingKind::Read || words.size() >= 64;
                ++i;
            }
        }
        // An end closed while this sleeps takes its word's mapping with it: the sleep then
        // ends at once and the next look finds the end gone.
        sleep_on_words(words.data(), values.data(), words.size(),
                       reads ? Deadline::after_ms(kRecheckMs) : Deadline{});
    }
}

} // namespace

void add_pending(const std::shared_ptr<PipeEnd>& end, PendingKind kind, void* buffer, DWORD size,
                 OVERLAPPED* overlapped) {
    Completer& c = completer();
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.ops.push_back(
            Pending{end, end.get(), kind, buffer, size, overlapped, GetCurrentThreadId(), false});
        if (!c.started) {
            c.started = true;
            std::thread(run, &c).detach();
        }
    }
    signal_state_change(&c.kick);
}

void cancel_pending(const PipeEnd* end) {
    Completer& c = completer();
    std::lock_guard<std::mutex> g(c.lock);
    DWORD self = GetCurrentThreadId();
    for (size_t i = 0; i < c.ops.size();) {
        Pending& op = c.ops[i];
        if (op.key != end || op.thread != self) {
            ++i;
            continue;
        }
        if (op.counted)
            if (std::shared_ptr<PipeEnd> live = op.end.lock())
                live->count_sleeper(-1);
        finish(op, kStatusCancelled, 0);
        c.ops.erase(c.ops.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void fail_pending_reads(const PipeEnd* end) {
    Completer& c = completer();
    std::lock_guard<std::mutex> g(c.lock);
    for (size_t i = 0; i < c.ops.size();) {
        Pending& op = c.ops[i];
        if (op.key != end || op.kind != PendingKind::Read) {
            ++i;
            continue;
        }
        if (op.counted)
            if (std::shared_ptr<PipeEnd> live = op.end.lock())
                live->count_sleeper(-1);
        finish(op, kStatusPipeDisconnected, 0);
        c.ops.erase(c.ops.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

DWORD error_of_status(DWORD status) {
    switch (status) {
    case 0:
        return ERROR_SUCCESS;
    case kStatusPipeBroken:
        return ERROR_BROKEN_PIPE;
    case kStatusPipeDisconnected:
        return ERROR_PIPE_NOT_CONNECTED;
    case kStatusCancelled:
        return ERROR_OPERATION_ABORTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace winsim::pipes
