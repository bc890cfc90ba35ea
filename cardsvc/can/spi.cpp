#include "cardsvc/can/spi.h"

#include "cardsvc/can/mcp25625.h"

#include <cstdio>
#include <cstring>

namespace {

bool card_out_of_range(int card_index) {
    return card_index < 0 || card_index > 255;
}

// The chips take at most 10 MHz on their serial clock, so no transaction of `bytes` bytes
// ends sooner than bytes x 0.8 us after its start.
constexpr uint64_t kMcpMaxSerialClockHz = 10000000;
// After that time, this many readings at once; a controller slower than the chips' clock
// sees the waiting sleep.
constexpr int kCompletionSpinReads = 256;
// Then at most this many readings 1 ms apart; a controller that has not shown completion by
// then has read nothing, and the accessor fails.
constexpr int kCompletionReads = 11;

// Waits, without a driver request, until a transaction of `bytes` bytes started before now
// can have ended. A reading of the status before then costs a request and finds it busy:
// the wait costs what the transfer does, not a reading every half microsecond of it.
void wait_transfer_time(uint32_t bytes) {
    LARGE_INTEGER frequency{}, start{}, now{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    // Rounded up to whole microseconds and then to counts, never short of the transfer.
    uint64_t us =
        (uint64_t{bytes} * 8u * 1000000u + kMcpMaxSerialClockHz - 1) / kMcpMaxSerialClockHz;
    uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
    auto counts = static_cast<LONGLONG>((us * f + 999999u) / 1000000u);
    do {
        QueryPerformanceCounter(&now);
    } while (now.QuadPart - start.QuadPart < counts);
}

} // namespace

int spi_wait_completion(DRIVER_OBJ* drv, int card_index, uint32_t spi_base, uint32_t bytes) {
    wait_transfer_time(bytes);
    for (int reads = 1;; ++reads) {
        uint8_t status[4] = {};
        int result = PCIEIO_MemoryRead(drv, card_index, spi_base + SPI_STATUS, 4, status);
        if (result != 0)
            return result;
        if (status[0] & SPI_STATUS_DONE)
            return 0;
        if (reads >= kCompletionSpinReads + kCompletionReads)
            return MCP25625_SPI_TIMEOUT;
        if (reads >= kCompletionSpinReads)
            Sleep(1);
    }
}

uint32_t spi_word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return static_cast<uint32_t>(b0) | static_cast<uint32_t>(b1) << 8 |
           static_cast<uint32_t>(b2) << 16 | static_cast<uint32_t>(b3) << 24;
}

int spi_reg_write(DRIVER_OBJ* drv, int card_index, uint32_t spi_base, uint32_t reg,
                  uint32_t value) {
    // The lock is taken even for a request that is not made, so that a caller's sequence
    // never interleaves with another thread's.
    spi_guard g(drv);
    if (card_out_of_range(card_index))
        return 0;
    uint8_t bytes[4];
    for (int k = 0; k < 4; ++k)
        bytes[k] = static_cast<uint8_t>(value >> (8 * k));
    return PCIEIO_MemoryWrite(drv, card_index, spi_base + reg, 4, bytes);
}

int spi_reg_read(DRIVER_OBJ* drv, int card_index, uint32_t spi_base, uint32_t reg, uint8_t* value) {
    spi_guard g(drv);
    if (card_out_of_range(card_index))
        return 0;
    uint8_t bytes[4] = {};
    int result = PCIEIO_MemoryRead(drv, card_index, spi_base + reg, 4, bytes);
    if (result == 0)
        std::memcpy(value, bytes, 4);
    return result;
}

int spi_buffer_write(DRIVER_OBJ* drv, int card_index, uint32_t spi_base, const uint8_t* buffer) {
    spi_guard g(drv);
    if (card_out_of_range(card_index))
        return 0;
    return PCIEIO_MemoryWrite(drv, card_index, spi_base + SPI_BUFFER, kSpiBufferWriteBytes, buffer);
}

