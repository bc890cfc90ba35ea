// The SPI controller block of an SPI channel in card memory: transaction registers, the
// transaction buffer, the completion status and the GPIO lines that switch each device's
// CAN termination. Transactions run on the MCP25625 chips the chip-select byte selects.
#pragma once

#include "sim/models/events.h"
#include "sim/models/mcp25625.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace sim {

namespace spi {
// Register offsets within the block.
enum : uint32_t {
    CONTROL = 0x00,
    STATUS = 0x04,
    GPIO_OUT_SELECT = 0x14,
    GPIO_OUT_VALUE = 0x18,
    CMD_CTRL = 0x1C,
    DATA_LEN = 0x20,
    BUFFER = 0x200,
};
constexpr uint32_t kBufferSize = 0x100;
constexpr uint32_t kBlockSize = BUFFER + kBufferSize;
// Chip selects are one bit per device slot in a byte.
constexpr size_t kMaxSelectableSlots = 8;
constexpr uint32_t STATUS_DONE = 0x04;
constexpr uint32_t CONTROL_ENABLE = 0x01;
// spi_cmd_ctrl byte 0.
enum : uint8_t { OP_PREPARE_READ = 0, OP_START_READ = 1, OP_PREPARE_WRITE = 2, OP_START_WRITE = 3 };
} // namespace spi

// The serial clock when the card description names none: the MCP25625's highest.
constexpr uint32_t kSpiDefaultClockHz = 10000000;

struct SpiConfig {
    uint32_t control;  // power-up value of spi_control
    uint32_t clock_hz; // serial clock; 0: kSpiDefaultClockHz
};

// A transaction takes the time its bytes take at the serial clock: spi_status shows
// completion, and the bytes a read clocked in appear in the buffer, only once it has
// ended. A transaction started while another runs follows it on the wire.
struct SpiController {
    uint32_t control;
    uint32_t status;
    uint32_t gpio_out_select;
    uint32_t gpio_out_value;
    uint32_t cmd_ctrl;
    uint32_t data_len;
    uint8_t buffer[spi::kBufferSize];
    uint8_t never_complete; // fault: started transactions hang and never show completion
    uint8_t running;        // a started transaction has not ended yet
    uint8_t reserved[2];
    uint32_t transactions; // transactions run to completion
    uint32_t clock_hz;
    uint32_t result_len;    // bytes of `result` that go to the buffer at the end
    uint64_t busy_until_us; // end of the transaction last started
    uint8_t result[spi::kBufferSize];
};
static_assert(std::is_trivially_copyable_v<SpiController> &&
              std::is_standard_layout_v<SpiController>);

void spi_init(SpiController& spi, const SpiConfig& cfg);

// Reads or writes len bytes at a byte offset of the block, as whole aligned 32-bit words,
// little-endian. An access that touches any word that is not a register does nothing at all.
// Reads change nothing but what time does: a transaction that has ended by now_us shows. A write
// that starts a transaction runs it on the chips it selects: chips[n] is the chip of device slot n,
// or null; slot_count may be anything.
RegStatus spi_read(SpiController& spi, uint32_t offset, uint8_t* out, size_t len, uint64_t now_us);
RegStatus spi_write(SpiController& spi, Mcp25625* const* chips, size_t slot_count, uint32_t offset,
                    const uint8_t* in, size_t len, uint64_t now_us);

// The level of a device slot's termination line (gpio_out_value bit n).
bool spi_termination(const SpiController& spi, size_t slot);

void spi_set_never_complete(SpiController& spi, bool on);
// The serial clock from now on; 0 gives kSpiDefaultClockHz.
void spi_set_clock(SpiController& spi, uint32_t clock_hz);
// How long a transaction of `bytes` bytes takes at the controller's clock, rounded up.
uint64_t spi_transfer_us(const SpiController& spi, uint32_t bytes);

} // namespace sim
