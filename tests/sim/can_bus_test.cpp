#include "sim/models/can_bus.h"

#include "mcp25625_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace sim;
using simtest::ChipIo;
using simtest::frame;

namespace {

struct Timing {
    uint32_t osc_hz;
    uint8_t cnf1, cnf2, cnf3;
};
constexpr Timing k100k20{20000000, 0x09, 0x92, 0x02};
constexpr Timing k125k20{20000000, 0x09, 0x89, 0x02}; // 160 cycles
constexpr Timing k500k20{20000000, 0x01, 0x92, 0x02}; // 40 cycles
constexpr Timing k500k16{16000000, 0x00, 0xA4, 0x04}; // 2 x 16 quanta
constexpr Timing k100k40{40000000, 0x09, 0x92, 0x02}; // same registers, 200 kbit/s

// Up to four chips on one bus, node i being chip i.
class Bus : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void reset() {
        can_bus_init(bus, CanBusConfig{0, 0, CanStuffing::actual});
        count = 0;
        now_us = 0;
        for (ChipIo& c : io)
            c.now_us = 0;
    }

    ChipIo& add(const Timing& t, uint8_t mode) {
        size_t i = count++;
        mcp25625_init(chips[i], Mcp25625Config{t.osc_hz});
        ptrs[i] = &chips[i];
        io[i].setup(t.cnf1, t.cnf2, t.cnf3, mode);
        EXPECT_EQ(can_bus_attach(bus, 0x100 + static_cast<uint32_t>(i)), static_cast<int>(i));
        return io[i];
    }
    void advance(uint64_t now) {
        now_us = now;
        for (ChipIo& c : io)
            c.now_us = now;
        can_bus_advance(bus, ptrs, count, now);
    }
    // Advances far enough for any frame here to have ended.
    void settle() { advance(now_us + 100000); }

    CanBus bus{};
    Mcp25625 chips[4]{};
    Mcp25625* ptrs[4]{};
    ChipIo io[4]{{chips[0]}, {chips[1]}, {chips[2]}, {chips[3]}};
    size_t count = 0;
    uint64_t now_us = 0;
};

