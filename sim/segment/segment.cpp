/*
 * Lays out the virtual cards in one file-backed mapping and manages that file from build to
 * removal. segment_create adds up the space needed, maps a temporary file and has Builder place
 * chain words, model states, chips and buses behind the header. segment_publish takes the live
 * lock, sets the live marker and renames the file into place, where segment_map finds it;
 * segment_retire undoes this. The sizing pass and Builder must agree on what is placed, and the
 * thread that publishes must also be the one that retires.
 */
#include "sim/segment/segment.h"

#include "sim/models/dio.h"
#include "sim/models/flash.h"
#include "sim/models/mcp25625.h"
#include "sim/models/uart.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace {

// The mapping starts on a page boundary, so an offset that is a multiple of this is also an
// address that is one.
constexpr uint32_t kAlign = 64;

// Leaves multiples alone and rounds the rest up: 100 gives 163 / 64 * 64 = 128, while 64 stays 64.
uint64_t align_up(uint64_t v) {
    return (v + kAlign - 1) / kAlign * kAlign;
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

// Only the first 8 characters of the name count, so a longer name that starts this way passes,
// while mixed case such as Mcp25625 does not. Sizing and building both decide by this test, which
// keeps their chip counts equal.
bool is_mcp25625(const SpiDeviceDesc& d) {
    return d.type == 3 &&
           (std::memcmp(d.name, "MCP25625", 8) == 0 || std::memcmp(d.name, "mcp25625", 8) == 0);
}

// Bytes of model state a channel takes in the segment.
uint64_t channel_state_bytes(const ChannelDesc& ch) {
    // Must mirror what Builder::channel takes for the same type: a state placed there but not
    // counted here could push offsets past the end of the mapping.
    switch (ch.type) {
    case channel_config:
        return align_up(sizeof(FlashState));
    case channel_uart:
        return align_up(sizeof(UartState));
    case channel_dio:
        return align_up(sizeof(DioState));
    case channel_spi: {
        uint64_t bytes = align_up(sizeof(SegSpi));
        for (uint32_t k = 0; k < ch.spi.device_count && k < kSpiMaxDevices; ++k)
            if (is_mcp25625(ch.spi.devices[k]))
                bytes += align_up(sizeof(Mcp25625));
        return bytes;
    }
    default:
        return 0;
    }
}

// Process-shared lets the mutex work from the file in whichever process maps it. Robust gives a
// dead holder's lock to the next locker with EOWNERDEAD, which SegLock and live_header rely on.
void init_robust(pthread_mutex_t& m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&m, &a);
    pthread_mutexattr_destroy(&a);
}

// A half-open byte range already occupied in one of the card's windows: begin belongs to it, end
// does not.
struct Span {
    uint32_t begin;
    uint32_t end;
    int channel; // -1: the block chain
};

// Builds one card at `offset` onwards; returns "" or the problem, naming the field.
class Builder {
  public:
    Builder(char* base, SegHeader& h, uint64_t offset) : base_(base), h_(h), next_(offset) {}

    std::string card(uint32_t position, const CardSource& src) {
        const CardDescription& d = *src.description;
        SegCard& card = h_.cards[position];
        card.index = position + 1;
        std::snprintf(card.source, sizeof card.source, "%s", src.name.c_str());
        init_robust(card.lock);
        event_queue_init(card.events);

        auto chain = std::make_unique<ChainImage>();
        // Raw words, when given, are stored as they are and nothing is encoded from the
        // description; segment_create sizes the chain by the same choice.
        if (d.raw_word_count) {
            chain->word_count = d.raw_word_count;
            std::memcpy(chain->words, d.raw_words, d.raw_word_count * 4);
        } else if (chain_build(d, *chain) != ChainResult::ok) {
            return "channels: the configuration block chain does not fit in card memory";
        }
        card.chain_words = chain->word_count;
        card.chain = take(uint64_t{chain->word_count} * 4);
        std::memcpy(base_ + card.chain, chain->words, chain->word_count * 4);

        // The chain answers from offset 0 of the memory window, so it is entered first: with 256
        // words it covers 0..0x400, and a register block based at 0x3FC is refused.
        std::vector<Span> memory{{0, chain->word_count * 4, -1}};
        std::vector<Span> io;
        for (uint32_t c = 0; c < d.channel_total && c < kMaxChannels; ++c) {
            std::string field = "channels[" + std::to_string(c) + "]";
            std::string err = channel(card, d.channels[c], position, field);
            if (!err.empty())
                return err;
            const SegChannel& sc = card.channels[card.channel_total - 1];
            if (sc.model == static_cast<uint8_t>(SegModel::none))
                continue;
            std::vector<Span>& spans = sc.in_io ? io : memory;
            uint32_t window = sc.in_io ? kCardIoBytes : kCardMemoryBytes;
            std::string what = sc.in_io ? ".io_base" : ".register_base";
            // Testing the base first keeps the subtraction from wrapping, and passing both tests
            // means base + size cannot wrap below. In the 256-byte I/O window a 16-byte UART block
            // fits at 0xF0 (16 > 16 is false) but not at 0xF1 (16 > 15).
            if (sc.base > window || sc.size > window - sc.base)
                return field + what + ": block " + hex(sc.base) + ".." + hex(sc.base + sc.size) +
                       " leaves the card's " + (sc.in_io ? "I/O" : "memory") + " window of " +
                       hex(window) + " bytes";
            // Blocks that merely touch do not overlap: 0x10..0x20 after 0x00..0x10 passes, since
            // 0x10 < 0x10 is false.
            for (const Span& s : spans)
                if (sc.base < s.end && s.begin < sc.base + sc.size)
                    return field + what + ": block " + hex(sc.base) + ".." +
                           hex(sc.base + sc.size) + " overlaps " +
                           (s.channel < 0 ? std::string("the configuration block chain")
                                          : "channels[" + std::to_string(s.channel) + "]") +
                           " at " + hex(s.begin) + ".." + hex(s.end);
            spans.push_back({sc.base, sc.base + sc.size, static_cast<int>(c)});
        }
        return "";
    }

