// The control interface of the virtual card on Windows: the operations of sim::Control,
// sent to the stand-in driver krvioctl.sys over its private control request, with the
// messages the daemon's interface gives.
#pragma once

#include "platform/win32.h"
#include "sim/control/control_types.h"
#include "sim/models/can_bus.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class DriverControl {
  public:
    // Null with a message when the driver's control device does not open.
    static std::unique_ptr<DriverControl> attach(std::string* error);
    ~DriverControl();
    DriverControl(const DriverControl&) = delete;
    DriverControl& operator=(const DriverControl&) = delete;

    // True while the driver serves its control device.
    bool live() const;

    std::vector<CardSummary> list() const;
    std::string memory_read(uint32_t card, uint32_t offset, uint32_t words,
                            std::vector<uint32_t>* out) const;
    std::string memory_write(uint32_t card, uint32_t offset,
                             const std::vector<uint32_t>& words) const;
    std::string io_read(uint32_t card, uint32_t offset, uint32_t length,
                        std::vector<uint8_t>* out) const;
    std::string io_write(uint32_t card, uint32_t offset, const std::vector<uint8_t>& bytes) const;
    std::string set_inputs(uint32_t card, uint32_t channel, uint32_t levels, uint32_t mask) const;
    std::string queue_event(uint32_t card, uint32_t channel, uint32_t event) const;
    std::string bus_attach(uint32_t bus, uint32_t bit_rate, bool acknowledge) const;
    std::string bus_detach(uint32_t bus) const;
    std::string bus_stuffing(uint32_t bus, CanStuffing stuffing) const;
    std::string bus_hold_dominant(uint32_t bus, bool held) const;
    std::string can_send(uint32_t bus, const CanFrame& frame) const;
    std::string can_receive(uint32_t bus, CanFrame* frame, bool* got) const;
    std::string chip_register(uint32_t card, uint32_t channel, uint32_t slot, uint8_t address,
                              uint8_t* value) const;
    std::string termination(uint32_t card, uint32_t channel, uint32_t slot, bool* on) const;
    std::string flash_read(uint32_t card, uint8_t area, uint32_t address, uint32_t length,
                           std::vector<uint8_t>* out) const;
    std::string fail_nth(uint64_t n, uint32_t error) const;
    std::string fail_code(uint32_t code, uint32_t error) const;
    std::string delay_requests(uint32_t microseconds) const;
    std::string flash_keep_busy(uint32_t card, bool on) const;
    std::string spi_never_complete(uint32_t card, uint32_t channel, bool on) const;
    std::string spi_clock(uint32_t card, uint32_t channel, uint32_t clock_hz) const;
    std::string clear_faults() const;
    RequestCounters counters() const;
    void reset_counters() const;
    std::string hold_port(const std::string& port_name, std::unique_ptr<PortHold>* hold) const;
    // Stops the driver through the service manager, as unplugging the card would end it.
    std::string stop() const;

  private:
    explicit DriverControl(HANDLE device) : device_(device) {}
    // One operation: its arguments, any bytes after them, and the reply's data.
    std::string call(uint32_t op, const std::vector<uint32_t>& args,
                     const std::vector<uint8_t>& bytes, std::vector<uint8_t>* reply) const;
    HANDLE device_;
};

} // namespace sim
