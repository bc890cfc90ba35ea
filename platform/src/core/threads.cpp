/*
 * Runs each Win32 thread as a detached pthread paired with a shared Thread object that outlives
 * whichever of the handle or the thread goes first. CreateThread inserts the handle, starts the
 * pthread and blocks until start_routine publishes its kernel thread id; the new thread then parks
 * until its suspend count is zero. Returning from the routine and calling ExitThread both end in
 * FinishGuard, which stores the exit code and wakes waiters. Completion, id and suspend count each
 * have their own futex word, so one kind of wake-up does not disturb the others.
 */
#include "platform/src/core/threads.h"

#include "platform/src/core/wait.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace winsim {
namespace {

class Thread final : public Object {
  public:
    Thread(LPTHREAD_START_ROUTINE routine, LPVOID param, bool suspended)
        : Object(Kind::Thread), routine_(routine), param_(param), suspend_(suspended ? 1 : 0) {}

    bool waitable() const override { return true; }
    // Takes nothing from the object: once the thread has finished, every later wait succeeds too.
    bool try_satisfy_wait() override { return done_.load(std::memory_order_acquire); }
    std::atomic<uint32_t>* wait_word() override { return &word_; }

    // The order matters: the release store of done_ makes the code visible to whoever reads done_
    // with acquire, and the word moves last so that a woken waiter finds done_ already true.
    void finish(DWORD code) {
        exit_code_.store(code, std::memory_order_relaxed);
        done_.store(true, std::memory_order_release);
        signal_state_change(&word_);
    }
    DWORD exit_code() const {
        return done_.load(std::memory_order_acquire) ? exit_code_.load(std::memory_order_relaxed)
                                                     : STILL_ACTIVE;
    }

    // The start handshake: the new thread publishes its id before CreateThread returns,
    // then waits while it is suspended.
    void publish_id(DWORD tid) {
        tid_.store(tid, std::memory_order_release);
        signal_state_change(&started_);
    }
    DWORD wait_for_id() {
        for (;;) {
            // Read before tid_: if the id is published between the two loads, started_ no longer
            // equals seen and the sleep returns at once instead of missing the wake-up.
            uint32_t seen = started_.load(std::memory_order_acquire);
            if (DWORD tid = tid_.load(std::memory_order_acquire))
                return tid;
            std::atomic<uint32_t>* w = &started_;
            // A default Deadline is infinite.
            sleep_on_words(&w, &seen, 1, Deadline{});
        }
    }
    void wait_while_suspended() {
        for (;;) {
            uint32_t s = suspend_.load(std::memory_order_acquire);
            if (s == 0)
                return;
            // The count is its own futex word, so a resume between the load and the sleep makes
            // the sleep return at once.
            std::atomic<uint32_t>* w = &suspend_;
            sleep_on_words(&w, &s, 1, Deadline{});
        }
    }
    // Returns the count from before the call. A count of 1 drops to 0, wakes the thread and
    // returns 1; a count of 0 stays 0, so it cannot wrap. A failed exchange reloads s.
    DWORD resume() {
        uint32_t s = suspend_.load(std::memory_order_acquire);
        while (s != 0 && !suspend_.compare_exchange_weak(s, s - 1, std::memory_order_acq_rel)) {
        }
        if (s == 1)
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&suspend_), FUTEX_WAKE, INT_MAX, nullptr,
                    nullptr, 0);
        return s;
    }

    LPTHREAD_START_ROUTINE routine_;
    LPVOID param_;

  private:
    std::atomic<uint32_t> word_{0};
    std::atomic<bool> done_{false};
    std::atomic<DWORD> exit_code_{STILL_ACTIVE};
    std::atomic<uint32_t> started_{0};
    std::atomic<DWORD> tid_{0};
    std::atomic<uint32_t> suspend_;
};

