// The card event thread: one per listed card, fetching the card's event headers from the
// driver every 10 ms and handing the events of DIO channels on.
#pragma once

#include "cardsvc/card/objects.h"

#include <cstdint>

constexpr DWORD kIrqPollMs = 10;

int CreateIRQThd(Card_OBJ* card);
int CloseIRQThd(Card_OBJ* card);
DWORD WINAPI _card_irq_thd(LPVOID param);

// Delivers the event bits of one DIO channel to the clients that asked for them.
void dio_deliver_events(Card_OBJ* card, Chl_OBJ* channel, uint32_t event_word);
