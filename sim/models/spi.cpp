/*
 * Models a register block whose accesses drive SPI transactions on the selected chips, with
 * simulated time passed in by the caller. Reads and writes first have their span checked, then let
 * a transaction whose time is up finish, and only then touch words. Writing a start opcode to the
 * command word clocks the bytes through the chips at once, but the read data waits in a side
 * buffer. A later access at or after the end time publishes that data and the done bit. There is
 * no timer, so time moves only when a caller passes a newer now_us.
 */
#include "sim/models/spi.h"
#include "sim/models/le.h"

namespace sim {

namespace {

using namespace spi;

bool is_register(uint32_t offset) {
    switch (offset) {
    case CONTROL:
    case STATUS:
    case GPIO_OUT_SELECT:
    case GPIO_OUT_VALUE:
    case CMD_CTRL:
    case DATA_LEN:
        return true;
    default:
        return offset >= BUFFER && offset < kBlockSize;
    }
}

// The whole span is checked before any word is touched, so a rejected access has no partial
// effect. For example, 8 bytes at 0x20 are refused because the second word, 0x24, is no register.
RegStatus check_span(uint32_t offset, size_t len, const void* data) {
    if (!data || len == 0 || (offset & 3) != 0 || (len & 3) != 0)
        return RegStatus::bad_width;
    // Comparing len with the space left avoids overflow in offset + len; the test before it keeps
    // the subtraction from wrapping.
    if (len > kBlockSize || offset >= kBlockSize || len > kBlockSize - offset)
        return RegStatus::no_such_register;
    for (uint32_t o = offset; o < offset + len; o += 4)
        if (!is_register(o))
            return RegStatus::no_such_register;
    return RegStatus::ok;
}

// One chip-select period on the selected chips. Unselected or absent chips leave MISO
// floating high; several selected chips drive it together, which reads as their AND.
// The bytes clocked, kept in `result` for a read until the transaction ends.
uint32_t run_transaction(SpiController& spi, Mcp25625* const* chips, size_t slot_count,
                         uint64_t now_us) {
    // Byte 0 is the opcode, byte 1 the command length and byte 2 the chip selects: 0x00020103
    // writes, with one command byte, to slot 1.
    uint8_t op = static_cast<uint8_t>(spi.cmd_ctrl);
    uint32_t cmd_len = (spi.cmd_ctrl >> 8) & 0xFF;
    uint8_t select = static_cast<uint8_t>(spi.cmd_ctrl >> 16);
    // Reads take their length from the low half of data_len, writes from the high half.
    uint32_t data_len = op == OP_START_READ ? (spi.data_len & 0xFFFF) : (spi.data_len >> 16);
    // The controller cannot clock more than its buffer holds.
    if (cmd_len > kBufferSize)
        cmd_len = kBufferSize;
    uint32_t total = cmd_len + data_len;
    if (total > kBufferSize)
        total = kBufferSize;

    uint8_t mosi[kBufferSize];
    uint8_t miso[kBufferSize];
    uint8_t chip_out[kBufferSize];
    for (uint32_t i = 0; i < total; ++i) {
        bool sends_buffer = op == OP_START_WRITE || i < cmd_len;
        mosi[i] = sends_buffer ? spi.buffer[i] : 0x00;
        miso[i] = 0xFF;
    }
    if (chips) {
        for (size_t n = 0; n < kMaxSelectableSlots && n < slot_count; ++n) {
            if (!(select & (1u << n)) || !chips[n])
                continue;
            mcp25625_transfer(*chips[n], mosi, chip_out, total, now_us);
            for (uint32_t i = 0; i < total; ++i)
                miso[i] &= chip_out[i];
        }
    }
    spi.result_len = 0;
    if (op == OP_START_READ) {
        // Bytes received during the command phase are dropped, so read data starts at index 0:
        // with two command bytes, miso[2] becomes result[0]. At completion it overwrites the
        // command bytes in the buffer.
        for (uint32_t i = cmd_len; i < total; ++i)
            spi.result[i - cmd_len] = miso[i];
        spi.result_len = total - cmd_len;
    }
    return total;
}

// The transaction that was running ends once its time is over.
void advance(SpiController& spi, uint64_t now_us) {
    if (!spi.running || now_us < spi.busy_until_us)
        return;
    for (uint32_t i = 0; i < spi.result_len; ++i)
        spi.buffer[i] = spi.result[i];
    spi.running = 0;
    spi.status |= STATUS_DONE;
    ++spi.transactions;
}

void start_transaction(SpiController& spi, Mcp25625* const* chips, size_t slot_count,
                       uint64_t now_us) {
    // One still on the wire goes first; the new one starts when it ends.
    uint64_t begin = now_us;
    if (spi.running) {
        // begin is never before the running transaction's end, so advance always finishes it here.
        // Its read data therefore reaches the buffer before the new transaction takes its outgoing
        // bytes from there.
        begin = spi.busy_until_us > now_us ? spi.busy_until_us : now_us;
        advance(spi, begin);
    }
    // Cleared even when nothing starts below, so an old completion cannot pass for the new
    // command's.
    spi.status &= ~STATUS_DONE;
    if (!(spi.control & CONTROL_ENABLE) || spi.never_complete)
        return;
    // The chips see the bytes as the transaction starts; the master sees the end later.
    uint32_t total = run_transaction(spi, chips, slot_count, begin);
    spi.running = 1;
    spi.busy_until_us = begin + spi_transfer_us(spi, total);
    // A transaction of zero bytes has no duration and can complete within the same write.
    advance(spi, now_us);
}

void write_word(SpiController& spi, Mcp25625* const* chips, size_t slot_count, uint32_t offset,
                uint32_t v, uint64_t now_us) {
    if (offset >= BUFFER) {
        store_le(spi.buffer + (offset - BUFFER), v);
        return;
    }
    switch (offset) {
    case CONTROL:
        spi.control = v;
        break;
    case STATUS:
        break; // read-only
    case GPIO_OUT_SELECT:
        spi.gpio_out_select = v;
        break;
    case GPIO_OUT_VALUE:
        spi.gpio_out_value = v;
        break;
    case CMD_CTRL: {
        spi.cmd_ctrl = v;
        uint8_t op = static_cast<uint8_t>(v);
        if (op == OP_START_READ || op == OP_START_WRITE)
            start_transaction(spi, chips, slot_count, now_us);
        break;
    }
    case DATA_LEN:
        spi.data_len = v;
        break;
    default:
        break;
    }
}

uint32_t read_word(const SpiController& spi, uint32_t offset) {
    if (offset >= BUFFER)
        return load_le(spi.buffer + (offset - BUFFER));
    switch (offset) {
    case CONTROL:
        return spi.control;
    case STATUS:
        return spi.status;
    case GPIO_OUT_SELECT:
        return spi.gpio_out_select;
    case GPIO_OUT_VALUE:
        return spi.gpio_out_value;
    case CMD_CTRL:
        return spi.cmd_ctrl;
    case DATA_LEN:
        return spi.data_len;
    default:
        return 0;
    }
}

} // namespace

void spi_init(SpiController& spi, const SpiConfig& cfg) {
    spi = SpiController{};
    spi.control = cfg.control;
    spi_set_clock(spi, cfg.clock_hz);
}

RegStatus spi_read(SpiController& spi, uint32_t offset, uint8_t* out, size_t len, uint64_t now_us) {
    RegStatus st = check_span(offset, len, out);
    if (st != RegStatus::ok)
        return st;
    advance(spi, now_us);
    for (size_t i = 0; i < len; i += 4)
        store_le(out + i, read_word(spi, offset + static_cast<uint32_t>(i)));
    return RegStatus::ok;
}

RegStatus spi_write(SpiController& spi, Mcp25625* const* chips, size_t slot_count, uint32_t offset,
                    const uint8_t* in, size_t len, uint64_t now_us) {
    RegStatus st = check_span(offset, len, in);
    if (st != RegStatus::ok)
        return st;
    advance(spi, now_us);
    // Words take effect in ascending order. A span covering both CMD_CTRL and DATA_LEN starts its
    // transaction with the data length stored earlier, since CMD_CTRL comes first.
    for (size_t i = 0; i < len; i += 4)
        write_word(spi, chips, slot_count, offset + static_cast<uint32_t>(i), load_le(in + i),
                   now_us);
    return RegStatus::ok;
}

bool spi_termination(const SpiController& spi, size_t slot) {
    // Shifting a 32-bit value by 32 or more is undefined, so higher slots read as off.
    if (slot >= 32)
        return false;
    return (spi.gpio_out_value >> slot) & 1u;
}

// Affects only later starts; a transaction already running still completes on time.
void spi_set_never_complete(SpiController& spi, bool on) {
    spi.never_complete = on ? 1 : 0;
}

// The end time of a running transaction is already fixed and does not move.
void spi_set_clock(SpiController& spi, uint32_t clock_hz) {
    spi.clock_hz = clock_hz ? clock_hz : kSpiDefaultClockHz;
}

uint64_t spi_transfer_us(const SpiController& spi, uint32_t bytes) {
    uint64_t hz = spi.clock_hz ? spi.clock_hz : kSpiDefaultClockHz;
    // Adding hz - 1 rounds up: 3 bytes at 10 MHz last 2.4 us and count as 3. The 64-bit product is
    // needed because larger byte counts exceed 32 bits.
    return (uint64_t{bytes} * 8u * 1000000u + hz - 1) / hz;
}

} // namespace sim
