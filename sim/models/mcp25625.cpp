#include "sim/models/mcp25625.h"

namespace sim {

namespace {

using namespace mcp;

constexpr uint8_t kTxCtrl[3] = {TXB0CTRL, TXB1CTRL, TXB2CTRL};

bool is_filter_or_mask(uint8_t a) {
    return a <= 0x0B || (a >= 0x10 && a <= 0x1B) || (a >= 0x20 && a <= 0x27);
}

// Covers columns 1 to 0x0D of the three transmit and two receive buffers; column 0 is the control
// register and is left out, so a reset clears it.
bool is_buffer_body(uint8_t a) {
    uint8_t row = a & 0xF0, col = a & 0x0F;
    return (row == 0x30 || row == 0x40 || row == 0x50 || row == 0x60 || row == 0x70) && col >= 1 &&
           col <= 0x0D;
}

// Bits of a register that the SPI side may write, and whether only configuration mode may
// write them. Registers with a mask of zero are read-only (CANSTAT and CANCTRL are handled
// before this is consulted).
struct WriteRule {
    uint8_t mask;
    bool config_only;
};

WriteRule write_rule(uint8_t a) {
    if (is_filter_or_mask(a)) {
        // Filters and masks are groups of four bytes in the order SIDH, SIDL, EID8, EID0, so the
        // low two address bits pick the byte: 0x05 is the SIDL of the second filter.
        uint8_t col = a & 0x03;
        if (col != 1)
            return {0xFF, true};
        // SIDL: SID2..0, EXIDE (filters only), EID17..16
        return {static_cast<uint8_t>(a >= 0x20 ? 0xE3 : 0xEB), true};
    }
    switch (a) {
    case BFPCTRL:
        return {0x3F, false};
    case TXRTSCTRL:
        return {0x07, true};
    case CNF3:
        return {0xC7, true};
    case CNF2:
    case CNF1:
        return {0xFF, true};
    case CANINTE:
    case CANINTF:
        return {0xFF, false};
    // Only the overflow flags can be written; the other bits follow the error counters in
    // update_error_state.
    case EFLG:
        return {RX0OVR | RX1OVR, false};
    case TXB0CTRL:
    case TXB1CTRL:
    case TXB2CTRL:
        return {TXREQ | TXP_MASK, false};
    case RXB0CTRL:
        return {RXM_ANY | BUKT, false};
    case RXB1CTRL:
        return {RXM_ANY, false};
    default:
        break;
    }
    uint8_t row = a & 0xF0, col = a & 0x0F;
    if (row >= 0x30 && row <= 0x50 && col >= 1 && col <= 0x0D) {
        if (col == BUF_SIDL)
            return {0xEB, false};
        if (col == BUF_DLC)
            return {0x4F, false};
        return {0xFF, false};
    }
    return {0x00, false}; // TEC, REC, receive buffers
}

// For an address that returns false, bit_modify widens the mask to 0xFF and so writes the whole
// data byte.
bool bit_modifiable(uint8_t a) {
    switch (a) {
    case BFPCTRL:
    case TXRTSCTRL:
    case CNF3:
    case CNF2:
    case CNF1:
    case CANINTE:
    case CANINTF:
    case EFLG:
    case TXB0CTRL:
    case TXB1CTRL:
    case TXB2CTRL:
    case RXB0CTRL:
    case RXB1CTRL:
        return true;
    default:
        return (a & 0x0F) == 0x0F; // CANCTRL and its images
    }
}

// The order of the tests is the priority: with several enabled flags set, the first one hit
// decides the code. A flag that is set but not enabled in CANINTE does not count.
uint8_t interrupt_code(const Mcp25625& c) {
    uint8_t pending = c.regs[CANINTF] & c.regs[CANINTE];
    if (pending & ERRIF)
        return 1;
    if (pending & WAKIF)
        return 2;
    if (pending & TX0IF)
        return 3;
    if (pending & TX1IF)
        return 4;
    if (pending & TX2IF)
        return 5;
    if (pending & RX0IF)
        return 6;
    if (pending & RX1IF)
        return 7;
    return 0;
}

uint8_t read_reg(const Mcp25625& c, uint8_t a) {
    a &= 0x7F;
    // CANSTAT appears in every row of the map and is composed on each read. Mode 3 with TX0IF
    // pending and enabled gives 3 << 5 | 3 << 1 = 0x66.
    if ((a & 0x0F) == 0x0E)
        return static_cast<uint8_t>(c.mode << 5 | interrupt_code(c) << 1);
    if ((a & 0x0F) == 0x0F)
        return c.regs[CANCTRL];
    if (a == TXRTSCTRL)
        return static_cast<uint8_t>((c.regs[a] & 0x07) | 0x38); // TXnRTS pins idle high
    // BUKT1 is a read-only copy of BUKT, so it is derived here and not stored.
    if (a == RXB0CTRL)
        return static_cast<uint8_t>((c.regs[a] & ~BUKT1) | ((c.regs[a] & BUKT) ? BUKT1 : 0));
    return c.regs[a];
}

bool any_tx_pending(const Mcp25625& c) {
    for (uint8_t ctrl : kTxCtrl)
        if (c.regs[ctrl] & TXREQ)
            return true;
    return false;
}

// The chip leaves normal mode only once every pending transmission has ended (sent, or
// aborted through ABAT or a cleared TXREQ); a frame nobody acknowledges is retried for
// ever, and the chip stays where it is until then.
void apply_requested_mode(Mcp25625& c, uint64_t now_us) {
    // The request stays in CANCTRL, so a change that has to wait is tried again by whatever ends a
    // transmission: complete_tx, one_shot_end or a write that clears TXREQ.
    uint8_t req = c.regs[CANCTRL] >> 5;
    if (req > MODE_CONFIG || req == c.mode) // 5 to 7 are not modes; the chip stays put
        return;
    if (c.mode == MODE_NORMAL && any_tx_pending(c))
        return;
    c.mode = req;
    // A frame requested while the chip was off the bus starts no earlier than now.
    for (uint64_t& t : c.tx_ready_us)
        if (t < now_us)
            t = now_us;
}

void write_canctrl(Mcp25625& c, uint8_t v, uint64_t now_us) {
    c.regs[CANCTRL] = v;
    if (v & 0x10) { // ABAT: ABTF is set only for requests aborted this way
        for (int n = 0; n < 3; ++n) {
            uint8_t ctrl = kTxCtrl[n];
            if (!(c.regs[ctrl] & TXREQ))
                continue;
            // A frame already on the bus goes on; it is aborted only if that attempt fails.
            if (n == c.on_wire)
                c.abort_on_wire = 1;
            else
                c.regs[ctrl] = static_cast<uint8_t>((c.regs[ctrl] & ~TXREQ) | ABTF);
        }
    }
    apply_requested_mode(c, now_us);
}

void write_reg(Mcp25625& c, uint8_t a, uint8_t v, uint64_t now_us) {
    a &= 0x7F;
    if ((a & 0x0F) == 0x0E)
        return;
    if ((a & 0x0F) == 0x0F) {
        write_canctrl(c, v, now_us);
        return;
    }
    WriteRule rule = write_rule(a);
    // A write the rules forbid is dropped silently, as SPI has no way to report it; a master has
    // to read the register back to notice.
    if (rule.mask == 0 || (rule.config_only && c.mode != MODE_CONFIG))
        return;
    uint8_t old = c.regs[a];
    uint8_t next = static_cast<uint8_t>((old & ~rule.mask) | (v & rule.mask));
    bool tx_ended = false;
    if (a == TXB0CTRL || a == TXB1CTRL || a == TXB2CTRL) {
        // Only the change from 0 to 1 is a new request: it clears the outcome of the last one and
        // stamps the time. Setting TXREQ again while it is set alters neither.
        if ((next & TXREQ) && !(old & TXREQ)) {
            next &= static_cast<uint8_t>(~(ABTF | MLOA | TXERR));
            // The buffer number comes from the address row: 0x50 >> 4 is 5, minus 3 gives buffer
            // 2.
            c.tx_ready_us[(a >> 4) - 3] = now_us;
        }
        // A request withdrawn by clearing TXREQ: no ABTF, as the chip does it.
        tx_ended = (old & TXREQ) && !(next & TXREQ);
    }
    // Stored before the mode is looked at, because any_tx_pending reads TXREQ from the registers.
    c.regs[a] = next;
    if (tx_ended)
        apply_requested_mode(c, now_us);
}

void bit_modify(Mcp25625& c, uint8_t a, uint8_t mask, uint8_t data, uint64_t now_us) {
    a &= 0x7F;
    if (!bit_modifiable(a))
        mask = 0xFF;
    // With CANCTRL at 0x87, mask 0xE0 and data 0 the result is 0x07: the mode request changes and
    // the other bits stay. CANCTRL can be addressed in any row but is stored once, hence the
    // special case.
    uint8_t old = (a & 0x0F) == 0x0F ? c.regs[CANCTRL] : c.regs[a];
    write_reg(c, a, static_cast<uint8_t>((old & ~mask) | (data & mask)), now_us);
}

// Puts together the identifier that load_rx splits up: 0x12345678 is held as SIDH 0x91, SIDL 0xA8
// (with the 0x08 extended flag), EID8 0x56 and EID0 0x78.
uint32_t id29(uint8_t sidh, uint8_t sidl, uint8_t eid8, uint8_t eid0) {
    return static_cast<uint32_t>(sidh) << 21 | static_cast<uint32_t>(sidl >> 5) << 18 |
           static_cast<uint32_t>(sidl & 3) << 16 | static_cast<uint32_t>(eid8) << 8 | eid0;
}

// The standard identifier 0x123 is held as SIDH 0x24 and SIDL 0x60.
uint32_t id11(uint8_t sidh, uint8_t sidl) {
    return static_cast<uint32_t>(sidh) << 3 | sidl >> 5;
}

bool filter_match(const Mcp25625& c, uint8_t filter, uint8_t mask, const CanFrame& f) {
    const uint8_t* fr = c.regs + filter;
    const uint8_t* mr = c.regs + mask;
    // The flag in the filter picks the frame format and no mask can switch that off, so a mask of
    // zero accepts all frames of one format only.
    bool exide = fr[1] & 0x08;
    if (exide != (f.extended != 0))
        return false;
    if (f.extended)
        return ((id29(fr[0], fr[1], fr[2], fr[3]) ^ f.id) & id29(mr[0], mr[1], mr[2], mr[3])) == 0;
    // A mask bit of 1 means the identifier bit must equal the filter's: filter 0x120 with mask
    // 0x7F0 lets 0x120 to 0x12F through.
    if ((id11(fr[0], fr[1]) ^ f.id) & id11(mr[0], mr[1]))
        return false;
    // On standard data frames the extended-identifier bits filter data bytes 0 and 1.
    uint8_t n = can_frame_data_len(f);
    if (n >= 1 && ((fr[2] ^ f.data[0]) & mr[2]))
        return false;
    if (n >= 2 && ((fr[3] ^ f.data[1]) & mr[3]))
        return false;
    return true;
}

void raise_error(Mcp25625& c, uint8_t eflg_bits) {
    c.regs[EFLG] |= eflg_bits;
    c.regs[CANINTF] |= ERRIF;
}

void load_rx(Mcp25625& c, uint8_t base, const CanFrame& f, uint8_t filhit) {
    uint8_t* r = c.regs + base;
    if (f.extended) {
        uint32_t id = f.id & 0x1FFFFFFF;
        r[BUF_SIDH] = static_cast<uint8_t>(id >> 21);
        r[BUF_SIDL] = static_cast<uint8_t>(((id >> 18) & 7) << 5 | 0x08 | ((id >> 16) & 3));
        r[BUF_EID8] = static_cast<uint8_t>(id >> 8);
        r[BUF_EID0] = static_cast<uint8_t>(id);
        r[BUF_DLC] = static_cast<uint8_t>((f.remote ? 0x40 : 0) | (f.dlc & 0x0F));
    } else {
        uint32_t id = f.id & 0x7FF;
        r[BUF_SIDH] = static_cast<uint8_t>(id >> 3);
        r[BUF_SIDL] = static_cast<uint8_t>((id & 7) << 5 | (f.remote ? 0x10 : 0)); // SRR
        r[BUF_EID8] = 0;
        r[BUF_EID0] = 0;
        r[BUF_DLC] = f.dlc & 0x0F;
    }
    // Data bytes beyond the frame's length keep what an earlier frame left there, so a reader has
    // to go by the DLC.
    uint8_t n = can_frame_data_len(f);
    for (uint8_t i = 0; i < n; ++i)
        r[BUF_D0 + i] = f.data[i];
    // The receive mode and rollover bits are the master's settings and must survive; only the
    // remote flag and filter hit belong to the frame. The hit has one bit in RXB0 and three in
    // RXB1.
    uint8_t keep = base == RXB0CTRL ? (RXM_ANY | BUKT) : RXM_ANY;
    uint8_t hit_mask = base == RXB0CTRL ? 0x01 : 0x07;
    r[0] = static_cast<uint8_t>((r[0] & keep) | (f.remote ? RXRTR : 0) | (filhit & hit_mask));
}

// Acceptance and buffer choice for a frame the chip has received without error.
void receive(Mcp25625& c, const CanFrame& f) {
    uint8_t ctrl0 = c.regs[RXB0CTRL], ctrl1 = c.regs[RXB1CTRL];
    int hit0 = -1;
    if ((ctrl0 & RXM_ANY) == RXM_ANY)
        hit0 = 0;
    else if (filter_match(c, RXF0SIDH, RXM0SIDH, f))
        hit0 = 0;
    else if (filter_match(c, RXF1SIDH, RXM0SIDH, f))
        hit0 = 1;
    if (hit0 >= 0) {
        if (!(c.regs[CANINTF] & RX0IF)) {
            load_rx(c, RXB0CTRL, f, static_cast<uint8_t>(hit0));
            c.regs[CANINTF] |= RX0IF;
        } else if (ctrl0 & BUKT) {
            if (!(c.regs[CANINTF] & RX1IF)) {
                load_rx(c, RXB1CTRL, f, static_cast<uint8_t>(hit0)); // FILHIT 0/1: rolled over
                c.regs[CANINTF] |= RX1IF;
            } else {
                raise_error(c, RX1OVR);
            }
        } else {
            raise_error(c, RX0OVR);
        }
        return;
    }
    int hit1 = -1;
    // With filtering off the hit is reported as 2, the lowest number belonging to RXB1; its
    // filters give 2 to 5.
    if ((ctrl1 & RXM_ANY) == RXM_ANY) {
        hit1 = 2;
    } else {
        constexpr uint8_t kFilters[4] = {RXF2SIDH, RXF3SIDH, RXF4SIDH, RXF5SIDH};
        for (int i = 0; i < 4 && hit1 < 0; ++i)
            if (filter_match(c, kFilters[i], RXM1SIDH, f))
                hit1 = 2 + i;
    }
    if (hit1 < 0)
        return;
    if (!(c.regs[CANINTF] & RX1IF)) {
        load_rx(c, RXB1CTRL, f, static_cast<uint8_t>(hit1));
        c.regs[CANINTF] |= RX1IF;
    } else {
        raise_error(c, RX1OVR);
    }
}

CanFrame frame_of_buffer(const Mcp25625& c, uint8_t base) {
    const uint8_t* r = c.regs + base;
    CanFrame f{};
    f.extended = (r[BUF_SIDL] & 0x08) ? 1 : 0;
    f.id = f.extended ? id29(r[BUF_SIDH], r[BUF_SIDL], r[BUF_EID8], r[BUF_EID0])
                      : id11(r[BUF_SIDH], r[BUF_SIDL]);
    f.remote = (r[BUF_DLC] & 0x40) ? 1 : 0;
    f.dlc = r[BUF_DLC] & 0x0F;
    uint8_t n = can_frame_data_len(f);
    for (uint8_t i = 0; i < n; ++i)
        f.data[i] = r[BUF_D0 + i];
    return f;
}

// The buffer the chip transmits next: highest TXP first, the higher buffer on a tie.
int next_tx_buffer(const Mcp25625& c) {
    int best = -1, best_prio = -1;
    for (int n = 2; n >= 0; --n) {
        uint8_t ctrl = c.regs[kTxCtrl[n]];
        // The strict comparison keeps the higher buffer on a tie, as the loop meets it first: with
        // TXB0 and TXB2 at equal priority, TXB2 wins. Starting from -1 lets priority 0 be chosen
        // too.
        if ((ctrl & TXREQ) && static_cast<int>(ctrl & TXP_MASK) > best_prio) {
            best = n;
            best_prio = ctrl & TXP_MASK;
        }
    }
    return best;
}

bool bus_off(const Mcp25625& c) {
    return c.regs[EFLG] & TXBO;
}

void complete_tx(Mcp25625& c, int n, uint64_t now_us) {
    // TXREQ has to be clear before the mode is applied, or this finished frame would itself hold
    // back a waiting mode change.
    c.regs[kTxCtrl[n]] &= static_cast<uint8_t>(~TXREQ);
    c.regs[CANINTF] |= static_cast<uint8_t>(TX0IF << n);
    apply_requested_mode(c, now_us);
}

// One-shot mode (CANCTRL OSM): an attempt that failed is not repeated, and the request
// ends as aborted.
bool one_shot_end(Mcp25625& c, int n, uint64_t now_us) {
    if (!(c.regs[CANCTRL] & 0x08))
        return false;
    c.regs[kTxCtrl[n]] = static_cast<uint8_t>((c.regs[kTxCtrl[n]] & ~TXREQ) | ABTF);
    apply_requested_mode(c, now_us);
    return true;
}

// In loopback mode transmissions go straight to the chip's own receive side.
void loopback(Mcp25625& c, uint64_t now_us) {
    // Three rounds are enough for the three buffers, since complete_tx clears one TXREQ per round
    // and receiving sets none. The frames still pass the filters and can overflow the receive
    // buffers.
    for (int guard = 0; guard < 3; ++guard) {
        int n = next_tx_buffer(c);
        if (n < 0)
            return;
        CanFrame f = frame_of_buffer(c, kTxCtrl[n]);
        complete_tx(c, n, now_us);
        receive(c, f);
    }
}

void update_error_state(Mcp25625& c) {
    uint8_t tec = c.regs[TEC], rec = c.regs[REC];
    uint8_t state = 0;
    if (tec >= 96)
        state |= TXWAR;
    if (rec >= 96)
        state |= RXWAR;
    if (tec >= 128)
        state |= TXEP;
    if (rec >= 128)
        state |= RXEP;
    if (state & (TXWAR | RXWAR))
        state |= EWARN;
    constexpr uint8_t kStateBits = EWARN | RXWAR | TXWAR | RXEP | TXEP | TXBO;
    uint8_t old = c.regs[EFLG] & kStateBits;
    state |= old & TXBO; // only the recovery sequence ends bus-off
    if (old != state) {
        c.regs[EFLG] = static_cast<uint8_t>((c.regs[EFLG] & ~kStateBits) | state);
        c.regs[CANINTF] |= ERRIF;
    }
}

// Microseconds of n occurrences of 11 bits at the chip's bit rate, rounded up.
uint64_t recessive_run_us(const Mcp25625& chip, uint64_t n) {
    uint64_t cycles = mcp25625_cycles_per_bit(chip);
    return (n * 11u * cycles * 1000000u + chip.osc_hz - 1) / chip.osc_hz;
}

} // namespace

void mcp25625_init(Mcp25625& chip, const Mcp25625Config& cfg) {
    chip = Mcp25625{};
    chip.osc_hz = cfg.osc_hz;
    mcp25625_reset(chip);
}

void mcp25625_reset(Mcp25625& chip) {
    for (unsigned a = 0; a < 128; ++a) {
        auto addr = static_cast<uint8_t>(a);
        if (!is_filter_or_mask(addr) && !is_buffer_body(addr))
            chip.regs[a] = 0;
    }
    chip.regs[CANCTRL] = 0x87;
    chip.mode = MODE_CONFIG;
    chip.on_wire = -1;
    chip.abort_on_wire = 0;
    chip.recovery_seen = 0;
    chip.bus_off_us = 0;
    for (uint64_t& t : chip.tx_ready_us)
        t = 0;
}

uint8_t mcp25625_peek(const Mcp25625& chip, uint8_t addr) {
    return read_reg(chip, addr);
}

// Gathers flags from several registers into one byte: a frame in RXB0 together with a pending
// request in TXB1 gives 0x01 | 0x10 = 0x11.
uint8_t mcp25625_read_status(const Mcp25625& chip) {
    uint8_t intf = chip.regs[CANINTF];
    uint8_t s = 0;
    s |= (intf & RX0IF) ? 0x01 : 0;
    s |= (intf & RX1IF) ? 0x02 : 0;
    s |= (chip.regs[TXB0CTRL] & TXREQ) ? 0x04 : 0;
    s |= (intf & TX0IF) ? 0x08 : 0;
    s |= (chip.regs[TXB1CTRL] & TXREQ) ? 0x10 : 0;
    s |= (intf & TX1IF) ? 0x20 : 0;
    s |= (chip.regs[TXB2CTRL] & TXREQ) ? 0x40 : 0;
    s |= (intf & TX2IF) ? 0x80 : 0;
    return s;
}

uint8_t mcp25625_rx_status(const Mcp25625& chip) {
    uint8_t intf = chip.regs[CANINTF];
    // The shift moves the flag of RXB0 to bit 6 and that of RXB1 to bit 7.
    uint8_t s = static_cast<uint8_t>((intf & (RX0IF | RX1IF)) << 6);
    // Type and filter hit describe RXB0 when it holds a frame, else RXB1.
    uint8_t base;
    if (intf & RX0IF)
        base = RXB0CTRL;
    else if (intf & RX1IF)
        base = RXB1CTRL;
    else
        return s;
    const uint8_t* r = chip.regs + base;
    bool ext = r[BUF_SIDL] & 0x08;
    bool rtr = r[0] & RXRTR;
    s |= static_cast<uint8_t>((ext ? 0x10 : 0) | (rtr ? 0x08 : 0));
    if (base == RXB0CTRL)
        s |= r[0] & 0x01;
    else
        s |= r[0] & 0x07;
    // A frame that rolled over from RXB0 reports 6 (RXF0) or 7 (RXF1).
    if (base == RXB1CTRL && (r[0] & 0x07) <= 1 && (chip.regs[RXB0CTRL] & BUKT))
        s = static_cast<uint8_t>((s & ~0x07) | (6 + (r[0] & 0x01)));
    return s;
}

// miso may be null when the answer is not wanted. It must not overlap mosi, because it is filled
// with 0xFF before the instruction is read; bytes the chip does not drive keep that value.
void mcp25625_transfer(Mcp25625& chip, const uint8_t* mosi, uint8_t* miso, size_t len,
                       uint64_t now_us) {
    if (miso) {
        for (size_t i = 0; i < len; ++i)
            miso[i] = 0xFF;
    }
    if (len == 0 || !mosi)
        return;
    uint8_t instr = mosi[0];
    if (instr == INSTR_RESET) {
        mcp25625_reset(chip);
        return;
    }
    if (instr == INSTR_READ) {
        if (len < 2)
            return;
        uint8_t a = mosi[1] & 0x7F;
        // Bytes 0 and 1 carry the instruction and address, so data starts at index 2. The address
        // goes up with each byte and wraps from 0x7F to 0.
        for (size_t i = 2; i < len; ++i, a = (a + 1) & 0x7F)
            if (miso)
                miso[i] = read_reg(chip, a);
    } else if ((instr & 0xF9) == INSTR_READ_RX) {
        // Bit 2 picks the receive buffer and bit 1 the starting point, so no address byte is sent
        // and data starts at index 1.
        int n = (instr >> 2) & 1, m = (instr >> 1) & 1;
        uint8_t a = static_cast<uint8_t>(RXB0CTRL + 0x10 * n + (m ? BUF_D0 : BUF_SIDH));
        for (size_t i = 1; i < len; ++i, a = (a + 1) & 0x7F)
            if (miso)
                miso[i] = read_reg(chip, a);
        // Raising chip select after this instruction releases the buffer.
        chip.regs[CANINTF] &= static_cast<uint8_t>(~(n ? RX1IF : RX0IF));
    } else if (instr == INSTR_WRITE) {
        if (len < 2)
            return;
        uint8_t a = mosi[1] & 0x7F;
        for (size_t i = 2; i < len; ++i, a = (a + 1) & 0x7F)
            write_reg(chip, a, mosi[i], now_us);
    } else if ((instr & 0xF8) == INSTR_LOAD_TX && (instr & 0x07) <= 5) {
        // The low three bits pair buffer and starting point: 3 means buffer 1 from its first data
        // byte, 4 means buffer 2 from SIDH.
        int n = (instr & 0x07) >> 1;
        uint8_t a = static_cast<uint8_t>(kTxCtrl[n] + ((instr & 1) ? BUF_D0 : BUF_SIDH));
        for (size_t i = 1; i < len; ++i, a = (a + 1) & 0x7F)
            write_reg(chip, a, mosi[i], now_us);
    } else if ((instr & 0xF8) == INSTR_RTS) {
        // One instruction can request several buffers, one bit each. Going through write_reg
        // clears the old outcome bits and stamps the request time, as a plain register write
        // would.
        for (int n = 0; n < 3; ++n)
            if (instr & (1 << n))
                write_reg(chip, kTxCtrl[n], chip.regs[kTxCtrl[n]] | TXREQ, now_us);
    } else if (instr == INSTR_READ_STATUS || instr == INSTR_RX_STATUS) {
        // The status byte repeats for as long as the master keeps clocking.
        uint8_t s =
            instr == INSTR_READ_STATUS ? mcp25625_read_status(chip) : mcp25625_rx_status(chip);
        for (size_t i = 1; i < len; ++i)
            if (miso)
                miso[i] = s;
    } else if (instr == INSTR_BIT_MODIFY) {
        if (len < 4)
            return;
        bit_modify(chip, mosi[1], mosi[2], mosi[3], now_us);
    } else {
        return; // not an instruction of the chip: it ignores the rest of the transfer
    }
    // Runs after the whole instruction, so a buffer is sent only once every byte of the transfer
    // is in place. A transfer that switches to loopback mode also delivers requests already
    // pending.
    if (chip.mode == MODE_LOOPBACK)
        loopback(chip, now_us);
}

uint32_t mcp25625_cycles_per_bit(const Mcp25625& chip) {
    uint8_t cnf1 = chip.regs[CNF1], cnf2 = chip.regs[CNF2], cnf3 = chip.regs[CNF3];
    uint32_t brp = cnf1 & 0x3F;
    uint32_t prop = (cnf2 & 0x07) + 1u;
    uint32_t ps1 = ((cnf2 >> 3) & 0x07) + 1u;
    // With BTLMODE clear, phase segment 2 is the greater of PS1 and the 2-quantum IPT.
    uint32_t ps2 = (cnf2 & 0x80) ? (cnf3 & 0x07) + 1u : (ps1 > 2 ? ps1 : 2u);
    // One bit is a sync quantum plus the three segments, and a quantum is 2 * (BRP + 1) oscillator
    // cycles. CNF1 = 0, CNF2 = 0x91 and CNF3 = 0x01 give 2 * 1 * (1 + 2 + 3 + 2) = 16 cycles,
    // which is 1 Mbit/s at 16 MHz.
    return 2u * (brp + 1u) * (1u + prop + ps1 + ps2);
}

int mcp25625_pending_tx(const Mcp25625& chip, CanFrame* frame, uint64_t* ready_us) {
    if (chip.mode != MODE_NORMAL || bus_off(chip))
        return -1;
    int n;
    if (chip.on_wire >= 0 && (chip.regs[kTxCtrl[chip.on_wire]] & TXREQ))
        n = chip.on_wire; // it stays on the bus whatever came after its start
    else if (chip.regs[CANCTRL] & 0x10)
        return -1;
    else
        n = next_tx_buffer(chip);
    if (n < 0)
        return -1;
    if (frame)
        *frame = frame_of_buffer(chip, kTxCtrl[n]);
    if (ready_us)
        *ready_us = chip.tx_ready_us[n];
    return n;
}

void mcp25625_tx_started(Mcp25625& chip, int n) {
    if (n >= 0 && n <= 2 && (chip.regs[kTxCtrl[n]] & TXREQ))
        chip.on_wire = static_cast<int8_t>(n);
}

void mcp25625_tx_done(Mcp25625& chip, int n, CanTxEnd how, uint64_t end_us, uint64_t bit_us) {
    bool aborted = chip.abort_on_wire && n == chip.on_wire;
    chip.on_wire = -1;
    chip.abort_on_wire = 0;
    if (n < 0 || n > 2 || !(chip.regs[kTxCtrl[n]] & TXREQ))
        return;
    uint8_t& tec = chip.regs[TEC];
    if (how == CanTxEnd::sent) {
        if (tec > 0)
            --tec;
        update_error_state(chip);
        complete_tx(chip, n, end_us);
        return;
    }
    chip.regs[kTxCtrl[n]] |= TXERR;
    chip.regs[CANINTF] |= MERRF;
    // A transmitter counts 8 for each error, except that an error-passive one does not count
    // an acknowledgement error. Past 255 it goes bus-off.
    if (how == CanTxEnd::bus_error || tec < 128) {
        if (tec >= 248) {
            tec = 255;
            chip.regs[EFLG] |= TXBO;
            chip.recovery_seen = 0;
            chip.bus_off_us = end_us;
        } else {
            tec = static_cast<uint8_t>(tec + 8);
        }
    }
    update_error_state(chip);
    if (aborted) {
        chip.regs[kTxCtrl[n]] = static_cast<uint8_t>((chip.regs[kTxCtrl[n]] & ~TXREQ) | ABTF);
        apply_requested_mode(chip, end_us);
        return;
    }
    if (one_shot_end(chip, n, end_us))
        return;
    // An error-passive node suspends transmission for eight bit times before retrying.
    chip.tx_ready_us[n] = end_us + (tec >= 128 ? 8 * bit_us : 0);
}

void mcp25625_arbitration_lost(Mcp25625& chip, int n, uint64_t now_us) {
    if (n < 0 || n > 2 || !(chip.regs[kTxCtrl[n]] & TXREQ))
        return;
    // Losing arbitration is no error, so TEC is left alone. TXREQ stays set and the frame is
    // offered again, unless one-shot mode ends it.
    chip.regs[kTxCtrl[n]] |= MLOA;
    one_shot_end(chip, n, now_us);
}

bool mcp25625_on_bus(const Mcp25625& chip) {
    return chip.mode == MODE_NORMAL && !bus_off(chip);
}

bool mcp25625_error_active(const Mcp25625& chip) {
    return mcp25625_on_bus(chip) && chip.regs[TEC] < 128 && chip.regs[REC] < 128;
}

void mcp25625_rx_error(Mcp25625& chip) {
    // Listen-only mode keeps its counters still; a bus-off chip takes no part.
    if (!mcp25625_on_bus(chip))
        return;
    if (chip.regs[REC] < 255)
        ++chip.regs[REC];
    chip.regs[CANINTF] |= MERRF;
    update_error_state(chip);
}

uint64_t mcp25625_recovery_us(const Mcp25625& chip, uint64_t from_us) {
    if (!bus_off(chip) || chip.osc_hz == 0)
        return 0;
    if (from_us < chip.bus_off_us)
        from_us = chip.bus_off_us;
    return from_us + recessive_run_us(chip, 128u - chip.recovery_seen);
}

void mcp25625_bus_recessive(Mcp25625& chip, uint64_t from_us, uint64_t to_us) {
    if (!bus_off(chip) || chip.osc_hz == 0)
        return;
    if (from_us < chip.bus_off_us)
        from_us = chip.bus_off_us;
    if (to_us <= from_us)
        return;
    uint64_t done_us = mcp25625_recovery_us(chip, from_us);
    if (to_us < done_us) {
        uint64_t run = recessive_run_us(chip, 1);
        chip.recovery_seen = static_cast<uint8_t>(chip.recovery_seen + (to_us - from_us) / run);
        return;
    }
    // Recovered: error-active with both counters at zero; a pending request goes again.
    chip.regs[TEC] = 0;
    chip.regs[REC] = 0;
    chip.regs[EFLG] &= static_cast<uint8_t>(~TXBO);
    chip.recovery_seen = 0;
    update_error_state(chip);
    for (uint64_t& t : chip.tx_ready_us)
        if (t < done_us)
            t = done_us;
}

bool mcp25625_bus_frame(Mcp25625& chip, const CanFrame& frame) {
    if ((chip.mode != MODE_NORMAL && chip.mode != MODE_LISTEN) || bus_off(chip))
        return false;
    receive(chip, frame);
    if (chip.mode != MODE_NORMAL)
        return false;
    // A good reception counts one down; from error-passive the counter drops back into
    // the range 119 to 127 (here 119).
    uint8_t& rec = chip.regs[REC];
    if (rec > 127)
        rec = 119;
    else if (rec > 0)
        --rec;
    update_error_state(chip);
    return true;
}

void mcp25625_bus_activity(Mcp25625& chip) {
    // The chip wakes only if the master enabled the wake-up interrupt beforehand; otherwise it
    // sleeps through bus traffic.
    if (chip.mode == MODE_SLEEP && (chip.regs[CANINTE] & WAKIF)) {
        chip.regs[CANINTF] |= WAKIF;
        chip.mode = MODE_LISTEN; // the chip wakes listening; the waking frame is lost
    }
}

} // namespace sim
