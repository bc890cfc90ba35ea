// What Plug and Play does on Windows for each card's I/O bus device: the device under the
// card's bus enumerator in the device tree, in the System class, with a driver key whose
// "EnumPropPages32" names the bus property sheet (buspages), and its presence marker.
// Instance ids are "RARUZOVA_ENUM\IOBUS\5&<card index, 8 hex digits>&0".
#pragma once

#include "sim/segment/segment.h"

#include <string>

namespace sim {

// Writes the bus device of every card of the segment; "" or the failing step.
std::string pnp_install_bus(const Segment& seg);
// The bus devices are no longer present; their keys stay, as Windows keeps them.
void pnp_remove_bus();

} // namespace sim
