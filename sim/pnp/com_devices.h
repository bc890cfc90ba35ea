// What Plug and Play writes for a serial port that a card's bus enumerator reports: the
// port device under "RARUZOVA_ENUM\RARUZOVA_COM" with its friendly name, location and port
// name, in the Ports class. Instances are "5&<card index, 8 hex digits>&0&PORT<channel, 4
// digits>": discovery groups the ports of one card by the name without its last 8
// characters, and takes the groups in the enumeration order (by name). The virtual card
// daemon writes them when it starts, the setup tool when it installs the cards.
#pragma once

#include "sim/pnp/registry_text.h"

namespace sim::pnp {

inline constexpr WCHAR kComEnumId[] = TEXT("RARUZOVA_ENUM\\RARUZOVA_COM");

WString com_instance(uint32_t card_index, uint32_t channel);
// The COM number an instance was given at an earlier start, or 0.
uint32_t stored_com(const WString& instance);
// Writes the port device of channel `channel` as "COM<com>"; "" or the failing step.
std::string write_com_device(const WString& instance, uint32_t channel, uint32_t com);

} // namespace sim::pnp
