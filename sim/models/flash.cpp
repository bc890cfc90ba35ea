/*
 * Simulates a flash controller with no timer of its own: time moves only when a caller passes
 * now_us, and an operation takes effect in the first call that finds it due. A start strobe checks
 * the registers against the area bounds and copies them into the run_ fields; completion later
 * works from those copies alone. Register reads and writes bring the state up to date before they
 * look at it. The content functions bypass the controller and work on the bytes directly.
 */
#include "sim/models/flash.h"

namespace sim {

namespace {

// Byte range of an area within `content`; false for an unknown area.
bool area_range(const FlashState& s, uint8_t area, uint32_t* base, uint32_t* size) {
    if (area == flash_area_image) {
        *base = 0;
        *size = s.config.image_bytes;
        return true;
    }
    if (area == flash_area_settings) {
        *base = s.config.image_bytes;
        *size = s.config.settings_bytes;
        return true;
    }
    return false;
}

// On success the offset is an index into content. Comparing length with size - address, after
// address is known not to exceed size, keeps a huge address from wrapping round and passing.
bool range_in_area(const FlashState& s, uint8_t area, uint32_t address, uint32_t length,
                   uint32_t* offset) {
    uint32_t base = 0, size = 0;
    if (!area_range(s, area, &base, &size) || address > size || length > size - address)
        return false;
    *offset = base + address;
    return true;
}

void start(FlashState& s, uint64_t now_us) {
    if (s.running)
        return; // a busy controller takes no new start
    // The command packs operation, area and length: 0x00020103 is an erase (3) in area 1 of 2
    // sectors. With addr 0x1234 it clears 0x1000 to 0x2FFF.
    uint8_t op = static_cast<uint8_t>(s.cmd);
    uint8_t area = static_cast<uint8_t>(s.cmd >> 8);
    uint32_t length = s.cmd >> 16;
    uint32_t offset = 0;
    uint64_t duration = 0;
    bool ok = false;
    if (op == flash_op_erase) {
        // length counts sectors; the sector holding the address is the first one.
        uint32_t first = s.addr & ~(kFlashSectorBytes - 1);
        // Length has 16 bits, so its product with 4096 stays below 2^32.
        ok = length >= 1 && range_in_area(s, area, first, length * kFlashSectorBytes, &offset);
        duration = static_cast<uint64_t>(s.config.erase_us) * length;
    } else if (op == flash_op_program) {
        // The whole page must lie in the area even for a short program, because the data may wrap
        // to the page's start.
        uint32_t page = s.addr & ~(kFlashPageBytes - 1);
        ok = length >= 1 && length <= kFlashPageBytes &&
             range_in_area(s, area, page, kFlashPageBytes, &offset);
        duration = s.config.program_us;
    }
    // Status is left as it was, so a refusal after a completed operation reads back as 0x102.
    if (!ok) {
        s.fault = flash_fault_refused;
        ++s.refused;
        return;
    }
    s.fault = flash_fault_none;
    s.running = true;
    s.run_op = op;
    s.run_area = area;
    s.run_addr = s.addr;
    s.run_length = length;
    s.done_at_us = now_us + duration;
    for (uint32_t i = 0; i < kFlashPageBytes; ++i)
        s.run_page[i] = s.data[i];
    s.status = flash_status_busy;
}

void complete(FlashState& s) {
    uint32_t offset = 0;
    if (s.run_op == flash_op_erase) {
        uint32_t first = s.run_addr & ~(kFlashSectorBytes - 1);
        // The result needs no check: start accepted this same range and the configuration has not
        // changed since.
        range_in_area(s, s.run_area, first, s.run_length * kFlashSectorBytes, &offset);
        for (uint32_t i = 0; i < s.run_length * kFlashSectorBytes; ++i)
            s.content[offset + i] = 0xFF;
        ++s.erases;
    } else {
        uint32_t page = s.run_addr & ~(kFlashPageBytes - 1);
        range_in_area(s, s.run_area, page, kFlashPageBytes, &offset);
        // Data byte 0 goes to the address itself, not to the page start: at 0x10FE, 4 bytes land
        // on page positions 0xFE, 0xFF, 0x00 and 0x01.
        for (uint32_t i = 0; i < s.run_length; ++i)
            s.content[offset + ((s.run_addr + i) % kFlashPageBytes)] &= s.run_page[i];
        ++s.programs;
    }
    s.running = false;
    s.status = flash_status_done;
}

} // namespace

bool flash_init(FlashState& s, const FlashConfig& c) {
    // Cleared in place: the state is too large for a temporary on a kernel stack.
    auto* raw = reinterpret_cast<unsigned char*>(&s);
    for (uint32_t i = 0; i < sizeof s; ++i)
        raw[i] = 0;
    // The image size is checked first so that the subtraction cannot underflow. On failure the
    // configuration stays zero, which makes both areas empty and every start refused.
    bool ok = c.image_bytes % kFlashSectorBytes == 0 && c.settings_bytes % kFlashSectorBytes == 0 &&
              c.image_bytes <= kFlashMaxBytes && c.settings_bytes <= kFlashMaxBytes - c.image_bytes;
    if (ok)
        s.config = c;
    for (uint8_t& b : s.content)
        b = 0xFF;
    return ok;
}

void flash_advance(FlashState& s, uint64_t now_us) {
    if (s.running && !s.keep_busy && now_us >= s.done_at_us)
        complete(s);
}

// Releasing the hold completes an overdue operation at once. Setting it comes before the advance,
// so an operation already due but not yet completed stays busy.
void flash_set_keep_busy(FlashState& s, bool on, uint64_t now_us) {
    s.keep_busy = on;
    flash_advance(s, now_us);
}

RegStatus flash_read(FlashState& s, uint32_t offset, uint32_t width, uint32_t* value,
                     uint64_t now_us) {
    if (width != 4)
        return RegStatus::bad_width;
    if (offset % 4 != 0 || offset >= kFlashBlockBytes)
        return RegStatus::no_such_register;
    flash_advance(s, now_us);
    // Offsets here are aligned and below 0x200, so the four bytes end at index 255 at most.
    if (offset >= flash_data) {
        const uint8_t* p = s.data + (offset - flash_data);
        *value = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        return RegStatus::ok;
    }
    switch (offset) {
    case flash_start: // a strobe, reads as 0
        *value = 0;
        break;
    case flash_status:
        *value = s.status | static_cast<uint32_t>(s.fault) << 8;
        break;
    case flash_cmd:
        *value = s.cmd;
        break;
    case flash_addr:
        *value = s.addr;
        break;
    default:
        return RegStatus::no_such_register;
    }
    return RegStatus::ok;
}

RegStatus flash_write(FlashState& s, uint32_t offset, uint32_t width, uint32_t value,
                      uint64_t now_us) {
    if (width != 4)
        return RegStatus::bad_width;
    if (offset % 4 != 0 || offset >= kFlashBlockBytes)
        return RegStatus::no_such_register;
    // Must precede the strobe: a due operation still marked running would make start ignore the
    // new one.
    flash_advance(s, now_us);
    if (offset >= flash_data) {
        uint8_t* p = s.data + (offset - flash_data);
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<uint8_t>(value >> (8 * i));
        return RegStatus::ok;
    }
    switch (offset) {
    case flash_start:
        if ((value & 0xFF) == 1)
            start(s, now_us);
        break;
    case flash_status: // read-only
        break;
    case flash_cmd:
        s.cmd = value;
        break;
    case flash_addr:
        s.addr = value;
        break;
    default:
        return RegStatus::no_such_register;
    }
    return RegStatus::ok;
}

// Takes no time and advances nothing, so an overdue operation shows only after a call that does.
bool flash_content_read(const FlashState& s, uint8_t area, uint32_t address, uint8_t* out,
                        uint32_t length) {
    uint32_t offset = 0;
    if (!range_in_area(s, area, address, length, &offset))
        return false;
    for (uint32_t i = 0; i < length; ++i)
        out[i] = s.content[offset + i];
    return true;
}

// Replaces bytes outright, so it can set bits that a program could only clear. A running operation
// does not block it and still applies to the new bytes when it completes.
bool flash_content_write(FlashState& s, uint8_t area, uint32_t address, const uint8_t* data,
                         uint32_t length) {
    uint32_t offset = 0;
    if (!range_in_area(s, area, address, length, &offset))
        return false;
    for (uint32_t i = 0; i < length; ++i)
        s.content[offset + i] = data[i];
    return true;
}

} // namespace sim
