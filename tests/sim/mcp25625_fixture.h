// Drives an MCP25625 model through its SPI instructions, one chip-select period per call.
#pragma once

#include "sim/models/mcp25625.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace simtest {

// Keeps a reference, so the chip must outlive this object. The time passed with each transfer is
// now_us, which stays as it is until a test changes it.
struct ChipIo {
    sim::Mcp25625& chip;
    uint64_t now_us = 0;

    // SPI is full duplex, so the reply has as many bytes as the request, and the bytes received
    // during the instruction and address come before the data.
    std::vector<uint8_t> xfer(std::vector<uint8_t> mosi) {
        std::vector<uint8_t> miso(mosi.size());
        sim::mcp25625_transfer(chip, mosi.data(), miso.data(), mosi.size(), now_us);
        return miso;
    }
    void write(uint8_t addr, std::initializer_list<uint8_t> data) {
        std::vector<uint8_t> m{sim::mcp::INSTR_WRITE, addr};
        m.insert(m.end(), data);
        xfer(m);
    }
    std::vector<uint8_t> read(uint8_t addr, size_t n) {
        // The zero bytes after the address only clock the data out; their replies begin at index
        // 2.
        std::vector<uint8_t> m(2 + n, 0);
        m[0] = sim::mcp::INSTR_READ;
        m[1] = addr;
        auto r = xfer(m);
        return {r.begin() + 2, r.end()};
    }
    uint8_t read1(uint8_t addr) { return read(addr, 1)[0]; }
    uint8_t status() { return xfer({sim::mcp::INSTR_READ_STATUS, 0})[1]; }
    uint8_t rx_status() { return xfer({sim::mcp::INSTR_RX_STATUS, 0})[1]; }
    void modify(uint8_t addr, uint8_t mask, uint8_t data) {
        xfer({sim::mcp::INSTR_BIT_MODIFY, addr, mask, data});
    }
    // Writes the whole register, so the bits below the mode field are cleared as well.
    void mode(uint8_t m) { write(sim::mcp::CANCTRL, {static_cast<uint8_t>(m << 5)}); }
    uint8_t opmod() { return read1(sim::mcp::CANSTAT) >> 5; }

    // Bit timing, both receive buffers open to any frame, then the given mode.
    void setup(uint8_t cnf1, uint8_t cnf2, uint8_t cnf3, uint8_t mode_after) {
        // Configuration mode has to come first, as the bit timing registers refuse writes in other
        // modes.
        mode(sim::mcp::MODE_CONFIG);
        // One sequential write: the addresses rise from CNF3 through CNF2 to CNF1, hence the
        // reversed order.
        write(sim::mcp::CNF3, {cnf3, cnf2, cnf1});
        write(sim::mcp::RXB0CTRL, {0x60});
        write(sim::mcp::RXB1CTRL, {0x60});
        mode(mode_after);
    }
    // Fills transmit buffer n with a frame and requests its transmission.
    void send(int n, const sim::CanFrame& f) {
        uint8_t base = static_cast<uint8_t>(sim::mcp::TXB0CTRL + 0x10 * n);
        uint8_t sidh, sidl, eid8 = 0, eid0 = 0;
        if (f.extended) {
            // For the 29-bit identifier 0x1ABCDEF the four bytes are 0x0D, 0x4B, 0xCD and 0xEF;
            // the 0x08 within 0x4B marks the frame as extended.
            sidh = static_cast<uint8_t>(f.id >> 21);
            sidl = static_cast<uint8_t>(((f.id >> 18) & 7) << 5 | 0x08 | ((f.id >> 16) & 3));
            eid8 = static_cast<uint8_t>(f.id >> 8);
            eid0 = static_cast<uint8_t>(f.id);
        } else {
            sidh = static_cast<uint8_t>(f.id >> 3);
            sidl = static_cast<uint8_t>((f.id & 7) << 5);
        }
        uint8_t dlc = static_cast<uint8_t>((f.remote ? 0x40 : 0) | (f.dlc & 0x0F));
        write(static_cast<uint8_t>(base + 1),
              {sidh, sidl, eid8, eid0, dlc, f.data[0], f.data[1], f.data[2], f.data[3], f.data[4],
               f.data[5], f.data[6], f.data[7]});
        // Sets the transmit request with the highest priority. It comes last because the chip may
        // send at once and the frame must be complete by then.
        write(base, {0x0B});
    }
    // The frame in receive buffer n (0 or 1), decoded from its registers.
    sim::CanFrame received(int n) {
        // A plain READ of the control register, five header bytes and eight data bytes. Unlike
        // READ RX BUFFER it leaves the buffer marked as full.
        auto r = read(static_cast<uint8_t>(sim::mcp::RXB0CTRL + 0x10 * n), 14);
        sim::CanFrame f{};
        f.extended = (r[2] & 0x08) ? 1 : 0;
        if (f.extended)
            f.id = uint32_t(r[1]) << 21 | uint32_t(r[2] >> 5) << 18 | uint32_t(r[2] & 3) << 16 |
                   uint32_t(r[3]) << 8 | r[4];
        else
            f.id = uint32_t(r[1]) << 3 | r[2] >> 5;
        f.remote = (r[0] & sim::mcp::RXRTR) ? 1 : 0;
        f.dlc = r[5] & 0x0F;
        for (int i = 0; i < 8; ++i)
            f.data[i] = r[6 + i];
        return f;
    }
};

inline sim::CanFrame frame(uint32_t id, bool extended, uint8_t dlc,
                           std::initializer_list<uint8_t> data = {}) {
    sim::CanFrame f{};
    f.id = id;
    f.extended = extended ? 1 : 0;
    // The length code is not limited to 8, so tests can build frames with codes up to 15; data
    // bytes past the eighth are dropped.
    f.dlc = dlc;
    int i = 0;
    for (uint8_t b : data)
        if (i < 8)
            f.data[i++] = b;
    return f;
}

} // namespace simtest
