// MCP25625 CAN controller as seen from its SPI pins: the 128-byte register file, the SPI
// instruction set, operating modes, three transmit buffers and two receive buffers with
// acceptance filters and masks. The bus side is driven by can_bus.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace sim {

// One CAN frame as it travels on the wire.
struct CanFrame {
    uint32_t id;      // 11-bit or 29-bit identifier
    uint8_t extended; // 1: 29-bit identifier
    uint8_t remote;   // 1: remote transmission request, no data field
    uint8_t dlc;      // data length code as sent, 0 to 15; at most 8 bytes follow
    uint8_t data[8];
    uint8_t reserved;
};
static_assert(std::is_trivially_copyable_v<CanFrame> && std::is_standard_layout_v<CanFrame>);

// Number of data bytes on the wire for a frame.
inline uint8_t can_frame_data_len(const CanFrame& f) {
    if (f.remote)
        return 0;
    return f.dlc > 8 ? 8 : f.dlc;
}

namespace mcp {
// Register addresses.
enum : uint8_t {
    RXF0SIDH = 0x00,
    RXF1SIDH = 0x04,
    RXF2SIDH = 0x08,
    BFPCTRL = 0x0C,
    TXRTSCTRL = 0x0D,
    CANSTAT = 0x0E,
    CANCTRL = 0x0F,
    RXF3SIDH = 0x10,
    RXF4SIDH = 0x14,
    RXF5SIDH = 0x18,
    TEC = 0x1C,
    REC = 0x1D,
    RXM0SIDH = 0x20,
    RXM1SIDH = 0x24,
    CNF3 = 0x28,
    CNF2 = 0x29,
    CNF1 = 0x2A,
    CANINTE = 0x2B,
    CANINTF = 0x2C,
    EFLG = 0x2D,
    TXB0CTRL = 0x30,
    TXB1CTRL = 0x40,
    TXB2CTRL = 0x50,
    RXB0CTRL = 0x60,
    RXB1CTRL = 0x70,
};
// Offsets inside a transmit or receive buffer, from its control register.
enum : uint8_t { BUF_SIDH = 1, BUF_SIDL = 2, BUF_EID8 = 3, BUF_EID0 = 4, BUF_DLC = 5, BUF_D0 = 6 };
// SPI instructions.
enum : uint8_t {
    INSTR_RESET = 0xC0,
    INSTR_READ = 0x03,
    INSTR_READ_RX = 0x90, // 0x90 | n << 2 | m << 1
    INSTR_WRITE = 0x02,
    INSTR_LOAD_TX = 0x40, // 0x40 | abc
    INSTR_RTS = 0x80,     // 0x80 | buffer bits
    INSTR_READ_STATUS = 0xA0,
    INSTR_RX_STATUS = 0xB0,
    INSTR_BIT_MODIFY = 0x05,
};
// Operating modes (CANCTRL REQOP, CANSTAT OPMOD).
enum : uint8_t {
    MODE_NORMAL = 0,
    MODE_SLEEP = 1,
    MODE_LOOPBACK = 2,
    MODE_LISTEN = 3,
    MODE_CONFIG = 4
};
// CANINTF / CANINTE bits.
enum : uint8_t {
    RX0IF = 0x01,
    RX1IF = 0x02,
    TX0IF = 0x04,
    TX1IF = 0x08,
    TX2IF = 0x10,
    ERRIF = 0x20,
    WAKIF = 0x40,
    MERRF = 0x80,
};
// EFLG bits.
enum : uint8_t {
    EWARN = 0x01,
    RXWAR = 0x02,
    TXWAR = 0x04,
    RXEP = 0x08,
    TXEP = 0x10,
    TXBO = 0x20,
    RX0OVR = 0x40,
    RX1OVR = 0x80,
};
// TXBnCTRL bits.
enum : uint8_t { TXP_MASK = 0x03, TXREQ = 0x08, TXERR = 0x10, MLOA = 0x20, ABTF = 0x40 };
// RXBnCTRL bits.
enum : uint8_t { RXM_ANY = 0x60, RXRTR = 0x08, BUKT = 0x04, BUKT1 = 0x02 };
} // namespace mcp

struct Mcp25625Config {
    uint32_t osc_hz; // oscillator frequency, e.g. 16, 20 or 40 MHz
};

