#include "cardsvc/can/mcp25625.h"

#include "cardsvc/can/spi.h"

#include <cstdio>
#include <cstring>

namespace {

// The frame of receive buffer b from its registers SIDH to D7.
can_frame_rec decode_rx_frame(const uint8_t* r, int b) {
    can_frame_rec f{};
    f.buffer = static_cast<uint8_t>(b);
    f.id = decode_id(r[0], r[1], r[2], r[3]);
    bool extended = r[1] & MCP_RXB_SIDL_IDE;
    f.remote = (extended ? (r[4] & MCP_RXB_DLC_RTR) : (r[1] & MCP_RXB_SIDL_SRR)) ? 1 : 0;
    // A remote frame has no data field: the data registers still hold an earlier frame's.
    int dlc = r[4] & 0x0F;
    f.length = f.remote ? 0 : (dlc > 8 ? 8 : dlc);
    std::memcpy(f.data, r + 5, static_cast<size_t>(f.length));
    return f;
}

} // namespace

int mcp25625_take_frames(DRIVER_OBJ* drv, int card_index, uint32_t spi_base,
                         const Device_CAN_OBJ* device, int max, can_frame_rec* frames, int* count) {
    *count = 0;
    can_device_state* state = can_state(device);
    if (!state)
        return CHANNEL_NOT_FOUND;
    int n = device->dev.device_slot;
    // The whole take, the order kept in the state included, is one step for every thread.
    spi_guard g(drv);
    uint8_t control[4] = {};
    int r = PCIEIO_MemoryRead(drv, card_index, spi_base + SPI_CONTROL, 4, control);
    if (r != 0)
        return r;
    if (!(control[0] & SPI_CONTROL_ENABLE)) {
        control[0] |= SPI_CONTROL_ENABLE;
        r = PCIEIO_MemoryWrite(drv, card_index, spi_base + SPI_CONTROL, 4, control);
        if (r != 0)
            return r;
    }
    uint8_t status[4] = {};
    r = MCP25625_read_status(drv, card_index, n, spi_base, status);
    if (r != 0)
        return r;
    bool rx0 = status[0] & MCP_STATUS_RX0IF, rx1 = status[0] & MCP_STATUS_RX1IF;
    if (!rx0 && !rx1) {
        state->rx1_first = false;
        return MCP25625_RX_EMPTY;
    }
    // With rollover, buffer 0 holds the older frame of the two unless buffer 1 was already
    // full when buffer 0 was last emptied.
    int order[2] = {0, 1};
    int waiting = rx0 && rx1 ? 2 : 1;
    if ((rx1 && !rx0) || (rx0 && rx1 && state->rx1_first)) {
        order[0] = 1;
        order[1] = 0;
    }
    int take = waiting < max ? waiting : max;
    bool read1 = false;
    for (int k = 0; k < take; ++k) {
        uint8_t regs[kMcpRxBufferBytes] = {};
        r = MCP25625_read_rx_buffer(drv, card_index, n, spi_base, order[k], regs);
        if (r != 0) {
            // The frames read before stay taken; the order starts over from the flags.
            state->rx1_first = false;
            return r;
        }
        frames[k] = decode_rx_frame(regs, order[k]);
        *count = k + 1;
        read1 = read1 || order[k] == 1;
    }
    if (order[take - 1] == 1) {
        // Buffer 0 was emptied before buffer 1 or held nothing: whatever buffer 1 takes
        // from now on rolled over from a fuller buffer 0, and is the newer.
        state->rx1_first = false;
    } else if (rx1 && !read1) {
        state->rx1_first = true;
    } else {
        // Buffer 0 was read last. Buffer 1 full and buffer 0 empty right after: that frame
        // rolled over before buffer 0 was emptied, as a frame since then goes to buffer 0
        // first, and it is the older. With both full the reading came late (the thread
        // lost the processor for two frame times): the two came since, buffer 0's first.
        if (MCP25625_read_status(drv, card_index, n, spi_base, status) == 0)
            state->rx1_first =
                (status[0] & (MCP_STATUS_RX0IF | MCP_STATUS_RX1IF)) == MCP_STATUS_RX1IF;
    }
    return 0;
}

int Get_MCP25625_data(DRIVER_OBJ* drv, int card_index, uint32_t spi_base,
                      const Device_CAN_OBJ* device, can_frame_rec* frame) {
    *frame = can_frame_rec{};
    int count = 0;
    return mcp25625_take_frames(drv, card_index, spi_base, device, 1, frame, &count);
}

int mcp25625_request_tx0(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base) {
    spi_guard g(drv);
    // A TX0IF left by an earlier frame must not pass for this one's.
    int r = MCP25625_bit_modify(drv, card_index, n, spi_base, MCP_CANINTF, MCP_TX0IF, 0);
    if (r != 0)
        return r;
    return MCP25625_write(drv, card_index, n, spi_base, MCP_TXB0CTRL, MCP_TXB0_SEND);
}

int mcp25625_wait_tx0(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base, int polls,
                      bool* status_failed) {
    *status_failed = false;
    uint8_t status[4] = {};
    for (int k = 0; k < polls; ++k) {
        int r = MCP25625_read_status(drv, card_index, n, spi_base, status);
        if (r != 0) {
            *status_failed = true;
            return r;
        }
        if ((status[0] & (MCP_STATUS_TX0IF | MCP_STATUS_TXB0_TXREQ)) == MCP_STATUS_TX0IF)
            return 0;
        printf("Get Tx IRQ :%x fail\n", static_cast<unsigned>(status[0]));
        Sleep(10);
    }
    // Withdrawn; a frame on the wire at this moment still ends as the bus decides.
    int r = MCP25625_bit_modify(drv, card_index, n, spi_base, MCP_TXB0CTRL, MCP_TXREQ, 0);
    if (r != 0)
        return r;
    r = MCP25625_read_status(drv, card_index, n, spi_base, status);
    if (r != 0) {
        *status_failed = true;
        return r;
    }
    return (status[0] & MCP_STATUS_TX0IF) ? 0 : MCP25625_TX_NOT_SENT;
}
