// Small pieces shared by the writers of the device tree: ASCII text between the narrow
// messages and the registry's wide strings, the messages of a failed step, and typed
// values.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <string>

namespace sim::pnp {

using WString = std::basic_string<WCHAR>;

// ASCII only: names, numbers and messages of the device tree.
WString widen(const std::string& ascii);
std::string narrow(const WString& ascii);
// `value` in `digits` upper-case hexadecimal digits.
WString hex(uint32_t value, int digits);

// "<step> <where> failed: error <r>"
std::string failed(const char* step, const WString& where, LSTATUS r);

LSTATUS set_sz(HKEY key, const WCHAR* name, const WString& text);
LSTATUS set_dword(HKEY key, const WCHAR* name, DWORD value);
// A REG_SZ value of up to 63 characters; false when it is missing or of another type.
bool read_sz(HKEY key, const WCHAR* name, WString* text);

// The n of a port name "<prefix>n" ("COM", "LPT"), or 0.
uint32_t port_number(const WString& name, const WCHAR* prefix);

} // namespace sim::pnp
