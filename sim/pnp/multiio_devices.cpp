/*
 * Writes the registry entries of multi-I/O cards and hands out their port numbers. A caller runs
 * taken_port_numbers first to fill a PortNumbers, then passes that same object to
 * write_multiio_card for each card; without the first step a new port could get a number already
 * in use. The card and, through write_port, its ports go through write_device, which hands back
 * the open "Device Parameters" key for the remaining values. The counters in PortNumbers run on
 * across cards, so the order of calls decides slots and driver device numbers.
 */
#include "sim/pnp/multiio_devices.h"

#include "sim/pnp/bus_device.h"

namespace sim::pnp {
namespace {

constexpr WCHAR kPortsClassGuid[] = TEXT("{4D36E978-E325-11CE-BFC1-08002BE10318}");
constexpr WCHAR kEnumRoot[] = TEXT("SYSTEM\\CurrentControlSet\\Enum\\");
constexpr WCHAR kParallelMap[] = TEXT("HARDWARE\\DEVICEMAP\\PARALLEL PORTS");
constexpr WCHAR kParportParameters[] =
    TEXT("SYSTEM\\CurrentControlSet\\Services\\Parport\\Parameters");
constexpr WCHAR kCardDescription[] = TEXT("KARVO PCIe Multi-I/O Card");
constexpr WCHAR kSerialDescription[] = TEXT("KARVO COM Port");
constexpr WCHAR kParallelDescription[] = TEXT("KARVO ECP Printer Port");
constexpr WCHAR kSerialTarget[] = TEXT("\\Device\\KRVPSerial");
constexpr WCHAR kParallelTarget[] = TEXT("\\Device\\KRVPParallel");
constexpr uint32_t kFirstCom = 3;
constexpr uint32_t kFirstLpt = 1;

// Values the installer writes once; what the pages changed since is kept.
LSTATUS set_dword_once(HKEY key, const WCHAR* name, const std::optional<uint32_t>& value) {
    // The query passes no buffers and so tests only whether the value exists, whatever its type or
    // content. A description without the value counts as success.
    if (!value || RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
        return ERROR_SUCCESS;
    return set_dword(key, name, *value);
}

// What write_device needs for a card or a port alike. The id also supplies the hardware id, so it
// must contain a backslash before its instance part.
struct Device {
    WString id;       // instance id, the key under Enum
    WString desc;     // device description
    WString provider; // EnumPropPages32
};

// The device's key under Enum with its registry properties and a driver key of the Ports
// class that names its page provider.
std::string write_device(const Device& d, const WString& friendly,
                         const MultiIoPortDescription* port, HKEY* params) {
    // On success *params is an open handle that the caller must close; on failure there is none
    // left to close. port is null for the card itself, which has no port subclass values.
    HKEY dev = nullptr;
    const WString path = kEnumRoot + d.id;
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &dev, nullptr);
    if (r != ERROR_SUCCESS)
        return failed("creating", path, r);
    // Drops the last component: "KRVPCARD_ENUM\X\Y" becomes "KRVPCARD_ENUM\X".
    WString hardware_id = d.id.substr(0, d.id.rfind('\\'));
    // This null ends the id and the one behind c_str() ends the list. size() counts only the
    // first, hence the + 1 in the byte count below.
    hardware_id.push_back(0);
    WString driver;
    // A driver key from an earlier start is kept, so that repeated starts do not use up class
    // keys.
    if (!read_sz(dev, TEXT("Driver"), &driver) || driver.empty())
        driver = free_driver_key(kPortsClassGuid);
    if (driver.empty()) {
        RegCloseKey(dev);
        return "finding a free driver key of the Ports class failed";
    }
    if ((r = set_sz(dev, TEXT("DeviceDesc"), d.desc)) != ERROR_SUCCESS ||
        (r = set_sz(dev, TEXT("FriendlyName"), friendly)) != ERROR_SUCCESS ||
        (r = set_sz(dev, TEXT("Class"), TEXT("Ports"))) != ERROR_SUCCESS ||
        (r = set_sz(dev, TEXT("ClassGUID"), kPortsClassGuid)) != ERROR_SUCCESS ||
        (r = set_sz(dev, TEXT("Driver"), driver)) != ERROR_SUCCESS ||
        (r = RegSetValueExW(dev, TEXT("HardwareID"), 0, REG_MULTI_SZ,
                            reinterpret_cast<const BYTE*>(hardware_id.c_str()),
                            static_cast<DWORD>((hardware_id.size() + 1) * sizeof(WCHAR)))) !=
            ERROR_SUCCESS) {
        RegCloseKey(dev);
        return failed("writing the values of", d.id, r);
    }
    r = RegCreateKeyExW(dev, TEXT("Device Parameters"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        params, nullptr);
    RegCloseKey(dev);
    if (r != ERROR_SUCCESS)
        return failed("creating the device key of", d.id, r);

    HKEY drv = nullptr;
    const WString drv_path = TEXT("SYSTEM\\CurrentControlSet\\Control\\Class\\") + driver;
    r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, drv_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &drv, nullptr);
    if (r == ERROR_SUCCESS) {
        r = set_sz(drv, TEXT("EnumPropPages32"), d.provider);
        // The subclass values are single bytes of REG_BINARY, written only where the description
        // has them. A value left from an earlier start is not removed.
        if (r == ERROR_SUCCESS && port && port->port_sub_class)
            r = RegSetValueExW(drv, TEXT("PortSubClass"), 0, REG_BINARY, &*port->port_sub_class, 1);
        if (r == ERROR_SUCCESS && port && port->port_sub_class_other)
            r = RegSetValueExW(drv, TEXT("PortSubClassOther"), 0, REG_BINARY,
                               &*port->port_sub_class_other, 1);
        RegCloseKey(drv);
    }
    if (r != ERROR_SUCCESS) {
        // The caller closes params only after success, so this path has to do it.
        RegCloseKey(*params);
        return failed("writing the driver key of", d.id, r);
    }
    return "";
}

// The port name a device was given at an earlier start, or "".
WString stored_name(const WString& id) {
    HKEY params = nullptr;
    const WString path = kEnumRoot + id + TEXT("\\Device Parameters");
    WString name;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &params) ==
        ERROR_SUCCESS) {
        read_sz(params, TEXT("PortName"), &name);
        RegCloseKey(params);
    }
    return name;
}

