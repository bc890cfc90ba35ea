#include "tools/cardctl/names.h"

#include "tools/cardctl/errors.h"

#include <cctype>
#include <sstream>
#include <vector>

namespace cardctl {

long parse_number(const std::string& text, const std::string& what, long low, long high, bool hex) {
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

int parse_can(const std::string& text) {
    std::string t = upper(text);
    if (t.starts_with("CAN"))
        t = t.substr(3);
    return static_cast<int>(parse_number(t, "a CAN controller (CAN1, 2...)", 1, 127));
}

int parse_com(const std::string& text) {
    std::string t = upper(text);
    if (t.starts_with("COM"))
        t = t.substr(3);
    return static_cast<int>(parse_number(t, "a COM port (COM3, 3...)", 1, 127));
}

bool parse_on_off(const std::string& text, const std::string& what) {
    std::string t = lower(text);
    if (t == "on" || t == "1")
        return true;
    if (t == "off" || t == "0")
        return false;
    throw Failure(EXIT_USAGE, what + " is on or off, not \"" + text + "\"");
}

} // namespace cardctl
