// What Plug and Play writes for a card's I/O bus device: the device under the card's bus
// enumerator in the device tree, in the System class, with a driver key whose
// "EnumPropPages32" names the bus property sheet (buspages). Instance ids are
// "RARUZOVA_ENUM\IOBUS\5&<card index, 8 hex digits>&0". The virtual card daemon writes it
// when it starts, the setup tool when it installs the cards.
#pragma once

#include "sim/pnp/registry_text.h"

namespace sim::pnp {

inline constexpr WCHAR kBusEnumId[] = TEXT("RARUZOVA_ENUM\\IOBUS");

// Writes the bus device of the card; "" or the failing step. *instance_id: its id.
std::string write_bus_device(uint32_t card_index, WString* instance_id);

// The free driver key of a setup class that the class installer gives a new device: the
// lowest instance number without a key under the class, "{class}\NNNN" (4 digits); ""
// when none is free.
WString free_driver_key(const WCHAR* class_guid);

} // namespace sim::pnp
