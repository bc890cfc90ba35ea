/*
 * Names the request kinds for display, and holds a COM port by keeping an exclusive handle open
 * for as long as its PortHold lives.
 */
#include "sim/control/control_types.h"

#include "platform/win32.h"

namespace sim {

// Indexed by kind, so the order must follow the req_kind values.
const char* request_kind_name(uint32_t kind) {
    static const char* const names[req_kind_count] = {
        "PCIEIO_GetCardCount",  "PCIEIO_GetDriverVersion", "PCIEIO_PopEventHeader",
        "PCIEIO_InitCardEvent", "PCIEIO_IORead",           "PCIEIO_IOWrite",
        "PCIEIO_MemoryRead",    "PCIEIO_MemoryWrite",      "other",
    };
    return kind < req_kind_count ? names[kind] : "?";
}

PortHold::~PortHold() {
    CloseHandle(static_cast<HANDLE>(handle_));
}

std::string hold_com_port(const std::string& port_name, std::unique_ptr<PortHold>* hold) {
    std::basic_string<WCHAR> path = TEXT("\\\\.\\");
    path.append(port_name.begin(), port_name.end());
    // Share mode 0 is what shuts out other opens. On failure *hold is left unchanged.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "cannot open " + port_name + ": error " + std::to_string(GetLastError());
    *hold = std::make_unique<PortHold>(h);
    return "";
}

} // namespace sim
