// The family of settings, termination and single frames, by card, channel and slot or by
// CAN index: its members, and how one command reaches its device and runs there.
#include "cardsvc/can/can_command_parts.h"

#include "cardsvc/card/service_ctrl_obj.h"

namespace can_cmds {

// Both addressing forms share one kMembers row, so the name used in the logs is picked by the form
// the request came in.
const char* op_name(const can_cmd& c) {
    return c.by_index ? c.member->index_op : c.member->device_op;
}

void log_ipc(const can_cmd& c, const char* call, const char* format, int code) {
    ipc_log(c.ipc, op_name(c), call, format, code);
}

// The register helpers take their target from the command, so they work only after run_on_device
// has set card_index, slot and spi_base.
int write_reg(can_cmd& c, uint8_t address, uint8_t value) {
    return MCP25625_write(c.drv, c.card_index, c.slot, c.spi_base, address, value);
}

int write_regs(can_cmd& c, uint8_t address, int length, const uint8_t* data) {
    return MCP25625_write_n_byte(c.drv, c.card_index, c.slot, c.spi_base, address, length, data);
}

// The count in `got` is dropped; callers judge the reading by the return code alone.
int read_reg(can_cmd& c, uint8_t address, uint8_t* value) {
    int got = 0;
    return MCP25625_read(c.drv, value, c.card_index, c.slot, c.spi_base, address, 1, &got);
}

namespace {

// One row serves both addressing forms: code, the two names, reply length, the kind that picks the
// path in run_on_device, the rule, and the store that records new settings. The config and all set
// commands share rule_configure and store_configure, which tell them apart by the member code. Get
// rows keep their reply builder in the rule column and have no store.
const can_member kMembers[] = {
    {IPC_CMD_SET_CSPI_ONE_CAN_CONFIG, "set_cspi_one_can_config", "set_can_config_by_index", 0,
     KIND_SET, rule_configure, store_configure},
    {IPC_CMD_GET_CSPI_ONE_CAN_CONFIG, "get_cspi_one_can_config", "get_can_config_by_index",
     kCanConfigSize, KIND_GET, get_config, nullptr},
    {IPC_CMD_SET_CSPI_ONE_CAN_MODE, "set_cspi_one_can_mode", "set_can_mode_by_index", 0, KIND_SET,
     rule_mode, store_mode},
    {IPC_CMD_GET_CSPI_ONE_CAN_MODE, "get_cspi_one_can_mode", "get_can_mode_by_index",
     kCanByteValueSize, KIND_GET, get_mode, nullptr},
    {IPC_CMD_SET_CSPI_ONE_CAN_REMOTE, "set_cspi_one_can_remote", "set_can_remote_by_index", 0,
     KIND_SET, rule_remote, store_remote},
    {IPC_CMD_GET_CSPI_ONE_CAN_REMOTE, "get_cspi_one_can_remote", "get_can_remote_by_index",
     kCanByteValueSize, KIND_GET, get_remote, nullptr},
    {IPC_CMD_SET_CSPI_ONE_CAN_BAUDRATE, "set_cspi_one_can_baudrate", "set_can_baudrate_by_index", 0,
     KIND_SET, rule_baud, store_baud},
    {IPC_CMD_GET_CSPI_ONE_CAN_BAUDRATE, "get_cspi_one_can_baudrate", "get_can_baudrate_by_index",
     kCanBaudSize, KIND_GET, get_baud, nullptr},
    {IPC_CMD_SET_CSPI_ONE_CAN_SID_MODE, "set_cspi_one_can_sid_mode", "set_can_sid_mode_by_index", 0,
     KIND_SET, rule_sid_mode, store_sid_mode},
    {IPC_CMD_GET_CSPI_ONE_CAN_SID_MODE, "get_cspi_one_can_sid_mode", "get_can_sid_mode_by_index",
     kCanSidModeReplySize, KIND_GET, get_sid_mode, nullptr},
    {IPC_CMD_SET_CSPI_ONE_CAN_SID, "set_cspi_one_can_sid", "set_can_sid_by_index", 0, KIND_SET,
     rule_sid, store_sid},
    {IPC_CMD_GET_CSPI_ONE_CAN_SID, "get_cspi_one_can_sid", "get_can_sid_by_index", kCanSidReplySize,
     KIND_GET, get_sid, nullptr},
    {IPC_CMD_SET_CSPI_ONE_CAN_TERMINATION, "set_cspi_one_can_termination",
     "set_can_termination_by_index", 0, KIND_TERMINATION, rule_set_termination, nullptr},
    {IPC_CMD_GET_CSPI_ONE_CAN_TERMINATION, "get_cspi_one_can_termination",
     "get_can_termination_by_index", kCanByteValueSize, KIND_TERMINATION, rule_get_termination,
     nullptr},
    {IPC_CMD_SET_CSPI_ONE_CAN_ALL, "set_cspi_one_can_all", "set_can_all_by_index", 0, KIND_SET,
     rule_configure, store_configure},
    {IPC_CMD_GET_CSPI_ONE_CAN_ALL, "get_cspi_one_can_all", "get_can_all_by_index", kCanAllSize,
     KIND_GET, get_all, nullptr},
    {IPC_CMD_SEND_CSPI_ONE_CAN_DATA, "send_cspi_one_can_data", "send_can_data_by_index", 0,
     KIND_SEND, rule_send, nullptr},
    {IPC_CMD_RECV_CSPI_ONE_CAN_DATA, "recv_cspi_one_can_data", "recv_can_data_by_index",
     kCanRecvSize, KIND_RECV, rule_recv, nullptr},
};

// An unlisted code gives null, on which can_family_cmd returns 0 without sending a reply.
const can_member* find_member(uint8_t code) {
    for (const can_member& m : kMembers)
        if (m.code == code)
            return &m;
    return nullptr;
}

// Get commands (the termination read among them) check the CAN index before they take the
// driver; the others after.
bool is_get(const can_member* m) {
    return m->kind == KIND_GET || m->code == IPC_CMD_GET_CSPI_ONE_CAN_TERMINATION;
}

// Steps 4 to 6 of a family command, once the driver is held: 0 or the wire status byte.
uint8_t run_on_device(can_cmd& c, int card_index, int channel_number, int device_slot) {
    // The index form brings its card number from can_table, so the range is checked here and not
    // only in the caller.
    if (card_index < 0 || card_index > 255)
        return IPC_ERR_PARAMETER;
    // Card, channel and device are found from the outside in and released in reverse order; an
    // exit in between has to give back what is already held.
    Card_OBJ* card = find_card(card_index);
    if (!card)
        return IPC_ERR_CARD_NOT_FOUND;
    Chl_OBJ* channel = find_channel(card, channel_number);
    if (!channel) {
        release_card(card);
        return IPC_ERR_CHANNEL_NOT_FOUND;
    }
    // A channel that is not SPI is a parameter error, but a slot without a device leaves status at
    // 0: nothing runs and the reply carries no error.
    uint8_t status = 0;
    SPI_OBJ* spi = as_spi(channel);
    SPI_Device_OBJ* device = spi ? find_device(spi, device_slot) : nullptr;
    if (!spi) {
        status = IPC_ERR_PARAMETER;
    } else if (device) {
        c.card_index = card_index;
        c.spi_base = channel->register_base;
        c.slot = device_slot;
        c.device = device;
        c.can = as_can(device);
        c.state = can_state(c.can);
        const can_member* m = c.member;
        // Termination comes before the test of c.can and c.state because its rules need only the
        // slot and the register base.
        if (m->kind == KIND_TERMINATION) {
            status = wire(m->rule(c));
        } else if (c.can && c.state) {
            // These rules answer from the stored settings, without chip access and outside the
            // device guard.
            if (m->kind == KIND_GET) {
                status = wire(m->rule(c));
            } else if (!is_mcp25625_name(c.can->device_name)) {
                // Without the MCP25625 name, a set command only records its settings. Send and
                // receive have no store, so for them nothing happens and status stays 0.
                if (m->store)
                    m->store(c);
            } else {
                // A setting or a frame goes to the chip whole, never interleaved with the
                // send thread's frames on the same device.
                can_device_guard lock(m->kind == KIND_RECV ? nullptr : c.can);
                status = wire(m->rule(c));
                // Runs only after the rule succeeded and under the same guard, so a failed write
                // leaves can_settings as they were.
                if (status == 0 && m->store)
                    m->store(c);
            }
        }
        release_device(device, spi);
    }
    release_channel(channel, card);
    release_card(card);
    return status;
}

} // namespace

int can_family_cmd(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r;
    start_reply(&r, request);
    ipc_header h = r.header;
    // Index-form codes lie above the device-form codes by kIpcByIndexCmdOffset; subtracting it
    // leads both to the same row.
    bool by_index = h.cmd > kIpcByIndexCmdOffset;
    const can_member* m = find_member(by_index ? h.cmd - kIpcByIndexCmdOffset : h.cmd);
    if (!m)
        return 0;
    const uint8_t* payload = request + kIpcHeaderSize;
    can_cmd c{};
    c.member = m;
    c.by_index = by_index;
    c.ipc = ipc;
    // The two forms differ in the length of their address part; from here on the rules use the
    // same parameter offsets for both.
    c.p = payload + (by_index ? kIpcCanIndexFormParamsOffset : kIpcDeviceFormParamsOffset);
    c.out = r.payload();

    // Read as signed, so a byte of 0x80 or more turns negative (0xFF gives -1) and fails the `< 1`
    // tests below.
    int can_number = static_cast<int8_t>(payload[kIpcCanNumberOffset]);
    uint8_t status = 0;
    if (by_index && is_get(m) && can_number < 1)
        status = IPC_ERR_PARAMETER;
    // With a status already set the driver is not asked for, so a get with a bad CAN number
    // reports the parameter error even when the driver is not ready.
    DRIVER_OBJ* drv = status ? nullptr : get_pdri_obj();
    if (!status && !drv)
        status = IPC_ERR_DRIVER_NOT_READY;
    if (!status) {
        c.drv = drv;
        if (!by_index) {
            // Compared while still unsigned: 0xFFFFFFFF is refused here and cannot become -1 in
            // the cast.
            uint32_t card_index = u32_at(payload + kIpcCardIndexOffset);
            status = card_index > 255
                         ? IPC_ERR_PARAMETER
                         : run_on_device(c, static_cast<int>(card_index),
                                         static_cast<int8_t>(payload[kIpcChannelNumberOffset]),
                                         static_cast<int8_t>(payload[kIpcDeviceSlotOffset]));
        } else if (can_number < 1) {
            status = IPC_ERR_PARAMETER;
        } else {
            // CAN numbers start at 1, so number 1 reads element 0.
            can_entry e = service_ctrl->can_table[can_number - 1];
            status = run_on_device(c, e.card_index, e.channel_number, e.device_slot);
        }
        release_driver_obj(drv);
    }
    if (status) {
        r.header.result = 0;
        r.header.error_code = status;
    }
    return send_reply(ipc, slot, &r, m->reply_len);
}

} // namespace can_cmds
