/*
 * Keeps one state record and one lock for each CAN number, both found through the device's
 * can_index. A record belongs to one device object: when can_state is asked for another with the
 * same number, it starts the record afresh through reset_can_state. The locks lie outside the
 * records, so a reset leaves them alone.
 */
#include "cardsvc/can/mcp25625.h"

#include "cardsvc/card/service_ctrl_obj.h"

namespace {

can_device_state can_states[kNumberTableSize];

} // namespace

void reset_can_state(const Device_CAN_OBJ* device) {
    if (!device || device->can_index < 0 || device->can_index >= kNumberTableSize)
        return;
    can_device_state& s = can_states[device->can_index];
    // Events left by an earlier record of this CAN number are no one's now.
    for (can_client_state& c : s.client)
        if (c.event)
            CloseHandle(c.event);
    // Comes after the handles are closed and clears them, so a second reset cannot close them
    // again.
    s = can_device_state{};
    s.owner = device;
    s.can_settings.baud_code = 9;
    s.can_settings.baud_rate = 100000;
}

CRITICAL_SECTION* can_device_lock(const Device_CAN_OBJ* device) {
    struct lock_table {
        CRITICAL_SECTION locks[kNumberTableSize];
        lock_table() {
            for (CRITICAL_SECTION& cs : locks)
                InitializeCriticalSection(&cs);
        }
    };
    // Built once, on the first call, even if several threads arrive together.
    static lock_table table;
    if (!device || device->can_index < 0 || device->can_index >= kNumberTableSize)
        return nullptr;
    return &table.locks[device->can_index];
}

can_device_state* can_state(const Device_CAN_OBJ* device) {
    if (!device || device->can_index < 0 || device->can_index >= kNumberTableSize)
        return nullptr;
    can_device_state& s = can_states[device->can_index];
    // A new device object under an old number must not inherit the settings or events of the
    // earlier one.
    if (s.owner != device)
        reset_can_state(device);
    return &s;
}
