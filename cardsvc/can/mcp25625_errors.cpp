// The controller's error state, as the send paths report it.
#include "cardsvc/can/mcp25625.h"

namespace {

constexpr uint8_t kEflg = 0x2D;
constexpr uint8_t kEflgTxep = 0x10;
constexpr uint8_t kEflgTxbo = 0x20;

} // namespace

int mcp25625_tx_error_state(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base) {
    uint8_t eflg = 0;
    int got = 0;
    int r = MCP25625_read(drv, &eflg, card_index, n, spi_base, kEflg, 1, &got);
    if (r != 0)
        return r;
    if (eflg & kEflgTxbo)
        return MCP25625_TX_BUS_OFF;
    return (eflg & kEflgTxep) ? MCP25625_TX_ERROR_PASSIVE : 0;
}
