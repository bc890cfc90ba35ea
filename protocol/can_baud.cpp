#include "protocol/can_baud.h"

namespace {

// Index is the baud code.
constexpr uint32_t kCanRates[kCanBaudCodeCount] = {100000, 10000,  20000,  33333,  40000,  50000,
                                                   66667,  80000,  83333,  100000, 125000, 200000,
                                                   250000, 400000, 500000, 666667, 833333, 1000000};

} // namespace

uint32_t can_baud_code_to_rate(uint32_t code) {
    return kCanRates[code < kCanBaudCodeCount ? code : kCanDefaultBaudCode];
}

uint32_t can_rate_to_baud_code(uint32_t rate) {
    for (uint32_t code = kCanFirstBaudCode; code < kCanBaudCodeCount; ++code)
        if (kCanRates[code] == rate)
            return code;
    return kCanBaudCodeCount;
}
