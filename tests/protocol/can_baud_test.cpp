// The CAN baud codes of set_can_baudrate, which the service's bit timing and cardctl share.
#include "protocol/can_baud.h"

#include <gtest/gtest.h>

namespace {

TEST(CanBaudTable, RatesByCodeAndBack) {
    const uint32_t rates[kCanBaudCodeCount] = {100000, 10000,  20000,  33333,  40000,  50000,
                                               66667,  80000,  83333,  100000, 125000, 200000,
                                               250000, 400000, 500000, 666667, 833333, 1000000};
    for (uint32_t code = 0; code < kCanBaudCodeCount; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(can_baud_code_to_rate(code), rates[code]);
        // 100 kbit/s has two codes; the rate names the default one.
        EXPECT_EQ(can_rate_to_baud_code(rates[code]), code == 0 ? kCanDefaultBaudCode : code);
    }
    EXPECT_EQ(can_baud_code_to_rate(18), 100000u);
    EXPECT_EQ(can_baud_code_to_rate(255), 100000u);
    EXPECT_EQ(can_rate_to_baud_code(7000), kCanBaudCodeCount);
    EXPECT_EQ(can_rate_to_baud_code(0), kCanBaudCodeCount);
}

} // namespace
