/*
 * Keeps the registry entry of one serial port device, addressed by the instance name that
 * com_instance builds. stored_com reads back the "PortName" that write_com_device stores, so a
 * caller can look up the earlier number first and pass it in again. write_com_device itself does
 * not check whether the number is in use and replaces the stored one.
 */
#include "sim/pnp/com_devices.h"

#include <cstdio>

namespace sim::pnp {
namespace {

constexpr WCHAR kEnumKey[] = TEXT("SYSTEM\\CurrentControlSet\\Enum\\RARUZOVA_ENUM\\RARUZOVA_COM\\");
constexpr WCHAR kDeviceDesc[] = TEXT("KARVO I/O COM Port");
// The Ports setup class.
constexpr WCHAR kPortsClassGuid[] = TEXT("{4D36E978-E325-11CE-BFC1-08002BE10318}");

} // namespace

WString com_instance(uint32_t card_index, uint32_t channel) {
    char name[64];
    // Card 1, channel 3 gives "5&00000001&0&PORT0003". The zero padding makes order by name match
    // order by number, and keeps the suffix at 8 characters for channels up to 9999; a fifth digit
    // would break the grouping by card.
    std::snprintf(name, sizeof name, "5&%08X&0&PORT%04u", static_cast<unsigned>(card_index),
                  static_cast<unsigned>(channel));
    return widen(name);
}

uint32_t stored_com(const WString& instance) {
    HKEY params = nullptr;
    // kEnumKey ends in a backslash, so the instance follows directly.
    const WString path = kEnumKey + instance + TEXT("\\Device Parameters");
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &params) !=
        ERROR_SUCCESS)
        return 0;
    WString name;
    read_sz(params, TEXT("PortName"), &name);
    RegCloseKey(params);
    // The name is parsed rather than trusted to be a COM name; a missing "Device Parameters" key
    // has already returned 0 above.
    return port_number(name, TEXT("COM"));
}

std::string write_com_device(const WString& instance, uint32_t channel, uint32_t com) {
    const WString name = TEXT("COM") + widen(std::to_string(com));
    HKEY dev = nullptr;
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kEnumKey + instance).c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &dev, nullptr);
    if (r != ERROR_SUCCESS)
        return failed("creating", instance, r);
    // The extra \0 and the literal's terminator together end the REG_MULTI_SZ list.
    const WCHAR hardware_id[] = TEXT("RARUZOVA_ENUM\\RARUZOVA_COM\0");
    std::string error;
    if ((r = set_sz(dev, TEXT("DeviceDesc"), kDeviceDesc)) != ERROR_SUCCESS ||
        (r = set_sz(dev, TEXT("FriendlyName"),
                    WString(kDeviceDesc) + TEXT(" (") + name + TEXT(")"))) != ERROR_SUCCESS ||
        (r = set_sz(dev, TEXT("LocationInformation"),
                    WString(kDeviceDesc) + TEXT(" ") + widen(std::to_string(channel)))) !=
            ERROR_SUCCESS ||
        (r = set_sz(dev, TEXT("Class"), TEXT("Ports"))) != ERROR_SUCCESS ||
        (r = set_sz(dev, TEXT("ClassGUID"), kPortsClassGuid)) != ERROR_SUCCESS ||
        (r = RegSetValueExW(dev, TEXT("HardwareID"), 0, REG_MULTI_SZ,
                            reinterpret_cast<const BYTE*>(hardware_id), sizeof hardware_id)) !=
            ERROR_SUCCESS)
        error = failed("writing the values of", instance, r);
    HKEY params = nullptr;
    // The port name comes last, and only when every device value was written, so a failed first
    // write leaves no number for stored_com to find.
    if (error.empty()) {
        r = RegCreateKeyExW(dev, TEXT("Device Parameters"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &params, nullptr);
        if (r == ERROR_SUCCESS)
            r = set_sz(params, TEXT("PortName"), name);
        if (r != ERROR_SUCCESS)
            error = failed("writing the port name of", instance, r);
        // params is null unless the key was opened; a failure to set the name still has a handle
        // to close.
        if (params)
            RegCloseKey(params);
    }
    // dev stays open until here because "Device Parameters" is created relative to it.
    RegCloseKey(dev);
    return error;
}

} // namespace sim::pnp