    uint64_t end() const { return next_; }

  private:
    // Hands out the next free offset and moves on to the following multiple of 64: 100 bytes at
    // 1024 return 1024 and leave 1152. It checks no limit; the total computed in segment_create is
    // what keeps it inside the mapping, and that total's 32-bit limit makes the cast lossless.
    uint32_t take(uint64_t bytes) {
        uint64_t at = next_;
        next_ = align_up(next_ + bytes);
        return static_cast<uint32_t>(at);
    }

    // Runs no constructor: the object starts as the zero bytes of the new file, and the caller's
    // init function fills it in. The header occupies offset 0, so no state gets that offset and 0
    // can mean none.
    template <class T> T& make(uint32_t* offset) {
        *offset = take(sizeof(T));
        return *reinterpret_cast<T*>(base_ + *offset);
    }

    std::string channel(SegCard& card, const ChannelDesc& ch, uint32_t position,
                        const std::string& field) {
        // The entry is appended before anything can fail, and card() reads it back as the last
        // one. The loop there bounds the count to kMaxChannels.
        SegChannel& sc = card.channels[card.channel_total++];
        sc.number = ch.number;
        sc.type = ch.type;
        switch (ch.type) {
        case channel_config: {
            sc.model = static_cast<uint8_t>(SegModel::flash);
            sc.base = ch.config.register_base;
            sc.size = kFlashBlockBytes;
            if (!flash_init(make<FlashState>(&sc.state), ch.config.flash))
                return field + ".flash: the areas are not whole sectors within " +
                       std::to_string(kFlashMaxBytes) + " bytes";
            break;
        }
        case channel_uart:
            sc.model = static_cast<uint8_t>(SegModel::uart);
            sc.in_io = 1;
            sc.base = ch.uart.io_base;
            sc.size = kUartBlockBytes;
            uart_init(make<UartState>(&sc.state), ch.uart.model);
            break;
        case channel_dio:
            sc.model = static_cast<uint8_t>(SegModel::dio);
            sc.base = ch.dio.register_base;
            sc.size = kDioBlockBytes;
            dio_init(make<DioState>(&sc.state), ch.dio.model);
            break;
        case channel_spi: {
            sc.model = static_cast<uint8_t>(SegModel::spi);
            sc.base = ch.spi.register_base;
            sc.size = spi::kBlockSize;
            SegSpi& spi = make<SegSpi>(&sc.state);
            spi_init(spi.controller, SpiConfig{0, 0});
            for (uint32_t k = 0; k < ch.spi.device_count && k < kSpiMaxDevices; ++k) {
                const SpiDeviceDesc& dev = ch.spi.devices[k];
                // A skipped device keeps its slot number, so later chips do not shift; its chips
                // entry stays 0, which Segment::at turns into null.
                if (!is_mcp25625(dev))
                    continue;
                std::string dfield = field + ".devices[" + std::to_string(k) + "]";
                Mcp25625& chip = make<Mcp25625>(&spi.chips[k]);
                mcp25625_init(chip, Mcp25625Config{dev.osc_hz});
                int b = bus(dev.can_bus);
                if (b < 0)
                    return dfield + ".can_bus: more than " + std::to_string(kSegMaxBuses) +
                           " CAN buses";
                SegBus& sb = h_.buses[b];
                // The tag packs card position, channel number and device slot: position 1, channel
                // 2, slot 3 give 0x10203.
                int node = can_bus_attach(sb.bus, position << 16 | uint32_t{ch.number} << 8 | k);
                if (node < 0)
                    return dfield + ".can_bus: more than " + std::to_string(kCanBusMaxNodes) +
                           " controllers on bus " + std::to_string(dev.can_bus);
                // The chip is now reachable both ways: from the bus by node number and from the
                // controller by slot, through the same offset.
                sb.chips[node] = spi.chips[k];
                spi.chip_bus[k] = static_cast<uint8_t>(b);
                spi.bus_mask |= 1u << b;
            }
            break;
        }
        default:
            sc.model = static_cast<uint8_t>(SegModel::none);
            break;
        }
        return "";
    }

