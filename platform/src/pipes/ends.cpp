#include "platform/src/pipes/ends.h"

#include "platform/src/core/wait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace winsim::pipes {
namespace {

// A blocked end looks at its peer again this often: a peer that dies leaves no wake-up.
constexpr DWORD kRecheckMs = 100;

constexpr uint32_t kInstanceMagic = 0x54534E49; // "INST"
// Rounds the header up to a multiple of 64, so the first ring starts on a 64-byte boundary: a
// layout of 100 bytes would give (100 + 63) & ~63 = 128.
constexpr uint32_t kHeaderSize = (sizeof(InstanceLayout) + 63) & ~uint32_t{63};
// Buffer sizes are advisory on Windows; a size of 0 takes the system's default, and very
// large ones its maximum.
constexpr DWORD kDefaultBuffer = 4096;
constexpr DWORD kMaxBuffer = 1u << 20;
// nDefaultTimeOut 0 means 50 ms.
constexpr DWORD kDefaultTimeout = 50;
constexpr ULONG kMeaninglessPid = 0x55555555;

std::atomic<bool> g_pid_of_listening_instance{false};
std::atomic<DWORD> g_pause_after_partial_write{0};

// Sleeps when it goes out of scope, after the locks taken later have been given back.
struct PauseOnLeaving {
    DWORD ms = 0;
    ~PauseOnLeaving() {
        if (ms)
            Sleep(ms);
    }
};

// 0 gives 4096, 100 stays 100 and 2,000,000 is cut to 1,048,576. The result is never 0, which
// matters because the rings compute positions modulo their capacity.
DWORD buffer_size(DWORD requested) {
    return requested == 0 ? kDefaultBuffer : std::min(requested, kMaxBuffer);
}

bool fail(DWORD error) {
    SetLastError(error);
    return false;
}

// A file descriptor closed on every path that does not hand it on.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    // Leaves -1 behind, so the destructor closes nothing and the caller owns the descriptor.
    int release() { return std::exchange(fd, -1); }
};

// Reads errno, so it has to run before another call can overwrite it. Apart from the two
// permission errors, a failure to open is reported as a pipe that does not exist.
DWORD errno_error() {
    return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
}

} // namespace

void set_pid_of_listening_instance(bool on) {
    g_pid_of_listening_instance = on;
}

void set_pause_after_partial_write(DWORD ms) {
    g_pause_after_partial_write = ms;
}

void begin_overlapped(OVERLAPPED* overlapped) {
    if (!overlapped)
        return;
    overlapped->Internal = STATUS_PENDING;
    if (overlapped->hEvent)
        ResetEvent(overlapped->hEvent);
}

void complete_overlapped(OVERLAPPED* overlapped, DWORD transferred, bool signal) {
    if (!overlapped)
        return;
    overlapped->Internal = 0;
    overlapped->InternalHigh = transferred;
    // The event comes last: a thread it wakes finds the status and the byte count already stored.
    if (signal && overlapped->hEvent)
        SetEvent(overlapped->hEvent);
}

PipeEnd::PipeEnd(std::shared_ptr<Table> table, int lock_fd, Mapping inst, bool can_read,
                 bool can_write, bool blocking, bool overlapped)
    : Object(Kind::Pipe), table_(std::move(table)), lock_fd_(lock_fd), inst_(std::move(inst)),
      can_read_(can_read), can_write_(can_write), blocking_(blocking), overlapped_(overlapped),
      owner_pid_(GetCurrentProcessId()) {}

PipeEnd::~PipeEnd() {
    // Closing the descriptor drops this end's lock unless a forked child still shares it.
    ::close(lock_fd_);
}

