// can bitrate and termination: a controller's settings, read or set.
#include "tools/cardctl/inventory.h"
#include "tools/cardctl/names.h"
#include "tools/cardctl/output.h"
#include "tools/cardctl/verbs.h"

#include <cstdio>
#include <memory>

using cardclient::Packet;

namespace cardctl {

namespace {

// The MCP25625's bit rates at its 20 MHz oscillator, by the service's baud code.
constexpr uint32_t kCanRates[18] = {100000, 10000,  20000,  33333,  40000,  50000,
                                    66667,  80000,  83333,  100000, 125000, 200000,
                                    250000, 400000, 500000, 666667, 833333, 1000000};

// Yields the baud code, an index from 1 to 17 into kCanRates, and not the rate itself. The suffix
// is cut off and becomes a factor: "500k" is 500 * 1000 = 500000, which stands at index 14, so 14
// is returned. A number that is not in the table ends in a usage failure that lists the rates.
uint32_t parse_rate(const std::string& text) {
    std::string t = lower(text);
    long factor = 1;
    if (t.ends_with("k")) {
        factor = 1000;
        t.pop_back();
    } else if (t.ends_with("m")) {
        factor = 1000000;
        t.pop_back();
    }
    long v = parse_number(t, "the bit rate", 1, 1000000) * factor;
    // The search starts at 1 because entry 0 holds the same 100000 as entry 9: "100k" must give 9,
    // and 0 is never returned for a rate the user typed.
    for (int code = 1; code < 18; ++code)
        if (kCanRates[code] == static_cast<uint32_t>(v))
            return static_cast<uint32_t>(code);
    std::string rates;
    for (int code = 1; code < 18; ++code)
        rates.append(" ").append(std::to_string(kCanRates[code]));
    throw Failure(EXIT_USAGE,
                  "the controller has no bit rate " + std::to_string(v) + "; it has" + rates);
}

// Both verbs fill this struct from the command line; value decides between reading and setting.
struct Setting {
    std::string can;
    std::string value; // empty: read
};

// The rate is parsed before the Link exists, so a mistyped one fails without a request to the
// service. The result of find_can is dropped, as the call is made for its failure. A set returns
// early and does not ask for the driver; the read does.
int cmd_can_bitrate(const Setting& o, bool as_json) {
    int can = parse_can(o.can);
    std::string name = "CAN" + std::to_string(can);
    uint32_t code = o.value.empty() ? 0 : parse_rate(o.value);
    Link link;
    find_can(read_inventory(link), can); // an unknown controller is not found, not refused
    if (!o.value.empty()) {
        // The request carries the controller, the baud code and then the rate in bit/s as well:
        // for CAN 2 at 500k that is 2, 14, 500000. Code and rate come from the same table entry
        // and have to stay in step.
        std::vector<uint8_t> p = {static_cast<uint8_t>(can), static_cast<uint8_t>(code)};
        put_u32(p, kCanRates[code]);
        link.call(IPC_TYPE_SPI, IPC_CMD_SET_CAN_BAUDRATE_BY_INDEX, p,
                  "setting the bit rate of " + name);
        return EXIT_OK;
    }
    // The service answers the rate it last set, also without a driver.
    link.require_driver("reading the bit rate of " + name);
    Packet p = link.call(IPC_TYPE_SPI, IPC_CMD_GET_CAN_BAUDRATE_BY_INDEX,
                         {static_cast<uint8_t>(can)}, "reading the bit rate of " + name);
    code = p.payload.empty() ? 0 : p.payload[0];
    // The code comes from the service, so it is bounded before it indexes the table: 18 or more
    // shows the rate of entry 9, 100000, while the JSON output still gives the code as received.
    uint32_t rate = kCanRates[code < 18 ? code : 9];
    if (as_json)
        print_json({{"can", can}, {"bitrate", rate}, {"code", code}});
    else
        std::printf("%s %u bit/s\n", name.c_str(), rate);
    return EXIT_OK;
}

// Unlike the bit rate, both reading and switching require the driver here, and the check comes
// before either request.
int cmd_can_termination(const Setting& o, bool as_json) {
    int can = parse_can(o.can);
    std::string name = "CAN" + std::to_string(can);
    // An empty value short-circuits, so parse_on_off sees just what the user typed. The 0 that a
    // read gets here is never sent, because the set branch below is skipped.
    uint8_t on = !o.value.empty() && parse_on_off(o.value, "the termination") ? 1 : 0;
    Link link;
    find_can(read_inventory(link), can); // an unknown controller is not found, not refused
    // Without a driver the service reports the switch it last set and takes a new one.
    link.require_driver(
        (o.value.empty() ? "reading the termination of " : "switching the termination of ") + name);
    if (!o.value.empty()) {
        link.call(IPC_TYPE_SPI, IPC_CMD_SET_CAN_TERMINATION_BY_INDEX,
                  {static_cast<uint8_t>(can), on}, "setting the termination of " + name);
        return EXIT_OK;
    }
    Packet p = link.call(IPC_TYPE_SPI, IPC_CMD_GET_CAN_TERMINATION_BY_INDEX,
                         {static_cast<uint8_t>(can)}, "reading the termination of " + name);
    // A nonzero first byte counts as on; an empty reply counts as off.
    bool is_on = !p.payload.empty() && p.payload[0];
    if (as_json)
        print_json({{"can", can}, {"termination", is_on}});
    else
        std::printf("%s termination %s\n", name.c_str(), is_on ? "on" : "off");
    return EXIT_OK;
}

} // namespace

void add_can_setting_verbs(CLI::App& can, Verbs& verbs) {
    // CLI11 writes the parsed arguments into this object after the function has returned, so it
    // lives on the heap and the callback's copy of the pointer keeps it alive. verbs is captured
    // by reference and must outlive the callback; its json flag is read when the verb runs.
    auto bitrate = std::make_shared<Setting>();
    CLI::App* b = verbs.add(
        can, "bitrate",
        "usage: cardctl [--json] can bitrate CAN [RATE]\n"
        "Reads or sets the controller's bit rate: 10k 20k 33333 40k 50k 66667 80k 83333 100k\n"
        "125k 200k 250k 400k 500k 666667 833333 1M. A read exits with 4 when the service\n"
        "cannot reach the card's driver.\n",
        [bitrate, &verbs] { return cmd_can_bitrate(*bitrate, verbs.json); });
    b->add_option("CAN", bitrate->can)->required();
    // Not required: without RATE the value stays empty and the verb reads.
    b->add_option("RATE", bitrate->value);

    auto termination = std::make_shared<Setting>();
    CLI::App* t = verbs.add(
        can, "termination",
        "usage: cardctl [--json] can termination CAN [on|off]\n"
        "Reads or switches the controller's bus termination; switching one controller's\n"
        "termination switches off that of the others on its channel. Exits with 4 when the\n"
        "service cannot reach the card's driver.\n",
        [termination, &verbs] { return cmd_can_termination(*termination, verbs.json); });
    t->add_option("CAN", termination->can)->required();
    t->add_option("on|off", termination->value);
}

} // namespace cardctl
