// The bank operations a DIO channel is built with.
#include "cardsvc/dio/bank.h"

#include <gtest/gtest.h>

namespace {

TEST(BankOperations, BanksAreRecordedWithinTheirLimits) {
    dio_channel dio{};
    dio.bank_count = 3;
    // The first number of each row is the bank's count of lines, and io_count becomes their sum: 8
    // + 8 + 16 = 32.
    const uint8_t widths[3][4] = {{8, 1, 0, 0}, {8, 2, 1, 0}, {16, 3, 0, 1}};
    for (int b = 0; b < 3; ++b)
        ASSERT_EQ(dio_set_bank_width(&dio, b, widths[b]), 0);
    EXPECT_EQ(dio.io_count, 32);
    EXPECT_EQ(dio.bank_descriptor[1][2], 1);
    // A bank beyond the channel's count is stored but not counted.
    const uint8_t extra[4] = {4, 1, 0, 0};
    ASSERT_EQ(dio_set_bank_width(&dio, 5, extra), 0);
    EXPECT_EQ(dio.io_count, 32);
    // Bank indices run from 0 to 31, whatever bank_count says.
    EXPECT_EQ(dio_set_bank_width(&dio, 32, extra), PARAMETER_ERROR);
    EXPECT_EQ(dio_set_bank_width(&dio, -1, extra), PARAMETER_ERROR);

    // One number more than a record can hold, so that the refused count of 33 is still backed by a
    // real array.
    int numbers[33];
    for (int i = 0; i < 33; ++i)
        numbers[i] = 100 + i;
    ASSERT_EQ(dio_set_bank_record(&dio, 2, 32, DIO_BANK_DIO, numbers), 0);
    EXPECT_EQ(dio.bank_io_numbers[2].io_numbers[31], 131);
    EXPECT_EQ(dio_set_bank_record(&dio, 2, 33, DIO_BANK_DIO, numbers), PARAMETER_ERROR);
    EXPECT_EQ(dio_set_bank_record(&dio, 32, 1, DIO_BANK_DIO, numbers), PARAMETER_ERROR);
    EXPECT_EQ(dio_set_bank_record(&dio, 0, -1, DIO_BANK_DI, numbers), PARAMETER_ERROR);
    // The refused calls left the stored record as it was.
    EXPECT_EQ(dio.bank_io_numbers[2].io_count, 32);
}

TEST(BankOperations, BitArraysPackAsTheCardReadsThem) {
    bit_array a{};
    // Each entry is weighted by its position without being reduced to 0 or 1 first: 2 shifted by 5
    // is 64, the same as bit 6.
    a.bits[5] = 2; // spills into bit 6
    EXPECT_EQ(pack_bits(a), 1u << 6);
    bit_array b = unpack_bits(0x80000001u);
    EXPECT_EQ(b.bits[0], 1);
    EXPECT_EQ(b.bits[31], 1);
    EXPECT_EQ(b.bits[1], 0);
    EXPECT_EQ(pack_bits(b), 0x80000001u);
}

} // namespace
