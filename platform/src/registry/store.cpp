// Every process keeps a copy of the registry file and re-reads it only when the file has
// changed. A change runs under an flock on "registry.lock": re-read if needed, change, write
// a new file and rename it into place, so readers (who take no file lock) always see a whole
// file and two writers never lose each other's values.
//
// "Changed" is told by the file's inode, size, mtime and ctime, and by a generation counter
// in the lock file that every writer bumps: inode numbers are reused and timestamps are
// coarse, so two quick writes of equal size could otherwise look like one file.
#include "platform/src/registry/store.h"

#include "platform/src/core/machine_root.h"
#include "platform/src/registry/registry.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winsim::registry {

namespace {

constexpr const char* kFileName = "registry.reg";
constexpr const char* kLockName = "registry.lock";

struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static FileId of(const struct stat& st) {
        return FileId{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileId& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct State {
    std::mutex mu;
    std::string env; // WINSIM_ROOT when root was found
    std::string root;
    std::string file;
    uint64_t epoch = 0;
    int lock_fd = -1;
    uint64_t* generation = nullptr; // mapped from the lock file, shared by all processes
    bool loaded = false;
    FileId id;
    uint64_t generation_seen = 0;
    LONG failure = ERROR_SUCCESS;
    FILETIME stamp{};
    Tree tree;
};

State& state() {
    static State* s = new State; // outlives static destructors of other areas
    return *s;
}

uint64_t load_generation(const State& s) {
    return std::atomic_ref<uint64_t>(*s.generation).load(std::memory_order_acquire);
}

FILETIME filetime_of(const timespec& t) {
    // FILETIME counts 100 ns intervals from 1601-01-01.
    uint64_t v = (static_cast<uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull +
                 static_cast<uint64_t>(t.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

void report(const std::string& what) {
    std::fprintf(stderr, "registry: %s\n", what.c_str());
}

void close_root(State& s) {
    if (s.generation)
        munmap(s.generation, sizeof(uint64_t));
    if (s.lock_fd >= 0)
        close(s.lock_fd);
    s.generation = nullptr;
    s.lock_fd = -1;
    s.loaded = false;
    s.tree = Tree();
}

LONG open_root(State& s) {
    // machine_root() creates the folder each time; while WINSIM_ROOT is what it was, the
    // root is the one already open, and a value read costs one stat of the file only.
    const char* env = std::getenv("WINSIM_ROOT");
    std::string env_now = env ? env : "";
    if (s.lock_fd >= 0 && env_now == s.env)
        return ERROR_SUCCESS;
    s.env = env_now;
    std::string root = machine_root();
    if (root != s.root || s.lock_fd < 0) {
        close_root(s);
        s.root = root;
        s.file = root + "/" + kFileName;
        ++s.epoch;
        std::string lock = root + "/" + kLockName;
        int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 ||
            (st.st_size < static_cast<off_t>(sizeof(uint64_t)) &&
             ftruncate(fd, sizeof(uint64_t)) != 0)) {
            report("cannot open " + lock + ": " + std::strerror(errno));
            if (fd >= 0)
                close(fd);
            return ERROR_REGISTRY_IO_FAILED;
        }
        void* map = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            report("cannot map " + lock + ": " + std::strerror(errno));
            close(fd);
            return ERROR_REGISTRY_IO_FAILED;
        }
        s.lock_fd = fd;
        s.generation = static_cast<uint64_t*>(map);
    }
    return ERROR_SUCCESS;
}

// Reads the file unless the copy is already that of the file as it is now.
LONG refresh(State& s) {
    uint64_t generation = load_generation(s);
    struct stat st {};
    FileId now;
    if (stat(s.file.c_str(), &st) == 0) {
        now = FileId::of(st);
    } else if (errno != ENOENT) {
        report("cannot read " + s.file + ": " + std::strerror(errno));
        return ERROR_REGISTRY_IO_FAILED;
    }
    if (s.loaded && now == s.id && generation == s.generation_seen)
        return s.failure;

    Tree fresh;
    s.failure = ERROR_SUCCESS;
    if (now.exists) {
        int fd = open(s.file.c_str(), O_RDONLY | O_CLOEXEC);
        std::string bytes;
        bool ok = fd >= 0 && fstat(fd, &st) == 0;
        if (ok) {
            bytes.resize(static_cast<size_t>(st.st_size));
            size_t got = 0;
            while (ok && got < bytes.size()) {
                ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
                if (n < 0 && errno == EINTR)
                    continue;
                ok = n > 0;
                if (ok)
                    got += static_cast<size_t>(n);
            }
            now = FileId::of(st);
        }
        int err = errno;
        if (fd >= 0)
            close(fd);
        if (!ok) {
            report("cannot read " + s.file + ": " + std::strerror(err));
            return ERROR_REGISTRY_IO_FAILED;
        }
        if (auto perr = parse_reg_text(bytes, fresh)) {
            // Reported once per version of the file; the file is left as it is.
            report(s.file + ":" + std::to_string(perr->line) + ": " + perr->message +
                   "; the registry is unusable until the file is repaired or removed");
            fresh = Tree();
            s.failure = ERROR_REGISTRY_CORRUPT;
        }
        s.stamp = filetime_of(st.st_mtim);
    }
    for (int r = 0; r < kRootCount; ++r)
        carry_ids(s.tree.roots[r], fresh.roots[r]);
    s.tree = std::move(fresh);
    s.id = now;
    s.generation_seen = generation;
    s.loaded = true;
    return s.failure;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string registry_file() {
    return machine_root() + "/" + kFileName;
}

Session::Session(Mode mode) : lock_(state().mu), mode_(mode) {
    State& s = state();
    status_ = open_root(s);
    if (status_ != ERROR_SUCCESS)
        return;
    if (mode == kChange) {
        while (flock(s.lock_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                report("cannot lock " + s.root + "/" + kLockName + ": " + std::strerror(errno));
                status_ = ERROR_REGISTRY_IO_FAILED;
                return;
            }
        }
        file_locked_ = true;
    }
    status_ = refresh(s);
}

Session::~Session() {
    if (file_locked_)
        flock(state().lock_fd, LOCK_UN);
}

Tree& Session::tree() {
    return state().tree;
}

uint64_t Session::epoch() const {
    return state().epoch;
}

FILETIME Session::stamp() const {
    return state().stamp;
}

LONG Session::commit() {
    State& s = state();
    if (mode_ != kChange || !file_locked_ || status_ != ERROR_SUCCESS)
        return ERROR_INVALID_FUNCTION;
    std::string text = write_reg_text(s.tree);
    std::string tmp = s.file + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && write_all(fd, text);
    int err = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), s.file.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        report("cannot write " + s.file + ": " + std::strerror(err));
        s.loaded = false;
        return ERROR_REGISTRY_IO_FAILED;
    }
    uint64_t generation =
        std::atomic_ref<uint64_t>(*s.generation).fetch_add(1, std::memory_order_acq_rel) + 1;
    struct stat st {};
    if (stat(s.file.c_str(), &st) == 0) {
        s.id = FileId::of(st);
        s.stamp = filetime_of(st.st_mtim);
        s.generation_seen = generation;
    } else {
        s.loaded = false;
    }
    return ERROR_SUCCESS;
}

} // namespace winsim::registry
