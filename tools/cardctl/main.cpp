// cardctl: the card's command line. Lists the cards, reads and sets digital lines, watches
// input edges, dumps and sends CAN frames, sets bit rate and termination, reads and changes
// COM ports, updates the firmware and tells the service's state; --json on every read.
#include "protocol/uart_baud.h"
#include "tools/cardctl/link.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using cardclient::Packet;
using nlohmann::json;

namespace cardctl {
namespace {

// The MCP25625's bit rates at its 20 MHz oscillator, by the service's baud code.
constexpr uint32_t kCanRates[18] = {100000, 10000,  20000,  33333,  40000,  50000,
                                    66667,  80000,  83333,  100000, 125000, 200000,
                                    250000, 400000, 500000, 666667, 833333, 1000000};

struct Args {
    std::vector<std::string> words; // the verb's words and values, options taken out
    std::map<std::string, std::string> options;
    bool json = false;
    bool help = false;
};

// Options that take a value; every other "-x" or "--x" is a flag.
bool takes_value(const std::string& name) {
    static const char* const names[] = {"-n",
                                        "-T",
                                        "--filter",
                                        "--count",
                                        "--interval",
                                        "--card",
                                        "--baud",
                                        "--data",
                                        "--parity",
                                        "--stop",
                                        "--interface",
                                        "--ahdc",
                                        "--rs422-termination",
                                        "--rs485-termination"};
    for (const char* n : names)
        if (name == n)
            return true;
    return false;
}

Args parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        if (w == "--json") {
            a.json = true;
        } else if (w == "--help" || w == "-h") {
            a.help = true;
        } else if (w.size() > 1 && w[0] == '-' && !std::isdigit(static_cast<unsigned char>(w[1]))) {
            std::string value;
            if (size_t eq = w.find('='); eq != std::string::npos && w.starts_with("--")) {
                value = w.substr(eq + 1);
                w = w.substr(0, eq);
            } else if (takes_value(w)) {
                if (i + 1 >= argc)
                    throw Failure(EXIT_USAGE, w + " needs a value");
                value = argv[++i];
            } else {
                throw Failure(EXIT_USAGE, "unknown option " + w);
            }
            if (!takes_value(w))
                throw Failure(EXIT_USAGE, "unknown option " + w);
            a.options[w] = value;
        } else {
            a.words.push_back(w);
        }
    }
    return a;
}

// A number written in decimal (leading zeros are decimal too), or, where `hex` allows a
// value in hex, written 0x.... Names and counts are decimal only.
long parse_number(const std::string& text, const std::string& what, long low, long high,
                  bool hex = false) {
    bool is_hex = hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = is_hex ? text.substr(2) : text;
    bool ok = !digits.empty() && digits.size() <= 16;
    for (char c : digits)
        ok = ok && (is_hex ? std::isxdigit(static_cast<unsigned char>(c))
                           : std::isdigit(static_cast<unsigned char>(c)));
    long long v = ok ? std::stoll(digits, nullptr, is_hex ? 16 : 10) : 0;
    if (!ok || v < low || v > high)
        throw Failure(EXIT_USAGE,
                      what + " must be a " +
                          (hex ? "number (decimal, or hex as 0x...)" : "decimal number") +
                          " from " + std::to_string(low) + " to " + std::to_string(high) +
                          ", not \"" + text + "\"");
    return static_cast<long>(v);
}

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string option(const Args& a, const std::string& name, const std::string& fallback = "") {
    auto it = a.options.find(name);
    return it == a.options.end() ? fallback : it->second;
}

// Wall-clock time as "(seconds.microseconds)", the form log readers sort by.
std::string timestamp() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    char text[40];
    std::snprintf(text, sizeof text, "(%lld.%06lld)", us / 1000000, us % 1000000);
    return text;
}

double seconds_now() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count() / 1e6;
}

std::string hex(uint32_t v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, v);
    return text;
}

void print_json(const json& j) {
    std::cout << j.dump() << std::endl;
}

// Runs `on_packet` for every packet that matches until it returns false, `limit` packets
// were seen (0: no limit) or nothing came for `idle_ms` (0: no limit). Heartbeats are
// dropped as they come, so a long watch keeps no backlog.
void follow(Link& link, const std::function<bool(const Packet&)>& match,
            const std::function<void(const Packet&)>& on_packet, long limit, long idle_ms) {
    using steady = std::chrono::steady_clock;
    long seen = 0;
    steady::time_point last = steady::now();
    while (limit == 0 || seen < limit) {
        std::optional<Packet> p = link.client().wait_packet(
            [&](const Packet& q) { return match(q) || cardclient::is_unsolicited(q.header); }, 200);
        if (p && match(*p)) {
            on_packet(*p);
            ++seen;
            last = steady::now();
            continue;
        }
        if (link.client().read_error() != 0)
            throw Failure(EXIT_NO_SERVICE, "the service closed the connection (error " +
                                               std::to_string(link.client().read_error()) + ")");
        if (idle_ms > 0 && steady::now() - last >= std::chrono::milliseconds(idle_ms))
            return;
    }
}

// ---- cards ----------------------------------------------------------------------------

std::string number_list(const std::string& prefix, const std::vector<int>& numbers) {
    if (numbers.empty())
        return "-";
    bool run = true;
    for (size_t k = 1; k < numbers.size(); ++k)
        run = run && numbers[k] == numbers[k - 1] + 1;
    if (run)
        return numbers.size() == 1 ? prefix + std::to_string(numbers[0])
                                   : prefix + std::to_string(numbers.front()) + "-" + prefix +
                                         std::to_string(numbers.back());
    std::string s;
    for (int n : numbers)
        s += (s.empty() ? "" : ",") + prefix + std::to_string(n);
    return s;
}

std::string line_prefix(int bank_type) {
    return upper(bank_type_name(bank_type));
}