// Chip state. regs holds the register file with the stored (not the computed) bits:
// CANSTAT is rebuilt from `mode` and the interrupt flags on every read.
struct Mcp25625 {
    uint8_t regs[128];
    uint32_t osc_hz;
    uint8_t mode;            // current operating mode, mcp::MODE_*
    int8_t on_wire;          // transmit buffer whose frame is on the bus now, or -1
    uint8_t abort_on_wire;   // ABAT came while that frame was on the bus
    uint8_t recovery_seen;   // bus-off: occurrences of 11 recessive bits counted so far
    uint64_t tx_ready_us[3]; // earliest time transmit buffer n may start on the bus
    uint64_t bus_off_us;     // when the chip went bus-off
};
static_assert(std::is_trivially_copyable_v<Mcp25625> && std::is_standard_layout_v<Mcp25625>);

// Power-on: registers at their reset values (undefined ones zero), configuration mode.
void mcp25625_init(Mcp25625& chip, const Mcp25625Config& cfg);

// The RESET instruction (or the reset pin): filters, masks and buffer contents keep their
// values, everything else returns to its reset value.
void mcp25625_reset(Mcp25625& chip);

// One chip-select period: len bytes clocked in on MOSI while miso[i] receives what the chip
// drives (0xFF while it drives nothing). miso may be null.
void mcp25625_transfer(Mcp25625& chip, const uint8_t* mosi, uint8_t* miso, size_t len,
                       uint64_t now_us);

// A register as the READ instruction shows it, without side effects; addr is taken mod 128.
uint8_t mcp25625_peek(const Mcp25625& chip, uint8_t addr);
// The byte READ STATUS returns.
uint8_t mcp25625_read_status(const Mcp25625& chip);
// The byte RX STATUS returns.
uint8_t mcp25625_rx_status(const Mcp25625& chip);

// Oscillator cycles per bit from CNF1 to CNF3; the bit rate is osc_hz divided by it.
uint32_t mcp25625_cycles_per_bit(const Mcp25625& chip);

// Bus side, used by can_bus. The transmit buffer the chip offers to the bus next, or -1;
// `frame` and `ready_us` describe it. A bus-off chip offers nothing.
int mcp25625_pending_tx(const Mcp25625& chip, CanFrame* frame, uint64_t* ready_us);
// Buffer n's frame has started on the bus and has not ended yet.
void mcp25625_tx_started(Mcp25625& chip, int n);
// How a transmission attempt ended.
enum class CanTxEnd : uint8_t {
    sent,     // acknowledged and without error
    no_ack,   // nobody acknowledged it
    bus_error // an error frame destroyed it
};
// The end of a transmission attempt of buffer n that ended at end_us; bit_us is the length
// of one bit on the bus, in microseconds rounded up.
void mcp25625_tx_done(Mcp25625& chip, int n, CanTxEnd how, uint64_t end_us, uint64_t bit_us);
// The chip takes part in bus traffic (normal mode, not bus-off) and, error-active, sends
// active error flags that destroy the frame it finds in error.
bool mcp25625_on_bus(const Mcp25625& chip);
bool mcp25625_error_active(const Mcp25625& chip);
// The chip, receiving, found an error in a frame (or saw another node's error flag).
void mcp25625_rx_error(Mcp25625& chip);
// The bus was recessive from from_us to to_us: a bus-off chip counts the occurrences of 11
// recessive bits in it and, at the 128th, returns to error-active.
void mcp25625_bus_recessive(Mcp25625& chip, uint64_t from_us, uint64_t to_us);
// When a bus-off chip would recover if the bus stayed recessive from from_us on; 0 when
// the chip is not bus-off.
uint64_t mcp25625_recovery_us(const Mcp25625& chip, uint64_t from_us);
// Buffer n was ready when the bus went idle and another frame won arbitration; now_us is
// when that frame started. The chip retries when the bus is idle again, or in one-shot
// mode gives the request up.
void mcp25625_arbitration_lost(Mcp25625& chip, int n, uint64_t now_us);
// A frame a node at the chip's bit rate received without error. Returns true when the chip
// acknowledges it (it takes part in bus traffic in normal mode).
bool mcp25625_bus_frame(Mcp25625& chip, const CanFrame& frame);
// Activity on the bus at any bit rate: wakes a sleeping chip when CANINTE WAKIE is set.
void mcp25625_bus_activity(Mcp25625& chip);

} // namespace sim
