/*
 * Drives the register model of a DIO channel the way software and wiring would: register reads and
 * writes on one side, input pin levels on the other. Both kinds of change can latch edges, count
 * them and queue event headers, and the tests look at the results through registers and the event
 * queue. Most behaviour is written as short scripts of steps that run() plays in order on a fresh
 * card. Accesses outside the register map, lines past position 31 and power-up have tests of their
 * own, as they need other cards or direct calls.
 */
#include "sim/models/dio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace sim;

// Banks DI 8 (positions 0-7), DO 8 (8-15), DIO 16 (16-31); channel number 5.
DioConfig three_banks(bool bank_wide = false, uint8_t variant = 0) {
    DioConfig c{};
    c.channel_number = 5;
    c.variant = variant;
    c.bank_wide_direction = bank_wide;
    c.bank_count = 3;
    c.banks[0] = {8, dio_bank_di};
    c.banks[1] = {8, dio_bank_do};
    c.banks[2] = {16, dio_bank_dio};
    c.output_init_state = 0xFFFF0F00; // includes DI positions, which cannot drive
    return c;
}

struct Card {
    DioState dio;
    EventQueue events;
    explicit Card(const DioConfig& c) {
        dio_init(dio, c);
        event_queue_init(events);
    }
    uint32_t read(uint32_t off) {
        // A marker value, so that a read which reports ok without storing anything does not pass
        // for a register holding 0.
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(dio_read(dio, off, 4, &v, 0), RegStatus::ok) << "read " << off;
        return v;
    }
    void write(uint32_t off, uint32_t v) {
        EXPECT_EQ(dio_write(dio, events, off, 4, v, 0), RegStatus::ok) << "write " << off;
    }
};

// One step of a register script: write a register, move input pins, or check a register
// or the next event header (channel 5 unless no event is expected: `value` 0).
struct Step {
    enum Kind { write, pins, expect, event } kind;
    uint32_t a; // offset, or pin mask
    // Register contents, pin levels or event bits, depending on the kind.
    uint32_t value;
};
Step W(uint32_t off, uint32_t v) {
    return {Step::write, off, v};
}
Step Pins(uint32_t mask, uint32_t levels) {
    return {Step::pins, mask, levels};
}
Step Is(uint32_t off, uint32_t v) {
    return {Step::expect, off, v};
}
Step Event(uint32_t bits) {
    return {Step::event, 0, bits};
}

struct Script {
    const char* name;
    std::vector<Step> steps;
    bool bank_wide = false;
};

void run(const Script& s) {
    SCOPED_TRACE(s.name);
    // A new card per script, so latches, counts and queued events of one script cannot leak into
    // the next.
    Card card(three_banks(s.bank_wide));
    for (size_t i = 0; i < s.steps.size(); ++i) {
        const Step& st = s.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (st.kind) {
        case Step::write:
            card.write(st.a, st.value);
            break;
        case Step::pins:
            // The function takes the levels before the mask, the reverse of the order in Pins().
            // Pins outside the mask keep their level.
            dio_set_inputs(card.dio, card.events, st.value, st.a, 0);
            break;
        case Step::expect:
            EXPECT_EQ(card.read(st.a), st.value) << "register " << st.a;
            break;
        case Step::event: {
            // Takes one header off the queue. An empty queue must give event 0 and channel 0,
            // which is why scripts end with Event(0) to show that nothing more was queued.
            EventHeader h = event_queue_pop(card.events);
            EXPECT_EQ(h.event, st.value);
            EXPECT_EQ(h.channel, st.value ? 5u : 0u);
            break;
        }
        }
    }
}

