/*
 * Drives the simulated UART through its byte-addressed register block and checks what reads back.
 * A test builds its own state with make, so no test depends on another's writes. The helpers rd
 * and wr move one byte and expect it to be accepted, which is why spans that may be refused, or
 * that cover several registers, call uart_read and uart_write directly.
 */
#include "sim/models/uart.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace sim;

// Line control 0x03 and divisor 96 are fixed here, and several tests compare against them. Tests
// vary only the fitted transceivers and the power-up interface value.
UartState make(uint16_t options = 0x7, uint8_t interface_init = 0x01) {
    UartState s;
    uart_init(s, UartConfig{options, interface_init, 0x03, 96});
    return s;
}

uint8_t rd(UartState& s, uint32_t off) {
    // No test expects 0xEE, so a read that reports ok without storing a byte shows up as a
    // mismatch.
    uint8_t b = 0xEE;
    EXPECT_EQ(uart_read(s, off, &b, 1, 0), RegStatus::ok);
    return b;
}

void wr(UartState& s, uint32_t off, uint8_t v) {
    EXPECT_EQ(uart_write(s, off, &v, 1, 0), RegStatus::ok);
}

TEST(Uart, PowerUpSettingsComeFromTheDescription) {
    UartState s = make();
    EXPECT_EQ(rd(s, uart_lcr), 0x03);
    EXPECT_EQ(uart_divisor(s), 96u);
    EXPECT_EQ(rd(s, uart_interface), 0x01);
    EXPECT_EQ(rd(s, uart_lsr), 0x60); // transmitter empty, nothing received
    EXPECT_EQ(rd(s, uart_iir_fcr), 0x01);
}

TEST(Uart, DivisorLatchSitsBehindLineControlBit7) {
    UartState s = make();
    wr(s, uart_ier_dlm, 0x0F); // IER while the latch is closed
    wr(s, uart_lcr, 0x80);
    EXPECT_EQ(rd(s, uart_rbr_thr_dll), 96);
    EXPECT_EQ(rd(s, uart_ier_dlm), 0);
    wr(s, uart_rbr_thr_dll, 0x00); // divisor 0x4800 = 18432: 50 baud
    wr(s, uart_ier_dlm, 0x48);
    EXPECT_EQ(uart_divisor(s), 18432u);
    // The write of 0x00 above went to the latch; had it reached the transmitter, this count would
    // be 1.
    EXPECT_EQ(s.tx_count, 0u);
    wr(s, uart_lcr, 0x1B);
    EXPECT_EQ(rd(s, uart_ier_dlm), 0x0F);
    EXPECT_EQ(rd(s, uart_rbr_thr_dll), 0); // receiver, not the latch
    wr(s, uart_rbr_thr_dll, 'x');          // transmitter, not the latch
    EXPECT_EQ(s.tx_count, 1u);
    EXPECT_EQ(s.last_tx, 'x');
    EXPECT_EQ(uart_divisor(s), 18432u);
    EXPECT_EQ(rd(s, uart_lcr), 0x1B);
}

TEST(Uart, FourByteAccessesSpanTheFollowingRegisters) {
    // The settings reader writes line control as the first byte of a 4-byte write and
    // reads the interface register as the first byte of a 4-byte read.
    UartState s = make();
    // The four-byte write below starts at offset 3 and ends at 6. This marker shows that it does
    // not spill into the scratch register.
    wr(s, uart_scr, 0x5A);
    const uint8_t open[4] = {0x83, 0, 0, 0};
    ASSERT_EQ(uart_write(s, uart_lcr, open, 4, 0), RegStatus::ok);
    uint8_t four[4] = {};
    ASSERT_EQ(uart_read(s, 0, four, 4, 0), RegStatus::ok);
    EXPECT_EQ(four[0], 96);
    EXPECT_EQ(four[1], 0);
    EXPECT_EQ(four[3], 0x83);
    EXPECT_EQ(rd(s, uart_scr), 0x5A);
    ASSERT_EQ(uart_read(s, uart_interface, four, 2, 0), RegStatus::ok);
    EXPECT_EQ(four[0], 0x01);
    EXPECT_EQ(four[1], 0);
}

