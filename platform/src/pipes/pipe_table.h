// The shared state of the named pipes of one name, kept in files of the machine root's
// "pipes" folder and mapped by every process that uses the name. Internal.
//
// A socket's buffers cannot give a pipe's results (a writer must see exactly what fits in
// the server's 8192-byte buffer, a client may connect before the server's connect call, a
// disconnected instance refuses clients), so the state and the data of every instance live
// in shared memory under one process-shared robust lock per name:
//
//   "<key>.tbl"       the name's table: the lock, the first instance's limits, and one
//                     record per instance (state, client, connection, access)
//   "<key>.<serial>"  one instance: the two byte rings and the facts an end still needs
//                     after its peer has gone (disconnected, server closed)
//
// Whether the process at the other end still holds its end is told by open-file-description
// locks on the table file: the server end holds byte kServerLockBase + serial for the life
// of the instance, a client end byte kClientLockBase + connection. The kernel drops them
// when the holding process dies, however it dies, so a killed client shows as a closed end
// at the server's next call, as on Windows.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/types.h>

namespace winsim::pipes {

enum State : uint32_t {
    kFree = 0,         // no instance in this record
    kListening = 1,    // a client may connect
    kConnected = 2,    // a client connected (it may have closed its end since)
    kDisconnected = 3, // the server disconnected; clients are refused until it re-arms
};

constexpr uint32_t kMaxRecords = 255; // PIPE_UNLIMITED_INSTANCES
constexpr off_t kServerLockBase = off_t{1} << 40;
constexpr off_t kClientLockBase = off_t{1} << 41;

struct Record {
    uint32_t state;
    uint32_t serial;
    uint32_t server_pid;
    uint32_t client_pid;
    uint64_t conn;      // the current or last client's connection
    uint32_t open_mode; // PIPE_ACCESS_* of the server end
    uint32_t owner_uid;
    uint32_t others_access;
    uint32_t owner_access;
};

struct TableLayout {
    uint32_t magic;
    uint32_t version;
    pthread_mutex_t lock;
    std::atomic<uint32_t> listen_word; // changes when an instance listens or goes away
    uint32_t live;                     // instances of the name
    uint32_t max_instances;            // fixed by the first instance
    uint32_t default_timeout;
    uint32_t open_mode;
    uint32_t next_serial;
    uint64_t next_conn;
    Record records[kMaxRecords];
};

struct Ring {
    uint32_t cap;
    uint32_t offset; // of the data, from the start of the instance file
    uint64_t written;
    uint64_t read;
};

struct InstanceLayout {
    uint32_t magic;
    std::atomic<uint32_t> word; // changes with every change of data or state
    uint64_t conn;              // the client connection the rings belong to
    uint32_t disconnected;      // the server disconnected conn
    uint32_t server_closed;
    uint32_t client_closed; // the client of conn closed its end
    uint32_t sleepers;      // ends blocked on word; only they need a wake-up
    Ring to_server;
    Ring to_client;
};

uint32_t ring_used(const Ring& r);
uint32_t ring_free(const Ring& r);
// Copies n bytes in (n at most ring_free) or out (n at most ring_used).
void ring_put(InstanceLayout* inst, Ring& r, const void* src, uint32_t n);
void ring_get(InstanceLayout* inst, Ring& r, void* dst, uint32_t n, bool consume);
void ring_clear(Ring& r);

// An instance file mapped into this process.
class Mapping {
  public:
    Mapping() = default;
    ~Mapping();
    Mapping(Mapping&& other) noexcept : layout_(other.layout_), size_(other.size_) {
        other.layout_ = nullptr;
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    // Maps the file; false with the Win32 error set.
    bool map(int fd);
    InstanceLayout* get() const { return layout_; }

  private:
    InstanceLayout* layout_ = nullptr;
    size_t size_ = 0;
};

class Table {
  public:
    // The table of a pipe name (the part after "\\.\pipe\"), mapped for the life of the
    // process. With create the file is made when missing; without, a missing table gives
    // nullptr with ERROR_FILE_NOT_FOUND.
    static std::shared_ptr<Table> open(std::u16string_view name, bool create);

    void lock();
    void unlock();
    TableLayout* layout() const { return layout_; }

    std::string instance_path(uint32_t serial) const;

    // Whether a live end holds the lock at that offset (from an open file description of
    // this process that holds none).
    bool held(off_t at) const;
    // A new open file description of the table file, for an end to hold its lock on; -1
    // with the Win32 error set.
    int open_lock_fd() const;
    // Frees the records whose server process has gone without closing them.
    void reclaim_dead_locked();
    // Makes the table and instance files open to other users or to the owner alone.
    void set_mode_locked(mode_t mode);

    Table(std::string path, int probe_fd, TableLayout* layout)
        : path_(std::move(path)), probe_fd_(probe_fd), layout_(layout) {}

  private:
    std::string path_;
    int probe_fd_;
    TableLayout* layout_;
};

struct TableGuard {
    explicit TableGuard(Table& t) : t(t) { t.lock(); }
    ~TableGuard() { t.unlock(); }
    Table& t;
};

// Tells the ends blocked on the instance that it changed; with the table lock held.
void notify_locked(InstanceLayout* inst);

// Takes (or, with type F_UNLCK, gives back) the one-byte lock at that offset.
bool set_lock(int fd, off_t at, short type);

} // namespace winsim::pipes
