// Lists, lookups with use references, bounded walks and the close wait.
#include "cardsvc/card/objects.h"

#include "card_fixture.h"

#include <atomic>
#include <thread>

namespace {

using testsupport::wait_until;

// Links hand-made cards and channels into the model, so that a test can choose indices, announced
// counts and chain lengths on its own, even a count that disagrees with the chain.
class Objects : public CardModel {
  protected:
    Card_OBJ* listed_card(int index, int channel_count) {
        Card_OBJ* card = create_card_obj();
        card->card_index = index;
        card->channel_count = channel_count;
        // Marks the index as taken in the pool, as the card is listed under it by hand here.
        ctrl->card_index_pool[index] = 1;
        append_card(card);
        return card;
    }
    // Leaves channel_count alone, which is how a test gets a chain longer than the card announces.
    Chl_OBJ* add_channel(Card_OBJ* card, int number, int type = CHANNEL_CONFIG) {
        Chl_OBJ* channel = create_channel_obj(type);
        channel->channel_number = number;
        append_channel(card, channel);
        return channel;
    }
    // Follows the next links to the end without regard to channel_count, so it also shows channels
    // that find_channel() does not reach.
    std::vector<int> chain_order(Card_OBJ* card) {
        std::vector<int> order;
        for (Chl_OBJ* c = card->channel_head; c; c = c->next)
            order.push_back(c->channel_number);
        return order;
    }
};

TEST_F(Objects, CardLookupFindsOnlyListedIndices) {
    listed_card(1, 0);
    listed_card(2, 0);
    Card_OBJ* building = create_card_obj(); // carries -1 until it is listed
    EXPECT_EQ(building->card_index, -1);
    EXPECT_EQ(find_card(-1), nullptr);
    EXPECT_EQ(find_card(3), nullptr);
    Card_OBJ* second = find_card(2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->card_index, 2);
    EXPECT_EQ(release_card(second), 0);
    EXPECT_EQ(release_card(nullptr), CARD_NOT_FOUND);
    // This card was not appended to the list, so the test frees it itself.
    destroy_card_obj(building);
}

TEST_F(Objects, ChannelWalksAreBoundedByTheAnnouncedCount) {
    // No further links are followed on a card that announces no channels.
    Card_OBJ* none = listed_card(1, 0);
    add_channel(none, 0);
    add_channel(none, 1);
    // The head is found although the count is 0, because the count limits the links followed and
    // not the channels looked at. A count of n therefore reaches n + 1 channels.
    Chl_OBJ* head = find_channel(none, 0);
    ASSERT_NE(head, nullptr);
    release_channel(head, none);
    EXPECT_EQ(find_channel(none, 1), nullptr);

    // Two announced, four in the chain: all four are linked in order, three are reachable,
    // and a fifth goes between the third and the fourth.
    Card_OBJ* card = listed_card(2, 2);
    for (int n : {10, 11, 12, 13})
        add_channel(card, n);
    EXPECT_EQ(chain_order(card), (std::vector<int>{10, 11, 12, 13}));
    // With a count of 2 the walk sees the head, 10, and follows two links to 11 and 12; 13 lies
    // one link too far.
    for (int n : {10, 11, 12}) {
        Chl_OBJ* c = find_channel(card, n);
        ASSERT_NE(c, nullptr) << n;
        release_channel(c, card);
    }
    EXPECT_EQ(find_channel(card, 13), nullptr);
    // Appending walks under the same limit: it stops at 12 and links the new channel there, ahead
    // of 13.
    add_channel(card, 14);
    EXPECT_EQ(chain_order(card), (std::vector<int>{10, 11, 12, 14, 13}));
    EXPECT_EQ(find_channel(nullptr, 10), nullptr);
    EXPECT_EQ(release_channel(nullptr, card), CHANNEL_NOT_FOUND);
    EXPECT_EQ(remove_channel(card, 99), CHANNEL_NOT_FOUND);
    // Removing the head has to move channel_head on to 11, which chain_order() then starts from.
    EXPECT_EQ(remove_channel(card, 10), 0);
    EXPECT_EQ(chain_order(card), (std::vector<int>{11, 12, 14, 13}));
}

TEST_F(Objects, UsesAreCountedAcrossThreads) {
    Card_OBJ* card = listed_card(7, 0);
    Card_OBJ* a = nullptr;
    Card_OBJ* b = nullptr;
    // The uses belong to the card and not to the thread that took them: both threads have ended by
    // the time the main thread gives the uses back.
    std::thread ta([&] { a = find_card(7); });
    std::thread tb([&] { b = find_card(7); });
    ta.join();
    tb.join();
    ASSERT_EQ(a, card);
    ASSERT_EQ(b, card);
    EXPECT_EQ(card->use_count, 2);
    EXPECT_EQ(card->use_state, USE_BUSY);
    release_card(a);
    EXPECT_EQ(card->use_state, USE_BUSY);
    release_card(b);
    EXPECT_EQ(card->use_count, 0);
    EXPECT_EQ(card->use_state, USE_IDLE);
    // A give-back too many leaves the count at zero.
    release_card(card);
    EXPECT_EQ(card->use_count, 0);
}

TEST_F(Objects, CloseWaitsForTheLastUseAndHidesTheObject) {
    Card_OBJ* card = listed_card(1, 1);
    Chl_OBJ* channel = add_channel(card, 0);
    // This use is what keeps obj_close_wait() waiting in the other thread until release_channel()
    // below.
    Chl_OBJ* held = find_channel(card, 0);
    ASSERT_EQ(held, channel);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        obj_close_wait(&channel->node_lock, &channel->use_state, &channel->use_count, nullptr);
        closed = true;
    });
    ASSERT_TRUE(wait_until([&] {
        // The state is read under the same node_lock that obj_close_wait() is given, as the
        // closing thread is running at this moment.
        EnterCriticalSection(&channel->node_lock);
        bool closing = channel->use_state == USE_CLOSING;
        LeaveCriticalSection(&channel->node_lock);
        return closing;
    }));
    // A lookup while the channel is being released does not find it.
    EXPECT_EQ(find_channel(card, 0), nullptr);
    // Still open although the state already says closing: new lookups are refused first, and the
    // wait ends only with the last use.
    EXPECT_FALSE(closed.load());
    release_channel(held, card);
    EXPECT_TRUE(wait_until([&] { return closed.load(); }));
    closer.join();
    EXPECT_EQ(channel->use_state, USE_CLOSED);
    EXPECT_EQ(find_channel(card, 0), nullptr);
}