    // Finds the bus by its description number or adds it, so devices of different cards naming the
    // same number share one bus. Numbers 7, 3, 7 give indexes 0, 1, 0. A full table still finds
    // known buses; only a new number gets -1.
    int bus(uint32_t id) {
        for (uint32_t b = 0; b < h_.bus_count; ++b)
            if (h_.buses[b].id == id)
                return static_cast<int>(b);
        if (h_.bus_count >= kSegMaxBuses)
            return -1;
        SegBus& sb = h_.buses[h_.bus_count];
        sb.id = id;
        init_robust(sb.lock);
        can_bus_init(sb.bus, CanBusConfig{0, 0, CanStuffing::actual});
        return static_cast<int>(h_.bus_count++);
    }

    char* base_;
    SegHeader& h_;
    uint64_t next_;
};

// The marker alone proves nothing, since a killed daemon leaves it set; the lock decides. EBUSY
// means a living thread holds it.
bool live_header(SegHeader& h) {
    if (!h.live.load(std::memory_order_acquire))
        return false;
    int r = pthread_mutex_trylock(&h.live_lock);
    if (r == EBUSY)
        return true;
    if (r == EOWNERDEAD) {
        // The daemon died without retiring the segment. Left unrecovered, the lock answers
        // every later test as dead too.
        h.live.store(0, std::memory_order_release);
        pthread_mutex_unlock(&h.live_lock);
        return false;
    }
    // The lock was free because the daemon retired between the two tests, so it is given straight
    // back. A lock that an earlier test left unrecovered answers ENOTRECOVERABLE and must not be
    // unlocked.
    if (r == 0)
        pthread_mutex_unlock(&h.live_lock);
    return false;
}

// Serialises daemons starting on one machine root.
class RootLock {
  public:
    // Waits until the current holder closes the file; the kernel also drops the lock when that
    // process ends.
    explicit RootLock(const std::string& root) {
        fd_ = ::open((root + "/cardsim.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0)
            flock(fd_, LOCK_EX);
    }
    ~RootLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }

  private:
    int fd_;
};

} // namespace

// Takes over an existing mapping. Device and inode identify the file even after it is renamed,
// which segment_retire depends on.
Segment::Segment(void* base, size_t size, dev_t dev, ino_t ino)
    : base_(base), size_(size), dev_(dev), ino_(ino) {}

// The mutexes inside are not destroyed, because other processes may still have the segment mapped.
Segment::~Segment() {
    munmap(base_, size_);
}

bool Segment::live() const {
    return live_header(header());
}

std::string segment_path(const std::string& root) {
    return root + "/" + kSegmentFile;
}

std::shared_ptr<Segment> segment_map(const std::string& root, std::string* error) {
    std::string path = segment_path(root);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = "no card segment at " + path;
        return nullptr;
    }
    struct stat st {};
    // The size is checked before mapping so that the header can be read without running past the
    // end of the file.
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(SegHeader)) {
        ::close(fd);
        *error = path + " is not a card segment";
        return nullptr;
    }
    void* base = mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) {
        *error = "cannot map " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // The Segment owns the mapping from here, so the refusal below unmaps it on return. A dead or
    // retired segment is still returned; callers ask live().
    auto seg = std::make_shared<Segment>(base, st.st_size, st.st_dev, st.st_ino);
    const SegHeader& h = seg->header();
    if (h.magic != kSegMagic || h.layout != sizeof(SegHeader) ||
        h.total_bytes != static_cast<uint64_t>(st.st_size)) {
        *error = path + " was made by another build of cardsim";
        return nullptr;
    }
    return seg;
}

