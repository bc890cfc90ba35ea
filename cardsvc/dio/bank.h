// The DIO state a DIO channel record carries: its banks of lines, the service-wide number of
// every line, and the last known direction of each line; the bank operations that fill it
// when the channel is discovered; the bit and bank arithmetic of the DIO commands; and the
// accessors of the channel's registers.
#pragma once

#include "cardsvc/card/driver.h"
#include "cardsvc/dio/dio_events.h"
#include "protocol/payloads_info.h"

#include <cstdint>

constexpr int kDioMaxBanks = 32;
constexpr int kDioMaxLines = 32;
constexpr int kDioBankDescriptorBytes = 4;

// Register offsets from a DIO channel's register base. Every register is 32 bits, bit i
// standing for IO position i.
constexpr DWORD DIO_REG_INPUT_STATE = 0;
constexpr DWORD DIO_REG_INVERT = 8;
constexpr DWORD DIO_REG_POSITIVE_LATCH = 12;
constexpr DWORD DIO_REG_NEGATIVE_LATCH = 16;
constexpr DWORD DIO_REG_COUNTER_CLEAR = 20;
constexpr DWORD DIO_REG_POSITIVE_COUNTER = 24;
constexpr DWORD DIO_REG_NEGATIVE_COUNTER = 28;
constexpr DWORD DIO_REG_RISING_EVENT = 32;
constexpr DWORD DIO_REG_FALLING_EVENT = 36;
constexpr DWORD DIO_REG_OUTPUT_MASK = 40;
constexpr DWORD DIO_REG_OUTPUT_STATE = 44;
constexpr DWORD DIO_REG_DIRECTION = 48;
constexpr DWORD DIO_REG_OUTPUT_INIT_STATE = 52;
constexpr DWORD DIO_REG_BANK_DIRECTION_STRIDE = 64; // bank b at 64 * b, direction in bit 0
constexpr DWORD DIO_REG_COUNTER_COUNT = 128;        // position k at 128 + 4 * k

// One register as 32 bytes, byte i holding bit i as 0 or 1.
struct bit_array {
    uint8_t bits[32];
};

// Byte i, taken as a signed number, shifted left by i: a byte other than 0 or 1 spills into
// the bits above i.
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
    // Added for the DIO events: registrations, callback enables and rings per client slot.
    dio_event_tables events;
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

// Bank geometry. A bank outside 0..bank_count-1 starts after the last bank and has width 0.
int bank_start(const dio_channel* dio, int bank);
int bank_width_of(const dio_channel* dio, int bank);
// The channel position of IO `io_in_bank` of `bank`.
int io_position(const dio_channel* dio, int bank, int io_in_bank);

// `array` with the bank's positions replaced by the bank-relative bits of `value`; the
// positions outside the bank as they were.
bit_array merge_bank_bits(const bit_array& array, int start, int width, uint32_t value);
// The bank-relative bits of a register word; 0 for a bank of width 0.
uint32_t bank_extract(uint32_t word, int start, int width);
// Bit p of `output_state` when the line is an output in `direction_image`, else bit p of
// `input_state`.
uint8_t io_state(const bit_array& direction_image, const bit_array& output_state,
                 const bit_array& input_state, int position);
// The bank's positions whose direction in `direction` is output.
uint32_t output_write_mask(const bit_array& direction, int start, int width);

// Register accessors: one 4-byte memory request each. 0, -209 for a card index outside
// 0..255 (nothing is sent), or the driver's code.
int dio_read_register(DRIVER_OBJ* drv, int card_index, uint32_t register_base, DWORD offset,
                      bit_array* out);
int dio_write_register(DRIVER_OBJ* drv, int card_index, uint32_t register_base, DWORD offset,
                       const bit_array& array);
int dio_read_counter(DRIVER_OBJ* drv, int card_index, uint32_t register_base, int position,
                     uint32_t* count);
// The mask first; the data only when the mask was written.
int dio_write_output(DRIVER_OBJ* drv, int card_index, uint32_t register_base, uint32_t mask,
                     const bit_array& data);
int dio_write_bank_direction(DRIVER_OBJ* drv, int card_index, uint32_t register_base, int bank,
                             int direction_bit);

// Read-modify-write of one bank of a register; a bank of width 0 writes the register back as
// it was read.
int bank_merge(DRIVER_OBJ* drv, int card_index, const dio_channel* dio, DWORD offset, int bank,
               uint32_t value);

// A direction change of one bank (position -1, `value` bank-relative bits) or of one IO
// (position p, `value` its direction). Per-IO channels merge into `direction`; bank-wide
// channels give every IO of the bank bit 0 of `value` through `bank_direction`, and those
// whose card fixes the directions (nonzero variant) write nothing. `after` receives the
// directions the bank now has (what the caller's output mask is built from). On success the
// image follows the hardware; a bank-wide change of a bank the channel does not have is
// -209, since its register would lie outside the channel's block.
int dio_change_direction(DRIVER_OBJ* drv, int card_index, dio_channel* dio, int bank, int position,
                         uint32_t value, bit_array* after);
