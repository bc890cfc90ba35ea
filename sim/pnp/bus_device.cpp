/*
 * Writes two linked registry keys for a card's bus device: the instance key under Enum, whose
 * "Driver" value names the second key, under Class. write_bus_device keeps a driver key name
 * stored earlier and asks free_driver_key only when there is none. It stops at the first failing
 * step and leaves in place what was written before it.
 */
#include "sim/pnp/bus_device.h"

#include <cstdio>

namespace sim::pnp {
namespace {

constexpr WCHAR kEnumKey[] = TEXT("SYSTEM\\CurrentControlSet\\Enum\\RARUZOVA_ENUM\\IOBUS");
constexpr WCHAR kClassKey[] = TEXT("SYSTEM\\CurrentControlSet\\Control\\Class");
// The System devices setup class.
constexpr WCHAR kSystemClassGuid[] = TEXT("{4D36E97D-E325-11CE-BFC1-08002BE10318}");
constexpr WCHAR kDeviceDesc[] = TEXT("KARVO PCIE IO Expansion I/O Bus");
constexpr WCHAR kPropPages[] = TEXT("buspages64.dll,BusPropSheet");

} // namespace

WString free_driver_key(const WCHAR* class_guid) {
    // Only probes and reserves nothing: until the caller creates the key, another call can return
    // the same name. The number is padded to four digits, so 7 is tried as "0007".
    for (uint32_t n = 0; n < 10000; ++n) {
        char number[8];
        std::snprintf(number, sizeof number, "%04u", static_cast<unsigned>(n));
        const WString key = WString(class_guid) + TEXT("\\") + widen(number);
        const WString path = WString(kClassKey) + TEXT("\\") + key;
        HKEY probe = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &probe) !=
            ERROR_SUCCESS)
            return key;
        RegCloseKey(probe);
    }
    return WString();
}

std::string write_bus_device(uint32_t card_index, WString* instance_id) {
    char name[32];
    // Card index 10 gives "5&0000000A&0". The id is handed out before the registry is touched, so
    // the caller has it even when a later step fails.
    std::snprintf(name, sizeof name, "5&%08X&0", static_cast<unsigned>(card_index));
    const WString instance = widen(name);
    *instance_id = WString(kBusEnumId) + TEXT("\\") + instance;

    HKEY enum_key = nullptr;
    // RegCreateKeyExW opens a key that exists already, so a repeated start refreshes the same
    // device.
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEnumKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &enum_key, nullptr);
    if (r != ERROR_SUCCESS)
        return failed("creating", kEnumKey, r);
    HKEY dev = nullptr;
    r = RegCreateKeyExW(enum_key, instance.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &dev,
                        nullptr);
    // The handle in dev stays valid without its parent, so the parent is closed before the result
    // is tested, which covers both outcomes.
    RegCloseKey(enum_key);
    if (r != ERROR_SUCCESS)
        return failed("creating", instance, r);
    // The driver key it has from an earlier start, else the class installer's next one.
    WString driver;
    // Without this reuse every start would take a further class key, because the device's own key
    // from last time no longer counts as free.
    if (!read_sz(dev, TEXT("Driver"), &driver) || driver.empty())
        driver = free_driver_key(kSystemClassGuid);
    if (driver.empty()) {
        RegCloseKey(dev);
        return "finding a free driver key of the System class failed";
    }
    // REG_MULTI_SZ needs an empty string at its end: the written \0 closes the id, the literal's
    // own terminator closes the list, and sizeof counts both.
    const WCHAR hardware_id[] = TEXT("RARUZOVA_ENUM\\IOBUS\0");
    std::string error;
    // The chain stops at the first failure, so r still holds that step's code when the message is
    // built.
    if ((r = set_sz(dev, TEXT("DeviceDesc"), kDeviceDesc)) != ERROR_SUCCESS ||
        (r = set_sz(dev, TEXT("FriendlyName"),
                    WString(kDeviceDesc) + TEXT(" ") + widen(std::to_string(card_index)))) !=
            ERROR_SUCCESS ||
        (r = set_sz(dev, TEXT("LocationInformation"),
                    TEXT("PCIE IO Expansion card ") + widen(std::to_string(card_index)))) !=
            ERROR_SUCCESS ||
        (r = set_sz(dev, TEXT("Class"), TEXT("System"))) != ERROR_SUCCESS ||
        (r = set_sz(dev, TEXT("ClassGUID"), kSystemClassGuid)) != ERROR_SUCCESS ||
        (r = set_sz(dev, TEXT("Driver"), driver)) != ERROR_SUCCESS ||
        (r = RegSetValueExW(dev, TEXT("HardwareID"), 0, REG_MULTI_SZ,
                            reinterpret_cast<const BYTE*>(hardware_id), sizeof hardware_id)) !=
            ERROR_SUCCESS)
        error = failed("writing the values of", instance, r);
    RegCloseKey(dev);
    if (!error.empty())
        return error;

    // "Driver" is already stored at this point; if creating the key fails, the next call finds the
    // name and tries the same key again.
    const WString path = WString(kClassKey) + TEXT("\\") + driver;
    HKEY drv = nullptr;
    r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &drv, nullptr);
    if (r != ERROR_SUCCESS)
        return failed("creating", path, r);
    if ((r = set_sz(drv, TEXT("DriverDesc"), kDeviceDesc)) != ERROR_SUCCESS ||
        (r = set_sz(drv, TEXT("EnumPropPages32"), kPropPages)) != ERROR_SUCCESS)
        error = failed("writing the values of", path, r);
    RegCloseKey(drv);
    return error;
}

} // namespace sim::pnp
