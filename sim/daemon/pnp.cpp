#include "sim/daemon/pnp.h"
#include "sim/daemon/pnp_bus.h"

#include "platform/src/devices/device_tree.h"
#include "platform/win32.h"

#include <cstdio>
#include <set>

namespace sim {
namespace {

constexpr char16_t kEnumKey[] = u"SYSTEM\\CurrentControlSet\\Enum\\RARUZOVA_ENUM\\RARUZOVA_COM";
constexpr char16_t kEnumId[] = u"RARUZOVA_ENUM\\RARUZOVA_COM";
constexpr char16_t kSerialMap[] = u"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr char16_t kDeviceDesc[] = u"KARVO I/O COM Port";
// The Ports setup class.
constexpr char16_t kPortsClassGuid[] = u"{4D36E978-E325-11CE-BFC1-08002BE10318}";
constexpr uint32_t kFirstCom = 3;

std::u16string u16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::string narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

LSTATUS set_sz(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// The COM number of a "COMn" port name, or 0.
uint32_t com_of(const char16_t* name) {
    if (name[0] != u'C' || name[1] != u'O' || name[2] != u'M')
        return 0;
    uint32_t n = 0;
    for (const char16_t* p = name + 3; *p; ++p) {
        if (*p < u'0' || *p > u'9' || n > 100000)
            return 0;
        n = n * 10 + static_cast<uint32_t>(*p - u'0');
    }
    return n;
}

// The port name an instance was given at an earlier start, or 0.
uint32_t stored_com(HKEY enum_key, const std::u16string& instance) {
    HKEY params = nullptr;
    std::u16string path = instance + u"\\Device Parameters";
    if (RegOpenKeyExW(enum_key, path.c_str(), 0, KEY_QUERY_VALUE, &params) != ERROR_SUCCESS)
        return 0;
    char16_t name[32] = {};
    DWORD type = 0, size = sizeof name - sizeof(char16_t);
    uint32_t com = 0;
    if (RegQueryValueExW(params, u"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ)
        com = com_of(name);
    RegCloseKey(params);
    return com;
}

std::string failed(const char* step, const std::u16string& where, LSTATUS r) {
    return std::string(step) + " " + narrow(where) + " failed: error " + std::to_string(r);
}

std::u16string instance_id(const PortDevice& p) {
    return std::u16string(kEnumId) + u"\\" + p.instance;
}

// Numbers that the COM name database has given out, to whatever device.
LSTATUS claimed_numbers(std::set<uint32_t>* taken) {
    HCOMDB db = nullptr;
    LSTATUS r = ComDBOpen(&db);
    if (r != ERROR_SUCCESS)
        return r;
    BYTE usage[COMDB_MIN_PORTS_ARBITRATED] = {};
    r = ComDBGetCurrentPortUsage(db, usage, sizeof usage, CDB_REPORT_BYTES, nullptr);
    ComDBClose(db);
    for (uint32_t i = 0; r == ERROR_SUCCESS && i < COMDB_MIN_PORTS_ARBITRATED; ++i)
        if (usage[i])
            taken->insert(i + 1);
    return r;
}

// What the Ports class installer and the serial driver do when a port starts: the port's
// number is claimed in the COM name database (a port that kept its number from an earlier
// start holds the claim already) and its DOS device name leads to the port's device.
std::string claim_and_name(const PortDevice& p) {
    HCOMDB db = nullptr;
    LSTATUS r = ComDBOpen(&db);
    if (r != ERROR_SUCCESS)
        return failed("opening the COM name database for", p.instance, r);
    r = ComDBClaimPort(db, p.com, FALSE, nullptr);
    ComDBClose(db);
    if (r != ERROR_SUCCESS && r != ERROR_SHARING_VIOLATION)
        return failed("claiming the COM number of", p.instance, r);
    std::u16string com = u"COM" + u16(std::to_string(p.com));
    char16_t target[512] = {};
    if (QueryDosDeviceW(com.c_str(), target, 512) && p.map_name == target)
        return "";
    if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, com.c_str(), p.map_name.c_str()))
        return failed("defining the DOS device name of", p.instance,
                      static_cast<LSTATUS>(GetLastError()));
    return "";
}

} // namespace

std::string pnp_install(const Segment& seg, std::vector<PortDevice>* ports) {
    ports->clear();
    HKEY enum_key = nullptr;
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEnumKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &enum_key, nullptr);
    if (r != ERROR_SUCCESS)
        return failed("creating", kEnumKey, r);

