/*
 * Writes a bus device for each card of the segment and marks it present, and takes the marks away
 * again. Removal goes by the enumerator's id prefix, so it needs no list from the installation.
 */
#include "sim/daemon/pnp_bus.h"

#include "platform/src/devices/device_tree.h"
#include "sim/pnp/bus_device.h"

namespace sim {

std::string pnp_install_bus(const Segment& seg) {
    const SegHeader& h = seg.header();
    std::string error;
    for (uint32_t i = 0; i < h.card_count && error.empty(); ++i) {
        pnp::WString id;
        error = pnp::write_bus_device(h.cards[i].index, &id);
        if (error.empty())
            winsim::set_device_present(id, true);
    }
    // Cards before the failing one are already marked present: if card 1 fails, card 0's mark is
    // withdrawn here.
    if (!error.empty())
        pnp_remove_bus();
    return error;
}

void pnp_remove_bus() {
    const std::u16string prefix = std::u16string(pnp::kBusEnumId) + u"\\";
    for (const std::u16string& id : winsim::present_devices())
        if (id.size() > prefix.size() && id.compare(0, prefix.size(), prefix) == 0)
            winsim::set_device_present(id, false);
}

} // namespace sim
