// Card descriptions in JSON (sim/cards/*.json), read into the freestanding description
// that the chain builder and the hardware models are made from.
#pragma once

#include "sim/models/chain.h"

#include <string>

namespace sim {

// Fills `out` from the JSON text of one card. Returns "" on success, otherwise one line
// naming the field and the problem, e.g. "channels[2].banks[0].width: expected 8, 16 or
// 32"; `out` is then not a usable card.
std::string load_card_description(const std::string& json_text, CardDescription& out);
std::string load_card_file(const std::string& path, CardDescription& out);

} // namespace sim
