#include "cardsvc/can/mcp25625.h"

#include "cardsvc/can/spi.h"
#include "cardsvc/card/service_ctrl_obj.h"

#include <cstdio>

namespace {

// A requested mode shows in CANSTAT once the bus is idle: up to 20 readings 5 ms apart.
constexpr int kModeEnterReads = 20;
constexpr int kModeEnterPollMs = 5;
// A mode change waits for a frame in progress to end: at 10 kbit/s a longest frame takes
// about 13 ms, so half a second of 10 ms polls is far more than any chip needs.
constexpr int kModeWaitReads = 50;
constexpr int kModeWaitPollMs = 10;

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

uint32_t mcp25625_mirror_cycles_per_bit(const reg_mirror_rec& mirror) {
    reg_mirror_rec m = mirror;
    bit_timing t = mirror_bit_timing(&m);
    return mcp25625_cycles_per_bit(t.cnf1, t.cnf2, t.cnf3);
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
    r = spi_wait_completion(drv, card_index, spi_base, 2 + kSpiBufferReadBytes);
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
