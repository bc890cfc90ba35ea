// Each card's I/O bus device as Plug and Play has it while the daemon serves the card: the
// device tree (sim/pnp/bus_device.h) and the device's presence marker.
#pragma once

#include "sim/segment/segment.h"

#include <string>

namespace sim {

// Writes the bus device of every card of the segment; "" or the failing step.
std::string pnp_install_bus(const Segment& seg);
// The bus devices are no longer present; their keys stay, as Windows keeps them.
void pnp_remove_bus();

} // namespace sim
