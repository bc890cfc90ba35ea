// cardctl's side of the service: the service manager's view of it, one pipe connection
// with requests that fail loudly (what failed, the wire code and its meaning), and the
// inventory of cards, channels, lines, CAN controllers and COM ports the service lists.
#pragma once

#include "client/card_client.h"
#include "protocol/ipc_packet.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cardctl {

// Exit codes, one per kind of failure, so that scripts can tell them apart.
constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 2;       // the command line is wrong
constexpr int EXIT_NO_SERVICE = 3;  // not installed, not running, or no connection
constexpr int EXIT_REFUSED = 4;     // the service answered with a failure code
constexpr int EXIT_NO_REPLY = 5;    // no reply within the protocol's time-out
constexpr int EXIT_NOT_FOUND = 6;   // no such card, line, CAN controller or COM port
constexpr int EXIT_FILE = 7;        // a local file cannot be read
constexpr int EXIT_NOT_APPLIED = 8; // the service took the request but the change did not hold

struct Failure : std::runtime_error {
    Failure(int exit_code, const std::string& what) : std::runtime_error(what), code(exit_code) {}
    int code;
};

extern const WCHAR kServiceName[];

// The service manager's state of the service (SERVICE_RUNNING...), 0 when not installed.
DWORD service_state();
std::string state_name(DWORD state);
// The machine root the programs share.
std::string root_folder();

// What a failure code of a reply means for that command.
std::string wire_meaning(uint8_t type, uint8_t cmd, uint8_t code);

class Link {
  public:
    // Checks that the service runs and connects to it; Failure otherwise.
    Link();
    // A request's reply; Failure naming `what` when there is none or it reports a failure.
    cardclient::Packet call(uint8_t type, uint8_t cmd, const std::vector<uint8_t>& payload,
                            const std::string& what, DWORD timeout_ms = 3000);
    cardclient::Client& client() { return client_; }

  private:
    cardclient::Client client_;
};

struct Bank {
    int number = 0;
    int type = 0; // 1 DI, 2 DO, 3 DIO
    std::vector<int> io_numbers;
};

struct CanDevice {
    int slot = 0;
    int can_number = 0; // 0 when the slot holds no CAN controller
    std::string name;
};

struct Channel {
    int number = 0;
    int type = 0; // 0 configuration, 1 UART, 2 DIO, 3 SPI
    int com_number = 0;
    std::vector<Bank> banks;
    std::vector<CanDevice> devices;
};

struct Card {
    int index = 0;
    int id0 = 0;
    int id1 = 0;
    std::string info;
    int channel_count = 0;
    std::vector<Channel> channels;
};

std::vector<Card> read_inventory(Link& link);

// Where a service-wide number leads; Failure (EXIT_NOT_FOUND) when nothing has it.
struct Place {
    int card = 0;
    int channel = 0;
    int slot = 0;
};
Place find_can(const std::vector<Card>& cards, int can_number);
Place find_com(const std::vector<Card>& cards, int com_number);

const char* channel_type_name(int type);
const char* bank_type_name(int type);

// Little-endian payload building.
void put_u32(std::vector<uint8_t>& out, uint32_t value);

} // namespace cardctl
