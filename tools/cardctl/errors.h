// cardctl's exit codes, one per kind of failure so that scripts can tell them apart, and
// the failure a verb throws to end with one of them and say why on standard error.
#pragma once

#include <stdexcept>
#include <string>

namespace cardctl {

constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 2;      // the command line is wrong
constexpr int EXIT_NO_SERVICE = 3; // not installed, not running, or no connection
constexpr int EXIT_REFUSED = 4;   // the service answered with a failure code, or its driver is gone
constexpr int EXIT_NO_REPLY = 5;  // no reply within the protocol's time-out
constexpr int EXIT_NOT_FOUND = 6; // no such card, line, CAN controller or COM port
constexpr int EXIT_FILE = 7;      // a local file cannot be read
constexpr int EXIT_NOT_APPLIED = 8; // the service took the request but the change did not hold

struct Failure : std::runtime_error {
    Failure(int exit_code, const std::string& what) : std::runtime_error(what), code(exit_code) {}
    int code;
};

} // namespace cardctl
