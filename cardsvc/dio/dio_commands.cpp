#include "cardsvc/dio/dio_commands.h"

#include "cardsvc/card/flash.h"
#include "cardsvc/card/objects.h"
#include "cardsvc/card/service_ctrl_obj.h"
#include "cardsvc/dio/bank.h"

#include <cstdio>
#include <cstring>

namespace {

// How a member works on its register. Every rule has a set form (odd codes) and a get form
// (even codes); the bank form works on a bank-relative value, the by-index form on bit p.
enum dio_rule {
    RULE_PARAMETER,  // the parameter sequence, and the parameter read
    RULE_DIRECTION,  // direction change; read with the image refreshed
    RULE_STATE,      // outputs through the write mask; the IO state
    RULE_MERGE,      // merge (or set bit); extract (or read bit)
    RULE_LATCH,      // absolute write, then read back; extract (or read bit)
    RULE_COUNTER,    // counter clear, then every count read; the counts
    RULE_INIT_STATE, // as RULE_MERGE, with a flash save after the set
};

struct dio_member {
    uint8_t cmd;
    const char* name;
    dio_rule rule;
    DWORD reg;
    uint32_t reply_len;
    bool notes_no_flash; // says on the console that the channel cannot save to flash
};

const dio_member dio_members[] = {
    {IPC_CMD_SET_DIO_ONE_BANK_PARAMETER, "set_dio_one_bank_parameter", RULE_PARAMETER, 0, 0, true},
    {IPC_CMD_GET_DIO_ONE_BANK_PARAMETER, "get_dio_one_bank_parameter", RULE_PARAMETER, 0,
     kDioBankParameterReplySize, false},
    {IPC_CMD_SET_DIO_ONE_BANK_DIRECTION, "set_dio_one_bank_direction", RULE_DIRECTION,
     DIO_REG_DIRECTION, 0, false},
    {IPC_CMD_GET_DIO_ONE_BANK_DIRECTION, "get_dio_one_bank_direction", RULE_DIRECTION,
     DIO_REG_DIRECTION, kDioBankWordReplySize, false},
    {IPC_CMD_SET_DIO_ONE_BANK_STATE, "set_dio_one_bank_state", RULE_STATE, DIO_REG_OUTPUT_STATE, 0,
     false},
    {IPC_CMD_GET_DIO_ONE_BANK_STATE, "get_dio_one_bank_state", RULE_STATE, DIO_REG_OUTPUT_STATE,
     kDioBankWordReplySize, false},
    {IPC_CMD_SET_DIO_ONE_BANK_INVERT, "set_dio_one_bank_invert", RULE_MERGE, DIO_REG_INVERT, 0,
     false},
    {IPC_CMD_GET_DIO_ONE_BANK_INVERT, "get_dio_one_bank_invert", RULE_MERGE, DIO_REG_INVERT,
     kDioBankWordReplySize, false},
    {IPC_CMD_SET_DIO_ONE_BANK_POSITIVE_LATCH, "set_dio_one_bank_positive_latch", RULE_LATCH,
     DIO_REG_POSITIVE_LATCH, 0, false},
    {IPC_CMD_GET_DIO_ONE_BANK_POSITIVE_LATCH, "get_dio_one_bank_positive_latch", RULE_LATCH,
     DIO_REG_POSITIVE_LATCH, kDioBankWordReplySize, false},
    {IPC_CMD_SET_DIO_ONE_BANK_NEGATIVE_LATCH, "set_dio_one_bank_negative_latch", RULE_LATCH,
     DIO_REG_NEGATIVE_LATCH, 0, false},
    {IPC_CMD_GET_DIO_ONE_BANK_NEGATIVE_LATCH, "get_dio_one_bank_negative_latch", RULE_LATCH,
     DIO_REG_NEGATIVE_LATCH, kDioBankWordReplySize, false},
    {IPC_CMD_SET_DIO_ONE_BANK_POSITIVE_COUNTER, "set_dio_one_bank_positive_counter", RULE_MERGE,
     DIO_REG_POSITIVE_COUNTER, 0, false},
    {IPC_CMD_GET_DIO_ONE_BANK_POSITIVE_COUNTER, "get_dio_one_bank_positive_counter", RULE_MERGE,
     DIO_REG_POSITIVE_COUNTER, kDioBankWordReplySize, false},
    {IPC_CMD_SET_DIO_ONE_BANK_NEGATIVE_COUNTER, "set_dio_one_bank_negative_counter", RULE_MERGE,
     DIO_REG_NEGATIVE_COUNTER, 0, false},
    {IPC_CMD_GET_DIO_ONE_BANK_NEGATIVE_COUNTER, "get_dio_one_bank_negative_counter", RULE_MERGE,
     DIO_REG_NEGATIVE_COUNTER, kDioBankWordReplySize, false},
    {IPC_CMD_SET_DIO_ONE_BANK_COUNTER_COUNT, "set_dio_one_bank_counter_count", RULE_COUNTER,
     DIO_REG_COUNTER_CLEAR, 0, false},
    {IPC_CMD_GET_DIO_ONE_BANK_COUNTER_COUNT, "get_dio_one_bank_counter_count", RULE_COUNTER,
     DIO_REG_COUNTER_COUNT, kDioBankCountsReplySize, false},
    {IPC_CMD_SET_DIO_ONE_BANK_RISING_EVENT, "set_dio_one_bank_rising_event", RULE_MERGE,
     DIO_REG_RISING_EVENT, 0, false},
    {IPC_CMD_GET_DIO_ONE_BANK_RISING_EVENT, "get_dio_one_bank_rising_event", RULE_MERGE,
     DIO_REG_RISING_EVENT, kDioBankWordReplySize, false},
    {IPC_CMD_SET_DIO_ONE_BANK_FALLING_EVENT, "set_dio_one_bank_falling_event", RULE_MERGE,
     DIO_REG_FALLING_EVENT, 0, false},
    {IPC_CMD_GET_DIO_ONE_BANK_FALLING_EVENT, "get_dio_one_bank_falling_event", RULE_MERGE,
     DIO_REG_FALLING_EVENT, kDioBankWordReplySize, false},
    {IPC_CMD_SET_DIO_ONE_BANK_OUTPUT_INIT_STATE, "set_dio_one_bank_output_init_state",
     RULE_INIT_STATE, DIO_REG_OUTPUT_INIT_STATE, 0, true},
    {IPC_CMD_GET_DIO_ONE_BANK_OUTPUT_INIT_STATE, "get_dio_one_bank_output_init_state",
     RULE_INIT_STATE, DIO_REG_OUTPUT_INIT_STATE, kDioBankWordReplySize, false},
    {IPC_CMD_SET_DIO_ONE_IO_PARAMETER_BY_INDEX, "set_dio_one_io_parameter_by_index", RULE_PARAMETER,
     0, 0, true},
    {IPC_CMD_GET_DIO_ONE_IO_PARAMETER_BY_INDEX, "get_dio_one_io_parameter_by_index", RULE_PARAMETER,
     0, kDioIoParameterReplySize, false},
    {IPC_CMD_SET_DIO_ONE_IO_DIRECTION_BY_INDEX, "set_dio_one_io_direction_by_index", RULE_DIRECTION,
     DIO_REG_DIRECTION, 0, false},
    {IPC_CMD_GET_DIO_ONE_IO_DIRECTION_BY_INDEX, "get_dio_one_io_direction_by_index", RULE_DIRECTION,
     DIO_REG_DIRECTION, kDioIoBitReplySize, false},
    {IPC_CMD_SET_DIO_ONE_IO_STATE_BY_INDEX, "set_dio_one_io_state_by_index", RULE_STATE,
     DIO_REG_OUTPUT_STATE, 0, false},
    {IPC_CMD_GET_DIO_ONE_IO_STATE_BY_INDEX, "get_dio_one_io_state_by_index", RULE_STATE,
     DIO_REG_OUTPUT_STATE, kDioIoBitReplySize, false},
    {IPC_CMD_SET_DIO_ONE_IO_INVERT_BY_INDEX, "set_dio_one_io_invert_by_index", RULE_MERGE,
     DIO_REG_INVERT, 0, false},
    {IPC_CMD_GET_DIO_ONE_IO_INVERT_BY_INDEX, "get_dio_one_io_invert_by_index", RULE_MERGE,
     DIO_REG_INVERT, kDioIoBitReplySize, false},
    {IPC_CMD_SET_DIO_ONE_IO_POSITIVE_LATCH_BY_INDEX, "set_dio_one_io_positive_latch_by_index",
     RULE_LATCH, DIO_REG_POSITIVE_LATCH, 0, false},
    {IPC_CMD_GET_DIO_ONE_IO_POSITIVE_LATCH_BY_INDEX, "get_dio_one_io_positive_latch_by_index",
     RULE_LATCH, DIO_REG_POSITIVE_LATCH, kDioIoBitReplySize, false},
    {IPC_CMD_SET_DIO_ONE_IO_NEGATIVE_LATCH_BY_INDEX, "set_dio_one_io_negative_latch_by_index",
     RULE_LATCH, DIO_REG_NEGATIVE_LATCH, 0, false},
    {IPC_CMD_GET_DIO_ONE_IO_NEGATIVE_LATCH_BY_INDEX, "get_dio_one_io_negative_latch_by_index",
     RULE_LATCH, DIO_REG_NEGATIVE_LATCH, kDioIoBitReplySize, false},
    {IPC_CMD_SET_DIO_ONE_IO_POSITIVE_COUNTER_BY_INDEX, "set_dio_one_io_positive_counter_by_index",
     RULE_MERGE, DIO_REG_POSITIVE_COUNTER, 0, false},
    {IPC_CMD_GET_DIO_ONE_IO_POSITIVE_COUNTER_BY_INDEX, "get_dio_one_io_positive_counter_by_index",
     RULE_MERGE, DIO_REG_POSITIVE_COUNTER, kDioIoBitReplySize, false},
    {IPC_CMD_SET_DIO_ONE_IO_NEGATIVE_COUNTER_BY_INDEX, "set_dio_one_io_negative_counter_by_index",
     RULE_MERGE, DIO_REG_NEGATIVE_COUNTER, 0, false},
    {IPC_CMD_GET_DIO_ONE_IO_NEGATIVE_COUNTER_BY_INDEX, "get_dio_one_io_negative_counter_by_index",
     RULE_MERGE, DIO_REG_NEGATIVE_COUNTER, kDioIoBitReplySize, false},
    {IPC_CMD_SET_DIO_ONE_IO_COUNTER_COUNT_BY_INDEX, "set_dio_one_io_counter_count_by_index",
     RULE_COUNTER, DIO_REG_COUNTER_CLEAR, 0, false},
    {IPC_CMD_GET_DIO_ONE_IO_COUNTER_COUNT_BY_INDEX, "get_dio_one_io_counter_count_by_index",
     RULE_COUNTER, DIO_REG_COUNTER_COUNT, kDioIoCountReplySize, false},
    {IPC_CMD_SET_DIO_ONE_IO_RISING_EVENT_BY_INDEX, "set_dio_one_io_rising_event_by_index",
     RULE_MERGE, DIO_REG_RISING_EVENT, 0, false},
    {IPC_CMD_GET_DIO_ONE_IO_RISING_EVENT_BY_INDEX, "get_dio_one_io_rising_event_by_index",
     RULE_MERGE, DIO_REG_RISING_EVENT, kDioIoBitReplySize, false},
    {IPC_CMD_SET_DIO_ONE_IO_FALLING_EVENT_BY_INDEX, "set_dio_one_io_falling_event_by_index",
     RULE_MERGE, DIO_REG_FALLING_EVENT, 0, false},
    {IPC_CMD_GET_DIO_ONE_IO_FALLING_EVENT_BY_INDEX, "get_dio_one_io_falling_event_by_index",
     RULE_MERGE, DIO_REG_FALLING_EVENT, kDioIoBitReplySize, false},
    {IPC_CMD_SET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX, "set_dio_one_io_output_init_state_by_index",
     RULE_INIT_STATE, DIO_REG_OUTPUT_INIT_STATE, 0, false},
    {IPC_CMD_GET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX, "get_dio_one_io_output_init_state_by_index",
     RULE_INIT_STATE, DIO_REG_OUTPUT_INIT_STATE, kDioIoBitReplySize, false},
};

const dio_member* find_member(uint8_t cmd) {
    for (const dio_member& m : dio_members)
        if (m.cmd == cmd)
            return &m;
    return nullptr;
}

// One command at work: the member, what it addresses, and its reply.
struct dio_job {
    const dio_member* m;
    bool by_index;
    bool is_set;
    const uint8_t* in; // the request payload
    uint8_t* out;      // the reply payload
    DRIVER_OBJ* drv;
    Card_OBJ* card;
    Chl_OBJ* channel;
    dio_channel* dio;
    int card_index;
    int bank;
    int start;
    int width;
    int position; // p of the by-index form; -1 in the bank form
};

uint32_t request_value(const dio_job& j, int k) {
    return j.by_index ? j.in[dio_io_parameter_offset(k)]
                      : get_u32_le(j.in + dio_bank_parameter_offset(k));
}

int read_reg(dio_job& j, DWORD reg, bit_array* array) {
    return dio_read_register(j.drv, j.card_index, j.dio->register_base, reg, array);
}

int write_reg(dio_job& j, DWORD reg, const bit_array& array) {
    return dio_write_register(j.drv, j.card_index, j.dio->register_base, reg, array);
}

// The addressed bits of a register: the bank-relative word, or bit p.
uint32_t addressed(const dio_job& j, const bit_array& array) {
    if (j.by_index)
        return array.bits[j.position];
    return bank_extract(pack_bits(array), j.start, j.width);
}

// `array` with the request value merged into the bank, or put at bit p.
bit_array with_value(const dio_job& j, const bit_array& array, uint32_t value) {
    if (!j.by_index)
        return merge_bank_bits(array, j.start, j.width, value);
    bit_array changed = array;
    changed.bits[j.position] = static_cast<uint8_t>(value);
    return changed;
}

// An absolute write: the bank form's value as it is, the by-index form's bit p alone.
bit_array absolute(const dio_job& j, uint32_t value) {
    return j.by_index ? with_value(j, bit_array{}, value) : unpack_bits(value);
}

void put_field(dio_job& j, int field, uint32_t value) {
    if (j.by_index)
        j.out[kDioIoValueSize * field] = static_cast<uint8_t>(value);
    else
        put_u32_le(j.out + kDioBankValueSize * field, value);
}

int set_value(dio_job& j, DWORD reg, uint32_t value) {
    bit_array array{};
    int result = read_reg(j, reg, &array);
    if (result != 0)
        return result;
    return write_reg(j, reg, with_value(j, array, value));
}

int get_value(dio_job& j, DWORD reg, int field) {
    bit_array array{};
    int result = read_reg(j, reg, &array);
    if (result == 0)
        put_field(j, field, addressed(j, array));
    return result;
}

int write_then_read(dio_job& j, DWORD reg, uint32_t value) {
    int result = write_reg(j, reg, absolute(j, value));
    if (result != 0)
        return result;
    bit_array back{};
    return read_reg(j, reg, &back);
}

// Counts of the positions from..to-1 in order; `keep` receives them when given.
int read_counts(dio_job& j, int from, int to, uint32_t* keep) {
    for (int position = from; position < to; ++position) {
        uint32_t count = 0;
        int result = dio_read_counter(j.drv, j.card_index, j.dio->register_base, position, &count);
        if (result != 0)
            return result;
        if (keep)
            keep[position - from] = count;
    }
    return 0;
}

// The positions of the addressed bank that the register has (a bank reaching past
// position 31 has no counters there).
int bank_end(const dio_job& j) {
    int end = j.start + (j.width > 0 ? j.width : 0);
    return end > kDioMaxLines ? kDioMaxLines : end;
}

// The addressed IO state: bank-relative bits, or the state of p.
uint32_t state_of(const dio_job& j, const bit_array& output, const bit_array& input) {
    if (j.by_index)
        return io_state(j.dio->direction_image, output, input, j.position);
    uint32_t state = 0;
    for (int k = 0; k < j.width && k < 32; ++k)
        state |= static_cast<uint32_t>(io_state(j.dio->direction_image, output, input, j.start + k))
                 << k;
    return state;
}

int read_direction_into_image(dio_job& j, bit_array* direction) {
    int result = read_reg(j, DIO_REG_DIRECTION, direction);
    if (result == 0)
        j.dio->direction_image = *direction;
    return result;
}

int flash_save(dio_job& j, const bit_array& output_init_state) {
    if (j.dio->flash_supported != 1) {
        if (j.m->notes_no_flash)
            printf("IPC_API_OBJ/%s/DIO is not support flash.\n", j.m->name);
        return 0;
    }
    uint8_t block[kDioFlashBlockBytes];
    build_dio_flash_block(j.dio, output_init_state, block);
    Chl_OBJ* config = nullptr;
    for (int i = 0; i < j.card->channel_count && !config; ++i) {
        Chl_OBJ* channel = find_channel(j.card, i);
        if (!channel)
            continue;
        if (channel->channel_type == CHANNEL_CONFIG)
            config = channel;
        else
            release_channel(channel, j.card);
    }
    if (!config)
        return 0;
    int result = config_flash_write_block(block, j.card_index, j.drv, config->variant,
                                          config->register_base);
    release_channel(config, j.card);
    return result;
}

int set_outputs(dio_job& j, const bit_array& direction, uint32_t value) {
    bit_array output{};
    int result = read_reg(j, DIO_REG_OUTPUT_STATE, &output);
    if (result != 0)
        return result;
    return dio_write_output(j.drv, j.card_index, j.dio->register_base,
                            output_write_mask(direction, j.start, j.width),
                            with_value(j, output, value));
}

int parameter_set(dio_job& j) {
    uint32_t v[kDioParameterValues];
    for (int k = 0; k < kDioParameterValues; ++k)
        v[k] = request_value(j, k);
    bit_array direction{};
    int result = dio_change_direction(j.drv, j.card_index, j.dio, j.bank, j.position,
                                      v[kDioParamDirection], &direction);
    if (result == 0)
        result = set_outputs(j, direction, v[kDioParamOutputState]);
    if (result == 0)
        result = set_value(j, DIO_REG_INVERT, v[kDioParamInvert]);
    if (result == 0)
        result = write_then_read(j, DIO_REG_POSITIVE_LATCH, v[kDioParamPositiveLatch]);
    if (result == 0)
        result = write_then_read(j, DIO_REG_NEGATIVE_LATCH, v[kDioParamNegativeLatch]);
    if (result == 0)
        result = set_value(j, DIO_REG_POSITIVE_COUNTER, v[kDioParamPositiveCounter]);
    if (result == 0)
        result = set_value(j, DIO_REG_NEGATIVE_COUNTER, v[kDioParamNegativeCounter]);
    if (result == 0)
        result = write_reg(j, DIO_REG_COUNTER_CLEAR, absolute(j, v[kDioParamCounterClear]));
    if (result == 0)
        result = read_counts(j, 0, kDioMaxLines, nullptr);
    if (result == 0)
        result = set_value(j, DIO_REG_RISING_EVENT, v[kDioParamRisingEvent]);
    if (result == 0)
        result = set_value(j, DIO_REG_FALLING_EVENT, v[kDioParamFallingEvent]);
    bit_array init{};
    if (result == 0)
        result = read_reg(j, DIO_REG_OUTPUT_INIT_STATE, &init);
    if (result != 0)
        return result;
    init = with_value(j, init, v[kDioParamOutputInitState]);
    if (j.by_index) {
        // A single IO's power-up level is kept only once the card has taken it into flash.
        result = flash_save(j, init);
        return result == 0 ? write_reg(j, DIO_REG_OUTPUT_INIT_STATE, init) : result;
    }
    result = write_reg(j, DIO_REG_OUTPUT_INIT_STATE, init);
    return result == 0 ? flash_save(j, init) : result;
}

int parameter_get(dio_job& j) {
    bit_array direction{}, output{}, input{};
    int result = read_direction_into_image(j, &direction);
    if (result != 0)
        return result;
    put_field(j, kDioParamDirection, addressed(j, direction));
    result = read_reg(j, DIO_REG_OUTPUT_STATE, &output);
    if (result == 0)
        result = read_reg(j, DIO_REG_INPUT_STATE, &input);
    if (result != 0)
        return result;
    put_field(j, kDioParamOutputState, state_of(j, output, input));
    const DWORD before_counts[] = {DIO_REG_INVERT, DIO_REG_POSITIVE_LATCH, DIO_REG_NEGATIVE_LATCH,
                                   DIO_REG_POSITIVE_COUNTER, DIO_REG_NEGATIVE_COUNTER};
    for (int k = 0; k < 5; ++k)
        if ((result = get_value(j, before_counts[k], kDioParamInvert + k)) != 0)
            return result;
    uint32_t counts[kDioMaxLines] = {};
    int from = j.start < kDioMaxLines ? j.start : kDioMaxLines;
    for (int position = from; position < bank_end(j); ++position) {
        if ((result = read_counts(j, position, position + 1, &counts[position - from])) != 0)
            return result;
        if (!j.by_index) {
            printf("IO:%d count = %d\n", position - from,
                   static_cast<int>(counts[position - from]));
            put_u32_le(j.out + kDioBankParameterCountsOffset + 4 * (position - from),
                       counts[position - from]);
        }
    }
    if (j.by_index)
        put_u32_le(j.out + kDioIoParameterCountOffset, counts[j.position - from]);
    const DWORD after_counts[] = {DIO_REG_RISING_EVENT, DIO_REG_FALLING_EVENT,
                                  DIO_REG_OUTPUT_INIT_STATE};
    for (int k = 0; k < 3; ++k)
        if ((result = get_value(j, after_counts[k], kDioParamRisingEvent + k)) != 0)
            return result;
    return 0;
}

int run_rule(dio_job& j) {
    const DWORD reg = j.m->reg;
    const uint32_t value = request_value(j, 0);
    switch (j.m->rule) {
    case RULE_PARAMETER:
        return j.is_set ? parameter_set(j) : parameter_get(j);
    case RULE_DIRECTION: {
        bit_array direction{};
        if (j.is_set)
            return dio_change_direction(j.drv, j.card_index, j.dio, j.bank, j.position, value,
                                        &direction);
        int result = read_direction_into_image(j, &direction);
        if (result == 0)
            put_field(j, 0, addressed(j, direction));
        return result;
    }
    case RULE_STATE: {
        bit_array direction{}, output{}, input{};
        int result = 0;
        if (j.is_set) {
            // The mask follows the hardware's directions; the image is left as it is.
            result = read_reg(j, DIO_REG_DIRECTION, &direction);
            return result == 0 ? set_outputs(j, direction, value) : result;
        }
        if (j.by_index)
            result = read_direction_into_image(j, &direction);
        if (result == 0)
            result = read_reg(j, DIO_REG_OUTPUT_STATE, &output);
        if (result == 0)
            result = read_reg(j, DIO_REG_INPUT_STATE, &input);
        if (result == 0)
            put_field(j, 0, state_of(j, output, input));
        return result;
    }
    case RULE_MERGE:
        return j.is_set ? set_value(j, reg, value) : get_value(j, reg, 0);
    case RULE_LATCH:
        return j.is_set ? write_then_read(j, reg, value) : get_value(j, reg, 0);
    case RULE_COUNTER: {
        if (j.is_set) {
            int result = write_reg(j, DIO_REG_COUNTER_CLEAR, absolute(j, value));
            return result == 0 ? read_counts(j, 0, kDioMaxLines, nullptr) : result;
        }
        uint32_t counts[kDioMaxLines] = {};
        int from = j.start < kDioMaxLines ? j.start : kDioMaxLines;
        int result = read_counts(j, from, bank_end(j), counts);
        if (result != 0)
            return result;
        if (j.by_index)
            put_u32_le(j.out, counts[j.position - from]);
        else
            for (int k = 0; k < bank_end(j) - from; ++k)
                put_u32_le(j.out + 4 * k, counts[k]);
        return 0;
    }
    case RULE_INIT_STATE: {
        if (!j.is_set)
            return get_value(j, reg, 0);
        bit_array init{};
        int result = read_reg(j, reg, &init);
        if (result != 0)
            return result;
        init = with_value(j, init, value);
        result = write_reg(j, reg, init);
        return result == 0 ? flash_save(j, init) : result;
    }
    }
    return PARAMETER_ERROR;
}

// Values of the by-index set commands are one line's level or enable: 0 or 1. Any other
// byte would be packed as a number and change the lines above p.
bool index_values_ok(const dio_job& j) {
    if (!j.is_set)
        return true;
    int values = j.m->rule == RULE_PARAMETER ? kDioParameterValues : 1;
    for (int k = 0; k < values; ++k)
        if (j.in[dio_io_parameter_offset(k)] > 1)
            return false;
    return true;
}

// Steps 1 to 3 of either form: the driver, card and channel taken, p worked out. 0, or the
// code to answer with.
int take_target(dio_job& j) {
    line_entry entry{};
    if (j.by_index) {
        int io_kind = static_cast<int8_t>(j.in[kIpcIoKindOffset]);
        int number = static_cast<int8_t>(j.in[kIpcIoNumberOffset]) - 1;
        if (io_kind < 0 || io_kind > 2 || number < 0 || number >= kNumberTableSize ||
            !index_values_ok(j))
            return PARAMETER_ERROR;
        j.drv = get_pdri_obj();
        SERVICE_CTRL_OBJ* ctrl = service_ctrl;
        if (!j.drv || !ctrl)
            return DRIVER_NOT_READY;
        const line_entry* table = io_kind == 0   ? ctrl->di_table
                                  : io_kind == 1 ? ctrl->do_table
                                                 : ctrl->dio_table;
        entry = table[number];
        j.card_index = entry.card_index;
        // An entry discovery never filled holds card index -1.
        if (j.card_index < 0 || j.card_index > 255)
            return j.is_set ? CARD_NOT_FOUND : PARAMETER_ERROR;
    } else {
        j.drv = get_pdri_obj();
        if (!j.drv)
            return DRIVER_NOT_READY;
        uint32_t card_index = get_u32_le(j.in + kIpcCardIndexOffset);
        if (card_index > 255)
            return PARAMETER_ERROR;
        j.card_index = static_cast<int>(card_index);
    }
    j.card = find_card(j.card_index);
    if (!j.card)
        return CARD_NOT_FOUND;
    int channel_number =
        j.by_index ? entry.channel_number : static_cast<int8_t>(j.in[kIpcChannelNumberOffset]);
    j.channel = find_channel(j.card, channel_number);
    if (!j.channel)
        return CHANNEL_NOT_FOUND;
    if (j.channel->channel_type != CHANNEL_DIO)
        return PARAMETER_ERROR;
    j.dio = &j.channel->dio.dio_channel;
    j.bank = j.by_index ? entry.bank : static_cast<int8_t>(j.in[kIpcBankOffset]);
    j.start = bank_start(j.dio, j.bank);
    j.width = bank_width_of(j.dio, j.bank);
    j.position = -1;
    if (j.by_index) {
        j.position = io_position(j.dio, entry.bank, entry.io_in_bank);
        if (j.position < 0 || j.position >= kDioMaxLines)
            return PARAMETER_ERROR;
    }
    return 0;
}

void release_target(dio_job& j) {
    if (j.channel)
        release_channel(j.channel, j.card);
    if (j.card)
        release_card(j.card);
    if (j.drv)
        release_driver_obj(j.drv);
}

} // namespace