// A vanished peer has no fixed error, so the caller names it: write passes ERROR_NO_DATA, while
// read and peek deal with PeerGone themselves and pass 0.
bool PipeEnd::usable(Link l, DWORD gone_error) {
    switch (l) {
    case Link::Listening:
        return fail(ERROR_PIPE_LISTENING);
    case Link::Disconnected:
        return fail(ERROR_PIPE_NOT_CONNECTED);
    case Link::PeerGone:
        return fail(gone_error);
    case Link::Connected:
        break;
    }
    return true;
}

// Runs without the table lock, so the offset is only a hint. It is kept beside the answer so that
// alive_locked can tell whether the answer concerns the right lock, and ask again if it does not.
Probe PipeEnd::probe_peer() {
    off_t at = peer_lock_hint();
    return {at, table_->held(at)};
}

void PipeEnd::wait_for_change_locked(Probe* probe) {
    InstanceLayout* inst = inst_.get();
    std::atomic<uint32_t>* word = &inst->word;
    // Taken while the table lock is still held. A change made between the unlock and the sleep
    // then shows as a word that differs from seen, instead of being a missed wake-up.
    uint32_t seen = word->load(std::memory_order_acquire);
    // Counted under the lock, so whoever changes the instance next sees in notify_locked that a
    // wake-up is needed.
    inst->sleepers += 1;
    table_->unlock();
    sleep_on_words(&word, &seen, 1, Deadline::after_ms(kRecheckMs));
    *probe = probe_peer();
    // The peer was probed just before this, to keep that system call outside the lock. Callers
    // must work out the Link again after the return, since anything may have changed meanwhile.
    table_->lock();
    inst->sleepers -= 1;
}

BOOL PipeEnd::read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
    begin_overlapped(overlapped);
    if (!can_read_)
        return fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> reader(read_lock_);
    Probe probe = probe_peer();
    {
        TableGuard g(*table_);
        for (;;) {
            Link l = link_locked(probe);
            if (l == Link::Listening || l == Link::Disconnected)
                return usable(l, 0);
            Ring& r = inbound();
            uint32_t n = std::min<uint32_t>(size, ring_used(r));
            if (n > 0 || (size == 0 && l == Link::Connected)) {
                ring_get(inst_.get(), r, buffer, n, true);
                notify_locked(inst_.get());
                if (done)
                    *done = n;
                complete_overlapped(overlapped, n, true);
                return TRUE;
            }
            if (l == Link::PeerGone)
                return fail(ERROR_BROKEN_PIPE);
            if (!blocking_)
                return fail(ERROR_NO_DATA);
            if (overlapped_ && overlapped)
                break;
            wait_for_change_locked(&probe);
        }
    }
    // Left pending without the table lock, which the completer takes for its looks.
    if (done)
        *done = 0;
    add_pending(shared_from_this(), PendingKind::Read, buffer, size, overlapped);
    return fail(ERROR_IO_PENDING);
}

void PipeEnd::count_sleeper(int delta) {
    TableGuard g(*table_);
    inst_.get()->sleepers += static_cast<uint32_t>(delta);
}

PendingLook PipeEnd::look_pending(PendingKind kind, void* buffer, DWORD size) {
    PendingLook look;
    std::unique_lock<std::mutex> reader(read_lock_, std::defer_lock);
    // A reader blocked in a call of its own holds the lock: looked at again later.
    if (kind == PendingKind::Read && !reader.try_lock())
        return look;
    Probe probe = probe_peer();
    TableGuard g(*table_);
    Link l = link_locked(probe);
    if (kind == PendingKind::Connect) {
        look.done = l == Link::Connected || l == Link::PeerGone;
        return look;
    }
    if (l == Link::Listening || l == Link::Disconnected) {
        look.done = true;
        look.status = kStatusPipeDisconnected;
        return look;
    }
    Ring& r = inbound();
    uint32_t n = std::min<uint32_t>(size, ring_used(r));
    if (n > 0) {
        ring_get(inst_.get(), r, buffer, n, true);
        notify_locked(inst_.get());
        look.done = true;
        look.transferred = n;
    } else if (l == Link::PeerGone) {
        look.done = true;
        look.status = kStatusPipeBroken;
    }
    return look;
}

