#include "sim/daemon/pnp.h"
#include "sim/daemon/pnp_bus.h"

#include "platform/src/devices/device_tree.h"
#include "platform/win32.h"
#include "sim/pnp/com_devices.h"
#include "sim/pnp/multiio_devices.h"

namespace sim {
namespace {

using pnp::failed;

constexpr char16_t kSerialMap[] = u"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr uint32_t kFirstCom = 3;

std::u16string u16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::u16string instance_id(const PortDevice& p) {
    return std::u16string(pnp::kComEnumId) + u"\\" + p.instance;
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
    // Numbers held by every port device Windows knows, present or not, and by anything
    // else the COM name database has given a number to (a modem, a port of another card).
    pnp::PortNumbers taken;
    std::string error = pnp::taken_port_numbers(&taken);
    if (!error.empty())
        return error;

    const SegHeader& h = seg.header();
    uint32_t next = kFirstCom;
    for (uint32_t i = 0; i < h.card_count && error.empty(); ++i) {
        const SegCard& card = h.cards[i];
        for (uint32_t c = 0; c < card.channel_total && error.empty(); ++c) {
            const SegChannel& ch = card.channels[c];
            if (ch.model != static_cast<uint8_t>(SegModel::uart))
                continue;
            PortDevice port{card.index, ch.number, 0, pnp::com_instance(card.index, ch.number),
                            u"\\Device\\KRVSerial" + u16(std::to_string(ports->size()))};
            port.com = pnp::stored_com(port.instance);
            if (!port.com) {
                while (taken.com.count(next))
                    ++next;
                port.com = next;
                taken.com.insert(next);
            }
            error = pnp::write_com_device(port.instance, ch.number, port.com);
            ports->push_back(port);
        }
    }
    if (!error.empty())
        return error;

    HKEY map = nullptr;
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSerialMap, 0, nullptr, REG_OPTION_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &map, nullptr);
    if (r != ERROR_SUCCESS)
        return failed("creating", kSerialMap, r);
    for (const PortDevice& p : *ports)
        if ((r = pnp::set_sz(map, p.map_name.c_str(), u"COM" + u16(std::to_string(p.com)))) !=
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
