// Reads a configuration block chain the way the card software's discovery walks it: a
// header word, then block_words - 1 more words, then on to next_offset until it is 0.
// Tests use it as the independent reader of what the chain builder wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace chainwalk {

struct Block {
    uint32_t offset;
    std::vector<uint8_t> bytes; // 4 * block_words bytes; only the header word for 0 or 1
    uint8_t b(size_t i) const { return i < bytes.size() ? bytes[i] : 0; }
    uint32_t u16(size_t i) const { return b(i) | b(i + 1) << 8; }
    uint32_t u24(size_t i) const { return u16(i) | b(i + 2) << 16; }
    uint32_t u32(size_t i) const { return u24(i) | uint32_t(b(i + 3)) << 24; }
    uint32_t words() const { return b(3); }
    uint32_t next() const { return words() < 2 ? 0 : u16(4); }
};

struct Walk {
    std::vector<Block> blocks; // DIB first
    bool looped = false;       // a next_offset led to a block already read
    bool out_of_memory = false;
};

// `memory` holds card memory from offset 0, one little-endian word per entry.
inline Walk walk(const std::vector<uint32_t>& memory) {
    Walk w;
    uint32_t at = 0;
    for (;;) {
        for (const Block& seen : w.blocks)
            if (seen.offset == at) {
                w.looped = true;
                return w;
            }
        Block blk{at, {}};
        auto word = [&](uint32_t k) {
            size_t i = at / 4 + k;
            if (i >= memory.size() || at % 4 != 0) {
                w.out_of_memory = true;
                return false;
            }
            for (int s = 0; s < 32; s += 8)
                blk.bytes.push_back(uint8_t(memory[i] >> s));
            return true;
        };
        if (!word(0))
            return w;
        for (uint32_t k = 1; k < blk.words(); ++k)
            if (!word(k))
                return w;
        w.blocks.push_back(blk);
        if (blk.next() == 0)
            return w;
        at = blk.next();
    }
}

inline uint32_t clock_hz(uint32_t mantissa, uint8_t exponent) {
    uint32_t p = 1;
    for (uint8_t i = 0; i < exponent; ++i)
        p *= 10;
    return p * mantissa;
}

} // namespace chainwalk
