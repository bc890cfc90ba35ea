// What Plug and Play does on Windows for a multi-I/O card of the descriptions: the card's
// PCI device and the serial and parallel port devices its bus enumerator "KRVPCARD_ENUM"
// reports, each with its device key, resources, friendly name and a driver key naming the
// property page provider; the serial and parallel device maps, the COM name database
// claims, the DOS device names "COMn" and "LPTn" leading to "\Device\KRVPSerialN" and
// "\Device\KRVPParallelN", the parallel port driver's parameters key, and the state the
// serial port driver answers its interface requests from.
#include "sim/daemon/pnp.h"

#include "platform/src/devices/device_tree.h"
#include "platform/src/kdriver/serial_port.h"
#include "platform/win32.h"
#include "sim/config/card_config.h"

#include <cstdio>
#include <set>

namespace sim {
namespace {

constexpr char16_t kPortsClassGuid[] = u"{4D36E978-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E978-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kEnumRoot[] = u"SYSTEM\\CurrentControlSet\\Enum\\";
constexpr char16_t kSerialMap[] = u"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr char16_t kParallelMap[] = u"HARDWARE\\DEVICEMAP\\PARALLEL PORTS";
constexpr char16_t kParportParameters[] =
    u"SYSTEM\\CurrentControlSet\\Services\\Parport\\Parameters";
constexpr char16_t kCardDescription[] = u"KARVO PCIe Multi-I/O Card";
constexpr char16_t kSerialDescription[] = u"KARVO COM Port";
constexpr char16_t kParallelDescription[] = u"KARVO ECP Printer Port";
constexpr uint32_t kFirstCom = 3;
constexpr uint32_t kFirstLpt = 1;

// The multi-I/O part of each card description, in the order of the cards.
std::vector<std::optional<MultiIoCardDescription>> g_cards;

// What a stop takes back: the presence of the devices and their device map entries.
std::vector<std::u16string> g_present;
std::vector<std::u16string> g_serial_map_names;
std::vector<std::u16string> g_parallel_map_names;

std::u16string u16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::string narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

std::u16string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return u16(text);
}

std::string failed(const char* step, const std::u16string& where, LSTATUS r) {
    return std::string(step) + " " + narrow(where) + " failed: error " + std::to_string(r);
}

LSTATUS set_sz(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

LSTATUS set_dword(HKEY key, const char16_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

// Values the installer writes once; what the pages changed since is kept.
LSTATUS set_dword_once(HKEY key, const char16_t* name, const std::optional<uint32_t>& value) {
    if (!value || RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
        return ERROR_SUCCESS;
    return set_dword(key, name, *value);
}

bool read_sz(HKEY key, const char16_t* name, std::u16string* text) {
    char16_t buffer[64] = {};
    DWORD type = 0, size = sizeof buffer - sizeof(char16_t);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    *text = buffer;
    return true;
}

// The number of "COMn" or "LPTn", or 0.
uint32_t number_of(const std::u16string& name, const char16_t* prefix) {
    if (name.size() < 4 || name.compare(0, 3, prefix) != 0)
        return 0;
    uint32_t n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < u'0' || name[i] > u'9' || n > 100000)
            return 0;
        n = n * 10 + static_cast<uint32_t>(name[i] - u'0');
    }
    return n;
}

struct Device {
    std::u16string id;       // instance id, the key under Enum
    std::u16string desc;     // device description
    std::u16string provider; // EnumPropPages32
};

// The device's key under Enum with its registry properties and a driver key of the Ports
// class that names its page provider.
std::string write_device(const Device& d, const std::u16string& friendly,
                         const MultiIoPortDescription* port, HKEY* params) {
    HKEY dev = nullptr;
    const std::u16string path = kEnumRoot + d.id;
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &dev, nullptr);
    if (r != ERROR_SUCCESS)
        return failed("creating", path, r);
    std::u16string hardware_id = d.id.substr(0, d.id.rfind(u'\\'));
    hardware_id.push_back(u'\0');
    std::u16string driver;
    if (!read_sz(dev, u"Driver", &driver)) {
        // The first free instance of the class, as the installer numbers driver keys.
        for (int n = 0; n < 10000; ++n) {
            driver = std::u16string(kPortsClassGuid) + u"\\" + hex(static_cast<uint32_t>(n), 4);
            HKEY probe = nullptr;
            const std::u16string probe_path =
                std::u16string(kClassKey) + u"\\" + hex(static_cast<uint32_t>(n), 4);
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, probe_path.c_str(), 0, KEY_READ, &probe) !=
                ERROR_SUCCESS)
                break;
            RegCloseKey(probe);
        }
    }
    if ((r = set_sz(dev, u"DeviceDesc", d.desc)) != ERROR_SUCCESS ||
        (r = set_sz(dev, u"FriendlyName", friendly)) != ERROR_SUCCESS ||
        (r = set_sz(dev, u"Class", u"Ports")) != ERROR_SUCCESS ||
        (r = set_sz(dev, u"ClassGUID", kPortsClassGuid)) != ERROR_SUCCESS ||
        (r = set_sz(dev, u"Driver", driver)) != ERROR_SUCCESS ||
        (r = RegSetValueExW(dev, u"HardwareID", 0, REG_MULTI_SZ,
                            reinterpret_cast<const BYTE*>(hardware_id.c_str()),
                            static_cast<DWORD>((hardware_id.size() + 1) * sizeof(char16_t)))) !=
            ERROR_SUCCESS) {
        RegCloseKey(dev);
        return failed("writing the values of", d.id, r);
    }
    r = RegCreateKeyExW(dev, u"Device Parameters", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, params,
                        nullptr);
    RegCloseKey(dev);
    if (r != ERROR_SUCCESS)
        return failed("creating the device key of", d.id, r);

    HKEY drv = nullptr;
    const std::u16string drv_path = std::u16string(kClassKey) + driver.substr(driver.find(u'\\'));
    r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, drv_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &drv, nullptr);
    if (r == ERROR_SUCCESS) {
        r = set_sz(drv, u"EnumPropPages32", d.provider);
        if (r == ERROR_SUCCESS && port && port->port_sub_class)
            r = RegSetValueExW(drv, u"PortSubClass", 0, REG_BINARY, &*port->port_sub_class, 1);
        if (r == ERROR_SUCCESS && port && port->port_sub_class_other)
            r = RegSetValueExW(drv, u"PortSubClassOther", 0, REG_BINARY,
                               &*port->port_sub_class_other, 1);
        RegCloseKey(drv);
    }
    if (r != ERROR_SUCCESS) {
        RegCloseKey(*params);
        return failed("writing the driver key of", d.id, r);
    }
    return "";
}

