/*
 * Keeps the state that processes share about a named pipe: one table file per name, and one file
 * per instance with its two rings. Table::open finds or creates the table and caches it for the
 * process, and Table::lock guards the table and the rings across processes. Whether an end is
 * alive is not stored but asked of the kernel: each end holds a lock on one byte of the table
 * file, which goes away with its process. reclaim_dead_locked uses this to free the records of
 * dead servers.
 */
#include "platform/src/pipes/pipe_table.h"

#include "platform/src/core/machine_root.h"
#include "platform/src/core/utf.h"
#include "platform/src/core/wait.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winsim::pipes {
namespace {

constexpr uint32_t kTableMagic = 0x4C424150; // "PABL"
// The layout's size serves as its version, so a build whose TableLayout has another size refuses
// the file.
constexpr uint32_t kVersion = static_cast<uint32_t>(sizeof(TableLayout));

// One Table per path in this process. Nothing here removes an entry, so a table stays mapped once
// it has been opened.
struct Tables {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<Table>> by_path;
};

Tables& tables() {
    static Tables* t = [] {
        auto* made = new Tables; // never destroyed: pipe handles may be closed during exit
        // The lock is taken before a fork and released on both sides. Otherwise a child could
        // inherit it locked by a thread that does not exist there, and hang at its first
        // Table::open.
        pthread_atfork([] { tables().lock.lock(); }, [] { tables().lock.unlock(); },
                       [] { tables().lock.unlock(); });
        return made;
    }();
    return *t;
}

// Pipe names are case-insensitive; the file name spells the upper-cased name with every
// byte outside [A-Z0-9_.-] as %XX, and a long name by its start and a hash.
std::string file_key(std::u16string_view name) {
    // Only a to z are folded; other characters go through as UTF-8 bytes. "My Pipe" becomes
    // MY%20PIPE.
    std::u16string upper(name);
    for (auto& c : upper)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    std::string utf8 = utf16_to_utf8(upper), key;
    for (unsigned char c : utf8) {
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-') {
            key += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            key += hex;
        }
    }
    // The hash covers the whole key, so long names with the same first 100 characters still
    // differ. The result has 117 characters: 100, the tilde and 16 hex digits. A tilde in a name
    // is spelled %7E, so a shortened key cannot equal an ordinary one.
    if (key.size() > 160) {
        uint64_t h = 1469598103934665603ull; // FNV-1a
        for (unsigned char c : key)
            h = (h ^ c) * 1099511628211ull;
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        key = key.substr(0, 100) + tail;
    }
    return key;
}

DWORD error_of_errno(int e) {
    switch (e) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    default:
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

} // namespace

// written and read are running totals, reduced modulo cap only to find a position. With cap 4096,
// written 5000 and read 4500, 500 bytes are in use, and equal totals mean empty.
uint32_t ring_used(const Ring& r) {
    return static_cast<uint32_t>(r.written - r.read);
}
uint32_t ring_free(const Ring& r) {
    return r.cap - ring_used(r);
}

// The caller must keep n within ring_free. With cap 10, written 18 and n 5, the copy starts at 8,
// puts 2 bytes at the end and 3 at the front. The total moves only after the bytes are in place,
// so a process that dies while copying leaves the ring as it was.
void ring_put(InstanceLayout* inst, Ring& r, const void* src, uint32_t n) {
    auto* data = reinterpret_cast<unsigned char*>(inst) + r.offset;
    uint32_t at = static_cast<uint32_t>(r.written % r.cap);
    uint32_t first = n < r.cap - at ? n : r.cap - at;
    std::memcpy(data + at, src, first);
    std::memcpy(data, static_cast<const unsigned char*>(src) + first, n - first);
    r.written += n;
}

// The caller must keep n within ring_used. Without consume the read total stays put, so the next
// call returns the same bytes.
void ring_get(InstanceLayout* inst, Ring& r, void* dst, uint32_t n, bool consume) {
    auto* data = reinterpret_cast<unsigned char*>(inst) + r.offset;
    uint32_t at = static_cast<uint32_t>(r.read % r.cap);
    uint32_t first = n < r.cap - at ? n : r.cap - at;
    std::memcpy(dst, data + at, first);
    std::memcpy(static_cast<unsigned char*>(dst) + first, data, n - first);
    if (consume)
        r.read += n;
}

void ring_clear(Ring& r) {
    r.read = r.written;
}

Mapping::~Mapping() {
    if (layout_)
        munmap(layout_, size_);
}

// Maps the file at its actual length, because the ring sizes differ between instances. The mapping
// outlives the descriptor, which callers close afterwards.
bool Mapping::map(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(InstanceLayout))) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    void* p =
        mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    layout_ = static_cast<InstanceLayout*>(p);
    size_ = static_cast<size_t>(st.st_size);
    return true;
}

