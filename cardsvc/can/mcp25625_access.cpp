#include "cardsvc/can/mcp25625.h"

#include "cardsvc/can/spi.h"

#include <cstdio>
#include <cstring>

namespace {

int write_word(DRIVER_OBJ* drv, int card_index, uint32_t spi_base, uint32_t reg, uint8_t b0,
               uint8_t b1, uint8_t b2, uint8_t b3) {
    const uint8_t bytes[4] = {b0, b1, b2, b3};
    return PCIEIO_MemoryWrite(drv, card_index, spi_base + reg, 4, bytes);
}

uint8_t select_of(int n) {
    return static_cast<uint8_t>(1u << n);
}

// The console texts of one read-type accessor.
struct read_messages {
    const char* cmd_ctrl;
    const char* data_len;
    const char* buffer;
    const char* start;
    const char* status;
    const char* data;
};

const read_messages kReadMessages = {
    "mcp25625_read/ Set SPI Cmd controller fail:%d\n",
    "mcp25625_read/ Set SPI Data Length fail:%d\n",
    "mcp25625_read/ Wrtie Reset fail:%d\n",
    "mcp25625_read/ Enable SPI RW controller fail:%d\n",
    "mcp25625_read/ Read Rx IRQ fail:%d\n",
    "mcp25625_read/ Read Rx data fail:%d\n",
};

const read_messages kStatusMessages = {
    "mcp25625_read_status/ Set SPI Cmd controller fail:%d\n",
    "mcp25625_read_status/ Set SPI Data Length fail:%d\n",
    "mcp25625_read_status/ Wrtie Reset fail:%d\n",
    "mcp25625_read_status/ Enable SPI RW controller fail:%d\n",
    "mcp25625_read_status/ Read Rx IRQ fail:%d\n",
    "mcp25625_read_status/ Read Rx data fail:%d\n",
};

const read_messages kRxBufferMessages = {
    "mcp25625_read_rx_buffer/ Set SPI Cmd controller fail:%d\n",
    "mcp25625_read_rx_buffer/ Set SPI Data Length fail:%d\n",
    "mcp25625_read_rx_buffer/ Wrtie Reset fail:%d\n",
    "mcp25625_read_rx_buffer/ Enable SPI RW controller fail:%d\n",
    "mcp25625_read_rx_buffer/ Read Rx IRQ fail:%d\n",
    "mcp25625_read_rx_buffer/ Read Rx data fail:%d\n",
};

// One read-type transaction: prepare with `prepare_select`, command bytes, `data_len` bytes
// clocked in after them, start with the device's select, completion wait, then `length`
// bytes from the buffer.
int read_transaction(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base,
                     const uint8_t* command, uint8_t command_len, uint8_t prepare_select,
                     int data_len, int length, uint8_t* out, const read_messages& m) {
    int r = write_word(drv, card_index, spi_base, SPI_CMD_CTRL, SPI_OP_PREPARE_READ, command_len,
                       prepare_select, 0);
    if (r != 0) {
        printf(m.cmd_ctrl, r);
        return r;
    }
    r = write_word(drv, card_index, spi_base, SPI_DATA_LEN, static_cast<uint8_t>(data_len & 0xFF),
                   0, 0, 0);
    if (r != 0) {
        printf(m.data_len, r);
        return r;
    }
    r = write_word(drv, card_index, spi_base, SPI_BUFFER, command[0], command[1], 0, 0);
    if (r != 0) {
        printf(m.buffer, r);
        return r;
    }
    r = write_word(drv, card_index, spi_base, SPI_CMD_CTRL, SPI_OP_START_READ, command_len,
                   select_of(n), 0);
    if (r != 0) {
        printf(m.start, r);
        return r;
    }
    r = spi_wait_completion(drv, card_index, spi_base,
                            static_cast<uint32_t>(command_len) + static_cast<uint32_t>(data_len));
    if (r != 0) {
        printf(m.status, r);
        return r;
    }
    uint8_t data[kSpiBufferReadBytes] = {};
    r = PCIEIO_MemoryRead(drv, card_index, spi_base + SPI_BUFFER, static_cast<DWORD>(length), data);
    if (r != 0) {
        printf(m.data, r);
        return r;
    }
    std::memcpy(out, data, static_cast<size_t>(length));
    return 0;
}

// One write-type transaction (WRITE, or BIT MODIFY with mask and data as its two data
// bytes) of `length` data bytes at `address`, without a completion wait.
int write_transaction(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base,
                      uint8_t instruction, uint8_t address, int length, const uint8_t* data) {
    spi_guard g(drv);
    int r = write_word(drv, card_index, spi_base, SPI_CMD_CTRL, SPI_OP_PREPARE_WRITE, 2,
                       select_of(n), 0);
    if (r != 0) {
        printf("mcp25625_write/ Set SPI Cmd controller fail:%d\n", r);
        return r;
    }
    r = write_word(drv, card_index, spi_base, SPI_DATA_LEN, 0, 0,
                   static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8));
    if (r != 0) {
        printf("mcp25625_write/ Set SPI Data Length fail:%d\n", r);
        return r;
    }
    uint8_t buffer[kSpiBufferWriteBytes] = {instruction, address};
    std::memcpy(buffer + 2, data, static_cast<size_t>(length));
    // A single byte goes out as one whole word, as the controller's registers are written.
    DWORD bytes = length == 1 ? 4 : static_cast<DWORD>(length + 2);
    r = PCIEIO_MemoryWrite(drv, card_index, spi_base + SPI_BUFFER, bytes, buffer);
    if (r != 0) {
        printf("mcp25625_write/ Wrtie cmd & data fail:%d\n", r);
        return r;
    }
    r = write_word(drv, card_index, spi_base, SPI_CMD_CTRL, SPI_OP_START_WRITE, 2, select_of(n), 0);
    if (r != 0) {
        printf("mcp25625_write/ Enable SPI RW controller fail:%d\n", r);
        return r;
    }
    return 0;
}

} // namespace