void build_dio_flash_block(const dio_channel* dio, const bit_array& output_init_state,
                           uint8_t* block) {
    std::memset(block, 0, kDioFlashBlockBytes);
    put_u32_le(block, pack_bits(dio->direction_image));
    put_u32_le(block + 4, pack_bits(output_init_state));
    int banks = dio->bank_count < kDioMaxBanks ? dio->bank_count : kDioMaxBanks;
    for (int b = 0; b < banks; ++b) {
        int start = bank_start(dio, b);
        uint32_t bit = start >= 0 && start < kDioMaxLines && dio->direction_image.bits[start];
        put_u32_le(block + 8 + 4 * b, bit);
    }
}

int dio_command(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    ipc_header h = decode_ipc_header(request);
    const dio_member* m = find_member(h.cmd);
    if (!m)
        return PARAMETER_ERROR;
    uint8_t reply[kIpcHeaderSize + kDioBankParameterReplySize] = {};
    dio_job j{};
    j.m = m;
    j.by_index = m->cmd > kIpcByIndexCmdOffset;
    j.is_set = (m->cmd & 1) != 0;
    j.in = request + kIpcHeaderSize;
    j.out = reply + kIpcHeaderSize;

    int result = take_target(j);
    if (result == 0)
        result = run_rule(j);
    release_target(j);

    ipc_header r = make_reply_header(h);
    if (result != 0) {
        r.result = 0;
        r.error_code = ipc_status_byte(result);
    }
    r.data_len = m->reply_len;
    encode_ipc_header(r, reply);
    io_send_return_cmd(ipc, slot, reply, static_cast<DWORD>(kIpcHeaderSize + m->reply_len));
    bool reports_success = !j.is_set && (j.by_index || m->rule == RULE_PARAMETER);
    if (reports_success && result == 0)
        printf("IPC_API_OBJ/%s/API[%d] Success\n", m->name, slot);
    return result;
}

