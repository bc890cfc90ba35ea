// What the command line names: numbers (decimal, hex only where a value is written 0x),
// DIO lines and banks, CAN controllers, COM ports and on/off switches.
#pragma once

#include <string>

namespace cardctl {

// A number written in decimal (leading zeros are decimal too), or, where `hex` allows a
// value in hex, written 0x...; Failure (EXIT_USAGE) naming `what` otherwise.
long parse_number(const std::string& text, const std::string& what, long low, long high,
                  bool hex = false);

std::string upper(std::string s);
std::string lower(std::string s);

// A line by its service-wide number (DI3, DO1, DIO12) or a bank as CARD/CHANNEL/BANK.
struct LineRef {
    bool bank = false;
    int kind = 0; // 0 DI, 1 DO, 2 DIO
    int number = 0;
    int card = 0, channel = 0, bank_number = 0;
    std::string name; // as cardctl prints it: DO7 for do007
};
LineRef parse_line(const std::string& text);

// CAN2 or 2; COM3 or 3.
int parse_can(const std::string& text);
int parse_com(const std::string& text);

bool parse_on_off(const std::string& text, const std::string& what);

} // namespace cardctl
