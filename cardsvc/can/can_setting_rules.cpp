// The settings of a device on its chip: configuration, mode, remote, bit rate, identifier
// modes and identifiers, termination; and the replies of the get commands.
#include "cardsvc/can/can_command_parts.h"

#include "cardsvc/can/spi.h"

#include <atomic>
#include <cstdio>

namespace can_cmds {

namespace {

// CANCTRL for an operation mode, keeping the low five bits of `canctrl`; any mode but the
// three is normal mode with nothing kept.
uint8_t mode_canctrl(uint8_t canctrl, uint32_t op_mode) {
    // The top three bits of CANCTRL request the mode, so they are dropped before the new one is
    // put in: 0x87 keeps 0x07, and normal mode writes just that.
    uint8_t low = canctrl & 0x1F;
    switch (op_mode) {
    case CAN_OP_NORMAL:
        return low;
    case CAN_OP_LOOPBACK:
        return low | MCP_MODE_LOOPBACK;
    case CAN_OP_LISTEN:
        return low | MCP_MODE_LISTEN;
    default:
        return 0x00;
    }
}

// Reads CANCTRL into *canctrl and puts the chip in configuration mode.
int enter_config(can_cmd& c, uint8_t* canctrl) {
    return mcp25625_enter_config(c.drv, c.card_index, c.slot, c.spi_base, canctrl);
}

// The mode comes from the stored settings, not from the bits read out of the chip; `canctrl` gives
// only the low five bits. A rule that used enter_config ends with this to put the controller back
// to work.
int restore_mode(can_cmd& c, uint8_t canctrl) {
    return write_reg(c, MCP_CANCTRL, mode_canctrl(canctrl, c.state->can_settings.op_mode));
}

// Writes the four identifier registers in one run starting at the SIDH address; encode_id lays
// them out for the standard or extended form chosen by id_mode.
int write_id(can_cmd& c, uint8_t address, uint32_t id, uint32_t id_mode) {
    uint8_t regs[4];
    encode_id(id, id_mode, regs);
    return write_regs(c, address, 4, regs);
}

// CNF3..CNF1 for a baud code; the mirror takes the row once the chip has it.
int write_baud(can_cmd& c, uint32_t baud_code) {
    // The row is applied to a copy, so a failed write leaves the mirror describing the timing set
    // before.
    reg_mirror_rec mirror = c.state->reg_mirror;
    uint8_t cnf[3];
    apply_baud_row(&mirror, baud_table(baud_code), cnf);
    int r = write_regs(c, MCP_CNF3, 3, cnf);
    if (r == 0)
        c.state->reg_mirror = mirror;
    return r;
}

// The parameters of the two configure commands, as one set.
struct can_config {
    // config_params fills these by position, so the field order has to match its two initializer
    // lists.
    uint32_t op_mode, remote, baud_code, baud_rate;
    uint32_t tx_id_mode, tx_id, rx_id_mode, rx_id;
};

// The config command carries a single identifier and mode, which fill both the transmit and the
// receive fields; the all command carries one of each.
can_config config_params(const can_cmd& c) {
    const uint8_t* p = c.p;
    if (c.member->code == IPC_CMD_SET_CSPI_ONE_CAN_CONFIG)
        return {p[kCanConfigOpModeOffset],   p[kCanConfigRemoteOffset],
                p[kCanConfigBaudCodeOffset], u32_at(p + kCanConfigBaudRateOffset),
                p[kCanConfigIdModeOffset],   u32_at(p + kCanConfigIdOffset),
                p[kCanConfigIdModeOffset],   u32_at(p + kCanConfigIdOffset)};
    return {p[kCanAllOpModeOffset],   p[kCanAllRemoteOffset],
            p[kCanAllBaudCodeOffset], u32_at(p + kCanAllBaudRateOffset),
            p[kCanAllTxIdModeOffset], u32_at(p + kCanAllTxIdOffset),
            p[kCanAllRxIdModeOffset], u32_at(p + kCanAllRxIdOffset)};
}

} // namespace

// Identifier filters and bit timing can be written only in configuration mode, so enter_config
// comes first and the CANCTRL write that leaves this mode comes last. A step runs only if the ones
// before it succeeded, and the first failing code is returned.
int rule_configure(can_cmd& c) {
    can_config k = config_params(c);
    uint8_t canctrl = 0;
    int r = enter_config(c, &canctrl);
    if (r == 0)
        r = write_reg(c, MCP_TXB0DLC, MCP_TXB0DLC_REMOTE);
    if (r == 0)
        r = write_id(c, MCP_TXB0SIDH, k.tx_id, k.tx_id_mode);
    if (r == 0)
        r = write_id(c, MCP_RXF0SIDH, k.rx_id, k.rx_id_mode);
    if (r == 0)
        r = write_baud(c, k.baud_code);
    // Passing 0 clears the low five bits of CANCTRL, unlike restore_mode, which keeps them.
    if (r == 0)
        r = write_reg(c, MCP_CANCTRL, mode_canctrl(0, k.op_mode));
    // Only the device form of the config command goes on to update the transmit and filter records
    // in the mirror; the index form and both all commands end here.
    if (r != 0 || c.by_index || c.member->code != IPC_CMD_SET_CSPI_ONE_CAN_CONFIG)
        return r;
    tx_buffer_record& tx = c.state->reg_mirror.tx_record;
    filter_record& rxf = c.state->reg_mirror.filter[0];
    tx.dlc = MCP_TXB0DLC_REMOTE;
    tx.id_mode = k.tx_id_mode;
    // One test serves both records because this command gives transmit and receive the same mode.
    // Only the identifier of the chosen form is replaced; the other keeps its earlier value.
    if (k.tx_id_mode == 0) {
        tx.standard_id = k.tx_id;
        rxf.standard_id = k.rx_id;
    } else {
        tx.extended_id = k.tx_id;
        rxf.extended_id = k.rx_id;
    }
    printf("Tx B0 Set sid_mode :%x , standard_sid = %d , extended_sid = %d\n", tx.id_mode,
           static_cast<int>(tx.standard_id), static_cast<int>(tx.extended_id));
    return 0;
}

// Parses the request again rather than taking values from the rule, since for a device that is not
// an MCP25625 it runs without the rule.
void store_configure(can_cmd& c) {
    can_config k = config_params(c);
    can_settings_rec& s = c.state->can_settings;
    s.op_mode = k.op_mode;
    s.remote = k.remote;
    s.baud_code = k.baud_code;
    s.baud_rate = k.baud_rate;
    s.rx_id_mode = k.rx_id_mode;
    s.rx_id = k.rx_id;
    s.tx_id_mode = k.tx_id_mode;
    s.tx_id = k.tx_id;
}

// A mode change needs no configuration mode: CANCTRL is read and written back with new mode bits.
// A mode outside the known three writes 0x00, which also clears the low bits.
int rule_mode(can_cmd& c) {
    uint8_t canctrl = 0;
    int r = read_reg(c, MCP_CANCTRL, &canctrl);
    if (r != 0)
        return r;
    return write_reg(c, MCP_CANCTRL, mode_canctrl(canctrl, c.p[kCanByteValueOffset]));
}

// The byte is stored as sent, even for an unknown mode; mode_canctrl and reported_mode deal with
// such values when they are used.
void store_mode(can_cmd& c) {
    c.state->can_settings.op_mode = c.p[kCanByteValueOffset];
}

// Changes only the remote bit of transmit buffer 0 and keeps the data length in the low four bits:
// 0x08 with a nonzero parameter becomes 0x08 | MCP_TXB0DLC_REMOTE, and with 0 it stays 0x08.
int rule_remote(can_cmd& c) {
    uint8_t canctrl = 0;
    int r = enter_config(c, &canctrl);
    uint8_t dlc = 0;
    if (r == 0)
        r = read_reg(c, MCP_TXB0DLC, &dlc);
    if (r == 0)
        r = write_reg(c, MCP_TXB0DLC,
                      static_cast<uint8_t>((dlc & 0x0F) |
                                           (c.p[kCanByteValueOffset] ? MCP_TXB0DLC_REMOTE : 0)));
    if (r == 0)
        r = restore_mode(c, canctrl);
    return r;
}

void store_remote(can_cmd& c) {
    c.state->can_settings.remote = c.p[kCanByteValueOffset];
}

// Only the baud code reaches the chip. The timing registers accept writes in configuration mode
// alone, so restore_mode has to stay the last step.
int rule_baud(can_cmd& c) {
    uint8_t canctrl = 0;
    int r = enter_config(c, &canctrl);
    if (r == 0)
        r = write_baud(c, c.p[kCanBaudCodeOffset]);
    // The controller leaves the new timing with the interrupt enables its configuration
    // set, whatever had cleared them since.
    if (r == 0)
        r = write_reg(c, MCP_CANINTE, mirror_caninte(c.state->reg_mirror));
    if (r == 0)
        r = restore_mode(c, canctrl);
    return r;
}

// The rate is the client's own figure, stored beside the code for the get commands and not checked
// against it.
void store_baud(can_cmd& c) {
    c.state->can_settings.baud_code = c.p[kCanBaudCodeOffset];
    c.state->can_settings.baud_rate = u32_at(c.p + kCanBaudRateOffset);
}

namespace {

// EXIDE is bit 3 of SIDL; only bit 0 of the mode goes there, so that a mode value can
// never reach the identifier bits beside it.
int set_exide(can_cmd& c, uint8_t sidl_address, uint32_t id_mode) {
    // Reads first so that the identifier bits in SIDL survive: 0xE3 with mode 1 becomes 0xEB,
    // while mode 2 has bit 0 clear and leaves 0xE3.
    uint8_t sidl = 0;
    int r = read_reg(c, sidl_address, &sidl);
    if (r != 0)
        return r;
    return write_reg(c, sidl_address, static_cast<uint8_t>((sidl & 0xF7) | (id_mode & 1) << 3));
}

} // namespace

// Bit 0 of `which` selects receive filter 0 and bit 1 transmit buffer 0, so 3 changes both. With
// neither bit set the chip still goes into configuration mode and back. The identifiers themselves
// are not rewritten.
int rule_sid_mode(can_cmd& c) {
    uint8_t which = c.p[kCanWhichOffset];
    uint8_t canctrl = 0;
    int r = enter_config(c, &canctrl);
    if (r == 0 && (which & 1))
        r = set_exide(c, MCP_RXF0SIDL, c.p[kCanSidModeOffset]);
    if (r == 0 && (which & 2))
        r = set_exide(c, MCP_TXB0SIDL, c.p[kCanSidModeOffset]);
    if (r == 0)
        r = restore_mode(c, canctrl);
    return r;
}

// Uses the same bits of `which` as the rule, but keeps the whole mode byte; rule_sid later hands
// it to encode_id.
void store_sid_mode(can_cmd& c) {
    if (c.p[kCanWhichOffset] & 1)
        c.state->can_settings.rx_id_mode = c.p[kCanSidModeOffset];
    if (c.p[kCanWhichOffset] & 2)
        c.state->can_settings.tx_id_mode = c.p[kCanSidModeOffset];
}

// The request has no mode of its own: the identifier is encoded with the stored receive or
// transmit mode. A client changing both has to send the mode first, or the identifier is laid out
// in the old form.
int rule_sid(can_cmd& c) {
    uint8_t which = c.p[kCanWhichOffset];
    uint32_t id = u32_at(c.p + kCanSidOffset);
    const can_settings_rec& s = c.state->can_settings;
    bool verbose = c.by_index;
    if (verbose)
        printf("mode = %d , sid:%d\n", which, static_cast<int>(id));
    uint8_t canctrl = 0;
    int r = enter_config(c, &canctrl);
    if (r == 0 && (which & 1)) {
        if (verbose)
            printf("Set Rx(mode:%d) Sid :%d\n", static_cast<int>(s.rx_id_mode),
                   static_cast<int>(id));
        r = write_id(c, MCP_RXF0SIDH, id, s.rx_id_mode);
    }
    if (r == 0 && (which & 2)) {
        if (verbose)
            printf("Set Tx(mode:%d) Sid :%d\n", static_cast<int>(s.tx_id_mode),
                   static_cast<int>(id));
        r = write_id(c, MCP_TXB0SIDH, id, s.tx_id_mode);
    }
    if (r == 0)
        r = restore_mode(c, canctrl);
    return r;
}

// Takes the same `which` bits as rule_sid, so the stored identifiers match what was written.
void store_sid(can_cmd& c) {
    uint32_t id = u32_at(c.p + kCanSidOffset);
    if (c.p[kCanWhichOffset] & 1)
        c.state->can_settings.rx_id = id;
    if (c.p[kCanWhichOffset] & 2)
        c.state->can_settings.tx_id = id;
}

// Only the device's own line changes; the other devices keep their termination.
int rule_set_termination(can_cmd& c) {
    // Only the value 1 switches the line on; any other, 2 included, switches it off. The device
    // slot is also the line number.
    const char* op = op_name(c);
    int failed_register = 0;
    int r = spi_gpio_set_line(c.drv, c.card_index, c.spi_base, c.slot,
                              c.p[kCanByteValueOffset] == 1, &failed_register);
    // spi_gpio_set_line works on more than one register, so failed_register decides which step the
    // log names.
    if (r != 0 && failed_register == SPI_GPIO_OUT_SELECT) {
        printf("IPC_API_OBJ/%s/Set GPIO Output offset 5 fail:%d\n", op, r);
        log_ipc(c, "MCP25625_write", "Set GPIO Output offset 5 Error:%d", r);
    } else if (r != 0) {
        printf("IPC_API_OBJ/%s/Set GPIO Output offset 6 fail:%d\n", op, r);
        log_ipc(c, "PCIEIO_MemoryWrite", "Set GPIO Output offset 6 Error:%d", r);
    }
    // A line that could not be set is the client's to know: the reply carries the code.
    return r;
}

int rule_get_termination(can_cmd& c) {
    uint8_t value[4] = {};
    int r = PCIEIO_MemoryRead(c.drv, c.card_index, c.spi_base + SPI_GPIO_OUT_VALUE, 4, value);
    if (r != 0) {
        printf("IPC_API_OBJ/get_cspi_one_can_termination/Get GPIO Output offset 6 fail:%d\n", r);
        ipc_log(c.ipc, "get_cspi_one_can_termination", "PCIEIO_MemoryRead",
                "Set GPIO Output offset 6 Error:%d", r);
        // Never a level that was not read: the reply fails with the code, its byte 0.
        return r;
    }
    // The register holds one bit per slot, so the slot's bit is masked out and moved down to give
    // 0 or 1: slot 2 with a register of 0x05 gives (0x05 & 0x04) >> 2 = 1. The shift needs a slot
    // from 0 to 31.
    uint32_t line = 1u << c.slot;
    c.out[kCanByteValueOffset] = static_cast<uint8_t>((get_u32_le(value) & line) >> c.slot);
    return 0;
}

namespace {

// Since store_mode keeps unknown modes as sent, a value above CAN_OP_LISTEN is reported as 0 here.
uint8_t reported_mode(uint32_t op_mode) {
    return op_mode <= CAN_OP_LISTEN ? static_cast<uint8_t>(op_mode) : 0;
}

// Identifier or mode by `which`: receive for bit 0, else transmit for bit 1, else 0.
uint32_t by_which(uint8_t which, uint32_t rx, uint32_t tx) {
    // One reply holds one value, so receive wins when both bits are set, whereas the set commands
    // act on both.
    if (which & 1)
        return rx;
    if (which & 2)
        return tx;
    return 0;
}

} // namespace

// The reply has room for one identifier and reports the transmit side. The receive side can differ
// after the all or sid commands, and get_all shows both.
int get_config(can_cmd& c) {
    const can_settings_rec& s = c.state->can_settings;
    c.out[kCanConfigOpModeOffset] = reported_mode(s.op_mode);
    c.out[kCanConfigRemoteOffset] = static_cast<uint8_t>(s.remote);
    c.out[kCanConfigBaudCodeOffset] = static_cast<uint8_t>(s.baud_code);
    c.out[kCanConfigIdModeOffset] = static_cast<uint8_t>(s.tx_id_mode);
    put_u32_le(c.out + kCanConfigBaudRateOffset, s.baud_rate);
    put_u32_le(c.out + kCanConfigIdOffset, s.tx_id);
    return 0;
}

int get_mode(can_cmd& c) {
    c.out[kCanByteValueOffset] = reported_mode(c.state->can_settings.op_mode);
    return 0;
}

int get_remote(can_cmd& c) {
    c.out[kCanByteValueOffset] = static_cast<uint8_t>(c.state->can_settings.remote);
    return 0;
}

int get_baud(can_cmd& c) {
    c.out[kCanBaudCodeOffset] = static_cast<uint8_t>(c.state->can_settings.baud_code);
    put_u32_le(c.out + kCanBaudRateOffset, c.state->can_settings.baud_rate);
    return 0;
}

// `which` is read from the request's parameters, so this get depends on its input as well as on
// the stored settings.
int get_sid_mode(can_cmd& c) {
    const can_settings_rec& s = c.state->can_settings;
    c.out[0] = static_cast<uint8_t>(by_which(c.p[kCanWhichOffset], s.rx_id_mode, s.tx_id_mode));
    return 0;
}

int get_sid(can_cmd& c) {
    const can_settings_rec& s = c.state->can_settings;
    put_u32_le(c.out, by_which(c.p[kCanWhichOffset], s.rx_id, s.tx_id));
    return 0;
}

int get_all(can_cmd& c) {
    const can_settings_rec& s = c.state->can_settings;
    c.out[kCanAllOpModeOffset] = reported_mode(s.op_mode);
    c.out[kCanAllRemoteOffset] = static_cast<uint8_t>(s.remote);
    c.out[kCanAllBaudCodeOffset] = static_cast<uint8_t>(s.baud_code);
    c.out[kCanAllTxIdModeOffset] = static_cast<uint8_t>(s.tx_id_mode);
    c.out[kCanAllRxIdModeOffset] = static_cast<uint8_t>(s.rx_id_mode);
    // The three error values are unpacked from one word loaded in a single atomic step, so they
    // belong to the same report even if another thread replaces it meanwhile. Relaxed order is
    // enough because no other data is read on the strength of it.
    can_error_report e = can_error_report_unpack(
        std::atomic_ref<uint32_t>(c.state->error_report).load(std::memory_order_relaxed));
    c.out[kCanAllEflgOffset] = e.eflg;
    c.out[kCanAllTecOffset] = e.tec;
    c.out[kCanAllRecOffset] = e.rec;
    put_u32_le(c.out + kCanAllBaudRateOffset, s.baud_rate);
    put_u32_le(c.out + kCanAllTxIdOffset, s.tx_id);
    put_u32_le(c.out + kCanAllRxIdOffset, s.rx_id);
    return 0;
}

} // namespace can_cmds
