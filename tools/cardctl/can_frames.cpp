/*
 * Turns text into CAN frames and received frames into text. parse_frame reads the ID#DATA form and
 * is used again by parse_log_line for the last field of a log line, where its failure becomes one
 * about the log. dump_line and log_line print a received frame and share id_text, so both show
 * identifiers alike. TimeStamps remembers the first and the previous time, so one object has to
 * serve a whole dump and be given the frames in order.
 */
#include "tools/cardctl/can_frames.h"

#include "tools/cardctl/errors.h"
#include "tools/cardctl/output.h"

#include <cstdio>
#include <ctime>
#include <sstream>

namespace cardctl {

Frame parse_frame(const std::string& text) {
    size_t hash = text.find('#');
    auto bad = [&](const std::string& why) {
        return Failure(EXIT_USAGE, "a frame is ID#DATA (123#DEADBEEF, 1ABCDEF0#01.02, 123#R): " +
                                       why + " in \"" + text + "\"");
    };
    if (hash == std::string::npos)
        throw bad("no #");
    std::string id = text.substr(0, hash);
    std::string data = text.substr(hash + 1);
    // With the length and the digits checked here, the conversion below has at most 8 hex digits,
    // which fit in 32 bits, and cannot throw.
    if ((id.size() != 3 && id.size() != 8) ||
        id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw bad("the identifier must be 3 or 8 hex digits");
    Frame f;
    f.id = static_cast<uint32_t>(std::stoul(id, nullptr, 16));
    f.extended = id.size() == 8;
    // Standard identifiers have 11 bits and extended ones 29. Three digits can still say too much:
    // 7FF passes, 800 is refused. The digit count decides the kind, so 000007FF is an extended
    // identifier.
    if ((!f.extended && f.id > 0x7FF) || f.id > 0x1FFFFFFF)
        throw bad("the identifier is too large");
    if (data == "R" || data == "r") {
        f.remote = true;
        return f;
    }
    // Dots are dropped wherever they stand: "01.02" becomes "0102" and then the bytes 01 and 02.
    // Nothing after the # gives a frame without data.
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

std::string id_text(uint32_t id) {
    return id > 0x7FF ? hex(id, 8) : hex(id, 3);
}

std::string dump_line(const Received& f, size_t name_width) {
    // The padding comes on top of the two leading spaces; a name longer than the width is printed
    // whole.
    std::string line = "  ";
    if (f.can.size() < name_width)
        line.append(name_width - f.can.size(), ' ');
    line += f.can + "  " + id_text(f.id) + "   [" + std::to_string(f.data.size()) + "]";
    if (!f.data.empty())
        line += " ";
    for (uint8_t b : f.data)
        line += " " + hex(b, 2);
    return line;
}

std::string log_line(const Received& f) {
    std::string line = wall_time_text(f.time_us) + " " + f.can + " " + id_text(f.id) + "#";
    for (uint8_t b : f.data)
        line += hex(b, 2);
    return line;
}

bool TimeStamps::valid(char form) {
    return form == 'a' || form == 'A' || form == 'd' || form == 'z';
}

// Frames at 5000000 and 5250000 give "(000.000000) " and then "(000.250000) " in form d. A
// negative first_ or previous_ means that no frame has been seen yet.
std::string TimeStamps::next(long long us) {
    if (first_ < 0)
        first_ = us;
    long long shown = us;
    if (form_ == 'd')
        shown = previous_ < 0 ? 0 : us - previous_;
    else if (form_ == 'z')
        shown = us - first_;
    previous_ = us;
    char text[64];
    if (form_ == 'A') {
        std::time_t seconds = static_cast<std::time_t>(us / 1000000);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", std::localtime(&seconds));
        std::snprintf(text, sizeof text, "(%s.%06lld) ", date, us % 1000000);
    } else if (form_ == 'a') {
        // Seconds since the epoch are padded to ten digits, so the absolute stamps line up.
        std::snprintf(text, sizeof text, "(%010lld.%06lld) ", shown / 1000000, shown % 1000000);
    } else {
        std::snprintf(text, sizeof text, "(%03lld.%06lld) ", shown / 1000000, shown % 1000000);
    }
    return text;
}

LogEntry parse_log_line(const std::string& line, const std::string& where) {
    auto bad = [&](const std::string& why) {
        return Failure(EXIT_FILE, where + ": " + why +
                                      "; a log line is (SECONDS.MICROSECONDS) CANn ID#DATA, as "
                                      "can dump -L writes it");
    };
    std::istringstream s(line);
    std::string time, can, frame, rest;
    // Reading a fourth field must fail, so a line with extra text is refused too.
    if (!(s >> time >> can >> frame) || (s >> rest))
        throw bad("not three fields");
    size_t dot = time.find('.');
    if (time.size() < 4 || time.front() != '(' || time.back() != ')' || dot == std::string::npos)
        throw bad("the time is not (SECONDS.MICROSECONDS)");
    std::string whole = time.substr(1, dot - 1);
    // The length leaves out the dot and the closing bracket: "(5.000001)" has 10 characters with
    // its dot at 2, so 6 digits remain.
    std::string fraction = time.substr(dot + 1, time.size() - dot - 2);
    // Exactly six digits are required because the fraction is added below as microseconds, without
    // scaling.
    if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos ||
        fraction.size() != 6 || fraction.find_first_not_of("0123456789") != std::string::npos)
        throw bad("the time is not (SECONDS.MICROSECONDS)");
    LogEntry e;
    e.time_us = std::stoll(whole) * 1000000 + std::stoll(fraction);
    e.can = can;
    // A bad frame is reported with the place in the log and EXIT_FILE instead of parse_frame's
    // EXIT_USAGE.
    try {
        e.frame = parse_frame(frame);
    } catch (const Failure& f) {
        throw bad(f.what());
    }
    return e;
}

} // namespace cardctl
