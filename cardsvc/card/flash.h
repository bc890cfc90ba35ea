// The configuration channel's flash controller: its register block, sector erase, page
// program, and the write of the settings block that the DIO commands save power-up
// settings with.
#pragma once

#include "cardsvc/card/driver.h"

#include <cstdint>

constexpr int FLASH_TIMEOUT = -99;
constexpr int FLASH_VARIANT_NOT_SUPPORTED = -212;
// The controller refused the operation (an address outside the flash area, for one): the
// flash did not change and the controller is free.
constexpr int FLASH_OPERATION_REFUSED = -217;

// Register offsets from the configuration channel's register base.
constexpr DWORD FLASH_REG_START = 0x00;
constexpr DWORD FLASH_REG_STATUS = 0x04;
constexpr DWORD FLASH_REG_CMD = 0x08;
constexpr DWORD FLASH_REG_ADDR = 0x0C;
constexpr DWORD FLASH_REG_DATA = 0x100;

constexpr uint8_t FLASH_OP_PROGRAM = 2;
constexpr uint8_t FLASH_OP_ERASE = 3;
constexpr int FLASH_AREA_SETTINGS = 0;
constexpr int FLASH_AREA_IMAGE = 1;

constexpr uint32_t kFlashPageBytes = 256;
constexpr uint32_t kFlashSectorBytes = 4096;
constexpr uint32_t kFlashSettingsAddress = 0x1000;

// The controller's time limits: erase and program, and the waits before a block write and a
// firmware update.
constexpr int kFlashOperationLimitMs = 10000;
constexpr int kFlashFreeLimitMs = 5000;

// Reads `flash_status` until byte 0 says the controller is free (0 or 2): 0, -99 when
// `limit_ms` passed first, or the failing read's code. With `sleep_between` the readings are
// 1 ms apart, else back to back.
int flash_wait_controller(DRIVER_OBJ* drv, int card_index, uint32_t register_base, int limit_ms,
                          bool sleep_between);

// -209 for a card index above 255; 0 at once when `skip` is not 0; -217 when the controller
// refused the operation.
int flash_erase_sector(uint32_t register_base, int card_index, DRIVER_OBJ* drv, int skip, int area,
                       uint32_t address);
int flash_program_page(const uint8_t* page /* 256 bytes */, DRIVER_OBJ* drv, int card_index,
                       int skip, uint32_t register_base, int area, uint32_t address);

// A program of an all-ones page, which changes no flash bit: 0 when the controller takes
// the page at `address`, -217 when it refuses it, or the failing request's code.
int flash_probe_page(DRIVER_OBJ* drv, int card_index, uint32_t register_base, int area,
                     uint32_t address);

// The number of bytes of `area`, up to `limit` (a multiple of 256), found with page probes.
// Writes it to `bytes`; 0 or the code of the failing operation.
int flash_area_bytes(DRIVER_OBJ* drv, int card_index, uint32_t register_base, int area,
                     uint32_t limit, uint32_t* bytes);

// The settings block: only its first page is kept, at 0x1000 of the settings area. -209 for
// a card index above 255 or a negative variant, -212 for a positive one.
int config_flash_write_block(const uint8_t* block /* 4096 bytes */, int card_index, DRIVER_OBJ* drv,
                             int variant, uint32_t register_base);
