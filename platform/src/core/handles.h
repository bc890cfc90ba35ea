// The one handle table of the process: every kernel object kind (threads, events,
// files, pipes, devices, processes) is reached through it. Internal to the platform layer.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

namespace winsim {

enum class Kind : uint8_t { Thread, Process, Event, File, Pipe, Device, Console, Timer };

// The lock that guards the signal state of one or more waitable objects. A wait for all of
// several objects takes the locks of all of them, tests every object and takes the signals
// only when all are signalled, so no other waiter sees a partial consumption.
class StateLock {
  public:
    virtual void lock() = 0;
    virtual void unlock() = 0;
    // Locks are taken in ascending rank (the process-local lock before locks in shared
    // memory), then by address, so two processes never take two locks in opposite orders.
    virtual unsigned rank() const = 0;

  protected:
    ~StateLock() = default;
};

// The lock of the signal states kept in process memory (unnamed events, and any kind of
// another area that wants it). Rank 0.
StateLock& local_state_lock();

// A sleeping wait's place in the queue of waiters of one object (see
// Object::try_satisfy_queued); id 0: no place.
struct WaitSeat {
    uint64_t id = 0;
    uint32_t index = 0;
};

// A kernel object. Kinds that can be waited on override the wait operations.
//
// The contract of a waitable kind, which WaitForSingleObject and WaitForMultipleObjects
// rely on:
// - waitable() is true and wait_word() gives a word that lives as long as the object.
// - Whoever changes the object in a way that may satisfy a wait changes the state first
//   and then calls signal_state_change(wait_word()) (wait.h). A waiter reads the word
//   before it tests the state and sleeps only while the word still has that value, so no
//   wake-up is lost. Words may be in memory shared between processes; every waiter sleeps
//   on the words themselves, so a wait over words in different places wakes promptly.
// - try_satisfy_wait() tests the state and takes the signal where the kind says so, as one
//   step with respect to other waiters.
// - A kind whose try_satisfy_wait changes the state (an auto-reset event), or whose state
//   can return to unsignalled, overrides state_lock(), signalled_locked() and
//   consume_locked(). A kind that keeps the defaults (a thread or process, signalled once
//   for good) must have a try_satisfy_wait without side effects.
// - A kind that hands each release to one waiter (an auto-reset event) overrides
//   try_satisfy_queued and leave_queue: a wait for any of its objects that goes to sleep
//   queues there, so that a release made while it sleeps goes to it alone, never to one
//   that comes later, and two releases in a row free two waiters.
class Object {
  public:
    explicit Object(Kind kind) : kind_(kind) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    Kind kind() const { return kind_; }

    virtual bool waitable() const { return false; }
    // True when the object is signalled; a wait that is satisfied by it also takes the
    // signal where the kind says so (an auto-reset event). Must be atomic with respect to
    // other waiters.
    virtual bool try_satisfy_wait() { return false; }
    // A futex word (shared between processes where the object is) that changes whenever the
    // object may have become signalled, so a waiter can sleep on it.
    virtual std::atomic<uint32_t>* wait_word() { return nullptr; }
    // As try_satisfy_wait, for a wait that sleeps when it fails: takes a release handed to
    // the seat or the signal (the seat is then given up), or else takes a seat in the queue
    // if it has none. A seat that cannot be had (a full table) leaves the id 0: the wait
    // then goes by the signal alone.
    virtual bool try_satisfy_queued(WaitSeat& seat) {
        (void)seat;
        return try_satisfy_wait();
    }
    // Gives up a seat of a wait that ended otherwise (timed out, or satisfied by another
    // object); a release handed to it goes on to the next waiter, or leaves the object
    // signalled when nobody else waits.
    virtual void leave_queue(WaitSeat& seat) { (void)seat; }
    // For a kind that becomes signalled by itself at a time (a timer): true with that moment
    // on the monotonic clock while it is ahead, so that a sleeping wait wakes for it.
    virtual bool signal_due(timespec* at) {
        (void)at;
        return false;
    }

    // I/O that ReadFile, WriteFile and DeviceIoControl route to the object behind a handle
    // (other areas' kinds: files, pipes, devices). Kinds that do I/O override them; they set
    // the last error and return FALSE on failure. The defaults fail as Windows does for a
    // handle that cannot do the operation.
    virtual BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
        (void)buffer, (void)size, (void)done, (void)overlapped;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    virtual BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
        (void)buffer, (void)size, (void)done, (void)overlapped;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    virtual BOOL device_io_control(DWORD code, const void* in, DWORD in_size, void* out,
                                   DWORD out_size, DWORD* returned, OVERLAPPED* overlapped) {
        (void)code, (void)in, (void)in_size, (void)out, (void)out_size, (void)returned,
            (void)overlapped;
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }

    // For waits on all of several objects: the lock that guards the signal state (nullptr:
    // none needed), the test, and the taking of the signal, both called with it held.
    virtual StateLock* state_lock() { return nullptr; }
    virtual bool signalled_locked() { return try_satisfy_wait(); }
    virtual void consume_locked() {}

  private:
    Kind kind_;
};

// An object whose signal lives under its state lock: a wait tests and takes it in one step.
class LockedSignal : public Object {
  public:
    using Object::Object;
    bool try_satisfy_wait() override {
        std::lock_guard<StateLock> g(*state_lock());
        bool ok = signalled_locked();
        if (ok)
            consume_locked();
        return ok;
    }
};

// Puts an object into the table and returns its new handle; NULL (last error
// ERROR_TOO_MANY_OPEN_FILES) when the table is full.
HANDLE insert_handle(std::shared_ptr<Object> obj, ACCESS_MASK access);

struct HandleEntry {
    std::shared_ptr<Object> obj;
    ACCESS_MASK access = 0;
};

// The object of a handle, or an empty entry with last error ERROR_INVALID_HANDLE. The
// pseudo-handle of GetCurrentThread gives the calling thread's object.
HandleEntry lookup_handle(HANDLE h);

// The object of a handle when it is of the given kind and the handle grants `right` (0:
// none asked); otherwise nullptr and ERROR_INVALID_HANDLE, or ERROR_ACCESS_DENIED for a
// right the handle lacks.
template <class T> std::shared_ptr<T> lookup_with_right(HANDLE h, Kind kind, ACCESS_MASK right) {
    HandleEntry e = lookup_handle(h);
    if (!e.obj)
        return nullptr;
    if (e.obj->kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (right && !(e.access & right)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return std::static_pointer_cast<T>(e.obj);
}

template <class T> std::shared_ptr<T> lookup_as(HANDLE h, Kind kind) {
    return lookup_with_right<T>(h, kind, 0);
}

// Takes a handle out of the table; the object goes when its last reference does.
// False with ERROR_INVALID_HANDLE for a handle that is not in the table.
bool remove_handle(HANDLE h);

// Handles now in the table.
size_t open_handle_count();

} // namespace winsim
