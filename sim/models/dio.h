// A DIO channel's register block in card memory, as the card's logic answers it.
//
// Every register holds one bit per IO position (bit i = position i, at most 32). Banks
// are runs of consecutive positions; their kind fixes what a line can do: a DI line is
// always an input, a DO line always an output, only DIO lines change direction.
//
// Each line's pin is driven by `output_state` while the line is an output and by the
// outside world (set through the control interface) while it is an input. The input
// stage sees the pin through `invert`; `input_state` is what it sees, and its rising and
// falling edges set the latches, count (where enabled) and raise events (where enabled).
// Changing `invert` itself is not an edge. Latches and `counter_clear` are write-1-to-
// clear, so a write that names one IO leaves the others alone.
#pragma once

#include "sim/models/events.h"

#include <cstdint>
#include <type_traits>

namespace sim {

inline constexpr uint32_t kDioMaxBanks = 32;
inline constexpr uint32_t kDioMaxLines = 32;
// 64 bytes per bank for the bank-direction registers of up to 32 banks.
inline constexpr uint32_t kDioBlockBytes = 64 * kDioMaxBanks;

enum DioRegister : uint32_t {
    dio_input_state = 0,
    dio_invert = 8,
    dio_positive_latch = 12,
    dio_negative_latch = 16,
    dio_counter_clear = 20,
    dio_positive_counter = 24,
    dio_negative_counter = 28,
    dio_rising_event = 32,
    dio_falling_event = 36,
    dio_output_mask = 40,
    dio_output_state = 44,
    dio_direction = 48,
    dio_output_init_state = 52,
    dio_bank_direction_stride = 64,
    dio_counter_count = 128,
};

enum DioBankType : uint8_t { dio_bank_di = 1, dio_bank_do = 2, dio_bank_dio = 3 };

struct DioBankConfig {
    uint8_t width; // lines of the bank
    uint8_t type;  // DioBankType; any other value gives the bank no lines
};

struct DioConfig {
    uint8_t channel_number; // put in the event headers
    uint8_t variant;        // nonzero: bank directions are fixed, no bank-direction registers
    bool bank_wide_direction;
    uint8_t bank_count;
    DioBankConfig banks[kDioMaxBanks];
    uint32_t output_init_state; // level the outputs take at power-up
    uint32_t direction_init;    // power-up direction of the DIO lines (1 = output)
};

struct DioState {
    DioConfig config;
    // Geometry, derived from the banks: positions that exist, and those of each kind.
    uint32_t line_mask;
    uint32_t dio_lines;
    uint32_t output_lines; // lines that can drive: DO and DIO
    uint32_t bank_lines[kDioMaxBanks];

    uint32_t external; // levels the outside world puts on the pins
    uint32_t seen;     // `input_state` as last evaluated, for edge detection

    uint32_t invert;
    uint32_t positive_latch;
    uint32_t negative_latch;
    uint32_t positive_counter;
    uint32_t negative_counter;
    uint32_t rising_event;
    uint32_t falling_event;
    uint32_t output_mask;
    uint32_t output_state;
    uint32_t direction;
    uint32_t output_init_state;
    uint32_t counter_count[kDioMaxLines];
};
static_assert(std::is_trivially_copyable_v<DioState>);
static_assert(std::is_standard_layout_v<DioState>);

// Lines of banks past position 31 do not exist on the card.
void dio_init(DioState& s, const DioConfig& c);
// What the card does at power-up: outputs at `output_init_state`, directions at their
// initial value, latches, counters and enables cleared. `output_init_state` is kept.
void dio_power_up(DioState& s);

// 32-bit accesses only. An enabled edge caused by a write (an output or direction
// change moves the pin) pushes its header into `events`.
RegStatus dio_read(DioState& s, uint32_t offset, uint32_t width, uint32_t* value, uint64_t now_us);
RegStatus dio_write(DioState& s, EventQueue& events, uint32_t offset, uint32_t width,
                    uint32_t value, uint64_t now_us);

// Control interface: the outside world sets the pins of the lines in `mask` to `levels`
// at one moment; all enabled edges of that moment go out in one event header.
void dio_set_inputs(DioState& s, EventQueue& events, uint32_t levels, uint32_t mask,
                    uint64_t now_us);
// The level on each pin (what a probe on the connector would measure).
uint32_t dio_pin_levels(const DioState& s);

} // namespace sim
