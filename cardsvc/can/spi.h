// The SPI controller block of an SPI channel in card memory: its registers, the
// transaction buffer, and the start-up of a channel's controller with its MCP25625 devices.
#pragma once

#include "cardsvc/card/driver.h"
#include "cardsvc/card/objects.h"

#include <atomic>
#include <cstdint>

// Register offsets from the channel's `spi_base`.
constexpr uint32_t SPI_CONTROL = 0x00;
constexpr uint32_t SPI_STATUS = 0x04;
constexpr uint32_t SPI_GPIO_OUT_SELECT = 0x14;
constexpr uint32_t SPI_GPIO_OUT_VALUE = 0x18;
constexpr uint32_t SPI_CMD_CTRL = 0x1C;
constexpr uint32_t SPI_DATA_LEN = 0x20;
constexpr uint32_t SPI_BUFFER = 0x200;

constexpr uint8_t SPI_CONTROL_ENABLE = 0x01;
constexpr uint8_t SPI_STATUS_DONE = 0x04;

// spi_cmd_ctrl byte 0.
constexpr uint8_t SPI_OP_PREPARE_READ = 0;
constexpr uint8_t SPI_OP_START_READ = 1;
constexpr uint8_t SPI_OP_PREPARE_WRITE = 2;
constexpr uint8_t SPI_OP_START_WRITE = 3;

constexpr int kSpiBufferWriteBytes = 132; // instruction, address and 128 data bytes, 2 spare
constexpr int kSpiBufferReadBytes = 128;

// The MCP25625 runs from this many Hz of the channel clock per step of the divider.
constexpr int kSpiClockStepHz = 20000000;

// Holds the driver's spi_lock for a scope.
struct spi_guard {
    explicit spi_guard(DRIVER_OBJ* d) : drv(d) { EnterCriticalSection(&drv->spi_lock); }
    ~spi_guard() { LeaveCriticalSection(&drv->spi_lock); }
    spi_guard(const spi_guard&) = delete;
    spi_guard& operator=(const spi_guard&) = delete;
    DRIVER_OBJ* drv;
};

// Each takes the driver's spi_lock for itself. A card index above 255 does nothing and
// gives 0; otherwise the result is the memory request's code, and a failed read leaves the
// output untouched.
int spi_reg_write(DRIVER_OBJ* drv, int card_index, uint32_t spi_base, uint32_t reg, uint32_t value);
int spi_reg_read(DRIVER_OBJ* drv, int card_index, uint32_t spi_base, uint32_t reg,
                 uint8_t* value /* 4 bytes */);
int spi_buffer_write(DRIVER_OBJ* drv, int card_index, uint32_t spi_base,
                     const uint8_t* buffer /* 132 bytes */);
int spi_buffer_read(DRIVER_OBJ* drv, int card_index, uint32_t spi_base,
                    uint8_t* buffer /* 128 bytes */);

// A device's GPIO line (its CAN termination) set to `level`, the other lines kept: the
// line selected in gpio_out_select and its bit of gpio_out_value changed, both read first,
// under spi_lock. 0 or the first failing request's code, *failed_register naming the
// register (SPI_GPIO_OUT_SELECT or SPI_GPIO_OUT_VALUE) it was for.
int spi_gpio_set_line(DRIVER_OBJ* drv, int card_index, uint32_t spi_base, int slot, bool level,
                      int* failed_register);

// Waits, under the caller's spi_lock, for the controller to show the transaction of `bytes`
// bytes (command and data) just started complete: first the time the bytes take at the
// chips' highest serial clock, then status readings. 0 once it shows, MCP25625_SPI_TIMEOUT
// when it never does, or the code of a failed status read.
int spi_wait_completion(DRIVER_OBJ* drv, int card_index, uint32_t spi_base, uint32_t bytes);

// A register word from its four bytes, byte 0 lowest.
uint32_t spi_word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);

// The divider of spi_control bytes 2-3 for a channel clock.
uint16_t spi_clock_divider(int channel_clock_hz);

// Discovery's start of an SPI channel: the controller enabled and clocked, and each
// upper-case "MCP25625" device initialised from its chip. 0, -209 for a card index above
// 255, -207 without a channel, or the code of the first read of spi_control. A set `stop`
// (the service's stop) ends the set-up before the next device.
int spi_channel_init(SPI_OBJ* spi, int card_index, DRIVER_OBJ* drv,
                     const std::atomic<int>* stop = nullptr);
