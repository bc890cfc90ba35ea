// The two ends of a named pipe as kernel objects of kind Pipe. Internal.
#pragma once

#include "platform/src/core/handles.h"
#include "platform/src/pipes/pending.h"
#include "platform/src/pipes/pipe_table.h"
#include "platform/src/pipes/security.h"

#include <memory>
#include <mutex>

namespace winsim::pipes {

// What an end sees of its connection, under the table lock.
enum class Link { Listening, Connected, PeerGone, Disconnected };

// Whether the peer still held its end, asked of the kernel before the table lock is taken
// (a non-blocking server polls in a tight loop; the lock is not held across the system
// call). A peer that has gone stays gone, so an answer from just before the lock is as good.
struct Probe {
    off_t at = -1;
    bool alive = true;
};

class PipeEnd : public Object, public std::enable_shared_from_this<PipeEnd> {
  public:
    BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override;
    BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override;
    BOOL peek(void* buffer, DWORD size, DWORD* read, DWORD* available);
    // The client's process id while a client is connected or has closed without a
    // disconnect; false with ERROR_PIPE_NOT_CONNECTED otherwise.
    virtual BOOL client_process_id(ULONG* pid) = 0;
    virtual bool is_server() const = 0;
    // PIPE_WAIT or PIPE_NOWAIT for the calls that follow (SetNamedPipeHandleState).
    void set_blocking(bool blocking) { blocking_ = blocking; }

    // For the completer of pending operations: the word that changes with the instance,
    // the completer counted in or out of the instance's sleepers, and a look at one
    // operation (a read takes what has arrived; a connect is done once a client came).
    std::atomic<uint32_t>* change_word() { return &inst_.get()->word; }
    void count_sleeper(int delta);
    PendingLook look_pending(PendingKind kind, void* buffer, DWORD size);

  protected:
    PipeEnd(std::shared_ptr<Table> table, int lock_fd, Mapping inst, bool can_read, bool can_write,
            bool blocking, bool overlapped);
    ~PipeEnd() override;

    Probe probe_peer();
    // The lock offset of the peer as last seen; the exact one is known under the lock.
    virtual off_t peer_lock_hint() = 0;
    virtual Link link_locked(const Probe& probe) = 0;
    bool alive_locked(const Probe& probe, off_t at) {
        return at == probe.at ? probe.alive : table_->held(at);
    }
    virtual Ring& inbound() = 0;
    virtual Ring& outbound() = 0;
    // Fails with the error of a link that cannot carry data; true when it can.
    bool usable(Link l, DWORD gone_error);
    // Sleeps until the instance changes (or the time to look at the peer again has come),
    // with the table lock held on entry and on return; probes the peer again.
    void wait_for_change_locked(Probe* probe);

    std::shared_ptr<Table> table_;
    int lock_fd_;
    Mapping inst_;
    bool can_read_, can_write_;
    std::atomic<bool> blocking_;
    bool overlapped_;                   // opened with FILE_FLAG_OVERLAPPED
    DWORD owner_pid_;                   // a forked child's copy of the end tears nothing down
    std::mutex read_lock_, write_lock_; // one reader and one writer of each ring
};

class ServerEnd final : public PipeEnd {
  public:
    // Creates an instance; nullptr with the Win32 error set.
    static std::shared_ptr<ServerEnd> create(std::u16string_view name, DWORD open_mode,
                                             DWORD pipe_mode, DWORD max_instances, DWORD out_size,
                                             DWORD in_size, DWORD timeout,
                                             const PipeAccess& access);
    ~ServerEnd() override;

    BOOL connect(OVERLAPPED* overlapped);
    BOOL disconnect();
    BOOL client_process_id(ULONG* pid) override;
    bool is_server() const override { return true; }

    ServerEnd(std::shared_ptr<Table> table, int lock_fd, Mapping inst, uint32_t index,
              uint32_t serial, DWORD open_mode, DWORD pipe_mode);

  private:
    off_t peer_lock_hint() override { return kClientLockBase + static_cast<off_t>(conn_seen_); }
    Link link_locked(const Probe& probe) override;
    Ring& inbound() override { return inst_.get()->to_server; }
    Ring& outbound() override { return inst_.get()->to_client; }
    Record& record() { return table_->layout()->records[index_]; }

    uint32_t index_, serial_;
    std::atomic<uint64_t> conn_seen_{0};
};

class ClientEnd final : public PipeEnd {
  public:
    // Connects to a listening instance; nullptr with *error set (ERROR_FILE_NOT_FOUND,
    // ERROR_PIPE_BUSY, ERROR_ACCESS_DENIED, ...).
    static std::shared_ptr<ClientEnd> open(std::u16string_view name, DWORD access, DWORD flags,
                                           DWORD* error);
    ~ClientEnd() override;

    BOOL client_process_id(ULONG* pid) override;
    bool is_server() const override { return false; }

    ClientEnd(std::shared_ptr<Table> table, int lock_fd, Mapping inst, bool can_read,
              bool can_write, bool overlapped, uint32_t serial, uint64_t conn);

  private:
    off_t peer_lock_hint() override { return kServerLockBase + serial_; }
    Link link_locked(const Probe& probe) override;
    Ring& inbound() override { return inst_.get()->to_client; }
    Ring& outbound() override { return inst_.get()->to_server; }

    uint32_t serial_;
    uint64_t conn_;
};

// Another system's answer to GetNamedPipeClientProcessId on a server end without a client
// (seen running the Windows build under Wine, where the documentation is silent): TRUE
// with the last client's id, or a meaningless one. Off unless a test switches it on to
// prove that such an answer is not taken for a client.
void set_pid_of_listening_instance(bool on);

// A writer preempted right after a write that took only part of its bytes: every such
// write returns ms later, after the pipe's locks are given back. 0 (off) unless a test
// switches it on to give other threads and the reader that moment.
void set_pause_after_partial_write(DWORD ms);

// Marks an OVERLAPPED as Windows does when a request is issued: Internal STATUS_PENDING,
// its event reset. A request that fails at once leaves it so.
void begin_overlapped(OVERLAPPED* overlapped);

// Records a completed operation in its OVERLAPPED (when there is one) and, with signal,
// sets its event as Windows does for a read or write that completes at once.
void complete_overlapped(OVERLAPPED* overlapped, DWORD transferred, bool signal);

} // namespace winsim::pipes
