// The cards as the service lists them: their channels, the service-wide numbers of their
// DIO lines, CAN controllers and COM ports, and where such a number leads.
#pragma once

#include "tools/cardctl/link.h"

#include <string>
#include <vector>

namespace cardctl {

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

} // namespace cardctl
