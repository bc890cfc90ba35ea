// dio get, set and watch: digital lines and banks by the numbers `cardctl cards` lists.
#include "tools/cardctl/inventory.h"
#include "tools/cardctl/names.h"
#include "tools/cardctl/output.h"
#include "tools/cardctl/verbs.h"

#include <cstdio>
#include <memory>

using cardclient::Packet;
using nlohmann::json;

namespace cardctl {

namespace {

// Indexed by the kind of a LineRef, which counts from 0, or by a bank's type less 1, as the types
// count from 1: type 3 is "DIO".
const char* const kKindNames[] = {"DI", "DO", "DIO"};

// Addresses a bank by card, channel and bank number. To set a bank, the caller appends the new
// mask to this.
std::vector<uint8_t> bank_payload(const LineRef& r) {
    std::vector<uint8_t> p;
    put_u32(p, static_cast<uint32_t>(r.card));
    p.push_back(static_cast<uint8_t>(r.channel));
    p.push_back(static_cast<uint8_t>(r.bank_number));
    return p;
}

// Gives a bank's mask or a single line's level, depending on r.bank. A bank reply under four bytes
// and an empty line reply both read as 0. It does not check that the line exists; the get verb
// does that beforehand with find_bank.
uint32_t read_line(Link& link, const LineRef& r) {
    if (r.bank) {
        Packet p = link.call(IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_BANK_STATE, bank_payload(r),
                             "reading " + r.name);
        return p.payload.size() >= 4 ? get_u32_le(p.payload.data()) : 0;
    }
    Packet p = link.call(IPC_TYPE_DIO, IPC_CMD_GET_DIO_ONE_IO_STATE_BY_INDEX,
                         {static_cast<uint8_t>(r.kind), static_cast<uint8_t>(r.number)},
                         "reading " + r.name);
    return p.payload.empty() ? 0 : p.payload[0];
}

// The bank that holds the line or is the bank, as the cards list it; Failure
// (EXIT_NOT_FOUND) when no card has it, so that a missing line is told alike whichever the
// service would have answered.
const Bank& find_bank(const std::vector<Card>& cards, const LineRef& r) {
    // The result is a reference into cards, so the caller has to keep that vector alive and
    // unchanged while using the bank.
    for (const Card& card : cards)
        for (const Channel& c : card.channels)
            for (const Bank& b : c.banks) {
                // Bank numbers alone are not enough: card, channel and bank must all agree, as in
                // 1/5/0.
                if (r.bank && card.index == r.card && c.number == r.channel &&
                    b.number == r.bank_number)
                    return b;
                // A line is sought by its service-wide number among the banks of its own type. The
                // kind counts from 0 and the type from 1, so DI1 with kind 0 is looked for in
                // banks of type 1.
                if (!r.bank && b.type == r.kind + 1)
                    for (int n : b.io_numbers)
                        if (n == r.number)
                            return b;
            }
    if (r.bank)
        throw Failure(EXIT_NOT_FOUND, "no card has a bank " + r.name +
                                          " (card/channel/bank, as cardctl cards lists them)");
    throw Failure(EXIT_NOT_FOUND, "no card has the line " + r.name);
}

// Works in three passes: parse all names, find them all in the inventory, then read. One wrong
// name therefore fails the command before a value has been read or printed.
int cmd_dio_get(const std::vector<std::string>& names, bool as_json) {
    std::vector<LineRef> lines;
    for (const std::string& n : names)
        lines.push_back(parse_line(n));
    Link link;
    std::vector<Card> cards = read_inventory(link);
    for (const LineRef& r : lines)
        find_bank(cards, r);
    // The values are gathered in one object and printed once at the end. A name given twice is
    // read twice but appears once in the JSON, while the text output shows it both times.
    json out = json::object();
    for (const LineRef& r : lines) {
        uint32_t v = read_line(link, r);
        if (as_json)
            out[r.name] = v;
        else if (r.bank)
            std::printf("%s 0x%08X\n", r.name.c_str(), v);
        else
            std::printf("%s %u\n", r.name.c_str(), v);
    }
    if (as_json)
        print_json(out);
    return EXIT_OK;
}

// Goes from the form of the arguments to what the cards really have: parse, look up the bank,
// refuse inputs, check the range, and then send a single request.
int cmd_dio_set(const std::string& line, const std::string& value) {
    LineRef r = parse_line(line);
    // The value's form is checked before the service is asked, its range once the bank
    // is known.
    long v = r.bank ? parse_number(value, "the bank's value", 0, 0xFFFFFFFFL, true)
                    : parse_number(value, "a line's value", 0, 1);
    Link link;
    std::vector<Card> cards = read_inventory(link);
    const Bank& bank = find_bank(cards, r);
    // Type 1 is a bank of inputs. The check uses the bank that holds the line, so it covers a
    // single line and a whole bank alike.
    if (bank.type == 1)
        throw Failure(EXIT_USAGE, r.name + (r.bank ? " is a bank" : " is a line") +
                                      " of inputs: only DO and DIO lines can be set");
    // One bit for each line of the bank: four lines give (1 << 4) - 1 = 15, so 0xF is the highest
    // mask and 0x10 is refused.
    long high = bank.io_numbers.size() >= 32 ? 0xFFFFFFFFL : (1L << bank.io_numbers.size()) - 1;
    if (r.bank && v > high)
        throw Failure(EXIT_USAGE, "the bank " + r.name + " has " +
                                      std::to_string(bank.io_numbers.size()) +
                                      " lines: its value is from 0 to 0x" +
                                      hex(static_cast<uint32_t>(high), 0) + ", not " + value);
    // The two requests address differently: a bank by its place on the card with a 32-bit mask, a
    // line by kind and service-wide number with one byte for the level.
    if (r.bank) {
        std::vector<uint8_t> p = bank_payload(r);
        put_u32(p, static_cast<uint32_t>(v));
        link.call(IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_BANK_STATE, p, "setting " + r.name);
    } else {
        link.call(
            IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_STATE_BY_INDEX,
            {static_cast<uint8_t>(r.kind), static_cast<uint8_t>(r.number), static_cast<uint8_t>(v)},
            "setting " + r.name);
    }
    return EXIT_OK;
}

// The lines of every DI and DIO bank, by their service-wide numbers.
std::vector<LineRef> input_lines(const std::vector<Card>& cards) {
    // Type 2, the pure outputs, is left out. Each number is joined to its kind name and goes
    // through parse_line, so a line found here, such as "DI3", is the same kind of LineRef as one
    // the user typed.
    std::vector<LineRef> lines;
    for (const Card& card : cards)
        for (const Channel& c : card.channels)
            for (const Bank& b : c.banks)
                if (b.type == 1 || b.type == 3)
                    for (int n : b.io_numbers)
                        lines.push_back(
                            parse_line(std::string(kKindNames[b.type - 1]) + std::to_string(n)));
    return lines;
}

// The numbers stay text until cmd_dio_watch hands them to parse_number, which reports a bad one
// under its option name.
struct WatchOptions {
    std::vector<std::string> lines;
    std::string count = "0";
    std::string idle = "0";
};

// Checks all arguments, enables the edges line by line and then lets follow deliver the events.
// The inventory is read just when no line was named; named lines go to the service as they were
// parsed.
int cmd_dio_watch(const WatchOptions& o, bool as_json) {
    std::vector<LineRef> lines;
    for (const std::string& n : o.lines) {
        lines.push_back(parse_line(n));
        // The requests that enable edges carry a kind and a line number, which a bank reference
        // does not stand for.
        if (lines.back().bank)
            throw Failure(EXIT_USAGE, "dio watch takes lines (DI1, DIO3), not banks");
    }
    long limit = parse_number(o.count, "-n", 0, 1L << 30);
    long idle = parse_number(o.idle, "-T", 0, 1L << 30);
    Link link;
    // Enabling takes three requests a line: the user is told at once what is under way.
    if (lines.empty()) {
        // Status messages go to standard error, so that standard output holds nothing but the
        // events and can be piped, above all with --json.
        std::fprintf(stderr, "dio watch: reading the cards' input lines\n");
        lines = input_lines(read_inventory(link));
    }
    std::string names;
    for (const LineRef& r : lines)
        names += (names.empty() ? "" : " ") + r.name;
    std::fprintf(stderr, "dio watch: enabling rising and falling edges of %zu lines: %s\n",
                 lines.size(), names.c_str());
    // The same three bytes, kind, number and 1 for on, serve all three requests. Rising and
    // falling edges are enabled first, and the last request asks for them to be reported to this
    // client.
    for (const LineRef& r : lines) {
        std::vector<uint8_t> on = {static_cast<uint8_t>(r.kind), static_cast<uint8_t>(r.number), 1};
        link.call(IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_RISING_EVENT_BY_INDEX, on,
                  "enabling rising edges of " + r.name);
        link.call(IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_FALLING_EVENT_BY_INDEX, on,
                  "enabling falling edges of " + r.name);
        link.call(IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_CALLBACK_FUNCTION_STATE_BY_INDEX, on,
                  "asking for the edges of " + r.name);
    }
    // Comes after the last enabling request has been answered, so a script may wait for this line
    // before it changes an input.
    std::fprintf(stderr, "watching %zu lines\n", lines.size());
    follow(
        link,
        [](const Packet& p) {
            // The handler below reads payload bytes 0 and 1 unchecked and relies on the length
            // test here.
            return p.header.type == IPC_TYPE_DIO &&
                   p.header.cmd == IPC_CMD_SEND_DIO_EVENT_CALLBACK_FUNCTION_BY_INDEX &&
                   p.payload.size() >= 2;
        },
        [&](const Packet& p) {
            // The event counts kinds from 1, whereas LineRef and the requests count from 0, hence
            // the subtraction here and below. An event with the bytes 3 and 7 is DIO7. A kind
            // outside 1 to 3 gets the neutral name "IO".
            int kind = p.payload[0];
            std::string name = (kind >= 1 && kind <= 3 ? kKindNames[kind - 1] : "IO") +
                               std::to_string(p.payload[1]);
            // Taken before the level is read, so that the round trip of that request does not add
            // to the time shown.
            long long at = wall_us();
            // The event names the line but not the edge: the line's level after it does.
            std::string edge = "edge";
            // A level can be asked for only with a known kind; for others the edge stays the plain
            // word "edge".
            if (kind >= 1 && kind <= 3) {
                LineRef r;
                r.kind = kind - 1;
                r.number = p.payload[1];
                r.name = name;
                // Sends a request from within the handler that follow calls, so each edge of a
                // known kind costs one more round trip. High after the event is told as rising,
                // low as falling.
                edge = read_line(link, r) ? "rising" : "falling";
            }
            if (as_json)
                print_json(
                    {{"time", static_cast<double>(at) / 1e6}, {"line", name}, {"edge", edge}});
            else
                std::printf("%s  %s  %s edge\n", wall_time_text(at).c_str(), name.c_str(),
                            edge.c_str());
            // Standard output is buffered when it is a pipe or a file; without the flush a reader
            // would see the edges late and in blocks.
            std::fflush(stdout);
        },
        limit, idle);
    return EXIT_OK;
}

} // namespace

void add_dio_verbs(CLI::App& dio, Verbs& verbs) {
    // Takes one or more names; CLI11 appends each LINE argument to the vector.
    auto get = std::make_shared<std::vector<std::string>>();
    verbs
        .add(dio, "get",
             "usage: cardctl [--json] dio get LINE...\n"
             "LINE is a line by its service-wide number (DI1, DO2, DIO3: see cardctl cards),\n"
             "printed as 0 or 1, or a bank as CARD/CHANNEL/BANK (1/5/0), printed as a mask of\n"
             "its lines.\n",
             [get, &verbs] { return cmd_dio_get(*get, verbs.json); })
        ->add_option("LINE", *get)
        ->required();

    // first is the line or bank, second its value, still as text because its range depends on
    // which of the two was named.
    auto set = std::make_shared<std::pair<std::string, std::string>>();
    CLI::App* s = verbs.add(dio, "set",
                            "usage: cardctl dio set LINE VALUE\n"
                            "Sets an output line to 0 or 1 (DO1 1), or the outputs of a bank to "
                            "a mask\n(1/5/1 0x0F); lines that are inputs keep their state.\n",
                            [set] { return cmd_dio_set(set->first, set->second); });
    s->add_option("LINE", set->first)->required();
    s->add_option("VALUE", set->second)->required();

    // Starts with the defaults of WatchOptions, which stay in force for options that are not
    // given.
    auto watch = std::make_shared<WatchOptions>();
    CLI::App* w = verbs.add(
        dio, "watch",
        "usage: cardctl [--json] dio watch [LINE...] [-n COUNT] [-T MS]\n"
        "Enables rising and falling edge events of the lines (every DI and DIO line when none\n"
        "is named) and prints one line per edge with its time and whether it rose or fell\n"
        "(the line's level read once the edge is reported). Standard error tells at once what\n"
        "is being enabled, then \"watching N lines\". -n ends after COUNT edges, -T after MS\n"
        "milliseconds without one.\n",
        [watch, &verbs] { return cmd_dio_watch(*watch, verbs.json); });
    // Not required: an empty list makes the verb watch the lines that input_lines finds.
    w->add_option("LINE", watch->lines);
    w->add_option("-n", watch->count);
    w->add_option("-T", watch->idle);
}

} // namespace cardctl