int spi_buffer_read(DRIVER_OBJ* drv, int card_index, uint32_t spi_base, uint8_t* buffer) {
    spi_guard g(drv);
    if (card_out_of_range(card_index))
        return 0;
    uint8_t bytes[kSpiBufferReadBytes] = {};
    int result =
        PCIEIO_MemoryRead(drv, card_index, spi_base + SPI_BUFFER, kSpiBufferReadBytes, bytes);
    if (result == 0)
        std::memcpy(buffer, bytes, kSpiBufferReadBytes);
    return result;
}

int spi_gpio_set_line(DRIVER_OBJ* drv, int card_index, uint32_t spi_base, int slot, bool level,
                      int* failed_register) {
    spi_guard g(drv);
    uint32_t line = 1u << slot;
    uint8_t select[4] = {}, value[4] = {};
    *failed_register = SPI_GPIO_OUT_SELECT;
    int r = spi_reg_read(drv, card_index, spi_base, SPI_GPIO_OUT_SELECT, select);
    if (r == 0)
        r = spi_reg_write(drv, card_index, spi_base, SPI_GPIO_OUT_SELECT,
                          spi_word(select[0], select[1], select[2], select[3]) | line);
    if (r != 0)
        return r;
    *failed_register = SPI_GPIO_OUT_VALUE;
    r = spi_reg_read(drv, card_index, spi_base, SPI_GPIO_OUT_VALUE, value);
    if (r != 0)
        return r;
    uint32_t v = spi_word(value[0], value[1], value[2], value[3]);
    return spi_reg_write(drv, card_index, spi_base, SPI_GPIO_OUT_VALUE,
                         level ? v | line : v & ~line);
}

uint16_t spi_clock_divider(int channel_clock_hz) {
    if (channel_clock_hz <= 0)
        return 0;
    return static_cast<uint16_t>(channel_clock_hz / kSpiClockStepHz);
}

int spi_channel_init(SPI_OBJ* spi, int card_index, DRIVER_OBJ* drv, const std::atomic<int>* stop) {
    if (card_out_of_range(card_index))
        return PARAMETER_ERROR;
    if (!spi)
        return CHANNEL_NOT_FOUND;
    // A new device record starts from the initial CAN state, also where its chip is not
    // initialised: a lower-case name, a device before it that failed, or a controller that
    // cannot be read.
    // Device objects exist for CAN devices only, so the slots of the whole table are
    // visited, not as many as there are objects.
    for (int slot = 0; slot < kSpiDeviceSlots; ++slot) {
        SPI_Device_OBJ* device = find_device(spi, slot);
        if (!device)
            continue;
        if (Device_CAN_OBJ* can = as_can(device))
            reset_can_state(can);
        release_device(device, spi);
    }

    uint32_t spi_base = spi->chl.register_base;
    uint8_t control[4] = {};
    int result = spi_reg_read(drv, card_index, spi_base, SPI_CONTROL, control);
    if (result != 0)
        return result;
    control[0] |= SPI_CONTROL_ENABLE;
    spi_reg_write(drv, card_index, spi_base, SPI_CONTROL,
                  spi_word(control[0], control[1], control[2], control[3]));

    uint16_t divider = spi_clock_divider(spi->spi_clock_hz);
    for (int slot = 0; slot < kSpiDeviceSlots; ++slot) {
        // A device's set-up is many requests: a stop is not kept waiting for the others.
        if (stop && stop->load() != 0)
            return 0;
        // A slot without a CAN device object (another kind of device) is passed over.
        SPI_Device_OBJ* device = find_device(spi, slot);
        if (!device)
            continue;
        Device_CAN_OBJ* can = as_can(device);
        bool init = spi->device_table[slot].device_type == DEVICE_TYPE_CAN && can &&
                    std::memcmp(can->device_name, "MCP25625", 8) == 0;
        if (init) {
            result =
                spi_reg_write(drv, card_index, spi_base, SPI_CONTROL,
                              spi_word(control[0], control[1], static_cast<uint8_t>(divider & 0xFF),
                                       static_cast<uint8_t>(divider >> 8)));
            if (result == 0)
                result = mcp25625_device_init(drv, card_index, spi_base, can);
            if (result != 0) {
                release_device(device, spi);
                return 0;
            }
        }
        release_device(device, spi);
    }
    return 0;
}