TEST(Dio, RegisterBehaviour) {
    const Script scripts[] = {
        {"power-up",
         {Is(dio_direction, 0x0000FF00), Is(dio_output_state, 0xFFFF0F00),
          Is(dio_output_init_state, 0xFFFF0F00), Is(dio_positive_latch, 0),
          Is(dio_counter_count + 4 * 3, 0), Event(0)}},
        {"input state through invert",
         {Pins(0xFF, 0x05), Is(dio_input_state, 0x0F00 | 0x05), W(dio_invert, 0x03),
          Is(dio_input_state, 0x0F00 | 0x06), Is(dio_invert, 0x03)}},
        {"changing invert is not an edge",
         {W(dio_rising_event, 0xFF), W(dio_falling_event, 0xFF), W(dio_positive_counter, 0xFF),
          W(dio_invert, 0xFF), Is(dio_positive_latch, 0), Is(dio_negative_latch, 0),
          Is(dio_counter_count, 0), Event(0)}},
        {"rising edge latches positive only",
         {Pins(0x01, 0x01), Is(dio_positive_latch, 0x01), Is(dio_negative_latch, 0)}},
        {"falling edge latches negative only",
         {Pins(0x02, 0x02), W(dio_positive_latch, 0xFFFFFFFF), Pins(0x02, 0),
          Is(dio_positive_latch, 0), Is(dio_negative_latch, 0x02)}},
        {"inverted pin: a rising pin is a falling input",
         {W(dio_invert, 0x04), Pins(0x04, 0x04), Is(dio_positive_latch, 0),
          Is(dio_negative_latch, 0x04)}},
        {"latches clear only the bits written as 1",
         {Pins(0x0F, 0x0F), W(dio_positive_latch, 0x05), Is(dio_positive_latch, 0x0A),
          W(dio_positive_latch, 0), Is(dio_positive_latch, 0x0A), Pins(0x0F, 0),
          W(dio_negative_latch, 0x08), Is(dio_negative_latch, 0x07)}},
        {"counters count enabled edges only",
         {W(dio_positive_counter, 0x01), W(dio_negative_counter, 0x02), Pins(0x03, 0x03),
          Pins(0x03, 0), Pins(0x03, 0x03), Is(dio_counter_count + 0, 2),
          Is(dio_counter_count + 4, 1), Is(dio_counter_count + 8, 0)}},
        {"both enables count both edges",
         {W(dio_positive_counter, 0x80), W(dio_negative_counter, 0x80), Pins(0x80, 0x80),
          Pins(0x80, 0), Pins(0x80, 0x80), Is(dio_counter_count + 4 * 7, 3)}},
        {"counter clear clears the named counters only",
         {W(dio_positive_counter, 0x03), Pins(0x03, 0x03), W(dio_counter_clear, 0x02),
          Is(dio_counter_count + 0, 1), Is(dio_counter_count + 4, 0), Is(dio_counter_clear, 0)}},
        {"no counting after the enable is taken away",
         {W(dio_positive_counter, 0x01), Pins(0x01, 0x01), Pins(0x01, 0),
          W(dio_positive_counter, 0), Pins(0x01, 0x01), Is(dio_counter_count, 1)}},
        {"event for an enabled edge only",
         {W(dio_rising_event, 0x01), W(dio_falling_event, 0x02), Pins(0x03, 0x03), Event(0x01),
          Event(0), Pins(0x03, 0), Event(0x02), Event(0)}},
        {"edges of one moment share one header",
         {W(dio_rising_event, 0x00FF0000 | 0x01), Pins(0x00030001, 0x00030001), Event(0x00030001),
          Event(0)}},
        {"event enables do not change latching",
         {Pins(0x10, 0x10), Is(dio_positive_latch, 0x10), Event(0)}},
        {"output mask limits an output write",
         {W(dio_output_mask, 0x00000F00), W(dio_output_state, 0), Is(dio_output_state, 0xFFFF0000),
          W(dio_output_mask, 0xFFFFFFFF), W(dio_output_state, 0x000000FF), Is(dio_output_state, 0),
          Is(dio_output_mask, 0xFFFFFFFF)}},
        {"input lines have no output latch",
         {W(dio_output_mask, 0xFFFFFFFF), W(dio_output_state, 0xFFFFFFFF),
          Is(dio_output_state, 0xFFFFFF00)}},
        {"direction changes the DIO lines only",
         {W(dio_direction, 0x000300FF), Is(dio_direction, 0x0003FF00), W(dio_direction, 0),
          Is(dio_direction, 0x0000FF00)}},
        {"an input line follows its pin, an output line its latch",
         {W(dio_output_init_state, 0), Pins(0x00010000, 0x00010000),
          Is(dio_input_state, 0x00010F00), W(dio_output_mask, 0x00010000), W(dio_output_state, 0),
          W(dio_direction, 0x00010000), Is(dio_input_state, 0x00000F00)}},
        {"an output write moves the pin and is an edge",
         {W(dio_rising_event, 0x0100), W(dio_output_mask, 0x0100), W(dio_output_state, 0),
          W(dio_output_state, 0x0100), Event(0x0100), Is(dio_negative_latch, 0x0100),
          Is(dio_positive_latch, 0x0100)}},
        {"output init state is kept, outputs not changed by it",
         {W(dio_output_init_state, 0x0000FFFF), Is(dio_output_init_state, 0x0000FF00),
          Is(dio_output_state, 0xFFFF0F00)}},
        {"enable registers hold existing lines",
         {W(dio_rising_event, 0xFFFFFFFF), Is(dio_rising_event, 0xFFFFFFFF),
          W(dio_invert, 0xFFFFFFFF), Is(dio_invert, 0xFFFFFFFF)}},
        {"bank direction sets a DIO bank",
         {W(dio_bank_direction_stride * 2, 1), Is(dio_direction, 0xFFFFFF00),
          W(dio_bank_direction_stride * 2, 0), Is(dio_direction, 0x0000FF00),
          W(dio_bank_direction_stride * 0, 1), Is(dio_direction, 0x0000FF00)},
         true},
        {"per-IO direction is ignored with bank-wide direction",
         {W(dio_direction, 0xFFFFFFFF), Is(dio_direction, 0x0000FF00)},
         true},
    };
    for (const Script& s : scripts)
        run(s);
}

