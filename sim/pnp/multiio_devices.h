// What Plug and Play writes for a multi-I/O card of the descriptions: the card's PCI device
// and the serial and parallel port devices its bus enumerator "KRVPCARD_ENUM" reports,
// each with its device key, resources, friendly name and a driver key of the Ports class
// naming the property page provider; the port's claim in the COM name database, and the
// parallel port driver's parameters key. What the port drivers keep (the device maps, the
// DOS device names "COMn" and "LPTn" leading to "\Device\KRVPSerialN" and
// "\Device\KRVPParallelN", the serial port's interface state) is the caller's: the virtual
// card daemon on Linux, the stand-in driver on Windows.
//
// COM numbers are handed out from COM3 up and LPT numbers from LPT1 up, in card order and
// port order, skipping the numbers taken; a port that has a name from an earlier start
// keeps it, as Windows keeps a device's port name.
#pragma once

#include "sim/config/card_config.h"
#include "sim/pnp/registry_text.h"

#include <set>
#include <vector>

namespace sim::pnp {

// A port written, for what its driver keeps.
struct MultiIoPort {
    WString id;           // instance id, the key under Enum
    WString name;         // "COMn" or "LPTn"
    bool serial;          //
    uint32_t driver_port; // the N of its device "\Device\KRVPSerialN" or "\Device\KRVPParallelN"
    WString target;       // that device
    uint8_t caps, mode;   // a serial port's interface capabilities and its mode after a start
};

struct PortNumbers {
    std::set<uint32_t> com, lpt;
    bool comdb = true;     // the COM name database is read and claimed from
    uint32_t cards = 0;    // multi-I/O cards written so far (their slots)
    uint32_t serial = 0;   // serial and parallel ports written so far
    uint32_t parallel = 0; //
};

// The numbers taken: the port names of the card's devices in the device tree (both bus
// enumerators), the LPT numbers of the parallel device map, and (with n->comdb) what the
// COM name database has given out. Returns "" or why the database could not be read; the
// device tree's and the map's numbers are in *n either way.
std::string taken_port_numbers(PortNumbers* n);

// Creates the parallel port driver's parameters key (its pages write there).
std::string create_parport_parameters();

// Writes the card (`source_index`: the index of the I/O card whose description carries it)
// and its ports; "" or the failing step. *devices: the instance ids written, the card's
// first; *ports: its ports.
std::string write_multiio_card(const MultiIoCardDescription& card, uint32_t source_index,
                               PortNumbers* n, std::vector<WString>* devices,
                               std::vector<MultiIoPort>* ports);

} // namespace sim::pnp
