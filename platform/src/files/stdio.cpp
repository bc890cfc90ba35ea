// The C runtime's _fsopen for Windows paths. Binary streams are plain stdio streams on the
// file; text streams go through a cookie that writes "\n" as CR LF and reads CR LF back
// as "\n", with positions (ftell, fseek) in bytes of the file as on Windows.
#include "platform/src/core/utf.h"
#include "platform/src/files/file.h"
#include "platform/src/files/paths.h"
#include "platform/src/files/share.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace winsim;

namespace {

// glibc asks a cookie stream for its position (ftell) as the cookie's position minus the
// bytes it holds unread. A chunk handed to glibc is therefore either a run of bytes that
// are in the file as they are, or the single "\n" of one CR LF, so that subtraction
// lands on a byte offset of the file.
struct TextStream {
    int fd = -1;
    bool append = false;
    off64_t pos = 0; // offset of the next byte in the file
    std::vector<char> cache = std::vector<char>(65536);
    off64_t cache_at = 0;
    size_t cache_len = 0;

    // Makes the cache hold the bytes from pos on (at least two when the file has them).
    bool fill() {
        if (pos >= cache_at && pos + 2 <= cache_at + static_cast<off64_t>(cache_len))
            return true;
        ssize_t n;
        do
            n = pread(fd, cache.data(), cache.size(), pos);
        while (n < 0 && errno == EINTR);
        cache_at = pos;
        cache_len = n > 0 ? static_cast<size_t>(n) : 0;
        return n >= 0;
    }
};

ssize_t text_read(void* cookie, char* buf, size_t size) {
    auto* s = static_cast<TextStream*>(cookie);
    if (size == 0)
        return 0;
    if (!s->fill())
        return -1;
    size_t i = static_cast<size_t>(s->pos - s->cache_at);
    if (i >= s->cache_len)
        return 0;
    const char* c = s->cache.data();
    if (c[i] == '\r') {
        if (i + 1 < s->cache_len && c[i + 1] == '\n') {
            buf[0] = '\n';
            s->pos += 2;
        } else {
            buf[0] = '\r'; // a CR on its own stays
            s->pos += 1;
        }
        return 1;
    }
    size_t avail = std::min(size, s->cache_len - i);
    const void* cr = std::memchr(c + i, '\r', avail);
    size_t n = cr ? static_cast<size_t>(static_cast<const char*>(cr) - (c + i)) : avail;
    std::memcpy(buf, c + i, n);
    s->pos += static_cast<off64_t>(n);
    return static_cast<ssize_t>(n);
}

ssize_t text_write(void* cookie, const char* buf, size_t size) {
    auto* s = static_cast<TextStream*>(cookie);
    std::string out;
    out.reserve(size + size / 8);
    for (const char* p = buf; p < buf + size;) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', buf + size - p));
        const char* end = nl ? nl : buf + size;
        out.append(p, end);
        if (nl)
            out.append("\r\n");
        p = nl ? nl + 1 : end;
    }
    s->cache_len = 0;
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = s->append ? write(s->fd, out.data() + done, out.size() - done)
                              : pwrite(s->fd, out.data() + done, out.size() - done,
                                       s->pos + static_cast<off64_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    if (s->append)
        s->pos = lseek(s->fd, 0, SEEK_CUR);
    else
        s->pos += static_cast<off64_t>(out.size());
    return static_cast<ssize_t>(size);
}

int text_seek(void* cookie, off64_t* offset, int whence) {
    auto* s = static_cast<TextStream*>(cookie);
    off64_t base;
    if (whence == SEEK_SET) {
        base = 0;
    } else if (whence == SEEK_CUR) {
        base = s->pos;
    } else if (whence == SEEK_END) {
        struct stat st;
        if (fstat(s->fd, &st) != 0)
            return -1;
        base = st.st_size;
    } else {
        errno = EINVAL;
        return -1;
    }
    if (base + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    s->pos = base + *offset;
    *offset = s->pos;
    if (whence != SEEK_CUR || s->pos != base)
        s->cache_len = 0; // a repositioned stream sees what others wrote meanwhile
    return 0;
}

int text_close(void* cookie) {
    auto* s = static_cast<TextStream*>(cookie);
    int r = close(s->fd);
    delete s;
    return r;
}

int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_FILE_EXISTS:
        return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_DISK_FULL:
        return ENOSPC;
    default:
        return EINVAL;
    }
}

FILE* fail(int err) {
    errno = err;
    return nullptr;
}

} // namespace

FILE* _fsopen(const char* filename, const char* mode, int shflag) {
    if (!filename || !mode)
        return fail(EINVAL);
    HostOpen how;
    std::string glibc_mode;
    switch (mode[0]) {
    case 'r':
        how.disposition = OPEN_EXISTING;
        how.rights = kRightRead;
        break;
    case 'w':
        how.disposition = CREATE_ALWAYS;
        how.rights = kRightWrite;
        break;
    case 'a':
        how.disposition = OPEN_ALWAYS;
        how.rights = kRightWrite;
        how.append = true;
        break;
    default:
        return fail(EINVAL);
    }
    glibc_mode.push_back(mode[0]);
    bool text = true;
    for (const char* m = mode + 1; *m; ++m) {
        if (*m == '+') {
            how.rights = kRightRead | kRightWrite;
            glibc_mode.push_back('+');
        } else if (*m == 'b') {
            text = false;
        } else if (*m == 't') {
            text = true;
        } else if (*m != 'c' && *m != 'n' && *m != 'N') {
            return fail(EINVAL); // temporary, delete-on-close, encodings: not provided
        }
    }
    switch (shflag) {
    case _SH_DENYRW:
        how.share = 0;
        break;
    case _SH_DENYWR:
        how.share = FILE_SHARE_READ;
        break;
    case _SH_DENYRD:
        how.share = FILE_SHARE_WRITE;
        break;
    case _SH_DENYNO:
        how.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        break;
    default:
        return fail(EINVAL);
    }
    MappedPath path;
    DWORD error = 0;
    if (!map_path_narrow(filename, &path, &error)) {
        SetLastError(error);
        return fail(errno_of(error));
    }
    bool existed = false;
    int fd = open_host_file(path.host, how, &existed, &error);
    if (fd < 0) {
        SetLastError(error);
        return fail(errno_of(error));
    }
    if (!text) {
        FILE* f = fdopen(fd, glibc_mode.c_str());
        if (!f) {
            int err = errno;
            close(fd);
            return fail(err);
        }
        return f;
    }
    auto* s = new TextStream;
    s->fd = fd;
    s->append = how.append;
    FILE* f = fopencookie(s, glibc_mode.c_str(), {text_read, text_write, text_seek, text_close});
    if (!f) {
        int err = errno;
        text_close(s);
        return fail(err);
    }
    // Line buffered: written data is flushed at each "\n", so what glibc holds unwritten
    // has no line break and counts in ftell as many bytes as it will take in the file.
    setvbuf(f, nullptr, _IOLBF, BUFSIZ);
    return f;
}

FILE* _wfsopen(const WCHAR* filename, const WCHAR* mode, int shflag) {
    if (!filename || !mode)
        return fail(EINVAL);
    return _fsopen(narrow(filename).c_str(), narrow(mode).c_str(), shflag);
}

int _fileno(FILE* stream) {
    return fileno(stream);
}

int _isatty(int fd) {
    return isatty(fd);
}
