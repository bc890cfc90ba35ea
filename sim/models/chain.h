// The card description and the configuration block chain built from it.
//
// Card memory holds, from byte 0, a linked chain of blocks: the device information block
// (DIB), then one channel information block (CIB) per channel. Every block begins with an
// 8-byte header (ids or channel number and type, a variant or channel count, the block's
// length in 32-bit words, the byte offset of the next block, 0 at the end), followed by
// the body of its kind. A description may instead carry the chain as raw words, which is
// how broken chains are put on a card.
//
// The description also carries what each channel's hardware model is built from; the
// header fields of a channel (number, type, variant) are the ones in ChannelDesc, and the
// loader copies them into the model configurations.
#pragma once

#include "sim/models/dio.h"
#include "sim/models/flash.h"
#include "sim/models/uart.h"

#include <cstdint>
#include <type_traits>

namespace sim {

inline constexpr uint32_t kChainOffset = 0; // where discovery starts its walk
inline constexpr uint32_t kMaxChannels = 32;
inline constexpr uint32_t kChainMaxWords = 4096;
inline constexpr uint32_t kSpiMaxDevices = 16;
inline constexpr uint32_t kMaxBodyWords = 64;
inline constexpr uint32_t kDibInfoBytes = 16;
inline constexpr uint32_t kDibWords = 6;

enum ChannelType : uint8_t {
    channel_config = 0,
    channel_uart = 1,
    channel_dio = 2,
    channel_spi = 3,
};

struct ConfigChannelDesc {
    uint32_t register_base; // the flash register block
    uint32_t word12;
    uint8_t byte16;
    FlashConfig flash;
};

struct UartChannelDesc {
    uint32_t io_base; // 24 bits: the register block in I/O space
    uint8_t byte11;
    uint32_t word12;
    uint32_t word16;
    uint16_t value20;
    uint16_t value22;
    uint32_t clock_mantissa; // 24 bits; clock = mantissa * 10^exponent Hz
    uint8_t clock_exponent;
    UartConfig model; // option_bits also go into the block (bytes 28, 29)
};

struct DioChannelDesc {
    uint32_t register_base;
    uint32_t word12;
    bool flash_supported;
    uint8_t bank_flags[kDioMaxBanks]; // bits 2 and 3 of each descriptor's byte 1
    DioConfig model;                  // banks, bank_wide_direction, power-up values
};

struct SpiDeviceDesc {
    uint8_t type; // 3: CAN controller
    uint8_t param_lo;
    uint8_t param_hi;
    char name[8]; // not NUL-terminated
    // For the chip's model behind the descriptor: its oscillator and the CAN bus it is on.
    uint32_t osc_hz;
    uint8_t can_bus;
};

struct SpiChannelDesc {
    uint32_t register_base; // the SPI controller block
    uint32_t word12;
    uint32_t clock_mantissa;
    uint8_t clock_exponent;
    uint8_t device_count;
    SpiDeviceDesc devices[kSpiMaxDevices];
};

// Body of a channel of a type the card software does not know.
struct OtherChannelDesc {
    uint32_t body_words;
    uint32_t body[kMaxBodyWords];
};

struct ChannelDesc {
    uint8_t number;
    uint8_t type;
    uint8_t variant;
    uint8_t byte6;
    uint8_t byte7;
    ConfigChannelDesc config;
    UartChannelDesc uart;
    DioChannelDesc dio;
    SpiChannelDesc spi;
    OtherChannelDesc other;
};

struct CardDescription {
    uint8_t dib_id0;
    uint8_t dib_id1;
    uint8_t channel_count; // as announced in the DIB; need not match the chain
    uint8_t dib_info[kDibInfoBytes];
    uint32_t channel_total; // entries used in `channels`
    ChannelDesc channels[kMaxChannels];
    // When nonzero the chain is these words as they stand, and `channels` only describe
    // the hardware behind it.
    uint32_t raw_word_count;
    uint32_t raw_words[kChainMaxWords];
};
static_assert(std::is_trivially_copyable_v<CardDescription>);
static_assert(std::is_standard_layout_v<CardDescription>);

struct ChainImage {
    uint32_t word_count;
    uint32_t words[kChainMaxWords]; // the words of card memory from kChainOffset on
};
static_assert(std::is_trivially_copyable_v<ChainImage>);

enum class ChainResult : uint8_t {
    ok,
    too_many_channels,
    too_many_banks,
    too_many_devices,
    body_too_long,
    too_long, // the chain does not fit in kChainMaxWords
};

// Words of the block a channel gets, header included.
uint32_t chain_block_words(const ChannelDesc& ch);
ChainResult chain_build(const CardDescription& card, ChainImage& out);

// Clock fields hold mantissa * 10^exponent with a 24-bit mantissa; the smallest exponent
// that represents `hz` exactly. False when there is none.
bool clock_encode(uint32_t hz, uint32_t* mantissa, uint8_t* exponent);

} // namespace sim
