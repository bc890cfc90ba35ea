// The shared segment of the virtual cards: one file in the machine root that cardsim
// creates and every process maps where it likes. It holds all cards' model states, a
// process-shared robust lock per card and per CAN bus, the live marker, the request
// counters and the fault settings. It holds no pointers: every reference is a byte offset
// from the start of the segment or an index into one of its tables.
//
//   SegHeader                     fixed part: live marker, cards, buses, faults, counters
//   then, at offsets named there  the chain words of each card, the model states
//                                 (UartState, DioState, SegSpi, FlashState, Mcp25625)
//
// Lock order: a card's lock, then the locks of the buses its chips are on, in ascending
// bus index. A chip is guarded by its bus's lock (the bus moves frames between chips of
// several cards); everything else of a card by the card's lock.
#pragma once

#include "sim/models/can_bus.h"
#include "sim/models/card_window.h"
#include "sim/models/chain.h"
#include "sim/models/events.h"
#include "sim/models/requests.h"
#include "sim/models/spi.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sim {

inline constexpr uint32_t kSegMagic = 0x4D495343; // "CSIM"
inline constexpr uint32_t kSegMaxCards = 16;
inline constexpr uint32_t kSegMaxBuses = 16;
// The card's memory window (its memory BAR) and I/O window (its I/O BAR).
inline constexpr uint32_t kCardMemoryBytes = 0x100000;
inline constexpr uint32_t kCardIoBytes = 256;
inline constexpr char kSegmentFile[] = "cardsim.seg";
inline constexpr char kDriverVersion[] = "cardsim 1.0.0";

using SegModel = BlockModel;

// Where a channel's hardware answers and where its model state is.
struct SegChannel {
    uint8_t number;
    uint8_t type;
    uint8_t model; // SegModel
    uint8_t in_io; // 1: the block is in I/O space, else in memory space
    uint32_t base; // byte offset of the block in its space
    uint32_t size;
    uint32_t state; // segment offset of the model state
};

// An SPI channel's controller and the chips behind its chip selects.
struct SegSpi {
    SpiController controller;
    uint32_t chips[kSpiMaxDevices]; // segment offset of the chip of slot n, 0: none
    uint8_t chip_bus[kSpiMaxDevices];
    uint32_t bus_mask; // buses the channel's chips are on
};

struct SegCard {
    pthread_mutex_t lock;
    uint32_t index; // the driver's card index, position + 1
    uint32_t chain_words;
    uint32_t chain; // segment offset of the chain words
    uint32_t channel_total;
    SegChannel channels[kMaxChannels];
    EventQueue events;
    uint32_t unanswered; // accesses that reached no register, for the control interface
    std::atomic<uint32_t> lock_recoveries;
    char source[128]; // the description it was built from
};

struct SegBus {
    pthread_mutex_t lock;
    uint32_t id;                     // the bus number of the descriptions
    uint32_t chips[kCanBusMaxNodes]; // segment offset of node n's chip
    CanBus bus;
    std::atomic<uint32_t> lock_recoveries;
};

struct SegFaults {
    std::atomic<uint64_t> fail_at; // number of the request (as counted in request_total) that fails
    std::atomic<uint32_t> fail_at_error;
    std::atomic<uint32_t> fail_code; // every request with this control code fails
    std::atomic<uint32_t> fail_code_error;
    std::atomic<uint32_t> delay_us; // every request waits this long before it runs
};

struct SegHeader {
    uint32_t magic;
    uint32_t layout; // sizeof(SegHeader): processes of another build refuse the segment
    uint64_t total_bytes;
    int32_t daemon_pid;
    uint32_t reserved;
    // Held by the daemon's serving thread for its whole life: the kernel marks it when the
    // daemon dies in any way, so a dead daemon is told from a live one without a flag.
    pthread_mutex_t live_lock;
    std::atomic<uint32_t> live;
    std::atomic<uint32_t> stop_requested;
    uint32_t card_count;
    uint32_t bus_count;
    SegCard cards[kSegMaxCards];
    SegBus buses[kSegMaxBuses];
    SegFaults faults;
    std::atomic<uint64_t> request_total;
    std::atomic<uint64_t> requests[req_kind_count];
    std::atomic<uint64_t> failed[req_kind_count];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the segment's counters are shared between processes");

// One process's mapping of a segment; unmapped when the last user lets go.
class Segment {
  public:
    Segment(void* base, size_t size, dev_t dev, ino_t ino);
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    SegHeader& header() const { return *static_cast<SegHeader*>(base_); }
    template <class T> T* at(uint32_t offset) const {
        return offset ? reinterpret_cast<T*>(static_cast<char*>(base_) + offset) : nullptr;
    }
    bool same_file(dev_t dev, ino_t ino) const { return dev == dev_ && ino == ino_; }
    // Where a created segment waits until it is published; "" once in place.
    std::string pending_path;

    // True while the daemon that made the segment runs and has not retired it.
    bool live() const;

  private:
    void* base_;
    size_t size_;
    dev_t dev_;
    ino_t ino_;
};

std::string segment_path(const std::string& root);

// Maps the segment of a machine root. Null with a message when there is none or it is
// not a segment of this build.
std::shared_ptr<Segment> segment_map(const std::string& root, std::string* error);

// One card as the daemon got it.
struct CardSource {
    std::string name; // file name, for the listing
    std::unique_ptr<CardDescription> description;
};

// Builds the cards into a new segment beside the machine root's one, not yet in place.
// Null with a message naming the card and field that cannot be built, or when another
// daemon serves the root.
std::shared_ptr<Segment> segment_create(const std::string& root,
                                        const std::vector<CardSource>& cards, std::string* error);
// Marks a created segment live with the calling thread as its holder and puts it in place
// of any earlier one, which must not be live. From then on the control device opens.
bool segment_publish(Segment& seg, const std::string& root, std::string* error);

// What the daemon does when it stops: clears the live marker, removes the file (mappings
// stay valid and see a dead segment) and lets go of the live lock. Only the thread that
// created the segment may call it.
void segment_retire(Segment& seg, const std::string& root);

// A card's or bus's lock. A holder that died leaves the lock to the next locker, which
// counts the recovery and goes on: the models hold only register state, so a half-done
// access cannot leave them unusable.
class SegLock {
  public:
    SegLock(pthread_mutex_t& m, std::atomic<uint32_t>& recoveries);
    ~SegLock();
    SegLock(const SegLock&) = delete;
    SegLock& operator=(const SegLock&) = delete;
    bool held() const { return held_; }

  private:
    pthread_mutex_t& m_;
    bool held_;
};

// Microseconds of CLOCK_MONOTONIC, the time base of every model in every process.
uint64_t segment_now_us();

} // namespace sim
