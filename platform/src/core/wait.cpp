#include "platform/src/core/wait.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace winsim {

void signal_state_change(std::atomic<uint32_t>* word) {
    word->fetch_add(1, std::memory_order_acq_rel);
    // Not FUTEX_PRIVATE: the word may be in a segment that other processes map.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

Deadline Deadline::after_ms(DWORD ms) {
    Deadline d;
    if (ms == INFINITE)
        return d;
    d.infinite = false;
    clock_gettime(CLOCK_MONOTONIC, &d.at);
    d.at.tv_sec += ms / 1000;
    d.at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (d.at.tv_nsec >= 1000000000L) {
        d.at.tv_sec += 1;
        d.at.tv_nsec -= 1000000000L;
    }
    return d;
}

bool Deadline::passed() const {
    if (infinite)
        return false;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > at.tv_sec || (now.tv_sec == at.tv_sec && now.tv_nsec >= at.tv_nsec);
}

SleepResult sleep_on_words(std::atomic<uint32_t>* const* words, const uint32_t* values, size_t n,
                           const Deadline& deadline) {
    const timespec* at = deadline.infinite ? nullptr : &deadline.at;
    long r;
    if (n == 1) {
        // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock.
        r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(words[0]), FUTEX_WAIT_BITSET, values[0],
                    at, nullptr, FUTEX_BITSET_MATCH_ANY);
    } else {
        futex_waitv v[64] = {};
        for (size_t i = 0; i < n && i < 64; ++i) {
            v[i].val = values[i];
            v[i].uaddr = reinterpret_cast<uintptr_t>(words[i]);
            v[i].flags = FUTEX_32; // shared: words may be in another process's segment too
        }
        r = syscall(SYS_futex_waitv, v, n < 64 ? n : 64, 0, at, CLOCK_MONOTONIC);
    }
    if (r >= 0)
        return SleepResult::Woken;
    if (errno == ETIMEDOUT)
        return SleepResult::TimedOut;
    if (errno == ENOSYS)
        return SleepResult::Unsupported;
    return SleepResult::Woken; // EAGAIN (the word moved on) or EINTR: test again
}

} // namespace winsim