    // Numbers held by every port device Windows knows, present or not, and by anything
    // else the COM name database has given a number to (a modem, a port of another card).
    std::set<uint32_t> taken;
    if ((r = claimed_numbers(&taken)) != ERROR_SUCCESS) {
        RegCloseKey(enum_key);
        return failed("reading", u"the COM name database", r);
    }
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD len = 256;
        if (RegEnumKeyExW(enum_key, i, name, &len, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        if (uint32_t com = stored_com(enum_key, name))
            taken.insert(com);
    }

    const SegHeader& h = seg.header();
    uint32_t next = kFirstCom;
    std::string error;
    for (uint32_t i = 0; i < h.card_count && error.empty(); ++i) {
        const SegCard& card = h.cards[i];
        for (uint32_t c = 0; c < card.channel_total && error.empty(); ++c) {
            const SegChannel& ch = card.channels[c];
            if (ch.model != static_cast<uint8_t>(SegModel::uart))
                continue;
            // Discovery groups the ports of one card by the name without its last 8
            // characters, and takes the groups in the enumeration order (by name).
            char name[64];
            std::snprintf(name, sizeof name, "5&%08X&0&PORT%04u", card.index, ch.number);
            PortDevice port{card.index, ch.number, 0, u16(name),
                            u"\\Device\\KRVSerial" + u16(std::to_string(ports->size()))};
            port.com = stored_com(enum_key, port.instance);
            if (!port.com) {
                while (taken.count(next))
                    ++next;
                port.com = next;
                taken.insert(next);
            }
            std::u16string com = u"COM" + u16(std::to_string(port.com));

            HKEY dev = nullptr;
            r = RegCreateKeyExW(enum_key, port.instance.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &dev, nullptr);
            if (r != ERROR_SUCCESS) {
                error = failed("creating", port.instance, r);
                break;
            }
            const char16_t multi[] = u"RARUZOVA_ENUM\\RARUZOVA_COM\0";
            if ((r = set_sz(dev, u"DeviceDesc", kDeviceDesc)) != ERROR_SUCCESS ||
                (r = set_sz(dev, u"FriendlyName",
                            std::u16string(kDeviceDesc) + u" (" + com + u")")) != ERROR_SUCCESS ||
                (r = set_sz(dev, u"LocationInformation",
                            std::u16string(kDeviceDesc) + u" " + u16(std::to_string(ch.number)))) !=
                    ERROR_SUCCESS ||
                (r = set_sz(dev, u"Class", u"Ports")) != ERROR_SUCCESS ||
                (r = set_sz(dev, u"ClassGUID", kPortsClassGuid)) != ERROR_SUCCESS ||
                (r = RegSetValueExW(dev, u"HardwareID", 0, REG_MULTI_SZ,
                                    reinterpret_cast<const BYTE*>(multi), sizeof multi)) !=
                    ERROR_SUCCESS)
                error = failed("writing the values of", port.instance, r);
            HKEY params = nullptr;
            if (error.empty()) {
                r = RegCreateKeyExW(dev, u"Device Parameters", 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &params, nullptr);
                if (r == ERROR_SUCCESS)
                    r = set_sz(params, u"PortName", com);
                if (r != ERROR_SUCCESS)
                    error = failed("writing the port name of", port.instance, r);
                if (params)
                    RegCloseKey(params);
            }
            RegCloseKey(dev);
            ports->push_back(port);
        }
    }
    RegCloseKey(enum_key);
    if (!error.empty())
        return error;

    HKEY map = nullptr;
    r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSerialMap, 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &map, nullptr);
    if (r != ERROR_SUCCESS)
        return failed("creating", kSerialMap, r);
    for (const PortDevice& p : *ports)
        if ((r = set_sz(map, p.map_name.c_str(), u"COM" + u16(std::to_string(p.com)))) !=
            ERROR_SUCCESS)
            error = failed("writing", p.map_name, r);
    RegCloseKey(map);
    for (const PortDevice& p : *ports) {
        if (!error.empty())
            break;
        error = claim_and_name(p);
        if (error.empty())
            winsim::set_device_present(instance_id(p), true);
    }
    if (error.empty())
        error = pnp_install_multiio(seg);
    if (error.empty())
        error = pnp_install_bus(seg);
    if (!error.empty()) // a daemon that does not start owns no present device
        for (const PortDevice& p : *ports)
            winsim::set_device_present(instance_id(p), false);
    return error;
}

void pnp_remove(const std::vector<PortDevice>& ports) {
    pnp_remove_multiio();
    pnp_remove_bus();
    for (const PortDevice& p : ports)
        winsim::set_device_present(instance_id(p), false);
    HKEY map = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialMap, 0, KEY_SET_VALUE, &map) != ERROR_SUCCESS)
        return;
    for (const PortDevice& p : ports)
        RegDeleteValueW(map, p.map_name.c_str());
    RegCloseKey(map);
}

} // namespace sim
