// Events: unnamed ones in process memory, named ones in the machine root's shared table.
#include "platform/src/core/handles.h"
#include "platform/src/core/named_objects.h"
#include "platform/src/core/wait.h"

#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace winsim {
namespace {

enum EventState { kManual = 0, kSignalled = 1 };

// An auto-reset event hands each release to the oldest waiter queued on it that has none
// yet; only when nobody waits does it stay signalled until a wait takes the signal.
class EventObject : public LockedSignal {
  public:
    EventObject() : LockedSignal(Kind::Event) {}
    bool waitable() const override { return true; }
    bool signalled_locked() override {
        uint32_t* st = state_locked();
        return st && st[kSignalled] != 0;
    }
    void consume_locked() override {
        uint32_t* st = state_locked();
        if (st && st[kManual] == 0)
            st[kSignalled] = 0;
    }
    bool try_satisfy_queued(WaitSeat& seat) override {
        std::lock_guard<StateLock> g(*state_lock());
        uint32_t* st = state_locked();
        if (!st)
            return false;
        if (seat.id != 0 && released_locked(seat)) {
            drop_seat_locked(seat);
            return true;
        }
        if (st[kSignalled] != 0) {
            consume_locked();
            if (seat.id != 0)
                drop_seat_locked(seat);
            return true;
        }
        if (seat.id == 0 && st[kManual] == 0)
            add_seat_locked(seat);
        return false;
    }
    void leave_queue(WaitSeat& seat) override {
        if (seat.id == 0)
            return;
        bool handed;
        {
            std::lock_guard<StateLock> g(*state_lock());
            handed = drop_seat_locked(seat) && state_locked();
            if (handed)
                release_locked();
        }
        if (handed)
            signal_state_change(wait_word());
    }
    // False (last error set) when the object is gone.
    bool set() { return store(true); }
    bool reset() { return store(false); }

  protected:
    // The two words of EventState; nullptr when the object is gone. With the lock held, as
    // the queue operations: add_seat_locked may leave the seat without an id (no room),
    // drop_seat_locked tells whether the seat held a release, and release_oldest_locked
    // hands one to the oldest living waiter without one (false: there is none).
    virtual uint32_t* state_locked() = 0;
    virtual void add_seat_locked(WaitSeat& seat) = 0;
    virtual bool released_locked(const WaitSeat& seat) = 0;
    virtual bool drop_seat_locked(WaitSeat& seat) = 0;
    virtual bool release_oldest_locked() = 0;

  private:
    void release_locked() {
        uint32_t* st = state_locked();
        if (st[kManual] != 0 || !release_oldest_locked())
            st[kSignalled] = 1;
    }
    bool store(bool set) {
        bool exists;
        {
            std::lock_guard<StateLock> g(*state_lock());
            uint32_t* st = state_locked();
            exists = st != nullptr;
            if (exists && set)
                release_locked();
            else if (exists)
                st[kSignalled] = 0;
        }
        if (!exists) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (set)
            signal_state_change(wait_word());
        return true;
    }
};

class LocalEvent final : public EventObject {
  public:
    LocalEvent(bool manual, bool initial) {
        state_[kManual] = manual ? 1 : 0;
        state_[kSignalled] = initial ? 1 : 0;
    }

    std::atomic<uint32_t>* wait_word() override { return &word_; }
    StateLock* state_lock() override { return &local_state_lock(); }

  private:
    struct Waiter {
        uint64_t id;
        pid_t pid;
        bool released;
    };

    uint32_t* state_locked() override { return state_; }
    void add_seat_locked(WaitSeat& seat) override {
        static uint64_t last_id = 0; // guarded by local_state_lock()
        seat.id = ++last_id;
        waiters_.push_back(Waiter{seat.id, getpid(), false});
    }
    Waiter* find_locked(const WaitSeat& seat) {
        for (Waiter& w : waiters_)
            if (w.id == seat.id)
                return &w;
        return nullptr;
    }
    bool released_locked(const WaitSeat& seat) override {
        Waiter* w = find_locked(seat);
        return w && w->released;
    }
    bool drop_seat_locked(WaitSeat& seat) override {
        Waiter* w = find_locked(seat);
        bool released = w && w->released;
        if (w)
            waiters_.erase(waiters_.begin() + (w - waiters_.data()));
        seat.id = 0;
        return released;
    }
    bool release_oldest_locked() override {
        // A forked child's copy holds the waiters of its parent's threads, which are not in
        // the child: they go.
        std::erase_if(waiters_, [pid = getpid()](const Waiter& w) { return w.pid != pid; });
        for (Waiter& w : waiters_)
            if (!w.released) {
                w.released = true;
                return true;
            }
        return false;
    }

