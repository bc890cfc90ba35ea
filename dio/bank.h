// The DIO state a DIO channel record carries: its banks of lines, the service-wide number of
// every line, and the last known direction of each line; and the bank operations that fill
// it when the channel is discovered.
#pragma once

#include "card/driver.h"

#include <cstdint>

constexpr int kDioMaxBanks = 32;
constexpr int kDioMaxLines = 32;
constexpr int kDioBankDescriptorBytes = 4;

// Bank kinds of a bank descriptor.
constexpr int DIO_BANK_DI = 1;
constexpr int DIO_BANK_DO = 2;
constexpr int DIO_BANK_DIO = 3;

// Register offsets from a DIO channel's register base.
constexpr DWORD DIO_REG_DIRECTION = 48;

// One register as 32 bytes, byte i holding bit i as 0 or 1.
struct bit_array {
    uint8_t bits[32];
};

uint32_t pack_bits(const bit_array& array);
bit_array unpack_bits(uint32_t word);

struct dio_bank_record {
    int io_count; // 0..32
    int bank_type;
    int io_numbers[kDioMaxLines]; // 0-based numbers in the service-wide DI, DO or DIO table
};

struct dio_channel {
    uint32_t register_base;
    int variant; // nonzero: bank directions are fixed by the card
    int bank_count;
    int bank_wide_direction;
    int flash_supported;
    int8_t bank_width[kDioMaxBanks];
    // The whole descriptor of each bank: width, bank_type, and the two further bank flags.
    uint8_t bank_descriptor[kDioMaxBanks][kDioBankDescriptorBytes];
    dio_bank_record bank_io_numbers[kDioMaxBanks];
    int io_count;
    bit_array direction_image;
};

// Stores the descriptor of bank `bank` (width, bank_type, flag bit 2, flag bit 3) and
// recomputes io_count over the first bank_count banks. -209 for a bank outside 0..31.
int dio_set_bank_width(dio_channel* dio, int bank, const uint8_t descriptor[4]);

// Stores the lines of bank `bank` with their service-wide numbers. -209 for a bank outside
// 0..31 or a count outside 0..32.
int dio_set_bank_record(dio_channel* dio, int bank, int io_count, int bank_type,
                        const int* io_numbers);

// Reads the channel's direction register into direction_image; on a failure the image
// stays as it was (all inputs on a new channel).
int dio_channel_init(dio_channel* dio, int card_index, DRIVER_OBJ* drv);
