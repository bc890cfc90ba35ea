// Named kernel objects shared by every process of the machine root: one table in a file of
// the root, mapped by each process, under one process-shared robust lock. Today events are
// the only named kind; later kinds (mutexes, semaphores, mappings) take slots of their own
// kind in the same table, so one name means one object across kinds. Internal.
#pragma once

#include "platform/src/core/handles.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace winsim {

enum class NamedKind : uint32_t { Free = 0, Event = 1 };

// A slot of the shared table. Its word is the futex word of the object; state is the
// kind's own (an event: [0] manual reset, [1] signalled). Guarded by the table lock except
// the word, which only signal_state_change and waiters touch.
struct NamedSlot {
    uint32_t kind;       // NamedKind
    uint32_t generation; // bumped when the slot is freed, so a stale reference sees it
    std::atomic<uint32_t> word;
    uint32_t refs;    // handles open on the object in all processes
    uint32_t waiters; // entries of its queue of waiters, in all processes
    uint32_t state[4];
    uint32_t name_space; // 0 "Global\", 1 the session ("Local\" or no prefix)
    uint32_t name_len;
    char16_t name[MAX_PATH];
};

// Where a named object is: its slot and the generation the slot had when it was opened.
struct NamedRef {
    uint32_t slot = 0;
    uint32_t generation = 0;
};

// The table of one machine root, mapped for the life of the process. It is also the state
// lock (rank 1) of every named object in it.
class NamedTable final : public StateLock {
  public:
    // The table of the current machine root; nullptr (last error set) when the file cannot
    // be made or mapped.
    static std::shared_ptr<NamedTable> current();

    void lock() override;
    void unlock() override;
    unsigned rank() const override { return 1; }

    // Opens the object of that name, or with create makes it when there is none (init then
    // fills its state). Takes a reference for this process. Last error: 0 for a new object,
    // ERROR_ALREADY_EXISTS for an existing one; on failure false with ERROR_PATH_NOT_FOUND
    // (a prefix or path this layer has no namespace for), ERROR_FILE_NOT_FOUND (no such
    // object, open only), ERROR_INVALID_HANDLE (the name belongs to another kind),
    // ERROR_FILENAME_EXCED_RANGE, ERROR_NOT_ENOUGH_MEMORY (all slots in use) or
    // ERROR_TOO_MANY_OPEN_FILES (the reference table is full).
    bool open(NamedKind kind, const char16_t* name, bool create, void (*init)(NamedSlot&, void*),
              void* init_arg, NamedRef* out);

    // Gives back a reference that this process took with open; the object goes with the
    // last reference of all processes.
    void release(const NamedRef& ref);

    // The queue of waiters of an object that hands each release to one waiter, kept in
    // the table so that it spans processes; all with the lock held. add gives the seat an
    // id, or leaves it 0 when every entry is in use. drop gives the seat up and tells
    // whether it held a release. release_oldest hands a release to the waiter queued
    // longest that has none, passing over (and dropping) waiters of ended processes;
    // false when there is no such waiter.
    void add_waiter_locked(const NamedRef& ref, WaitSeat* seat);
    bool waiter_released_locked(const WaitSeat& seat);
    bool drop_waiter_locked(WaitSeat* seat);
    bool release_oldest_waiter_locked(const NamedRef& ref);

    // The slot of a reference while it is still the same object; call with the lock held.
    NamedSlot* slot_locked(const NamedRef& ref, NamedKind kind);
    std::atomic<uint32_t>* word(const NamedRef& ref);

    struct Layout;
    explicit NamedTable(Layout* layout) : layout_(layout) {}

  private:
    void sweep_dead_processes_locked();
    void recover_locked();

    Layout* layout_;
    uint64_t dev_ = 0;
    uint64_t ino_ = 0;
};

// The identity of a process in the table: pid and its start time, so that a reused pid is
// not taken for the process that died.
struct ProcessIdentity {
    int32_t pid = 0;
    uint64_t start_time = 0;
};
ProcessIdentity this_process();
// False when the process has ended (or is a zombie, or its pid now belongs to another).
bool process_alive(const ProcessIdentity& p);

} // namespace winsim
