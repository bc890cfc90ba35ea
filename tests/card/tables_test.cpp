// The bank operations a DIO channel is built with, and the baud table both discovery and
// the COM settings use.
#include "cardsvc/dio/bank.h"
#include "cardsvc/ipc/uart_baud.h"

#include <gtest/gtest.h>

namespace {

TEST(BankOperations, BanksAreRecordedWithinTheirLimits) {
    dio_channel dio{};
    dio.bank_count = 3;
    const uint8_t widths[3][4] = {{8, 1, 0, 0}, {8, 2, 1, 0}, {16, 3, 0, 1}};
    for (int b = 0; b < 3; ++b)
        ASSERT_EQ(dio_set_bank_width(&dio, b, widths[b]), 0);
    EXPECT_EQ(dio.io_count, 32);
    EXPECT_EQ(dio.bank_descriptor[1][2], 1);
    // A bank beyond the channel's count is stored but not counted.
    const uint8_t extra[4] = {4, 1, 0, 0};
    ASSERT_EQ(dio_set_bank_width(&dio, 5, extra), 0);
    EXPECT_EQ(dio.io_count, 32);
    EXPECT_EQ(dio_set_bank_width(&dio, 32, extra), PARAMETER_ERROR);
    EXPECT_EQ(dio_set_bank_width(&dio, -1, extra), PARAMETER_ERROR);

    int numbers[33];
    for (int i = 0; i < 33; ++i)
        numbers[i] = 100 + i;
    ASSERT_EQ(dio_set_bank_record(&dio, 2, 32, DIO_BANK_DIO, numbers), 0);
    EXPECT_EQ(dio.bank_io_numbers[2].io_numbers[31], 131);
    EXPECT_EQ(dio_set_bank_record(&dio, 2, 33, DIO_BANK_DIO, numbers), PARAMETER_ERROR);
    EXPECT_EQ(dio_set_bank_record(&dio, 32, 1, DIO_BANK_DIO, numbers), PARAMETER_ERROR);
    EXPECT_EQ(dio_set_bank_record(&dio, 0, -1, DIO_BANK_DI, numbers), PARAMETER_ERROR);
    EXPECT_EQ(dio.bank_io_numbers[2].io_count, 32);
}

TEST(BankOperations, BitArraysPackAsTheCardReadsThem) {
    bit_array a{};
    a.bits[5] = 2; // spills into bit 6
    EXPECT_EQ(pack_bits(a), 1u << 6);
    bit_array b = unpack_bits(0x80000001u);
    EXPECT_EQ(b.bits[0], 1);
    EXPECT_EQ(b.bits[31], 1);
    EXPECT_EQ(b.bits[1], 0);
    EXPECT_EQ(pack_bits(b), 0x80000001u);
}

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
