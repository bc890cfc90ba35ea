// WaitForSingleObject and WaitForMultipleObjects over every waitable kind, through the
// Object contract of handles.h.
#include "platform/src/core/handles.h"
#include "platform/src/core/threads.h"
#include "platform/src/core/timer_resolution.h"
#include "platform/src/core/wait.h"

#include <algorithm>
#include <memory>

namespace winsim {
namespace {

struct Waited {
    std::shared_ptr<Object> objects[MAXIMUM_WAIT_OBJECTS];
    std::atomic<uint32_t>* words[MAXIMUM_WAIT_OBJECTS];
    uint32_t values[MAXIMUM_WAIT_OBJECTS];
    WaitSeat seats[MAXIMUM_WAIT_OBJECTS];
    size_t count = 0;
    size_t word_count = 0; // distinct words
};

// Resolves the handles; false with WAIT_FAILED's last error.
bool resolve(DWORD n, const HANDLE* handles, bool all, Waited* w) {
    if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    for (DWORD i = 0; i < n; ++i) {
        HandleEntry e = lookup_handle(handles[i]);
        if (!e.obj)
            return false;
        if (!e.obj->waitable() || !e.obj->wait_word()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (!(e.access & SYNCHRONIZE)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        w->objects[i] = std::move(e.obj);
    }
    w->count = n;
    for (size_t i = 0; i < w->count; ++i) {
        std::atomic<uint32_t>* word = w->objects[i]->wait_word();
        bool seen = false;
        for (size_t j = 0; j < w->word_count; ++j)
            seen = seen || w->words[j] == word;
        for (size_t j = 0; all && j < i; ++j)
            if (w->objects[j] == w->objects[i]) {
                // One object twice cannot be taken twice at once.
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
        if (!seen)
            w->words[w->word_count++] = word;
    }
    return true;
}

// Takes the signals of all objects as one step, or none of them.
bool try_satisfy_all(Waited& w) {
    StateLock* locks[MAXIMUM_WAIT_OBJECTS];
    size_t nlocks = 0;
    for (size_t i = 0; i < w.count; ++i)
        if (StateLock* l = w.objects[i]->state_lock())
            locks[nlocks++] = l;
    std::sort(locks, locks + nlocks, [](StateLock* a, StateLock* b) {
        return a->rank() != b->rank() ? a->rank() < b->rank() : a < b;
    });
    nlocks = static_cast<size_t>(std::unique(locks, locks + nlocks) - locks);
    for (size_t i = 0; i < nlocks; ++i)
        locks[i]->lock();
    bool all = true;
    for (size_t i = 0; i < w.count && all; ++i)
        all = w.objects[i]->signalled_locked();
    if (all)
        for (size_t i = 0; i < w.count; ++i)
            w.objects[i]->consume_locked();
    for (size_t i = nlocks; i > 0; --i)
        locks[i - 1]->unlock();
    return all;
}

// Gives up the seats the wait holds, all but the one of the object that satisfied it.
void leave_queues(Waited& w, size_t satisfied) {
    for (size_t i = 0; i < w.count; ++i)
        if (i != satisfied)
            w.objects[i]->leave_queue(w.seats[i]);
}

// The wait's own deadline, or the moment an object becomes signalled by itself when that
// comes first: the sleep ends there and the states are tested again.
Deadline first_due(Waited& w, const Deadline& deadline) {
    Deadline d = deadline;
    for (size_t i = 0; i < w.count; ++i) {
        timespec at{};
        if (!w.objects[i]->signal_due(&at))
            continue;
        if (d.infinite || at.tv_sec < d.at.tv_sec ||
            (at.tv_sec == d.at.tv_sec && at.tv_nsec < d.at.tv_nsec)) {
            d.infinite = false;
            d.at = at;
        }
    }
    return d;
}

DWORD wait(Waited& w, bool all, DWORD ms) {
    Deadline deadline = timer_deadline(ms);
    // A wait for any object queues at its objects before it first sleeps (a wait for all
    // goes by the signals alone).
    bool queued = false;
    for (;;) {
        // The words are read before the states are tested: a change after the test moves a
        // word on, and the sleep below then returns at once.
        for (size_t i = 0; i < w.word_count; ++i)
            w.values[i] = w.words[i]->load(std::memory_order_acquire);
        if (all) {
            if (try_satisfy_all(w))
                return WAIT_OBJECT_0;
        } else {
            for (size_t i = 0; i < w.count; ++i) {
                Object& o = *w.objects[i];
                if (queued ? o.try_satisfy_queued(w.seats[i]) : o.try_satisfy_wait()) {
                    leave_queues(w, i);
                    return WAIT_OBJECT_0 + static_cast<DWORD>(i);
                }
            }
        }
        if (ms == 0)
            return WAIT_TIMEOUT;
        if (deadline.passed()) {
            leave_queues(w, w.count);
            return WAIT_TIMEOUT;
        }
        if (!all && !queued) {
            queued = true; // the next test takes the seats, before any sleep
            continue;
        }
        if (sleep_on_words(w.words, w.values, w.word_count, first_due(w, deadline)) ==
            SleepResult::Unsupported) {
            leave_queues(w, w.count);
            SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
            return WAIT_FAILED;
        }
    }
}

} // namespace
} // namespace winsim

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    winsim::Waited w;
    if (!winsim::resolve(1, &hHandle, false, &w))
        return WAIT_FAILED;
    return winsim::wait(w, false, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
    winsim::Waited w;
    if (!winsim::resolve(nCount, lpHandles, bWaitAll != FALSE, &w))
        return WAIT_FAILED;
    return winsim::wait(w, bWaitAll != FALSE, dwMilliseconds);
}

BOOL CloseHandle(HANDLE hObject) {
    // Closing the pseudo-handle of the current thread has no effect.
    if (hObject == winsim::current_thread_pseudo_handle())
        return TRUE;
    return winsim::remove_handle(hObject) ? TRUE : FALSE;
}
