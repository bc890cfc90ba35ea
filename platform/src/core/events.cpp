// Events: unnamed ones in process memory, named ones in the machine root's shared table.
#include "platform/src/core/handles.h"
#include "platform/src/core/named_objects.h"
#include "platform/src/core/wait.h"

#include <memory>

namespace winsim {
namespace {

class EventObject : public Object {
  public:
    EventObject() : Object(Kind::Event) {}
    bool waitable() const override { return true; }
    bool try_satisfy_wait() override {
        StateLock* l = state_lock();
        l->lock();
        bool ok = signalled_locked();
        if (ok)
            consume_locked();
        l->unlock();
        return ok;
    }
    // False (last error set) when the object is gone.
    virtual bool set() = 0;
    virtual bool reset() = 0;
};

class LocalEvent final : public EventObject {
  public:
    LocalEvent(bool manual, bool initial) : manual_(manual), signalled_(initial) {}

    std::atomic<uint32_t>* wait_word() override { return &word_; }
    StateLock* state_lock() override { return &local_state_lock(); }
    bool signalled_locked() override { return signalled_; }
    void consume_locked() override {
        if (!manual_)
            signalled_ = false;
    }
    bool set() override {
        local_state_lock().lock();
        signalled_ = true;
        local_state_lock().unlock();
        signal_state_change(&word_);
        return true;
    }
    bool reset() override {
        local_state_lock().lock();
        signalled_ = false;
        local_state_lock().unlock();
        return true;
    }

  private:
    std::atomic<uint32_t> word_{0};
    bool manual_;
    bool signalled_; // guarded by local_state_lock()
};

enum EventState { kManual = 0, kSignalled = 1 };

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
    bool signalled_locked() override {
        NamedSlot* s = table_->slot_locked(ref_, NamedKind::Event);
        return s && s->state[kSignalled] != 0;
    }
    void consume_locked() override {
        NamedSlot* s = table_->slot_locked(ref_, NamedKind::Event);
        if (s && s->state[kManual] == 0)
            s->state[kSignalled] = 0;
    }
    bool set() override { return store(1); }
    bool reset() override { return store(0); }

  private:
    bool store(uint32_t value) {
        table_->lock();
        NamedSlot* s = table_->slot_locked(ref_, NamedKind::Event);
        if (s)
            s->state[kSignalled] = value;
        table_->unlock();
        if (!s) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (value)
            signal_state_change(table_->word(ref_));
        return true;
    }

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
    HandleEntry e = lookup_handle(h);
    if (!e.obj)
        return nullptr;
    if (e.obj->kind() != Kind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!(e.access & EVENT_MODIFY_STATE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return std::static_pointer_cast<EventObject>(e.obj);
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
