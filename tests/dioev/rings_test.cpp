// The per-slot, per-line rings of pending DIO events.
#include "cardsvc/card/driver.h"
#include "cardsvc/dio/dio_events.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

class Rings : public ::testing::Test {
  protected:
    // Large (five slots of 32 rings of 256 entries): kept off the stack.
    std::unique_ptr<dio_event_tables> tables = std::make_unique<dio_event_tables>();
    dio_event_tables* t() { return tables.get(); }
};

TEST_F(Rings, ThreeHundredEventsKeepTheFirst256) {
    int pushed = 0, full = 0;
    for (int k = 0; k < 300; ++k) {
        int r = ring_push(t(), 2, 7);
        pushed += r == 0;
        full += r == RING_FULL;
    }
    EXPECT_EQ(pushed, 256);
    EXPECT_EQ(full, 44);
    // The neighbours are untouched.
    uint32_t value = 99;
    EXPECT_EQ(ring_pop(t(), 2, 6, &value), RING_EMPTY);
    EXPECT_EQ(ring_pop(t(), 1, 7, &value), RING_EMPTY);
    for (int k = 0; k < 256; ++k) {
        value = 0;
        ASSERT_EQ(ring_pop(t(), 2, 7, &value), 0) << k;
        ASSERT_EQ(value, 1u) << k;
    }
    EXPECT_EQ(ring_pop(t(), 2, 7, &value), RING_EMPTY);
    // Room again after the pops.
    EXPECT_EQ(ring_push(t(), 2, 7), 0);
}

TEST_F(Rings, IndicesWrapAndTakenEntriesAreFreed) {
    dio_event_ring& ring = t()->event_ring[0][31];
    uint32_t value = 0;
    // Three rounds of 200 carry both indices past the end several times.
    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < 200; ++k)
            ASSERT_EQ(ring_push(t(), 0, 31), 0);
        EXPECT_EQ(ring.pending, 200);
        for (int k = 0; k < 200; ++k) {
            ASSERT_EQ(ring_pop(t(), 0, 31, &value), 0);
            ASSERT_EQ(value, 1u);
        }
        EXPECT_EQ(ring.read_index, ring.write_index);
        EXPECT_EQ(ring.write_index, (200 * (round + 1)) % 256);
    }
    for (uint32_t entry : ring.entries)
        ASSERT_EQ(entry, 0u);
    // A full ring after wrapping still refuses the 257th.
    for (int k = 0; k < 256; ++k)
        ASSERT_EQ(ring_push(t(), 0, 31), 0);
    EXPECT_EQ(ring_push(t(), 0, 31), RING_FULL);
    EXPECT_EQ(ring.pending, 256);
}

TEST_F(Rings, OutOfRangeSlotsPositionsAndCountsAreRefused) {
    struct Case {
        int slot, position;
    };
    const Case cases[] = {{-1, 0}, {5, 0}, {0, -1}, {0, 32}, {4, 32}};
    uint32_t value = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(ring_push(t(), c.slot, c.position), PARAMETER_ERROR)
            << c.slot << "," << c.position;
        EXPECT_EQ(ring_pop(t(), c.slot, c.position, &value), PARAMETER_ERROR)
            << c.slot << "," << c.position;
    }
    EXPECT_EQ(ring_push(t(), 4, 31), 0);
    t()->event_ring[3][3].pending = -1;
    EXPECT_EQ(ring_pop(t(), 3, 3, &value), PARAMETER_ERROR);
}

TEST_F(Rings, PushAndPopOnTwoThreadsLoseNothing) {
    // The event thread pushes while the receive thread pops: every event is either taken
    // or still pending, never counted twice.
    constexpr int kEvents = 20000;
    int taken = 0, dropped = 0;
    std::thread pusher([&] {
        for (int k = 0; k < kEvents; ++k)
            dropped += ring_push(t(), 1, 1) == RING_FULL;
    });
    uint32_t value = 0;
    for (int k = 0; k < kEvents; ++k)
        if (ring_pop(t(), 1, 1, &value) == 0)
            taken += static_cast<int>(value);
    pusher.join();
    int left = 0;
    while (ring_pop(t(), 1, 1, &value) == 0)
        ++left;
    EXPECT_EQ(taken + left + dropped, kEvents);
}

TEST_F(Rings, ReleaseClosesTheNamedEventsItHolds) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    t()->event_handle[2][5] = h;
    t()->event_registered[2][5] = 1;
    release_dio_event_tables(t());
    EXPECT_EQ(t()->event_handle[2][5].load(), nullptr);
    EXPECT_EQ(t()->event_registered[2][5], 0);
    EXPECT_FALSE(CloseHandle(h)); // already closed
}

} // namespace
