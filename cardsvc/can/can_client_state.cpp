// The per-client state the commands and the CAN threads share: the send and receive enable
// tables, and the clients' event handles, notification modes and receive queues.
#include "cardsvc/can/can_commands.h"

#include "cardsvc/card/objects.h"
#include "cardsvc/card/service_ctrl_obj.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

// One entry for each pair of client slot and CAN index. The setter and the getter both go through
// valid_client_entry, because nothing else bounds the two subscripts.
can_send_entry send_table[kCanClientSlots][kNumberTableSize];
// Zero until a client's first enable, and zero is also what can_recv_enable_of answers for a pair
// out of range.
uint32_t recv_enable_table[kCanClientSlots][kNumberTableSize];
// The commands write the tables while the CAN threads read them: an entry is read whole.
std::mutex client_table_lock;

bool valid_client_entry(int client_slot, int can_index) {
    return client_slot >= 0 && client_slot < kCanClientSlots && can_index >= 0 &&
           can_index < kNumberTableSize;
}

// One critical section serves the receive queues of all devices and clients. The function-local
// static runs InitializeCriticalSection exactly once, even when two threads make the first call
// together.
CRITICAL_SECTION* queue_lock() {
    static CRITICAL_SECTION* lock = [] {
        static CRITICAL_SECTION cs;
        InitializeCriticalSection(&cs);
        return &cs;
    }();
    return lock;
}

// Guards the clients' CAN event handles: the receive thread signals them while the receive
// thread of the pipes replaces or closes them.
std::mutex can_event_lock;

} // namespace

// Replaces the whole entry under the lock, but keeps a count of its own: the generation in the
// caller's entry is ignored. A pair out of range changes nothing.
int store_can_send_entry(int client_slot, int can_index, const can_send_entry& entry) {
    if (!valid_client_entry(client_slot, can_index))
        return PARAMETER_ERROR;
    std::lock_guard<std::mutex> g(client_table_lock);
    can_send_entry& stored = send_table[client_slot][can_index];
    // Taken from the old entry before the assignment overwrites it. Three stores to a fresh slot
    // leave generation 3, even if the requests were identical, so a reader can tell a repeated
    // request from the one it has already seen.
    uint32_t generation = stored.generation + 1;
    stored = entry;
    stored.generation = generation;
    return 0;
}

int store_can_recv_enable(int client_slot, int can_index, uint32_t enable) {
    if (!valid_client_entry(client_slot, can_index))
        return PARAMETER_ERROR;
    std::lock_guard<std::mutex> g(client_table_lock);
    recv_enable_table[client_slot][can_index] = enable;
    return 0;
}

// Hands out a copy made under the lock, so the caller can use it while a command writes the next
// one. A pair out of range gives a value-initialized entry.
can_send_entry can_send_entry_of(int client_slot, int can_index) {
    if (!valid_client_entry(client_slot, can_index))
        return can_send_entry{};
    std::lock_guard<std::mutex> g(client_table_lock);
    return send_table[client_slot][can_index];
}

uint32_t can_recv_enable_of(int client_slot, int can_index) {
    if (!valid_client_entry(client_slot, can_index))
        return 0;
    std::lock_guard<std::mutex> g(client_table_lock);
    return recv_enable_table[client_slot][can_index];
}

// The handle is read and signalled under one hold of can_event_lock; otherwise set_event_pass_mode
// could close it between the test and SetEvent.
void signal_can_client_event(Device_CAN_OBJ* device, int client_slot) {
    can_device_state* s = can_state(device);
    if (!s || client_slot < 0 || client_slot >= kCanClientSlots)
        return;
    std::lock_guard<std::mutex> g(can_event_lock);
    if (HANDLE event = s->client[client_slot].event)
        SetEvent(event);
}