std::shared_ptr<Segment> segment_create(const std::string& root,
                                        const std::vector<CardSource>& cards, std::string* error) {
    if (cards.empty() || cards.size() > kSegMaxCards) {
        *error = "give 1 to " + std::to_string(kSegMaxCards) + " cards";
        return nullptr;
    }
    uint64_t total = align_up(sizeof(SegHeader));
    for (const CardSource& c : cards) {
        const CardDescription& d = *c.description;
        // The chain is not encoded yet at this point, so its largest size is reserved; what
        // Builder leaves over stays unused at the end.
        total += align_up(uint64_t{d.raw_word_count ? d.raw_word_count : kChainMaxWords} * 4);
        for (uint32_t k = 0; k < d.channel_total && k < kMaxChannels; ++k)
            total += channel_state_bytes(d.channels[k]);
    }
    // Offsets in the segment are 32 bits wide.
    if (total > UINT32_MAX) {
        *error = "the cards do not fit in one segment";
        return nullptr;
    }

    RootLock root_lock(root);
    std::string path = segment_path(root);
    std::string ignored;
    if (auto old = segment_map(root, &ignored); old && old->live()) {
        *error = "another cardsim (pid " + std::to_string(old->header().daemon_pid) +
                 ") serves the machine root " + root;
        return nullptr;
    }

    // The pid keeps daemons from sharing a temporary file, and staying in the same directory lets
    // rename replace the final file in one step.
    std::string tmp = path + "." + std::to_string(getpid()) + ".new";
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(total)) != 0) {
        *error = "cannot create " + tmp + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    struct stat st {};
    fstat(fd, &st);
    ::close(fd);
    if (base == MAP_FAILED) {
        *error = "cannot map " + tmp + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return nullptr;
    }
    auto seg = std::make_shared<Segment>(base, total, st.st_dev, st.st_ino);
    // Value-initialisation zeroes the counts that Builder increments and leaves the live marker
    // clear.
    SegHeader& h = *new (base) SegHeader{};
    h.magic = kSegMagic;
    h.layout = sizeof(SegHeader);
    h.total_bytes = total;
    h.daemon_pid = getpid();
    init_robust(h.live_lock);

    Builder builder(static_cast<char*>(base), h, align_up(sizeof(SegHeader)));
    for (uint32_t i = 0; i < cards.size(); ++i) {
        std::string err = builder.card(i, cards[i]);
        if (!err.empty()) {
            *error = cards[i].name + ": " + err;
            unlink(tmp.c_str());
            return nullptr;
        }
    }
    h.card_count = static_cast<uint32_t>(cards.size());
    seg->pending_path = tmp;
    return seg;
}

bool segment_publish(Segment& seg, const std::string& root, std::string* error) {
    RootLock root_lock(root);
    std::string path = segment_path(root);
    std::string ignored;
    // Asked again because segment_create let go of the root lock when it returned, and another
    // daemon may have published since.
    if (auto old = segment_map(root, &ignored); old && old->live()) {
        *error = "another cardsim (pid " + std::to_string(old->header().daemon_pid) +
                 ") serves the machine root " + root;
        unlink(seg.pending_path.c_str());
        return false;
    }
    SegHeader& h = seg.header();
    // Lock, marker and rename must keep this order: a process that opened the file with the marker
    // set but the lock free would take the daemon for dead. On success the lock stays held, and it
    // belongs to this thread, so the thread must outlive the service.
    pthread_mutex_lock(&h.live_lock);
    h.live.store(1, std::memory_order_release);
    if (rename(seg.pending_path.c_str(), path.c_str()) != 0) {
        *error = "cannot put " + path + " in place: " + std::strerror(errno);
        h.live.store(0);
        pthread_mutex_unlock(&h.live_lock);
        unlink(seg.pending_path.c_str());
        return false;
    }
    seg.pending_path.clear();
    return true;
}

void segment_retire(Segment& seg, const std::string& root) {
    // A path still set means the segment was never put in place, so this thread does not hold the
    // live lock and must not unlock it.
    if (!seg.pending_path.empty()) {
        unlink(seg.pending_path.c_str());
        return;
    }
    SegHeader& h = seg.header();
    h.live.store(0, std::memory_order_release);
    {
        RootLock root_lock(root);
        std::string path = segment_path(root);
        struct stat st {};
        // A later daemon may have put its own segment in place: leave that alone.
        if (stat(path.c_str(), &st) == 0 && seg.same_file(st.st_dev, st.st_ino))
            unlink(path.c_str());
    }
    pthread_mutex_unlock(&h.live_lock);
}

// After a holder's death the lock must be marked consistent before it is released, or it becomes
// unusable for everyone. Any other error leaves held() false, and the destructor then unlocks
// nothing.
SegLock::SegLock(pthread_mutex_t& m, std::atomic<uint32_t>& recoveries) : m_(m), held_(false) {
    int r = pthread_mutex_lock(&m_);
    if (r == EOWNERDEAD) {
        recoveries.fetch_add(1, std::memory_order_relaxed);
        pthread_mutex_consistent(&m_);
        r = 0;
    }
    held_ = r == 0;
}

SegLock::~SegLock() {
    if (held_)
        pthread_mutex_unlock(&m_);
}

uint64_t segment_now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole microseconds, rounded down: 2 s and 5999 ns give 2000005.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace sim