const ipc_cmd_entry dio_cmd_table[] = {
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_BANK_PARAMETER, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_BANK_PARAMETER, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_BANK_DIRECTION, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_BANK_DIRECTION, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_BANK_STATE, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_BANK_STATE, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_BANK_INVERT, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_BANK_INVERT, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_BANK_POSITIVE_LATCH, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_BANK_POSITIVE_LATCH, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_BANK_NEGATIVE_LATCH, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_BANK_NEGATIVE_LATCH, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_BANK_POSITIVE_COUNTER, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_BANK_POSITIVE_COUNTER, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_BANK_NEGATIVE_COUNTER, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_BANK_NEGATIVE_COUNTER, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_BANK_COUNTER_COUNT, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_BANK_COUNTER_COUNT, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_BANK_RISING_EVENT, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_BANK_RISING_EVENT, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_BANK_FALLING_EVENT, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_BANK_FALLING_EVENT, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_BANK_OUTPUT_INIT_STATE, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_BANK_OUTPUT_INIT_STATE, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_PARAMETER_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_PARAMETER_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_DIRECTION_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_DIRECTION_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_STATE_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_STATE_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_INVERT_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_INVERT_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_POSITIVE_LATCH_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_POSITIVE_LATCH_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_NEGATIVE_LATCH_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_NEGATIVE_LATCH_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_POSITIVE_COUNTER_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_POSITIVE_COUNTER_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_NEGATIVE_COUNTER_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_NEGATIVE_COUNTER_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_COUNTER_COUNT_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_COUNTER_COUNT_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_RISING_EVENT_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_RISING_EVENT_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_FALLING_EVENT_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_FALLING_EVENT_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX, dio_command},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX, dio_command},
};
const size_t dio_cmd_table_size = sizeof dio_cmd_table / sizeof dio_cmd_table[0];
