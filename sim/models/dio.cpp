/*
 * Models up to 32 IO lines as bit masks, one bit per line, and computes pin levels from them on
 * demand. Register writes and outside levels change the masks; after a change that can move a pin,
 * evaluate compares the new input state with s.seen and turns the differences into latches, counts
 * and one event header. dio_init derives the line masks from the banks and must run before the
 * other calls, since those masks limit what a write can change. The time arguments are unused.
 */
#include "sim/models/dio.h"

namespace sim {

namespace {

uint32_t input_state(const DioState& s) {
    return (dio_pin_levels(s) ^ s.invert) & s.line_mask;
}

// Samples the input stage after a pin may have moved and acts on the edges.
void evaluate(DioState& s, EventQueue& events) {
    // s.seen has to hold the previous sample: with seen 0b0011 and now 0b0110, bit 2 is rising and
    // bit 0 falling.
    uint32_t now = input_state(s);
    uint32_t rising = now & ~s.seen;
    uint32_t falling = s.seen & ~now;
    s.seen = now;
    if ((rising | falling) == 0)
        return;
    // Latches collect edges whether or not counting or events are enabled; the enables gate only
    // the steps below.
    s.positive_latch |= rising;
    s.negative_latch |= falling;
    for (uint32_t i = 0; i < kDioMaxLines; ++i) {
        uint32_t bit = 1u << i;
        if (rising & s.positive_counter & bit)
            ++s.counter_count[i];
        if (falling & s.negative_counter & bit)
            ++s.counter_count[i];
    }
    // The edges of one sample share one header. With no enabled edge the value is 0, which
    // event_queue_push ignores, so no check is needed here.
    event_queue_push(events, s.config.channel_number,
                     (rising & s.rising_event) | (falling & s.falling_event));
}

bool has_bank_direction(const DioState& s, uint32_t bank) {
    return s.config.bank_wide_direction && s.config.variant == 0 && bank < s.config.bank_count;
}

} // namespace

void dio_init(DioState& s, const DioConfig& c) {
    s = DioState{};
    s.config = c;
    if (s.config.bank_count > kDioMaxBanks)
        s.config.bank_count = kDioMaxBanks;
    uint32_t start = 0;
    for (uint32_t b = 0; b < s.config.bank_count; ++b) {
        const DioBankConfig& bank = s.config.banks[b];
        uint32_t lines = 0;
        // start + k is kept below 32 so that the shift stays defined. With two banks of width 20,
        // the second gets positions 20 to 31 and its last 8 lines are cut off.
        for (uint32_t k = 0; k < bank.width && start + k < kDioMaxLines; ++k)
            lines |= 1u << (start + k);
        // A bank of unknown type still uses up its positions, so later banks keep their place and
        // line_mask has a gap.
        start += bank.width;
        if (bank.type == dio_bank_di || bank.type == dio_bank_do || bank.type == dio_bank_dio)
            s.bank_lines[b] = lines;
        s.line_mask |= s.bank_lines[b];
        if (bank.type == dio_bank_dio)
            s.dio_lines |= lines;
        if (bank.type == dio_bank_do || bank.type == dio_bank_dio)
            s.output_lines |= lines;
    }
    s.output_init_state = c.output_init_state & s.output_lines;
    dio_power_up(s);
}

void dio_power_up(DioState& s) {
    s.invert = 0;
    s.positive_latch = 0;
    s.negative_latch = 0;
    s.positive_counter = 0;
    s.negative_counter = 0;
    s.rising_event = 0;
    s.falling_event = 0;
    s.output_mask = 0;
    for (uint32_t& c : s.counter_count)
        c = 0;
    // DO lines are fixed at 1 and DI lines at 0; direction_init decides only for DIO lines.
    s.direction = (s.output_lines & ~s.dio_lines) | (s.config.direction_init & s.dio_lines);
    s.output_state = s.output_init_state;
    // Taken last, once invert, directions and outputs have their new values, so that power-up
    // itself gives no edges. s.external is not reset: the outside levels persist.
    s.seen = input_state(s);
}

uint32_t dio_pin_levels(const DioState& s) {
    return ((s.output_state & s.direction) | (s.external & ~s.direction)) & s.line_mask;
}

void dio_set_inputs(DioState& s, EventQueue& events, uint32_t levels, uint32_t mask, uint64_t) {
    // Levels are stored for output lines too; they reach the pin once such a line is turned into
    // an input.
    s.external = (s.external & ~mask) | (levels & mask);
    evaluate(s, events);
}

RegStatus dio_read(DioState& s, uint32_t offset, uint32_t width, uint32_t* value, uint64_t) {
    if (width != 4)
        return RegStatus::bad_width;
    if (offset % 4 != 0 || offset >= kDioBlockBytes)
        return RegStatus::no_such_register;
    if (offset >= dio_counter_count && offset < dio_counter_count + 4 * kDioMaxLines) {
        *value = s.counter_count[(offset - dio_counter_count) / 4];
        return RegStatus::ok;
    }
    switch (offset) {
    case dio_input_state:
        *value = input_state(s);
        break;
    case dio_invert:
        *value = s.invert;
        break;
    case dio_positive_latch:
        *value = s.positive_latch;
        break;
    case dio_negative_latch:
        *value = s.negative_latch;
        break;
    case dio_counter_clear: // write-only strobe
        *value = 0;
        break;
    case dio_positive_counter:
        *value = s.positive_counter;
        break;
    case dio_negative_counter:
        *value = s.negative_counter;
        break;
    case dio_rising_event:
        *value = s.rising_event;
        break;
    case dio_falling_event:
        *value = s.falling_event;
        break;
    case dio_output_mask:
        *value = s.output_mask;
        break;
    case dio_output_state:
        *value = s.output_state;
        break;
    case dio_direction:
        *value = s.direction;
        break;
    case dio_output_init_state:
        *value = s.output_init_state;
        break;
    default:
        return RegStatus::no_such_register;
    }
    return RegStatus::ok;
}

RegStatus dio_write(DioState& s, EventQueue& events, uint32_t offset, uint32_t width,
                    uint32_t value, uint64_t) {
    if (width != 4)
        return RegStatus::bad_width;
    if (offset % 4 != 0 || offset >= kDioBlockBytes)
        return RegStatus::no_such_register;
    // Bank-direction registers share their offsets with read-only registers (bank 0 with
    // `input_state`, banks 2 and 3 with counts), so they are decoded first.
    if (offset % dio_bank_direction_stride == 0) {
        uint32_t bank = offset / dio_bank_direction_stride;
        if (has_bank_direction(s, bank)) {
            // For a DI or DO bank this is 0, so the write is accepted and moves nothing.
            uint32_t lines = s.bank_lines[bank] & s.dio_lines;
            s.direction = (value & 1) ? (s.direction | lines) : (s.direction & ~lines);
            evaluate(s, events);
            return RegStatus::ok;
        }
    }
    bool counts = offset >= dio_counter_count && offset < dio_counter_count + 4 * kDioMaxLines;
    if (counts || offset == dio_input_state)
        return RegStatus::ok; // read-only: the write goes nowhere
    switch (offset) {
    case dio_invert:
        s.invert = value & s.line_mask;
        // Resampled without evaluate; otherwise the flipped bits would count as edges at the next
        // sample.
        s.seen = input_state(s);
        break;
    case dio_positive_latch:
        s.positive_latch &= ~value;
        break;
    case dio_negative_latch:
        s.negative_latch &= ~value;
        break;
    case dio_counter_clear:
        for (uint32_t i = 0; i < kDioMaxLines; ++i)
            if (value & (1u << i))
                s.counter_count[i] = 0;
        break;
    case dio_positive_counter:
        s.positive_counter = value & s.line_mask;
        break;
    case dio_negative_counter:
        s.negative_counter = value & s.line_mask;
        break;
    case dio_rising_event:
        s.rising_event = value & s.line_mask;
        break;
    case dio_falling_event:
        s.falling_event = value & s.line_mask;
        break;
    case dio_output_mask:
        // Kept unmasked, so it reads back as written; output_lines limits it where it is used.
        s.output_mask = value;
        break;
    case dio_output_state: {
        // With output_mask 0x0F and output_lines 0x3C only bits 2 and 3 can change. A DIO line
        // that is currently an input takes its bit as well and drives it once it becomes an
        // output.
        uint32_t may = s.output_mask & s.output_lines;
        s.output_state = (s.output_state & ~may) | (value & may);
        evaluate(s, events);
        break;
    }
    case dio_direction:
        // Channels with bank-wide direction take it only through the bank registers.
        if (!s.config.bank_wide_direction) {
            s.direction = (s.direction & ~s.dio_lines) | (value & s.dio_lines);
            evaluate(s, events);
        }
        break;
    case dio_output_init_state:
        // Takes effect at the next dio_power_up; the present outputs stay as they are.
        s.output_init_state = value & s.output_lines;
        break;
    default:
        return RegStatus::no_such_register;
    }
    return RegStatus::ok;
}

} // namespace sim
