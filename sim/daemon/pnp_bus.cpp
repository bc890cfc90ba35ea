#include "sim/daemon/pnp_bus.h"

#include "platform/src/devices/device_tree.h"
#include "platform/win32.h"

#include <cstdio>

namespace sim {
namespace {

constexpr char16_t kEnumKey[] = u"SYSTEM\\CurrentControlSet\\Enum\\RARUZOVA_ENUM\\IOBUS";
constexpr char16_t kEnumId[] = u"RARUZOVA_ENUM\\IOBUS";
constexpr char16_t kClassKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Class";
// The System devices setup class.
constexpr char16_t kSystemClassGuid[] = u"{4D36E97D-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kDeviceDesc[] = u"KARVO PCIE IO Expansion I/O Bus";
constexpr char16_t kPropPages[] = u"buspages64.dll,BusPropSheet";

std::u16string u16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::string failed(const char* step, const std::u16string& where, LSTATUS r) {
    return std::string(step) + " " + std::string(where.begin(), where.end()) + " failed: error " +
           std::to_string(r);
}

LSTATUS set_sz(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

std::u16string instance_of(uint32_t card_index) {
    char name[32];
    std::snprintf(name, sizeof name, "5&%08X&0", card_index);
    return u16(name);
}

// The device's driver key under the class key: the one it has from an earlier start, else
// the first free number of the class.
std::string driver_key(HKEY dev, std::u16string* driver) {
    char16_t text[128] = {};
    DWORD type = 0, size = sizeof text - sizeof(char16_t);
    if (RegQueryValueExW(dev, u"Driver", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ && text[0]) {
        *driver = text;
        return "";
    }
    for (int n = 0; n < 10000; ++n) {
        char number[8];
        std::snprintf(number, sizeof number, "%04d", n);
        std::u16string candidate = std::u16string(kSystemClassGuid) + u"\\" + u16(number);
        std::u16string path = std::u16string(kClassKey) + u"\\" + candidate;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) ==
            ERROR_SUCCESS) {
            RegCloseKey(key);
            continue;
        }
        *driver = candidate;
        return "";
    }
    return "finding a free driver key of the System class failed";
}

std::string install_one(HKEY enum_key, uint32_t card_index) {
    std::u16string instance = instance_of(card_index);
    HKEY dev = nullptr;
    LSTATUS r = RegCreateKeyExW(enum_key, instance.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &dev, nullptr);
    if (r != ERROR_SUCCESS)
        return failed("creating", instance, r);
    std::u16string driver;
    std::string error = driver_key(dev, &driver);
    const char16_t hardware_id[] = u"RARUZOVA_ENUM\\IOBUS\0";
    if (error.empty() &&
        ((r = set_sz(dev, u"DeviceDesc", kDeviceDesc)) != ERROR_SUCCESS ||
         (r = set_sz(dev, u"FriendlyName",
                     std::u16string(kDeviceDesc) + u" " + u16(std::to_string(card_index)))) !=
             ERROR_SUCCESS ||
         (r = set_sz(dev, u"LocationInformation",
                     u"PCIE IO Expansion card " + u16(std::to_string(card_index)))) !=
             ERROR_SUCCESS ||
         (r = set_sz(dev, u"Class", u"System")) != ERROR_SUCCESS ||
         (r = set_sz(dev, u"ClassGUID", kSystemClassGuid)) != ERROR_SUCCESS ||
         (r = set_sz(dev, u"Driver", driver)) != ERROR_SUCCESS ||
         (r = RegSetValueExW(dev, u"HardwareID", 0, REG_MULTI_SZ,
                             reinterpret_cast<const BYTE*>(hardware_id), sizeof hardware_id)) !=
             ERROR_SUCCESS))
        error = failed("writing the values of", instance, r);
    RegCloseKey(dev);
    if (!error.empty())
        return error;

    std::u16string path = std::u16string(kClassKey) + u"\\" + driver;
    HKEY drv = nullptr;
    r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &drv, nullptr);
    if (r != ERROR_SUCCESS)
        return failed("creating", path, r);
    if ((r = set_sz(drv, u"DriverDesc", kDeviceDesc)) != ERROR_SUCCESS ||
        (r = set_sz(drv, u"EnumPropPages32", kPropPages)) != ERROR_SUCCESS)
        error = failed("writing the values of", path, r);
    RegCloseKey(drv);
    if (error.empty())
        winsim::set_device_present(std::u16string(kEnumId) + u"\\" + instance, true);
    return error;
}

} // namespace

std::string pnp_install_bus(const Segment& seg) {
    HKEY enum_key = nullptr;
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEnumKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &enum_key, nullptr);
    if (r != ERROR_SUCCESS)
        return failed("creating", kEnumKey, r);
    const SegHeader& h = seg.header();
    std::string error;
    for (uint32_t i = 0; i < h.card_count && error.empty(); ++i)
        error = install_one(enum_key, h.cards[i].index);
    RegCloseKey(enum_key);
    if (!error.empty())
        pnp_remove_bus();
    return error;
}

void pnp_remove_bus() {
    const std::u16string prefix = std::u16string(kEnumId) + u"\\";
    for (const std::u16string& id : winsim::present_devices())
        if (id.size() > prefix.size() && id.compare(0, prefix.size(), prefix) == 0)
            winsim::set_device_present(id, false);
}

} // namespace sim
