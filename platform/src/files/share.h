// Share modes between the openers of one file, in every process of the machine. Each
// open records what it uses and what it denies as OFD read locks on bytes far past any
// real data, so the record goes with the open file description, also when a process
// dies; checks of all processes are serialised by a lock file in the machine root.
// Internal.
#pragma once

#include <string>

namespace winsim {

// Rights, with the bit values of FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE.
constexpr unsigned kRightRead = 1, kRightWrite = 2, kRightDelete = 4;

// Holds the machine's share lock while it lives.
class ShareGuard {
  public:
    ShareGuard();
    ~ShareGuard();
    ShareGuard(const ShareGuard&) = delete;
    ShareGuard& operator=(const ShareGuard&) = delete;

  private:
    int fd_;
};

// With the guard held: checks an open of fd that uses `rights` and lets others share
// `share` against the other opens of the file, and records it. False on a sharing
// violation. An open that uses none of the rights is neither checked nor recorded, as on
// Windows; an fd that cannot carry read locks (opened write-only) is checked but not
// recorded.
bool share_open(int fd, unsigned rights, unsigned share);

// With the guard held: true when no open of the file held by fd denies `rights`.
bool share_allows(int fd, unsigned rights);

} // namespace winsim
