// The requests of the driver's control device, as the card's driver counts them: the
// eight of the driver interface, and everything else it is sent.
#pragma once

#include <cstdint>

namespace sim {

enum RequestKind : uint32_t {
    req_card_count,
    req_driver_version,
    req_pop_event,
    req_init_event,
    req_io_read,
    req_io_write,
    req_memory_read,
    req_memory_write,
    req_other,
    req_kind_count,
};

} // namespace sim
