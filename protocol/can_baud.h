// The CAN baud codes 0 to 17, as set_can_baudrate and the configure commands carry them, and
// the bit rate each stands for at the controller's 20 MHz oscillator. Code 0 and any code
// above 17 run at the default code's rate.
#pragma once

#include <cstdint>

constexpr uint32_t kCanBaudCodeCount = 18;
constexpr uint32_t kCanDefaultBaudCode = 9; // 100 kbit/s
// The codes that name a rate of their own; code 0 repeats the default's.
constexpr uint32_t kCanFirstBaudCode = 1;

uint32_t can_baud_code_to_rate(uint32_t code);
// The code in kCanFirstBaudCode..17 of a rate; kCanBaudCodeCount for a rate not in the table.
uint32_t can_rate_to_baud_code(uint32_t rate);
