// The event, receive queue and callback commands of a device by CAN index.
#include "cardsvc/can/can_command_parts.h"

#include "cardsvc/card/service_ctrl_obj.h"

namespace can_cmds {

namespace {

// The four event commands: resolve, then `act` on the device when there is one and the
// client slot is one of the five.
template <class Act>
int event_command(const uint8_t* request, IPC_API_OBJ* ipc, int slot, uint32_t reply_len, Act act) {
    reply_buf r;
    start_reply(&r, request);
    // Zeroed because the release below runs even when service_ctrl is null and no lookup was made.
    enable_target t{};
    uint8_t status =
        service_ctrl ? find_index_target(request + kIpcHeaderSize, &t) : IPC_ERR_DRIVER_NOT_READY;
    // The slot indexes the per-client records, so it is checked before `act`. With no device or a
    // slot out of range `act` is skipped, yet status stays 0 and the reply reports no error.
    if (status == 0 && t.can && slot >= 0 && slot < kCanClientSlots)
        act(t.can, request + kIpcHeaderSize + kIpcCanIndexFormParamsOffset, r.payload());
    // Has to follow `act`, which still uses t.can.
    release_enable_target(&t);
    if (status) {
        r.header.result = 0;
        r.header.error_code = status;
    }
    return send_reply(ipc, slot, &r, reply_len);
}

} // namespace

// The mode applies to the calling client's slot only; other clients of the same device keep
// theirs.
int set_can_event_by_index(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    return event_command(request, ipc, slot, 0,
                         [&](Device_CAN_OBJ* can, const uint8_t* p, uint8_t*) {
                             set_event_pass_mode(can, slot, p[kCanFlagOffset]);
                         });
}

int get_can_event_by_index(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    return event_command(request, ipc, slot, kCanEventModeReplySize,
                         [&](Device_CAN_OBJ* can, const uint8_t*, uint8_t* out) {
                             // Indexing by slot is within bounds here because event_command runs
                             // this only for slots 0 to kCanClientSlots - 1.
                             out[0] = static_cast<uint8_t>(can_state(can)->client[slot].event_mode);
                         });
}

int get_can_recv_queue_by_index(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    return event_command(request, ipc, slot, kCanRecvQueueReplySize,
                         [&](Device_CAN_OBJ* can, const uint8_t*, uint8_t* out) {
                             // Starts at 0, so the reply carries 0 if take_recv_queue puts nothing
                             // in it.
                             uint32_t entry = 0;
                             take_recv_queue(can, slot, &entry);
                             put_u32_le(out, entry);
                         });
}

// The flag byte goes to set_callback_state unchanged, for this client's slot.
int set_can_callback_function_state_by_index(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    return event_command(request, ipc, slot, 0,
                         [&](Device_CAN_OBJ* can, const uint8_t* p, uint8_t*) {
                             set_callback_state(can, slot, p[kCanFlagOffset]);
                         });
}

} // namespace can_cmds
