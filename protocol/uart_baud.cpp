#include "protocol/uart_baud.h"

namespace {

struct baud_entry {
    int baud;
    int divisor;
};

// Index is the baud code; divisor = 921600 / baud, rounded down.
constexpr baud_entry kBaudTable[kUartBaudCodeCount] = {
    {50, 18432}, {75, 12288}, {110, 8378}, {134, 6852}, {150, 6144}, {300, 3072},
    {600, 1536}, {1200, 768}, {1800, 512}, {2400, 384}, {4800, 192}, {7200, 128},
    {9600, 96},  {14400, 64}, {19200, 48}, {38400, 24}, {57600, 16}, {115200, 8},
    {128000, 7}, {230400, 4}, {460800, 2}, {921600, 1},
};

} // namespace

int uart_code_to_divisor(int code) {
    if (code < 0 || code >= kUartBaudCodeCount)
        return 0;
    return kBaudTable[code].divisor;
}

int uart_divisor_to_baud(int divisor) {
    for (const baud_entry& e : kBaudTable)
        if (e.divisor == divisor)
            return e.baud;
    return kUartDefaultBaud;
}

int uart_baud_to_code(int baud) {
    for (int code = 0; code < kUartBaudCodeCount; ++code)
        if (kBaudTable[code].baud == baud)
            return code;
    return kUartDefaultBaudCode;
}

int uart_code_to_baud(int code) {
    if (code < 0 || code >= kUartBaudCodeCount)
        return 0;
    return kBaudTable[code].baud;
}
