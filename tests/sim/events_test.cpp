/*
 * Exercises a bounded queue of channel and event-bit headers. Each test gets a freshly initialised
 * queue, pushes headers and checks both the returned outcome and what later pops deliver. Headers
 * leave in the order they were raised. A pop from an empty queue gives zero in both fields, so a
 * push without event bits is refused to keep that answer unambiguous. The last test covers the
 * eight-byte form of a header on its own.
 */
#include "sim/models/events.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace sim;

class Events : public ::testing::Test {
  protected:
    void SetUp() override { event_queue_init(*q); }
    std::unique_ptr<EventQueue> q = std::make_unique<EventQueue>();
};

TEST_F(Events, EmptyQueueGivesTheAllZeroHeader) {
    EventHeader h = event_queue_pop(*q);
    EXPECT_EQ(h.channel, 0u);
    EXPECT_EQ(h.event, 0u);
}

TEST_F(Events, HeadersComeOutInTheOrderRaised) {
    EXPECT_EQ(event_queue_push(*q, 5, 0x9), EventPush::queued);
    EXPECT_EQ(event_queue_push(*q, 0, 0x1), EventPush::queued); // channel 0 with bits is real
    EXPECT_EQ(event_queue_push(*q, 5, 0x2), EventPush::queued);
    // The closing {0, 0} is the empty-queue answer, so the loop also proves that nothing extra was
    // queued.
    const EventHeader expected[] = {{5, 0x9}, {0, 0x1}, {5, 0x2}, {0, 0}};
    for (const EventHeader& e : expected) {
        EventHeader h = event_queue_pop(*q);
        EXPECT_EQ(h.channel, e.channel);
        EXPECT_EQ(h.event, e.event);
    }
}

TEST_F(Events, AHeaderWithoutEventBitsIsNotQueued) {
    EXPECT_EQ(event_queue_push(*q, 7, 0), EventPush::ignored);
    EXPECT_EQ(q->count, 0u);
}

TEST_F(Events, WrapsAroundTheRing) {
    // Each push is popped at once, so the queue holds one entry at most while its position passes
    // the end of the ring three times.
    for (uint32_t round = 0; round < 3; ++round)
        for (uint32_t i = 1; i <= kEventQueueCapacity; ++i) {
            ASSERT_EQ(event_queue_push(*q, 1, i), EventPush::queued);
            ASSERT_EQ(event_queue_pop(*q).event, i);
        }
    EXPECT_EQ(event_queue_pop(*q).event, 0u);
}

TEST_F(Events, AFullQueueFoldsIntoTheNewestHeaderOfTheChannel) {
    // One header short of two free slots would break the test: the next two pushes must fill the
    // queue exactly, leaving channel 2 second to last and channel 1 last.
    for (uint32_t i = 0; i < kEventQueueCapacity - 2; ++i)
        event_queue_push(*q, 1, 0x1);
    event_queue_push(*q, 2, 0x10);
    event_queue_push(*q, 1, 0x2); // the newest header of channel 1: the last slot
    ASSERT_EQ(q->count, kEventQueueCapacity);

    // With no slot left, new bits are ORed into the channel's newest header: 0x2 with 0x4 gives
    // 0x6, and 0x10 with 0x20 gives 0x30. Channel 3 has no header to fold into, so its event is
    // lost and counted.
    EXPECT_EQ(event_queue_push(*q, 1, 0x4), EventPush::merged);
    EXPECT_EQ(event_queue_push(*q, 2, 0x20), EventPush::merged);
    EXPECT_EQ(event_queue_push(*q, 3, 0x1), EventPush::dropped);
    EXPECT_EQ(q->merged, 2u);
    EXPECT_EQ(q->dropped, 1u);

    for (uint32_t i = 0; i < kEventQueueCapacity - 2; ++i)
        ASSERT_EQ(event_queue_pop(*q).event, 0x1u);
    EventHeader h = event_queue_pop(*q);
    EXPECT_EQ(h.channel, 2u);
    EXPECT_EQ(h.event, 0x30u);
    h = event_queue_pop(*q);
    EXPECT_EQ(h.channel, 1u);
    EXPECT_EQ(h.event, 0x6u);
    EXPECT_EQ(event_queue_pop(*q).event, 0u);
}

TEST_F(Events, ClearEmptiesTheQueue) {
    event_queue_push(*q, 1, 1);
    event_queue_push(*q, 2, 1);
    event_queue_clear(*q);
    EXPECT_EQ(event_queue_pop(*q).event, 0u);
    EXPECT_EQ(event_queue_push(*q, 3, 4), EventPush::queued);
    EXPECT_EQ(event_queue_pop(*q).channel, 3u);
}

TEST(EventHeaderEncoding, IsLittleEndianChannelThenEvent) {
    uint8_t out[8];
    event_header_encode(EventHeader{0x105, 0x80000009}, out);
    const uint8_t expected[8] = {0x05, 0x01, 0, 0, 0x09, 0, 0, 0x80};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(out[i], expected[i]) << i;
}

} // namespace