int cmd_cards(const Args& a) {
    Link link;
    std::vector<Card> cards = read_inventory(link);
    if (a.json) {
        json out = json::array();
        for (const Card& card : cards) {
            json jc = {{"card", card.index},
                       {"id0", card.id0},
                       {"id1", card.id1},
                       {"info", card.info},
                       {"channel_count", card.channel_count},
                       {"channels", json::array()}};
            for (const Channel& c : card.channels) {
                json ch = {{"channel", c.number}, {"type", channel_type_name(c.type)}};
                if (c.type == 1)
                    ch["com"] = c.com_number;
                for (const Bank& b : c.banks)
                    ch["banks"].push_back({{"bank", b.number},
                                           {"type", bank_type_name(b.type)},
                                           {"lines", b.io_numbers}});
                for (const CanDevice& d : c.devices)
                    ch["devices"].push_back(
                        {{"slot", d.slot}, {"can", d.can_number}, {"name", d.name}});
                jc["channels"].push_back(ch);
            }
            out.push_back(jc);
        }
        print_json(out);
        return EXIT_OK;
    }
    if (cards.empty())
        std::cout << "no cards\n";
    for (const Card& card : cards) {
        std::printf("card %d  %s  (id %02x:%02x, %d channels)\n", card.index, card.info.c_str(),
                    card.id0, card.id1, card.channel_count);
        for (const Channel& c : card.channels) {
            std::string detail;
            if (c.type == 1)
                detail = "COM" + std::to_string(c.com_number);
            for (const Bank& b : c.banks)
                detail += (detail.empty() ? "" : "  ") + std::string("bank ") +
                          std::to_string(b.number) + " " + bank_type_name(b.type) + ": " +
                          number_list(line_prefix(b.type), b.io_numbers);
            for (const CanDevice& d : c.devices)
                detail += (detail.empty() ? "" : "  ") + std::string("slot ") +
                          std::to_string(d.slot) + ": " +
                          (d.can_number ? "CAN" + std::to_string(d.can_number) : "-") + " " +
                          d.name;
            std::printf("  %d/%-3d %-7s %s\n", card.index, c.number, channel_type_name(c.type),
                        detail.c_str());
        }
    }
    return EXIT_OK;
}

// ---- status ---------------------------------------------------------------------------

int cmd_status(const Args& a) {
    DWORD state = service_state();
    json out = {{"root", root_folder()}, {"service", state_name(state)}};
    int rc = EXIT_OK;
    if (state == SERVICE_RUNNING) {
        Link link;
        auto text = [](const Packet& p) { return std::string(p.payload.begin(), p.payload.end()); };
        std::optional<Packet> started =
            link.client().request(IPC_TYPE_INFORMATION, IPC_CMD_GET_SERVICE_STATE, {}, 2000);
        if (!started)
            throw Failure(EXIT_NO_REPLY, "reading the service's start-up state: no reply");
        out["started"] = started->header.result == 1;
        if (started->header.result != 1 && !started->payload.empty())
            out["start_error"] = started->payload[0];
        out["service_version"] = text(link.call(IPC_TYPE_INFORMATION, IPC_CMD_GET_SERVICE_VERSION,
                                                {}, "reading the service's version"));
        std::optional<Packet> driver =
            link.client().request(IPC_TYPE_INFORMATION, IPC_CMD_GET_DRIVER_VERSION, {}, 2000);
        // The service asks the driver for its version each time: no version, no driver.
        out["driver_version"] = driver && driver->header.result == 1 ? text(*driver) : "";
        if (out["driver_version"] == "") {
            out["driver_error"] =
                driver ? wire_meaning(IPC_TYPE_INFORMATION, IPC_CMD_GET_DRIVER_VERSION,
                                      driver->header.error_code)
                       : "no reply";
            rc = EXIT_REFUSED;
        }
        Packet amount = link.call(IPC_TYPE_INFORMATION, IPC_CMD_GET_PC_CARD_AMOUNT, {},
                                  "reading the number of cards");
        out["cards"] = amount.payload.size() >= 4 ? get_u32_le(amount.payload.data()) : 0;
    } else {
        rc = EXIT_NO_SERVICE;
    }
    if (a.json) {
        print_json(out);
        return rc;
    }
    std::printf("machine root    %s\n", out["root"].get<std::string>().c_str());
    std::printf("service         %s\n", out["service"].get<std::string>().c_str());
    if (state == SERVICE_RUNNING) {
        std::string started = out["started"].get<bool>() ? "yes" : "not yet";
        if (out.contains("start_error"))
            started += " (error " + std::to_string(out["start_error"].get<int>()) + ")";
        std::printf("started         %s\n", started.c_str());
        std::printf("service version %s\n", out["service_version"].get<std::string>().c_str());
        std::string driver = out["driver_version"].get<std::string>();
        if (driver.empty())
            std::printf("driver version  (unreachable: %s)\n",
                        out["driver_error"].get<std::string>().c_str());
        else
            std::printf("driver version  %s\n", driver.c_str());
        std::printf("cards           %u\n", out["cards"].get<unsigned>());
    } else {
        std::printf("start it with:  cardsvc start (after cardsvc install)\n");
    }
    if (rc == EXIT_REFUSED)
        std::fprintf(stderr, "cardctl: the service runs but cannot reach the card's driver\n");
    return rc;
}

// ---- dio ------------------------------------------------------------------------------

// A line by its service-wide number (DI3, DO1, DIO12) or a bank as CARD/CHANNEL/BANK.
struct LineRef {
    bool bank = false;
    int kind = 0; // 0 DI, 1 DO, 2 DIO
    int number = 0;
    int card = 0, channel = 0, bank_number = 0;
    std::string name;
};