// The port names of the devices `depth` levels below an enumerator's key of Enum.
void stored_names(const WString& path, int depth, PortNumbers* n) {
    // An enumerator key that cannot be opened adds no names, as on a first start. At depth 1 the
    // subkeys are the instances themselves; at depth 2 a device level lies between.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kEnumRoot + path).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // Set again in each round, because the call replaces it with the length of the name found.
        DWORD len = 256;
        if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        const WString sub = path + TEXT("\\") + name;
        if (depth > 1) {
            stored_names(sub, depth - 1, n);
            continue;
        }
        const WString port = stored_name(sub);
        // A name matches at most one of the two prefixes, and the 0 for no match is never
        // inserted.
        if (uint32_t com = port_number(port, TEXT("COM")))
            n->com.insert(com);
        if (uint32_t lpt = port_number(port, TEXT("LPT")))
            n->lpt.insert(lpt);
    }
    RegCloseKey(key);
}

// Returns the lowest number from `from` up that is not taken and reserves it at once. With 3, 4
// and 6 taken, a start at 3 gives 5, and the next call gives 7.
uint32_t next_free(std::set<uint32_t>* taken, uint32_t from) {
    while (taken->count(from))
        ++from;
    taken->insert(from);
    return from;
}

std::string write_port(const WString& keys, const WString& location, uint32_t index,
                       const MultiIoPortDescription& port, PortNumbers* n,
                       std::vector<MultiIoPort>* ports) {
    const WString device = port.serial ? TEXT("KRVPCARD_SERP") : TEXT("KRVPCARD_PARPECP");
    // The id holds the card's keys, its location and the port's index. A port finds its earlier
    // name only while all of these stay the same.
    Device d{TEXT("KRVPCARD_ENUM\\") + device + keys + TEXT("\\") + location + TEXT("&PORT") +
                 widen(std::to_string(index)),
             port.serial ? kSerialDescription : kParallelDescription,
             port.serial ? TEXT("portpages64.dll,SerialPortPropPageProvider")
                         : TEXT("portpages64.dll,ParallelPortPropPageProvider")};
    const WCHAR* prefix = port.serial ? TEXT("COM") : TEXT("LPT");
    WString name = stored_name(d.id);
    // A stored name without the right prefix counts as none, and the port gets a new number. A
    // kept number is not reserved here; taken_port_numbers has put it in the set.
    uint32_t number = port_number(name, prefix);
    if (!number) {
        number = port.serial ? next_free(&n->com, kFirstCom) : next_free(&n->lpt, kFirstLpt);
        name = prefix + widen(std::to_string(number));
    }
    HKEY params = nullptr;
    std::string error = write_device(d, d.desc + TEXT(" (") + name + TEXT(")"), &port, &params);
    if (!error.empty())
        return error;
    // From here r carries the first failure past the remaining steps, so that params is closed in
    // one place.
    LSTATUS r = set_sz(params, TEXT("PortName"), name);
    // Each range is 8 bytes with an inclusive end: a start of 0x3F8 ends at 0x3FF.
    const uint32_t end = port.start_address + 7;
    if (r == ERROR_SUCCESS)
        r = set_dword(params, TEXT("Start Address"), port.start_address);
    if (r == ERROR_SUCCESS)
        r = set_dword(params, TEXT("End Address"), end);
    // An extended address of 0 means the port has no second range, and neither of its values is
    // written.
    if (r == ERROR_SUCCESS && port.ext_start_address)
        r = set_dword(params, TEXT("Ext Start Address"), port.ext_start_address);
    if (r == ERROR_SUCCESS && port.ext_start_address)
        r = set_dword(params, TEXT("Ext End Address"), port.ext_start_address + 7);
    if (r == ERROR_SUCCESS)
        r = set_dword(params, TEXT("IRQ"), port.irq);
    if (r == ERROR_SUCCESS && port.max_large_fifo)
        r = set_dword(params, TEXT("MaxLargeFifo"), *port.max_large_fifo);
    if (r == ERROR_SUCCESS && port.fifo_rx_max)
        r = set_dword(params, TEXT("FifoRxMax"), *port.fifo_rx_max);
    if (r == ERROR_SUCCESS && port.fifo_tx_max)
        r = set_dword(params, TEXT("FifoTxMax"), *port.fifo_tx_max);
    // The FIFO settings are written only if absent, unlike the values above, which are set again
    // at every start.
    if (r == ERROR_SUCCESS)
        r = set_dword_once(params, TEXT("RxFIFO"), port.rx_fifo);
    if (r == ERROR_SUCCESS)
        r = set_dword_once(params, TEXT("TxFIFO"), port.tx_fifo);
    RegCloseKey(params);
    if (r != ERROR_SUCCESS)
        return failed("writing the device parameters of", d.id, r);

    // The Ports class installer claims the number of a serial port; one that kept its
    // number from an earlier start holds the claim already.
    if (port.serial && n->comdb) {
        HCOMDB db = nullptr;
        r = ComDBOpen(&db);
        if (r == ERROR_SUCCESS) {
            // FALSE asks for no forced claim, so a number already claimed comes back as
            // ERROR_SHARING_VIOLATION, which is accepted below.
            r = ComDBClaimPort(db, number, FALSE, nullptr);
            ComDBClose(db);
        }
        if (r != ERROR_SUCCESS && r != ERROR_SHARING_VIOLATION)
            return failed("claiming the COM number of", d.id, r);
    }
    // Counted separately for each kind, and only once every step has succeeded, so a failed port
    // leaves no gap. The second serial port written gets 1 and the target "\Device\KRVPSerial1",
    // whatever its COM number.
    const uint32_t driver_port = port.serial ? n->serial++ : n->parallel++;
    ports->push_back(MultiIoPort{d.id, name, port.serial, driver_port,
                                 (port.serial ? kSerialTarget : kParallelTarget) +
                                     widen(std::to_string(driver_port)),
                                 port.interface_caps, port.interface_mode});
    return "";
}

} // namespace

