// One UART channel's register block in the card's I/O space: a 16550-style line
// controller and the card's interface register that wires the port's transceivers.
//
// No serial line is attached: the transmitter is always empty, nothing is ever received,
// and no interrupt is pending. The registers the port's settings live in (line control,
// divisor latch, modem control, scratch, interrupt enable, FIFO enable) keep what is
// written; transmitted bytes are counted for the control interface.
#pragma once

#include "sim/models/events.h"

#include <cstdint>
#include <type_traits>

namespace sim {

inline constexpr uint32_t kUartBlockBytes = 16;

enum UartRegister : uint32_t {
    uart_rbr_thr_dll = 0,
    uart_ier_dlm = 1,
    uart_iir_fcr = 2,
    uart_lcr = 3,
    uart_mcr = 4,
    uart_lsr = 5,
    uart_msr = 6,
    uart_scr = 7,
    uart_interface = 0x0E,
};

inline constexpr uint8_t kUartLcrDlab = 0x80;
// Interface register: bits 0 to 2 select the transceiver (RS-232, RS-422, RS-485), bits 3
// to 7 are mode switches carried as written.
inline constexpr uint8_t kUartWiringBits = 0x07;

struct UartConfig {
    // Option flags 0 to 11 of the channel; flags 0, 1, 2: RS-232, RS-422, RS-485 fitted.
    uint16_t option_bits;
    uint8_t interface_init; // interface register at power-up
    uint8_t lcr_init;
    uint16_t divisor_init;
};

struct UartState {
    UartConfig config;
    uint8_t ier;
    uint8_t fcr; // only the FIFO enable (bit 0) and trigger level (bits 6, 7) are kept
    uint8_t lcr;
    uint8_t mcr;
    uint8_t scr;
    uint8_t dll;
    uint8_t dlm;
    uint8_t interface_reg;
    uint32_t tx_count; // bytes written to the transmitter
    uint8_t last_tx;
};
static_assert(std::is_trivially_copyable_v<UartState>);
static_assert(std::is_standard_layout_v<UartState>);

void uart_init(UartState& s, const UartConfig& c);

// Byte spans within the block; a span that leaves the block is refused whole. Offsets
// 8 to 13 and 15 hold nothing: they read 0 and ignore writes.
RegStatus uart_read(UartState& s, uint32_t offset, uint8_t* data, uint32_t length, uint64_t now_us);
RegStatus uart_write(UartState& s, uint32_t offset, const uint8_t* data, uint32_t length,
                     uint64_t now_us);

uint32_t uart_divisor(const UartState& s);
// The wiring bits a write to the interface register can set: the transceivers fitted.
uint8_t uart_wiring_capability(const UartState& s);

} // namespace sim
