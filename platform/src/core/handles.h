// The one handle table of the process: every kernel object kind (threads, events,
// files, pipes, devices, processes) is reached through it. Internal to the platform layer.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace winsim {

enum class Kind : uint8_t { Thread, Process, Event, File, Pipe, Device, Console };

// A kernel object. Kinds that can be waited on override the wait operations.
class Object {
public:
    explicit Object(Kind kind) : kind_(kind) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    Kind kind() const { return kind_; }

    virtual bool waitable() const { return false; }
    // True when the object is signalled; a wait that is satisfied by it also takes the
    // signal where the kind says so (an auto-reset event). Must be atomic with respect to
    // other waiters.
    virtual bool try_satisfy_wait() { return false; }
    // A futex word (shared between processes where the object is) that changes whenever the
    // object may have become signalled, so a waiter can sleep on it.
    virtual std::atomic<uint32_t>* wait_word() { return nullptr; }

    // I/O that ReadFile, WriteFile and DeviceIoControl route to the object behind a handle.
    // Kinds that do I/O override them; they set the last error and return FALSE on failure.
    // The defaults fail as Windows does for a handle that cannot do the operation.
    virtual BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
        (void)buffer, (void)size, (void)done, (void)overlapped;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    virtual BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
        (void)buffer, (void)size, (void)done, (void)overlapped;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    virtual BOOL device_io_control(DWORD code, const void* in, DWORD in_size, void* out,
                                   DWORD out_size, DWORD* returned, OVERLAPPED* overlapped) {
        (void)code, (void)in, (void)in_size, (void)out, (void)out_size, (void)returned,
            (void)overlapped;
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }

private:
    Kind kind_;
};

// Puts an object into the table and returns its new handle; NULL (last error
// ERROR_TOO_MANY_OPEN_FILES) when the table is full.
HANDLE insert_handle(std::shared_ptr<Object> obj, ACCESS_MASK access);

struct HandleEntry {
    std::shared_ptr<Object> obj;
    ACCESS_MASK access = 0;
};

// The object of a handle, or an empty entry with last error ERROR_INVALID_HANDLE.
HandleEntry lookup_handle(HANDLE h);

// The object of a handle when it is of the given kind; otherwise nullptr and
// ERROR_INVALID_HANDLE.
template <class T> std::shared_ptr<T> lookup_as(HANDLE h, Kind kind) {
    HandleEntry e = lookup_handle(h);
    if (!e.obj)
        return nullptr;
    if (e.obj->kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(e.obj);
}

// Takes a handle out of the table; the object goes when its last reference does.
// False with ERROR_INVALID_HANDLE for a handle that is not in the table.
bool remove_handle(HANDLE h);

} // namespace winsim
