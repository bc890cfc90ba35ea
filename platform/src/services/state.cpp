// The runtime files of services in the machine root and the sockets between the manager's
// callers and a service's dispatcher.
#include "platform/src/services/scm.h"

#include "platform/src/core/machine_root.h"
#include "platform/src/core/utf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace winsim::services {

std::string service_file(const std::u16string& name, const char* suffix) {
    return root_path("services/" + utf16_to_utf8(name) + suffix);
}

std::string socket_file(const std::u16string& name) {
    // FNV-1a of the name: a socket path has room for about 100 bytes, a name for 256
    // characters.
    uint64_t h = 0xcbf29ce484222325ull;
    for (char16_t c : name) {
        h = (h ^ (c & 0xff)) * 0x100000001b3ull;
        h = (h ^ (c >> 8)) * 0x100000001b3ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return root_path(std::string("services/") + hex + ".sock");
}

FileLock::FileLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0)
        close(fd_);
}

FileLock database_lock() {
    return FileLock(root_path("services/database.lock"));
}

bool read_status(const std::u16string& name, StatusRecord* out) {
    FILE* f = std::fopen(service_file(name, ".status").c_str(), "re");
    if (!f)
        return false;
    StatusRecord r;
    SERVICE_STATUS& s = r.status;
    unsigned v[8];
    int n = std::fscanf(f,
                        "pid %u\ntype %x\nstate %u\naccepted %x\nexit %u\nspecific %u\n"
                        "checkpoint %u\nwaithint %u\n",
                        &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
    std::fclose(f);
    if (n != 8)
        return false;
    r.pid = v[0];
    s.dwServiceType = v[1];
    s.dwCurrentState = v[2];
    s.dwControlsAccepted = v[3];
    s.dwWin32ExitCode = v[4];
    s.dwServiceSpecificExitCode = v[5];
    s.dwCheckPoint = v[6];
    s.dwWaitHint = v[7];
    *out = r;
    return true;
}

bool write_status(const std::u16string& name, const StatusRecord& r) {
    // Written whole and renamed into place, so a reader in another process never sees half
    // a record.
    std::string path = service_file(name, ".status");
    std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "we");
    if (!f)
        return false;
    const SERVICE_STATUS& s = r.status;
    std::fprintf(f,
                 "pid %u\ntype %x\nstate %u\naccepted %x\nexit %u\nspecific %u\ncheckpoint "
                 "%u\nwaithint %u\n",
                 r.pid, s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                 s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint);
    bool ok = std::fclose(f) == 0;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void remove_runtime_files(const std::u16string& name) {
    // The live file stays: a starter may hold it open, and a lock on an unlinked file would
    // guard nothing. The output stays for people to read.
    unlink(service_file(name, ".status").c_str());
    unlink(socket_file(name).c_str());
}

namespace {

struct flock whole_file(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

} // namespace

// Open-file-description locks: inherited by the service process through fork and exec,
// released by the kernel when the last descriptor goes, whatever way the process ends, and
// testable from any process (F_OFD_GETLK) without taking them.
int take_live_lock(const std::u16string& name, DWORD* error) {
    int fd = open(service_file(name, ".live").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = ERROR_ACCESS_DENIED;
        return -1;
    }
    struct flock fl = whole_file(F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        *error = (errno == EAGAIN || errno == EACCES) ? ERROR_SERVICE_ALREADY_RUNNING
                                                      : ERROR_ACCESS_DENIED;
        close(fd);
        return -1;
    }
    return fd;
}

bool service_alive(const std::u16string& name) {
    int fd = open(service_file(name, ".live").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock fl = whole_file(F_WRLCK);
    bool alive = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return alive;
}

SERVICE_STATUS_PROCESS current_status(const std::u16string& name) {
    SERVICE_STATUS_PROCESS p{};
    StatusRecord r;
    bool have = read_status(name, &r);
    // Liveness after the record: a service that reports and exits in between is seen as
    // gone, never as running.
    bool alive = service_alive(name);
    // A service that wrote its last record and ended between the two looks is judged by
    // that record: once gone it writes no more.
    if (!alive) {
        StatusRecord last;
        if (read_status(name, &last)) {
            r = last;
            have = true;
        }
    }
    if (have) {
        const SERVICE_STATUS& s = r.status;
        p.dwServiceType = s.dwServiceType;
        p.dwCurrentState = s.dwCurrentState;
        p.dwControlsAccepted = s.dwControlsAccepted;
        p.dwWin32ExitCode = s.dwWin32ExitCode;
        p.dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
        p.dwCheckPoint = s.dwCheckPoint;
        p.dwWaitHint = s.dwWaitHint;
        p.dwProcessId = r.pid;
    } else {
        // A starter holds the lock for a moment before it writes the first record.
        p.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        p.dwCurrentState = alive ? SERVICE_START_PENDING : SERVICE_STOPPED;
        p.dwWin32ExitCode = alive ? NO_ERROR : ERROR_SERVICE_NEVER_STARTED;
    }
    // A stopped service has no process, also in the moment its dispatcher takes to return.
    if (p.dwCurrentState == SERVICE_STOPPED)
        p.dwProcessId = 0;
    if (!alive) {
        if (p.dwCurrentState != SERVICE_STOPPED) {
            p.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
            p.dwServiceSpecificExitCode = 0;
        }
        p.dwCurrentState = SERVICE_STOPPED;
        p.dwControlsAccepted = 0;
        p.dwCheckPoint = 0;
        p.dwWaitHint = 0;
        p.dwProcessId = 0;
    }
    return p;
}

namespace {

// Socket paths longer than sun_path are reached through the folder's descriptor.
class Address {
  public:
    explicit Address(const std::string& path) {
        std::string use = path;
        if (path.size() >= sizeof(addr_.sun_path)) {
            size_t slash = path.rfind('/');
            dir_ = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            use = "/proc/self/fd/" + std::to_string(dir_) + path.substr(slash);
        }
        addr_.sun_family = AF_UNIX;
        ok_ = use.size() < sizeof(addr_.sun_path);
        if (ok_)
            std::memcpy(addr_.sun_path, use.c_str(), use.size() + 1);
    }
    ~Address() {
        if (dir_ >= 0)
            close(dir_);
    }
    bool ok() const { return ok_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t size() const { return sizeof addr_; }

  private:
    sockaddr_un addr_{};
    int dir_ = -1;
    bool ok_ = false;
};

} // namespace

int connect_socket(const std::string& path) {
    Address a(path);
    if (!a.ok()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, a.get(), a.size()) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int listen_socket(const std::string& path) {
    Address a(path);
    if (!a.ok()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(path.c_str());
    if (bind(fd, a.get(), a.size()) != 0 || listen(fd, 16) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool send_msg(int fd, const void* data, size_t len) {
    for (;;) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<size_t>(n) == len;
        if (errno != EINTR)
            return false;
    }
}

ssize_t recv_msg(int fd, void* data, size_t len, int timeout_ms) {
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    int64_t end_ms = end.tv_sec * 1000ll + end.tv_nsec / 1000000 + timeout_ms;
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t left = end_ms - (now.tv_sec * 1000ll + now.tv_nsec / 1000000);
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        ssize_t n = recv(fd, data, len, MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno != EINTR && errno != EAGAIN)
            return -1;
    }
}

} // namespace winsim::services
