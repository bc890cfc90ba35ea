/*
 * Share modes are enforced with shared locks that mark the rights an open uses and the rights it
 * denies. share_open looks for conflicts in both directions before it records anything, so a
 * refused open leaves no marks. Checking and recording are separate steps, so callers must hold a
 * ShareGuard across both.
 */
#include "platform/src/files/share.h"

#include "platform/src/core/machine_root.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace winsim {
namespace {

// Byte kBase + r says "uses right r", kBase + 3 + r "denies right r" (r = 0 read,
// 1 write, 2 delete).
constexpr off_t kBase = INT64_MAX - 64;

bool held_by_other(int fd, off_t byte) {
    struct flock fl = {};
    // A write lock conflicts with the read locks of other opens but not with those of fd's own
    // description, so an open never blocks itself.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return false; // a file system without locks: nothing can be enforced
    return fl.l_type != F_UNLCK;
}

void take(int fd, off_t byte) {
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    fcntl(fd, F_OFD_SETLK, &fl);
}

} // namespace

ShareGuard::ShareGuard() {
    fd_ = open(root_path("share.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0)
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
}

ShareGuard::~ShareGuard() {
    if (fd_ >= 0)
        close(fd_); // releases the flock
}

bool share_allows(int fd, unsigned rights) {
    for (unsigned r = 0; r < 3; ++r)
        if ((rights & (1u << r)) && held_by_other(fd, kBase + 3 + r))
            return false;
    return true;
}

bool share_open(int fd, unsigned rights, unsigned share) {
    rights &= 7;
    if (rights == 0)
        return true;
    if (!share_allows(fd, rights))
        return false;
    // The reverse direction: an open without FILE_SHARE_WRITE fails if another one already uses
    // write.
    for (unsigned r = 0; r < 3; ++r)
        if (!(share & (1u << r)) && held_by_other(fd, kBase + r))
            return false;
    int mode = fcntl(fd, F_GETFL);
    if (mode < 0 || (mode & O_ACCMODE) == O_WRONLY)
        return true;
    for (unsigned r = 0; r < 3; ++r) {
        if (rights & (1u << r))
            take(fd, kBase + r);
        if (!(share & (1u << r)))
            take(fd, kBase + 3 + r);
    }
    return true;
}

} // namespace winsim
