// Register access to a card in the segment, as the card's bus interface answers it: the
// memory window holds the configuration block chain from offset 0 and the flash, DIO and
// SPI register blocks at their bases; the I/O window holds the UART blocks. A word or
// byte that no block answers reads 0 and ignores writes, as the card's decoder does; such
// accesses are counted in the card's `unanswered`.
//
// Callers hold the card's lock. SPI accesses also take the locks of the buses behind the
// controller and move those buses up to the access's time first, so that a chip sees
// every frame that has ended on its bus before the driver looks at it.
#pragma once

#include "sim/models/dio.h"
#include "sim/models/flash.h"
#include "sim/models/uart.h"
#include "sim/segment/segment.h"

#include <cstdint>

namespace sim {

// The card with the driver's index (1 to card_count), or null.
SegCard* segment_card(const Segment& seg, uint32_t index);
// The card's channel with that number, or null.
SegChannel* card_channel(SegCard& card, uint32_t number);
// The model of the card's first channel of a kind, or null.
FlashState* card_flash(const Segment& seg, SegCard& card);

// `words` 32-bit words from a 4-aligned offset, little-endian. The caller has checked that
// the span lies in the memory window.
void card_memory_read(const Segment& seg, SegCard& card, uint32_t offset, uint8_t* out,
                      uint32_t words, uint64_t now_us);
void card_memory_write(const Segment& seg, SegCard& card, uint32_t offset, const uint8_t* in,
                       uint32_t words, uint64_t now_us);
// Bytes of the I/O window; the span lies in the window.
void card_io_read(const Segment& seg, SegCard& card, uint32_t offset, uint8_t* out, uint32_t length,
                  uint64_t now_us);
void card_io_write(const Segment& seg, SegCard& card, uint32_t offset, const uint8_t* in,
                   uint32_t length, uint64_t now_us);

// Moves a bus up to now; the caller holds the bus's lock.
void bus_advance_locked(const Segment& seg, SegBus& bus, uint64_t now_us);
// Takes each bus's lock in turn and moves it up to now (the daemon's tick).
void segment_advance_buses(const Segment& seg, uint64_t now_us);

} // namespace sim
