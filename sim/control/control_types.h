// What the control interface of the virtual cards reports, wherever the cards live (the
// daemon's segment, the stand-in Windows driver): card and channel summaries, the request
// counters, and a COM port held open.
#pragma once

#include "sim/models/requests.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct ChannelSummary {
    uint8_t number;
    uint8_t type;
    bool in_io;
    uint32_t base;
    uint32_t size;
};

struct CardSummary {
    uint32_t index;
    std::string source;
    uint32_t chain_words;
    uint32_t events_queued;
    uint32_t unanswered;
    uint32_t lock_recoveries;
    std::vector<ChannelSummary> channels;
};

struct RequestCounters {
    uint64_t total;
    uint64_t requests[req_kind_count];
    uint64_t failed[req_kind_count];
};

const char* request_kind_name(uint32_t kind);

// One of the cards' COM ports held open through its DOS device name, as a program that
// uses the port holds it: every other open of the port fails with ERROR_ACCESS_DENIED until
// the hold is dropped or its process ends.
class PortHold {
  public:
    explicit PortHold(void* handle) : handle_(handle) {}
    ~PortHold();
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;

  private:
    void* handle_;
};

// Opens "\\.\" + port_name ("COM3") exclusively and keeps it open in *hold.
std::string hold_com_port(const std::string& port_name, std::unique_ptr<PortHold>* hold);

} // namespace sim