std::string taken_port_numbers(PortNumbers* n) {
    // The COM instances lie directly below their key, while KRVPCARD_ENUM has one key per device
    // type in between, hence the depths 1 and 2.
    stored_names(TEXT("RARUZOVA_ENUM\\RARUZOVA_COM"), 1, n);
    stored_names(TEXT("KRVPCARD_ENUM"), 2, n);
    HKEY map = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParallelMap, 0, KEY_READ, &map) == ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            WCHAR name[256], data[64] = {};
            // One character of the zeroed buffer is held back, so the text ends in a null even if
            // the stored value has none.
            DWORD name_len = 256, type = 0, size = sizeof data - sizeof(WCHAR);
            LSTATUS e = RegEnumValueW(map, i, name, &name_len, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data), &size);
            // Only the end of the list stops the loop. An entry that fails otherwise, such as one
            // too long for the buffer, is passed over by the test of e below.
            if (e == ERROR_NO_MORE_ITEMS)
                break;
            const WString text = data;
            const WString prefix = TEXT("\\DosDevices\\");
            // The number comes from the value's data, not its name: "\DosDevices\LPT2" reserves 2.
            if (e == ERROR_SUCCESS && type == REG_SZ && text.compare(0, prefix.size(), prefix) == 0)
                if (uint32_t lpt = port_number(text.substr(prefix.size()), TEXT("LPT")))
                    n->lpt.insert(lpt);
        }
        RegCloseKey(map);
    }

    if (!n->comdb)
        return "";
    HCOMDB db = nullptr;
    LSTATUS r = ComDBOpen(&db);
    if (r != ERROR_SUCCESS)
        return failed("opening", TEXT("the COM name database"), r);
    // CDB_REPORT_BYTES fills one byte per port, so the array needs as many bytes as the ports
    // asked about.
    BYTE usage[COMDB_MIN_PORTS_ARBITRATED] = {};
    r = ComDBGetCurrentPortUsage(db, usage, sizeof usage, CDB_REPORT_BYTES, nullptr);
    ComDBClose(db);
    if (r != ERROR_SUCCESS)
        return failed("reading", TEXT("the COM name database"), r);
    // Index 0 stands for COM1: a nonzero usage[4] reserves COM5.
    for (uint32_t i = 0; i < COMDB_MIN_PORTS_ARBITRATED; ++i)
        if (usage[i])
            n->com.insert(i + 1);
    return "";
}

