#include "sim/control/control_types.h"

#include "platform/win32.h"

namespace sim {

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

} // namespace sim
