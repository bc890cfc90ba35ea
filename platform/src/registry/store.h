// The registry file shared by every process of the machine root, and this process's copy
// of it. Internal to the registry area.
#pragma once

#include "platform/src/registry/tree.h"

#include <mutex>

namespace winsim::registry {

// One registry operation. While it lives it holds this process's registry lock and, for a
// change, the machine-wide file lock; it brings the copy up to date with the file first.
class Session {
  public:
    enum Mode { kRead, kChange };
    explicit Session(Mode mode);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // ERROR_SUCCESS, or why the registry cannot be used (corrupt file, I/O failure).
    LONG status() const { return status_; }
    Tree& tree();
    // Changes when the machine root changes: handles of an earlier root are stale.
    uint64_t epoch() const;
    // The time of the file's last change, reported as every key's last write time.
    FILETIME stamp() const;
    // Writes the changed tree to the file (kChange only). On failure the copy is dropped
    // and re-read by the next session, so it never differs from the file.
    LONG commit();

  private:
    std::unique_lock<std::mutex> lock_;
    Mode mode_;
    bool file_locked_ = false;
    LONG status_ = ERROR_SUCCESS;
};

} // namespace winsim::registry
