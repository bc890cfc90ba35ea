#include "platform/src/core/handles.h"
#include "platform/src/core/threads.h"

#include <mutex>
#include <pthread.h>
#include <vector>

namespace winsim {
namespace {

// Handle values are multiples of 4 starting at 4, as on Windows, so a handle is never
// NULL or INVALID_HANDLE_VALUE and small integers cast to handles are recognisable.
constexpr size_t kMaxHandles = 1u << 16;

struct Table {
    std::mutex lock;
    std::vector<HandleEntry> slots;
    std::vector<size_t> free_slots;
};

Table& table() {
    // Never destroyed: handles may be closed during exit. A fork while another thread holds
    // the lock would leave the child's copy locked for good, so fork waits for it.
    static Table* t = [] {
        auto* made = new Table;
        pthread_atfork([] { table().lock.lock(); }, [] { table().lock.unlock(); },
                       [] { table().lock.unlock(); });
        return made;
    }();
    return *t;
}

class LocalStateLock final : public StateLock {
  public:
    LocalStateLock() {
        pthread_atfork([] { local_state_lock().lock(); }, [] { local_state_lock().unlock(); },
                       [] { local_state_lock().unlock(); });
    }
    void lock() override { m_.lock(); }
    void unlock() override { m_.unlock(); }
    unsigned rank() const override { return 0; }

  private:
    std::mutex m_;
};

HANDLE to_handle(size_t index) {
    return reinterpret_cast<HANDLE>((index + 1) * 4);
}

bool to_index(HANDLE h, size_t* index) {
    auto v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || (v & 3) != 0)
        return false;
    *index = v / 4 - 1;
    return true;
}

} // namespace

StateLock& local_state_lock() {
    static LocalStateLock* l = new LocalStateLock; // never destroyed, as the table
    return *l;
}

HANDLE insert_handle(std::shared_ptr<Object> obj, ACCESS_MASK access) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    size_t index;
    if (!t.free_slots.empty()) {
        index = t.free_slots.back();
        t.free_slots.pop_back();
    } else if (t.slots.size() < kMaxHandles) {
        index = t.slots.size();
        t.slots.emplace_back();
    } else {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    t.slots[index].obj = std::move(obj);
    t.slots[index].access = access;
    return to_handle(index);
}

HandleEntry lookup_handle(HANDLE h) {
    if (h == current_thread_pseudo_handle())
        return {current_thread_object(), kThreadAllAccess};
    Table& t = table();
    size_t index;
    {
        std::lock_guard<std::mutex> g(t.lock);
        if (to_index(h, &index) && index < t.slots.size() && t.slots[index].obj)
            return t.slots[index];
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return {};
}

bool remove_handle(HANDLE h) {
    Table& t = table();
    std::shared_ptr<Object> last; // released outside the lock: a destructor may close handles
    {
        std::lock_guard<std::mutex> g(t.lock);
        size_t index;
        if (to_index(h, &index) && index < t.slots.size() && t.slots[index].obj) {
            last = std::move(t.slots[index].obj);
            t.slots[index].access = 0;
            t.free_slots.push_back(index);
            return true;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

size_t open_handle_count() {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    return t.slots.size() - t.free_slots.size();
}

} // namespace winsim

HANDLE GetCurrentProcess(void) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

BOOL GetProcessHandleCount(HANDLE hProcess, PDWORD pdwHandleCount) {
    if (hProcess != GetCurrentProcess() || !pdwHandleCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pdwHandleCount = static_cast<DWORD>(winsim::open_handle_count());
    return TRUE;
}
