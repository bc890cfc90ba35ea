#include "sim/models/can_bus.h"

namespace sim {

namespace {

// A bit rate as the fraction num / den bit/s, so that rates from different oscillators
// compare exactly.
struct Rate {
    uint64_t num;
    uint64_t den;
};

// A zero num would make duration_us divide by zero, and a zero den would give frames no length.
bool valid(Rate r) {
    return r.num != 0 && r.den != 0;
}

// Cross-multiplying avoids rounding: 16000000/32 equals 8000000/16 because both products are
// 256000000. An invalid rate matches nothing, not even itself.
bool same_rate(Rate a, Rate b) {
    return valid(a) && valid(b) && a.num * b.den == b.num * a.den;
}

Rate chip_rate(const Mcp25625& chip) {
    return {chip.osc_hz, mcp25625_cycles_per_bit(chip)};
}

// Rounds up to whole microseconds: one bit at 800000 bit/s lasts 1.25 us and yields 2. The rate
// must be valid.
uint64_t duration_us(uint64_t bits, Rate r) {
    return (bits * r.den * 1000000u + r.num - 1) / r.num;
}

// Lower wins arbitration: identifier bits, then RTR (and SRR/IDE, which make a standard
// frame win over an extended one with the same base identifier).
uint32_t arbitration_key(const CanFrame& f) {
    if (!f.extended)
        return (f.id & 0x7FF) << 21 | (f.remote ? 1u : 0u) << 20;
    // The upper 11 identifier bits land where a standard identifier sits, with SRR and IDE as ones
    // below them. Standard 0x100 gives 0x20000000, while an extended frame with that base gives at
    // least 0x20180000 and loses.
    uint32_t id = f.id & 0x1FFFFFFF;
    return (id >> 18) << 21 | 1u << 20 | 1u << 19 | (id & 0x3FFFF) << 1 | (f.remote ? 1u : 0u);
}

bool push(CanFrameQueue& q, const CanFrame& f, uint64_t t) {
    if (q.count >= kCanQueueSize)
        return false;
    // The write position wraps: head 62 with count 3 stores at index 1.
    q.items[(q.head + q.count) % kCanQueueSize] = CanTimedFrame{f, t};
    ++q.count;
    return true;
}

struct Candidate {
    int node; // -1: the external node
    int buffer;
    CanFrame frame;
    uint64_t ready_us;
    Rate rate;
};

} // namespace

namespace {

// The bits from start of frame to the end of the CRC sequence, the part bit stuffing covers,
// most significant first; returns their number.
struct BitWriter {
    uint8_t bits[128];
    uint32_t n;
    void put(uint32_t value, uint32_t width) {
        for (uint32_t i = width; i-- > 0;)
            bits[n++] = static_cast<uint8_t>((value >> i) & 1u);
    }
};

uint32_t stuffed_region(const CanFrame& f, BitWriter& w) {
    w.n = 0;
    w.put(0, 1); // start of frame
    if (f.extended) {
        uint32_t id = f.id & 0x1FFFFFFF;
        w.put(id >> 18, 11);
        w.put(1, 1); // SRR
        w.put(1, 1); // IDE
        w.put(id & 0x3FFFF, 18);
        w.put(f.remote ? 1 : 0, 1);
        w.put(0, 2); // r1, r0
    } else {
        w.put(f.id & 0x7FF, 11);
        w.put(f.remote ? 1 : 0, 1);
        w.put(0, 2); // IDE, r0
    }
    w.put(f.dlc & 0x0F, 4);
    uint8_t len = can_frame_data_len(f);
    for (uint8_t i = 0; i < len; ++i)
        w.put(f.data[i], 8);
    uint32_t crc = 0; // CRC-15, polynomial 0x4599, over everything so far
    for (uint32_t i = 0; i < w.n; ++i) {
        uint32_t next = w.bits[i] ^ ((crc >> 14) & 1u);
        crc = (crc << 1) & 0x7FFF;
        if (next)
            crc ^= 0x4599;
    }
    w.put(crc, 15);
    return w.n;
}

} // namespace

uint32_t can_frame_bits(const CanFrame& f, CanStuffing stuffing) {
    BitWriter w;
    uint32_t region = stuffed_region(f, w);
    uint32_t stuff = 0;
    if (stuffing == CanStuffing::worst_case) {
        // The first stuff bit after five equal bits, then one after every four.
        stuff = (region - 1) / 4;
    } else {
        // After five equal bits the sender inserts the opposite one, which starts a new run.
        uint8_t last = 2;
        uint32_t run = 0;
        for (uint32_t i = 0; i < region; ++i) {
            if (w.bits[i] == last) {
                ++run;
            } else {
                last = w.bits[i];
                run = 1;
            }
            if (run == 5) {
                ++stuff;
                last = static_cast<uint8_t>(last ^ 1u);
                run = 1;
            }
        }
    }
    // CRC delimiter, ACK slot and delimiter, end of frame, intermission.
    return region + stuff + 1 + 2 + 7 + 3;
}

void can_bus_init(CanBus& bus, const CanBusConfig& cfg) {
    bus = CanBus{};
    bus.external_bit_rate = cfg.external_bit_rate;
    bus.external_acknowledges = cfg.external_acknowledges ? 1 : 0;
    bus.stuffing = cfg.stuffing;
}

int can_bus_attach(CanBus& bus, uint32_t tag) {
    if (bus.node_count >= kCanBusMaxNodes)
        return -1;
    // Slots are not reused after a detach, so detached nodes still count towards the limit and the
    // indexes of the others stay valid.
    bus.nodes[bus.node_count] = CanBusNode{tag, 1, {}};
    return static_cast<int>(bus.node_count++);
}

bool can_bus_detach(CanBus& bus, size_t index) {
    if (index >= bus.node_count)
        return false;
    bus.nodes[index].attached = 0;
    return true;
}

bool can_bus_external_send(CanBus& bus, const CanFrame& frame, uint64_t now_us) {
    return push(bus.external_tx, frame, now_us);
}

bool can_bus_external_receive(CanBus& bus, CanTimedFrame* out) {
    CanFrameQueue& q = bus.external_rx;
    if (q.count == 0)
        return false;
    if (out)
        *out = q.items[q.head % kCanQueueSize];
    q.head = (q.head + 1) % kCanQueueSize;
    --q.count;
    return true;
}

void can_bus_hold_dominant(CanBus& bus, bool held, uint64_t now_us) {
    if (bus.held_dominant && !held && bus.recessive_from_us < now_us)
        bus.recessive_from_us = now_us;
    bus.held_dominant = held ? 1 : 0;
}

void can_bus_external_clear(CanBus& bus) {
    bus.external_tx.head = 0;
    bus.external_tx.count = 0;
}

namespace {

bool external_error_active(const CanBus& bus) {
    return bus.external_tec < 128 && bus.external_rec < 128;
}

void external_rx_error(CanBus& bus) {
    if (bus.external_rec < 255)
        ++bus.external_rec;
}

void pop_external(CanBus& bus) {
    bus.external_tx.head = (bus.external_tx.head + 1) % kCanQueueSize;
    --bus.external_tx.count;
}

// Gives the chips that are bus-off the recessive bits from the end of the last frame up to
// to_us.
void count_recessive(CanBus& bus, Mcp25625* const* chips, size_t nodes, uint64_t to_us) {
    for (size_t i = 0; i < nodes; ++i)
        if (bus.nodes[i].attached && chips[i])
            mcp25625_bus_recessive(*chips[i], bus.recessive_from_us, to_us);
}

} // namespace

void can_bus_advance(CanBus& bus, Mcp25625* const* chips, size_t chip_count, uint64_t now_us) {
    size_t nodes = bus.node_count < chip_count ? bus.node_count : chip_count;
    if (nodes > kCanBusMaxNodes)
        nodes = kCanBusMaxNodes;
    if (!chips)
        nodes = 0;
    Rate ext_rate{bus.external_bit_rate, 1};
    size_t frames = 0;
    for (; frames < kCanMaxFramesPerAdvance; ++frames) {
        Candidate cand[kCanBusMaxNodes + 1];
        size_t n_cand = 0;
        for (size_t i = 0; i < nodes; ++i) {
            Mcp25625* chip = chips[i];
            if (!bus.nodes[i].attached || !chip)
                continue;
            Candidate c{};
            c.node = static_cast<int>(i);
            c.rate = chip_rate(*chip);
            if (!valid(c.rate))
                continue;
            c.buffer = mcp25625_pending_tx(*chip, &c.frame, &c.ready_us);
            if (c.buffer >= 0)
                cand[n_cand++] = c;
        }
        if (bus.external_tx.count > 0 && valid(ext_rate)) {
            const CanTimedFrame& head = bus.external_tx.items[bus.external_tx.head % kCanQueueSize];
            cand[n_cand++] = Candidate{-1, 0, head.frame, head.time_us, ext_rate};
        }
        uint64_t start = now_us;
        if (n_cand > 0) {
            uint64_t first_ready = cand[0].ready_us;
            for (size_t k = 1; k < n_cand; ++k)
                if (cand[k].ready_us < first_ready)
                    first_ready = cand[k].ready_us;
            start = first_ready > bus.busy_until_us ? first_ready : bus.busy_until_us;
        }
        // A chip that recovers from bus-off before the next frame starts may take part in it.
        uint64_t horizon = start < now_us ? start : now_us;
        bool recovered = false;
        for (size_t i = 0; i < nodes && !bus.held_dominant; ++i) {
            if (!bus.nodes[i].attached || !chips[i])
                continue;
            uint64_t t = mcp25625_recovery_us(*chips[i], bus.recessive_from_us);
            if (t != 0 && t <= horizon) {
                mcp25625_bus_recessive(*chips[i], bus.recessive_from_us, t);
                recovered = true;
            }
        }
        if (recovered)
            continue;
        if (n_cand == 0 || start > now_us)
            break;
        // Every node ready when the bus goes idle joins arbitration.
        const Candidate* win = nullptr;
        for (size_t k = 0; k < n_cand; ++k) {
            if (cand[k].ready_us > start)
                continue;
            if (!win || arbitration_key(cand[k].frame) < arbitration_key(win->frame))
                win = &cand[k];
        }
        // A node at another bit rate finds errors in the frame; one that is error-active
        // answers with an active error flag, which destroys the frame for every node.
        bool destroyed = bus.held_dominant != 0;
        for (size_t j = 0; j < nodes; ++j) {
            Mcp25625* chip = chips[j];
            if (static_cast<int>(j) == win->node || !bus.nodes[j].attached || !chip)
                continue;
            if (!same_rate(chip_rate(*chip), win->rate) && mcp25625_error_active(*chip))
                destroyed = true;
        }
        bool ext_listens = win->node >= 0 && valid(ext_rate);
        if (ext_listens && !same_rate(ext_rate, win->rate) && external_error_active(bus))
            destroyed = true;
        uint32_t bits = destroyed ? kCanErrorAttemptBits : can_frame_bits(win->frame, bus.stuffing);
        uint64_t end = start + duration_us(bits, win->rate);
        if (end > now_us) {
            if (win->node >= 0)
                mcp25625_tx_started(*chips[win->node], win->buffer);
            break;
        }
        if (!bus.held_dominant)
            count_recessive(bus, chips, nodes, start);
        for (size_t k = 0; k < n_cand; ++k)
            if (&cand[k] != win && cand[k].node >= 0 && cand[k].ready_us <= start)
                mcp25625_arbitration_lost(*chips[cand[k].node], cand[k].buffer, start);

        bool acked = false;
        for (size_t j = 0; j < nodes; ++j) {
            Mcp25625* chip = chips[j];
            if (static_cast<int>(j) == win->node || !bus.nodes[j].attached || !chip)
                continue;
            if (destroyed || !same_rate(chip_rate(*chip), win->rate))
                mcp25625_rx_error(*chip);
            else
                acked = mcp25625_bus_frame(*chip, win->frame) || acked;
            mcp25625_bus_activity(*chip);
        }
        if (ext_listens) {
            if (destroyed || !same_rate(ext_rate, win->rate)) {
                external_rx_error(bus);
            } else {
                if (!push(bus.external_rx, win->frame, end))
                    ++bus.external_rx_dropped;
                acked = acked || bus.external_acknowledges;
            }
        }
        uint64_t bit_us = duration_us(1, win->rate);
        if (win->node >= 0) {
            CanTxEnd how =
                destroyed ? CanTxEnd::bus_error : (acked ? CanTxEnd::sent : CanTxEnd::no_ack);
            mcp25625_tx_done(*chips[win->node], win->buffer, how, end, bit_us);
        } else if (destroyed || !acked) {
            CanTimedFrame& head = bus.external_tx.items[bus.external_tx.head % kCanQueueSize];
            head.time_us = end;
            if (destroyed || bus.external_tec < 128)
                bus.external_tec = static_cast<uint16_t>(bus.external_tec + 8);
            if (bus.external_tec > 255) {
                can_bus_external_clear(bus);
                bus.external_tec = 0;
                bus.external_rec = 0;
            } else if (bus.external_tec >= 128) {
                head.time_us = end + 8 * bit_us;
            }
        } else {
            if (bus.external_tec > 0)
                --bus.external_tec;
            pop_external(bus);
        }
        if (destroyed)
            ++bus.error_frames;
        else if (acked)
            ++bus.frames_delivered;
        bus.busy_until_us = end;
        // Every frame and every error frame ends with at least 11 recessive bits.
        // ...unless the bus is held dominant.
        uint64_t tail = bus.held_dominant ? 0 : duration_us(11, win->rate);
        bus.recessive_from_us = end > tail ? end - tail : 0;
    }
    if (frames == kCanMaxFramesPerAdvance && bus.busy_until_us < now_us)
        bus.busy_until_us = now_us;
}

} // namespace sim
