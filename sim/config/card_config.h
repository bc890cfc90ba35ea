// Card descriptions in JSON (sim/cards/*.json), read into the freestanding description
// that the chain builder and the hardware models are made from.
#pragma once

#include "sim/models/chain.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Fills `out` from the JSON text of one card. Returns "" on success, otherwise one line
// naming the field and the problem, e.g. "channels[2].banks[0].width: expected 8, 16 or
// 32"; `out` is then not a usable card.
std::string load_card_description(const std::string& json_text, CardDescription& out);
std::string load_card_file(const std::string& path, CardDescription& out);

// The multi-I/O card a description may carry beside the I/O card ("multiio"): the PCI
// identity of its device and its ports in port order. Values left out of a port are not
// written to its device key, as a fresh install leaves them to the pages' defaults.
struct MultiIoPortDescription {
    bool serial = true;
    uint8_t interface_caps = 0;     // the serial port driver's capability byte
    uint8_t interface_mode = 0;     // its interface mode after a start
    uint32_t start_address = 0;     // "Start Address" / "End Address": 8 bytes from here
    uint32_t ext_start_address = 0; // 0: no extended range
    uint32_t irq = 0;
    std::optional<uint32_t> fifo_rx_max, fifo_tx_max, rx_fifo, tx_fifo, max_large_fifo;
    std::optional<uint8_t> port_sub_class, port_sub_class_other; // in the driver key
};

struct MultiIoCardDescription {
    uint16_t vendor = 0;
    uint16_t device = 0;
    uint32_t subsystem = 0;
    uint8_t revision = 0;
    std::optional<uint32_t> enable_aspm;
    std::vector<MultiIoPortDescription> ports;
};

// Reads the "multiio" part of a description; *present tells whether it has one. Returns ""
// or the field and its problem, as load_card_description.
std::string load_multiio_description(const std::string& json_text, MultiIoCardDescription& out,
                                     bool* present);
std::string load_multiio_file(const std::string& path, MultiIoCardDescription& out, bool* present);

} // namespace sim
