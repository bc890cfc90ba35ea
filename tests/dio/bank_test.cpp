// The bit and bank arithmetic every DIO command is built on, and the settings block a flash
// save writes.
#include "cardsvc/dio/bank.h"
#include "cardsvc/dio/dio_commands.h"
#include "protocol/ipc_packet.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

namespace {

// Positions not listed stay 0, since the array is value-initialized. Values go in as raw bytes, so
// a test can store 2 or 0xFF, which unpack_bits never yields for the words tested below.
bit_array bits_at(std::initializer_list<std::pair<int, uint8_t>> set) {
    bit_array a{};
    for (auto [i, v] : set)
        a.bits[i] = v;
    return a;
}

// The channel record carries locks: it lives where it is made.
std::unique_ptr<dio_channel> channel_with(std::initializer_list<int> widths) {
    auto dio = std::make_unique<dio_channel>();
    dio->bank_count = static_cast<int>(widths.size());
    int b = 0;
    for (int w : widths) {
        // Only the first two descriptor bytes carry something here: the width and the bank type.
        // bank_count is set before this loop, and banks are filled in ascending order from 0.
        const uint8_t descriptor[4] = {static_cast<uint8_t>(w), DIO_BANK_DIO, 0, 0};
        dio_set_bank_width(dio.get(), b++, descriptor);
    }
    return dio;
}

TEST(BitArray, PackTakesBytesAsSignedNumbers) {
    struct Case {
        const char* what;
        bit_array array;
        uint32_t word;
    };
    // Each byte acts as a signed value moved up to its position: 2 at position 5 is 2 << 5 = 0x40,
    // 3 at position 4 is 0x30, and 0xFF at 28 is -1 << 28 = 0xF0000000. A byte other than 0 or 1
    // therefore reaches into neighbouring positions.
    const Case cases[] = {
        {"all zero", bit_array{}, 0},
        {"ones give their bits", bits_at({{0, 1}, {7, 1}, {31, 1}}), 0x80000081u},
        {"a 2 at position 5 sets bit 6", bits_at({{5, 2}}), 0x40u},
        {"a 3 at position 4 sets bits 4 and 5", bits_at({{4, 3}}), 0x30u},
        {"0xFF is -1: every bit from its position up", bits_at({{28, 0xFF}}), 0xF0000000u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pack_bits(c.array), c.word) << c.what;
}

TEST(BitArray, UnpackGivesOneBitPerByteAndRoundTrips) {
    for (uint32_t word : {0u, 1u, 0x80000000u, 0xA5A5A5A5u, 0xFFFFFFFFu}) {
        bit_array a = unpack_bits(word);
        for (int i = 0; i < 32; ++i)
            ASSERT_EQ(a.bits[i], (word >> i) & 1u) << std::hex << word << " bit " << i;
        // The round trip is exact because each unpacked byte is 0 or 1, so none spills past its
        // own position.
        EXPECT_EQ(pack_bits(a), word);
    }
}

TEST(BankGeometry, StartsWidthsAndPositions) {
    auto dio = channel_with({8, 8, 16});
    EXPECT_EQ(dio->io_count, 32);
    struct Case {
        int bank, start, width;
    };
    // A bank the channel does not have starts after the last bank and has no IOs.
    const Case cases[] = {{0, 0, 8}, {1, 8, 8}, {2, 16, 16}, {3, 32, 0}, {-1, 32, 0}, {40, 32, 0}};
    // The pair (32, 0) for a missing bank is what the merge and extract tests below feed in as
    // their width 0 cases.
    for (const Case& c : cases) {
        EXPECT_EQ(bank_start(dio.get(), c.bank), c.start) << "bank " << c.bank;
        EXPECT_EQ(bank_width_of(dio.get(), c.bank), c.width) << "bank " << c.bank;
    }
    // Bank 2 starts at 8 + 8 = 16, so its IO 3, counted from 0, sits at 19.
    EXPECT_EQ(io_position(dio.get(), 2, 3), 19);
}

TEST(BankGeometry, MergeReplacesOnlyTheBank) {
    // Ones in bits 4-7 and 16-31 make a stray write outside the merged bank show up as a changed
    // bit.
    const bit_array read = unpack_bits(0xFFFF00F0u);
    struct Case {
        const char* what;
        int start, width;
        uint32_t value, expected;
    };
    // For bank 1, 0x0F moves to 0x0F00 and replaces bits 8-15, while 0xFFFF above and 0xF0 below
    // stay.
    const Case cases[] = {
        {"bank 1 of 8+8, value 0x0F: bits 8-11 set, 12-15 cleared", 8, 8, 0x0F, 0xFFFF0FF0u},
        {"bank 2 of 8+8+16, value 1 sets position 16 only", 16, 16, 0x1, 0x000100F0u},
        {"value bits beyond the width are ignored", 0, 8, 0xFFFFFF0F, 0xFFFF000Fu},
        {"width 0 leaves the register as read", 32, 0, 0xFFFFFFFF, 0xFFFF00F0u},
        {"a whole-register bank", 0, 32, 0x12345678, 0x12345678u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pack_bits(merge_bank_bits(read, c.start, c.width, c.value)), c.expected)
            << c.what;
}

TEST(BankGeometry, ExtractShiftsAndMasks) {
    struct Case {
        const char* what;
        uint32_t word;
        int start, width;
        uint32_t expected;
    };
    // The shift copies bit 31 downwards, so 0xBEEF0000 >> 16 gives 0xFFFFBEEF and the 16-bit mask
    // must cut it to 0xBEEF. Width 32 has no such mask, which leaves the copies visible in the
    // last case.
    const Case cases[] = {
        {"bank 1 of 8+8", 0x0000AB00u, 8, 8, 0xABu},
        {"bank 2 of 8+8+16", 0xBEEF0000u, 16, 16, 0xBEEFu},
        {"width 32 masks nothing", 0x80000001u, 0, 32, 0x80000001u},
        {"width 0 reads 0", 0xFFFFFFFFu, 32, 0, 0u},
        {"arithmetic shift repeats bit 31 above it", 0x80000000u, 16, 32, 0xFFFF8000u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bank_extract(c.word, c.start, c.width), c.expected) << c.what;
}

TEST(IoState, OutputsFromOutputStateInputsFromInputState) {
    const bit_array image = bits_at({{3, 1}});
    const bit_array output = unpack_bits(0x0000000Au); // positions 1 and 3
    const bit_array input = unpack_bits(0x00000005u);  // positions 0 and 2
    // Position 3 is an output in the image: its driven level counts, not what the input
    // stage sees; the others are inputs.
    EXPECT_EQ(io_state(image, output, input, 3), 1);
    // Position 1 is driven high in the output word but is an input in the image, so the input
    // word's 0 wins.
    EXPECT_EQ(io_state(image, output, input, 1), 0);
    EXPECT_EQ(io_state(image, output, input, 2), 1);
}

TEST(OutputMask, OnlyTheBanksOutputs) {
    // Bank 0 has outputs on positions 0-3 only, bank 1 on all eight, bank 2 on none, so its mask
    // is 0.
    const bit_array direction = unpack_bits(0x0000FF0Fu);
    EXPECT_EQ(output_write_mask(direction, 8, 8), 0x0000FF00u);
    EXPECT_EQ(output_write_mask(direction, 0, 8), 0x0000000Fu);
    EXPECT_EQ(output_write_mask(direction, 16, 16), 0u);
}

TEST(FlashBlock, ImageInitStateAndFirstIoOfEachBank) {
    auto dio = channel_with({8, 8, 16});
    dio->direction_image = unpack_bits(0x00010100u); // positions 8 and 16: outputs
    uint8_t block[kDioFlashBlockBytes];
    // The filler makes any byte the builder leaves unwritten fail the zero check at the end.
    std::fill(block, block + sizeof block, 0xEE);
    build_dio_flash_block(dio.get(), unpack_bits(0x00000F00u), block);
    EXPECT_EQ(get_u32_le(block), 0x00010100u);
    EXPECT_EQ(get_u32_le(block + 4), 0x00000F00u);
    // From byte 8 on, each bank has one 32-bit word holding the direction of its first IO:
    // position 0 is an input, positions 8 and 16 are outputs.
    EXPECT_EQ(get_u32_le(block + 8), 0u);
    EXPECT_EQ(get_u32_le(block + 12), 1u);
    EXPECT_EQ(get_u32_le(block + 16), 1u);
    for (size_t i = 20; i < sizeof block; ++i)
        ASSERT_EQ(block[i], 0) << "byte " << i;
}

} // namespace