LineRef parse_line(const std::string& text) {
    LineRef r;
    r.name = upper(text);
    if (text.find('/') != std::string::npos) {
        std::vector<std::string> parts;
        std::stringstream s(text);
        for (std::string part; std::getline(s, part, '/');)
            parts.push_back(part);
        if (parts.size() != 3)
            throw Failure(EXIT_USAGE, "a bank is CARD/CHANNEL/BANK, not \"" + text + "\"");
        r.bank = true;
        r.card = static_cast<int>(parse_number(parts[0], "the card", 1, 255));
        r.channel = static_cast<int>(parse_number(parts[1], "the channel", 0, 127));
        r.bank_number = static_cast<int>(parse_number(parts[2], "the bank", 0, 31));
        r.name = std::to_string(r.card) + "/" + std::to_string(r.channel) + "/" +
                 std::to_string(r.bank_number);
        return r;
    }
    static const char* const prefixes[] = {"DIO", "DI", "DO"};
    static const int kinds[] = {2, 0, 1};
    for (int k = 0; k < 3; ++k) {
        std::string p = prefixes[k];
        if (r.name.starts_with(p) && r.name.size() > p.size() &&
            std::isdigit(static_cast<unsigned char>(r.name[p.size()]))) {
            r.kind = kinds[k];
            r.number =
                static_cast<int>(parse_number(r.name.substr(p.size()), "the line number", 1, 127));
            r.name = p + std::to_string(r.number);
            return r;
        }
    }
    throw Failure(EXIT_USAGE,
                  "a line is DI<n>, DO<n>, DIO<n> or CARD/CHANNEL/BANK, not \"" + text + "\"");
}

