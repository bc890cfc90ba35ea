#include "platform/src/core/named_objects.h"

#include "platform/src/core/machine_root.h"
#include "platform/src/core/wait.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace winsim {

// The file "named-objects.seg" of the machine root, mapped shared by every process that
// uses a named object. It holds no pointers: slots are found by index and a reference
// names its slot by index.
//
//   offset 0   magic, version, slot count, reference count (written once, by the first
//              process, under an flock of the file)
//   then       lock: a process-shared robust mutex guarding everything below
//   then       slots[1024]: NamedSlot (kind, generation, futex word, total references,
//              kind state, namespace and UTF-16 name)
//   then       refs[4096]: one entry per process and object it holds handles on (pid and
//              start time of the process, slot index, number of handles)
//   then       the last order number given, and waiters[1024]: one entry per wait queued
//              at an object (pid and start time, slot index and generation, order of
//              arrival, whether a release was handed to it)
//
// A process that dies without closing its handles leaves its entries behind; the next
// open in any process finds the process gone and takes its references back. One that dies
// holding the lock makes the next locker recover (EOWNERDEAD): the totals are recounted
// from the entries before the lock is marked consistent. A waiter entry of a dead process
// is passed over by the next release and dropped by the next open.
namespace {

constexpr uint32_t kMagic = 0x4A424F4E; // "NOBJ"
constexpr uint32_t kSlotCount = 1024;
constexpr uint32_t kRefCount = 4096;
constexpr uint32_t kWaiterCount = 1024;
constexpr char16_t kGlobalPrefix[] = u"Global\\";
constexpr char16_t kLocalPrefix[] = u"Local\\";

struct RefEntry {
    int32_t pid; // 0: free entry
    uint32_t slot;
    uint64_t start_time;
    uint32_t count;
    uint32_t reserved;
};

struct WaiterEntry {
    int32_t pid; // 0: free entry
    uint32_t slot;
    uint64_t start_time;
    uint64_t order; // the seat's id
    uint32_t generation;
    uint32_t released;
};

} // namespace

struct NamedTable::Layout {
    uint32_t magic;
    uint32_t version;
    uint32_t slot_count;
    uint32_t ref_count;
    pthread_mutex_t lock;
    NamedSlot slots[kSlotCount];
    RefEntry refs[kRefCount];
    uint64_t last_order;
    WaiterEntry waiters[kWaiterCount];
};

namespace {

constexpr uint32_t kVersion = static_cast<uint32_t>(sizeof(NamedTable::Layout));

struct Tables {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<NamedTable>> by_path;
};

Tables& tables() {
    static Tables* t = [] {
        auto* made = new Tables; // never destroyed: handles may be closed during exit
        pthread_atfork([] { tables().lock.lock(); }, [] { tables().lock.unlock(); },
                       [] { tables().lock.unlock(); });
        return made;
    }();
    return *t;
}

uint64_t read_start_time(pid_t pid, char* state) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f)
        return 0;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The command name in parentheses may hold spaces; the fields after it do not. The
    // state is field 3 and the start time field 22.
    const char* p = std::strrchr(buf, ')');
    if (!p)
        return 0;
    ++p;
    unsigned long long start = 0;
    char st = 0;
    if (std::sscanf(
            p, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
            &st, &start) != 2)
        return 0;
    if (state)
        *state = st;
    return start;
}

bool is_prefix(const char16_t* s, const char16_t* prefix) {
    for (; *prefix; ++s, ++prefix)
        if (*s != *prefix)
            return false;
    return true;
}

} // namespace

ProcessIdentity this_process() {
    static std::atomic<int32_t> cached_pid{0};
    static std::atomic<uint64_t> cached_start{0};
    pid_t pid = getpid();
    if (cached_pid.load(std::memory_order_acquire) != pid) {
        // First use, or the first after a fork: the child is a process of its own.
        cached_start.store(read_start_time(pid, nullptr), std::memory_order_relaxed);
        cached_pid.store(pid, std::memory_order_release);
    }
    return {pid, cached_start.load(std::memory_order_relaxed)};
}

