// The baud table of the COM parameter payload, which discovery, the COM settings and cardctl
// share.
#include "protocol/uart_baud.h"

#include <gtest/gtest.h>

namespace {

TEST(BaudTable, ConversionsAndTheirDefaults) {
    // The rates by code; every divisor follows from the 921600 Hz reference (the line clock
    // divided by 16), rounded down, so each row is checked against that rule.
    const double rates[kUartBaudCodeCount] = {
        50,   75,   110,   134.5, 150,   300,   600,    1200,   1800,   2400,   4800,
        7200, 9600, 14400, 19200, 38400, 57600, 115200, 128000, 230400, 460800, 921600};
    for (int code = 0; code < kUartBaudCodeCount; ++code) {
        SCOPED_TRACE(code);
        int divisor = static_cast<int>(921600.0 / rates[code]);
        int baud = static_cast<int>(rates[code]);
        EXPECT_EQ(uart_code_to_divisor(code), divisor);
        EXPECT_EQ(uart_divisor_to_baud(divisor), baud);
        EXPECT_EQ(uart_baud_to_code(baud), code);
        EXPECT_EQ(uart_code_to_baud(code), baud);
    }
    EXPECT_EQ(uart_code_to_divisor(22), 0);
    EXPECT_EQ(uart_code_to_divisor(-1), 0);
    EXPECT_EQ(uart_divisor_to_baud(95), 9600);
    EXPECT_EQ(uart_divisor_to_baud(0), 9600);
    EXPECT_EQ(uart_baud_to_code(1000), 12);
}

} // namespace
