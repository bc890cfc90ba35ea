// Single frames: one sent from transmit buffer 0, one taken from the receive buffers.
#include "cardsvc/can/can_command_parts.h"

#include <cstdio>

namespace can_cmds {

// The reply tells whether the chip sent the frame: a listen-only device refuses (0xA1), a
// bus-off one too (0x9F); a frame not sent within about 110 ms is withdrawn, with 0xA0 when
// the controller is error-passive, else 0xA2; a failed step gives its code.
int rule_send(can_cmd& c) {
    if (c.state->can_settings.op_mode == CAN_OP_LISTEN)
        return MCP25625_TX_LISTEN_ONLY;
    if (mcp25625_tx_error_state(c.drv, c.card_index, c.slot, c.spi_base) == MCP25625_TX_BUS_OFF)
        return MCP25625_TX_BUS_OFF;
    const char* op = op_name(c);
    int first = 0;
    auto keep = [&first](int r) {
        if (first == 0)
            first = r;
    };
    int r = write_reg(c, MCP_TXB0DLC, c.p[kCanSendDlcOffset]);
    if (r != 0) {
        printf("IPC_API_OBJ/%s/MCP25625_write TXB0DLC fail:%d\n", op, r);
        log_ipc(c, "MCP25625_write", "TXB0DLC Error:%d", r);
        keep(r);
    }
    r = write_regs(c, MCP_TXB0D0, kCanDataBytes, c.p + kCanSendDataOffset);
    if (r != 0) {
        printf("IPC_API_OBJ/%s/MCP25625_write_n_byte TXB0~8 data fail:%d\n", op, r);
        log_ipc(c, "MCP25625_write", "TXB0~8 data Error:%d", r);
        keep(r);
    }
    r = mcp25625_request_tx0(c.drv, c.card_index, c.slot, c.spi_base);
    if (r != 0) {
        printf("IPC_API_OBJ/%s/MCP25625_write TXB0CTRL fail:%d\n", op, r);
        log_ipc(c, "MCP25625_write", "TXB0CTRL Error:%d", r);
        return first ? first : r;
    }
    bool status_failed = false;
    r = mcp25625_wait_tx0(c.drv, c.card_index, c.slot, c.spi_base, 11, &status_failed);
    if (status_failed)
        log_ipc(c, "MCP25625_read_status", "Get Tx IRQ Error:%d", r);
    if (r == MCP25625_TX_NOT_SENT) {
        int state = mcp25625_tx_error_state(c.drv, c.card_index, c.slot, c.spi_base);
        if (state == MCP25625_TX_BUS_OFF || state == MCP25625_TX_ERROR_PASSIVE)
            r = state;
    }
    keep(r);
    uint8_t flags = 0;
    r = read_reg(c, MCP_CANINTF, &flags);
    if (r != 0) {
        log_ipc(c, "MCP25625_read", "Get CANINTF buffer IRQ Error:%d", r);
        keep(r);
        return first;
    }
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
        return 0;
    }
    if (r != 0) {
        log_ipc(c, "Get_MCP25625_data", "Get Rx data Error:%d", r);
        return r;
    }
    c.out[kCanRecvLengthOffset] = static_cast<uint8_t>(f.length);
    std::memcpy(c.out + kCanRecvDataOffset, f.data, kCanDataBytes);
    if (!c.by_index)
        printf("Clear Rx IRQ:%x success\n",
               static_cast<unsigned>(f.buffer ? MCP_RX1IF : MCP_RX0IF));
    return 0;
}

} // namespace can_cmds
