// Send and receive enables: the interrupt enable on the chip and the client's entry in the
// tables the CAN threads read.
#include "cardsvc/can/can_command_parts.h"

#include "cardsvc/card/service_ctrl_obj.h"

#include <cstdio>

namespace can_cmds {

namespace {

// CANINTE with one enable bit replaced; 0 or the wire status byte.
uint8_t write_caninte(DRIVER_OBJ* drv, const enable_target& t, uint8_t value) {
    // Card, slot and register base come from the found target, so this may run only after
    // find_enable_target has returned 0.
    int r = MCP25625_write(drv, t.channel->card_index, t.can->dev.device_slot,
                           t.channel->register_base, MCP_CANINTE, value);
    return wire(r);
}

// Any nonzero `enable` sets the bit and the others stay: 0x05 with bit 0x04 disabled gives 0x01,
// and 0x01 with it enabled gives 0x05.
uint8_t with_bit(uint8_t value, uint8_t bit, uint8_t enable) {
    return enable ? static_cast<uint8_t>(value | bit) : static_cast<uint8_t>(value & ~bit);
}

} // namespace

// Sets the transmit interrupt enable on the chip first, then hands the frame, its repeat count and
// its delay to the send table under this client slot and CAN index.
int can_send_data_enable(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r;
    start_reply(&r, request);
    const uint8_t* payload = request + kIpcHeaderSize;
    const uint8_t* p = payload + kIpcDeviceFormParamsOffset;
    can_send_entry entry{};
    entry.send_flag = p[kCanSendEnableFlagOffset];
    entry.send_times = static_cast<int32_t>(u32_at(p + kCanSendEnableTimesOffset));
    entry.send_delay = static_cast<int32_t>(u32_at(p + kCanSendEnableDelayOffset));
    std::memcpy(entry.send_data, p + kCanSendEnableDataOffset, kCanDataBytes);
    printf("CAN send Enable:%x , times = %d , delay:%dms , data:%x %x %x %x %x %x %x %x\n",
           static_cast<unsigned>(entry.send_flag), entry.send_times, entry.send_delay,
           static_cast<unsigned>(entry.send_data[0]), static_cast<unsigned>(entry.send_data[1]),
           static_cast<unsigned>(entry.send_data[2]), static_cast<unsigned>(entry.send_data[3]),
           static_cast<unsigned>(entry.send_data[4]), static_cast<unsigned>(entry.send_data[5]),
           static_cast<unsigned>(entry.send_data[6]), static_cast<unsigned>(entry.send_data[7]));
    // The driver is taken before the target is looked up and given back after it; without a driver
    // the reply goes out at once, since nothing else is held yet.
    DRIVER_OBJ* drv = get_pdri_obj();
    if (!drv) {
        r.header.result = 0;
        r.header.error_code = IPC_ERR_DRIVER_NOT_READY;
        return send_reply(ipc, slot, &r, 0);
    }
    enable_target t{};
    uint8_t status = find_enable_target(payload, &t);
    // Another kind of device gets neither the register write nor a table entry, and the reply
    // still reports no error.
    if (status == 0 && is_mcp25625_name(t.can->device_name)) {
        // The other enable bits come from the mirror, not from a chip read: a mirror of 0x01 with
        // a nonzero flag is written as 0x05.
        uint8_t caninte =
            with_bit(mirror_caninte(can_state(t.can)->reg_mirror), 0x04, entry.send_flag);
        status = write_caninte(drv, t, caninte);
        // The table entry waits for the chip write, so a failed write leaves the client's earlier
        // entry in place.
        if (status == 0)
            store_can_send_entry(slot, t.can->can_index, entry);
    }
    // Also reached when the lookup failed, which is why `t` starts zeroed.
    release_enable_target(&t);
    release_driver_obj(drv);
    if (status) {
        r.header.result = 0;
        r.header.error_code = status;
        printf("IPC_API_OBJ/can_send_data_enable/API[%d] fail:%d\n", slot,
               static_cast<int>(status));
    } else {
        printf("IPC_API_OBJ/can_send_data_enable/API[%d] Enable :%x , Success\n", slot,
               static_cast<unsigned>(entry.send_flag));
    }
    return send_reply(ipc, slot, &r, 0);
}

// Works like can_send_data_enable with bit 0x01 and a plain flag in the table, but it writes the
// register whatever the device name.
int can_recv_data_enable(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r;
    start_reply(&r, request);
    const uint8_t* payload = request + kIpcHeaderSize;
    uint8_t enable = payload[kIpcDeviceFormParamsOffset + kCanFlagOffset];
    DRIVER_OBJ* drv = get_pdri_obj();
    if (!drv) {
        r.header.result = 0;
        r.header.error_code = IPC_ERR_DRIVER_NOT_READY;
        return send_reply(ipc, slot, &r, 0);
    }
    enable_target t{};
    uint8_t status = find_enable_target(payload, &t);
    if (status == 0) {
        // Only an MCP25625 has its mirror consulted; for another device the value starts at 0, so
        // just bit 0x01 can be set in it.
        uint8_t bits =
            is_mcp25625_name(t.can->device_name) ? mirror_caninte(can_state(t.can)->reg_mirror) : 0;
        uint8_t caninte = with_bit(bits, 0x01, enable);
        printf("IPC_API_OBJ/can_recv_data_enable/card_index = %d , recv enable :%d , w[0] = "
               "0x%x\n",
               t.channel->card_index, static_cast<int>(enable), static_cast<unsigned>(caninte));
        status = write_caninte(drv, t, caninte);
        // As with sending, the client's flag follows the register write and stays unchanged if
        // that fails.
        if (status == 0)
            store_can_recv_enable(slot, t.can->can_index, enable);
    }
    release_enable_target(&t);
    release_driver_obj(drv);
    if (status) {
        r.header.result = 0;
        r.header.error_code = status;
    }
    return send_reply(ipc, slot, &r, 0);
}

} // namespace can_cmds