std::string create_parport_parameters() {
    HKEY parport = nullptr;
    // Only the key itself matters here; one that exists is opened and closed with its values
    // untouched.
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParportParameters, 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &parport, nullptr);
    if (r != ERROR_SUCCESS)
        return failed("creating", kParportParameters, r);
    RegCloseKey(parport);
    return "";
}

std::string write_multiio_card(const MultiIoCardDescription& card, uint32_t source_index,
                               PortNumbers* n, std::vector<WString>* devices,
                               std::vector<MultiIoPort>* ports) {
    // The slot is used up even if the card fails below, so a later card does not get the same
    // location.
    const uint32_t slot = n->cards++;
    // Slot 0 gives "00E0" and slot 1 gives "00E8". Slots 0 to 3 fit in two hex digits; slot 4
    // would reach 0x100.
    const WString location = TEXT("00") + hex(0xE0 + 8 * slot, 2);
    // source_index goes into the instance part, index 1 giving "2A6C0001", which helps keep two
    // cards with equal PCI ids apart.
    Device d{TEXT("PCI\\VEN_") + hex(card.vendor, 4) + TEXT("&DEV_") + hex(card.device, 4) +
                 TEXT("&SUBSYS_") + hex(card.subsystem, 8) + TEXT("&REV_") + hex(card.revision, 2) +
                 TEXT("\\4&") + hex(0x2A6C0000u + source_index, 8) + TEXT("&0&") + location,
             kCardDescription, TEXT("portpages64.dll,MultiIOCardPropPageProvider")};
    HKEY params = nullptr;
    std::string error = write_device(d, kCardDescription, nullptr, &params);
    if (!error.empty())
        return error;
    // Without a described setting nothing is written, and a value from an earlier start remains.
    LSTATUS r =
        card.enable_aspm ? set_dword(params, TEXT("EnableASPM"), *card.enable_aspm) : ERROR_SUCCESS;
    RegCloseKey(params);
    if (r != ERROR_SUCCESS)
        return failed("writing EnableASPM of", d.id, r);
    devices->push_back(d.id);

    const WString keys = TEXT("&") + hex(card.vendor, 4) + TEXT("&") + hex(card.device, 4) +
                         TEXT("&") + hex(card.subsystem, 8);
    // *ports may already hold the ports of earlier cards; this marks where the new ones begin.
    const size_t first = ports->size();
    for (uint32_t i = 0; i < card.ports.size() && error.empty(); ++i)
        error = write_port(keys, location, i, card.ports[i], n, ports);
    // Runs after a failed port too, so *devices also names the ports that were finished before the
    // failure.
    for (size_t i = first; i < ports->size(); ++i)
        devices->push_back((*ports)[i].id);
    return error;
}

} // namespace sim::pnp
