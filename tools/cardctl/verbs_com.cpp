// com get, set and rename: the settings and numbers of the cards' serial ports.
#include "protocol/uart_baud.h"
#include "tools/cardctl/inventory.h"
#include "tools/cardctl/names.h"
#include "tools/cardctl/output.h"
#include "tools/cardctl/verbs.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

using cardclient::Packet;
using nlohmann::json;

namespace cardctl {

namespace {

// The position is the wire value: byte 0 of the settings is 0 for rs232, 1 for rs422 and 2 for
// rs485. com_json reads by it and cmd_com_set writes by it, so the order must not change.
const char* const kInterfaces[] = {"rs232", "rs422", "rs485"};
// The position is the parity byte here too, so "e" is 2 and "s" is 4.
const char kParities[] = "noems";

// Card and channel open the requests for reading, setting and renumbering a port; the service is
// addressed by the place of the port, not by its COM number.
std::vector<uint8_t> com_prefix(const Place& p) {
    std::vector<uint8_t> out;
    put_u32(out, static_cast<uint32_t>(p.card));
    out.push_back(static_cast<uint8_t>(p.channel));
    return out;
}

// Needs at least 12 bytes, which read_com makes sure of. Codes that index a name table are bounded
// first, so an unknown interface shows as "unknown" and an unknown parity as "?". The data bits
// are the low two bits plus 5: a byte of 3 means 8 data bits. The offsets used here are the same
// ones cmd_com_set changes.
json com_json(int com, const std::vector<uint8_t>& s) {
    return {{"com", com},
            {"interface", s[0] < 3 ? kInterfaces[s[0]] : "unknown"},
            {"baud", uart_code_to_baud(s[8])},
            {"data_bits", 5 + (s[9] & 3)},
            {"stop_bits", s[10] ? 2 : 1},
            {"parity", std::string(1, s[11] < 5 ? kParities[s[11]] : '?')},
            {"ahdc", s[3] != 0},
            {"rs422_termination", s[6] != 0},
            {"rs485_termination", s[7] != 0}};
}

// Refuses a reply under 12 bytes, so that callers may use the offsets 0 to 11 without checking
// again. A longer reply is passed on whole.
std::vector<uint8_t> read_com(Link& link, const Place& p, int com) {
    Packet r = link.call(IPC_TYPE_UART, IPC_CMD_GET_COM_PARAMETER, com_prefix(p),
                         "reading COM" + std::to_string(com));
    if (r.payload.size() < 12)
        throw Failure(EXIT_REFUSED, "reading COM" + std::to_string(com) + ": a short reply");
    return r.payload;
}

// The text line is built from the same JSON object that --json prints, so the two outputs cannot
// disagree on a setting.
int cmd_com_get(const std::string& port, bool as_json) {
    int com = parse_com(port);
    Link link;
    Place place = find_com(read_inventory(link), com);
    // The service answers the settings it last read, also without a driver.
    link.require_driver("reading COM" + std::to_string(com));
    json j = com_json(com, read_com(link, place, com));
    if (as_json) {
        print_json(j);
        return EXIT_OK;
    }
    // The parity letter is stored in lower case and raised here to give the usual short form, as
    // in "COM3 rs232 115200 8N1".
    std::printf("COM%d %s %d %d%c%d ahdc %s, rs422 termination %s, rs485 termination %s\n", com,
                j["interface"].get<std::string>().c_str(), j["baud"].get<int>(),
                j["data_bits"].get<int>(),
                static_cast<char>(std::toupper(j["parity"].get<std::string>()[0])),
                j["stop_bits"].get<int>(), j["ahdc"].get<bool>() ? "on" : "off",
                j["rs422_termination"].get<bool>() ? "on" : "off",
                j["rs485_termination"].get<bool>() ? "on" : "off");
    return EXIT_OK;
}

struct ComSettings {
    std::string port;
    std::string baud, data, parity, stop, interface, ahdc, rs422, rs485;
};

// Works as read, modify, write, since the service takes the settings as one block. The options
// first become a map from byte offset to new value, then the port's current settings are read, the
// mapped bytes replaced and the whole block sent back. This is how the settings that were not
// named keep their values.
int cmd_com_set(const ComSettings& o) {
    int com = parse_com(o.port);
    // Checked before the service is asked anything: the byte of the settings each changes.
    std::map<int, uint8_t> changes;
    if (!o.baud.empty()) {
        int baud = static_cast<int>(parse_number(o.baud, "--baud", 1, 921600));
        int code = uart_baud_to_code(baud);
        // The rate is turned into a code and back, and has to come out unchanged. A rate without
        // an exact code is thus refused rather than replaced by another one.
        if (uart_code_to_baud(code) != baud)
            throw Failure(EXIT_USAGE, "the port has no baud rate " + o.baud);
        changes[8] = static_cast<uint8_t>(code);
    }
    if (!o.data.empty())
        changes[9] = static_cast<uint8_t>(parse_number(o.data, "--data", 5, 8) - 5);
    if (!o.stop.empty())
        changes[10] = static_cast<uint8_t>(parse_number(o.stop, "--stop", 1, 2) - 1);
    if (!o.parity.empty()) {
        // strchr also finds the terminating zero of kParities, so a hit on that is rejected below
        // along with no hit at all. The length check keeps a longer word such as "even" from
        // passing by its first letter. "E" is lowered to "e" and gives 2.
        const char* at =
            o.parity.size() == 1 ? std::strchr(kParities, std::tolower(o.parity[0])) : nullptr;
        if (!at || !*at)
            throw Failure(EXIT_USAGE, "--parity is n, o, e, m or s");
        changes[11] = static_cast<uint8_t>(at - kParities);
    }
    if (!o.interface.empty()) {
        int found = -1;
        // The index that matches is itself the value for byte 0; -1 stays when no name fits.
        for (int k = 0; k < 3; ++k)
            if (lower(o.interface) == kInterfaces[k])
                found = k;
        if (found < 0)
            throw Failure(EXIT_USAGE, "--interface is rs232, rs422 or rs485");
        changes[0] = static_cast<uint8_t>(found);
    }
    // The numbers are the offsets of the three switches in the settings, the same that com_json
    // reads as ahdc and the two terminations.
    const std::tuple<const char*, const std::string&, int> flags[] = {
        {"--ahdc", o.ahdc, 3},
        {"--rs422-termination", o.rs422, 6},
        {"--rs485-termination", o.rs485, 7}};
    for (const auto& [name, value, at] : flags)
        if (!value.empty())
            changes[at] = parse_on_off(value, name) ? 1 : 0;
    // With no option given there is nothing to send, so the command stops before it opens a Link.
    if (changes.empty())
        throw Failure(EXIT_USAGE, "com set needs what to change: com set COM3 --baud 115200 "
                                  "--data 8 --parity n --stop 1 --interface rs485");
    Link link;
    Place place = find_com(read_inventory(link), com);
    // Without a driver the service takes the settings and applies nothing.
    link.require_driver("setting COM" + std::to_string(com));
    std::vector<uint8_t> s = read_com(link, place, com);
    // The offsets in the map go no higher than 11 and so lie within the length read_com has
    // checked.
    for (auto [at, v] : changes)
        s[at] = v;
    std::vector<uint8_t> p = com_prefix(place);
    // Behind the prefix each setting keeps the offset it has in the reply. Bytes 1 and 2 are not
    // copied from the reply but sent as zero, and they must stay in place, or bytes 3 to 11 would
    // shift.
    p.push_back(s[0]);
    p.push_back(0);
    p.push_back(0);
    for (int k = 3; k <= 11; ++k)
        p.push_back(s[k]);
    link.call(IPC_TYPE_UART, IPC_CMD_SET_COM_PARAMETER, p, "setting COM" + std::to_string(com));
    return EXIT_OK;
}

// The place is looked up once, under the old number, and used for both requests. Card and channel
// still find the port after its number has changed, which a lookup by the old number would not.
int cmd_com_rename(const std::string& from_text, const std::string& to_text) {
    int from = parse_com(from_text);
    int to = parse_com(to_text);
    Link link;
    Place place = find_com(read_inventory(link), from);
    std::vector<uint8_t> p = com_prefix(place);
    p.push_back(static_cast<uint8_t>(from));
    p.push_back(static_cast<uint8_t>(to));
    std::string what = "renaming COM" + std::to_string(from) + " to COM" + std::to_string(to);
    link.call(IPC_TYPE_UART, IPC_CMD_SET_COM_NUMBER, p, what);
    // The reply tells only that the port was found: the number it has now tells the rest.
    Packet now = link.call(IPC_TYPE_UART, IPC_CMD_GET_COM_NUMBER, com_prefix(place),
                           "reading the number of COM" + std::to_string(from));
    // An empty reply counts as number 0, so it is reported as not applied when, say, COM7 was
    // asked for.
    int number = now.payload.empty() ? 0 : now.payload[0];
    if (number != to)
        throw Failure(EXIT_NOT_APPLIED,
                      what + ": the port is still COM" + std::to_string(number) +
                          " (the new number is taken, the port is open, or the device is gone;"
                          " the service's log says which)");
    return EXIT_OK;
}

} // namespace

void add_com_verbs(CLI::App& com, Verbs& verbs) {
    // Shared between the option that fills it and the callback that reads it later, as with the
    // other verbs below.
    auto get = std::make_shared<std::string>();
    verbs
        .add(com, "get",
             "usage: cardctl [--json] com get COMn\n"
             "The port's interface, baud rate, data bits, parity, stop bits and interface\n"
             "options. Exits with 4 when the service cannot reach the card's driver.\n",
             [get, &verbs] { return cmd_com_get(*get, verbs.json); })
        ->add_option("COMn", *get)
        ->required();

    // Options that are not given leave their strings empty, which cmd_com_set takes as "keep this
    // setting".
    auto set = std::make_shared<ComSettings>();
    CLI::App* s = verbs.add(
        com, "set",
        "usage: cardctl com set COMn [--baud B] [--data 5-8] [--parity n|o|e|m|s] [--stop 1|2]\n"
        "       [--interface rs232|rs422|rs485] [--ahdc on|off] [--rs422-termination on|off]\n"
        "       [--rs485-termination on|off]\n"
        "Changes the named settings and keeps the others. Exits with 4 when the service\n"
        "cannot reach the card's driver.\n",
        [set] { return cmd_com_set(*set); });
    s->add_option("COMn", set->port)->required();
    s->add_option("--baud", set->baud);
    s->add_option("--data", set->data);
    s->add_option("--parity", set->parity);
    s->add_option("--stop", set->stop);
    s->add_option("--interface", set->interface);
    s->add_option("--ahdc", set->ahdc);
    s->add_option("--rs422-termination", set->rs422);
    s->add_option("--rs485-termination", set->rs485);

    // first is the present port, second the one it is to become.
    auto rename = std::make_shared<std::pair<std::string, std::string>>();
    CLI::App* r = verbs.add(
        com, "rename",
        "usage: cardctl com rename COMn COMm\n"
        "Gives the port the number m and checks that it has it; exits with 8 when the number\n"
        "is taken, the port is open or its device is gone.\n",
        [rename] { return cmd_com_rename(rename->first, rename->second); });
    r->add_option("COMn", rename->first)->required();
    r->add_option("COMm", rename->second)->required();
}

} // namespace cardctl
