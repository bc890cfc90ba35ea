/*
 * Bridges char and WCHAR text and wraps the registry value calls, so that callers pass strings and
 * integers instead of byte pointers and sizes. The formatters build on the converters: hex prints
 * into a char buffer and widens it, failed narrows the place name into its message. No state is
 * kept between calls, and failure shows in the result alone: an LSTATUS, false or 0.
 */
#include "sim/pnp/registry_text.h"

#include <cstdio>

namespace sim::pnp {

WString widen(const std::string& ascii) {
    return WString(ascii.begin(), ascii.end());
}

std::string narrow(const WString& ascii) {
    std::string out;
    for (WCHAR c : ascii)
        out.push_back(static_cast<char>(c));
    return out;
}

WString hex(uint32_t value, int digits) {
    // `digits` is a minimum width: hex(0x1F, 4) gives "001F", while a value needing more digits is
    // not cut.
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
    return widen(text);
}

std::string failed(const char* step, const WString& where, LSTATUS r) {
    return std::string(step) + " " + narrow(where) + " failed: error " +
           std::to_string(static_cast<long>(r));
}

LSTATUS set_sz(HKEY key, const WCHAR* name, const WString& text) {
    // The size is in bytes and includes the terminator, so "COM3" is stored as 5 WCHARs.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

LSTATUS set_dword(HKEY key, const WCHAR* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

bool read_sz(HKEY key, const WCHAR* name, WString* text) {
    WCHAR buffer[64] = {};
    // The last WCHAR is held back from the call and stays zero, so the text ends even if the value
    // was stored without a terminator.
    DWORD type = 0, size = sizeof buffer - sizeof(WCHAR);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    *text = buffer;
    return true;
}

uint32_t port_number(const WString& name, const WCHAR* prefix) {
    const WString p = prefix;
    if (name.size() <= p.size() || name.compare(0, p.size(), p) != 0)
        return 0;
    uint32_t n = 0;
    for (size_t i = p.size(); i < name.size(); ++i) {
        // The limit is tested before multiplying, so n can reach 1000009 at most and cannot wrap.
        if (name[i] < '0' || name[i] > '9' || n > 100000)
            return 0;
        n = n * 10 + static_cast<uint32_t>(name[i] - '0');
    }
    return n;
}

} // namespace sim::pnp
