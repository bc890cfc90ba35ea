#include "cardsvc/card/flash.h"

#include "cardsvc/card/short_wait.h"

#include <cstring>
#include <optional>
#include <ctime>

namespace {

bool card_index_ok(int card_index) {
    return card_index >= 0 && card_index <= 255;
}

void put_le(uint8_t* out, uint32_t value) {
    for (int k = 0; k < 4; ++k)
        out[k] = static_cast<uint8_t>(value >> (8 * k));
}

// A busy controller is read again after this (100 ns units): a page programs in about a
// millisecond, and a wait of a whole timer tick after each would idle the flash half of
// the time. Where no short wait can be had, the thread waits kFlashPollMs.
constexpr LONGLONG kFlashPollHundredNs = 1000;
constexpr DWORD kFlashPollMs = 1;

// Status byte 1 is set when the controller refused the last start.
constexpr int kStatusFaultByte = 1;

// Reads `flash_status` until byte 0 says the controller is free; its bytes in `status`.
int wait_free(DRIVER_OBJ* drv, int card_index, uint32_t register_base, int limit_ms,
              bool sleep_between, uint8_t status[4]) {
    clock_t t0 = clock();
    std::optional<short_wait_timer> timer; // made at the first busy reading
    do {
        int result =
            PCIEIO_MemoryRead(drv, card_index, register_base + FLASH_REG_STATUS, 4, status);
        if (result != 0)
            return result;
        if (status[0] == 0 || status[0] == 2)
            return 0;
        if (clock() - t0 > limit_ms)
            return FLASH_TIMEOUT;
        if (sleep_between) {
            if (!timer)
                timer.emplace();
            timer->wait(nullptr, kFlashPollHundredNs, kFlashPollMs);
        }
    } while (clock() - t0 < limit_ms);
    return FLASH_TIMEOUT;
}

// One operation: the page (or zeros before an erase), the command, the address, and the
// start. The start goes out of the same 4-byte buffer as the address, with only byte 0 set
// to 1: the controller looks at byte 0 alone.
int start_operation(DRIVER_OBJ* drv, int card_index, uint32_t register_base, const uint8_t* page,
                    const uint8_t cmd[4], uint32_t address) {
    int result =
        PCIEIO_MemoryWrite(drv, card_index, register_base + FLASH_REG_DATA, kFlashPageBytes, page);
    if (result != 0)
        return result;
    result = PCIEIO_MemoryWrite(drv, card_index, register_base + FLASH_REG_CMD, 4, cmd);
    if (result != 0)
        return result;
    uint8_t transfer[4];
    put_le(transfer, address);
    result = PCIEIO_MemoryWrite(drv, card_index, register_base + FLASH_REG_ADDR, 4, transfer);
    if (result != 0)
        return result;
    transfer[0] = 1;
    result = PCIEIO_MemoryWrite(drv, card_index, register_base + FLASH_REG_START, 4, transfer);
    if (result != 0)
        return result;
    uint8_t status[4] = {};
    result = wait_free(drv, card_index, register_base, kFlashOperationLimitMs, true, status);
    if (result != 0)
        return result;
    return status[kStatusFaultByte] != 0 ? FLASH_OPERATION_REFUSED : 0;
}

} // namespace

int flash_wait_controller(DRIVER_OBJ* drv, int card_index, uint32_t register_base, int limit_ms,
                          bool sleep_between) {
    // A fault left by an earlier start says nothing about whether the controller is free.
    uint8_t status[4] = {};
    return wait_free(drv, card_index, register_base, limit_ms, sleep_between, status);
}

int flash_erase_sector(uint32_t register_base, int card_index, DRIVER_OBJ* drv, int skip, int area,
                       uint32_t address) {
    if (!card_index_ok(card_index))
        return PARAMETER_ERROR;
    if (skip != 0)
        return 0;
    const uint8_t zeros[kFlashPageBytes] = {};
    const uint8_t cmd[4] = {FLASH_OP_ERASE, static_cast<uint8_t>(area), 0x01, 0x00};
    return start_operation(drv, card_index, register_base, zeros, cmd, address);
}

int flash_program_page(const uint8_t* page, DRIVER_OBJ* drv, int card_index, int skip,
                       uint32_t register_base, int area, uint32_t address) {
    if (!card_index_ok(card_index))
        return PARAMETER_ERROR;
    if (skip != 0)
        return 0;
    const uint8_t cmd[4] = {FLASH_OP_PROGRAM, static_cast<uint8_t>(area), 0x00, 0x01};
    return start_operation(drv, card_index, register_base, page, cmd, address);
}

int flash_probe_page(DRIVER_OBJ* drv, int card_index, uint32_t register_base, int area,
                     uint32_t address) {
    uint8_t ones[kFlashPageBytes];
    std::memset(ones, 0xFF, sizeof ones);
    return flash_program_page(ones, drv, card_index, 0, register_base, area, address);
}

int flash_area_bytes(DRIVER_OBJ* drv, int card_index, uint32_t register_base, int area,
                     uint32_t limit, uint32_t* bytes) {
    // Pages below `taken` are taken, from `refused` on refused.
    uint32_t taken = 0, refused = limit / kFlashPageBytes;
    while (taken < refused) {
        uint32_t probe = taken + (refused - taken) / 2;
        int result =
            flash_probe_page(drv, card_index, register_base, area, probe * kFlashPageBytes);
        if (result == FLASH_OPERATION_REFUSED)
            refused = probe;
        else if (result == 0)
            taken = probe + 1;
        else
            return result;
    }
    *bytes = taken * kFlashPageBytes;
    return 0;
}

int config_flash_write_block(const uint8_t* block, int card_index, DRIVER_OBJ* drv, int variant,
                             uint32_t register_base) {
    if (!card_index_ok(card_index) || variant < 0)
        return PARAMETER_ERROR;
    if (variant > 0)
        return FLASH_VARIANT_NOT_SUPPORTED;
    uint8_t copy[kFlashSectorBytes];
    std::memcpy(copy, block, sizeof copy);
    int result = flash_wait_controller(drv, card_index, register_base, kFlashFreeLimitMs, true);
    if (result != 0)
        return result;
    result = flash_erase_sector(register_base, card_index, drv, 0, FLASH_AREA_SETTINGS,
                                kFlashSettingsAddress);
    if (result != 0)
        return result;
    return flash_program_page(copy, drv, card_index, 0, register_base, FLASH_AREA_SETTINGS,
                              kFlashSettingsAddress);
}