// Numbers taken by the COM name database and by port names the device tree keeps.
std::string taken_numbers(std::set<uint32_t>* com, std::set<uint32_t>* lpt) {
    HCOMDB db = nullptr;
    LSTATUS r = ComDBOpen(&db);
    if (r != ERROR_SUCCESS)
        return failed("opening", u"the COM name database", r);
    BYTE usage[COMDB_MIN_PORTS_ARBITRATED] = {};
    r = ComDBGetCurrentPortUsage(db, usage, sizeof usage, CDB_REPORT_BYTES, nullptr);
    ComDBClose(db);
    if (r != ERROR_SUCCESS)
        return failed("reading", u"the COM name database", r);
    for (uint32_t i = 0; i < COMDB_MIN_PORTS_ARBITRATED; ++i)
        if (usage[i])
            com->insert(i + 1);
    HKEY map = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParallelMap, 0, KEY_READ, &map) == ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            char16_t name[256], data[64] = {};
            DWORD name_len = 256, type = 0, size = sizeof data - sizeof(char16_t);
            LSTATUS e = RegEnumValueW(map, i, name, &name_len, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data), &size);
            if (e == ERROR_NO_MORE_ITEMS)
                break;
            const std::u16string text = data;
            const std::u16string prefix = u"\\DosDevices\\";
            if (e == ERROR_SUCCESS && type == REG_SZ && text.compare(0, prefix.size(), prefix) == 0)
                if (uint32_t n = number_of(text.substr(prefix.size()), u"LPT"))
                    lpt->insert(n);
        }
        RegCloseKey(map);
    }
    return "";
}

// The port name a device was given at an earlier start, or "".
std::u16string stored_name(const std::u16string& id) {
    HKEY params = nullptr;
    const std::u16string path = kEnumRoot + id + u"\\Device Parameters";
    std::u16string name;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &params) ==
        ERROR_SUCCESS) {
        read_sz(params, u"PortName", &name);
        RegCloseKey(params);
    }
    return name;
}