TEST(Uart, InterfaceRegisterSelectsOnlyFittedTransceivers) {
    struct Case {
        uint16_t options;
        uint8_t written;
        uint8_t read_back;
    };
    // The low three bits are masked by the options and the upper five are kept: 0x06 with options
    // 0x3 gives 0x02, and 0xFF with options 0x4 gives 0xF8 + 0x04 = 0xFC.
    const Case cases[] = {
        {0x7, 0x01, 0x01}, {0x7, 0x02, 0x02}, {0x7, 0x0C, 0x0C},
        {0x7, 0xFC, 0xFC}, {0x1, 0x04, 0x00}, // RS-485 not fitted: the wiring bit does not take
        {0x1, 0x0C, 0x08},                    // but the mode bits do
        {0x3, 0x06, 0x02}, {0x4, 0xFF, 0xFC},
    };
    for (const Case& c : cases) {
        UartState s = make(c.options, 0);
        wr(s, uart_interface, c.written);
        EXPECT_EQ(rd(s, uart_interface), c.read_back)
            << "options " << c.options << " written " << int(c.written);
        EXPECT_EQ(uart_wiring_capability(s), c.options & 7);
    }
}

TEST(Uart, PowerUpWiringOutsideTheCapabilityIsNotSelected) {
    UartState s = make(0x2, 0x05);
    EXPECT_EQ(rd(s, uart_interface), 0x00);
}

TEST(Uart, PlainRegistersKeepWhatIsWritten) {
    UartState s = make();
    wr(s, uart_mcr, 0xFF);
    wr(s, uart_scr, 0xA5);
    wr(s, uart_iir_fcr, 0xC7); // FIFO on, both resets, trigger 14
    wr(s, uart_lsr, 0x00);     // status: not writable
    wr(s, 0x08, 0x77);         // nothing there
    EXPECT_EQ(rd(s, uart_mcr), 0x1F);
    EXPECT_EQ(rd(s, uart_scr), 0xA5);
    // Reads and writes at this offset reach different registers: 0xC1 is the interrupt
    // identification with both FIFO bits set and no interrupt pending, not the 0xC7 written.
    EXPECT_EQ(rd(s, uart_iir_fcr), 0xC1);
    EXPECT_EQ(rd(s, uart_lsr), 0x60);
    EXPECT_EQ(rd(s, 0x08), 0);
    EXPECT_EQ(rd(s, 0x0F), 0);
}

TEST(Uart, SpansLeavingTheBlockAreRefusedWhole) {
    struct Case {
        uint32_t offset;
        uint32_t length;
        RegStatus expected;
    };
    // An empty span at the very end is accepted. The last two rows wrap in 32 bits (0xFFFFFFFF + 2
    // = 1, 3 + 0xFFFFFFFF = 2), so a bounds check on the plain sum would let them through.
    const Case cases[] = {
        {0, 16, RegStatus::ok},
        {15, 1, RegStatus::ok},
        {16, 0, RegStatus::ok},
        {15, 2, RegStatus::no_such_register},
        {16, 1, RegStatus::no_such_register},
        {0xFFFFFFFF, 2, RegStatus::no_such_register},
        {3, 0xFFFFFFFF, RegStatus::no_such_register},
    };
    for (const Case& c : cases) {
        UartState s = make();
        // The extra byte keeps data() usable for length 0. The huge length gets one byte only, so
        // a refused access must not touch the buffer. The fill 0x83 differs from the power-up line
        // control 0x03, which makes a partial write visible.
        std::vector<uint8_t> buf(c.length <= 16 ? c.length + 1 : 1, 0x83);
        EXPECT_EQ(uart_read(s, c.offset, buf.data(), c.length, 0), c.expected)
            << c.offset << "+" << c.length;
        EXPECT_EQ(uart_write(s, c.offset, buf.data(), c.length, 0), c.expected)
            << c.offset << "+" << c.length;
        if (c.expected != RegStatus::ok) {
            EXPECT_EQ(rd(s, uart_lcr), 0x03) << "a refused span changed the block";
        }
    }
}

} // namespace
