/*
 * Keeps the timer periods the process has requested and derives from them the tick on which timed
 * waits end. timeBeginPeriod and timeEndPeriod change the requests under a lock and republish the
 * tick. timer_deadline reads that tick without the lock and rounds the end of a wait up to it.
 */
#include "platform/src/core/timer_resolution.h"

#include "platform/win32.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <pthread.h>

namespace winsim {
namespace {

constexpr uint64_t kDefaultTickNs = 15625000;
constexpr uint64_t kNsPerMs = 1000000;
// The range the multimedia timer reports for its periods.
constexpr UINT kMinPeriodMs = 1;
constexpr UINT kMaxPeriodMs = 1000000;

struct Requests {
    std::mutex lock;
    std::map<UINT, unsigned> periods; // period -> calls not yet matched by timeEndPeriod
    std::atomic<uint64_t> tick_ns{kDefaultTickNs};

    void update_locked() {
        uint64_t tick = kDefaultTickNs;
        // The map is sorted, so its first key is the finest period; a lone request of 20 ms leaves
        // the default tick.
        if (!periods.empty())
            tick = std::min<uint64_t>(tick, periods.begin()->first * kNsPerMs);
        tick_ns.store(tick, std::memory_order_relaxed);
    }
};

Requests& requests() {
    static Requests* r = new Requests;
    return *r;
}

// A forked child is a process of its own, which has asked for nothing yet.
__attribute__((constructor)) void forget_requests_in_children() {
    pthread_atfork(nullptr, nullptr, [] {
        Requests& r = requests();
        // Another thread may have held the lock at the fork and does not exist in the child, so
        // locking here could hang.
        new (&r.lock) std::mutex;
        r.periods.clear();
        r.update_locked();
    });
}

} // namespace

uint64_t timer_tick_ns() {
    return requests().tick_ns.load(std::memory_order_relaxed);
}

Deadline timer_deadline(DWORD ms) {
    Deadline d;
    if (ms == INFINITE)
        return d;
    d.infinite = false;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t tick = timer_tick_ns();
    uint64_t at =
        static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    // With a 15.625 ms tick, 10 ms asked at 20 ms counts from 15.625, falls due at 25.625 and ends
    // at 31.25.
    uint64_t due = at - at % tick + ms * kNsPerMs;
    uint64_t end = (due + tick - 1) / tick * tick;
    d.at.tv_sec = static_cast<time_t>(end / 1000000000u);
    d.at.tv_nsec = static_cast<long>(end % 1000000000u);
    return d;
}

} // namespace winsim

MMRESULT timeBeginPeriod(UINT uPeriod) {
    if (uPeriod < winsim::kMinPeriodMs || uPeriod > winsim::kMaxPeriodMs)
        return TIMERR_NOCANDO;
    winsim::Requests& r = winsim::requests();
    std::lock_guard<std::mutex> g(r.lock);
    r.periods[uPeriod] += 1;
    r.update_locked();
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT uPeriod) {
    winsim::Requests& r = winsim::requests();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.periods.find(uPeriod);
    if (it == r.periods.end())
        return TIMERR_NOCANDO;
    // A period left at count zero would still set the tick.
    if (--it->second == 0)
        r.periods.erase(it);
    r.update_locked();
    return TIMERR_NOERROR;
}
