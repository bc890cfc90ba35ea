// cardctl's side of the service: the service manager's view of it, and one pipe
// connection with requests that fail loudly (what failed, the wire code and its meaning).
#pragma once

#include "client/card_client.h"
#include "protocol/commands.h"
#include "protocol/ipc_packet.h"
#include "tools/cardctl/errors.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cardctl {

extern const WCHAR kServiceName[];

// The service manager's state of the service (SERVICE_RUNNING...), 0 when not installed.
DWORD service_state();
std::string state_name(DWORD state);
// The machine root the programs share.
std::string root_folder();

class Link {
  public:
    // Checks that the service runs and connects to it; Failure otherwise.
    Link();
    // A request's reply; Failure naming `what` when there is none or it reports a failure.
    cardclient::Packet call(uint8_t type, uint8_t cmd, const std::vector<uint8_t>& payload,
                            const std::string& what, DWORD timeout_ms = 3000);
    cardclient::Client& client() { return client_; }
    // The driver's version as the service reads it from the driver on each request; nullopt
    // and `why` when the service cannot reach it.
    std::optional<std::string> driver_version(std::string* why);
    // Failure (EXIT_REFUSED) when the service cannot reach the driver: the service answers
    // some reads from what it last read, which would pass for the card's state.
    void require_driver(const std::string& what);

  private:
    cardclient::Client client_;
};

// Runs `on_packet` for every packet that matches until `limit` packets were seen (0: no
// limit) or nothing came for `idle_ms` (0: no limit); Failure when the service closes the
// connection. Heartbeats are dropped as they come, so a long watch keeps no backlog.
// `between`, when given, runs between the waits, at least every 200 ms.
void follow(Link& link, const std::function<bool(const cardclient::Packet&)>& match,
            const std::function<void(const cardclient::Packet&)>& on_packet, long limit,
            long idle_ms, const std::function<void()>& between = {});

// Little-endian payload building.
void put_u32(std::vector<uint8_t>& out, uint32_t value);

} // namespace cardctl
