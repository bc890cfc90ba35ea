// CreateFileW on plain files and devices, and the calls on the handles it returns.
#include "platform/src/files/file.h"

#include "platform/src/core/handles.h"
#include "platform/src/files/devices.h"
#include "platform/src/files/paths.h"
#include "platform/src/files/share.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace winsim {
namespace {

constexpr DWORD kErrorNegativeSeek = 131;
constexpr ULONG_PTR kStatusEndOfFile = 0xC0000011;

// GENERIC_ALL sits in both masks, so a handle opened with it passes the checks in read() and
// write() alike. FILE_APPEND_DATA alone counts as write access, which write() then narrows to the
// end of the file.
constexpr DWORD kReadAccess = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteAccess = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr DWORD kSupportedFlags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_RANDOM_ACCESS |
                                  FILE_FLAG_SEQUENTIAL_SCAN | 0xFFFF; // and the attributes

// A signal that interrupts open() is not a failure, so EINTR repeats the call; any other errno is
// left for the caller. mode matters just when flags contain O_CREAT.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do
        fd = open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A plain file behind a handle. The descriptor's own offset serves as the Win32 file pointer,
// while transfers use explicit offsets through pread and pwrite and move the pointer afterwards.
class File : public Object {
  public:
    // Takes ownership of fd: the destructor closes it, so the creator must not.
    File(int fd, DWORD access) : Object(Kind::File), fd_(fd), access_(access) {}
    ~File() override { close(fd_); }

    BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
        if (!(access_ & kReadAccess))
            return fail(ERROR_ACCESS_DENIED);
        std::lock_guard<std::mutex> g(lock_);
        // An OVERLAPPED supplies the position, otherwise the current pointer does. With 1000 bytes
        // in the file, 100 bytes asked at offset 950 give n = 50 and TRUE, and the same request at
        // 1000 gives n = 0 and ERROR_HANDLE_EOF.
        off_t at = ov ? offset_of(ov) : lseek(fd_, 0, SEEK_CUR);
        ssize_t n = transfer(buffer, size, at, false);
        if (n < 0)
            return fail(error_from_errno(errno, {}));
        // pread leaves the descriptor's offset alone, so the pointer is moved here, also after a
        // read with an explicit offset. The next plain read continues from there.
        lseek(fd_, at + n, SEEK_SET);
        if (done)
            *done = static_cast<DWORD>(n);
        if (ov) {
            ov->InternalHigh = static_cast<ULONG_PTR>(n);
            // A read with an offset at or past the end fails; a plain one returns 0 bytes.
            if (n == 0 && size > 0) {
                ov->Internal = kStatusEndOfFile;
                return fail(ERROR_HANDLE_EOF);
            }
            ov->Internal = 0;
        }
        return TRUE;
    }

    BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
        if (!(access_ & kWriteAccess))
            return fail(ERROR_ACCESS_DENIED);
        std::lock_guard<std::mutex> g(lock_);
        // Append access without general write access forces each write to the end, whatever offset
        // the caller gave. An OVERLAPPED with both offset halves 0xFFFFFFFF asks for the same on a
        // single write.
        bool append_only = !(access_ & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA));
        off_t at;
        if (append_only || (ov && ov->Offset == 0xFFFFFFFF && ov->OffsetHigh == 0xFFFFFFFF))
            at = lseek(fd_, 0, SEEK_END);
        else
            at = ov ? offset_of(ov) : lseek(fd_, 0, SEEK_CUR);
        ssize_t n = transfer(const_cast<void*>(buffer), size, at, true);
        if (n < 0)
            return fail(error_from_errno(errno, {}));
        lseek(fd_, at + n, SEEK_SET);
        if (done)
            *done = static_cast<DWORD>(n);
        if (ov) {
            ov->Internal = 0;
            ov->InternalHigh = static_cast<ULONG_PTR>(n);
        }
        return TRUE;
    }

    BOOL flush() {
        if (!(access_ & kWriteAccess))
            return fail(ERROR_ACCESS_DENIED);
        // Runs without lock_, since it neither reads nor moves the file pointer.
        if (fdatasync(fd_) != 0)
            return fail(error_from_errno(errno, {}));
        return TRUE;
    }

    // Moves the file pointer; false with the error set.
    bool seek(LONGLONG distance, DWORD method, LONGLONG* result, bool fits_32_bits) {
        // Held from reading the base to setting the new position, so a concurrent read or write
        // cannot move the pointer in between and spoil a FILE_CURRENT seek.
        std::lock_guard<std::mutex> g(lock_);
        off_t base;
        if (method == FILE_BEGIN)
            base = 0;
        else if (method == FILE_CURRENT)
            base = lseek(fd_, 0, SEEK_CUR);
        else if (method == FILE_END)
            base = size_locked();
        else
            return fail(ERROR_INVALID_PARAMETER);
        // Covers both lseek and size_locked(), which return -1 with errno set.
        if (base < 0)
            return fail(error_from_errno(errno, {}));
        LONGLONG target = base + distance;
        if (target < 0)
            return fail(kErrorNegativeSeek);
        // A caller with no room for the high half cannot be told a position above 0xFFFFFFFF. The
        // check comes before lseek, so a refused seek leaves the pointer where it was.
        if (fits_32_bits && target > 0xFFFFFFFFLL)
            return fail(ERROR_INVALID_PARAMETER);
        if (lseek(fd_, target, SEEK_SET) < 0)
            return fail(error_from_errno(errno, {}));
        *result = target;
        return true;
    }

    bool size(LONGLONG* out) {
        struct stat st;
        if (fstat(fd_, &st) != 0)
            return fail(error_from_errno(errno, {}));
        *out = st.st_size;
        return true;
    }

  private:
    static BOOL fail(DWORD error) {
        SetLastError(error);
        return FALSE;
    }

    // Widens the high half before shifting, as a 32-bit value cannot be shifted by 32. OffsetHigh
    // 1 with Offset 0x10 gives 0x100000010.
    static off_t offset_of(const OVERLAPPED* ov) {
        return static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) |
                                  ov->Offset);
    }

    // Takes no lock itself: seek() calls it with lock_ held, and std::mutex must not be locked
    // twice by one thread.
    off_t size_locked() {
        struct stat st;
        return fstat(fd_, &st) == 0 ? st.st_size : -1;
    }

    // Repeats until size bytes are moved, the end is reached or an error occurs, because one pread
    // or pwrite may move fewer than asked. An error after some progress reports the bytes moved so
    // far; -1 means that nothing was moved and errno tells why.
    ssize_t transfer(void* buffer, DWORD size, off_t at, bool writing) {
        auto* p = static_cast<char*>(buffer);
        size_t total = 0;
        while (total < size) {
            ssize_t n = writing ? pwrite(fd_, p + total, size - total, at + total)
                                : pread(fd_, p + total, size - total, at + total);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return total > 0 ? static_cast<ssize_t>(total) : -1;
            if (n == 0)
                break;
            total += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(total);
    }

    int fd_;
    // The access bits the caller asked for. They are checked on each transfer because the
    // descriptor can allow more: a write-only open is first tried as O_RDWR.
    DWORD access_;
    // Makes finding the position, transferring and moving the pointer one step for threads that
    // share the handle.
    std::mutex lock_;
};

// Returns a shared reference, so the object outlives the call even if another thread closes the
// handle meanwhile.
std::shared_ptr<Object> io_object(HANDLE h) {
    return lookup_handle(h).obj;
}

// Each && stops at the first mismatch, so a short name is not read beyond its terminating zero.
// Either slash is accepted: "//./COM1" matches too.
bool is_device_path(const WCHAR* name) {
    return (name[0] == u'\\' || name[0] == u'/') && (name[1] == u'\\' || name[1] == u'/') &&
           name[2] == u'.' && (name[3] == u'\\' || name[3] == u'/');
}

} // namespace

