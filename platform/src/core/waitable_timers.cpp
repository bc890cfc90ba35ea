// Waitable timers in process memory. A timer is signalled from its due time on; the waits
// learn that time through Object::signal_due and sleep no longer than up to it.
#include "platform/src/core/handles.h"
#include "platform/src/core/timer_resolution.h"
#include "platform/src/core/wait.h"

#include <memory>
#include <mutex>

namespace winsim {
namespace {

constexpr uint64_t kNsPerSecond = 1000000000u;
constexpr uint64_t kNsPerMs = 1000000u;
// FILETIME counts 100 ns intervals from 1601; the Unix epoch is this many of them later.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

uint64_t ns_of(const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * kNsPerSecond + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t monotonic_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return ns_of(t);
}

class TimerObject final : public LockedSignal {
  public:
    TimerObject(bool manual, bool high_resolution)
        : LockedSignal(Kind::Timer), manual_(manual), high_resolution_(high_resolution) {}

    bool waitable() const override { return true; }
    std::atomic<uint32_t>* wait_word() override { return &word_; }
    StateLock* state_lock() override { return &local_state_lock(); }
    bool signalled_locked() override {
        come_due_locked(monotonic_ns());
        return signalled_;
    }
    void consume_locked() override {
        // A synchronization timer lets one wait through per expiry.
        if (!manual_)
            signalled_ = false;
    }
    bool signal_due(timespec* at) override {
        std::lock_guard<StateLock> g(*state_lock());
        if (!active_)
            return false;
        at->tv_sec = static_cast<time_t>(due_ns_ / kNsPerSecond);
        at->tv_nsec = static_cast<long>(due_ns_ % kNsPerSecond);
        return true;
    }

    // Setting a timer makes it unsignalled until its new due time.
    void set(uint64_t due_ns, uint64_t period_ns) {
        {
            std::lock_guard<StateLock> g(*state_lock());
            due_ns_ = on_tick(due_ns);
            period_ns_ = period_ns;
            active_ = true;
            signalled_ = false;
        }
        signal_state_change(&word_);
    }
    // Stops the timer; a signal it has given stays.
    void cancel() {
        {
            std::lock_guard<StateLock> g(*state_lock());
            active_ = false;
        }
        signal_state_change(&word_);
    }

  private:
    // A timer of the ordinary kind expires on the first tick at or after its due time.
    uint64_t on_tick(uint64_t due_ns) const {
        if (high_resolution_)
            return due_ns;
        uint64_t tick = timer_tick_ns();
        return (due_ns + tick - 1) / tick * tick;
    }
    void come_due_locked(uint64_t now_ns) {
        if (!active_ || now_ns < due_ns_)
            return;
        signalled_ = true;
        if (period_ns_ == 0) {
            active_ = false;
            return;
        }
        // Expiries missed while nobody looked are not made up one by one.
        uint64_t missed = (now_ns - due_ns_) / period_ns_ + 1;
        due_ns_ = on_tick(due_ns_ + missed * period_ns_);
    }

    const bool manual_;
    const bool high_resolution_;
    // Guarded by local_state_lock().
    bool active_ = false;
    bool signalled_ = false;
    uint64_t due_ns_ = 0; // monotonic clock
    uint64_t period_ns_ = 0;
    std::atomic<uint32_t> word_{0};
};

std::shared_ptr<TimerObject> timer_of(HANDLE h) {
    return lookup_with_right<TimerObject>(h, Kind::Timer, TIMER_MODIFY_STATE);
}

// A due time as SetWaitableTimer takes it (negative: relative, in 100 ns; positive: an
// absolute UTC time as a FILETIME) on the monotonic clock.
uint64_t due_on_monotonic(LONGLONG due) {
    uint64_t now = monotonic_ns();
    if (due <= 0)
        return now + static_cast<uint64_t>(-due) * 100u;
    timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    int64_t from_now = (due - kUnixEpochIn100ns) * 100 - static_cast<int64_t>(ns_of(real));
    return from_now > 0 ? now + static_cast<uint64_t>(from_now) : now;
}

} // namespace
} // namespace winsim

HANDLE CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES, LPCWSTR lpTimerName, DWORD dwFlags,
                              DWORD dwDesiredAccess) {
    constexpr DWORD kKnown =
        CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION;
    if (dwFlags & ~kKnown) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (lpTimerName && *lpTimerName) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE h = winsim::insert_handle(std::make_shared<winsim::TimerObject>(
                                         (dwFlags & CREATE_WAITABLE_TIMER_MANUAL_RESET) != 0,
                                         (dwFlags & CREATE_WAITABLE_TIMER_HIGH_RESOLUTION) != 0),
                                     dwDesiredAccess);
    if (h)
        SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                      PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID, BOOL fResume) {
    if (!lpDueTime || lPeriod < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (pfnCompletionRoutine) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::shared_ptr<winsim::TimerObject> t = winsim::timer_of(hTimer);
    if (!t)
        return FALSE;
    t->set(winsim::due_on_monotonic(lpDueTime->QuadPart),
           static_cast<uint64_t>(lPeriod) * winsim::kNsPerMs);
    // As on a system that cannot be woken from a power-saving state: the call succeeds.
    SetLastError(fResume ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS);
    return TRUE;
}

BOOL CancelWaitableTimer(HANDLE hTimer) {
    std::shared_ptr<winsim::TimerObject> t = winsim::timer_of(hTimer);
    if (!t)
        return FALSE;
    t->cancel();
    return TRUE;
}