// Set while the thread runs its routine, so ExitThread can hand over its code: the thread
// then unwinds through pthread_exit, and the guard in the start routine finishes it.
struct FinishGuard {
    // Keeps the object alive until finish has run, even when the last handle was closed earlier.
    std::shared_ptr<Thread> self;
    DWORD code = 0;
    ~FinishGuard() { self->finish(code); }
};

thread_local std::shared_ptr<Thread> tl_self;
// Null outside the routine; ExitThread then has nowhere to leave a code.
thread_local FinishGuard* tl_finish = nullptr;

void* start_routine(void* arg) {
    // The argument is a heap-allocated shared_ptr that this thread now owns and must free.
    std::shared_ptr<Thread> self = std::move(*static_cast<std::shared_ptr<Thread>*>(arg));
    delete static_cast<std::shared_ptr<Thread>*>(arg);
    tl_self = self;
    // Must come before the suspend wait: CreateThread blocks for the id, and its caller needs the
    // returned handle to resume the thread.
    self->publish_id(static_cast<DWORD>(gettid()));
    self->wait_while_suspended();
    FinishGuard guard{self};
    tl_finish = &guard;
    guard.code = self->routine_(self->param_);
    tl_finish = nullptr;
    return nullptr;
}

} // namespace

std::shared_ptr<Object> current_thread_object() {
    if (!tl_self) {
        // A thread this layer did not start (the main thread): it has an object too, which
        // is never signalled since nothing here sees it end.
        tl_self = std::make_shared<Thread>(nullptr, nullptr, false);
        tl_self->publish_id(static_cast<DWORD>(gettid()));
    }
    return tl_self;
}

} // namespace winsim

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    constexpr DWORD supported = CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION;
    if (!lpStartAddress || (dwCreationFlags & ~supported) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto t = std::make_shared<winsim::Thread>(lpStartAddress, lpParameter,
                                              (dwCreationFlags & CREATE_SUSPENDED) != 0);
    // The handle exists before the thread, so a failure leaves no thread without one.
    HANDLE h = winsim::insert_handle(t, winsim::kThreadAllAccess);
    if (!h)
        return nullptr;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nothing joins the pthread; its end is observed through the Thread object.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0) {
        // Either meaning of the size (commit or reserve) is the whole stack here.
        SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
        SIZE_T size = (dwStackSize + page - 1) / page * page;
        if (size < static_cast<SIZE_T>(PTHREAD_STACK_MIN))
            size = PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attr, size);
    }
    pthread_t id;
    auto* arg = new std::shared_ptr<winsim::Thread>(t);
    int r = pthread_create(&id, &attr, winsim::start_routine, arg);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        // The start routine never ran, so the argument still belongs to this side.
        delete arg;
        winsim::remove_handle(h);
        SetLastError(r == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD tid = t->wait_for_id();
    if (lpThreadId)
        *lpThreadId = tid;
    return h;
}

DWORD ResumeThread(HANDLE hThread) {
    auto t = winsim::lookup_as<winsim::Thread>(hThread, winsim::Kind::Thread);
    if (!t)
        return static_cast<DWORD>(-1);
    return t->resume();
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto t = winsim::lookup_as<winsim::Thread>(hThread, winsim::Kind::Thread);
    if (!t)
        return FALSE;
    *lpExitCode = t->exit_code();
    return TRUE;
}

// Does not return. The code has to be in the guard before pthread_exit unwinds the stack, because
// the guard's destructor publishes it.
void ExitThread(DWORD dwExitCode) {
    if (winsim::tl_finish)
        winsim::tl_finish->code = dwExitCode;
    pthread_exit(nullptr);
}

HANDLE GetCurrentThread(void) {
    return winsim::current_thread_pseudo_handle();
}

// The same kernel id that CreateThread stores through lpThreadId.
DWORD GetCurrentThreadId(void) {
    return static_cast<DWORD>(gettid());
}

DWORD GetCurrentProcessId(void) {
    return static_cast<DWORD>(getpid());
}
