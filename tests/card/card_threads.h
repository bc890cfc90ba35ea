// The threads discovery starts — each card's event thread, each SPI channel's CAN receive
// and send threads — make driver requests of their own and take frames from the chips.
// Tests that count or fail the requests of one handler, or fetch frames themselves, stop
// them after discovery.
#pragma once

#include "cardsvc/can/can_threads.h"
#include "cardsvc/card/irq_thread.h"
#include "cardsvc/card/objects.h"
#include "cardsvc/card/service_ctrl_obj.h"

inline void stop_card_threads(SERVICE_CTRL_OBJ* ctrl) {
    for (Card_OBJ* card = ctrl->card_head; card; card = card->next) {
        CloseIRQThd(card);
        for (Chl_OBJ* c = card->channel_head; c; c = c->next)
            if (SPI_OBJ* s = as_spi(c)) {
                CloseCANRecvThd(s);
                CloseCANSendThd(s);
            }
    }
}
