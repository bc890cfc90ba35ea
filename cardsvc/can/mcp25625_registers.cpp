#include "cardsvc/can/mcp25625.h"

#include "cardsvc/can/spi.h"
#include "protocol/can_baud.h"

#include <cstring>

namespace {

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

// Row k gives code k's rate of protocol/can_baud.h at the 20 MHz oscillator.
baud_row baud_table(uint32_t baud_code) {
    static const baud_row rows[kCanBaudCodeCount] = {
        {9, 0, 2, 2, 2},  {49, 0, 7, 7, 2}, {49, 0, 2, 2, 2}, {29, 0, 2, 2, 2}, {24, 0, 2, 2, 2},
        {19, 0, 2, 2, 2}, {14, 0, 2, 2, 2}, {24, 0, 0, 0, 1}, {11, 0, 2, 2, 2}, {9, 0, 2, 2, 2},
        {9, 0, 1, 1, 2},  {9, 0, 0, 0, 1},  {7, 0, 0, 0, 1},  {4, 0, 0, 0, 1},  {3, 0, 0, 0, 1},
        {2, 0, 0, 0, 1},  {1, 0, 1, 0, 1},  {1, 0, 0, 0, 1},
    };
    return rows[baud_code < kCanBaudCodeCount ? baud_code : kCanDefaultBaudCode];
}

bool is_mcp25625_name(const char* name) {
    return std::memcmp(name, "MCP25625", 8) == 0 || std::memcmp(name, "mcp25625", 8) == 0;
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

uint32_t mcp25625_cycles_per_bit(uint8_t cnf1, uint8_t cnf2, uint8_t cnf3) {
    uint32_t brp = cnf1 & 0x3F;
    uint32_t prop = (cnf2 & 0x07) + 1u;
    uint32_t ps1 = ((cnf2 >> 3) & 0x07) + 1u;
    uint32_t ps2 = (cnf2 & 0x80) ? (cnf3 & 0x07) + 1u : (ps1 > 2 ? ps1 : 2u);
    return 2u * (brp + 1u) * (1u + prop + ps1 + ps2);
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