bool process_alive(const ProcessIdentity& p) {
    if (kill(p.pid, 0) != 0 && errno == ESRCH)
        return false;
    char state = 0;
    uint64_t start = read_start_time(p.pid, &state);
    if (start == 0)
        return errno != ENOENT; // no procfs entry: gone; unreadable: assume alive
    return state != 'Z' && state != 'X' && start == p.start_time;
}

std::shared_ptr<NamedTable> NamedTable::current() {
    std::string path = root_path("named-objects.seg");
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    if (auto it = t.by_path.find(path); it != t.by_path.end()) {
        // Still the file of the machine root? A removed root (a reset machine) gets a new
        // table; handles already open keep the old one.
        struct stat now {};
        if (::stat(path.c_str(), &now) == 0 && now.st_dev == it->second->dev_ &&
            now.st_ino == it->second->ino_)
            return it->second;
    }

    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    // The first process sizes and initialises the file; others wait on the flock.
    flock(fd, LOCK_EX);
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(sizeof(Layout)) ||
                                      ftruncate(fd, static_cast<off_t>(sizeof(Layout))) == 0);
    void* map =
        ok ? mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    auto* layout = map == MAP_FAILED ? nullptr : static_cast<Layout*>(map);
    if (layout && layout->magic == 0) {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&layout->lock, &a);
        pthread_mutexattr_destroy(&a);
        layout->version = kVersion;
        layout->slot_count = kSlotCount;
        layout->ref_count = kRefCount;
        std::atomic_ref<uint32_t>(layout->magic).store(kMagic, std::memory_order_release);
    }
    flock(fd, LOCK_UN);
    ::close(fd); // the mapping stays
    if (!layout || layout->magic != kMagic || layout->version != kVersion) {
        // A file of another build of the layer: refuse it rather than misread it.
        if (layout)
            munmap(layout, sizeof(Layout));
        SetLastError(layout ? ERROR_INVALID_DATA : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto table = std::make_shared<NamedTable>(layout);
    table->dev_ = st.st_dev;
    table->ino_ = st.st_ino;
    t.by_path[path] = table;
    return table;
}

void NamedTable::lock() {
    int r = pthread_mutex_lock(&layout_->lock);
    if (r == EOWNERDEAD) {
        recover_locked();
        pthread_mutex_consistent(&layout_->lock);
    } else if (r != 0) {
        // ENOTRECOVERABLE cannot happen: every owner-died lock is made consistent above.
        std::fprintf(stderr, "winsim: named object table lock failed (%d)\n", r);
        std::abort();
    }
}

void NamedTable::unlock() {
    pthread_mutex_unlock(&layout_->lock);
}

namespace {

void free_slot(NamedSlot& s) {
    s.kind = static_cast<uint32_t>(NamedKind::Free);
    s.generation += 1; // its waiter entries are stale from here on
    s.refs = 0;
    s.waiters = 0;
    std::memset(s.state, 0, sizeof s.state);
    s.name_len = 0;
    // A waiter still on the word (a forked copy of a handle) wakes and sees it gone.
    signal_state_change(&s.word);
}

// An entry of a waiter still queued at the object it was queued at.
bool waiter_in_use(const NamedTable::Layout& l, const WaiterEntry& e) {
    return e.pid != 0 && l.slots[e.slot].kind != static_cast<uint32_t>(NamedKind::Free) &&
           l.slots[e.slot].generation == e.generation;
}

bool same_process(int32_t pid, uint64_t start_time, const ProcessIdentity& p) {
    return pid == p.pid && start_time == p.start_time;
}

} // namespace

void NamedTable::recover_locked() {
    // The dead owner may have stopped half-way through an open or a release: recount the
    // totals from the entries, drop entries of free slots and free slots nobody holds.
    for (auto& s : layout_->slots)
        s.refs = 0;
    for (auto& e : layout_->refs) {
        if (e.pid == 0)
            continue;
        if (e.count == 0 || e.slot >= kSlotCount ||
            layout_->slots[e.slot].kind == static_cast<uint32_t>(NamedKind::Free)) {
            e = RefEntry{};
            continue;
        }
        layout_->slots[e.slot].refs += e.count;
    }
    for (auto& s : layout_->slots)
        s.waiters = 0;
    for (auto& w : layout_->waiters) {
        if (waiter_in_use(*layout_, w))
            layout_->slots[w.slot].waiters += 1;
        else
            w = WaiterEntry{};
    }
    for (auto& s : layout_->slots)
        if (s.kind != static_cast<uint32_t>(NamedKind::Free) && s.refs == 0)
            free_slot(s);
    sweep_dead_processes_locked();
}

void NamedTable::sweep_dead_processes_locked() {
    ProcessIdentity self = this_process();
    std::vector<std::pair<ProcessIdentity, bool>> seen;
    auto alive = [&](int32_t pid, uint64_t start_time) {
        if (same_process(pid, start_time, self))
            return true;
        for (auto& [p, a] : seen)
            if (same_process(pid, start_time, p))
                return a;
        ProcessIdentity who{pid, start_time};
        seen.push_back({who, process_alive(who)});
        return seen.back().second;
    };
    for (auto& e : layout_->refs) {
        if (e.pid == 0 || alive(e.pid, e.start_time))
            continue;
        NamedSlot& s = layout_->slots[e.slot];
        s.refs = s.refs > e.count ? s.refs - e.count : 0;
        e = RefEntry{};
        if (s.kind != static_cast<uint32_t>(NamedKind::Free) && s.refs == 0)
            free_slot(s);
    }
    for (auto& w : layout_->waiters) {
        if (w.pid == 0)
            continue;
        if (!waiter_in_use(*layout_, w)) {
            w = WaiterEntry{};
        } else if (!alive(w.pid, w.start_time)) {
            layout_->slots[w.slot].waiters -= 1;
            w = WaiterEntry{};
        }
    }
}

bool NamedTable::open(NamedKind kind, const char16_t* name, bool create,
                      void (*init)(NamedSlot&, void*), void* init_arg, NamedRef* out) {
    size_t total = 0;
    while (name[total])
        ++total;
    if (total > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    uint32_t ns = 1;
    const char16_t* rest = name;
    if (is_prefix(name, kGlobalPrefix)) {
        ns = 0;
        rest += std::size(kGlobalPrefix) - 1;
    } else if (is_prefix(name, kLocalPrefix)) {
        rest += std::size(kLocalPrefix) - 1;
    }
    size_t len = 0;
    for (; rest[len]; ++len)
        if (rest[len] == u'\\') {
            // Any other backslash names a directory of the object namespace ("global\",
            // "Session\1\"), which this layer does not have.
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
    if (len == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }

    ProcessIdentity self = this_process();
    std::lock_guard<NamedTable> g(*this);
    sweep_dead_processes_locked();

    uint32_t found = kSlotCount;
    uint32_t free_index = kSlotCount;
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        NamedSlot& s = layout_->slots[i];
        if (s.kind == static_cast<uint32_t>(NamedKind::Free)) {
            if (free_index == kSlotCount)
                free_index = i;
            continue;
        }
        if (s.name_space == ns && s.name_len == len &&
            std::memcmp(s.name, rest, len * sizeof(char16_t)) == 0) {
            found = i;
            break;
        }
    }
    if (found < kSlotCount && layout_->slots[found].kind != static_cast<uint32_t>(kind)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (found == kSlotCount && !create) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (found == kSlotCount && free_index == kSlotCount) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    uint32_t index = found < kSlotCount ? found : free_index;

    RefEntry* entry = nullptr;
    RefEntry* free_entry = nullptr;
    for (auto& e : layout_->refs) {
        if (e.pid == self.pid && e.start_time == self.start_time && e.slot == index) {
            entry = &e;
            break;
        }
        if (e.pid == 0 && !free_entry)
            free_entry = &e;
    }
    if (!entry && !free_entry) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return false;
    }

    NamedSlot& s = layout_->slots[index];
    if (found == kSlotCount) {
        s.kind = static_cast<uint32_t>(kind);
        s.refs = 0;
        s.waiters = 0;
        std::memset(s.state, 0, sizeof s.state);
        s.name_space = ns;
        s.name_len = static_cast<uint32_t>(len);
        std::memcpy(s.name, rest, len * sizeof(char16_t));
        if (init)
            init(s, init_arg);
    }
    if (!entry) {
        entry = free_entry;
        *entry = RefEntry{self.pid, index, self.start_time, 0, 0};
    }
    entry->count += 1;
    s.refs += 1;
    out->slot = index;
    out->generation = s.generation;
    SetLastError(found < kSlotCount ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return true;
}

void NamedTable::release(const NamedRef& ref) {
    ProcessIdentity self = this_process();
    std::lock_guard<NamedTable> g(*this);
    NamedSlot& s = layout_->slots[ref.slot];
    if (s.kind == static_cast<uint32_t>(NamedKind::Free) || s.generation != ref.generation)
        return;
    for (auto& e : layout_->refs) {
        if (e.pid == self.pid && e.start_time == self.start_time && e.slot == ref.slot) {
            e.count -= 1;
            if (e.count == 0)
                e = RefEntry{};
            s.refs -= 1;
            if (s.refs == 0)
                free_slot(s);
            return;
        }
    }
    // No entry of this process: a handle copied into a forked child, which never took a
    // reference of its own.
}

void NamedTable::add_waiter_locked(const NamedRef& ref, WaitSeat* seat) {
    NamedSlot& s = layout_->slots[ref.slot];
    if (s.kind == static_cast<uint32_t>(NamedKind::Free) || s.generation != ref.generation)
        return;
    auto find_free = [this] {
        for (uint32_t i = 0; i < kWaiterCount; ++i)
            if (!waiter_in_use(*layout_, layout_->waiters[i]))
                return i;
        return kWaiterCount;
    };
    uint32_t i = find_free();
    if (i == kWaiterCount) {
        sweep_dead_processes_locked();
        i = find_free();
        if (i == kWaiterCount)
            return;
    }
    ProcessIdentity self = this_process();
    layout_->waiters[i] =
        WaiterEntry{self.pid, ref.slot, self.start_time, ++layout_->last_order, ref.generation, 0};
    s.waiters += 1;
    seat->id = layout_->last_order;
    seat->index = i;
}

namespace {

WaiterEntry* waiter_of(NamedTable::Layout& l, const WaitSeat& seat) {
    if (seat.id == 0 || seat.index >= kWaiterCount)
        return nullptr;
    WaiterEntry& w = l.waiters[seat.index];
    return w.order == seat.id && waiter_in_use(l, w) ? &w : nullptr;
}

} // namespace

bool NamedTable::waiter_released_locked(const WaitSeat& seat) {
    WaiterEntry* w = waiter_of(*layout_, seat);
    return w && w->released != 0;
}

bool NamedTable::drop_waiter_locked(WaitSeat* seat) {
    WaiterEntry* w = waiter_of(*layout_, *seat);
    seat->id = 0;
    if (!w)
        return false;
    bool released = w->released != 0;
    layout_->slots[w->slot].waiters -= 1;
    *w = WaiterEntry{};
    return released;
}

bool NamedTable::release_oldest_waiter_locked(const NamedRef& ref) {
    NamedSlot& s = layout_->slots[ref.slot];
    if (s.kind == static_cast<uint32_t>(NamedKind::Free) || s.generation != ref.generation)
        return false;
    ProcessIdentity self = this_process();
    while (s.waiters > 0) {
        WaiterEntry* oldest = nullptr;
        for (auto& w : layout_->waiters)
            if (w.pid != 0 && w.slot == ref.slot && w.generation == ref.generation &&
                w.released == 0 && (!oldest || w.order < oldest->order))
                oldest = &w;
        if (!oldest)
            return false;
        if (!same_process(oldest->pid, oldest->start_time, self) &&
            !process_alive({oldest->pid, oldest->start_time})) {
            // Killed while it waited: a release handed to it would be lost.
            s.waiters -= 1;
            *oldest = WaiterEntry{};
            continue;
        }
        oldest->released = 1;
        return true;
    }
    return false;
}

NamedSlot* NamedTable::slot_locked(const NamedRef& ref, NamedKind kind) {
    NamedSlot& s = layout_->slots[ref.slot];
    if (s.kind != static_cast<uint32_t>(kind) || s.generation != ref.generation)
        return nullptr;
    return &s;
}

std::atomic<uint32_t>* NamedTable::word(const NamedRef& ref) {
    return &layout_->slots[ref.slot].word;
}

} // namespace winsim
