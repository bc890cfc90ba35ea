/*
 * Serves byte spans against a UartState held by the caller. uart_read and uart_write first check
 * the whole span against the block, then walk it upwards one byte at a time through read_byte and
 * write_byte. Those two pick the register behind offsets 0 and 1 from the DLAB bit in lcr.
 * uart_init has to run first, since later writes to the interface register are limited by the
 * option bits it stores.
 */
#include "sim/models/uart.h"

namespace sim {

namespace {

constexpr uint8_t kLsrTransmitterEmpty = 0x60; // THRE and TEMT
constexpr uint8_t kIirNoInterrupt = 0x01;
constexpr uint8_t kIirFifosEnabled = 0xC0;
constexpr uint8_t kMcrBits = 0x1F;

uint8_t read_byte(const UartState& s, uint32_t offset) {
    // DLAB is looked up again for every byte, so a span that writes lcr changes only what comes
    // after it. With DLAB clear, writing 01 00 00 83 at offset 0 transmits the 01; it does not
    // reach dll.
    bool dlab = (s.lcr & kUartLcrDlab) != 0;
    switch (offset) {
    case uart_rbr_thr_dll:
        return dlab ? s.dll : 0;
    case uart_ier_dlm:
        return dlab ? s.dlm : s.ier;
    case uart_iir_fcr:
        // Gives 0xC1 while the FIFO enable bit is kept in fcr, else 0x01.
        return kIirNoInterrupt | ((s.fcr & 1) ? kIirFifosEnabled : 0);
    case uart_lcr:
        return s.lcr;
    case uart_mcr:
        return s.mcr;
    case uart_lsr:
        return kLsrTransmitterEmpty;
    case uart_msr:
        return 0;
    case uart_scr:
        return s.scr;
    case uart_interface:
        return s.interface_reg;
    default:
        return 0;
    }
}

void write_byte(UartState& s, uint32_t offset, uint8_t v) {
    bool dlab = (s.lcr & kUartLcrDlab) != 0;
    switch (offset) {
    case uart_rbr_thr_dll:
        if (dlab) {
            s.dll = v;
        } else {
            ++s.tx_count;
            s.last_tx = v;
        }
        break;
    case uart_ier_dlm:
        if (dlab)
            s.dlm = v;
        else
            s.ier = v & 0x0F;
        break;
    case uart_iir_fcr:
        s.fcr = v & 0xC1; // the FIFO reset bits clear themselves
        break;
    case uart_lcr:
        s.lcr = v;
        break;
    case uart_mcr:
        s.mcr = v & kMcrBits;
        break;
    case uart_scr:
        s.scr = v;
        break;
    case uart_interface:
        // Mode bits pass through, wiring bits only where fitted. With just option bit 0 set,
        // writing 0x0E stores 0x08 and writing 0x0B stores 0x09.
        s.interface_reg =
            static_cast<uint8_t>((v & ~kUartWiringBits) | (v & uart_wiring_capability(s)));
        break;
    default: // status registers and empty offsets
        break;
    }
}

bool in_block(uint32_t offset, uint32_t length) {
    // Subtracting after the first test avoids overflow: offset 12 with length 0xFFFFFFFF would
    // wrap to 11 if added. Offset 16 with length 0 passes.
    return offset <= kUartBlockBytes && length <= kUartBlockBytes - offset;
}

} // namespace

void uart_init(UartState& s, const UartConfig& c) {
    // Clears the counters and the old config too, so c must not refer to s.config.
    s = UartState{};
    s.config = c;
    s.lcr = c.lcr_init;
    s.dll = static_cast<uint8_t>(c.divisor_init);
    s.dlm = static_cast<uint8_t>(c.divisor_init >> 8);
    // Goes through write_byte so that the power-up value is masked like a later write; config must
    // already be set for that.
    write_byte(s, uart_interface, c.interface_init);
}

uint8_t uart_wiring_capability(const UartState& s) {
    return static_cast<uint8_t>(s.config.option_bits & kUartWiringBits);
}

uint32_t uart_divisor(const UartState& s) {
    return static_cast<uint32_t>(s.dlm) << 8 | s.dll;
}

RegStatus uart_read(UartState& s, uint32_t offset, uint8_t* data, uint32_t length, uint64_t) {
    if (!in_block(offset, length))
        return RegStatus::no_such_register;
    for (uint32_t i = 0; i < length; ++i)
        data[i] = read_byte(s, offset + i);
    return RegStatus::ok;
}

RegStatus uart_write(UartState& s, uint32_t offset, const uint8_t* data, uint32_t length,
                     uint64_t) {
    if (!in_block(offset, length))
        return RegStatus::no_such_register;
    for (uint32_t i = 0; i < length; ++i)
        write_byte(s, offset + i, data[i]);
    return RegStatus::ok;
}

} // namespace sim