std::vector<uint8_t> bank_payload(const LineRef& r) {
    std::vector<uint8_t> p;
    put_u32(p, static_cast<uint32_t>(r.card));
    p.push_back(static_cast<uint8_t>(r.channel));
    p.push_back(static_cast<uint8_t>(r.bank_number));
    return p;
}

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
    for (const Card& card : cards)
        for (const Channel& c : card.channels)
            for (const Bank& b : c.banks) {
                if (r.bank && card.index == r.card && c.number == r.channel &&
                    b.number == r.bank_number)
                    return b;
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

int cmd_dio_get(const Args& a) {
    if (a.words.size() < 3)
        throw Failure(EXIT_USAGE, "dio get needs one line or bank at least");
    std::vector<LineRef> lines;
    for (size_t k = 2; k < a.words.size(); ++k)
        lines.push_back(parse_line(a.words[k]));
    Link link;
    std::vector<Card> cards = read_inventory(link);
    for (const LineRef& r : lines)
        find_bank(cards, r);
    json out = json::object();
    for (const LineRef& r : lines) {
        uint32_t v = read_line(link, r);
        if (a.json)
            out[r.name] = v;
        else if (r.bank)
            std::printf("%s 0x%08X\n", r.name.c_str(), v);
        else
            std::printf("%s %u\n", r.name.c_str(), v);
    }
    if (a.json)
        print_json(out);
    return EXIT_OK;
}

int cmd_dio_set(const Args& a) {
    if (a.words.size() != 4)
        throw Failure(EXIT_USAGE, "dio set needs a line and a value: dio set DO1 1");
    LineRef r = parse_line(a.words[2]);
    // The value's form is checked before the service is asked, its range once the bank
    // is known.
    long v = r.bank ? parse_number(a.words[3], "the bank's value", 0, 0xFFFFFFFFL, true)
                    : parse_number(a.words[3], "a line's value", 0, 1);
    Link link;
    std::vector<Card> cards = read_inventory(link);
    const Bank& bank = find_bank(cards, r);
    if (bank.type == 1)
        throw Failure(EXIT_USAGE, r.name + (r.bank ? " is a bank" : " is a line") +
                                      " of inputs: only DO and DIO lines can be set");
    long high = bank.io_numbers.size() >= 32 ? 0xFFFFFFFFL : (1L << bank.io_numbers.size()) - 1;
    if (r.bank && v > high)
        throw Failure(EXIT_USAGE, "the bank " + r.name + " has " +
                                      std::to_string(bank.io_numbers.size()) +
                                      " lines: its value is from 0 to 0x" +
                                      hex(static_cast<uint32_t>(high), 0) + ", not " + a.words[3]);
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
    std::vector<LineRef> lines;
    for (const Card& card : cards)
        for (const Channel& c : card.channels)
            for (const Bank& b : c.banks)
                if (b.type == 1 || b.type == 3)
                    for (int n : b.io_numbers)
                        lines.push_back(parse_line(line_prefix(b.type) + std::to_string(n)));
    return lines;
}

int cmd_dio_watch(const Args& a) {
    std::vector<LineRef> lines;
    for (size_t k = 2; k < a.words.size(); ++k) {
        lines.push_back(parse_line(a.words[k]));
        if (lines.back().bank)
            throw Failure(EXIT_USAGE, "dio watch takes lines (DI1, DIO3), not banks");
    }
    long limit = parse_number(option(a, "-n", "0"), "-n", 0, 1L << 30);
    long idle = parse_number(option(a, "-T", "0"), "-T", 0, 1L << 30);
    Link link;
    if (lines.empty())
        lines = input_lines(read_inventory(link));
    const char* kinds[] = {"DI", "DO", "DIO"};
    for (const LineRef& r : lines) {
        std::vector<uint8_t> io = {static_cast<uint8_t>(r.kind), static_cast<uint8_t>(r.number)};
        std::vector<uint8_t> on = io;
        on.push_back(1);
        link.call(IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_RISING_EVENT_BY_INDEX, on,
                  "enabling rising edges of " + r.name);
        link.call(IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_FALLING_EVENT_BY_INDEX, on,
                  "enabling falling edges of " + r.name);
        link.call(IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_CALLBACK_FUNCTION_STATE_BY_INDEX, on,
                  "asking for the edges of " + r.name);
    }
    std::fprintf(stderr, "watching %zu lines\n", lines.size());
    follow(
        link,
        [](const Packet& p) {
            return p.header.type == IPC_TYPE_DIO &&
                   p.header.cmd == IPC_CMD_SEND_DIO_EVENT_CALLBACK_FUNCTION_BY_INDEX &&
                   p.payload.size() >= 2;
        },
        [&](const Packet& p) {
            int bank_type = p.payload[0];
            std::string name = (bank_type >= 1 && bank_type <= 3 ? kinds[bank_type - 1] : "IO") +
                               std::to_string(p.payload[1]);
            if (a.json)
                print_json({{"time", seconds_now()}, {"line", name}});
            else
                std::printf("%s  %s edge\n", timestamp().c_str(), name.c_str());
            std::fflush(stdout);
        },
        limit, idle);
    return EXIT_OK;
}

// ---- can ------------------------------------------------------------------------------

struct Frame {
    uint32_t id = 0;
    bool extended = false;
    bool remote = false;
    std::vector<uint8_t> data;
};

// ID#DATA: three hex digits for a standard identifier, eight for an extended one; DATA is
// up to eight bytes in hex, optionally separated by dots; ID#R is a remote frame.
Frame parse_frame(const std::string& text) {
    size_t hash = text.find('#');
    auto bad = [&](const std::string& why) {
        return Failure(EXIT_USAGE, "a frame is ID#DATA (123#DEADBEEF, 1ABCDEF0#01.02): " + why +
                                       " in \"" + text + "\"");
    };
    if (hash == std::string::npos)
        throw bad("no #");
    std::string id = text.substr(0, hash);
    std::string data = text.substr(hash + 1);
    if ((id.size() != 3 && id.size() != 8) ||
        id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw bad("the identifier must be 3 or 8 hex digits");
    Frame f;
    f.id = static_cast<uint32_t>(std::stoul(id, nullptr, 16));
    f.extended = id.size() == 8;
    if ((!f.extended && f.id > 0x7FF) || f.id > 0x1FFFFFFF)
        throw bad("the identifier is too large");
    if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) {
        f.remote = true;
        return f;
    }
    std::string digits;
    for (char c : data)
        if (c != '.')
            digits += c;
    if (digits.size() % 2 || digits.size() > 16 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw bad("the data must be up to 8 bytes of two hex digits");
    for (size_t k = 0; k < digits.size(); k += 2)
        f.data.push_back(static_cast<uint8_t>(std::stoul(digits.substr(k, 2), nullptr, 16)));
    return f;
}

int parse_can(const std::string& text) {
    std::string t = upper(text);
    if (t.starts_with("CAN"))
        t = t.substr(3);
    return static_cast<int>(parse_number(t, "a CAN controller (CAN1, 2...)", 1, 127));
}

std::vector<uint8_t> device_form(const Place& p) {
    std::vector<uint8_t> out;
    put_u32(out, static_cast<uint32_t>(p.card));
    out.push_back(static_cast<uint8_t>(p.channel));
    out.push_back(static_cast<uint8_t>(p.slot));
    return out;
}

// Sets the controller's transmit identifier for the frame: its mode, then the identifier
// encoded in that mode.
void set_transmit_id(Link& link, int can, const Frame& f) {
    std::string name = "CAN" + std::to_string(can);
    link.call(IPC_TYPE_SPI, IPC_CMD_SET_CAN_SID_MODE_BY_INDEX,
              {static_cast<uint8_t>(can), 2, static_cast<uint8_t>(f.extended ? 1 : 0)},
              "setting the identifier mode of " + name);
    std::vector<uint8_t> sid = {static_cast<uint8_t>(can), 2};
    put_u32(sid, f.id);
    link.call(IPC_TYPE_SPI, IPC_CMD_SET_CAN_SID_BY_INDEX, sid, "setting the identifier of " + name);
}

uint8_t dlc_byte(const Frame& f) {
    return static_cast<uint8_t>(f.data.size() | (f.remote ? 0x40 : 0));
}

int cmd_can_send(const Args& a) {
    if (a.words.size() != 4)
        throw Failure(EXIT_USAGE, "can send needs a controller and a frame: can send 1 123#DEAD");
    int can = parse_can(a.words[2]);
    Frame f = parse_frame(a.words[3]);
    Link link;
    find_can(read_inventory(link), can); // an unknown controller is not found, not refused
    set_transmit_id(link, can, f);
    std::vector<uint8_t> send = {static_cast<uint8_t>(can), dlc_byte(f)};
    for (int k = 0; k < 8; ++k)
        send.push_back(k < static_cast<int>(f.data.size()) ? f.data[k] : 0);
    link.call(IPC_TYPE_SPI, IPC_CMD_SEND_CAN_DATA_BY_INDEX, send,
              "sending on CAN" + std::to_string(can));
    return EXIT_OK;
}

int cmd_can_series(const Args& a) {
    if (a.words.size() != 4)
        throw Failure(EXIT_USAGE,
                      "can series needs a controller and a frame: can series 1 123#DEAD "
                      "--count 10 --interval 100");
    int can = parse_can(a.words[2]);
    Frame f = parse_frame(a.words[3]);
    long count = parse_number(option(a, "--count", "1"), "--count", 1, 0x7FFFFFFF);
    long interval = parse_number(option(a, "--interval", "100"), "--interval", 0, 0x7FFFFFFF);
    if (f.remote)
        throw Failure(EXIT_USAGE, "a series sends data frames");
    Link link;
    Place place = find_can(read_inventory(link), can);
    set_transmit_id(link, can, f);
    std::vector<uint8_t> series = device_form(place);
    series.push_back(1);
    put_u32(series, static_cast<uint32_t>(count));
    put_u32(series, static_cast<uint32_t>(interval));
    for (int k = 0; k < 8; ++k)
        series.push_back(k < static_cast<int>(f.data.size()) ? f.data[k] : 0);
    link.call(IPC_TYPE_SPI, IPC_CMD_CAN_SEND_DATA_ENABLE, series,
              "starting a series on CAN" + std::to_string(can));
    uint32_t last = 0;
    follow(
        link,
        [&](const Packet& p) {
            return p.header.type == IPC_TYPE_SPI && p.header.cmd == IPC_CMD_CAN_SEND_DATA_FINISH &&
                   p.payload.size() >= 23 && get_u32_le(p.payload.data()) == uint32_t(place.card) &&
                   p.payload[4] == place.channel && p.payload[5] == place.slot;
        },
        [&](const Packet& p) {
            last = get_u32_le(p.payload.data() + 6);
            if (a.json)
                print_json({{"time", seconds_now()}, {"can", can}, {"sent", last}});
            else
                std::printf("%s  CAN%d  frame %u of %ld sent\n", timestamp().c_str(), can, last,
                            count);
            std::fflush(stdout);
        },
        count, std::max(5000L, 4 * interval));
    // The series' flag is cleared, so that the next series starts its count from 1.
    series[6] = 0;
    link.call(IPC_TYPE_SPI, IPC_CMD_CAN_SEND_DATA_ENABLE, series,
              "ending the series on CAN" + std::to_string(can));
    if (last < static_cast<uint32_t>(count))
        throw Failure(EXIT_NOT_APPLIED, "CAN" + std::to_string(can) + " sent " +
                                            std::to_string(last) + " of " + std::to_string(count) +
                                            " frames");
    return EXIT_OK;
}

// candump-style filter ID:MASK: a frame passes when (id & mask) == (ID & mask).
struct Filter {
    uint32_t id = 0;
    uint32_t mask = 0;
};

Filter parse_filter(const std::string& text) {
    Filter f;
    if (text.empty())
        return f;
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        throw Failure(EXIT_USAGE, "a filter is ID:MASK in hex, not \"" + text + "\"");
    f.id = static_cast<uint32_t>(
        parse_number("0x" + text.substr(0, colon), "the filter's id", 0, 0x1FFFFFFF, true));
    f.mask = static_cast<uint32_t>(
        parse_number("0x" + text.substr(colon + 1), "the filter's mask", 0, 0x1FFFFFFF, true));
    return f;
}

int cmd_can_dump(const Args& a) {
    std::vector<int> wanted;
    for (size_t k = 2; k < a.words.size(); ++k)
        wanted.push_back(parse_can(a.words[k]));
    Filter filter = parse_filter(option(a, "--filter"));
    long limit = parse_number(option(a, "-n", "0"), "-n", 0, 1L << 30);
    long idle = parse_number(option(a, "-T", "0"), "-T", 0, 1L << 30);
    Link link;
    std::vector<Card> cards = read_inventory(link);
    if (wanted.empty())
        for (const Card& card : cards)
            for (const Channel& c : card.channels)
                for (const CanDevice& d : c.devices)
                    if (d.can_number)
                        wanted.push_back(d.can_number);
    std::map<std::tuple<int, int, int>, int> numbers;
    for (int can : wanted) {
        Place p = find_can(cards, can);
        numbers[{p.card, p.channel, p.slot}] = can;
        std::vector<uint8_t> enable = device_form(p);
        enable.push_back(1);
        link.call(IPC_TYPE_SPI, IPC_CMD_CAN_RECV_DATA_ENABLE, enable,
                  "enabling frames of CAN" + std::to_string(can));
    }
    std::fprintf(stderr, "listening on %zu controllers\n", wanted.size());
    follow(
        link,
        [&](const Packet& p) {
            if (p.header.type != IPC_TYPE_SPI || p.header.cmd != IPC_CMD_CAN_RECV_DATA ||
                p.payload.size() < 19)
                return false;
            uint32_t id = get_u32_le(p.payload.data() + 15);
            return numbers.count({static_cast<int>(get_u32_le(p.payload.data())), p.payload[4],
                                  p.payload[5]}) &&
                   (id & filter.mask) == (filter.id & filter.mask);
        },
        [&](const Packet& p) {
            int card = static_cast<int>(get_u32_le(p.payload.data()));
            int ch = p.payload[4], slot = p.payload[5];
            int length = p.payload[14] > 8 ? 8 : p.payload[14];
            uint32_t id = get_u32_le(p.payload.data() + 15);
            std::vector<uint8_t> data(p.payload.begin() + 6, p.payload.begin() + 6 + length);
            int can = numbers[{card, ch, slot}];
            if (a.json) {
                print_json({{"time", seconds_now()},
                            {"card", card},
                            {"channel", ch},
                            {"slot", slot},
                            {"can", can},
                            {"id", id},
                            {"extended", id > 0x7FF},
                            {"data", data}});
            } else {
                std::string bytes;
                for (uint8_t b : data)
                    bytes.append(" ").append(hex(b, 2));
                std::printf("%s  %d %d %d  CAN%d  %s  [%d] %s\n", timestamp().c_str(), card, ch,
                            slot, can, id > 0x7FF ? hex(id, 8).c_str() : hex(id, 3).c_str(), length,
                            bytes.c_str());
            }
            std::fflush(stdout);
        },
        limit, idle);
    return EXIT_OK;
}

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
    for (int code = 1; code < 18; ++code)
        if (kCanRates[code] == static_cast<uint32_t>(v))
            return static_cast<uint32_t>(code);
    std::string rates;
    for (int code = 1; code < 18; ++code)
        rates.append(" ").append(std::to_string(kCanRates[code]));
    throw Failure(EXIT_USAGE,
                  "the controller has no bit rate " + std::to_string(v) + "; it has" + rates);
}

int cmd_can_bitrate(const Args& a) {
    if (a.words.size() != 3 && a.words.size() != 4)
        throw Failure(EXIT_USAGE, "can bitrate needs a controller: can bitrate 1 [500k]");
    int can = parse_can(a.words[2]);
    std::string name = "CAN" + std::to_string(can);
    uint32_t code = a.words.size() == 4 ? parse_rate(a.words[3]) : 0;
    Link link;
    find_can(read_inventory(link), can); // an unknown controller is not found, not refused
    if (a.words.size() == 4) {
        std::vector<uint8_t> p = {static_cast<uint8_t>(can), static_cast<uint8_t>(code)};
        put_u32(p, kCanRates[code]);
        link.call(IPC_TYPE_SPI, IPC_CMD_SET_CAN_BAUDRATE_BY_INDEX, p,
                  "setting the bit rate of " + name);
        return EXIT_OK;
    }
    Packet p = link.call(IPC_TYPE_SPI, IPC_CMD_GET_CAN_BAUDRATE_BY_INDEX,
                         {static_cast<uint8_t>(can)}, "reading the bit rate of " + name);
    code = p.payload.empty() ? 0 : p.payload[0];
    uint32_t rate = kCanRates[code < 18 ? code : 9];
    if (a.json)
        print_json({{"can", can}, {"bitrate", rate}, {"code", code}});
    else
        std::printf("%s %u bit/s\n", name.c_str(), rate);
    return EXIT_OK;
}

bool parse_on_off(const std::string& text, const std::string& what) {
    std::string t = lower(text);
    if (t == "on" || t == "1")
        return true;
    if (t == "off" || t == "0")
        return false;
    throw Failure(EXIT_USAGE, what + " is on or off, not \"" + text + "\"");
}

int cmd_can_termination(const Args& a) {
    if (a.words.size() != 3 && a.words.size() != 4)
        throw Failure(EXIT_USAGE, "can termination needs a controller: can termination 1 [on|off]");
    int can = parse_can(a.words[2]);
    std::string name = "CAN" + std::to_string(can);
    uint8_t on = a.words.size() == 4 && parse_on_off(a.words[3], "the termination") ? 1 : 0;
    Link link;
    find_can(read_inventory(link), can); // an unknown controller is not found, not refused
    if (a.words.size() == 4) {
        link.call(IPC_TYPE_SPI, IPC_CMD_SET_CAN_TERMINATION_BY_INDEX,
                  {static_cast<uint8_t>(can), on}, "setting the termination of " + name);
        return EXIT_OK;
    }
    Packet p = link.call(IPC_TYPE_SPI, IPC_CMD_GET_CAN_TERMINATION_BY_INDEX,
                         {static_cast<uint8_t>(can)}, "reading the termination of " + name);
    bool is_on = !p.payload.empty() && p.payload[0];
    if (a.json)
        print_json({{"can", can}, {"termination", is_on}});
    else
        std::printf("%s termination %s\n", name.c_str(), is_on ? "on" : "off");
    return EXIT_OK;
}

// ---- com ------------------------------------------------------------------------------

int parse_com(const std::string& text) {
    std::string t = upper(text);
    if (t.starts_with("COM"))
        t = t.substr(3);
    return static_cast<int>(parse_number(t, "a COM port (COM3, 3...)", 1, 127));
}

std::vector<uint8_t> com_prefix(const Place& p) {
    std::vector<uint8_t> out;
    put_u32(out, static_cast<uint32_t>(p.card));
    out.push_back(static_cast<uint8_t>(p.channel));
    return out;
}

const char* const kInterfaces[] = {"rs232", "rs422", "rs485"};
const char kParities[] = "noems";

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

std::vector<uint8_t> read_com(Link& link, const Place& p, int com) {
    Packet r = link.call(IPC_TYPE_UART, IPC_CMD_GET_COM_PARAMETER, com_prefix(p),
                         "reading COM" + std::to_string(com));
    if (r.payload.size() < 12)
        throw Failure(EXIT_REFUSED, "reading COM" + std::to_string(com) + ": a short reply");
    return r.payload;
}

int cmd_com_get(const Args& a) {
    if (a.words.size() != 3)
        throw Failure(EXIT_USAGE, "com get needs a port: com get COM3");
    int com = parse_com(a.words[2]);
    Link link;
    Place place = find_com(read_inventory(link), com);
    json j = com_json(com, read_com(link, place, com));
    if (a.json) {
        print_json(j);
        return EXIT_OK;
    }
    std::printf("COM%d %s %d %d%c%d ahdc %s, rs422 termination %s, rs485 termination %s\n", com,
                j["interface"].get<std::string>().c_str(), j["baud"].get<int>(),
                j["data_bits"].get<int>(),
                static_cast<char>(std::toupper(j["parity"].get<std::string>()[0])),
                j["stop_bits"].get<int>(), j["ahdc"].get<bool>() ? "on" : "off",
                j["rs422_termination"].get<bool>() ? "on" : "off",
                j["rs485_termination"].get<bool>() ? "on" : "off");
    return EXIT_OK;
}

int cmd_com_set(const Args& a) {
    if (a.words.size() != 3 || a.options.empty())
        throw Failure(EXIT_USAGE, "com set needs a port and what to change: com set COM3 "
                                  "--baud 115200 --data 8 --parity n --stop 1 --interface rs485");
    int com = parse_com(a.words[2]);
    std::vector<uint8_t> s(12);
    // Checked before the service is asked anything.
    std::map<int, uint8_t> changes;
    if (auto b = option(a, "--baud"); !b.empty()) {
        int baud = static_cast<int>(parse_number(b, "--baud", 1, 921600));
        int code = uart_baud_to_code(baud);
        if (uart_code_to_baud(code) != baud)
            throw Failure(EXIT_USAGE, "the port has no baud rate " + b);
        changes[8] = static_cast<uint8_t>(code);
    }
    if (auto d = option(a, "--data"); !d.empty())
        changes[9] = static_cast<uint8_t>(parse_number(d, "--data", 5, 8) - 5);
    if (auto st = option(a, "--stop"); !st.empty())
        changes[10] = static_cast<uint8_t>(parse_number(st, "--stop", 1, 2) - 1);
    if (auto p = option(a, "--parity"); !p.empty()) {
        const char* at = p.size() == 1 ? std::strchr(kParities, std::tolower(p[0])) : nullptr;
        if (!at || !*at)
            throw Failure(EXIT_USAGE, "--parity is n, o, e, m or s");
        changes[11] = static_cast<uint8_t>(at - kParities);
    }
    if (auto i = option(a, "--interface"); !i.empty()) {
        int found = -1;
        for (int k = 0; k < 3; ++k)
            if (lower(i) == kInterfaces[k])
                found = k;
        if (found < 0)
            throw Failure(EXIT_USAGE, "--interface is rs232, rs422 or rs485");
        changes[0] = static_cast<uint8_t>(found);
    }
    const std::pair<const char*, int> flags[] = {
        {"--ahdc", 3}, {"--rs422-termination", 6}, {"--rs485-termination", 7}};
    for (auto [name, at] : flags)
        if (auto v = option(a, name); !v.empty())
            changes[at] = parse_on_off(v, name) ? 1 : 0;
    Link link;
    Place place = find_com(read_inventory(link), com);
    s = read_com(link, place, com);
    for (auto [at, v] : changes)
        s[at] = v;
    std::vector<uint8_t> p = com_prefix(place);
    p.push_back(s[0]);
    p.push_back(0);
    p.push_back(0);
    for (int k = 3; k <= 11; ++k)
        p.push_back(s[k]);
    link.call(IPC_TYPE_UART, IPC_CMD_SET_COM_PARAMETER, p, "setting COM" + std::to_string(com));
    return EXIT_OK;
}

int cmd_com_rename(const Args& a) {
    if (a.words.size() != 4)
        throw Failure(EXIT_USAGE,
                      "com rename needs the old and the new port: com rename COM3 COM9");
    int from = parse_com(a.words[2]);
    int to = parse_com(a.words[3]);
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
    int number = now.payload.empty() ? 0 : now.payload[0];
    if (number != to)
        throw Failure(EXIT_NOT_APPLIED,
                      what + ": the port is still COM" + std::to_string(number) +
                          " (the new number is taken, the port is open, or the device is gone;"
                          " the service's log says which)");
    return EXIT_OK;
}

// ---- firmware -------------------------------------------------------------------------

// The path as the service opens it: a Linux path through the Z: drive.
std::string service_path(const std::filesystem::path& file) {
    std::string p = std::filesystem::absolute(file).lexically_normal().string();
    for (char& c : p)
        if (c == '/')
            c = '\\';
    return "Z:" + p;
}

void draw_bar(int tenths) {
    std::string bar(static_cast<size_t>(tenths) * 3, '#');
    bar.resize(30, '.');
    std::fprintf(stderr, "\r[%s] %3d%%", bar.c_str(), tenths * 10);
    std::fflush(stderr);
}

int cmd_firmware_update(const Args& a) {
    if (a.words.size() != 3 || a.words[1] != "update")
        throw Failure(EXIT_USAGE, "firmware update needs a file: firmware update FILE [--card N]");
    std::filesystem::path file = a.words[2];
    std::error_code ec;
    uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec)
        throw Failure(EXIT_FILE, "cannot read " + file.string() + ": " + ec.message());
    if (size < 128 + 256 || (size - 128) % 256)
        throw Failure(EXIT_FILE, file.string() +
                                     " is not a firmware file: a 128-byte header and an image "
                                     "of whole 256-byte pages");
    int card = static_cast<int>(parse_number(option(a, "--card", "1"), "--card", 1, 255));
    std::string path = service_path(file);
    std::vector<uint8_t> p;
    put_u32(p, static_cast<uint32_t>(card));
    put_u32(p, static_cast<uint32_t>(size - 128));
    put_u32(p, static_cast<uint32_t>(path.size()));
    p.insert(p.end(), path.begin(), path.end());
    Link link;
    link.client().send_request(IPC_TYPE_INFORMATION, IPC_CMD_CARD_FIRMWARE_UPDATE, p);
    // Progress 0 when programming starts, 1 to 10 for each tenth, 11 with the outcome. A
    // tenth of the largest image takes a few seconds at the flash's page time.
    bool drawn = false;
    for (;;) {
        std::optional<Packet> r = link.client().wait_packet(
            [](const Packet& q) {
                return q.header.type == IPC_TYPE_INFORMATION &&
                       q.header.cmd == IPC_CMD_CARD_FIRMWARE_UPDATE && q.payload.size() == 1;
            },
            60000);
        if (!r)
            throw Failure(EXIT_NO_REPLY, "updating the firmware: no progress for 60 s");
        int value = r->payload[0];
        if (value == 11) {
            if (drawn)
                std::fprintf(stderr, "\n");
            if (r->header.result != 1)
                throw Failure(EXIT_REFUSED,
                              "updating the firmware of card " + std::to_string(card) + " with " +
                                  std::to_string(size - 128) + " image bytes from " + path +
                                  ": refused with 0x" + hex(r->header.error_code, 2) + ", " +
                                  wire_meaning(IPC_TYPE_INFORMATION, IPC_CMD_CARD_FIRMWARE_UPDATE,
                                               r->header.error_code));
            if (a.json)
                print_json({{"card", card}, {"bytes", size - 128}, {"result", "ok"}});
            else
                std::printf("card %d: %ju bytes programmed\n", card, size - 128);
            return EXIT_OK;
        }
        if (!a.json) {
            draw_bar(value);
            drawn = true;
        }
    }
}