// Returns a descriptor the caller must close, or -1 with *error set. *existed tells whether the
// file was there before, which decides on truncation here and on the last error in CreateFileW.
int open_host_file(const std::string& host, const HostOpen& how, bool* existed, DWORD* error) {
    ShareGuard guard;
    bool writing = (how.rights & kRightWrite) != 0;
    int base = O_CLOEXEC | O_NOCTTY | (how.append ? O_APPEND : 0);
    // Read-write where the file allows it, so that the open can carry the read locks of
    // the share check; an open for attributes only needs no read permission.
    std::vector<int> modes;
    if (writing)
        modes = {O_RDWR, O_WRONLY};
    else if (how.query_only)
        modes = {O_RDONLY, O_PATH};
    else
        modes = {O_RDONLY};
    bool creates = how.disposition == CREATE_NEW || how.disposition == CREATE_ALWAYS ||
                   how.disposition == OPEN_ALWAYS;
    int fd = -1;
    int err = 0;
    // Opening and creating are separate steps, so another process can create or delete the file
    // between them. Each round starts again with a plain open; the limit stops an endless race.
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        *existed = true;
        for (int m : modes) {
            // The next mode is tried just for EACCES and ETXTBSY; an error such as ENOENT would be
            // the same in any mode.
            fd = open_retrying(host.c_str(), base | m);
            err = errno;
            if (fd >= 0 || (err != EACCES && err != ETXTBSY))
                break;
        }
        if (fd >= 0 && how.disposition == CREATE_NEW) {
            close(fd);
            *error = ERROR_FILE_EXISTS;
            return -1;
        }
        if (fd >= 0 || err != ENOENT || !creates)
            break;
        *existed = false;
        // O_EXCL ensures that success means this call made the file, so *existed = false holds.
        fd = open_retrying(host.c_str(), base | modes[0] | O_CREAT | O_EXCL, 0666);
        err = errno;
        // Made by someone else in between: open it as an existing file.
        if (fd < 0 && (err != EEXIST || how.disposition == CREATE_NEW))
            break;
    }
    if (fd < 0) {
        *error = error_from_errno(err, host);
        return -1;
    }
    struct stat st;
    // A read-only open() succeeds on a directory, so directories have to be turned away here.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        *error = ERROR_ACCESS_DENIED;
        return -1;
    }
    if (!share_open(fd, how.rights, how.share)) {
        close(fd);
        *error = ERROR_SHARING_VIOLATION;
        return -1;
    }
    // Truncation waits until the share check has passed; with O_TRUNC in the open, a refused
    // caller would already have emptied the file.
    if (*existed && (how.disposition == CREATE_ALWAYS || how.disposition == TRUNCATE_EXISTING) &&
        ftruncate(fd, 0) != 0) {
        *error = error_from_errno(errno, host);
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace winsim

using namespace winsim;

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD flags, HANDLE) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
        (disposition == TRUNCATE_EXISTING && !(access & (GENERIC_WRITE | GENERIC_ALL)))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Tested before the flag check, so a device opener receives the flags unfiltered. The name
    // loses its four-character prefix.
    if (is_device_path(name)) {
        DeviceOpen request;
        request.name = name + 4;
        request.access = access;
        request.share = share;
        request.disposition = disposition;
        request.flags = flags;
        return open_device(request);
    }
    if (flags & ~kSupportedFlags) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return INVALID_HANDLE_VALUE;
    }
    MappedPath path;
    DWORD error = 0;
    if (!map_path(name, &path, &error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    HostOpen how;
    if (access & kReadAccess)
        how.rights |= kRightRead;
    if (access & kWriteAccess)
        how.rights |= kRightWrite;
    if (access & (DELETE | GENERIC_ALL))
        how.rights |= kRightDelete;
    how.share = share & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    how.disposition = disposition;
    how.append =
        (access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA));
    // True for an access of 0 or DELETE alone, for example; the open may then fall back to O_PATH.
    how.query_only = !(access & (kReadAccess | kWriteAccess));
    bool existed = false;
    int fd = open_host_file(path.host, how, &existed, &error);
    if (fd < 0) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // From here the File owns fd, so the failure path below needs no close().
    HANDLE h = insert_handle(std::make_shared<File>(fd, access), access);
    if (!h)
        return INVALID_HANDLE_VALUE;
    // A successful open sets the last error too: callers of CREATE_ALWAYS and OPEN_ALWAYS read it
    // to learn whether the file was already there.
    SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return h;
}

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED ov) {
    // Cleared first, so that a call failing early reports 0 bytes.
    if (done)
        *done = 0;
    auto io = io_object(h);
    if (!io)
        return FALSE;
    return io->read(buffer, size, done, ov);
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED ov) {
    if (done)
        *done = 0;
    auto io = io_object(h);
    if (!io)
        return FALSE;
    return io->write(buffer, size, done, ov);
}