    std::atomic<uint32_t> word_{0};
    uint32_t state_[2];           // guarded by local_state_lock()
    std::vector<Waiter> waiters_; // guarded by local_state_lock(), in order of arrival
};

class NamedEvent final : public EventObject {
  public:
    NamedEvent(std::shared_ptr<NamedTable> table, NamedRef ref)
        : table_(std::move(table)), ref_(ref), owner_(this_process().pid) {}
    ~NamedEvent() override {
        // A forked child's copy of the handle holds no reference of the child's own.
        if (this_process().pid == owner_)
            table_->release(ref_);
    }

    std::atomic<uint32_t>* wait_word() override { return table_->word(ref_); }
    StateLock* state_lock() override { return table_.get(); }

  private:
    uint32_t* state_locked() override {
        NamedSlot* s = table_->slot_locked(ref_, NamedKind::Event);
        return s ? s->state : nullptr;
    }
    void add_seat_locked(WaitSeat& seat) override { table_->add_waiter_locked(ref_, &seat); }
    bool released_locked(const WaitSeat& seat) override {
        return table_->waiter_released_locked(seat);
    }
    bool drop_seat_locked(WaitSeat& seat) override { return table_->drop_waiter_locked(&seat); }
    bool release_oldest_locked() override { return table_->release_oldest_waiter_locked(ref_); }

    std::shared_ptr<NamedTable> table_;
    NamedRef ref_;
    int32_t owner_;
};

struct InitArgs {
    bool manual;
    bool initial;
};

void init_event(NamedSlot& s, void* arg) {
    auto* a = static_cast<InitArgs*>(arg);
    s.state[kManual] = a->manual ? 1 : 0;
    s.state[kSignalled] = a->initial ? 1 : 0;
}

// The right to query an event's state: no call here reads it, but generic read grants it.
constexpr ACCESS_MASK kEventQueryState = 0x0001;

// Generic rights as the event kind maps them.
ACCESS_MASK map_event_access(ACCESS_MASK a) {
    if (a & GENERIC_READ)
        a |= STANDARD_RIGHTS_READ | kEventQueryState;
    if (a & GENERIC_WRITE)
        a |= STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE;
    if (a & GENERIC_EXECUTE)
        a |= STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE;
    if (a & GENERIC_ALL)
        a |= EVENT_ALL_ACCESS;
    return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

HANDLE open_named(bool create, const char16_t* name, ACCESS_MASK access, InitArgs* args) {
    DWORD before = GetLastError();
    auto table = NamedTable::current();
    if (!table)
        return nullptr;
    NamedRef ref;
    if (!table->open(NamedKind::Event, name, create, create ? init_event : nullptr, args, &ref))
        return nullptr;
    // CreateEventW tells a new object (0) from an existing one (183); OpenEventW leaves the
    // last error alone on success.
    DWORD outcome = create ? GetLastError() : before;
    // From here the object owns the reference: dropping it gives the reference back.
    HANDLE h = insert_handle(std::make_shared<NamedEvent>(std::move(table), ref), access);
    if (h)
        SetLastError(outcome);
    return h;
}

std::shared_ptr<EventObject> event_of(HANDLE h) {
    return lookup_with_right<EventObject>(h, Kind::Event, EVENT_MODIFY_STATE);
}

} // namespace
} // namespace winsim

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    if (lpName && *lpName) {
        winsim::InitArgs args{bManualReset != FALSE, bInitialState != FALSE};
        return winsim::open_named(true, lpName, EVENT_ALL_ACCESS, &args);
    }
    HANDLE h = winsim::insert_handle(
        std::make_shared<winsim::LocalEvent>(bManualReset != FALSE, bInitialState != FALSE),
        EVENT_ALL_ACCESS);
    if (h)
        SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return winsim::open_named(false, lpName, winsim::map_event_access(dwDesiredAccess), nullptr);
}

BOOL SetEvent(HANDLE hEvent) {
    auto e = winsim::event_of(hEvent);
    return e && e->set() ? TRUE : FALSE;
}

BOOL ResetEvent(HANDLE hEvent) {
    auto e = winsim::event_of(hEvent);
    return e && e->reset() ? TRUE : FALSE;
}