// A non-zero flag opens the named event and sets pass mode 1; zero closes the handle and sets pass
// mode 0.
int set_event_pass_mode(Device_CAN_OBJ* device, int client_slot, int flag) {
    can_device_state* s = can_state(device);
    if (!s || client_slot < 0 || client_slot >= kCanClientSlots)
        return PARAMETER_ERROR;
    can_client_state& c = s->client[client_slot];
    if (flag) {
        WCHAR name[] = TEXT("Global\\IOCtrl_Event_CAN000");
        size_t len = sizeof name / sizeof name[0] - 1;
        // The name ends in the 1-based CAN number with three digits: index 11 gives number 12 and
        // the ending CAN012.
        int number = device->can_index + 1;
        name[len - 3] = static_cast<WCHAR>('0' + number / 100 % 10);
        name[len - 2] = static_cast<WCHAR>('0' + number / 10 % 10);
        name[len - 1] = static_cast<WCHAR>('0' + number % 10);
        // A second request replaces the slot's handle, so none is left open.
        {
            std::lock_guard<std::mutex> g(can_event_lock);
            if (c.event)
                CloseHandle(c.event);
            // An auto-reset event, initially unsignalled. If an event of that name exists,
            // CreateEventW opens it, and on failure it gives null, which signal_can_client_event
            // skips.
            c.event = CreateEventW(nullptr, FALSE, FALSE, name);
        }
        char narrow[sizeof name / sizeof name[0]];
        // Runs up to and including len, so the terminator that printf needs is copied too.
        for (size_t k = 0; k <= len; ++k)
            narrow[k] = static_cast<char>(name[k]);
        printf("API:%d , CAN#%d CreateEvent :%s\n", client_slot, device->can_index, narrow);
        std::atomic_ref<uint32_t>(c.pass_mode).store(1, std::memory_order_relaxed);
        c.event_mode = 1;
    } else {
        {
            std::lock_guard<std::mutex> g(can_event_lock);
            if (c.event)
                CloseHandle(c.event);
            c.event = nullptr;
        }
        std::atomic_ref<uint32_t>(c.pass_mode).store(0, std::memory_order_relaxed);
        c.event_mode = 0;
    }
    printf("Device_CAN_OBJ/set_event_pass_mode , API:%d mode = %d\n", client_slot,
           static_cast<int>(c.pass_mode));
    return 0;
}

int set_callback_state(Device_CAN_OBJ* device, int client_slot, int flag) {
    can_device_state* s = can_state(device);
    if (!s || client_slot < 0 || client_slot >= kCanClientSlots)
        return PARAMETER_ERROR;
    can_client_state& c = s->client[client_slot];
    c.callback_flag = static_cast<uint8_t>(flag);
    // Shares pass_mode with set_event_pass_mode, so the later call decides it. The event handle
    // and event_mode stay as they are.
    std::atomic_ref<uint32_t>(c.pass_mode).store(flag ? 2 : 0, std::memory_order_relaxed);
    printf("Device_CAN_OBJ/set_event_pass_mode , API:%d mode = %d\n", client_slot,
           static_cast<int>(c.pass_mode));
    return 0;
}

// Removes the oldest entry. When the queue is empty *out is not written, so the caller must
// initialize it.
int take_recv_queue(Device_CAN_OBJ* device, int client_slot, uint32_t* out) {
    can_device_state* s = can_state(device);
    if (!s || client_slot < 0 || client_slot >= kCanClientSlots)
        return PARAMETER_ERROR;
    can_recv_queue& q = s->client[client_slot].recv_queue;
    EnterCriticalSection(queue_lock());
    int result = CAN_QUEUE_EMPTY;
    if (q.count > 0) {
        *out = q.entries[q.head];
        q.entries[q.head] = 0;
        q.head = (q.head + 1) % kCanRecvQueueSize;
        --q.count;
        result = 0;
    }
    LeaveCriticalSection(queue_lock());
    return result;
}

bool put_recv_queue(Device_CAN_OBJ* device, int client_slot, uint32_t entry) {
    can_device_state* s = can_state(device);
    if (!s || client_slot < 0 || client_slot >= kCanClientSlots)
        return false;
    can_recv_queue& q = s->client[client_slot].recv_queue;
    EnterCriticalSection(queue_lock());
    bool stored = q.count < kCanRecvQueueSize;
    if (stored) {
        // The first free place lies count entries after the head and wraps at the end of the
        // array. A full queue keeps its old entries and refuses the new one.
        q.entries[(q.head + q.count) % kCanRecvQueueSize] = entry;
        ++q.count;
    }
    LeaveCriticalSection(queue_lock());
    return stored;
}
