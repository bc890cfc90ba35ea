#include "windows/krvioctl/card_store_access.h"

namespace krv {

Card* find_card(Store& store, uint32_t index) {
    if (index < 1 || index > store.card_count)
        return nullptr;
    return &store.cards[index - 1];
}

Channel* card_channel(Card& card, uint32_t number) {
    for (uint32_t c = 0; c < card.channel_total; ++c)
        if (card.channels[c].number == number)
            return &card.channels[c];
    return nullptr;
}

void advance_bus(Bus& bus, uint64_t now_us) {
    size_t n =
        bus.bus.node_count < sim::kCanBusMaxNodes ? bus.bus.node_count : sim::kCanBusMaxNodes;
    sim::can_bus_advance(bus.bus, bus.chips, n, now_us);
}

void advance_buses(Store& store, uint32_t mask, uint64_t now_us) {
    for (uint32_t b = 0; b < store.bus_count; ++b)
        if (mask & (1u << b))
            advance_bus(store.buses[b], now_us);
}

} // namespace krv