// ---- help -----------------------------------------------------------------------------

const char kUsage[] =
    "usage: cardctl [--json] VERB ...\n"
    "  cards                          the cards, their channels and numbers\n"
    "  status                         the service's state and versions\n"
    "  dio get LINE...                a line's state (DI1, DO2, DIO3) or a bank's (1/5/0)\n"
    "  dio set LINE VALUE             set an output line (0/1) or bank (a mask)\n"
    "  dio watch [LINE...]            print input edges as they come\n"
    "  can dump [CAN...]              print received CAN frames\n"
    "  can send CAN ID#DATA           send one frame\n"
    "  can series CAN ID#DATA         send a timed series of frames\n"
    "  can bitrate CAN [RATE]         read or set the bit rate\n"
    "  can termination CAN [on|off]   read or set the bus termination\n"
    "  com get COMn                   a port's settings\n"
    "  com set COMn OPTIONS           change a port's settings\n"
    "  com rename COMn COMm           give a port another number\n"
    "  firmware update FILE           program a firmware file into the card\n"
    "VERB --help tells more. The machine root is WINSIM_ROOT's folder.\n"
    "Numbers are decimal (DO10, 1/5/0, --card 2); values may be hex written 0x... .\n"
    "Exit codes: 0 done, 2 wrong command line (also setting an input, or a value wider\n"
    "than its bank), 3 service not running or not reachable, 4 refused by the service or\n"
    "its driver unreachable, 5 no reply, 6 no such card, line, bank, controller or port\n"
    "among those `cardctl cards` lists, 7 file not readable, 8 accepted but not applied.\n";

