// A card description as a byte image: how the setup tool hands a card to the stand-in
// kernel driver through the driver's service key, where the driver has no JSON reader.
//
// The image is "KRVCARD" and a version byte, then every field of the description in a
// fixed order, little-endian, byte by byte: the card's identity, its channels (all of a
// channel's records, whatever its type) and the raw chain words when it has them. Only
// the channels and raw words in use are written, so an image is a few hundred bytes to
// about 40 KiB.
#pragma once

#include "sim/models/chain.h"

#include <cstddef>
#include <cstdint>

namespace sim {

inline constexpr uint8_t kCardImageVersion = 1;
// The largest image: 32 channels with every record full and the whole raw chain.
inline constexpr size_t kCardImageMaxBytes = 64 * 1024;

// Bytes written, or 0 when `capacity` is too small.
size_t card_image_encode(const CardDescription& card, uint8_t* out, size_t capacity);

enum class CardImageResult : uint8_t {
    ok,
    bad_magic,   // not a card image, or one of another version
    truncated,   // the image ends inside a field
    bad_count,   // a channel, device, bank, body or raw word count beyond its table
    extra_bytes, // bytes after the last field
};

// Fills `out` from an image; on failure `out` is left cleared, no half-read card.
CardImageResult card_image_decode(const uint8_t* image, size_t size, CardDescription& out);

} // namespace sim
