#include "cardsvc/can/mcp25625.h"

#include "cardsvc/can/spi.h"
#include "cardsvc/card/service_ctrl_obj.h"

#include <cstdio>
#include <cstring>

namespace {

// A transaction of the service takes at most 132 bytes, about 106 us at the chip's 10 MHz
// SPI clock, longer than this many status readings at once take: only a slower controller
// sees the waiting sleep.
constexpr int kCompletionSpinReads = 256;
// Then at most this many readings 1 ms apart; a controller that has not shown completion by
// then has read nothing, and the accessor fails.
constexpr int kCompletionReads = 11;
// A requested mode shows in CANSTAT once the bus is idle: up to 20 readings 5 ms apart.
constexpr int kModeEnterReads = 20;
constexpr int kModeEnterPollMs = 5;
// A mode change waits for a frame in progress to end: at 10 kbit/s a longest frame takes
// about 13 ms, so half a second of 10 ms polls is far more than any chip needs.
constexpr int kModeWaitReads = 50;
constexpr int kModeWaitPollMs = 10;

struct spi_guard {
    explicit spi_guard(DRIVER_OBJ* d) : drv(d) { EnterCriticalSection(&drv->spi_lock); }
    ~spi_guard() { LeaveCriticalSection(&drv->spi_lock); }
    spi_guard(const spi_guard&) = delete;
    spi_guard& operator=(const spi_guard&) = delete;
    DRIVER_OBJ* drv;
};

can_device_state can_states[kNumberTableSize];

int write_word(DRIVER_OBJ* drv, int card_index, uint32_t spi_base, uint32_t reg, uint8_t b0,
               uint8_t b1, uint8_t b2, uint8_t b3) {
    const uint8_t bytes[4] = {b0, b1, b2, b3};
    return PCIEIO_MemoryWrite(drv, card_index, spi_base + reg, 4, bytes);
}

uint8_t select_of(int n) {
    return static_cast<uint8_t>(1u << n);
}

// 0 once the controller shows completion, MCP25625_SPI_TIMEOUT when it never does, or the
// code of a failed status read.
int wait_completion(DRIVER_OBJ* drv, int card_index, uint32_t spi_base) {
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
    r = wait_completion(drv, card_index, spi_base);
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

filter_record decode_filter(const uint8_t* r) {
    filter_record f;
    f.standard_id = static_cast<uint32_t>(r[0]) << 3 | r[1] >> 5;
    f.extended_id = decode_id(r[0], static_cast<uint8_t>(r[1] | 0x08), r[2], r[3]);
    f.exide = (r[1] >> 3) & 1;
    return f;
}

uint32_t le32(const uint8_t* p) {
    return spi_word(p[0], p[1], p[2], p[3]);
}

tx_buffer_record decode_tx(const uint8_t* r) {
    tx_buffer_record t;
    t.ctrl = r[0];
    filter_record id = decode_filter(r + 1);
    t.standard_id = id.standard_id;
    t.extended_id = id.extended_id;
    t.id_mode = id.exide;
    t.dlc = r[5];
    t.data_lo = le32(r + 6);
    t.data_hi = le32(r + 10);
    return t;
}

rx_buffer_record decode_rx(const uint8_t* r) {
    rx_buffer_record x;
    x.ctrl = r[0];
    filter_record id = decode_filter(r + 1);
    x.standard_id = id.standard_id;
    x.extended_id = id.extended_id;
    x.exide = id.exide;
    x.dlc = r[5];
    std::memcpy(x.data, r + 6, 8);
    return x;
}

void decode_bits(uint8_t value, uint8_t* bits /* 8, bit 7 first */) {
    for (int k = 0; k < 8; ++k)
        bits[k] = (value >> (7 - k)) & 1;
}

struct bit_timing {
    uint8_t cnf1, cnf2, cnf3;
};

// CNF1, CNF2 and CNF3 from the mirror, a register left at 0 replaced by the power-on timing
// of 100 kbit/s at 20 MHz (the mirror then holds that).
bit_timing mirror_bit_timing(reg_mirror_rec* m) {
    bit_timing t;
    t.cnf1 = static_cast<uint8_t>(m->sjw << 6 | m->brp);
    if (t.cnf1 == 0) {
        t.cnf1 = 0x09;
        m->sjw = 0;
        m->brp = 9;
    }
    t.cnf2 = static_cast<uint8_t>(m->btlmode << 7 | m->sam << 6 | m->phseg1 << 3 | m->prseg);
    if (t.cnf2 == 0) {
        t.cnf2 = 0x92;
        m->btlmode = 1;
        m->sam = 0;
        m->phseg1 = 2;
        m->prseg = 2;
    }
    t.cnf3 = static_cast<uint8_t>(m->sof << 7 | m->wakfil << 6 | m->phseg2);
    if (t.cnf3 == 0) {
        t.cnf3 = 0x02;
        m->sof = 0;
        m->wakfil = 0;
        m->phseg2 = 2;
    }
    return t;
}

// One write each, the first failure returned.
int write_bit_timing(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base, reg_mirror_rec* m) {
    bit_timing t = mirror_bit_timing(m);
    int r = MCP25625_write(drv, card_index, n, spi_base, MCP_CNF1, t.cnf1);
    if (r != 0)
        return r;
    r = MCP25625_write(drv, card_index, n, spi_base, MCP_CNF2, t.cnf2);
    if (r != 0)
        return r;
    return MCP25625_write(drv, card_index, n, spi_base, MCP_CNF3, t.cnf3);
}

// The operating mode the chip is in (CANSTAT OPMOD, as the REQOP value it answers to).
int read_opmod(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base, uint8_t* opmod) {
    uint8_t canstat = 0;
    int got = 0;
    int r = MCP25625_read(drv, &canstat, card_index, n, spi_base, MCP_CANSTAT, 1, &got);
    if (r == 0)
        *opmod = canstat & 0xE0;
    return r;
}

// CANINTF (0x2C) to the end of receive buffer 1 (0x7D): the flags and both buffers in one
// reading.
constexpr int kRxSnapshotBytes = MCP_RXB1CTRL + 14 - MCP_CANINTF;

// The frame of receive buffer b from its 14 registers (control, identifier, length, data).
can_frame_rec decode_rx_frame(const uint8_t* r, int b) {
    can_frame_rec f{};
    f.buffer = static_cast<uint8_t>(b);
    f.id = decode_id(r[1], r[2], r[3], r[4]);
    f.remote = (r[0] & MCP_RXRTR) ? 1 : 0;
    // A remote frame has no data field: the data registers still hold an earlier frame's.
    int dlc = r[5] & 0x0F;
    f.length = f.remote ? 0 : (dlc > 8 ? 8 : dlc);
    std::memcpy(f.data, r + 6, static_cast<size_t>(f.length));
    return f;
}

int set_caninte_bits(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base, uint8_t bits) {
    uint8_t caninte = 0;
    int got = 0;
    int r = MCP25625_read(drv, &caninte, card_index, n, spi_base, MCP_CANINTE, 1, &got);
    if (r != 0)
        return r;
    return MCP25625_write(drv, card_index, n, spi_base, MCP_CANINTE,
                          static_cast<uint8_t>(caninte | bits));
}

} // namespace

void encode_id(uint32_t id, uint32_t id_mode, uint8_t* regs) {
    if (id_mode == 0) {
        regs[0] = static_cast<uint8_t>((id >> 3) & 0xFF);
        regs[1] = static_cast<uint8_t>((id << 5) & 0xE0);
        regs[2] = 0;
        regs[3] = 0;
        return;
    }
    regs[0] = static_cast<uint8_t>((id >> 21) & 0xFF);
    regs[1] = static_cast<uint8_t>(((id >> 18) & 7) << 5 | (id_mode & 1) << 3 | ((id >> 16) & 3));
    regs[2] = static_cast<uint8_t>((id >> 8) & 0xFF);
    regs[3] = static_cast<uint8_t>(id & 0xFF);
}

uint32_t decode_id(uint8_t sidh, uint8_t sidl, uint8_t eid8, uint8_t eid0) {
    if (sidl & 0x08)
        return static_cast<uint32_t>(sidh) << 21 | static_cast<uint32_t>(sidl >> 5) << 18 |
               static_cast<uint32_t>(sidl & 3) << 16 | static_cast<uint32_t>(eid8) << 8 | eid0;
    return static_cast<uint32_t>(sidh) << 3 | sidl >> 5;
}

baud_row baud_table(uint32_t baud_code) {
    static const baud_row rows[18] = {
        {9, 0, 2, 2, 2},  {49, 0, 7, 7, 2}, {49, 0, 2, 2, 2}, {29, 0, 2, 2, 2}, {24, 0, 2, 2, 2},
        {19, 0, 2, 2, 2}, {14, 0, 2, 2, 2}, {24, 0, 0, 0, 1}, {11, 0, 2, 2, 2}, {9, 0, 2, 2, 2},
        {9, 0, 1, 1, 2},  {9, 0, 0, 0, 1},  {7, 0, 0, 0, 1},  {4, 0, 0, 0, 1},  {3, 0, 0, 0, 1},
        {2, 0, 0, 0, 1},  {1, 0, 1, 0, 1},  {1, 0, 0, 0, 1},
    };
    return baud_code < 18 ? rows[baud_code] : rows[9];
}

bool is_mcp25625_name(const char* name) {
    return std::memcmp(name, "MCP25625", 8) == 0 || std::memcmp(name, "mcp25625", 8) == 0;
}

void reset_can_state(const Device_CAN_OBJ* device) {
    if (!device || device->can_index < 0 || device->can_index >= kNumberTableSize)
        return;
    can_device_state& s = can_states[device->can_index];
    // Events left by an earlier record of this CAN number are no one's now.
    for (can_client_state& c : s.client)
        if (c.event)
            CloseHandle(c.event);
    s = can_device_state{};
    s.owner = device;
    s.can_settings.baud_code = 9;
    s.can_settings.baud_rate = 100000;
}

CRITICAL_SECTION* can_device_lock(const Device_CAN_OBJ* device) {
    struct lock_table {
        CRITICAL_SECTION locks[kNumberTableSize];
        lock_table() {
            for (CRITICAL_SECTION& cs : locks)
                InitializeCriticalSection(&cs);
        }
    };
    static lock_table table;
    if (!device || device->can_index < 0 || device->can_index >= kNumberTableSize)
        return nullptr;
    return &table.locks[device->can_index];
}

can_device_state* can_state(const Device_CAN_OBJ* device) {
    if (!device || device->can_index < 0 || device->can_index >= kNumberTableSize)
        return nullptr;
    can_device_state& s = can_states[device->can_index];
    if (s.owner != device)
        reset_can_state(device);
    return &s;
}

void decode_reg_mirror(const uint8_t* image, reg_mirror_rec* m) {
    *m = reg_mirror_rec{};
    static const uint8_t filters[6] = {0x00, 0x04, 0x08, 0x10, 0x14, 0x18};
    for (int k = 0; k < 6; ++k)
        m->filter[k] = decode_filter(image + filters[k]);
    m->mask[0] = decode_filter(image + MCP_RXM0SIDH);
    m->mask[1] = decode_filter(image + MCP_RXM1SIDH);
    m->tx_record = decode_tx(image + MCP_TXB0CTRL);
    m->tx_other[0] = decode_tx(image + 0x40);
    m->tx_other[1] = decode_tx(image + 0x50);
    m->rx[0] = decode_rx(image + MCP_RXB0CTRL);
    m->rx[1] = decode_rx(image + MCP_RXB1CTRL);
    uint8_t cnf1 = image[MCP_CNF1], cnf2 = image[MCP_CNF2], cnf3 = image[MCP_CNF3];
    m->sjw = cnf1 >> 6;
    m->brp = cnf1 & 0x3F;
    m->btlmode = cnf2 >> 7;
    m->sam = (cnf2 >> 6) & 1;
    m->phseg1 = (cnf2 >> 3) & 7;
    m->prseg = cnf2 & 7;
    m->sof = cnf3 >> 7;
    m->wakfil = (cnf3 >> 6) & 1;
    m->phseg2 = cnf3 & 7;
    decode_bits(image[MCP_CANINTE], m->caninte);
    decode_bits(image[MCP_CANINTF], m->canintf);
    m->reqop = image[MCP_CANCTRL] >> 5;
    m->bfpctrl = image[0x0C];
    m->txrtsctrl = image[MCP_TXRTSCTRL];
    m->canstat = image[0x0E];
    m->tec = image[0x1C];
    m->rec = image[0x1D];
    m->eflg = image[0x2D];
}

uint8_t mirror_caninte(const reg_mirror_rec& m) {
    uint8_t v = 0;
    for (int k = 0; k < 8; ++k)
        v = static_cast<uint8_t>(v << 1 | (m.caninte[k] & 1));
    return v;
}

void apply_baud_row(reg_mirror_rec* m, const baud_row& row, uint8_t* cnf) {
    m->brp = row.brp;
    m->sjw = row.sjw;
    m->prseg = row.prseg;
    m->phseg1 = row.phseg1;
    m->phseg2 = row.phseg2;
    cnf[0] = static_cast<uint8_t>(m->sof << 7 | m->wakfil << 6 | m->phseg2);
    cnf[1] = static_cast<uint8_t>(m->btlmode << 7 | m->sam << 6 | m->phseg1 << 3 | m->prseg);
    cnf[2] = static_cast<uint8_t>(m->sjw << 6 | m->brp);
}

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

int mcp25625_take_frames(DRIVER_OBJ* drv, int card_index, uint32_t spi_base,
                         const Device_CAN_OBJ* device, int max, can_frame_rec* frames, int* count) {
    *count = 0;
    can_device_state* state = can_state(device);
    if (!state)
        return CHANNEL_NOT_FOUND;
    int n = device->dev.device_slot;
    spi_guard g(drv);
    uint8_t control[4] = {};
    int r = PCIEIO_MemoryRead(drv, card_index, spi_base + SPI_CONTROL, 4, control);
    if (r != 0)
        return r;
    if (!(control[0] & SPI_CONTROL_ENABLE)) {
        control[0] |= SPI_CONTROL_ENABLE;
        r = PCIEIO_MemoryWrite(drv, card_index, spi_base + SPI_CONTROL, 4, control);
        if (r != 0)
            return r;
    }
    uint8_t snap[kRxSnapshotBytes] = {};
    int got = 0;
    r = MCP25625_read(drv, snap, card_index, n, spi_base, MCP_CANINTF, kRxSnapshotBytes, &got);
    if (r != 0)
        return r;
    bool rx0 = snap[0] & MCP_RX0IF, rx1 = snap[0] & MCP_RX1IF;
    if (!rx0 && !rx1) {
        state->rx1_first = false;
        return MCP25625_RX_EMPTY;
    }
    // With rollover, buffer 0 holds the older frame of the two unless buffer 1 was already
    // full when buffer 0 was last emptied.
    int order[2] = {0, 1};
    int waiting = rx0 && rx1 ? 2 : 1;
    if ((rx1 && !rx0) || (rx0 && rx1 && state->rx1_first)) {
        order[0] = 1;
        order[1] = 0;
    }
    int take = waiting < max ? waiting : max;
    uint8_t taken = 0;
    can_frame_rec out[2];
    for (int k = 0; k < take; ++k) {
        int b = order[k];
        out[k] = decode_rx_frame(snap + ((b == 0 ? MCP_RXB0CTRL : MCP_RXB1CTRL) - MCP_CANINTF), b);
        taken |= b == 0 ? MCP_RX0IF : MCP_RX1IF;
    }
    // Only the flags of the buffers just read: a frame that came meanwhile keeps its own.
    r = MCP25625_bit_modify(drv, card_index, n, spi_base, MCP_CANINTF, taken, 0);
    if (r != 0)
        return r;
    for (int k = 0; k < take; ++k)
        frames[k] = out[k];
    *count = take;
    if (taken != MCP_RX0IF) {
        state->rx1_first = false;
    } else if (rx1) {
        state->rx1_first = true;
    } else {
        // A frame rolled over while buffer 0 was read is older than any that comes next.
        uint8_t status[4] = {};
        if (MCP25625_read_status(drv, card_index, n, spi_base, status) == 0)
            state->rx1_first = status[0] & MCP_STATUS_RX1IF;
    }
    return 0;
}

int Get_MCP25625_data(DRIVER_OBJ* drv, int card_index, uint32_t spi_base,
                      const Device_CAN_OBJ* device, can_frame_rec* frame) {
    *frame = can_frame_rec{};
    int count = 0;
    return mcp25625_take_frames(drv, card_index, spi_base, device, 1, frame, &count);
}

int mcp25625_request_tx0(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base) {
    spi_guard g(drv);
    // A TX0IF left by an earlier frame must not pass for this one's.
    int r = MCP25625_bit_modify(drv, card_index, n, spi_base, MCP_CANINTF, MCP_TX0IF, 0);
    if (r != 0)
        return r;
    return MCP25625_write(drv, card_index, n, spi_base, MCP_TXB0CTRL, MCP_TXB0_SEND);
}

int mcp25625_wait_tx0(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base, int polls,
                      bool* status_failed) {
    *status_failed = false;
    uint8_t status[4] = {};
    for (int k = 0; k < polls; ++k) {
        int r = MCP25625_read_status(drv, card_index, n, spi_base, status);
        if (r != 0) {
            *status_failed = true;
            return r;
        }
        if ((status[0] & (MCP_STATUS_TX0IF | MCP_STATUS_TXB0_TXREQ)) == MCP_STATUS_TX0IF)
            return 0;
        printf("Get Tx IRQ :%x fail\n", static_cast<unsigned>(status[0]));
        Sleep(10);
    }
    // Withdrawn; a frame on the wire at this moment still ends as the bus decides.
    int r = MCP25625_bit_modify(drv, card_index, n, spi_base, MCP_TXB0CTRL, MCP_TXREQ, 0);
    if (r != 0)
        return r;
    r = MCP25625_read_status(drv, card_index, n, spi_base, status);
    if (r != 0) {
        *status_failed = true;
        return r;
    }
    return (status[0] & MCP_STATUS_TX0IF) ? 0 : MCP25625_TX_NOT_SENT;
}

int mcp25625_enter_config(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base,
                          uint8_t* canctrl) {
    int got = 0;
    int r = MCP25625_read(drv, canctrl, card_index, n, spi_base, MCP_CANCTRL, 1, &got);
    if (r != 0)
        return r;
    r = MCP25625_write(drv, card_index, n, spi_base, MCP_CANCTRL,
                       static_cast<uint8_t>((*canctrl & 0x1F) | MCP_MODE_CONFIG));
    if (r != 0)
        return r;
    for (int reads = 1;; ++reads) {
        uint8_t opmod = 0;
        r = read_opmod(drv, card_index, n, spi_base, &opmod);
        if (r != 0)
            return r;
        if (opmod == MCP_MODE_CONFIG)
            return 0;
        if (reads >= kModeEnterReads)
            break;
        Sleep(kModeEnterPollMs);
    }
    MCP25625_write(drv, card_index, n, spi_base, MCP_CANCTRL, *canctrl);
    return MCP25625_MODE_TIMEOUT;
}

int mcp25625_config_sequence(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base,
                             Device_CAN_OBJ* device) {
    can_device_state* state = can_state(device);
    if (!state)
        return CHANNEL_NOT_FOUND;
    spi_guard g(drv);
    struct reg_value {
        uint8_t address;
        uint8_t value;
    };
    static const reg_value steps[] = {
        {MCP_CANCTRL, MCP_MODE_CONFIG},
        {MCP_RXM0SIDH, 0},
        {MCP_RXM0SIDL, 0},
        {MCP_RXF0SIDH, 0},
        {MCP_RXF0SIDL, 0x08},
        {0x04, 0},
        {0x05, 0},
        {MCP_RXB0CTRL, MCP_RX0_ANY_ROLLOVER},
        {MCP_RXB1CTRL, MCP_RX_ANY},
        {MCP_RXM1SIDH, 0},
        {MCP_RXM1SIDL, 0},
        {0x08, 0},
        {0x09, 0},
        {0x10, 0},
        {0x11, 0},
        {0x14, 0},
        {0x15, 0},
        {0x18, 0},
        {0x19, 0},
        {MCP_TXB0SIDH, 0},
        {MCP_TXB0SIDL, 0},
        {0x33, 0},
        {0x34, 0},
        {MCP_TXRTSCTRL, 0x01},
    };
    for (const reg_value& s : steps) {
        int r = MCP25625_write(drv, card_index, n, spi_base, s.address, s.value);
        if (r != 0)
            return r;
    }
    int r = write_bit_timing(drv, card_index, n, spi_base, &state->reg_mirror);
    if (r != 0)
        return r;
    r = set_caninte_bits(drv, card_index, n, spi_base, 0x05);
    if (r != 0)
        return r;
    r = MCP25625_write(drv, card_index, n, spi_base, MCP_CANCTRL, MCP_NORMAL_CLKEN);
    if (r != 0)
        return r;
    // The mode the chip is in shows in CANSTAT; CANCTRL holds only the request.
    uint8_t canctrl = 0;
    for (int reads = 1;; ++reads) {
        Sleep(kModeWaitPollMs);
        r = read_opmod(drv, card_index, n, spi_base, &canctrl);
        if (r != 0)
            return r;
        if ((canctrl & 0xE0) == 0 || (canctrl & 0x60) == 0x60)
            return 0;
        if (reads >= kModeWaitReads)
            break;
        r = MCP25625_write(drv, card_index, n, spi_base, MCP_CANCTRL, MCP_NORMAL_CLKEN);
        if (r != 0)
            return r;
    }
    printf("mcp25625_config_sequence/ CANCTRL mode wait time out:%x\n",
           static_cast<unsigned>(canctrl));
    char message[kLogMessageSize] = {};
    format_log_message(message, "CANCTRL mode wait time out, slot %d CANCTRL:%x", n,
                       static_cast<unsigned>(canctrl));
    write_log_record("MCP25625_read", message, &device->dev.obj_header, "mcp25625_config_sequence");
    return MCP25625_MODE_TIMEOUT;
}

int mcp25625_device_init(DRIVER_OBJ* drv, int card_index, uint32_t spi_base,
                         Device_CAN_OBJ* device) {
    can_device_state* state = can_state(device);
    if (!state)
        return CHANNEL_NOT_FOUND;
    int n = device->dev.device_slot;
    // The start-up selects are the slot number + 1, as the card's firmware decodes them.
    uint8_t select = static_cast<uint8_t>(n + 1);
    spi_guard g(drv);

    uint8_t buffer[kSpiBufferWriteBytes] = {MCP_WRITE, 0x00};
    uint8_t* image = buffer + 2;
    for (int a = MCP_CANCTRL; a < kMcpRegisterCount; a += 0x10)
        image[a] = MCP_MODE_CONFIG;
    image[MCP_CNF3] = 0x02;
    image[MCP_CNF2] = 0x92;
    image[MCP_CNF1] = 0x09;
    int r = spi_buffer_write(drv, card_index, spi_base, buffer);
    if (r != 0)
        return r;
    r = spi_reg_write(drv, card_index, spi_base, SPI_DATA_LEN, spi_word(0, 0, 0x80, 0));
    if (r != 0)
        return r;
    r = spi_reg_write(drv, card_index, spi_base, SPI_CMD_CTRL,
                      spi_word(SPI_OP_START_WRITE, 2, select, 0));
    if (r != 0)
        return r;

    mcp25625_config_sequence(drv, card_index, n, spi_base, device);

    r = spi_reg_write(drv, card_index, spi_base, SPI_DATA_LEN, spi_word(0x80, 0, 0, 0));
    if (r != 0)
        return r;
    r = spi_reg_write(drv, card_index, spi_base, SPI_BUFFER, spi_word(MCP_READ, 0, 0, 0));
    if (r != 0)
        return r;
    r = spi_reg_write(drv, card_index, spi_base, SPI_CMD_CTRL,
                      spi_word(SPI_OP_START_READ, 2, select, 0));
    if (r != 0)
        return r;
    // The image is in the buffer only once the controller has clocked it in.
    r = wait_completion(drv, card_index, spi_base);
    if (r != 0)
        return r;
    uint8_t regs[kSpiBufferReadBytes] = {};
    r = spi_buffer_read(drv, card_index, spi_base, regs);
    if (r != 0)
        return r;

    reg_mirror_rec& m = state->reg_mirror;
    decode_reg_mirror(regs, &m);
    can_settings_rec& s = state->can_settings;
    if (m.reqop == 0)
        s.op_mode = CAN_OP_NORMAL;
    s.remote = (m.tx_record.dlc >> 6) & 1;
    s.baud_code = 9;
    uint32_t cycles = 2u * (m.brp + 1u) * (m.prseg + m.phseg1 + m.phseg2 + 4u);
    s.baud_rate = static_cast<uint32_t>(device->osc_hz) / cycles;
    s.rx_id_mode = m.filter[0].exide;
    s.rx_id = m.filter[0].exide ? m.filter[0].extended_id : m.filter[0].standard_id;
    s.tx_id_mode = m.tx_record.id_mode;
    s.tx_id = m.tx_record.id_mode ? m.tx_record.extended_id : m.tx_record.standard_id;
    return 0;
}

int MCP25625_config_can_tx(DRIVER_OBJ* drv, Device_CAN_OBJ* device, int card_index, int n,
                           uint32_t spi_base) {
    can_device_state* state = can_state(device);
    if (!state)
        return CHANNEL_NOT_FOUND;
    // Normal mode with CLKEN, or loopback where the client chose it.
    uint8_t mode = state->can_settings.op_mode == CAN_OP_LOOPBACK ? MCP_MODE_LOOPBACK : 0;
    uint8_t canctrl_value = static_cast<uint8_t>(mode | MCP_NORMAL_CLKEN);
    bit_timing t = mirror_bit_timing(&state->reg_mirror);
    spi_guard g(drv);
    // TXRTSCTRL (0x0D) to CANINTE (0x2B) in one reading.
    uint8_t regs[MCP_CANINTE - MCP_TXRTSCTRL + 1] = {};
    int got = 0;
    int r = MCP25625_read(drv, regs, card_index, n, spi_base, MCP_TXRTSCTRL, sizeof regs, &got);
    if (r != 0)
        return r;
    auto at = [&regs](uint8_t address) { return regs[address - MCP_TXRTSCTRL]; };
    bool same = at(MCP_CNF1) == t.cnf1 && at(MCP_CNF2) == t.cnf2 && at(MCP_CNF3) == t.cnf3 &&
                (at(MCP_CANINTE) & 0x04) && (at(MCP_TXRTSCTRL) & 0x07) == 0x01;
    if (same) {
        if ((at(MCP_CANSTAT) & 0xE0) == mode && at(MCP_CANCTRL) == canctrl_value)
            return 0;
        return MCP25625_write(drv, card_index, n, spi_base, MCP_CANCTRL, canctrl_value);
    }
    uint8_t canctrl = 0;
    r = mcp25625_enter_config(drv, card_index, n, spi_base, &canctrl);
    if (r != 0)
        return r;
    r = write_bit_timing(drv, card_index, n, spi_base, &state->reg_mirror);
    if (r != 0)
        return r;
    r = MCP25625_write(drv, card_index, n, spi_base, MCP_CANINTE,
                       static_cast<uint8_t>(at(MCP_CANINTE) | 0x04));
    if (r != 0)
        return r;
    r = MCP25625_write(drv, card_index, n, spi_base, MCP_TXRTSCTRL, 0x01);
    if (r != 0)
        return r;
    return MCP25625_write(drv, card_index, n, spi_base, MCP_CANCTRL, canctrl_value);
}
