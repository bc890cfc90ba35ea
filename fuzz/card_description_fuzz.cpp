// The card description loader with any text: it names what is wrong or fills the
// description, and a description it accepts builds a block chain.
#include "sim/config/card_config.h"
#include "sim/models/chain.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto card = std::make_unique<sim::CardDescription>();
    *card = sim::CardDescription{};
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!sim::load_card_description(text, *card).empty())
        return 0;
    // An accepted description never holds more channels than it has room for, and the
    // chain built from it stays inside its image.
    if (card->channel_total > sim::kMaxChannels)
        std::abort();
    static auto chain = std::make_unique<sim::ChainImage>();
    if (sim::chain_build(*card, *chain) == sim::ChainResult::ok &&
        chain->word_count > sim::kChainMaxWords)
        std::abort();
    return 0;
}
