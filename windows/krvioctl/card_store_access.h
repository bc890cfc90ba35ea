// What the driver's requests and the control interface share: a card and a channel by
// their numbers, the CAN buses moved up to an access's time, and the model states of the
// store's channels as the card window decoding (card_window.h) reaches them.
#pragma once

#include "sim/models/le.h"
#include "windows/krvioctl/card_store.h"

namespace krv {

Card* find_card(Store& store, uint32_t index);
Channel* card_channel(Card& card, uint32_t number);

// The chips' buses move up to the access's time first, so a chip sees every frame that
// has ended on its bus before the driver looks at it.
void advance_bus(Bus& bus, uint64_t now_us);
// The buses of `mask`, bit b for store.buses[b].
void advance_buses(Store& store, uint32_t mask, uint64_t now_us);

// The model states of the store's channels, by their pointers.
struct StoreAccess {
    Store& store;

    const uint32_t* chain(Card& card) const { return card.chain; }
    sim::FlashState* flash(Channel& ch) const { return static_cast<sim::FlashState*>(ch.state); }
    sim::DioState* dio(Channel& ch) const { return static_cast<sim::DioState*>(ch.state); }
    sim::UartState* uart(Channel& ch) const { return static_cast<sim::UartState*>(ch.state); }
    bool spi_word(Channel& ch, uint32_t rel, uint8_t* word, bool write, uint64_t now_us) const {
        auto& s = *static_cast<Spi*>(ch.state);
        advance_buses(store, s.bus_mask, now_us);
        if (!write) {
            if (sim::spi_read(s.controller, rel, word, 4, now_us) == sim::RegStatus::ok)
                return true;
            sim::store_le(word, 0);
            return false;
        }
        return sim::spi_write(s.controller, s.chips, sim::kSpiMaxDevices, rel, word, 4, now_us) ==
               sim::RegStatus::ok;
    }
};

} // namespace krv
