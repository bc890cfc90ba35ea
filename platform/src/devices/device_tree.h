// What the devices area offers the rest of the platform layer, the virtual card daemon and
// tests, besides the Win32 calls: which devices are present, who serves a device target,
// and what happens when a device is restarted. Internal.
//
// How the daemon uses it for a serial port:
//   register_device_target(u"\\Device\\KRVSerial0", opener);   // in every process that
//                                                              // may open the port
//   DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"COM3", u"\\Device\\KRVSerial0");
//   set_device_present(u"RARUZOVA_ENUM\\RARUZOVA_COM\\5&00000001&0&PORT0001", true);
//   add_device_restart_hook([](const std::u16string& id) { /* re-read "Device Parameters" */ });
// CreateFileW(u"\\\\.\\COM3") then finds COM3 in the DOS device table, takes its most recent
// target and calls the opener registered for it, with DeviceOpen::name set to the target.
#pragma once

#include "platform/src/files/devices.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace winsim {

// ---- Presence --------------------------------------------------------------------------
// The marker is the file "devices/present.txt" of the machine root: one device instance id
// a line (UTF-8), as SetupDiGetDeviceInstanceIdW spells it ("<enumerator>\<device>\<instance>",
// compared ignoring case). DIGCF_PRESENT lists exactly the devices named there, and only a
// present device is restarted by a property change. The daemon marks the devices of the
// cards it owns when it writes the device tree and clears them when it stops; the file goes
// with the machine root, as presence goes at a reboot.
void set_device_present(std::u16string_view instance_id, bool present);
bool device_present(std::u16string_view instance_id);
std::vector<std::u16string> present_devices();

// ---- Device targets --------------------------------------------------------------------
// The openers of device targets ("\Device\KRVSerial0"), the names DOS device names point
// to. The opener gets the caller's request with name replaced by the target. A name is
// matched ignoring case; an exact registration wins over a prefix, the longest prefix over
// a shorter one. A later registration of the same name replaces the earlier. Registering
// also routes "\\.\NAME" opens through the DOS device table (register_dos_devices).
void register_device_target(const std::u16string& target, DeviceOpener opener);
void register_device_target_prefix(const std::u16string& prefix, DeviceOpener opener);
void unregister_device_target(const std::u16string& target_or_prefix);

// Makes CreateFileW resolve "\\.\NAME" through the DOS device table for every NAME that no
// other device registration claims: ERROR_FILE_NOT_FOUND when NAME is not defined or its
// target has no opener. Calling it again changes nothing; the DOS device calls and
// register_device_target call it themselves.
void register_dos_devices();

// ---- Property changes and restarts -------------------------------------------------------
// Every DIF_PROPERTYCHANGE call is appended to "devices/property_changes.log" in the machine
// root, one tab-separated line: instance id, state change, scope, hardware profile, and
// "restarted" or "not present".
struct PropertyChange {
    std::u16string instance_id;
    DWORD state_change = 0;
    DWORD scope = 0;
    DWORD hw_profile = 0;
    bool restarted = false;
};
std::string property_change_log_file();
std::vector<PropertyChange> property_changes();
// How often the device was restarted in this machine root (from the log).
DWORD device_restart_count(std::u16string_view instance_id);

// Called in the calling process, after the change is logged, for every restart of a present
// device, with its instance id. A hook may call SetupAPI and registry functions. The result
// identifies the hook for remove_device_restart_hook.
using DeviceRestartHook = std::function<void(const std::u16string& instance_id)>;
int add_device_restart_hook(DeviceRestartHook hook);
void remove_device_restart_hook(int id);

} // namespace winsim