// Does not wait: a conflicting lock makes it fail at once. The byte need not exist in the file, so
// the offset can be a plain number such as a base plus a serial. The lock belongs to the open file
// description, so it lasts until the last descriptor for it is closed, a forked child's copy
// included.
bool set_lock(int fd, off_t at, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

std::shared_ptr<Table> Table::open(std::u16string_view name, bool create) {
    std::string path = root_path("pipes/" + file_key(name) + ".tbl");
    Tables& t = tables();
    // Held to the end, so two threads opening the same name get the same Table.
    std::lock_guard<std::mutex> g(t.lock);
    if (auto it = t.by_path.find(path); it != t.by_path.end())
        return it->second;

    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
        SetLastError(error_of_errno(errno));
        return nullptr;
    }
    // The first process sizes and initialises the file; others wait on the flock.
    flock(fd, LOCK_EX);
    struct stat st {};
    bool sized = fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(TableLayout));
    if (!sized && create)
        sized = ftruncate(fd, static_cast<off_t>(sizeof(TableLayout))) == 0;
    void* map = sized
                    ? mmap(nullptr, sizeof(TableLayout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
    auto* layout = map == MAP_FAILED ? nullptr : static_cast<TableLayout*>(map);
    // A magic of 0 means a newly grown file, which reads as zeros. The mutex lives in the mapping,
    // so it must be process-shared, and robust so that the death of its holder is reported to the
    // next one to lock it.
    if (layout && layout->magic == 0 && create) {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&layout->lock, &a);
        pthread_mutexattr_destroy(&a);
        layout->version = kVersion;
        // Stored last: a creator that dies before this leaves 0, and the next one starts the setup
        // again.
        std::atomic_ref<uint32_t>(layout->magic).store(kTableMagic, std::memory_order_release);
    }
    flock(fd, LOCK_UN);
    if (!layout || layout->magic != kTableMagic || layout->version != kVersion) {
        // Not sized yet (no instance was ever made), or a file of another build of the
        // layer: for a client there is no such pipe.
        if (layout)
            munmap(layout, sizeof(TableLayout));
        ::close(fd);
        SetLastError(create && layout ? ERROR_INVALID_DATA : ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto table = std::make_shared<Table>(path, fd, layout);
    // Only a table that passed the checks is cached, so a client that came too early can try again
    // once a server has made the pipe.
    t.by_path[path] = table;
    return table;
}

void Table::lock() {
    int r = pthread_mutex_lock(&layout_->lock);
    // The lock is held at this point, but unless it is marked consistent before the unlock, it
    // becomes unusable for every process.
    if (r == EOWNERDEAD) {
        // Every change under the lock leaves the records and rings consistent at each
        // step that another process could see, so the state needs no repair.
        pthread_mutex_consistent(&layout_->lock);
    } else if (r != 0) {
        std::fprintf(stderr, "winsim: pipe table lock failed (%d)\n", r);
        std::abort();
    }
}

void Table::unlock() {
    pthread_mutex_unlock(&layout_->lock);
}

// Needs the table lock, which guards sleepers. Without sleepers the word still moves on, so a
// value loaded earlier no longer matches; only the wake-up is spared.
void notify_locked(InstanceLayout* inst) {
    if (inst->sleepers != 0)
        signal_state_change(&inst->word);
    else
        inst->word.fetch_add(1, std::memory_order_release);
}

std::string Table::instance_path(uint32_t serial) const {
    // Cuts "tbl" but keeps the dot: serial 7 of FOO.tbl is FOO.7 in the same directory.
    return path_.substr(0, path_.size() - 3) + std::to_string(serial);
}

bool Table::held(off_t at) const {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    // Asks which lock would stop a write lock here. A description never conflicts with its own
    // locks, so the question goes through probe_fd_ and not an end's own descriptor; ends in this
    // same process are then seen as well.
    if (fcntl(probe_fd_, F_OFD_GETLK, &fl) != 0)
        return true; // cannot tell: take the end for alive rather than break a connection
    return fl.l_type != F_UNLCK;
}

// Opens the file anew instead of duplicating a descriptor: duplicates share their locks, while
// each end needs one that ends with it.
int Table::open_lock_fd() const {
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        SetLastError(error_of_errno(errno));
    return fd;
}

// A record whose server byte is unlocked belongs to a process that ended without running
// ~ServerEnd, so its file, record and place in live are given back here. Its client is not told,
// but finds the server's lock gone at its next probe.
void Table::reclaim_dead_locked() {
    bool freed = false;
    for (Record& r : layout_->records) {
        if (r.state == kFree || held(kServerLockBase + r.serial))
            continue;
        ::unlink(instance_path(r.serial).c_str());
        r = Record{};
        layout_->live -= 1;
        freed = true;
    }
    if (freed)
        signal_state_change(&layout_->listen_word);
}

// ServerEnd::create calls this only when no instance is live, so the first one decides who can
// open the table file.
void Table::set_mode_locked(mode_t mode) {
    fchmod(probe_fd_, mode);
}

} // namespace winsim::pipes
