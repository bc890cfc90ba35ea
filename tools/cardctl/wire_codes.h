// The words for the failure codes a reply carries: the low byte of the service's own
// result codes and of the Win32 errors its driver requests end with.
#pragma once

#include <cstdint>
#include <string>

namespace cardctl {

// What `code` in a failed reply to command `cmd` of family `type` means.
std::string wire_meaning(uint8_t type, uint8_t cmd, uint8_t code);

} // namespace cardctl
