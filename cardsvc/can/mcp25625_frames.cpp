#include "cardsvc/can/mcp25625.h"

#include "cardsvc/can/spi.h"

#include <atomic>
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

// The shortest time in performance-counter counts from one received frame's end to the
// next's at the bit rate the chip is set to: a standard frame without data or stuff bits,
// then the intermission. 0 when the chip's bit timing or the oscillator is unknown.
LONGLONG min_frame_counts(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base,
                          const Device_CAN_OBJ* device) {
    uint8_t cnf[3] = {}; // CNF3, CNF2, CNF1
    if (device->osc_hz <= 0 ||
        MCP25625_read(drv, cnf, card_index, n, spi_base, MCP_CNF3, 3, nullptr) != 0)
        return 0;
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    uint64_t cycles = uint64_t{kMcpMinFrameBits} * mcp25625_cycles_per_bit(cnf[2], cnf[1], cnf[0]);
    // Whole counts down, and one microsecond less for the granularity of the readings.
    auto counts = static_cast<LONGLONG>(cycles * static_cast<uint64_t>(f.QuadPart) /
                                        static_cast<uint64_t>(device->osc_hz));
    LONGLONG margin = f.QuadPart / 1000000;
    return counts > margin ? counts - margin : 0;
}

LONGLONG performance_count() {
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

// Buffer b's registers SIDH to D7 with a plain READ, which leaves the buffer full.
int read_rx_regs(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base, int b, uint8_t* regs) {
    return MCP25625_read(drv, regs, card_index, n, spi_base,
                         static_cast<uint8_t>((b ? MCP_RXB1CTRL : MCP_RXB0CTRL) + 1),
                         kMcpRxBufferBytes, nullptr);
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
    // A failed access leaves the buffers as they were: a transaction that did not complete
    // clocked nothing, and the order kept stays true.
    uint8_t status[4] = {};
    r = MCP25625_read_status(drv, card_index, n, spi_base, status);
    if (r != 0)
        return r;
    LONGLONG first_status_end = performance_count();
    bool rx0 = status[0] & MCP_STATUS_RX0IF, rx1 = status[0] & MCP_STATUS_RX1IF;
    if (!rx0 && !rx1) {
        state->rx1_first = false;
        return MCP25625_RX_EMPTY;
    }
    uint8_t regs[2][kMcpRxBufferBytes] = {};
    if (rx1 && (!rx0 || state->rx1_first)) {
        // Buffer 1 holds the oldest frame. Once it is released, whatever it takes rolled over
        // from a full buffer 0 and is newer than buffer 0's frame.
        r = MCP25625_read_rx_buffer(drv, card_index, n, spi_base, 1, regs[1]);
        if (r != 0)
            return r;
        frames[(*count)++] = decode_rx_frame(regs[1], 1);
        state->rx1_first = false;
        if (!rx0 || *count == max)
            return 0;
        first_status_end = performance_count();
    } else if (rx1) {
        if (max == 1) {
            // Buffer 1 is now older than any frame buffer 0 takes after this.
            r = MCP25625_read_rx_buffer(drv, card_index, n, spi_base, 0, regs[0]);
            if (r != 0)
                return r;
            frames[(*count)++] = decode_rx_frame(regs[0], 0);
            state->rx1_first = true;
            return 0;
        }
        // Both read while both stay full, then released together: no frame can come in
        // between (it overflows, and the chip says so), and the next goes to buffer 0.
        r = read_rx_regs(drv, card_index, n, spi_base, 0, regs[0]);
        if (r == 0)
            r = read_rx_regs(drv, card_index, n, spi_base, 1, regs[1]);
        if (r == 0)
            r = MCP25625_bit_modify(drv, card_index, n, spi_base, MCP_CANINTF,
                                    MCP_RX0IF | MCP_RX1IF, 0);
        if (r != 0)
            return r;
        frames[0] = decode_rx_frame(regs[0], 0);
        frames[1] = decode_rx_frame(regs[1], 1);
        *count = 2;
        state->rx1_first = false;
        return 0;
    }
    // Buffer 0 alone holds the oldest frame: read with READ RX BUFFER, whose end releases
    // it, so that no second transaction comes before the next status reading. The release
    // falls somewhere in the read: the time up to that reading is counted from its start.
    LONGLONG release_start = performance_count();
    r = MCP25625_read_rx_buffer(drv, card_index, n, spi_base, 0, regs[0]);
    if (r != 0)
        return r;
    frames[(*count)++] = decode_rx_frame(regs[0], 0);
    r = MCP25625_read_status(drv, card_index, n, spi_base, status);
    LONGLONG second_status_end = performance_count();
    if (r != 0) {
        // Whether buffer 1 took a frame before the release is not known.
        state->rx1_first = false;
        std::atomic_ref<uint32_t>(state->rx_order_undecided).fetch_add(1);
        return r;
    }
    uint8_t flags = status[0] & (MCP_STATUS_RX0IF | MCP_STATUS_RX1IF);
    if (flags != (MCP_STATUS_RX0IF | MCP_STATUS_RX1IF)) {
        // Buffer 1 full with buffer 0 empty: that frame came before the release, as one
        // after it goes to buffer 0 first; it is the older.
        state->rx1_first = flags == MCP_STATUS_RX1IF;
        return 0;
    }
    // Both full: buffer 1 took a frame before the release and buffer 0 one after it, or both
    // came after it, buffer 0's first. The latter takes two frame ends between the release
    // and the status reading, which are at least one shortest frame apart.
    LONGLONG window = second_status_end - release_start;
    if (window < min_frame_counts(drv, card_index, n, spi_base, device)) {
        state->rx1_first = true;
        return 0;
    }
    // The thread lost the processor for a frame time: the likelier answer is the one of the
    // longer gap, where the frames had the time to come.
    state->rx1_first = release_start - first_status_end > window;
    std::atomic_ref<uint32_t>(state->rx_order_undecided).fetch_add(1);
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
