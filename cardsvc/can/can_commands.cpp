/*
 * Answers the SPI and CAN commands of the IPC clients and the channel information query.
 * can_cmd_table leads a command to its handler, which prepares a zeroed reply, finds card, channel
 * and device, does the work, gives back what it took and ends in send_reply. The family commands
 * share can_family_cmd: a row of kMembers names a rule that works on the chip or fills the reply,
 * and a store that records the settings after success. The enable and event commands resolve an
 * enable_target instead. Send and receive enables, event handles and receive queues are shared
 * with other threads, each under its own lock.
 */
#include "cardsvc/can/can_commands.h"

#include "cardsvc/can/spi.h"
#include "cardsvc/card/objects.h"
#include "cardsvc/card/service_ctrl_obj.h"

#include <cstdio>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// The largest reply of these commands: get_channel_info for a DIO channel.
constexpr uint32_t kDioInfoBytes = 1160;
// Room for 12 leading bytes and 16 device records of 12 bytes each: 12 + 16 * 12 = 204.
constexpr uint32_t kSpiInfoBytes = 204;
// uart_info fills bytes 0 to 13; the last two stay zero from start_reply.
constexpr uint32_t kUartInfoBytes = 16;

// The header stays decoded beside the wire bytes until send_reply encodes it, so a handler can
// still change the result and error code after it has filled the payload.
struct reply_buf {
    ipc_header header;
    uint8_t bytes[kIpcHeaderSize + kDioInfoBytes];
    uint8_t* payload() { return bytes + kIpcHeaderSize; }
};

// Must run before anything else touches the buffer, which is declared uninitialized. The zeroing
// also gives reserved bytes and skipped fields of the payload a defined value.
void start_reply(reply_buf* r, const uint8_t* request) {
    std::memset(r->bytes, 0, sizeof r->bytes);
    r->header = make_reply_header(decode_ipc_header(request));
}

// The last step of each handler that answers. A header result of 0 marks a failure, and then the
// payload is wiped, so that a half-filled reply never goes out with an error code. The length
// stays the one the command normally has.
int send_reply(IPC_API_OBJ* ipc, int slot, reply_buf* r, uint32_t data_len) {
    r->header.data_len = data_len;
    if (r->header.result == 0)
        std::memset(r->payload(), 0, data_len);
    encode_ipc_header(r->header, r->bytes);
    return io_send_return_cmd(ipc, slot, r->bytes, static_cast<DWORD>(kIpcHeaderSize + data_len));
}

// Wire status bytes: 0 for success, else the byte the reply carries.
uint8_t wire(int code) {
    return code == 0 ? 0 : ipc_status_byte(code);
}

uint32_t u32_at(const uint8_t* p) {
    return get_u32_le(p);
}

// ---------------------------------------------------------------------------------------
// The family of codes 1 to 18 and 49 to 66.

enum member_kind { KIND_GET, KIND_SET, KIND_TERMINATION, KIND_SEND, KIND_RECV };

struct can_member;

// One command of the family on its device.
struct can_cmd {
    // Row of kMembers; it also tells apart the two configure commands, which share one rule.
    const can_member* member;
    // True for the form that names the device by CAN number. It selects the operation name for the
    // log and some of the console output.
    bool by_index;
    IPC_API_OBJ* ipc;
    DRIVER_OBJ* drv;
    int card_index;
    uint32_t spi_base;
    // Position of the device on its SPI channel, not the client slot that can_family_cmd receives
    // under the same name.
    int slot; // device slot
    SPI_Device_OBJ* device;
    Device_CAN_OBJ* can;     // null for a device of another type
    can_device_state* state; // with `can`
    const uint8_t* p;        // the command's parameters
    // Points into the zeroed reply buffer, so a rule writes just the bytes it has a value for.
    uint8_t* out;            // the reply payload
};

struct can_member {
    // Code of the device form; can_family_cmd subtracts the offset of the index form before the
    // lookup.
    uint8_t code;
    const char* device_op;
    const char* index_op;
    // Payload length of the reply, sent in full on success and on failure. It has to cover the
    // highest offset the rule writes.
    uint32_t reply_len;
    member_kind kind;
    // The command's work on the chip (for KIND_GET: the reply from the settings); 0 or the
    // code of the failing operation.
    int (*rule)(can_cmd& c);
    // The settings once the rule has succeeded, or for a device that is no MCP25625.
    void (*store)(can_cmd& c);
};

const char* op_name(const can_cmd& c) {
    return c.by_index ? c.member->index_op : c.member->device_op;
}

void log_ipc(const can_cmd& c, const char* call, const char* format, int code) {
    ipc_log(c.ipc, op_name(c), call, format, code);
}

// This and the next two helpers take the chip's address from the command, so they can be used only
// after run_on_device has filled in card, base and slot.
int write_reg(can_cmd& c, uint8_t address, uint8_t value) {
    return MCP25625_write(c.drv, c.card_index, c.slot, c.spi_base, address, value);
}

int write_regs(can_cmd& c, uint8_t address, int length, const uint8_t* data) {
    return MCP25625_write_n_byte(c.drv, c.card_index, c.slot, c.spi_base, address, length, data);
}

// The number of bytes read is not passed on; callers go by the return code alone.
int read_reg(can_cmd& c, uint8_t address, uint8_t* value) {
    int got = 0;
    return MCP25625_read(c.drv, value, c.card_index, c.slot, c.spi_base, address, 1, &got);
}