struct Verb {
    const char* group;
    const char* name;
    int (*run)(const Args&);
    const char* help;
};

const Verb kVerbs[] = {
    {"cards", "", cmd_cards,
     "usage: cardctl [--json] cards\n"
     "Lists every card the service found: its index, description and channels as\n"
     "CARD/CHANNEL, with the service-wide numbers of the channel's lines (DI, DO, DIO),\n"
     "CAN controllers (CAN1...) and COM ports.\n"},
    {"status", "", cmd_status,
     "usage: cardctl [--json] status\n"
     "The machine root, the service's state in the service manager and, while it runs,\n"
     "whether its start-up has finished, its and the driver's versions and the number of\n"
     "cards. Exits with 3 when the service is not running.\n"},
    {"dio", "get", cmd_dio_get,
     "usage: cardctl [--json] dio get LINE...\n"
     "LINE is a line by its service-wide number (DI1, DO2, DIO3: see cardctl cards), printed\n"
     "as 0 or 1, or a bank as CARD/CHANNEL/BANK (1/5/0), printed as a mask of its lines.\n"},
    {"dio", "set", cmd_dio_set,
     "usage: cardctl dio set LINE VALUE\n"
     "Sets an output line to 0 or 1 (DO1 1), or the outputs of a bank to a mask\n"
     "(1/5/1 0x0F); lines that are inputs keep their state.\n"},
    {"dio", "watch", cmd_dio_watch,
     "usage: cardctl [--json] dio watch [LINE...] [-n COUNT] [-T MS]\n"
     "Enables rising and falling edge events of the lines (every DI and DIO line when none\n"
     "is named) and prints one line per edge with its time. -n ends after COUNT edges, -T\n"
     "after MS milliseconds without one.\n"},
    {"can", "dump", cmd_can_dump,
     "usage: cardctl [--json] can dump [CAN...] [--filter ID:MASK] [-n COUNT] [-T MS]\n"
     "Prints the frames the controllers receive (all of them when none is named):\n"
     "  (time)  card channel slot  CANn  ID  [len]  data\n"
     "with 3 hex digits for a standard identifier and 8 for an extended one. --filter\n"
     "passes frames whose identifier matches ID in the bits of MASK (hex). -n ends after\n"
     "COUNT frames, -T after MS milliseconds without one.\n"},
    {"can", "send", cmd_can_send,
     "usage: cardctl can send CAN ID#DATA\n"
     "Sends one frame from controller CAN (1, CAN2...). ID is 3 hex digits (standard) or 8\n"
     "(extended); DATA is up to 8 bytes in hex, dots allowed (123#DE.AD.BE.EF); ID#R sends\n"
     "a remote frame.\n"},
    {"can", "series", cmd_can_series,
     "usage: cardctl [--json] can series CAN ID#DATA [--count N] [--interval MS]\n"
     "Has the service send N frames (1) every MS milliseconds (100) and prints each one\n"
     "the controller sent.\n"},
    {"can", "bitrate", cmd_can_bitrate,
     "usage: cardctl [--json] can bitrate CAN [RATE]\n"
     "Reads or sets the controller's bit rate: 10k 20k 33333 40k 50k 66667 80k 83333 100k\n"
     "125k 200k 250k 400k 500k 666667 833333 1M.\n"},
    {"can", "termination", cmd_can_termination,
     "usage: cardctl [--json] can termination CAN [on|off]\n"
     "Reads or switches the controller's bus termination; switching one controller's\n"
     "termination switches off that of the others on its channel.\n"},
    {"com", "get", cmd_com_get,
     "usage: cardctl [--json] com get COMn\n"
     "The port's interface, baud rate, data bits, parity, stop bits and interface options.\n"},
    {"com", "set", cmd_com_set,
     "usage: cardctl com set COMn [--baud B] [--data 5-8] [--parity n|o|e|m|s] [--stop 1|2]\n"
     "       [--interface rs232|rs422|rs485] [--ahdc on|off] [--rs422-termination on|off]\n"
     "       [--rs485-termination on|off]\n"
     "Changes the named settings and keeps the others.\n"},
    {"com", "rename", cmd_com_rename,
     "usage: cardctl com rename COMn COMm\n"
     "Gives the port the number m and checks that it has it; exits with 8 when the number\n"
     "is taken, the port is open or its device is gone.\n"},
    {"firmware", "update", cmd_firmware_update,
     "usage: cardctl firmware update FILE [--card N]\n"
     "Programs the firmware file (a 128-byte header, then the image) into card N (1) and\n"
     "draws the progress the service reports.\n"},
};

