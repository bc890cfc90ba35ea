#include "cardsvc/dio/bank.h"

#include <cstring>

uint32_t pack_bits(const bit_array& array) {
    uint32_t word = 0;
    for (int i = 0; i < 32; ++i) {
        // A byte other than 0 or 1 spills into the higher bits, as the card's tools expect.
        int32_t byte = static_cast<int8_t>(array.bits[i]);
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
    record = dio_bank_record{};
    record.io_count = io_count;
    record.bank_type = bank_type;
    for (int j = 0; j < io_count; ++j)
        record.io_numbers[j] = io_numbers[j];
    return 0;
}

namespace {

bool card_index_ok(int card_index) {
    return card_index >= 0 && card_index <= 255;
}

int read_word(DRIVER_OBJ* drv, int card_index, DWORD offset, uint32_t* value) {
    uint8_t word[4] = {};
    int result = PCIEIO_MemoryRead(drv, card_index, offset, 4, word);
    if (result != 0)
        return result;
    *value = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
             static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
    return 0;
}

int write_word(DRIVER_OBJ* drv, int card_index, DWORD offset, uint32_t value) {
    const uint8_t word[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return PCIEIO_MemoryWrite(drv, card_index, offset, 4, word);
}

bool bank_in_channel(const dio_channel* dio, int bank) {
    return bank >= 0 && bank < dio->bank_count && bank < kDioMaxBanks;
}

} // namespace

int bank_start(const dio_channel* dio, int bank) {
    int banks = dio->bank_count < kDioMaxBanks ? dio->bank_count : kDioMaxBanks;
    int end = bank_in_channel(dio, bank) ? bank : banks;
    int start = 0;
    for (int b = 0; b < end; ++b)
        start += dio->bank_width[b];
    return start;
}

int bank_width_of(const dio_channel* dio, int bank) {
    return bank_in_channel(dio, bank) ? dio->bank_width[bank] : 0;
}

int io_position(const dio_channel* dio, int bank, int io_in_bank) {
    return bank_start(dio, bank) + io_in_bank;
}

bit_array merge_bank_bits(const bit_array& array, int start, int width, uint32_t value) {
    bit_array merged = array;
    for (int i = 0; i < 32; ++i) {
        int k = i - start;
        if (k >= 0 && k < width)
            merged.bits[i] = static_cast<uint8_t>((value >> k) & 1u);
    }
    return merged;
}

uint32_t bank_extract(uint32_t word, int start, int width) {
    // A start past the register (banks that add up to more than 32 lines) has no bits.
    if (width <= 0 || start < 0 || start > 31)
        return 0;
    uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
    // Arithmetic shift: a bank that reaches past position 31 reads bit 31 again above it.
    int32_t shifted = static_cast<int32_t>(word) >> start;
    return static_cast<uint32_t>(shifted) & mask;
}

uint8_t io_state(const bit_array& direction_image, const bit_array& output_state,
                 const bit_array& input_state, int position) {
    if (position < 0 || position > 31)
        return 0;
    return direction_image.bits[position] ? output_state.bits[position]
                                          : input_state.bits[position];
}

uint32_t output_write_mask(const bit_array& direction, int start, int width) {
    uint32_t mask = 0;
    for (int i = 0; i < 32; ++i) {
        int k = i - start;
        if (k >= 0 && k < width && direction.bits[i])
            mask |= 1u << i;
    }
    return mask;
}

int dio_read_register(DRIVER_OBJ* drv, int card_index, uint32_t register_base, DWORD offset,
                      bit_array* out) {
    if (!card_index_ok(card_index))
        return PARAMETER_ERROR;
    uint32_t word = 0;
    int result = read_word(drv, card_index, register_base + offset, &word);
    if (result != 0)
        return result;
    *out = unpack_bits(word);
    return 0;
}

int dio_write_register(DRIVER_OBJ* drv, int card_index, uint32_t register_base, DWORD offset,
                       const bit_array& array) {
    if (!card_index_ok(card_index))
        return PARAMETER_ERROR;
    return write_word(drv, card_index, register_base + offset, pack_bits(array));
}

int dio_read_counter(DRIVER_OBJ* drv, int card_index, uint32_t register_base, int position,
                     uint32_t* count) {
    if (!card_index_ok(card_index) || position < 0 || position >= kDioMaxLines)
        return PARAMETER_ERROR;
    return read_word(drv, card_index,
                     register_base + DIO_REG_COUNTER_COUNT + 4u * static_cast<DWORD>(position),
                     count);
}

int dio_write_output(DRIVER_OBJ* drv, int card_index, uint32_t register_base, uint32_t mask,
                     const bit_array& data) {
    if (!card_index_ok(card_index))
        return PARAMETER_ERROR;
    int result = write_word(drv, card_index, register_base + DIO_REG_OUTPUT_MASK, mask);
    if (result != 0)
        return result;
    return write_word(drv, card_index, register_base + DIO_REG_OUTPUT_STATE, pack_bits(data));
}

int dio_write_bank_direction(DRIVER_OBJ* drv, int card_index, uint32_t register_base, int bank,
                             int direction_bit) {
    if (!card_index_ok(card_index) || bank < 0 || bank >= kDioMaxBanks)
        return PARAMETER_ERROR;
    return write_word(drv, card_index,
                      register_base + DIO_REG_BANK_DIRECTION_STRIDE * static_cast<DWORD>(bank),
                      static_cast<uint32_t>(direction_bit) & 1u);
}

int bank_merge(DRIVER_OBJ* drv, int card_index, const dio_channel* dio, DWORD offset, int bank,
               uint32_t value) {
    bit_array array{};
    int result = dio_read_register(drv, card_index, dio->register_base, offset, &array);
    if (result != 0)
        return result;
    array = merge_bank_bits(array, bank_start(dio, bank), bank_width_of(dio, bank), value);
    return dio_write_register(drv, card_index, dio->register_base, offset, array);
}

int dio_change_direction(DRIVER_OBJ* drv, int card_index, dio_channel* dio, int bank, int position,
                         uint32_t value, bit_array* after) {
    int start = bank_start(dio, bank);
    int width = bank_width_of(dio, bank);
    if (!dio->bank_wide_direction) {
        bit_array direction{};
        int result =
            dio_read_register(drv, card_index, dio->register_base, DIO_REG_DIRECTION, &direction);
        if (result != 0)
            return result;
        if (position < 0)
            direction = merge_bank_bits(direction, start, width, value);
        else if (position < kDioMaxLines)
            direction.bits[position] = static_cast<uint8_t>(value);
        result =
            dio_write_register(drv, card_index, dio->register_base, DIO_REG_DIRECTION, direction);
        if (result != 0)
            return result;
        dio->direction_image = direction;
        *after = direction;
        return 0;
    }
    if (!bank_in_channel(dio, bank))
        return PARAMETER_ERROR;
    uint32_t bank_value = (value & 1u) ? 0xFFFFFFFFu : 0u;
    if (dio->variant != 0) {
        // The card fixes these directions: nothing to write, and the image keeps what the
        // card last showed.
        *after = merge_bank_bits(bit_array{}, start, width, bank_value);
        return 0;
    }
    bit_array direction{};
    int result = dio_write_bank_direction(drv, card_index, dio->register_base, bank,
                                          static_cast<int>(value & 1u));
    if (result != 0)
        return result;
    result = dio_read_register(drv, card_index, dio->register_base, DIO_REG_DIRECTION, &direction);
    if (result != 0)
        return result;
    direction = merge_bank_bits(direction, start, width, bank_value);
    dio->direction_image = direction;
    *after = direction;
    return 0;
}

int dio_channel_init(dio_channel* dio, int card_index, DRIVER_OBJ* drv) {
    bit_array direction{};
    int result =
        dio_read_register(drv, card_index, dio->register_base, DIO_REG_DIRECTION, &direction);
    if (result != 0)
        return result;
    dio->direction_image = direction;
    return 0;
}
