// The multi-I/O cards of the descriptions as Plug and Play and their port drivers have
// them: the device tree (sim/pnp/multiio_devices.h), and what the drivers keep while the
// daemon serves the cards: the devices' presence, the serial and parallel device maps, the
// DOS device names "COMn" and "LPTn" leading to "\Device\KRVPSerialN" and
// "\Device\KRVPParallelN", and the state the serial port driver answers its interface
// requests from.
#include "sim/daemon/pnp.h"

#include "platform/src/devices/device_tree.h"
#include "platform/src/kdriver/serial_port.h"
#include "platform/win32.h"
#include "sim/config/card_config.h"
#include "sim/pnp/multiio_devices.h"

#include <cstdio>

namespace sim {
namespace {

using pnp::failed;
using pnp::WString;

constexpr char16_t kSerialMap[] = u"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr char16_t kParallelMap[] = u"HARDWARE\\DEVICEMAP\\PARALLEL PORTS";

// The multi-I/O part of each card description, in the order of the cards.
std::vector<std::optional<MultiIoCardDescription>> g_cards;

// What a stop takes back: the presence of the devices and their device map entries.
std::vector<std::u16string> g_present;
std::vector<std::u16string> g_serial_map_names;
std::vector<std::u16string> g_parallel_map_names;

// A started parallel port and the restarts of it and of its card seen so far: the parallel
// port driver names the port after its "PortName" each time the port starts.
struct FollowedPort {
    pnp::MultiIoPort port;
    std::u16string card_id;
    DWORD restarts;
};
std::vector<FollowedPort> g_parallel_ports;

DWORD restarts_of(const FollowedPort& f) {
    return winsim::device_restart_count(f.port.id) + winsim::device_restart_count(f.card_id);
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
        r = pnp::set_sz(map, name.c_str(), data);
        RegCloseKey(map);
    }
    return r == ERROR_SUCCESS ? "" : failed("writing", name, r);
}

// What the port's driver keeps once the port starts.
std::string start_port(const pnp::MultiIoPort& port) {
    std::string error;
    if (port.serial) {
        if (!winsim::multiio_serial_reset(port.driver_port, port.caps, port.mode))
            return "writing the serial port state of " + pnp::narrow(port.id) + " failed";
        if (!(error = map_entry(kSerialMap, port.target, port.name)).empty())
            return error;
        g_serial_map_names.push_back(port.target);
    } else {
        if (!(error = map_entry(kParallelMap, port.target, u"\\DosDevices\\" + port.name)).empty())
            return error;
        g_parallel_map_names.push_back(port.target);
    }
    return name_device(port.name, port.target);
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
    pnp::PortNumbers n;
    std::string error = pnp::taken_port_numbers(&n);
    if (error.empty())
        error = pnp::create_parport_parameters();
    const SegHeader& h = seg.header();
    for (uint32_t i = 0; i < h.card_count && i < g_cards.size() && error.empty(); ++i) {
        if (!g_cards[i])
            continue;
        std::vector<WString> devices;
        std::vector<pnp::MultiIoPort> ports;
        error = pnp::write_multiio_card(*g_cards[i], h.cards[i].index, &n, &devices, &ports);
        for (size_t p = 0; p < ports.size() && error.empty(); ++p) {
            error = start_port(ports[p]);
            if (error.empty() && !ports[p].serial) {
                g_parallel_ports.push_back(FollowedPort{ports[p], devices.front(), 0});
                g_parallel_ports.back().restarts = restarts_of(g_parallel_ports.back());
            }
        }
        if (error.empty())
            for (const WString& id : devices) {
                winsim::set_device_present(id, true);
                g_present.push_back(id);
            }
    }
    if (!error.empty())
        pnp_remove_multiio();
    return error;
}

void pnp_follow_multiio_restarts() {
    for (FollowedPort& f : g_parallel_ports) {
        const DWORD restarts = restarts_of(f);
        if (restarts == f.restarts)
            continue;
        f.restarts = restarts;
        HKEY params = nullptr;
        const std::u16string path =
            u"SYSTEM\\CurrentControlSet\\Enum\\" + f.port.id + u"\\Device Parameters";
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &params) != ERROR_SUCCESS)
            continue;
        char16_t name[64] = {};
        DWORD type = 0, size = sizeof name - sizeof(char16_t);
        const bool read = RegQueryValueExW(params, u"PortName", nullptr, &type,
                                           reinterpret_cast<BYTE*>(name), &size) == ERROR_SUCCESS &&
                          type == REG_SZ;
        RegCloseKey(params);
        if (!read || !name[0] || f.port.name == name)
            continue;
        // The old name goes with the driver's link, the new one comes with the restart.
        DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                         f.port.name.c_str(), f.port.target.c_str());
        f.port.name = name;
        std::string error = map_entry(kParallelMap, f.port.target, u"\\DosDevices\\" + f.port.name);
        if (error.empty())
            error = name_device(f.port.name, f.port.target);
        if (!error.empty())
            std::fprintf(stderr, "cardsim: renaming %s: %s\n", pnp::narrow(f.port.id).c_str(),
                         error.c_str());
    }
}

void pnp_remove_multiio() {
    g_parallel_ports.clear();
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
