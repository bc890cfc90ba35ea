// The UART baud codes 0 to 21, as set_com_parameter carries them, and their divisors of the
// 16 x 921600 Hz line clock, used when a port's settings are read at discovery and when a
// client changes them.
#pragma once

#include <cstdint>

constexpr int kUartBaudCodeCount = 22;
constexpr int kUartDefaultBaudCode = 12; // 9600
constexpr int kUartDefaultBaud = 9600;

// 0 for a code outside 0..21.
int uart_code_to_divisor(int code);
// 9600 for a divisor not in the table.
int uart_divisor_to_baud(int divisor);
// 12 for a rate not in the table.
int uart_baud_to_code(int baud);
// The rate of a code (134 for code 3, which stands for 134.5); 0 outside 0..21.
int uart_code_to_baud(int code);
