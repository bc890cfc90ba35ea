// The controller's error state, as the send paths report it and the send thread watches it.
#include "cardsvc/can/mcp25625.h"
#include "protocol/payloads_can.h"

namespace {

constexpr uint8_t kTec = 0x1C;
constexpr uint8_t kRec = 0x1D;
constexpr uint8_t kCanstat = 0x1E; // one of CANSTAT's copies
constexpr uint8_t kLastOpmod = 4;  // configuration: the modes run from 0 to 4
constexpr uint8_t kEflg = 0x2D;

} // namespace

int mcp25625_tx_error_state(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base) {
    can_error_report report{};
    int r = mcp25625_read_error_report(drv, card_index, n, spi_base, &report);
    // A slot whose reads come back without a valid mode (all ones where no chip answers) has
    // no error state to refuse a send on: the send goes its own way as for any slot.
    if (r == MCP25625_NO_CHIP)
        return 0;
    if (r != 0)
        return r;
    if (report.eflg & kCanEflgBusOff)
        return MCP25625_TX_BUS_OFF;
    return (report.eflg & kCanEflgTxPassive) ? MCP25625_TX_ERROR_PASSIVE : 0;
}

int mcp25625_read_error_report(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base,
                               can_error_report* out) {
    uint8_t regs[kEflg - kTec + 1] = {};
    int got = 0;
    int r = MCP25625_read(drv, regs, card_index, n, spi_base, kTec, sizeof regs, &got);
    if (r != 0)
        return r;
    if ((regs[kCanstat - kTec] >> 5) > kLastOpmod)
        return MCP25625_NO_CHIP;
    *out = can_error_report{regs[kEflg - kTec], regs[0], regs[kRec - kTec]};
    return 0;
}

uint32_t can_error_report_pack(const can_error_report& r) {
    return uint32_t{r.eflg} | uint32_t{r.tec} << 8 | uint32_t{r.rec} << 16;
}

can_error_report can_error_report_unpack(uint32_t packed) {
    return can_error_report{static_cast<uint8_t>(packed), static_cast<uint8_t>(packed >> 8),
                            static_cast<uint8_t>(packed >> 16)};
}