// CANCTRL for an operation mode, keeping the low five bits of `canctrl`; any mode but the
// three is normal mode with nothing kept.
uint8_t mode_canctrl(uint8_t canctrl, uint32_t op_mode) {
    // Drops the three mode bits. A CANCTRL of 0x87, read as 0x87 & 0x1F, leaves 0x07, and that is
    // the value for normal mode.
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

// Leaves configuration mode for the mode in the settings, not for the one the chip had before. The
// low bits come from the CANCTRL value that enter_config saved.
int restore_mode(can_cmd& c, uint8_t canctrl) {
    return write_reg(c, MCP_CANCTRL, mode_canctrl(canctrl, c.state->can_settings.op_mode));
}

// Encodes an identifier for its mode into four bytes and writes them in one run from the given
// SIDH address. It serves the transmit buffer and the receive filter alike.
int write_id(can_cmd& c, uint8_t address, uint32_t id, uint32_t id_mode) {
    uint8_t regs[4];
    encode_id(id, id_mode, regs);
    return write_regs(c, address, 4, regs);
}

// CNF3..CNF1 for a baud code; the mirror takes the row once the chip has it.
int write_baud(can_cmd& c, uint32_t baud_code) {
    // Works on a copy, so a failed write leaves the device's mirror at the values the chip was
    // last known to accept.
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
    uint32_t op_mode, remote, baud_code, baud_rate;
    uint32_t tx_id_mode, tx_id, rx_id_mode, rx_id;
};

// Brings both layouts to one form. Code 0x01 carries one identifier and one mode, used for both
// directions, with the rate at byte 4 and the identifier at byte 8. Code 0x0F has separate modes
// in bytes 3 and 4, the rate at 8, the transmit identifier at 12 and the receive identifier at 16.
can_config config_params(const can_cmd& c) {
    const uint8_t* p = c.p;
    if (c.member->code == 0x01)
        return {p[0], p[1], p[2], u32_at(p + 4), p[3], u32_at(p + 8), p[3], u32_at(p + 8)};
    return {p[0], p[1], p[2], u32_at(p + 8), p[3], u32_at(p + 12), p[4], u32_at(p + 16)};
}

// Each step runs only while r is still 0, so the code returned is that of the first failing step.
// The settings are left to store_configure, which runs after success.
int rule_configure(can_cmd& c) {
    can_config k = config_params(c);
    uint8_t canctrl = 0;
    // The filter and bit timing registers of this chip can be written only in configuration mode,
    // so this comes before the other writes. The last write to CANCTRL leaves that mode again.
    int r = enter_config(c, &canctrl);
    if (r == 0)
        r = write_reg(c, MCP_TXB0DLC, MCP_TXB0DLC_REMOTE);
    if (r == 0)
        r = write_id(c, MCP_TXB0SIDH, k.tx_id, k.tx_id_mode);
    if (r == 0)
        r = write_id(c, MCP_RXF0SIDH, k.rx_id, k.rx_id_mode);
    if (r == 0)
        r = write_baud(c, k.baud_code);
    // Builds CANCTRL from 0 rather than from the saved value, so its low five bits are cleared,
    // unlike in restore_mode.
    if (r == 0)
        r = write_reg(c, MCP_CANCTRL, mode_canctrl(0, k.op_mode));
    // Only the device form of code 0x01 goes on to update the mirror's transmit and filter
    // records.
    if (r != 0 || c.by_index || c.member->code != 0x01)
        return r;
    tx_buffer_record& tx = c.state->reg_mirror.tx_record;
    filter_record& rxf = c.state->reg_mirror.filter[0];
    tx.dlc = MCP_TXB0DLC_REMOTE;
    tx.id_mode = k.tx_id_mode;
    // The transmit mode can choose the field for both records here, because code 0x01 gives both
    // directions the same mode and identifier.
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

// Parses the parameters again instead of getting them from the rule, since for a device that is no
// MCP25625 the rule never ran.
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

// Changes the mode by rewriting CANCTRL alone, without passing through configuration mode; the low
// five bits read from the chip are kept.
int rule_mode(can_cmd& c) {
    uint8_t canctrl = 0;
    int r = read_reg(c, MCP_CANCTRL, &canctrl);
    if (r != 0)
        return r;
    return write_reg(c, MCP_CANCTRL, mode_canctrl(canctrl, c.p[0]));
}

void store_mode(can_cmd& c) {
    c.state->can_settings.op_mode = c.p[0];
}

int rule_remote(can_cmd& c) {
    uint8_t canctrl = 0;
    int r = enter_config(c, &canctrl);
    uint8_t dlc = 0;
    if (r == 0)
        r = read_reg(c, MCP_TXB0DLC, &dlc);
    // The low four bits are the data length and stay as read; the remote bit is set for any
    // non-zero parameter. A DLC register of 0x08 keeps its length 8 whether remote is switched on
    // or off.
    if (r == 0)
        r = write_reg(c, MCP_TXB0DLC,
                      static_cast<uint8_t>((dlc & 0x0F) | (c.p[0] ? MCP_TXB0DLC_REMOTE : 0)));
    if (r == 0)
        r = restore_mode(c, canctrl);
    return r;
}

void store_remote(can_cmd& c) {
    c.state->can_settings.remote = c.p[0];
}

// Bit timing can be changed only in configuration mode, hence the frame of enter_config and
// restore_mode around write_baud. The baud rate in the parameters does not reach the chip;
// store_baud only records it.
int rule_baud(can_cmd& c) {
    uint8_t canctrl = 0;
    int r = enter_config(c, &canctrl);
    if (r == 0)
        r = write_baud(c, c.p[0]);
    if (r == 0)
        r = restore_mode(c, canctrl);
    return r;
}

void store_baud(can_cmd& c) {
    c.state->can_settings.baud_code = c.p[0];
    c.state->can_settings.baud_rate = u32_at(c.p + 1);
}

// EXIDE is bit 3 of SIDL; only bit 0 of the mode goes there, so that a mode value can
// never reach the identifier bits beside it.
int set_exide(can_cmd& c, uint8_t sidl_address, uint32_t id_mode) {
    uint8_t sidl = 0;
    int r = read_reg(c, sidl_address, &sidl);
    if (r != 0)
        return r;
    // The mask 0xF7 clears bit 3 and keeps the rest. For example, 0xE3 with mode 1 becomes 0xEB,
    // and with mode 0 it stays 0xE3.
    return write_reg(c, sidl_address, static_cast<uint8_t>((sidl & 0xF7) | (id_mode & 1) << 3));
}

// Bit 0 of the first parameter selects the receive filter and bit 1 the transmit buffer, so 3
// changes both. With neither bit set the chip still enters configuration mode and leaves it again.
int rule_sid_mode(can_cmd& c) {
    uint8_t which = c.p[0];
    uint8_t canctrl = 0;
    int r = enter_config(c, &canctrl);
    if (r == 0 && (which & 1))
        r = set_exide(c, MCP_RXF0SIDL, c.p[1]);
    if (r == 0 && (which & 2))
        r = set_exide(c, MCP_TXB0SIDL, c.p[1]);
    if (r == 0)
        r = restore_mode(c, canctrl);
    return r;
}

void store_sid_mode(can_cmd& c) {
    if (c.p[0] & 1)
        c.state->can_settings.rx_id_mode = c.p[1];
    if (c.p[0] & 2)
        c.state->can_settings.tx_id_mode = c.p[1];
}

// The parameters are the same selector as in rule_sid_mode, then the identifier in four bytes. It
// is encoded by the modes already in the settings, so a client that changes both must send the
// identifier mode first.
int rule_sid(can_cmd& c) {
    uint8_t which = c.p[0];
    uint32_t id = u32_at(c.p + 1);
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

// Records the identifier for the same directions that rule_sid wrote; the direction that was not
// selected keeps its old value.
void store_sid(can_cmd& c) {
    uint32_t id = u32_at(c.p + 1);
    if (c.p[0] & 1)
        c.state->can_settings.rx_id = id;
    if (c.p[0] & 2)
        c.state->can_settings.tx_id = id;
}

// Only the device's own line changes; the other devices keep their termination.
int rule_set_termination(can_cmd& c) {
    const char* op = op_name(c);
    int failed_register = 0;
    int r =
        spi_gpio_set_line(c.drv, c.card_index, c.spi_base, c.slot, c.p[0] == 1, &failed_register);
    // The failed register tells which of the two steps went wrong, and so which message is logged.
    // The function returns 0 in either case, so the log is where a failure shows.
    if (r != 0 && failed_register == SPI_GPIO_OUT_SELECT) {
        printf("IPC_API_OBJ/%s/Set GPIO Output offset 5 fail:%d\n", op, r);
        log_ipc(c, "MCP25625_write", "Set GPIO Output offset 5 Error:%d", r);
    } else if (r != 0) {
        printf("IPC_API_OBJ/%s/Set GPIO Output offset 6 fail:%d\n", op, r);
        log_ipc(c, "PCIEIO_MemoryWrite", "Set GPIO Output offset 6 Error:%d", r);
    }
    return 0;
}

int rule_get_termination(can_cmd& c) {
    uint8_t value[4] = {};
    int r = PCIEIO_MemoryRead(c.drv, c.card_index, c.spi_base + SPI_GPIO_OUT_VALUE, 4, value);
    if (r != 0) {
        printf("IPC_API_OBJ/get_cspi_one_can_termination/Get GPIO Output offset 6 fail:%d\n", r);
        ipc_log(c.ipc, "get_cspi_one_can_termination", "PCIEIO_MemoryRead",
                "Set GPIO Output offset 6 Error:%d", r);
        // The reply byte is still 0 from start_reply, so a failed read answers with 0 and no error
        // code.
        return 0;
    }
    // Each device slot has its own bit. With slot 2 the mask is 4; a register value of 5 gives (5
    // & 4) >> 2 = 1.
    uint32_t line = 1u << c.slot;
    c.out[0] = static_cast<uint8_t>((get_u32_le(value) & line) >> c.slot);
    return 0;
}

// The reply tells whether the chip sent the frame: a listen-only device refuses (0xA1), a
// frame not sent within about 110 ms is withdrawn (0xA2), a failed step gives its code.
int rule_send(can_cmd& c) {
    if (c.state->can_settings.op_mode == CAN_OP_LISTEN)
        return MCP25625_TX_LISTEN_ONLY;
    const char* op = op_name(c);
    int first = 0;
    // Remembers the first failure while the sequence goes on, so that later steps such as clearing
    // the transmit flag still run and cannot hide the original code.
    auto keep = [&first](int r) {
        if (first == 0)
            first = r;
    };
    int r = write_reg(c, MCP_TXB0DLC, c.p[0]);
    if (r != 0) {
        printf("IPC_API_OBJ/%s/MCP25625_write TXB0DLC fail:%d\n", op, r);
        log_ipc(c, "MCP25625_write", "TXB0DLC Error:%d", r);
        keep(r);
    }
    // The eight data bytes follow the DLC byte in the parameters. All eight are written whatever
    // length the DLC gives.
    r = write_regs(c, MCP_TXB0D0, 8, c.p + 1);
    if (r != 0) {
        printf("IPC_API_OBJ/%s/MCP25625_write_n_byte TXB0~8 data fail:%d\n", op, r);
        log_ipc(c, "MCP25625_write", "TXB0~8 data Error:%d", r);
        keep(r);
    }
    r = mcp25625_request_tx0(c.drv, c.card_index, c.slot, c.spi_base);
    if (r != 0) {
        printf("IPC_API_OBJ/%s/MCP25625_write TXB0CTRL fail:%d\n", op, r);
        log_ipc(c, "MCP25625_write", "TXB0CTRL Error:%d", r);
        // Without a transmit request there is nothing to wait for and no flag to clear, so the
        // sequence ends here. A failure from loading the buffer takes precedence over this one.
        return first ? first : r;
    }
    bool status_failed = false;
    // The flag separates a failed status read, which is logged, from the other outcomes; r carries
    // the code for the reply in both cases.
    r = mcp25625_wait_tx0(c.drv, c.card_index, c.slot, c.spi_base, 11, &status_failed);
    if (status_failed)
        log_ipc(c, "MCP25625_read_status", "Get Tx IRQ Error:%d", r);
    keep(r);
    uint8_t flags = 0;
    r = read_reg(c, MCP_CANINTF, &flags);
    if (r != 0) {
        log_ipc(c, "MCP25625_read", "Get CANINTF buffer IRQ Error:%d", r);
        keep(r);
        return first;
    }
    // Bit modify changes only the masked bits inside the chip. Writing back the flags read above
    // could wipe a receive flag that was set in the meantime.
    r = MCP25625_bit_modify(c.drv, c.card_index, c.slot, c.spi_base, MCP_CANINTF, MCP_CANINTF_TX,
                            0);
    if (r == 0)
        printf("Clear Tx IRQ:%x success\n", static_cast<unsigned>(flags & ~MCP_CANINTF_TX));
    else
        log_ipc(c, "MCP25625_write", "Clear Tx IRQ Error:%d", r);
    keep(r);
    return first;
}

// A frame of DLC 0 (and a remote frame) is a frame of length 0; only an empty chip gives
// "recv data is empty". A failed reading answers with its code and delivers nothing.
int rule_recv(can_cmd& c) {
    can_frame_rec f{};
    int r = Get_MCP25625_data(c.drv, c.card_index, c.spi_base, c.can, &f);
    if (r == MCP25625_RX_EMPTY) {
        printf("recv data is empty\n");
        // Success with a zeroed payload: the client sees length 0 and eight zero bytes.
        return 0;
    }
    if (r != 0) {
        log_ipc(c, "Get_MCP25625_data", "Get Rx data Error:%d", r);
        return r;
    }
    // One length byte and eight data bytes make up the nine bytes of the reply row. The data area
    // is always copied whole, also for a shorter frame.
    c.out[0] = static_cast<uint8_t>(f.length);
    std::memcpy(c.out + 1, f.data, 8);
    if (!c.by_index)
        printf("Clear Rx IRQ:%x success\n",
               static_cast<unsigned>(f.buffer ? MCP_RX1IF : MCP_RX0IF));
    return 0;
}

// store_mode keeps whatever byte the client sent. A value above CAN_OP_LISTEN is reported as 0, in
// line with mode_canctrl, which treats an unknown mode as normal.
uint8_t reported_mode(uint32_t op_mode) {
    return op_mode <= CAN_OP_LISTEN ? static_cast<uint8_t>(op_mode) : 0;
}

// Identifier or mode by `which`: receive for bit 0, else transmit for bit 1, else 0.
uint32_t by_which(uint8_t which, uint32_t rx, uint32_t tx) {
    if (which & 1)
        return rx;
    if (which & 2)
        return tx;
    return 0;
}

// Answers from the recorded settings without touching the chip, as the other getters here do. The
// layout mirrors the parameters of code 0x01, with room for one identifier; the transmit one is
// reported.
int get_config(can_cmd& c) {
    const can_settings_rec& s = c.state->can_settings;
    c.out[0] = reported_mode(s.op_mode);
    c.out[1] = static_cast<uint8_t>(s.remote);
    c.out[2] = static_cast<uint8_t>(s.baud_code);
    c.out[3] = static_cast<uint8_t>(s.tx_id_mode);
    put_u32_le(c.out + 4, s.baud_rate);
    put_u32_le(c.out + 8, s.tx_id);
    return 0;
}

int get_mode(can_cmd& c) {
    c.out[0] = reported_mode(c.state->can_settings.op_mode);
    return 0;
}

int get_remote(can_cmd& c) {
    c.out[0] = static_cast<uint8_t>(c.state->can_settings.remote);
    return 0;
}

int get_baud(can_cmd& c) {
    c.out[0] = static_cast<uint8_t>(c.state->can_settings.baud_code);
    put_u32_le(c.out + 1, c.state->can_settings.baud_rate);
    return 0;
}

int get_sid_mode(can_cmd& c) {
    const can_settings_rec& s = c.state->can_settings;
    c.out[0] = static_cast<uint8_t>(by_which(c.p[0], s.rx_id_mode, s.tx_id_mode));
    return 0;
}

int get_sid(can_cmd& c) {
    const can_settings_rec& s = c.state->can_settings;
    put_u32_le(c.out, by_which(c.p[0], s.rx_id, s.tx_id));
    return 0;
}

// Same layout as the parameters of code 0x0F, so a client can send back what it read. Bytes 5 to 7
// are not used and stay zero.
int get_all(can_cmd& c) {
    const can_settings_rec& s = c.state->can_settings;
    c.out[0] = reported_mode(s.op_mode);
    c.out[1] = static_cast<uint8_t>(s.remote);
    c.out[2] = static_cast<uint8_t>(s.baud_code);
    c.out[3] = static_cast<uint8_t>(s.tx_id_mode);
    c.out[4] = static_cast<uint8_t>(s.rx_id_mode);
    put_u32_le(c.out + 8, s.baud_rate);
    put_u32_le(c.out + 12, s.tx_id);
    put_u32_le(c.out + 16, s.rx_id);
    return 0;
}

// One row for each device code from 0x01 to 0x12. Both forms of a command share its row. A null
// store means the command changes no settings; a new rule that fills the reply needs a matching
// reply length here.
const can_member kMembers[] = {
    {0x01, "set_cspi_one_can_config", "set_can_config_by_index", 0, KIND_SET, rule_configure,
     store_configure},
    {0x02, "get_cspi_one_can_config", "get_can_config_by_index", 12, KIND_GET, get_config, nullptr},
    {0x03, "set_cspi_one_can_mode", "set_can_mode_by_index", 0, KIND_SET, rule_mode, store_mode},
    {0x04, "get_cspi_one_can_mode", "get_can_mode_by_index", 1, KIND_GET, get_mode, nullptr},
    {0x05, "set_cspi_one_can_remote", "set_can_remote_by_index", 0, KIND_SET, rule_remote,
     store_remote},
    {0x06, "get_cspi_one_can_remote", "get_can_remote_by_index", 1, KIND_GET, get_remote, nullptr},
    {0x07, "set_cspi_one_can_baudrate", "set_can_baudrate_by_index", 0, KIND_SET, rule_baud,
     store_baud},
    {0x08, "get_cspi_one_can_baudrate", "get_can_baudrate_by_index", 5, KIND_GET, get_baud,
     nullptr},
    {0x09, "set_cspi_one_can_sid_mode", "set_can_sid_mode_by_index", 0, KIND_SET, rule_sid_mode,
     store_sid_mode},
    {0x0A, "get_cspi_one_can_sid_mode", "get_can_sid_mode_by_index", 1, KIND_GET, get_sid_mode,
     nullptr},
    {0x0B, "set_cspi_one_can_sid", "set_can_sid_by_index", 0, KIND_SET, rule_sid, store_sid},
    {0x0C, "get_cspi_one_can_sid", "get_can_sid_by_index", 4, KIND_GET, get_sid, nullptr},
    {0x0D, "set_cspi_one_can_termination", "set_can_termination_by_index", 0, KIND_TERMINATION,
     rule_set_termination, nullptr},
    {0x0E, "get_cspi_one_can_termination", "get_can_termination_by_index", 1, KIND_TERMINATION,
     rule_get_termination, nullptr},
    {0x0F, "set_cspi_one_can_all", "set_can_all_by_index", 0, KIND_SET, rule_configure,
     store_configure},
    {0x10, "get_cspi_one_can_all", "get_can_all_by_index", 20, KIND_GET, get_all, nullptr},
    {0x11, "send_cspi_one_can_data", "send_can_data_by_index", 0, KIND_SEND, rule_send, nullptr},
    {0x12, "recv_cspi_one_can_data", "recv_can_data_by_index", 9, KIND_RECV, rule_recv, nullptr},
};

const can_member* find_member(uint8_t code) {
    for (const can_member& m : kMembers)
        if (m.code == code)
            return &m;
    return nullptr;
}

// Get commands (the termination read among them) check the CAN index before they take the
// driver; the others after.
bool is_get(const can_member* m) {
    // The termination read has a kind of its own, because it also works on devices that are no CAN
    // device, so it has to be named by its code.
    return m->kind == KIND_GET || m->code == 0x0E;
}

// Steps 4 to 6 of a family command, once the driver is held: 0 or the wire status byte.
uint8_t run_on_device(can_cmd& c, int card_index, int channel_number, int device_slot) {
    if (card_index < 0 || card_index > 255)
        return IPC_ERR_PARAMETER;
    Card_OBJ* card = find_card(card_index);
    if (!card)
        return IPC_ERR_CARD_NOT_FOUND;
    Chl_OBJ* channel = find_channel(card, channel_number);
    if (!channel) {
        release_card(card);
        return IPC_ERR_CHANNEL_NOT_FOUND;
    }
    uint8_t status = 0;
    SPI_OBJ* spi = as_spi(channel);
    SPI_Device_OBJ* device = spi ? find_device(spi, device_slot) : nullptr;
    // Set here rather than returned at once, so the releases of channel and card below are still
    // reached.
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
        // Tested before the CAN check because the termination rules use only the driver, card, SPI
        // base and slot, never the CAN object or its state.
        if (m->kind == KIND_TERMINATION) {
            status = wire(m->rule(c));
        } else if (c.can && c.state) {
            if (m->kind == KIND_GET) {
                status = wire(m->rule(c));
            } else if (!is_mcp25625_name(c.can->device_name)) {
                // Any other device has no chip these rules could program, so a set command only
                // records its settings; sending and receiving have no store and do nothing.
                if (m->store)
                    m->store(c);
            } else {
                // A setting or a frame goes to the chip whole, never interleaved with the
                // send thread's frames on the same device.
                can_device_guard lock(m->kind == KIND_RECV ? nullptr : c.can);
                status = wire(m->rule(c));
                // Still under the guard, so the settings change together with the chip. After a
                // failed rule they keep their old values.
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

// Serves both forms. The device form starts with a card index of four bytes, a channel and a slot;
// the index form starts with one CAN number. A code without a row returns 0 and sends no reply.
int can_family_cmd(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r;
    start_reply(&r, request);
    ipc_header h = r.header;
    // Codes above the offset are the index form, and taking the offset away gives the row they
    // share with the device form.
    bool by_index = h.cmd > kCanIndexFormOffset;
    const can_member* m = find_member(by_index ? h.cmd - kCanIndexFormOffset : h.cmd);
    if (!m)
        return 0;
    const uint8_t* payload = request + kIpcHeaderSize;
    can_cmd c{};
    c.member = m;
    c.by_index = by_index;
    c.ipc = ipc;
    // Skips the address: one byte for the CAN number, or 4 + 1 + 1 = 6 bytes for card, channel and
    // slot. From here on the rules need not know which form was used.
    c.p = payload + (by_index ? 1 : 6);
    c.out = r.payload();

    // Read as signed, so bytes from 0x80 up turn negative and fail the test for numbers below 1.
    // In the device form this byte belongs to the card index and the value is not used.
    int can_number = static_cast<int8_t>(payload[0]);
    uint8_t status = 0;
    if (by_index && is_get(m) && can_number < 1)
        status = IPC_ERR_PARAMETER;
    // A status that is already set skips the driver, so there is no reference to release in that
    // case.
    DRIVER_OBJ* drv = status ? nullptr : get_pdri_obj();
    if (!status && !drv)
        status = IPC_ERR_DRIVER_NOT_READY;
    if (!status) {
        c.drv = drv;
        if (!by_index) {
            uint32_t card_index = u32_at(payload);
            // Compared while still unsigned; after the cast a large value could appear negative.
            status = card_index > 255 ? IPC_ERR_PARAMETER
                                      : run_on_device(c, static_cast<int>(card_index),
                                                      static_cast<int8_t>(payload[4]),
                                                      static_cast<int8_t>(payload[5]));
        } else if (can_number < 1) {
            status = IPC_ERR_PARAMETER;
        } else {
            // CAN numbers count from 1 and the table from 0, so number 1 reads entry 0. The entry
            // is copied before the device is looked up.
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

// ---------------------------------------------------------------------------------------
// Send and receive enables (device form) and the event commands (index form).

can_send_entry send_table[kCanClientSlots][kNumberTableSize];
uint32_t recv_enable_table[kCanClientSlots][kNumberTableSize];
// The commands write the tables while the CAN threads read them: an entry is read whole.
std::mutex client_table_lock;

bool valid_client_entry(int client_slot, int can_index) {
    return client_slot >= 0 && client_slot < kCanClientSlots && can_index >= 0 &&
           can_index < kNumberTableSize;
}

// Shared by take_recv_queue and put_recv_queue for the queues of all devices and clients. The
// static initializer is thread-safe, so the section is set up once, before its first use.
CRITICAL_SECTION* queue_lock() {
    static CRITICAL_SECTION* lock = [] {
        static CRITICAL_SECTION cs;
        InitializeCriticalSection(&cs);
        return &cs;
    }();
    return lock;
}

// The device of a send or receive enable: 0 with a use on card, channel and device, or
// the wire status byte.
struct enable_target {
    Card_OBJ* card;
    Chl_OBJ* channel;
    SPI_OBJ* spi;
    SPI_Device_OBJ* device;
    Device_CAN_OBJ* can;
};

// An early return leaves in *t the uses taken so far, so the caller must call
// release_enable_target whatever the status is.
uint8_t find_enable_target(const uint8_t* payload, enable_target* t) {
    uint32_t card_index = u32_at(payload);
    int channel_number = static_cast<int8_t>(payload[4]);
    int device_slot = static_cast<int8_t>(payload[5]);
    if (card_index > 255)
        return IPC_ERR_PARAMETER;
    t->card = find_card(static_cast<int>(card_index));
    if (!t->card)
        return IPC_ERR_CARD_NOT_FOUND;
    t->channel = find_channel(t->card, channel_number);
    if (!t->channel)
        return IPC_ERR_CHANNEL_NOT_FOUND;
    t->spi = as_spi(t->channel);
    if (!t->spi)
        return CAN_ERR_NOT_SPI_CHANNEL;
    // The device table is checked first, which allows separate codes for a slot out of range or
    // empty (negative type) and for a device of another type.
    if (device_slot < 0 || device_slot >= kSpiDeviceSlots ||
        t->spi->device_table[device_slot].device_type < 0)
        return CAN_ERR_NO_DEVICE;
    if (t->spi->device_table[device_slot].device_type != DEVICE_TYPE_CAN)
        return CAN_ERR_NOT_CAN_DEVICE;
    t->device = find_device(t->spi, device_slot);
    if (!t->device)
        return CAN_ERR_NO_DEVICE;
    t->can = as_can(t->device);
    if (!t->can || !can_state(t->can))
        return CAN_ERR_NOT_CAN_DEVICE;
    return 0;
}

// Works for a complete and for a partly filled target. The order is the reverse of the search,
// since releasing a device needs its SPI channel and releasing a channel needs its card.
void release_enable_target(enable_target* t) {
    if (t->device)
        release_device(t->device, t->spi);
    if (t->channel)
        release_channel(t->channel, t->card);
    if (t->card)
        release_card(t->card);
}

// CANINTE with one enable bit replaced; 0 or the wire status byte.
uint8_t write_caninte(DRIVER_OBJ* drv, const enable_target& t, uint8_t value) {
    int r = MCP25625_write(drv, t.channel->card_index, t.can->dev.device_slot,
                           t.channel->register_base, MCP_CANINTE, value);
    return wire(r);
}

// Leaves the other enable bits alone: 0x01 with bit 0x04 gives 0x05 when enabled, and 0x05 goes
// back to 0x01 when disabled.
uint8_t with_bit(uint8_t value, uint8_t bit, uint8_t enable) {
    return enable ? static_cast<uint8_t>(value | bit) : static_cast<uint8_t>(value & ~bit);
}

// After the six address bytes come the flag, the count at 1, the delay at 5 and eight data bytes
// at 9. The request is stored per client slot and CAN index. A CAN device that is no MCP25625
// answers with success, but nothing is written or stored.
int can_send_data_enable(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r;
    start_reply(&r, request);
    const uint8_t* payload = request + kIpcHeaderSize;
    const uint8_t* p = payload + 6;
    can_send_entry entry{};
    entry.send_flag = p[0];
    entry.send_times = static_cast<int32_t>(u32_at(p + 1));
    entry.send_delay = static_cast<int32_t>(u32_at(p + 5));
    std::memcpy(entry.send_data, p + 9, 8);
    printf("CAN send Enable:%x , times = %d , delay:%dms , data:%x %x %x %x %x %x %x %x\n",
           static_cast<unsigned>(entry.send_flag), entry.send_times, entry.send_delay,
           static_cast<unsigned>(p[9]), static_cast<unsigned>(p[10]), static_cast<unsigned>(p[11]),
           static_cast<unsigned>(p[12]), static_cast<unsigned>(p[13]), static_cast<unsigned>(p[14]),
           static_cast<unsigned>(p[15]), static_cast<unsigned>(p[16]));
    DRIVER_OBJ* drv = get_pdri_obj();
    if (!drv) {
        r.header.result = 0;
        r.header.error_code = IPC_ERR_DRIVER_NOT_READY;
        return send_reply(ipc, slot, &r, 0);
    }
    enable_target t{};
    uint8_t status = find_enable_target(payload, &t);
    if (status == 0 && is_mcp25625_name(t.can->device_name)) {
        // Bit 2 of CANINTE enables the interrupt of transmit buffer 0. The other bits come from
        // the mirror, not from a read of the chip.
        uint8_t caninte =
            with_bit(mirror_caninte(can_state(t.can)->reg_mirror), 0x04, entry.send_flag);
        // The chip comes first: the entry is stored only if the register write succeeded, so a
        // client that gets an error has not changed its stored request.
        status = write_caninte(drv, t, caninte);
        if (status == 0)
            store_can_send_entry(slot, t.can->can_index, entry);
    }
    // Runs for success and failure alike, while the driver reference is still held.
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

// The counterpart for reception, with a single enable byte after the address. The flag goes into
// the receive table only after the register write has succeeded.
int can_recv_data_enable(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r;
    start_reply(&r, request);
    const uint8_t* payload = request + kIpcHeaderSize;
    uint8_t enable = payload[6];
    DRIVER_OBJ* drv = get_pdri_obj();
    if (!drv) {
        r.header.result = 0;
        r.header.error_code = IPC_ERR_DRIVER_NOT_READY;
        return send_reply(ipc, slot, &r, 0);
    }
    enable_target t{};
    uint8_t status = find_enable_target(payload, &t);
    if (status == 0) {
        // The mirror is consulted only for an MCP25625. For another device name the value starts
        // from 0, so just the receive bit, bit 0, can be set in it.
        uint8_t bits =
            is_mcp25625_name(t.can->device_name) ? mirror_caninte(can_state(t.can)->reg_mirror) : 0;
        uint8_t caninte = with_bit(bits, 0x01, enable);
        printf("IPC_API_OBJ/can_recv_data_enable/card_index = %d , recv enable :%d , w[0] = "
               "0x%x\n",
               t.channel->card_index, static_cast<int>(enable), static_cast<unsigned>(caninte));
        status = write_caninte(drv, t, caninte);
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

// The device of an event command by CAN index, without a driver reference: 0 with a use
// on card, channel and device (none when the slot has no device), or the wire status byte.
uint8_t find_index_target(const uint8_t* payload, enable_target* t) {
    int can_number = static_cast<int8_t>(payload[0]);
    if (can_number < 1)
        return IPC_ERR_PARAMETER;
    can_entry e = service_ctrl->can_table[can_number - 1];
    if (e.card_index < 0 || e.card_index > 255)
        return IPC_ERR_PARAMETER;
    t->card = find_card(e.card_index);
    if (!t->card)
        return IPC_ERR_CARD_NOT_FOUND;
    t->channel = find_channel(t->card, e.channel_number);
    if (!t->channel)
        return IPC_ERR_CHANNEL_NOT_FOUND;
    t->spi = as_spi(t->channel);
    if (!t->spi)
        return IPC_ERR_PARAMETER;
    t->device = find_device(t->spi, e.device_slot);
    // An empty slot is no error here. t->can stays null, which event_command takes as the sign to
    // skip the action and answer with success and a zero payload.
    if (!t->device)
        return 0;
    t->can = as_can(t->device);
    if (!t->can || !can_state(t->can))
        return CAN_ERR_NOT_CAN_DEVICE;
    return 0;
}

// The four event commands: resolve, then `act` on the device when there is one and the
// client slot is one of the five.
template <class Act>
int event_command(const uint8_t* request, IPC_API_OBJ* ipc, int slot, uint32_t reply_len, Act act) {
    reply_buf r;
    start_reply(&r, request);
    enable_target t{};
    uint8_t status =
        service_ctrl ? find_index_target(request + kIpcHeaderSize, &t) : IPC_ERR_DRIVER_NOT_READY;
    // The slot is checked here because an action may use it directly as a subscript, as
    // get_can_event_by_index does.
    if (status == 0 && t.can && slot >= 0 && slot < kCanClientSlots)
        act(t.can, request + kIpcHeaderSize + 1, r.payload());
    release_enable_target(&t);
    if (status) {
        r.header.result = 0;
        r.header.error_code = status;
    }
    return send_reply(ipc, slot, &r, reply_len);
}

// The byte after the CAN number is the flag: non-zero opens the client's event, zero closes it.
int set_can_event_by_index(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    return event_command(request, ipc, slot, 0,
                         [&](Device_CAN_OBJ* can, const uint8_t* p, uint8_t*) {
                             set_event_pass_mode(can, slot, p[0]);
                         });
}

int get_can_event_by_index(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    return event_command(request, ipc, slot, 1,
                         [&](Device_CAN_OBJ* can, const uint8_t*, uint8_t* out) {
                             out[0] = static_cast<uint8_t>(can_state(can)->client[slot].event_mode);
                         });
}

// Takes one entry per call. The local starts at 0 and take_recv_queue does not write it when the
// queue is empty, so an empty queue answers with 0.
int get_can_recv_queue_by_index(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    return event_command(request, ipc, slot, 4,
                         [&](Device_CAN_OBJ* can, const uint8_t*, uint8_t* out) {
                             uint32_t entry = 0;
                             take_recv_queue(can, slot, &entry);
                             put_u32_le(out, entry);
                         });
}

int set_can_callback_function_state_by_index(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    return event_command(request, ipc, slot, 0,
                         [&](Device_CAN_OBJ* can, const uint8_t* p, uint8_t*) {
                             set_callback_state(can, slot, p[0]);
                         });
}

// ---------------------------------------------------------------------------------------
// get_channel_info.

uint32_t uart_info(const Chl_OBJ* ch, uint8_t* out) {
    const uart_channel& u = ch->uart;
    out[0] = static_cast<uint8_t>(ch->channel_number);
    out[1] = static_cast<uint8_t>(ch->channel_type);
    out[2] = static_cast<uint8_t>(ch->variant);
    out[3] = static_cast<uint8_t>(u.com_number);
    put_u16_le(out + 4, u.uart_value20);
    put_u16_le(out + 6, u.uart_value22);
    put_u32_le(out + 8, u.uart_clock_hz);
    uint8_t flags28 = 0, flags29 = 0;
    // Packs one option per bit, entries 0 to 7 here and 8 to 11 in the next byte. Options 0, 3 and
    // 9 alone give 0x09 and 0x02.
    for (int k = 0; k < 8; ++k)
        flags28 |= static_cast<uint8_t>((u.uart_option_bits[k] & 1) << k);
    for (int k = 0; k < 4; ++k)
        flags29 |= static_cast<uint8_t>((u.uart_option_bits[8 + k] & 1) << k);
    out[12] = flags28;
    out[13] = flags29;
    return kUartInfoBytes;
}

// Always reports the full fixed length; records of banks the channel does not have stay zero.
uint32_t dio_info(const Chl_OBJ* ch, uint8_t* out) {
    const dio_channel& d = ch->dio.dio_channel;
    out[0] = static_cast<uint8_t>(ch->channel_number);
    out[1] = static_cast<uint8_t>(ch->channel_type);
    out[2] = static_cast<uint8_t>(ch->variant);
    out[3] = static_cast<uint8_t>(ch->dio.dio_channel_no);
    out[4] = static_cast<uint8_t>(ch->dio.dio_seq);
    out[5] = static_cast<uint8_t>(d.bank_count);
    out[6] = static_cast<uint8_t>(d.bank_wide_direction);
    out[7] = static_cast<uint8_t>(d.flash_supported);
    for (int b = 0; b < d.bank_count && b < kDioMaxBanks; ++b) {
        // Eight leading bytes, then 36 bytes a bank: bank 2 starts at 8 + 72 = 80. A record has
        // four bytes of its own and 32 for line numbers.
        uint8_t* rec = out + 8 + 36 * b;
        const dio_bank_record& bank = d.bank_io_numbers[b];
        rec[0] = static_cast<uint8_t>(bank.io_count);
        rec[1] = static_cast<uint8_t>(bank.bank_type);
        // Bits 2 and 3 of the bank's second descriptor byte, moved down to a value from 0 to 3:
        // 0x08 gives 2.
        rec[2] = static_cast<uint8_t>((d.bank_descriptor[b][1] >> 2) & 3);
        // Line numbers are sent plus 1, so a 0 in the record means that no line is there. Both
        // limits apply, so a large count cannot run past the record.
        for (int k = 0; k < bank.io_count && k < kDioMaxLines; ++k)
            rec[4 + k] = static_cast<uint8_t>(bank.io_numbers[k] + 1);
    }
    return kDioInfoBytes;
}

uint32_t spi_info(Chl_OBJ* ch, uint8_t* out) {
    SPI_OBJ* spi = as_spi(ch);
    int entries = 0;
    // Counts up to the first empty slot, which ends the list; an entry behind a gap is not
    // reported.
    while (entries < kSpiDeviceSlots && spi->device_table[entries].device_type >= 0)
        ++entries;
    out[0] = static_cast<uint8_t>(ch->channel_number);
    out[1] = static_cast<uint8_t>(ch->channel_type);
    out[2] = static_cast<uint8_t>(ch->variant);
    out[3] = static_cast<uint8_t>(spi->spi_channel_no);
    out[4] = static_cast<uint8_t>(spi->spi_seq);
    out[5] = static_cast<uint8_t>(entries);
    put_u32_le(out + 8, static_cast<uint32_t>(spi->spi_clock_hz));
    for (int k = 0; k < entries; ++k) {
        const spi_device_entry& e = spi->device_table[k];
        // Twelve bytes a record after twelve leading bytes, so device 3 starts at 12 + 36 = 48.
        uint8_t* rec = out + 12 + 12 * k;
        rec[0] = static_cast<uint8_t>(e.device_type);
        rec[1] = static_cast<uint8_t>(e.dev_param_lo);
        rec[2] = static_cast<uint8_t>(e.dev_param_hi);
        if (e.device_type == DEVICE_TYPE_CAN) {
            SPI_Device_OBJ* device = find_device(spi, k);
            Device_CAN_OBJ* can = as_can(device);
            // The CAN number counts from 1, as in the index commands. It stays 0 for every other
            // device, which is how a client tells them apart.
            if (can && is_mcp25625_name(can->device_name))
                rec[3] = static_cast<uint8_t>(can->can_index + 1);
            // Outside the name test, because find_device has to be balanced for a CAN device of
            // another name too.
            if (device)
                release_device(device, spi);
        }
        // Copies exactly eight bytes, so a name that fills them has no terminator in the reply.
        std::memcpy(rec + 4, e.device_name, 8);
    }
    return kSpiInfoBytes;
}

} // namespace

// Looks up a card and a channel and lets the channel type choose the layout. An unknown card is an
// error, but an unknown channel or an unlisted type gives a successful reply of length 0, which is
// how a client can probe for channels.
int get_channel_info(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r;
    start_reply(&r, request);
    const uint8_t* payload = request + kIpcHeaderSize;
    uint32_t card_index = u32_at(payload);
    int channel_number = static_cast<int8_t>(payload[4]);
    if (card_index > 255) {
        r.header.result = 0;
        r.header.error_code = IPC_ERR_PARAMETER;
        return send_reply(ipc, slot, &r, 0);
    }
    Card_OBJ* card = find_card(static_cast<int>(card_index));
    if (!card) {
        r.header.result = 0;
        r.header.error_code = IPC_ERR_CARD_NOT_FOUND;
        return send_reply(ipc, slot, &r, 0);
    }
    uint32_t len = 0;
    if (Chl_OBJ* ch = find_channel(card, channel_number)) {
        switch (ch->channel_type) {
        case CHANNEL_CONFIG:
            // A configuration channel has no details, so its reply is four zero bytes.
            len = 4;
            break;
        case CHANNEL_UART:
            len = uart_info(ch, r.payload());
            break;
        case CHANNEL_DIO:
            len = dio_info(ch, r.payload());
            break;
        case CHANNEL_SPI:
            len = spi_info(ch, r.payload());
            break;
        default:
            break;
        }
        release_channel(ch, card);
    }
    release_card(card);
    return send_reply(ipc, slot, &r, len);
}

// Called by can_send_data_enable once the chip has accepted the enable. The new request replaces
// the old one as a whole; there is no queue of requests.
int store_can_send_entry(int client_slot, int can_index, const can_send_entry& entry) {
    if (!valid_client_entry(client_slot, can_index))
        return PARAMETER_ERROR;
    std::lock_guard<std::mutex> g(client_table_lock);
    send_table[client_slot][can_index] = entry;
    return 0;
}

int store_can_recv_enable(int client_slot, int can_index, uint32_t enable) {
    if (!valid_client_entry(client_slot, can_index))
        return PARAMETER_ERROR;
    std::lock_guard<std::mutex> g(client_table_lock);
    recv_enable_table[client_slot][can_index] = enable;
    return 0;
}

// Returns by value, so the lock is held only for the copy and the caller never sees a half-written
// entry.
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

namespace {
// Guards the clients' CAN event handles: the receive thread signals them while the receive
// thread of the pipes replaces or closes them.
std::mutex can_event_lock;
} // namespace

// Does nothing when the client has no event open. Holding the lock over SetEvent keeps the handle
// from being closed in between.
void signal_can_client_event(Device_CAN_OBJ* device, int client_slot) {
    can_device_state* s = can_state(device);
    if (!s || client_slot < 0 || client_slot >= kCanClientSlots)
        return;
    std::lock_guard<std::mutex> g(can_event_lock);
    if (HANDLE event = s->client[client_slot].event)
        SetEvent(event);
}

// Switches the notification by event on or off for one client and device. The Global prefix puts
// the name in the namespace shared by all sessions, so a client in another session can open the
// same event.
int set_event_pass_mode(Device_CAN_OBJ* device, int client_slot, int flag) {
    can_device_state* s = can_state(device);
    if (!s || client_slot < 0 || client_slot >= kCanClientSlots)
        return PARAMETER_ERROR;
    can_client_state& c = s->client[client_slot];
    if (flag) {
        WCHAR name[] = TEXT("Global\\IOCtrl_Event_CAN000");
        size_t len = sizeof name / sizeof name[0] - 1;
        // Numbered from 1 and padded to three digits: index 0 gives CAN001 and index 122 gives
        // CAN123.
        int number = device->can_index + 1;
        name[len - 3] = static_cast<WCHAR>('0' + number / 100 % 10);
        name[len - 2] = static_cast<WCHAR>('0' + number / 10 % 10);
        name[len - 1] = static_cast<WCHAR>('0' + number % 10);
        // A second request replaces the slot's handle, so none is left open.
        {
            std::lock_guard<std::mutex> g(can_event_lock);
            if (c.event)
                CloseHandle(c.event);
            c.event = CreateEventW(nullptr, FALSE, FALSE, name);
        }
        char narrow[sizeof name / sizeof name[0]];
        for (size_t k = 0; k <= len; ++k)
            narrow[k] = static_cast<char>(name[k]);
        printf("API:%d , CAN#%d CreateEvent :%s\n", client_slot, device->can_index, narrow);
        // Written after the lock is released, hence the atomic store. The values used are 0 for
        // none, 1 for the event and 2 for the callback.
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

// Records the flag and sets pass mode 2 or 0. It overwrites a pass mode set by
// set_event_pass_mode, but does not close that client's event.
int set_callback_state(Device_CAN_OBJ* device, int client_slot, int flag) {
    can_device_state* s = can_state(device);
    if (!s || client_slot < 0 || client_slot >= kCanClientSlots)
        return PARAMETER_ERROR;
    can_client_state& c = s->client[client_slot];
    c.callback_flag = static_cast<uint8_t>(flag);
    std::atomic_ref<uint32_t>(c.pass_mode).store(flag ? 2 : 0, std::memory_order_relaxed);
    printf("Device_CAN_OBJ/set_event_pass_mode , API:%d mode = %d\n", client_slot,
           static_cast<int>(c.pass_mode));
    return 0;
}

// First in, first out from a ring: head is the oldest entry and count the number held. The caller
// has to tell CAN_QUEUE_EMPTY from a stored entry by the return value.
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
        // Moves to the next entry and returns to 0 after the last place; together with the lower
        // count this frees the place for put_recv_queue.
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
    // A full queue drops the new entry and keeps the old ones; false tells the caller so.
    bool stored = q.count < kCanRecvQueueSize;
    if (stored) {
        q.entries[(q.head + q.count) % kCanRecvQueueSize] = entry;
        ++q.count;
    }
    LeaveCriticalSection(queue_lock());
    return stored;
}

// Pairs a command type and code with its handler. The family handler decodes the code again to
// find its row, so a new family command needs a row in kMembers as well as its device and index
// codes here.
const ipc_cmd_entry can_cmd_table[] = {
    {IPC_TYPE_INFORMATION, IPC_CMD_GET_CHANNEL_INFO, get_channel_info},
    {IPC_TYPE_SPI, 0x01, can_family_cmd},
    {IPC_TYPE_SPI, 0x02, can_family_cmd},
    {IPC_TYPE_SPI, 0x03, can_family_cmd},
    {IPC_TYPE_SPI, 0x04, can_family_cmd},
    {IPC_TYPE_SPI, 0x05, can_family_cmd},
    {IPC_TYPE_SPI, 0x06, can_family_cmd},
    {IPC_TYPE_SPI, 0x07, can_family_cmd},
    {IPC_TYPE_SPI, 0x08, can_family_cmd},
    {IPC_TYPE_SPI, 0x09, can_family_cmd},
    {IPC_TYPE_SPI, 0x0A, can_family_cmd},
    {IPC_TYPE_SPI, 0x0B, can_family_cmd},
    {IPC_TYPE_SPI, 0x0C, can_family_cmd},
    {IPC_TYPE_SPI, 0x0D, can_family_cmd},
    {IPC_TYPE_SPI, 0x0E, can_family_cmd},
    {IPC_TYPE_SPI, 0x0F, can_family_cmd},
    {IPC_TYPE_SPI, 0x10, can_family_cmd},
    {IPC_TYPE_SPI, 0x11, can_family_cmd},
    {IPC_TYPE_SPI, 0x12, can_family_cmd},
    {IPC_TYPE_SPI, 0x31, can_family_cmd},
    {IPC_TYPE_SPI, 0x32, can_family_cmd},
    {IPC_TYPE_SPI, 0x33, can_family_cmd},
    {IPC_TYPE_SPI, 0x34, can_family_cmd},
    {IPC_TYPE_SPI, 0x35, can_family_cmd},
    {IPC_TYPE_SPI, 0x36, can_family_cmd},
    {IPC_TYPE_SPI, 0x37, can_family_cmd},
    {IPC_TYPE_SPI, 0x38, can_family_cmd},
    {IPC_TYPE_SPI, 0x39, can_family_cmd},
    {IPC_TYPE_SPI, 0x3A, can_family_cmd},
    {IPC_TYPE_SPI, 0x3B, can_family_cmd},
    {IPC_TYPE_SPI, 0x3C, can_family_cmd},
    {IPC_TYPE_SPI, 0x3D, can_family_cmd},
    {IPC_TYPE_SPI, 0x3E, can_family_cmd},
    {IPC_TYPE_SPI, 0x3F, can_family_cmd},
    {IPC_TYPE_SPI, 0x40, can_family_cmd},
    {IPC_TYPE_SPI, 0x41, can_family_cmd},
    {IPC_TYPE_SPI, 0x42, can_family_cmd},
    {IPC_TYPE_SPI, CAN_CMD_SEND_DATA_ENABLE, can_send_data_enable},
    {IPC_TYPE_SPI, CAN_CMD_RECV_DATA_ENABLE, can_recv_data_enable},
    {IPC_TYPE_SPI, CAN_CMD_SET_EVENT, set_can_event_by_index},
    {IPC_TYPE_SPI, CAN_CMD_GET_EVENT, get_can_event_by_index},
    {IPC_TYPE_SPI, CAN_CMD_GET_RECV_QUEUE, get_can_recv_queue_by_index},
    {IPC_TYPE_SPI, CAN_CMD_SET_CALLBACK_STATE, set_can_callback_function_state_by_index},
};
// Computed from the array, so adding a row needs no second change.
const size_t can_cmd_table_size = sizeof can_cmd_table / sizeof can_cmd_table[0];