TEST_F(Objects, NewRecordsStartWithTheirInitialValues) {
    Chl_OBJ* uart = create_channel_obj(CHANNEL_UART);
    EXPECT_EQ(uart->uart.settings.uart_baud_code, 12);
    EXPECT_EQ(uart->channel_number, -1);
    EXPECT_EQ(uart->variant, -1);
    EXPECT_STREQ(uart->obj_header.obj_name, "Chl_OBJ");
    EXPECT_EQ(as_spi(uart), nullptr);
    Chl_OBJ* spi_channel = create_channel_obj(CHANNEL_SPI);
    SPI_OBJ* spi = as_spi(spi_channel);
    ASSERT_NE(spi, nullptr);
    EXPECT_EQ(spi->spi_channel_no, -1);
    EXPECT_EQ(spi->device_table[15].device_type, -1);
    EXPECT_NE(spi->can_recv_thd.exit_hd, nullptr);
    // A wait of 0 ms that times out shows that the exit event starts unsignalled; a thread waiting
    // on a signalled one would be told to leave at once.
    EXPECT_EQ(WaitForSingleObject(spi->can_send_thd.exit_hd, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    Device_CAN_OBJ* can = create_can_device_obj();
    EXPECT_EQ(can->can_baud_code, 9);
    EXPECT_EQ(can->can_bit_rate, 100000);
    EXPECT_EQ(can->osc_hz, 20000000);
    EXPECT_STREQ(can->dev.obj_header.obj_name, "SPI_Device_OBJ");
    // From here on the SPI channel owns the device, so the test must not free it separately.
    append_device(spi, &can->dev);
    destroy_channel_obj(spi_channel); // frees its devices too
    destroy_channel_obj(uart);
    Card_OBJ* card = create_card_obj();
    EXPECT_EQ(WaitForSingleObject(card->exit_hd, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    destroy_card_obj(card);
}

} // namespace