uint32_t next_free(std::set<uint32_t>* taken, uint32_t from) {
    while (taken->count(from))
        ++from;
    taken->insert(from);
    return from;
}

std::string name_device(const std::u16string& dos, const std::u16string& target) {
    char16_t current[512] = {};
    if (QueryDosDeviceW(dos.c_str(), current, 512) && target == current)
        return "";
    if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, dos.c_str(), target.c_str()))
        return failed("defining the DOS device name", dos, static_cast<LSTATUS>(GetLastError()));
    return "";
}

std::string map_entry(const char16_t* map_path, const std::u16string& name,
                      const std::u16string& data) {
    HKEY map = nullptr;
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, map_path, 0, nullptr, REG_OPTION_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &map, nullptr);
    if (r == ERROR_SUCCESS) {
        r = set_sz(map, name.c_str(), data);
        RegCloseKey(map);
    }
    return r == ERROR_SUCCESS ? "" : failed("writing", name, r);
}

struct Counters {
    uint32_t card = 0;
    uint32_t serial = 0;
    uint32_t parallel = 0;
    std::set<uint32_t> com;
    std::set<uint32_t> lpt;
};

std::string write_port(const std::u16string& keys, const std::u16string& location, uint32_t index,
                       const MultiIoPortDescription& port, Counters* n) {
    const std::u16string device = port.serial ? u"KRVPCARD_SERP" : u"KRVPCARD_PARPECP";
    Device d{u"KRVPCARD_ENUM\\" + device + keys + u"\\" + location + u"&PORT" +
                 u16(std::to_string(index)),
             port.serial ? kSerialDescription : kParallelDescription,
             port.serial ? u"portpages64.dll,SerialPortPropPageProvider"
                         : u"portpages64.dll,ParallelPortPropPageProvider"};
    const char16_t* prefix = port.serial ? u"COM" : u"LPT";
    std::u16string name = stored_name(d.id);
    uint32_t number = number_of(name, prefix);
    if (!number) {
        number = port.serial ? next_free(&n->com, kFirstCom) : next_free(&n->lpt, kFirstLpt);
        name = prefix + u16(std::to_string(number));
    }
    HKEY params = nullptr;
    std::string error = write_device(d, d.desc + u" (" + name + u")", &port, &params);
    if (!error.empty())
        return error;
    LSTATUS r = set_sz(params, u"PortName", name);
    const uint32_t end = port.start_address + 7;
    if (r == ERROR_SUCCESS)
        r = set_dword(params, u"Start Address", port.start_address);
    if (r == ERROR_SUCCESS)
        r = set_dword(params, u"End Address", end);
    if (r == ERROR_SUCCESS && port.ext_start_address)
        r = set_dword(params, u"Ext Start Address", port.ext_start_address);
    if (r == ERROR_SUCCESS && port.ext_start_address)
        r = set_dword(params, u"Ext End Address", port.ext_start_address + 7);
    if (r == ERROR_SUCCESS)
        r = set_dword(params, u"IRQ", port.irq);
    if (r == ERROR_SUCCESS && port.max_large_fifo)
        r = set_dword(params, u"MaxLargeFifo", *port.max_large_fifo);
    if (r == ERROR_SUCCESS && port.fifo_rx_max)
        r = set_dword(params, u"FifoRxMax", *port.fifo_rx_max);
    if (r == ERROR_SUCCESS && port.fifo_tx_max)
        r = set_dword(params, u"FifoTxMax", *port.fifo_tx_max);
    if (r == ERROR_SUCCESS)
        r = set_dword_once(params, u"RxFIFO", port.rx_fifo);
    if (r == ERROR_SUCCESS)
        r = set_dword_once(params, u"TxFIFO", port.tx_fifo);
    RegCloseKey(params);
    if (r != ERROR_SUCCESS)
        return failed("writing the device parameters of", d.id, r);

    std::u16string target;
    if (port.serial) {
        const uint32_t driver_port = n->serial++;
        target = std::u16string(winsim::kMultiIoSerialPrefix) + u16(std::to_string(driver_port));
        if (!winsim::multiio_serial_reset(driver_port, port.interface_caps, port.interface_mode))
            return "writing the serial port state of " + narrow(d.id) + " failed";
        if (!(error = map_entry(kSerialMap, target, name)).empty())
            return error;
        g_serial_map_names.push_back(target);
        HCOMDB db = nullptr;
        r = ComDBOpen(&db);
        if (r == ERROR_SUCCESS) {
            r = ComDBClaimPort(db, number, FALSE, nullptr);
            ComDBClose(db);
        }
        if (r != ERROR_SUCCESS && r != ERROR_SHARING_VIOLATION)
            return failed("claiming the COM number of", d.id, r);
    } else {
        target =
            std::u16string(winsim::kMultiIoParallelPrefix) + u16(std::to_string(n->parallel++));
        if (!(error = map_entry(kParallelMap, target, u"\\DosDevices\\" + name)).empty())
            return error;
        g_parallel_map_names.push_back(target);
    }
    if (!(error = name_device(name, target)).empty())
        return error;
    winsim::set_device_present(d.id, true);
    g_present.push_back(d.id);
    return "";
}

