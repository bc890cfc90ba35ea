// The control interface of the virtual cards, for tests and the `cardsim ctl` command
// line: what the world outside the cards does to them (inputs, CAN traffic), register
// access that does not go through the driver, and the faults the driver is to show.
//
// Every operation maps the segment of the machine root, takes the card's (and bus's)
// locks as the control device does, and returns "" or a message.
#pragma once

#include "sim/control/control_types.h"
#include "sim/models/mcp25625.h"
#include "sim/segment/segment.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Control {
  public:
    // The segment of a machine root ("": the current one, WINSIM_ROOT). Null with a
    // message when cardsim does not serve it.
    static std::unique_ptr<Control> attach(const std::string& root, std::string* error);

    bool live() const { return seg_->live(); }
    int daemon_pid() const { return seg_->header().daemon_pid; }
    const Segment& segment() const { return *seg_; }

    std::vector<CardSummary> list() const;

    // Registers of the memory window (whole aligned words) and of the I/O window (bytes).
    std::string memory_read(uint32_t card, uint32_t offset, uint32_t words,
                            std::vector<uint32_t>* out) const;
    std::string memory_write(uint32_t card, uint32_t offset,
                             const std::vector<uint32_t>& words) const;
    std::string io_read(uint32_t card, uint32_t offset, uint32_t length,
                        std::vector<uint8_t>* out) const;
    std::string io_write(uint32_t card, uint32_t offset, const std::vector<uint8_t>& bytes) const;

    // The outside world drives the pins of a DIO channel's lines in `mask` to `levels`.
    std::string set_inputs(uint32_t card, uint32_t channel, uint32_t levels, uint32_t mask) const;
    std::string queue_event(uint32_t card, uint32_t channel, uint32_t event) const;

    // The bus node of the control interface on a CAN bus (numbered as in the
    // descriptions): it hears frames at its bit rate and sends frames; with acknowledge
    // set it acknowledges what it hears, as any node on a real bus does.
    std::string bus_attach(uint32_t bus, uint32_t bit_rate, bool acknowledge) const;
    std::string bus_detach(uint32_t bus) const;
    // Which stuff bits count in a frame's time on the bus from now on.
    std::string bus_stuffing(uint32_t bus, CanStuffing stuffing) const;
    // A node holding the bus dominant, or the bus let go.
    std::string bus_hold_dominant(uint32_t bus, bool held) const;
    std::string can_send(uint32_t bus, const CanFrame& frame) const;
    // The oldest frame the node heard, or `*got` false.
    std::string can_receive(uint32_t bus, CanFrame* frame, bool* got) const;
    // A chip's register as READ shows it, and its termination line.
    std::string chip_register(uint32_t card, uint32_t channel, uint32_t slot, uint8_t address,
                              uint8_t* value) const;
    std::string termination(uint32_t card, uint32_t channel, uint32_t slot, bool* on) const;

    std::string flash_read(uint32_t card, uint8_t area, uint32_t address, uint32_t length,
                           std::vector<uint8_t>* out) const;

    // Faults. `fail_nth`: the n-th request from now (1: the next) fails with `error`.
    std::string fail_nth(uint64_t n, uint32_t error) const;
    // Every request with this control code fails with `error` (code 0: none).
    std::string fail_code(uint32_t code, uint32_t error) const;
    std::string delay_requests(uint32_t microseconds) const;
    std::string flash_keep_busy(uint32_t card, bool on) const;
    std::string spi_never_complete(uint32_t card, uint32_t channel, bool on) const;
    // The SPI controller's serial clock (0: the default); a slow clock keeps it busy.
    std::string spi_clock(uint32_t card, uint32_t channel, uint32_t clock_hz) const;
    // Clears all of the above.
    std::string clear_faults() const;

    RequestCounters counters() const;
    void reset_counters() const;

    // Opens "\\.\" + port_name ("COM3") exclusively and keeps it open in *hold.
    std::string hold_port(const std::string& port_name, std::unique_ptr<PortHold>* hold) const;

    // Asks the daemon to stop; it retires the segment within a few milliseconds.
    std::string stop() const;

  private:
    explicit Control(std::shared_ptr<Segment> seg) : seg_(std::move(seg)) {}
    std::shared_ptr<Segment> seg_;
};

} // namespace sim
