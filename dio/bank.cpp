/*
 * Converts between register words and their 32-byte form, and fills a DIO channel's record with
 * its bank widths, line numbers and line directions. The bank setters only store what they are
 * given; dio_channel_init() reads the card and needs register_base set beforehand.
 */
#include "dio/bank.h"

#include <cstring>

uint32_t pack_bits(const bit_array& array) {
    uint32_t word = 0;
    for (int i = 0; i < 32; ++i) {
        // A byte other than 0 or 1 spills into the higher bits, as the card's tools expect.
        int32_t byte = static_cast<int8_t>(array.bits[i]);
        // A 3 in byte 4 sets bits 4 and 5; 0xFF there is sign-extended to -1 and sets bits 4 to
        // 31.
        word |= static_cast<uint32_t>(byte) << i;
    }
    return word;
}

bit_array unpack_bits(uint32_t word) {
    bit_array array{};
    for (int i = 0; i < 32; ++i)
        array.bits[i] = static_cast<uint8_t>((word >> i) & 1u);
    return array;
}

int dio_set_bank_width(dio_channel* dio, int bank, const uint8_t descriptor[4]) {
    if (bank < 0 || bank >= kDioMaxBanks)
        return PARAMETER_ERROR;
    std::memcpy(dio->bank_descriptor[bank], descriptor, kDioBankDescriptorBytes);
    dio->bank_width[bank] = static_cast<int8_t>(descriptor[0]);
    int banks = dio->bank_count < kDioMaxBanks ? dio->bank_count : kDioMaxBanks;
    // Summed afresh so that setting a bank twice does not count it twice: widths 8 and 16 give 24,
    // and changing the 8 to 4 gives 20.
    int total = 0;
    for (int b = 0; b < banks; ++b)
        total += dio->bank_width[b];
    dio->io_count = total;
    return 0;
}

int dio_set_bank_record(dio_channel* dio, int bank, int io_count, int bank_type,
                        const int* io_numbers) {
    if (bank < 0 || bank >= kDioMaxBanks || io_count < 0 || io_count > kDioMaxLines)
        return PARAMETER_ERROR;
    dio_bank_record& record = dio->bank_io_numbers[bank];
    // Clears entries left from a longer list.
    record = dio_bank_record{};
    record.io_count = io_count;
    record.bank_type = bank_type;
    for (int j = 0; j < io_count; ++j)
        record.io_numbers[j] = io_numbers[j];
    return 0;
}

int dio_channel_init(dio_channel* dio, int card_index, DRIVER_OBJ* drv) {
    if (card_index < 0 || card_index > 255)
        return PARAMETER_ERROR;
    uint8_t word[4] = {};
    int result =
        PCIEIO_MemoryRead(drv, card_index, dio->register_base + DIO_REG_DIRECTION, 4, word);
    if (result != 0)
        return result;
    // The lowest byte comes first: 01 02 00 00 gives 0x0201, bits 0 and 9.
    uint32_t value = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
                     static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
    dio->direction_image = unpack_bits(value);
    return 0;
}
