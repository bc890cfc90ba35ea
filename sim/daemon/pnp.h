// What Plug and Play does on Windows when the card's bus enumerator reports its serial
// ports: the port devices under the enumerator's key of the device tree, each with its
// friendly name, location and port name, the serial device map, the port's claim in the
// COM name database and its DOS device name "COMn" leading to "\Device\KRVSerialN"
// (N counts the UART channels in card order and channel order), and the presence marker of
// the port devices. COM numbers are handed out from COM3 up (COM1 and COM2 are the
// machine's own ports), in card order and channel order, skipping numbers the database has
// given out; a port that has a number from an earlier start keeps it, as Windows keeps a
// device's port name. The device tree's part is written by sim/pnp/com_devices.h, which
// the Windows setup tool shares.
#pragma once

#include "sim/segment/segment.h"

#include <string>
#include <vector>

namespace sim {

struct PortDevice {
    uint32_t card;    // driver card index
    uint32_t channel; // channel number on the card
    uint32_t com;
    std::u16string instance; // subkey of the enumerator's device key
    std::u16string map_name; // value name in the serial device map
};

// Writes the device tree of the segment's UART channels; "" or the failing step.
std::string pnp_install(const Segment& seg, std::vector<PortDevice>* ports);
// The serial driver takes its ports out of the device map when they go, and the devices are
// no longer present; the device tree, the database claims and the DOS device names stay,
// as Windows keeps them.
void pnp_remove(const std::vector<PortDevice>& ports);

// The same for the multi-I/O cards of the descriptions (sim/daemon/pnp_multiio.cpp): their
// COM numbers follow those of the I/O cards' ports. The daemon loads the multi-I/O part of
// each card file, in the order of its cards, before it installs them.
std::string pnp_multiio_load(const std::string& path);
std::string pnp_install_multiio(const Segment& seg);
// The parallel port driver of a restarted port (or of a port of a restarted card) takes the
// port's new "PortName": its DOS device name and its device map entry follow.
void pnp_follow_multiio_restarts();
void pnp_remove_multiio();

} // namespace sim