int MCP25625_read(DRIVER_OBJ* drv, uint8_t* out, int card_index, int n, uint32_t spi_base,
                  uint8_t address, int length, int* out_length) {
    if (length < 0 || length > kSpiBufferReadBytes || n < 0 || n >= kSpiDeviceSlots)
        return PARAMETER_ERROR;
    spi_guard g(drv);
    const uint8_t command[2] = {MCP_READ, address};
    int r = read_transaction(drv, card_index, n, spi_base, command, 2, 0x01, length, length, out,
                             kReadMessages);
    if (r == 0 && out_length)
        *out_length = length;
    return r;
}

int MCP25625_read_status(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base,
                         uint8_t* status) {
    if (n < 0 || n >= kSpiDeviceSlots)
        return PARAMETER_ERROR;
    spi_guard g(drv);
    // READ STATUS clocks in one byte; the buffer is read as a whole word.
    const uint8_t command[2] = {MCP_READ_STATUS, 0};
    return read_transaction(drv, card_index, n, spi_base, command, 1, select_of(n), 1, 4, status,
                            kStatusMessages);
}

int MCP25625_read_rx_buffer(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base, int buffer,
                            uint8_t* regs) {
    if (n < 0 || n >= kSpiDeviceSlots || buffer < 0 || buffer > 1)
        return PARAMETER_ERROR;
    spi_guard g(drv);
    // The instruction alone selects the buffer and its first register, SIDH.
    const uint8_t command[2] = {static_cast<uint8_t>(MCP_READ_RX_BUFFER | buffer << 2), 0};
    uint8_t bytes[16] = {};
    int r = read_transaction(drv, card_index, n, spi_base, command, 1, select_of(n),
                             kMcpRxBufferBytes, 16, bytes, kRxBufferMessages);
    if (r == 0)
        std::memcpy(regs, bytes, kMcpRxBufferBytes);
    return r;
}

int MCP25625_bit_modify(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base, uint8_t address,
                        uint8_t mask, uint8_t data) {
    if (n < 0 || n >= kSpiDeviceSlots)
        return PARAMETER_ERROR;
    const uint8_t bytes[2] = {mask, data};
    return write_transaction(drv, card_index, n, spi_base, MCP_BIT_MODIFY, address, 2, bytes);
}

int MCP25625_write(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base, uint8_t address,
                   uint8_t data) {
    if (n < 0 || n >= kSpiDeviceSlots)
        return PARAMETER_ERROR;
    return write_transaction(drv, card_index, n, spi_base, MCP_WRITE, address, 1, &data);
}

int MCP25625_write_n_byte(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base,
                          uint8_t address, int length, const uint8_t* data) {
    if (length < 1 || length > kSpiBufferWriteBytes - 2 || n < 0 || n >= kSpiDeviceSlots)
        return PARAMETER_ERROR;
    return write_transaction(drv, card_index, n, spi_base, MCP_WRITE, address, length, data);
}
