// Broadcasts, cursors and local memory.
#include "platform/src/ui/headless.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace {

// Holds small pieces of process-wide UI state and the fixed-block local allocator. Broadcasts are
// queued by record_broadcast and drained by take_broadcasts, while SetCursor swaps the current
// cursor that cursor() reports. One mutex guards both the queue and the cursor. LocalAlloc uses
// neither.
std::mutex& records_lock() {
    static std::mutex m;
    return m;
}

std::vector<winsim::ui::Broadcast>& broadcasts() {
    static std::vector<winsim::ui::Broadcast> v;
    return v;
}

// The system cursors LoadCursorW hands out; their handles are their resource ids.
bool system_cursor(LPCWSTR name) {
    ULONG_PTR id = reinterpret_cast<ULONG_PTR>(name);
    return id == 32512 || id == 32513 || id == 32514 || id == 32515 || id == 32650;
}

HCURSOR current_cursor = reinterpret_cast<HCURSOR>(ULONG_PTR(32512));

} // namespace

namespace winsim::ui {

// Swaps the queue for an empty one under the lock, so each record is handed out once and none is
// lost between reading and clearing.
std::vector<Broadcast> take_broadcasts() {
    std::lock_guard<std::mutex> g(records_lock());
    return std::exchange(broadcasts(), {});
}

void record_broadcast(UINT message, WPARAM wparam, LPARAM lparam) {
    Broadcast b{message, wparam, {}};
    // lparam is taken as a string pointer for this message alone; for others it may be a plain
    // number and must not be dereferenced.
    if (message == WM_WININICHANGE && lparam)
        b.text = reinterpret_cast<const char16_t*>(lparam);
    std::lock_guard<std::mutex> g(records_lock());
    broadcasts().push_back(std::move(b));
}

} // namespace winsim::ui

HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
    if (hInstance) {
        // Cursors of a module's own resources are not kept.
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    // String names fail the first test. A null name passes it as id 0 and then fails the second.
    if (!IS_INTRESOURCE(lpCursorName) || !system_cursor(lpCursorName)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HCURSOR>(const_cast<LPWSTR>(lpCursorName));
}

HCURSOR WINAPI SetCursor(HCURSOR hCursor) {
    std::lock_guard<std::mutex> g(records_lock());
    return std::exchange(current_cursor, hCursor);
}

namespace winsim::ui {
HCURSOR cursor() {
    std::lock_guard<std::mutex> g(records_lock());
    return current_cursor;
}
} // namespace winsim::ui

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    if (uFlags & ~UINT(LMEM_ZEROINIT)) {
        // Only fixed blocks are kept (LMEM_FIXED, LPTR).
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    // LocalFree releases with free().
    void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1)
                                       : std::malloc(uBytes ? uBytes : 1);
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}
