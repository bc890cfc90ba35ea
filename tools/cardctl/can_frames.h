// CAN frames as the command line writes them (ID#DATA), as the dump prints them (the
// default line, the time stamp forms, the log line) and as a log is read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cardctl {

struct Frame {
    uint32_t id = 0;
    bool extended = false;
    bool remote = false;
    std::vector<uint8_t> data;
};

// ID#DATA: three hex digits for a standard identifier, eight for an extended one; DATA is
// up to eight bytes in hex, optionally separated by dots, or R for a remote frame.
// Failure (EXIT_USAGE) otherwise.
Frame parse_frame(const std::string& text);

// A received frame as the service reports it. Its packet has no extended or remote flag:
// an identifier above 0x7FF is extended; one at or below it is printed as a standard
// identifier, and a frame without data may be a remote request.
struct Received {
    long long time_us = 0;
    std::string can; // CAN2
    uint32_t id = 0;
    std::vector<uint8_t> data;
};

// The identifier as the dump and the log print it: 3 hex digits, or 8 above 0x7FF.
std::string id_text(uint32_t id);
// "  CAN2  123   [4]  DE AD BE EF", the name right-aligned to `name_width`.
std::string dump_line(const Received& f, size_t name_width);
// "(1700000000.123456) CAN2 123#DEADBEEF".
std::string log_line(const Received& f);

// The time stamp forms of the dump's -t: a absolute, A absolute with the date, d since the
// frame before, z since the first frame.
class TimeStamps {
  public:
    explicit TimeStamps(char form) : form_(form) {}
    static bool valid(char form);
    // "(...) " for a frame at `us`.
    std::string next(long long us);

  private:
    char form_;
    long long first_ = -1;
    long long previous_ = -1;
};

// One line of a log the dump wrote with -L; Failure (EXIT_FILE) naming `where` otherwise.
struct LogEntry {
    long long time_us = 0;
    std::string can;
    Frame frame;
};
LogEntry parse_log_line(const std::string& line, const std::string& where);

} // namespace cardctl