std::string write_card(const MultiIoCardDescription& card, uint32_t source_index, Counters* n) {
    const uint32_t slot = n->card++;
    const std::u16string location = u"00" + hex(0xE0 + 8 * slot, 2);
    Device d{u"PCI\\VEN_" + hex(card.vendor, 4) + u"&DEV_" + hex(card.device, 4) + u"&SUBSYS_" +
                 hex(card.subsystem, 8) + u"&REV_" + hex(card.revision, 2) + u"\\4&" +
                 hex(0x2A6C0000u + source_index, 8) + u"&0&" + location,
             kCardDescription, u"portpages64.dll,MultiIOCardPropPageProvider"};
    HKEY params = nullptr;
    std::string error = write_device(d, kCardDescription, nullptr, &params);
    if (!error.empty())
        return error;
    LSTATUS r =
        card.enable_aspm ? set_dword(params, u"EnableASPM", *card.enable_aspm) : ERROR_SUCCESS;
    RegCloseKey(params);
    if (r != ERROR_SUCCESS)
        return failed("writing EnableASPM of", d.id, r);
    winsim::set_device_present(d.id, true);
    g_present.push_back(d.id);

    const std::u16string keys =
        u"&" + hex(card.vendor, 4) + u"&" + hex(card.device, 4) + u"&" + hex(card.subsystem, 8);
    for (uint32_t i = 0; i < card.ports.size() && error.empty(); ++i)
        error = write_port(keys, location, i, card.ports[i], n);
    return error;
}

} // namespace

std::string pnp_multiio_load(const std::string& path) {
    MultiIoCardDescription card;
    bool present = false;
    std::string error = load_multiio_file(path, card, &present);
    if (error.empty())
        g_cards.push_back(present ? std::optional<MultiIoCardDescription>(card) : std::nullopt);
    return error;
}

std::string pnp_install_multiio(const Segment& seg) {
    Counters n;
    std::string error = taken_numbers(&n.com, &n.lpt);
    HKEY parport = nullptr;
    if (error.empty()) {
        LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParportParameters, 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &parport, nullptr);
        if (r != ERROR_SUCCESS)
            error = failed("creating", kParportParameters, r);
        else
            RegCloseKey(parport);
    }
    const SegHeader& h = seg.header();
    for (uint32_t i = 0; i < h.card_count && i < g_cards.size() && error.empty(); ++i)
        if (g_cards[i])
            error = write_card(*g_cards[i], h.cards[i].index, &n);
    if (!error.empty())
        pnp_remove_multiio();
    return error;
}

void pnp_remove_multiio() {
    for (const std::u16string& id : g_present)
        winsim::set_device_present(id, false);
    g_present.clear();
    const char16_t* maps[] = {kSerialMap, kParallelMap};
    std::vector<std::u16string>* names[] = {&g_serial_map_names, &g_parallel_map_names};
    for (int m = 0; m < 2; ++m) {
        HKEY map = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, maps[m], 0, KEY_SET_VALUE, &map) == ERROR_SUCCESS) {
            for (const std::u16string& name : *names[m])
                RegDeleteValueW(map, name.c_str());
            RegCloseKey(map);
        }
        names[m]->clear();
    }
}

} // namespace sim
