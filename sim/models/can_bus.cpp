/*
 * Moves frames between simulated CAN controller chips and one external node, on a bus whose clock
 * is the now_us the caller passes in. Attached nodes take slots in a table and external frames
 * wait in a ring queue; can_bus_advance then gathers pending frames, picks a start time,
 * arbitrates, delivers the winner and reports the outcome to its sender. The state lives in the
 * CanBus and the chips, and busy_until_us carries bus time from one advance to the next. Slot i of
 * the node table and chips[i] must stand for the same chip.
 */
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

uint32_t can_frame_bits(const CanFrame& f) {
    // SOF, arbitration, control, data, CRC, ACK, EOF and the 3-bit intermission.
    uint32_t overhead = f.extended ? 67 : 47;
    return overhead + 8u * can_frame_data_len(f);
}

void can_bus_init(CanBus& bus, const CanBusConfig& cfg) {
    bus = CanBus{};
    bus.external_bit_rate = cfg.external_bit_rate;
    bus.external_acknowledges = cfg.external_acknowledges ? 1 : 0;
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

void can_bus_external_clear(CanBus& bus) {
    bus.external_tx.head = 0;
    bus.external_tx.count = 0;
}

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
            // Each node offers at most one frame per round, so the candidate table needs only one
            // extra place for the external node.
            c.buffer = mcp25625_pending_tx(*chip, &c.frame, &c.ready_us);
            if (c.buffer >= 0)
                cand[n_cand++] = c;
        }
        if (bus.external_tx.count > 0 && valid(ext_rate)) {
            const CanTimedFrame& head = bus.external_tx.items[bus.external_tx.head % kCanQueueSize];
            cand[n_cand++] = Candidate{-1, 0, head.frame, head.time_us, ext_rate};
        }
        if (n_cand == 0)
            break;
        uint64_t first_ready = cand[0].ready_us;
        for (size_t k = 1; k < n_cand; ++k)
            if (cand[k].ready_us < first_ready)
                first_ready = cand[k].ready_us;
        // With the bus busy until 500, frames ready at 300 and 450 both compete at 500; on an idle
        // bus the first would start alone at 300.
        uint64_t start = first_ready > bus.busy_until_us ? first_ready : bus.busy_until_us;
        if (start > now_us)
            break;
        // Every node ready when the bus goes idle joins arbitration.
        const Candidate* win = nullptr;
        // The earliest candidate is ready by start, so a winner is always found. On equal keys the
        // first one stays, which puts the external node last.
        for (size_t k = 0; k < n_cand; ++k) {
            if (cand[k].ready_us > start)
                continue;
            if (!win || arbitration_key(cand[k].frame) < arbitration_key(win->frame))
                win = &cand[k];
        }
        uint64_t end = start + duration_us(can_frame_bits(win->frame), win->rate);
        // Leaves before any loss or delivery is reported; a later advance arbitrates again over
        // the frames pending then.
        if (end > now_us)
            break;
        for (size_t k = 0; k < n_cand; ++k)
            if (&cand[k] != win && cand[k].node >= 0 && cand[k].ready_us <= start)
                mcp25625_arbitration_lost(*chips[cand[k].node], cand[k].buffer, start);

        bool acked = false;
        for (size_t j = 0; j < nodes; ++j) {
            Mcp25625* chip = chips[j];
            if (static_cast<int>(j) == win->node || !bus.nodes[j].attached || !chip)
                continue;
            // The call stands left of the || so that every chip at this rate receives the frame,
            // even after another has acknowledged it.
            if (same_rate(chip_rate(*chip), win->rate))
                acked = mcp25625_bus_frame(*chip, win->frame) || acked;
            mcp25625_bus_activity(*chip);
        }
        // The external node hears only frames sent by chips. It can acknowledge one even when its
        // receive queue is full and the frame is counted as dropped.
        if (win->node >= 0 && same_rate(ext_rate, win->rate)) {
            if (!push(bus.external_rx, win->frame, end))
                ++bus.external_rx_dropped;
            acked = acked || bus.external_acknowledges;
        }
        if (win->node >= 0) {
            uint64_t bit_us = duration_us(1, win->rate);
            mcp25625_tx_done(*chips[win->node], win->buffer, acked, end, bit_us);
        } else if (acked) {
            bus.external_tx.head = (bus.external_tx.head + 1) % kCanQueueSize;
            --bus.external_tx.count;
        } else {
            // An unacknowledged frame stays at the head and is ready again when this attempt ends,
            // so it competes anew with the chips' frames.
            bus.external_tx.items[bus.external_tx.head % kCanQueueSize].time_us = end;
        }
        if (acked)
            ++bus.frames_delivered;
        bus.busy_until_us = end;
    }
    // After reaching the frame limit the bus counts as busy up to now_us, so the next advance does
    // not have to catch up on the time skipped.
    if (frames == kCanMaxFramesPerAdvance && bus.busy_until_us < now_us)
        bus.busy_until_us = now_us;
}

} // namespace sim