int run(int argc, char** argv) {
    Args a = parse_args(argc, argv);
    if (a.words.empty()) {
        std::fputs(kUsage, a.help ? stdout : stderr);
        return a.help ? EXIT_OK : EXIT_USAGE;
    }
    if (a.words[0] == "help") {
        std::fputs(kUsage, stdout);
        return EXIT_OK;
    }
    const Verb* group_match = nullptr;
    for (const Verb& v : kVerbs) {
        if (a.words[0] != v.group)
            continue;
        group_match = &v;
        if (!*v.name || (a.words.size() > 1 && a.words[1] == v.name)) {
            if (a.help) {
                std::fputs(v.help, stdout);
                return EXIT_OK;
            }
            return v.run(a);
        }
    }
    if (group_match && a.help) {
        for (const Verb& v : kVerbs)
            if (a.words[0] == v.group)
                std::fputs(v.help, stdout);
        return EXIT_OK;
    }
    throw Failure(EXIT_USAGE, group_match ? "unknown " + a.words[0] + " verb; see cardctl " +
                                                a.words[0] + " --help"
                                          : "unknown verb " + a.words[0] + "; see cardctl --help");
}

} // namespace
} // namespace cardctl

int main(int argc, char** argv) {
    try {
        return cardctl::run(argc, argv);
    } catch (const cardctl::Failure& f) {
        std::fprintf(stderr, "cardctl: %s\n", f.what());
        return f.code;
    }
}