BOOL FlushFileBuffers(HANDLE h) {
    auto obj = io_object(h);
    if (!obj)
        return FALSE;
    switch (obj->kind()) {
    case Kind::File:
        return std::static_pointer_cast<File>(obj)->flush();
    case Kind::Pipe:
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED); // waiting for the reader is not provided
        return FALSE;
    case Kind::Device:
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    default:
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
}

BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, LPOVERLAPPED ov) {
    if (returned)
        *returned = 0;
    auto io = io_object(h);
    if (!io)
        return FALSE;
    return io->device_io_control(code, in, in_size, out, out_size, returned, ov);
}

DWORD SetFilePointer(HANDLE h, LONG distance, PLONG distance_high, DWORD method) {
    auto file = lookup_as<File>(h, Kind::File);
    if (!file)
        return INVALID_SET_FILE_POINTER;
    // With a high half, both parts pass through uint32_t, so the sign of the low part does not
    // spill into the upper bits: high -1 and low -10 combine to -10. Without one, distance is
    // sign-extended.
    LONGLONG d = distance_high
                     ? static_cast<LONGLONG>(
                           (static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                           static_cast<uint32_t>(distance))
                     : static_cast<LONGLONG>(distance);
    LONGLONG result = 0;
    if (!file->seek(d, method, &result, distance_high == nullptr))
        return INVALID_SET_FILE_POINTER;
    if (distance_high)
        *distance_high = static_cast<LONG>(static_cast<uint64_t>(result) >> 32);
    // 0xFFFFFFFF can be a valid low half as well as INVALID_SET_FILE_POINTER; the cleared last
    // error lets the caller tell them apart.
    SetLastError(NO_ERROR);
    return static_cast<DWORD>(result);
}

BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER new_pointer, DWORD method) {
    auto file = lookup_as<File>(h, Kind::File);
    if (!file)
        return FALSE;
    LONGLONG result = 0;
    if (!file->seek(distance.QuadPart, method, &result, false))
        return FALSE;
    if (new_pointer)
        new_pointer->QuadPart = result;
    return TRUE;
}

DWORD GetFileSize(HANDLE h, LPDWORD high) {
    auto file = lookup_as<File>(h, Kind::File);
    LONGLONG size = 0;
    if (!file || !file->size(&size))
        return INVALID_FILE_SIZE;
    // A size of 0x140000000 is returned as high 1 and low 0x40000000; without high, the caller
    // gets just the low half.
    if (high)
        *high = static_cast<DWORD>(static_cast<uint64_t>(size) >> 32);
    SetLastError(NO_ERROR);
    return static_cast<DWORD>(size);
}

BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
    auto file = lookup_as<File>(h, Kind::File);
    LONGLONG s = 0;
    if (!file || !file->size(&s))
        return FALSE;
    size->QuadPart = s;
    return TRUE;
}