TEST(Dio, AccessOutsideTheMapIsAnswered) {
    // Three cards that differ in how bank direction is answered: without bank-wide direction the
    // register does not exist, with it writes are accepted, and with variant 2 it is refused
    // although bank-wide direction is on.
    Card card(three_banks());
    Card wide(three_banks(true));
    Card fixed(three_banks(true, 2));
    struct Case {
        const char* name;
        DioState* dio;
        bool write;
        uint32_t offset;
        uint32_t width;
        RegStatus expected;
    };
    // A wrong width and a wrong offset give different results. Offset 0xFFFFFFFC plus 4 wraps to 0
    // in 32 bits, so that case catches a bound check that adds the width to the offset. The count
    // at 124 is the last of 32, 4 * 31. Bank direction sits 64 bytes apart per bank and can be
    // written but not read; 64 * 5 would be bank 5 of a card with three.
    const Case cases[] = {
        {"byte read", &card.dio, false, dio_invert, 1, RegStatus::bad_width},
        {"8-byte write", &card.dio, true, dio_invert, 8, RegStatus::bad_width},
        {"misaligned", &card.dio, false, 9, 4, RegStatus::no_such_register},
        {"hole at 4", &card.dio, false, 4, 4, RegStatus::no_such_register},
        {"hole at 56", &card.dio, true, 56, 4, RegStatus::no_such_register},
        {"past the block", &card.dio, false, kDioBlockBytes, 4, RegStatus::no_such_register},
        {"huge offset", &card.dio, true, 0xFFFFFFFC, 4, RegStatus::no_such_register},
        {"last count", &card.dio, false, dio_counter_count + 124, 4, RegStatus::ok},
        {"bank direction without bank-wide", &card.dio, true, 64, 4, RegStatus::no_such_register},
        {"bank direction read", &wide.dio, false, 64, 4, RegStatus::no_such_register},
        {"bank direction of a missing bank", &wide.dio, true, 64 * 3 + 64 * 2, 4,
         RegStatus::no_such_register},
        {"bank direction with a fixed variant", &fixed.dio, true, 64, 4,
         RegStatus::no_such_register},
        {"write to a read-only count", &card.dio, true, dio_counter_count, 4, RegStatus::ok},
    };
    EventQueue q{};
    for (const Case& c : cases) {
        uint32_t v = 0;
        RegStatus st = c.write ? dio_write(*c.dio, q, c.offset, c.width, 0, 0)
                               : dio_read(*c.dio, c.offset, c.width, &v, 0);
        EXPECT_EQ(st, c.expected) << c.name;
    }
    EXPECT_EQ(card.read(dio_counter_count), 0u);
}

TEST(Dio, BankDirectionOfAFixedVariantLeavesDirectionsAlone) {
    DioConfig c = three_banks(true, 2);
    c.direction_init = 0x00FF0000; // half of the DIO bank are outputs on this variant
    Card card(c);
    EventQueue q{};
    // Bank 2 is asked to become all inputs. Had the write taken effect, the direction would read
    // 0x0000FF00; unchanged, it is the init value plus the DO lines, 0x00FFFF00.
    dio_write(card.dio, q, 64 * 2, 4, 0, 0);
    EXPECT_EQ(card.read(dio_direction), 0x00FFFF00u);
}

TEST(Dio, LinesPastPosition31DoNotExist) {
    DioConfig c{};
    c.bank_count = 2;
    c.banks[0] = {24, dio_bank_di};
    // The widths add up to 40, but bank 1 starts at position 24 and a register has 32 bits, so
    // just its first eight lines exist. That is why the direction reads 0xFF000000 once all of
    // them are set to output.
    c.banks[1] = {16, dio_bank_dio};
    Card card(c);
    dio_set_inputs(card.dio, card.events, 0xFFFFFFFF, 0xFFFFFFFF, 0);
    EXPECT_EQ(card.read(dio_input_state), 0xFFFFFFFFu);
    card.write(dio_direction, 0xFFFFFFFF);
    EXPECT_EQ(card.read(dio_direction), 0xFF000000u);
}

TEST(Dio, PowerUpRestoresOutputsFromTheInitState) {
    Card card(three_banks());
    // This value has to outlive the power-up, while the writes after it move the other registers
    // away from their starting state. Without them the checks below would pass even if
    // dio_power_up did nothing.
    card.write(dio_output_init_state, 0x00000100);
    card.write(dio_output_mask, 0xFFFFFFFF);
    card.write(dio_output_state, 0xFFFFFFFF);
    card.write(dio_direction, 0x00010000);
    card.write(dio_rising_event, 0xFF);
    // The rising pin sets a positive latch, which gives the power-up something to clear.
    dio_set_inputs(card.dio, card.events, 0x01, 0x01, 0);
    dio_power_up(card.dio);
    // The latch is reloaded from the init state written above, not from the one in the card's
    // configuration, which was 0xFFFF0F00.
    EXPECT_EQ(card.read(dio_output_state), 0x00000100u);
    EXPECT_EQ(card.read(dio_direction), 0x0000FF00u);
    EXPECT_EQ(card.read(dio_rising_event), 0u);
    EXPECT_EQ(card.read(dio_positive_latch), 0u);
    EXPECT_EQ(card.read(dio_input_state), 0x00000101u); // the outside world kept its level
}

} // namespace