BOOL PipeEnd::write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
    begin_overlapped(overlapped);
    if (!can_write_)
        return fail(ERROR_ACCESS_DENIED);
    PauseOnLeaving pause;
    // Covers the whole call, so a write that goes into the ring in several pieces is not mixed
    // with another thread's write through this end.
    std::lock_guard<std::mutex> writer(write_lock_);
    Probe probe = probe_peer();
    TableGuard g(*table_);
    DWORD total = 0;
    for (;;) {
        // Checked on each round, as the peer may leave while the writer sleeps. The count then
        // reported is what already went into the ring, which can be more than 0 although the call
        // fails.
        if (!usable(link_locked(probe), ERROR_NO_DATA)) {
            if (done)
                *done = total;
            return FALSE;
        }
        Ring& r = outbound();
        // With a capacity of 4096 and 1000 bytes unread, a write of 5000 puts in 3096 on the first
        // round. A blocking end sleeps and adds the other 1904 as the reader makes room; a
        // non-blocking one returns TRUE with 3096, or with 0 if the ring was full.
        uint32_t n = std::min<uint32_t>(size - total, ring_free(r));
        if (n > 0) {
            ring_put(inst_.get(), r, static_cast<const unsigned char*>(buffer) + total, n);
            total += n;
            notify_locked(inst_.get());
        }
        // A non-blocking byte pipe takes what fits in the buffer.
        if (total == size || !blocking_) {
            // Only sets the length of the pause. The sleep itself happens when the function is
            // left, after the table lock and write_lock_ are released and the result is stored.
            if (total < size)
                pause.ms = g_pause_after_partial_write;
            if (done)
                *done = total;
            complete_overlapped(overlapped, total, true);
            return TRUE;
        }
        if (overlapped_ && overlapped)
            return fail(ERROR_CALL_NOT_IMPLEMENTED);
        wait_for_change_locked(&probe);
    }
}

// Does not take read_lock_, so it is not held up by a thread asleep in read; the table lock alone
// keeps the ring steady during the copy.
BOOL PipeEnd::peek(void* buffer, DWORD size, DWORD* read, DWORD* available) {
    Probe probe = probe_peer();
    TableGuard g(*table_);
    Link l = link_locked(probe);
    // A server end without a client is in the wrong state to be peeked at.
    if (l == Link::Listening || (l == Link::Disconnected && is_server()))
        return fail(ERROR_BAD_PIPE);
    if (l == Link::Disconnected)
        return usable(l, 0);
    Ring& r = inbound();
    uint32_t used = ring_used(r);
    if (used == 0 && l == Link::PeerGone)
        return fail(ERROR_BROKEN_PIPE);
    // Without a buffer nothing is copied, but available still gets the full count. With 300 bytes
    // waiting and size 100, read is 100 and available 300.
    uint32_t n = buffer ? std::min<uint32_t>(size, used) : 0;
    if (n > 0)
        ring_get(inst_.get(), r, buffer, n, false);
    if (read)
        *read = n;
    if (available)
        *available = used;
    return TRUE;
}

// ---- server end

ServerEnd::ServerEnd(std::shared_ptr<Table> table, int lock_fd, Mapping inst, uint32_t index,
                     uint32_t serial, DWORD open_mode, DWORD pipe_mode)
    : PipeEnd(std::move(table), lock_fd, std::move(inst), (open_mode & PIPE_ACCESS_INBOUND) != 0,
              (open_mode & PIPE_ACCESS_OUTBOUND) != 0, (pipe_mode & PIPE_NOWAIT) == 0,
              (open_mode & FILE_FLAG_OVERLAPPED) != 0),
      index_(index), serial_(serial) {}

