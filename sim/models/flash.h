// The configuration channel's flash controller: a register block in card memory in front
// of the card's configuration flash, which has two areas, the firmware image (area 1)
// and the settings block (area 0).
//
// An operation is set up in `flash_cmd`, `flash_addr` (and `flash_data` for a program)
// and started by writing 1 to byte 0 of `flash_start`. The controller latches the
// command, address and page at the start, so later register writes do not change a
// running operation, and stays busy for the operation's duration; the flash itself
// changes when the operation completes. Program only clears bits (a page program ANDs
// the data into the flash, wrapping within its 256-byte page as NOR flash does); erase
// sets a 4096-byte sector to 0xFF.
//
// `flash_status` byte 0 says whether the controller is busy: 0 free (nothing done since
// power-up), 1 busy, 2 free (the last operation completed). A start the controller refuses
// (unknown operation or area, a length the operation does not take, an address outside the
// area) changes nothing in the flash and leaves the controller free: byte 0 keeps its
// value and byte 1 says the start was refused, until the next start the controller takes.
// Software that knows only byte 0 sees a free controller; byte 1 tells it the operation
// was not done.
#pragma once

#include "sim/models/events.h"

#include <cstdint>
#include <type_traits>

namespace sim {

inline constexpr uint32_t kFlashBlockBytes = 0x200;
inline constexpr uint32_t kFlashMaxBytes = 512 * 1024;
inline constexpr uint32_t kFlashSectorBytes = 4096;
inline constexpr uint32_t kFlashPageBytes = 256;

enum FlashRegister : uint32_t {
    flash_start = 0x00,
    flash_status = 0x04,
    flash_cmd = 0x08,
    flash_addr = 0x0C,
    flash_data = 0x100,
};

enum FlashOperation : uint8_t { flash_op_program = 2, flash_op_erase = 3 };
enum FlashArea : uint8_t { flash_area_settings = 0, flash_area_image = 1 };
enum FlashStatusCode : uint8_t {
    flash_status_idle = 0,
    flash_status_busy = 1,
    flash_status_done = 2,
};
// Byte 1 of `flash_status`.
enum FlashFault : uint8_t { flash_fault_none = 0, flash_fault_refused = 1 };

struct FlashConfig {
    uint32_t image_bytes;    // area 1; a multiple of the sector size
    uint32_t settings_bytes; // area 0; a multiple of the sector size
    uint32_t erase_us;       // per sector
    uint32_t program_us;     // per page
};

struct FlashState {
    FlashConfig config;
    uint32_t cmd;
    uint32_t addr;
    uint8_t data[kFlashPageBytes];
    uint8_t status;
    uint8_t fault;
    bool keep_busy; // fault injection: a started operation never completes while set

    // The running operation, latched at its start.
    bool running;
    uint8_t run_op;
    uint8_t run_area;
    uint32_t run_addr;
    uint32_t run_length;
    uint64_t done_at_us;
    uint8_t run_page[kFlashPageBytes];

    uint32_t erases; // operations completed, for the control interface
    uint32_t programs;
    uint32_t refused;

    // Area 1 first, area 0 right after it.
    uint8_t content[kFlashMaxBytes];
};
static_assert(std::is_trivially_copyable_v<FlashState>);
static_assert(std::is_standard_layout_v<FlashState>);

// False (and a state that refuses every operation) when the areas are not whole sectors
// or do not fit in kFlashMaxBytes. The flash comes out of the factory erased.
bool flash_init(FlashState& s, const FlashConfig& c);

// 32-bit accesses only.
RegStatus flash_read(FlashState& s, uint32_t offset, uint32_t width, uint32_t* value,
                     uint64_t now_us);
RegStatus flash_write(FlashState& s, uint32_t offset, uint32_t width, uint32_t value,
                      uint64_t now_us);

// Completes a running operation whose time has come; register accesses do this first.
void flash_advance(FlashState& s, uint64_t now_us);
void flash_set_keep_busy(FlashState& s, bool on, uint64_t now_us);

// Control interface: the bytes of an area, as the flash holds them now. False when the
// range leaves the area.
bool flash_content_read(const FlashState& s, uint8_t area, uint32_t address, uint8_t* out,
                        uint32_t length);
bool flash_content_write(FlashState& s, uint8_t area, uint32_t address, const uint8_t* data,
                         uint32_t length);

} // namespace sim