TEST_F(Bus, NodesHearEachOtherOnlyAtTheSameBitRate) {
    struct Case {
        const char* name;
        Timing a, b;
        bool delivered;
    };
    const Case cases[] = {
        {"same registers, same oscillator", k100k20, k100k20, true},
        {"500k from 16 MHz and from 20 MHz", k500k16, k500k20, true},
        {"100k against 125k", k100k20, k125k20, false},
        {"same registers, 20 against 40 MHz", k100k20, k100k40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ChipIo& a = add(c.a, mcp::MODE_NORMAL);
        ChipIo& b = add(c.b, mcp::MODE_NORMAL);
        CanFrame f = frame(0x123, false, 8, {1, 2, 3, 4, 5, 6, 7, 8});
        a.send(0, f);
        EXPECT_EQ(a.status() & 0x0C, 0x04); // requested, not yet sent
        settle();
        if (c.delivered) {
            EXPECT_EQ(a.status(), 0x08); // TXREQ cleared, TX0IF set
            EXPECT_EQ(b.status(), 0x01);
            CanFrame got = b.received(0);
            EXPECT_EQ(got.id, 0x123u);
            EXPECT_EQ(0, std::memcmp(got.data, f.data, 8));
        } else {
            EXPECT_EQ(a.status(), 0x04); // still pending, never acknowledged
            EXPECT_NE(a.read1(mcp::TXB0CTRL) & mcp::TXERR, 0);
            EXPECT_EQ(b.status(), 0x00);
        }
    }
}

// Bits on the wire, interframe space included: a standard frame is 47 bits and an extended
// one 67 bits plus the data, plus stuff bits over start of frame to CRC (34 + 8n and 54 + 8n
// bits), at worst one after the first five and then one every four.
TEST(FrameBits, StuffBitsCounted) {
    struct Case {
        const char* name;
        CanFrame f;
        CanStuffing stuffing;
        uint32_t bits;
    };
    CanFrame remote8 = frame(0x123, false, 8);
    remote8.remote = 1;
    const Case cases[] = {
        // 34 dominant bits (the CRC of all zeros is zero): a stuff bit after every five.
        {"standard, id 0, no data, actual", frame(0, false, 0), CanStuffing::actual, 47 + 6},
        {"standard, no data, worst", frame(0, false, 0), CanStuffing::worst_case, 47 + 8},
        {"standard, 8 bytes, worst", frame(0x7FF, false, 8), CanStuffing::worst_case, 111 + 24},
        {"extended, no data, worst", frame(0, true, 0), CanStuffing::worst_case, 67 + 13},
        {"extended, 8 bytes, worst", frame(0, true, 8), CanStuffing::worst_case, 131 + 29},
        {"remote frame carries no data", remote8, CanStuffing::worst_case, 47 + 8},
        {"DLC 15 carries 8 bytes", frame(0, false, 15), CanStuffing::worst_case, 111 + 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(can_frame_bits(c.f, c.stuffing), c.bits);
    }
    // Whatever the bits, the actual count lies between none and the worst case.
    for (uint32_t id = 0; id < 0x800; id += 0x55) {
        CanFrame f = frame(id, false, 8, {uint8_t(id), 0xFF, 0, 0x55, 0xAA, 0x0F, 0xF0, 7});
        uint32_t bits = can_frame_bits(f, CanStuffing::actual);
        EXPECT_GE(bits, 111u);
        EXPECT_LE(bits, 135u);
    }
}

TEST_F(Bus, FrameTakesItsTimeOnTheWire) {
    bus.stuffing = CanStuffing::worst_case;
    ChipIo& a = add(k100k20, mcp::MODE_NORMAL);
    ChipIo& b = add(k100k20, mcp::MODE_NORMAL);
    a.now_us = 1000;
    a.send(0, frame(0x7FF, false, 8));
    // 135 bits at 100 kbit/s: 1350 us after the request.
    advance(1000 + 1349);
    EXPECT_EQ(a.status() & 0x04, 0x04);
    EXPECT_EQ(b.status() & 0x01, 0);
    advance(1000 + 1350);
    EXPECT_EQ(a.status(), 0x08);
    EXPECT_EQ(b.status(), 0x01);
    EXPECT_EQ(bus.frames_delivered, 1u);

    // A request made off the bus starts when the chip joins it, not when it was made.
    a.mode(mcp::MODE_CONFIG);
    a.send(0, frame(0x7FF, false, 8));
    a.now_us = 10000;
    a.mode(mcp::MODE_NORMAL);
    advance(10000 + 1349);
    EXPECT_EQ(a.status() & 0x04, 0x04);
    advance(10000 + 1350);
    EXPECT_EQ(a.status() & 0x04, 0);
}

TEST_F(Bus, NoAcknowledgingNodeKeepsTxreqSet) {
    struct Case {
        const char* name;
        uint8_t other_mode; // 0xFF: no other node
    };
    const Case cases[] = {{"alone", 0xFF},
                          {"listen-only node", mcp::MODE_LISTEN},
                          {"node in configuration mode", mcp::MODE_CONFIG},
                          {"sleeping node", mcp::MODE_SLEEP},
                          {"node in loopback", mcp::MODE_LOOPBACK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ChipIo& a = add(k500k20, mcp::MODE_NORMAL);
        if (c.other_mode != 0xFF)
            add(k500k20, c.other_mode);
        a.send(0, frame(0x55, false, 1, {0x42}));
        for (int i = 1; i <= 50; ++i)
            advance(static_cast<uint64_t>(i) * 1000);
        EXPECT_EQ(a.status() & 0x0C, 0x04);
        EXPECT_EQ(a.read1(mcp::TXB0CTRL) & (mcp::TXREQ | mcp::TXERR), mcp::TXREQ | mcp::TXERR);
        // Acknowledgement errors take the node to error passive and no further.
        EXPECT_EQ(a.read1(mcp::TEC), 128);
        EXPECT_EQ(a.read1(mcp::EFLG) & (mcp::TXEP | mcp::TXWAR | mcp::EWARN),
                  mcp::TXEP | mcp::TXWAR | mcp::EWARN);
        EXPECT_NE(a.read1(mcp::CANINTF) & (mcp::MERRF | mcp::ERRIF), 0);
        if (c.other_mode == mcp::MODE_LISTEN) {
            // The listener still sees the retransmissions: one kept, the rest overflow.
            EXPECT_EQ(io[1].status() & 0x01, 0x01);
            EXPECT_EQ(io[1].received(0).data[0], 0x42);
            EXPECT_NE(io[1].read1(mcp::EFLG) & mcp::RX0OVR, 0);
        } else if (c.other_mode != 0xFF) {
            EXPECT_EQ(io[1].status() & 0x03, 0);
        }
        EXPECT_EQ(bus.frames_delivered, 0u);
    }
}

// A frame nobody acknowledges is retried for ever, and the chip keeps its mode (and refuses
// configuration-only writes) until the request is withdrawn; then the mode it was asked for
// takes effect.
TEST_F(Bus, ModeChangeWaitsForThePendingFrame) {
    struct Case {
        const char* name;
        uint8_t requested;
        void (*withdraw)(ChipIo&);
        uint8_t abtf; // TXB0CTRL ABTF afterwards
    };
    const Case cases[] = {
        {"configuration, aborted with ABAT", mcp::MODE_CONFIG,
         [](ChipIo& a) { a.write(mcp::CANCTRL, {0x80 | 0x10}); }, mcp::ABTF},
        {"configuration, TXREQ cleared", mcp::MODE_CONFIG,
         [](ChipIo& a) { a.modify(mcp::TXB0CTRL, mcp::TXREQ, 0); }, 0},
        {"listen-only, TXREQ cleared", mcp::MODE_LISTEN,
         [](ChipIo& a) { a.write(mcp::TXB0CTRL, {0x03}); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ChipIo& a = add(k500k20, mcp::MODE_NORMAL);
        a.send(0, frame(0x55, false, 1, {0x42}));
        advance(2000);
        a.mode(c.requested);
        EXPECT_EQ(a.read1(mcp::CANCTRL) >> 5, c.requested);
        EXPECT_EQ(a.opmod(), mcp::MODE_NORMAL);
        a.write(mcp::CNF1, {0x03});
        EXPECT_EQ(a.read1(mcp::CNF1), k500k20.cnf1);
        advance(4000);
        EXPECT_EQ(a.opmod(), mcp::MODE_NORMAL); // still retrying
        EXPECT_EQ(a.status() & 0x04, 0x04);
        c.withdraw(a);
        settle(); // a frame on the bus when ABAT came ends its attempt first
        EXPECT_EQ(a.opmod(), c.requested);
        EXPECT_EQ(a.read1(mcp::TXB0CTRL) & (mcp::TXREQ | mcp::ABTF), c.abtf);
        EXPECT_EQ(a.status() & 0x0C, 0); // neither pending nor sent
    }
}

TEST_F(Bus, ModeChangeTakesEffectWhenThePendingFrameIsSent) {
    ChipIo& a = add(k500k20, mcp::MODE_NORMAL);
    ChipIo& b = add(k500k20, mcp::MODE_CONFIG);
    a.send(0, frame(0x10, false, 0));
    advance(1000);
    a.mode(mcp::MODE_CONFIG);
    EXPECT_EQ(a.opmod(), mcp::MODE_NORMAL);
    b.now_us = 1000;
    b.mode(mcp::MODE_NORMAL);
    advance(2000);
    EXPECT_EQ(a.status() & 0x0C, 0x08);
    EXPECT_EQ(a.opmod(), mcp::MODE_CONFIG);
}

// One-shot mode (OSM, CANCTRL bit 3): a failed attempt, by a missing acknowledgement or
// lost arbitration, ends the request as aborted (ABTF) without retrying; otherwise a loser
// tries again.
TEST_F(Bus, OneShotModeGivesUpAfterOneAttempt) {
    struct Case {
        const char* name;
        bool one_shot;
        bool rival; // a node with a lower identifier requests at the same time
        uint8_t ctrl_bits;
        uint8_t status_bits; // READ STATUS TXB0 TXREQ and TX0IF afterwards
    };
    const Case cases[] = {
        {"unacknowledged, one-shot", true, false, mcp::TXERR | mcp::ABTF, 0x00},
        {"unacknowledged, retried", false, false, mcp::TXREQ | mcp::TXERR, 0x04},
        {"arbitration lost, one-shot", true, true, mcp::MLOA | mcp::ABTF, 0x00},
        {"arbitration lost, retried and sent", false, true, mcp::MLOA, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ChipIo& a = add(k500k20, mcp::MODE_NORMAL);
        if (c.rival) {
            ChipIo& b = add(k500k20, mcp::MODE_NORMAL);
            b.send(0, frame(0x01, false, 0));
        }
        if (c.one_shot)
            a.write(mcp::CANCTRL, {0x08});
        a.send(0, frame(0x200, false, 0));
        settle();
        EXPECT_EQ(a.read1(mcp::TXB0CTRL) & (mcp::TXREQ | mcp::TXERR | mcp::MLOA | mcp::ABTF),
                  c.ctrl_bits);
        EXPECT_EQ(a.status() & 0x0C, c.status_bits);
    }
}

// A node at another bit rate finds an error in every frame and, error-active, destroys it
// with its error flag: the sender counts 8 per attempt (error-passive from 128, bus-off
// past 255), every receiver 1. A bus-off sender recovers after 128 occurrences of 11
// recessive bits, with both counters at 0. Once the other node's own count reaches 128 it
// is error-passive, its flags destroy nothing, and the frame goes through.
TEST_F(Bus, BitRateMismatchLeadsToErrorPassiveAndBusOff) {
    ChipIo& a = add(k500k20, mcp::MODE_NORMAL);
    ChipIo& b = add(k500k20, mcp::MODE_NORMAL);
    ChipIo& c = add(k125k20, mcp::MODE_NORMAL);
    a.write(mcp::CANINTE, {mcp::ERRIF | mcp::MERRF});
    a.send(0, frame(0x123, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}));

    // Steps through the attempts until the sender's TEC shows `tec`; returns when.
    auto until = [&](auto done) {
        for (int i = 0; i < 200000 && !done(); ++i)
            advance(now_us + 1);
        return now_us;
    };
    until([&] { return a.read1(mcp::TEC) == 96; });
    EXPECT_EQ(a.read1(mcp::EFLG), mcp::EWARN | mcp::TXWAR);
    EXPECT_EQ(c.read1(mcp::REC), 12);
    until([&] { return a.read1(mcp::TEC) == 128; });
    EXPECT_EQ(a.read1(mcp::EFLG), mcp::EWARN | mcp::TXWAR | mcp::TXEP);
    EXPECT_EQ(b.read1(mcp::REC), 16);
    EXPECT_EQ(c.read1(mcp::REC), 16);
    EXPECT_EQ(c.read1(mcp::EFLG), 0);
    EXPECT_EQ(c.read1(mcp::CANINTF) & mcp::MERRF, mcp::MERRF);

    uint64_t off = until([&] { return (a.read1(mcp::EFLG) & mcp::TXBO) != 0; });
    EXPECT_EQ(a.read1(mcp::TEC), 255);
    EXPECT_EQ(a.read1(mcp::EFLG), mcp::EWARN | mcp::TXWAR | mcp::TXEP | mcp::TXBO);
    EXPECT_EQ(a.read1(mcp::CANINTF) & (mcp::ERRIF | mcp::MERRF), mcp::ERRIF | mcp::MERRF);
    EXPECT_EQ(a.read1(mcp::TXB0CTRL) & (mcp::TXREQ | mcp::TXERR), mcp::TXREQ | mcp::TXERR);
    EXPECT_EQ(b.read1(mcp::REC), 32); // 32 attempts
    EXPECT_EQ(c.read1(mcp::REC), 32);
    EXPECT_EQ(b.status() & 0x03, 0);

    // 128 x 11 bits at 500 kbit/s: 2816 us of idle bus.
    a.write(mcp::CANINTF, {0});
    advance(off + 2815);
    EXPECT_EQ(a.read1(mcp::EFLG) & mcp::TXBO, mcp::TXBO);
    EXPECT_EQ(a.read1(mcp::CANINTF) & mcp::ERRIF, 0);
    advance(off + 2816);
    EXPECT_EQ(a.read1(mcp::EFLG), 0);
    EXPECT_EQ(a.read1(mcp::TEC), 0);
    EXPECT_EQ(a.read1(mcp::CANINTF) & mcp::ERRIF, mcp::ERRIF);
    EXPECT_EQ(a.status() & 0x04, 0x04); // the request is still pending, and goes again

    // Three more bus-off rounds take the 125k node to 128 and error-passive; then b takes
    // the frame, which brings its own error-passive count back to 119.
    until([&] { return (b.status() & 0x01) != 0; });
    EXPECT_EQ(c.read1(mcp::EFLG) & (mcp::RXEP | mcp::RXWAR), mcp::RXEP | mcp::RXWAR);
    EXPECT_EQ(b.read1(mcp::REC), 119);
    EXPECT_EQ(b.read1(mcp::EFLG), mcp::EWARN | mcp::RXWAR);
    EXPECT_EQ(b.received(0).id, 0x123u);
    EXPECT_EQ(a.status() & 0x0C, 0x08);
    EXPECT_EQ(bus.error_frames, 128u);
}

// A bus held dominant: every attempt of the sender meets a bit error (8 a time) although a
// node at its rate would acknowledge, so it goes bus-off after 32 attempts and stays so for
// as long as the bus is held, seeing no recessive bits; once the bus is let go it recovers
// after 128 x 11 recessive bits, and its pending frame goes through.
TEST_F(Bus, BusHeldDominantKeepsTheSenderBusOff) {
    ChipIo& a = add(k500k20, mcp::MODE_NORMAL);
    ChipIo& b = add(k500k20, mcp::MODE_NORMAL);
    can_bus_hold_dominant(bus, true, 0);
    a.send(0, frame(0x321, false, 2, {1, 2}));
    for (int i = 0; i < 200000 && !(a.read1(mcp::EFLG) & mcp::TXBO); ++i)
        advance(now_us + 1);
    EXPECT_EQ(a.read1(mcp::EFLG), mcp::EWARN | mcp::TXWAR | mcp::TXEP | mcp::TXBO);
    EXPECT_EQ(a.read1(mcp::TEC), 255);
    EXPECT_EQ(b.read1(mcp::REC), 32);
    EXPECT_EQ(bus.error_frames, 32u);
    advance(now_us + 1000000);
    EXPECT_EQ(a.read1(mcp::EFLG) & mcp::TXBO, mcp::TXBO);
    const uint64_t released = now_us;
    can_bus_hold_dominant(bus, false, released);
    advance(released + 2815);
    EXPECT_EQ(a.read1(mcp::EFLG) & mcp::TXBO, mcp::TXBO);
    advance(released + 2816);
    EXPECT_EQ(a.read1(mcp::EFLG), 0);
    EXPECT_EQ(a.read1(mcp::TEC), 0);
    settle();
    EXPECT_EQ(b.status() & 0x01, 0x01);
    EXPECT_EQ(b.received(0).id, 0x321u);
    EXPECT_EQ(bus.error_frames, 32u);
}

// The control interface's node at another bit rate: the chips' error flags destroy its
// frames until it is bus-off, which empties its queue.
TEST_F(Bus, ExternalNodeAtAnotherBitRateGoesBusOff) {
    can_bus_init(bus, CanBusConfig{125000, 1, CanStuffing::actual});
    ChipIo& a = add(k100k20, mcp::MODE_NORMAL);
    ASSERT_TRUE(can_bus_external_send(bus, frame(0x9, false, 1, {5}), 0));
    settle();
    EXPECT_EQ(bus.external_tx.count, 0u);
    EXPECT_EQ(bus.error_frames, 32u);
    EXPECT_EQ(bus.frames_delivered, 0u);
    EXPECT_EQ(a.read1(mcp::REC), 32);
    EXPECT_EQ(a.status() & 0x03, 0);
}

// ABAT aborts the requests waiting for the bus at once; a frame already on the bus goes
// on, and is aborted only if that attempt fails.
TEST_F(Bus, AbortLetsTheFrameOnTheBusFinish) {
    struct Case {
        const char* name;
        bool acknowledged;
        uint8_t ctrl_bits; // TXB0CTRL TXREQ, ABTF, TXERR afterwards
        uint8_t intf;      // TX0IF
    };
    const Case cases[] = {
        {"acknowledged: sent", true, 0, mcp::TX0IF},
        {"unacknowledged: aborted after the attempt", false, mcp::ABTF | mcp::TXERR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        bus.stuffing = CanStuffing::worst_case;
        ChipIo& a = add(k100k20, mcp::MODE_NORMAL);
        ChipIo& b = add(k100k20, c.acknowledged ? mcp::MODE_NORMAL : mcp::MODE_LISTEN);
        a.send(0, frame(0x7FF, false, 8));
        a.send(1, frame(0x100, false, 0));
        a.write(mcp::TXB1CTRL, {0x08}); // lower priority than buffer 0
        advance(600);                   // buffer 0 is on the bus until 1350 us
        a.now_us = 600;
        a.write(mcp::CANCTRL, {0x10});
        EXPECT_EQ(a.read1(mcp::TXB1CTRL) & (mcp::TXREQ | mcp::ABTF), mcp::ABTF);
        EXPECT_EQ(a.read1(mcp::TXB0CTRL) & mcp::TXREQ, mcp::TXREQ);
        advance(1349);
        EXPECT_EQ(a.read1(mcp::TXB0CTRL) & mcp::TXREQ, mcp::TXREQ);
        advance(1350);
        EXPECT_EQ(a.read1(mcp::TXB0CTRL) & (mcp::TXREQ | mcp::ABTF | mcp::TXERR), c.ctrl_bits);
        EXPECT_EQ(a.read1(mcp::CANINTF) & (mcp::TX0IF | mcp::TX1IF), c.intf);
        EXPECT_EQ(b.status() & 0x01, 0x01); // b heard it either way
        settle();
        EXPECT_EQ(bus.frames_delivered, c.acknowledged ? 1u : 0u);
    }
}

TEST_F(Bus, AcknowledgedAfterAnotherNodeJoins) {
    ChipIo& a = add(k500k20, mcp::MODE_NORMAL);
    ChipIo& b = add(k500k20, mcp::MODE_CONFIG);
    a.send(0, frame(0x10, false, 0));
    advance(5000);
    EXPECT_EQ(a.status() & 0x04, 0x04);
    b.now_us = 5000;
    b.mode(mcp::MODE_NORMAL);
    advance(6000);
    EXPECT_EQ(a.status() & 0x0C, 0x08);
    EXPECT_EQ(b.status() & 0x01, 0x01);
    EXPECT_EQ(a.read1(mcp::TEC), 127); // a success counts one down
}

TEST_F(Bus, LoopbackStaysOffTheBus) {
    ChipIo& a = add(k100k20, mcp::MODE_LOOPBACK);
    ChipIo& b = add(k100k20, mcp::MODE_NORMAL);
    a.send(0, frame(0x321, false, 2, {5, 6}));
    EXPECT_EQ(a.status(), 0x09); // own frame received and sent at once
    settle();
    EXPECT_EQ(b.status(), 0x00);
    EXPECT_EQ(bus.busy_until_us, 0u);
    EXPECT_EQ(a.received(0).id, 0x321u);
}

TEST_F(Bus, ListenOnlyNeverTransmits) {
    ChipIo& a = add(k100k20, mcp::MODE_LISTEN);
    ChipIo& b = add(k100k20, mcp::MODE_NORMAL);
    a.send(0, frame(0x1, false, 0));
    settle();
    EXPECT_EQ(a.status(), 0x04);
    EXPECT_EQ(b.status(), 0x00);
    // It receives what others send, without acknowledging it.
    b.send(0, frame(0x2, false, 0));
    settle();
    EXPECT_EQ(a.status() & 0x01, 0x01);
    EXPECT_EQ(b.status() & 0x04, 0x04);
}

TEST_F(Bus, ArbitrationOrdersSimultaneousFrames) {
    can_bus_init(
        bus, CanBusConfig{500000, 1, CanStuffing::actual}); // the external node records the order
    ChipIo& a = add(k500k20, mcp::MODE_NORMAL);
    ChipIo& b = add(k500k16, mcp::MODE_NORMAL);
    ChipIo& c = add(k500k20, mcp::MODE_NORMAL);
    a.send(0, frame(0x300, false, 0));
    a.send(1, frame(0x100, true, 0)); // extended: base id 0x000 beats every standard id here
    b.send(0, frame(0x200, false, 0));
    c.send(2, frame(0x200 << 18, true, 0)); // same base id as b's standard frame: loses to it
    settle();
    const uint32_t order[] = {0x100, 0x200, 0x200 << 18, 0x300};
    for (uint32_t id : order) {
        CanTimedFrame got{};
        ASSERT_TRUE(can_bus_external_receive(bus, &got));
        EXPECT_EQ(got.frame.id, id);
    }
    EXPECT_FALSE(can_bus_external_receive(bus, nullptr));
    EXPECT_EQ(bus.frames_delivered, 4u);
}

TEST_F(Bus, HigherPriorityBufferOfOneChipGoesFirst) {
    can_bus_init(bus, CanBusConfig{100000, 1, CanStuffing::actual});
    ChipIo& a = add(k100k20, mcp::MODE_CONFIG);
    a.send(0, frame(0x001, false, 0));
    a.send(1, frame(0x002, false, 0));
    a.write(mcp::TXB1CTRL, {0x0B}); // TXP 3, already requested
    a.write(mcp::TXB0CTRL, {0x09}); // TXP 1
    a.mode(mcp::MODE_NORMAL);
    settle();
    CanTimedFrame first{}, second{};
    ASSERT_TRUE(can_bus_external_receive(bus, &first));
    ASSERT_TRUE(can_bus_external_receive(bus, &second));
    EXPECT_EQ(first.frame.id, 0x002u);
    EXPECT_EQ(second.frame.id, 0x001u);
}

TEST_F(Bus, ExternalNodeSendsAndReceives) {
    can_bus_init(bus, CanBusConfig{100000, 1, CanStuffing::actual});
    ChipIo& a = add(k100k20, mcp::MODE_NORMAL);
    ChipIo& b = add(k125k20, mcp::MODE_LISTEN); // listening at 125k, it disturbs nothing
    CanFrame in = frame(0x1ABCDEF, true, 12, {9, 8, 7, 6, 5, 4, 3, 2});
    ASSERT_TRUE(can_bus_external_send(bus, in, 0));
    settle();
    EXPECT_EQ(bus.external_tx.count, 0u); // acknowledged by a
    EXPECT_EQ(a.status(), 0x01);
    CanFrame got = a.received(0);
    EXPECT_EQ(got.id, 0x1ABCDEFu);
    EXPECT_EQ(got.dlc, 12);
    EXPECT_EQ(0, std::memcmp(got.data, in.data, 8));
    EXPECT_EQ(b.status(), 0x00);

    // A lone chip is acknowledged by the external node when that one listens at its rate.
    a.send(0, frame(0x42, false, 15, {1, 2, 3, 4, 5, 6, 7, 8}));
    settle();
    EXPECT_EQ(a.status() & 0x0C, 0x08);
    b.mode(mcp::MODE_NORMAL);
    b.send(0, frame(0x43, false, 1, {1}));
    a.mode(mcp::MODE_CONFIG); // off the bus, a neither hears b nor destroys its frames
    EXPECT_EQ(a.opmod(), mcp::MODE_CONFIG);
    settle();
    EXPECT_EQ(b.status() & 0x0C, 0x04); // 125k: nobody hears it
    CanTimedFrame out{};
    ASSERT_TRUE(can_bus_external_receive(bus, &out));
    EXPECT_EQ(out.frame.id, 0x42u);
    EXPECT_EQ(out.frame.dlc, 15);
    EXPECT_FALSE(can_bus_external_receive(bus, &out));
}

TEST_F(Bus, ExternalFrameNobodyAcknowledgesStaysQueued) {
    can_bus_init(bus, CanBusConfig{250000, 0, CanStuffing::actual});
    ChipIo& a = add(k100k20, mcp::MODE_LISTEN);
    ASSERT_TRUE(can_bus_external_send(bus, frame(0x9, false, 0), 0));
    settle();
    EXPECT_EQ(bus.external_tx.count, 1u);
    EXPECT_EQ(a.status(), 0x00);
    EXPECT_EQ(bus.external_tec, 128); // acknowledgement errors stop at error-passive
    can_bus_external_clear(bus);
    EXPECT_EQ(bus.external_tx.count, 0u);
    for (size_t i = 0; i < kCanQueueSize; ++i)
        EXPECT_TRUE(can_bus_external_send(bus, frame(0x9, false, 0), 0));
    EXPECT_FALSE(can_bus_external_send(bus, frame(0x9, false, 0), 0));
}

TEST_F(Bus, ExternalReceiveQueueDropsWhenFull) {
    can_bus_init(bus, CanBusConfig{100000, 1, CanStuffing::actual});
    ChipIo& a = add(k100k20, mcp::MODE_NORMAL);
    for (size_t i = 0; i < kCanQueueSize + 3; ++i) {
        a.send(0, frame(static_cast<uint32_t>(i), false, 0));
        settle();
    }
    EXPECT_EQ(bus.external_rx.count, kCanQueueSize);
    EXPECT_EQ(bus.external_rx_dropped, 3u);
    CanTimedFrame got{};
    ASSERT_TRUE(can_bus_external_receive(bus, &got));
    EXPECT_EQ(got.frame.id, 0u); // the oldest is kept
}

TEST_F(Bus, DetachedOrMissingNodesTakeNoPart) {
    ChipIo& a = add(k100k20, mcp::MODE_NORMAL);
    ChipIo& b = add(k100k20, mcp::MODE_NORMAL);
    ASSERT_TRUE(can_bus_detach(bus, 1));
    EXPECT_FALSE(can_bus_detach(bus, 7));
    a.send(0, frame(0x5, false, 0));
    settle();
    EXPECT_EQ(a.status(), 0x04);
    EXPECT_EQ(b.status(), 0x00);
    // A shorter chip table, a null entry or no table at all is safe.
    can_bus_advance(bus, ptrs, 1, now_us + 200000);
    Mcp25625* none[2] = {nullptr, nullptr};
    can_bus_advance(bus, none, 2, now_us + 300000);
    can_bus_advance(bus, nullptr, 4, now_us + 400000);
    EXPECT_EQ(a.status(), 0x04);
}

TEST_F(Bus, NodeTableIsBounded) {
    for (size_t i = 0; i < kCanBusMaxNodes; ++i)
        EXPECT_EQ(can_bus_attach(bus, static_cast<uint32_t>(i)), static_cast<int>(i));
    EXPECT_EQ(can_bus_attach(bus, 99), -1);
    EXPECT_EQ(bus.nodes[5].tag, 5u);
}

TEST_F(Bus, LongIdleStretchIsBoundedWork) {
    ChipIo& a = add(k500k20, mcp::MODE_NORMAL);
    a.send(0, frame(0x1, false, 0));
    // Hours of retransmissions cost one bounded pass and leave the bus caught up.
    advance(3600ull * 1000000ull);
    EXPECT_EQ(bus.busy_until_us, now_us);
    EXPECT_EQ(a.status() & 0x04, 0x04);
}

} // namespace