// The table lock is held from the check for free records until the new record is filled in, so two
// processes cannot claim the same one. The lock descriptor is opened before that and passes to the
// ServerEnd only on success.
std::shared_ptr<ServerEnd> ServerEnd::create(std::u16string_view name, DWORD open_mode,
                                             DWORD pipe_mode, DWORD max_instances, DWORD out_size,
                                             DWORD in_size, DWORD timeout,
                                             const PipeAccess& access) {
    std::shared_ptr<Table> table = Table::open(name, true);
    if (!table)
        return nullptr;
    Fd lock_fd{table->open_lock_fd()};
    if (lock_fd.fd < 0)
        return nullptr;

    TableGuard g(*table);
    TableLayout* t = table->layout();
    // Has to come before live and the records are looked at: instances of servers that died
    // without cleaning up would otherwise count against the limit and make a first instance look
    // like a later one.
    table->reclaim_dead_locked();
    DWORD direction = open_mode & PIPE_ACCESS_DUPLEX;
    // Other users reach the files only when the access list lets them use the pipe.
    mode_t mode = (access.others & (kPipeReadData | kPipeWriteData)) ? 0666 : 0600;
    // The first live instance settles the limit, the default timeout and the direction for the
    // whole pipe. Later ones must ask for the same direction, and their own limit and timeout are
    // ignored.
    if (t->live == 0) {
        t->max_instances = max_instances;
        t->default_timeout = timeout ? timeout : kDefaultTimeout;
        t->open_mode = direction;
        table->set_mode_locked(mode);
    } else if ((open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) || t->open_mode != direction) {
        fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // kMaxRecords stands for "none found" and also ends the loop after the first free record.
    uint32_t index = kMaxRecords;
    for (uint32_t i = 0; i < kMaxRecords && index == kMaxRecords; ++i)
        if (t->records[i].state == kFree)
            index = i;
    if (t->live >= t->max_instances || index == kMaxRecords) {
        fail(ERROR_PIPE_BUSY);
        return nullptr;
    }

    // The serial names the instance file and picks the byte this server locks, so it is drawn anew
    // for each instance and not taken from the record index, which is reused.
    uint32_t serial = ++t->next_serial;
    std::string path = table->instance_path(serial);
    uint32_t in_cap = buffer_size(in_size), out_cap = buffer_size(out_size);
    Fd file{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    // The umask can remove bits from the mode given to open, so fchmod sets it exactly. Truncating
    // and then growing the file fills it with zeros, which is why only the magic and the rings are
    // written below.
    if (file.fd < 0 || fchmod(file.fd, mode) != 0 ||
        ftruncate(file.fd, static_cast<off_t>(kHeaderSize) + in_cap + out_cap) != 0) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Mapping inst;
    // The server's lock must be in place before the table lock is released; otherwise
    // reclaim_dead_locked in another process would take the new record for that of a dead server.
    if (!inst.map(file.fd) || !set_lock(lock_fd.fd, kServerLockBase + serial, F_WRLCK)) {
        ::unlink(path.c_str());
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    InstanceLayout* l = inst.get();
    l->magic = kInstanceMagic;
    l->to_server = Ring{in_cap, kHeaderSize, 0, 0};
    // The second ring begins where the first ends. With both sizes given as 0, it starts 4096
    // bytes after the header.
    l->to_client = Ring{out_cap, kHeaderSize + in_cap, 0, 0};

    Record& r = t->records[index];
    r = Record{};
    r.state = kListening;
    r.serial = serial;
    r.server_pid = GetCurrentProcessId();
    r.open_mode = direction;
    r.owner_uid = geteuid();
    r.others_access = access.others;
    r.owner_access = access.owner;
    t->live += 1;
    signal_state_change(&t->listen_word);
    return std::make_shared<ServerEnd>(table, lock_fd.release(), std::move(inst), index, serial,
                                       open_mode, pipe_mode);
}

// Runs before ~PipeEnd closes lock_fd_, so the server still counts as alive until its record is
// cleared. A client keeps its mapping after the unlink and can read what is left in its ring
// before it gets ERROR_BROKEN_PIPE.
ServerEnd::~ServerEnd() {
    if (GetCurrentProcessId() != owner_pid_)
        return;
    TableGuard g(*table_);
    ::unlink(table_->instance_path(serial_).c_str());
    record() = Record{};
    table_->layout()->live -= 1;
    inst_.get()->server_closed = 1;
    notify_locked(inst_.get());
    signal_state_change(&table_->layout()->listen_word);
}

Link ServerEnd::link_locked(const Probe& probe) {
    const Record& r = record();
    if (r.state == kListening)
        return Link::Listening;
    if (r.state != kConnected)
        return Link::Disconnected;
    // Remembered for peer_lock_hint, so the next probe asks about this client's lock. It is atomic
    // because probe_peer reads it without the table lock.
    conn_seen_.store(r.conn, std::memory_order_relaxed);
    bool gone = inst_.get()->client_closed ||
                !alive_locked(probe, kClientLockBase + static_cast<off_t>(r.conn));
    return gone ? Link::PeerGone : Link::Connected;
}

BOOL ServerEnd::connect(OVERLAPPED* overlapped) {
    begin_overlapped(overlapped);
    Probe probe = probe_peer();
    {
        TableGuard g(*table_);
        bool armed_here = false;
        for (;;) {
            Record& r = record();
            if (r.state == kDisconnected) {
                // Re-armed: clients may connect again. In non-blocking mode this first call
                // after a disconnect is the one that succeeds.
                r.state = kListening;
                signal_state_change(&table_->layout()->listen_word);
                if (!blocking_) {
                    complete_overlapped(overlapped, 0, true);
                    return TRUE;
                }
                armed_here = true;
            }
            Link l = link_locked(probe);
            if (l == Link::Connected || l == Link::PeerGone) {
                if (armed_here) {
                    complete_overlapped(overlapped, 0, true);
                    return TRUE;
                }
                return fail(l == Link::Connected ? ERROR_PIPE_CONNECTED : ERROR_NO_DATA);
            }
            // Listening. Nothing is ever pending in non-blocking mode: the record stays
            // "pending" and its event is never set.
            if (!blocking_)
                return fail(ERROR_PIPE_LISTENING);
            if (overlapped_ && overlapped)
                break;
            armed_here = true;
            wait_for_change_locked(&probe);
        }
    }
    add_pending(shared_from_this(), PendingKind::Connect, nullptr, 0, overlapped);
    return fail(ERROR_IO_PENDING);
}

BOOL ServerEnd::disconnect() {
    {
        TableGuard g(*table_);
        Record& r = record();
        if (r.state == kListening)
            return fail(ERROR_PIPE_LISTENING);
        if (r.state != kConnected)
            return fail(ERROR_PIPE_NOT_CONNECTED);
        r.state = kDisconnected;
        InstanceLayout* l = inst_.get();
        l->disconnected = 1; // the client's end now fails every call with 233
        ring_clear(l->to_server);
        ring_clear(l->to_client);
        notify_locked(l);
    }
    // Outside the table lock, which the completer takes inside its own.
    fail_pending_reads(this);
    return TRUE;
}

BOOL ServerEnd::client_process_id(ULONG* pid) {
    TableGuard g(*table_);
    const Record& r = record();
    if (r.state != kConnected) {
        if (!g_pid_of_listening_instance)
            return fail(ERROR_PIPE_NOT_CONNECTED);
        // The last client's id, or a meaningless one before the first client.
        *pid = r.client_pid ? r.client_pid : kMeaninglessPid;
        return TRUE;
    }
    *pid = r.client_pid;
    return TRUE;
}

// ---- client end

ClientEnd::ClientEnd(std::shared_ptr<Table> table, int lock_fd, Mapping inst, bool can_read,
                     bool can_write, bool overlapped, uint32_t serial, uint64_t conn)
    : PipeEnd(std::move(table), lock_fd, std::move(inst), can_read, can_write, true, overlapped),
      serial_(serial), conn_(conn) {}

std::shared_ptr<ClientEnd> ClientEnd::open(std::u16string_view name, DWORD access, DWORD flags,
                                           DWORD* error) {
    bool want_read = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    bool want_write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
    std::shared_ptr<Table> table = Table::open(name, false);
    if (!table) {
        *error = GetLastError();
        return nullptr;
    }
    Fd lock_fd{table->open_lock_fd()};
    if (lock_fd.fd < 0) {
        *error = GetLastError();
        return nullptr;
    }

    TableGuard g(*table);
    TableLayout* t = table->layout();
    table->reclaim_dead_locked();
    if (t->live == 0) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    // The oldest listening instance takes the client.
    Record* r = nullptr;
    for (Record& c : t->records)
        if (c.state == kListening && (!r || c.serial < r->serial))
            r = &c;
    if (!r) {
        *error = ERROR_PIPE_BUSY;
        return nullptr;
    }
    // PIPE_ACCESS_INBOUND carries data to the server only, OUTBOUND to the client only.
    bool denied = (want_read && !(r->open_mode & PIPE_ACCESS_OUTBOUND)) ||
                  (want_write && !(r->open_mode & PIPE_ACCESS_INBOUND));
    uid_t uid = geteuid();
    if (uid != 0) {
        uint32_t granted = uid == r->owner_uid ? r->owner_access : r->others_access;
        denied = denied || (want_read && !(granted & kPipeReadData)) ||
                 (want_write && !(granted & kPipeWriteData));
    }
    if (denied) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    Fd file{::open(table->instance_path(r->serial).c_str(), O_RDWR | O_CLOEXEC)};
    if (file.fd < 0) {
        *error = errno_error();
        return nullptr;
    }
    Mapping inst;
    uint64_t conn = ++t->next_conn;
    // The lock is in place before the connection shows, so the server never sees a
    // connected client without it.
    if (!inst.map(file.fd) || !set_lock(lock_fd.fd, kClientLockBase + conn, F_WRLCK)) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    InstanceLayout* l = inst.get();
    l->conn = conn;
    l->disconnected = 0;
    l->client_closed = 0;
    ring_clear(l->to_server);
    ring_clear(l->to_client);
    r->state = kConnected;
    r->client_pid = GetCurrentProcessId();
    r->conn = conn;
    notify_locked(l);
    return std::make_shared<ClientEnd>(table, lock_fd.release(), std::move(inst), want_read,
                                       want_write, (flags & FILE_FLAG_OVERLAPPED) != 0, r->serial,
                                       conn);
}

ClientEnd::~ClientEnd() {
    if (GetCurrentProcessId() != owner_pid_)
        return;
    TableGuard g(*table_);
    InstanceLayout* l = inst_.get();
    // Only the current connection may be marked closed. If the server has since taken another
    // client, setting the flag would cut that one off.
    if (l->conn == conn_ && !l->disconnected) {
        l->client_closed = 1;
        notify_locked(l);
    }
}

Link ClientEnd::link_locked(const Probe& probe) {
    const InstanceLayout* l = inst_.get();
    // Comes first because the remaining state may already belong to another client's connection.
    if (l->conn != conn_ || l->disconnected)
        return Link::Disconnected;
    if (l->server_closed || !alive_locked(probe, kServerLockBase + serial_))
        return Link::PeerGone;
    return Link::Connected;
}

BOOL ClientEnd::client_process_id(ULONG* pid) {
    TableGuard g(*table_);
    // The default Probe has offset -1, so the server's lock is looked up afresh under the table
    // lock. The answer changes nothing here, as only Disconnected is refused.
    if (link_locked(Probe{}) == Link::Disconnected)
        return fail(ERROR_PIPE_NOT_CONNECTED);
    *pid = owner_pid_;
    return TRUE;
}

} // namespace winsim::pipes
