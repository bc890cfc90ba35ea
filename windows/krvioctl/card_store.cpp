#include "windows/krvioctl/card_store.h"

#include "sim/models/card_window.h"
#include "sim/models/dio.h"
#include "sim/models/flash.h"
#include "sim/models/le.h"
#include "sim/models/mcp25625.h"
#include "sim/models/uart.h"

namespace krv {
namespace {

using sim::load_le;
using sim::RegStatus;
using sim::store_le;

constexpr uint32_t kIoRequestBytes = 268;
constexpr uint32_t kIoDataBytes = 256;
constexpr uint32_t kMemRequestBytes = 16396;
constexpr uint32_t kMemDataBytes = 16384;

struct Shape {
    uint32_t code;
    uint32_t in;
    uint32_t out;
};

constexpr Shape kShapes[] = {
    {kIoctlGetCardCount, 0, 4},
    {kIoctlGetDriverVersion, 0, 64},
    {kIoctlPopEventHeader, 4, 8},
    {kIoctlInitCardEvent, 4, 0},
    {kIoctlIoRead, kIoRequestBytes, kIoDataBytes},
    {kIoctlIoWrite, kIoRequestBytes, 0},
    {kIoctlMemoryRead, kMemRequestBytes, kMemDataBytes},
    {kIoctlMemoryWrite, kMemRequestBytes, 0},
};

bool is_mcp25625(const sim::SpiDeviceDesc& d) {
    const char* a = "MCP25625";
    const char* b = "mcp25625";
    if (d.type != 3)
        return false;
    bool upper = true, lower = true;
    for (int i = 0; i < 8; ++i) {
        upper = upper && d.name[i] == a[i];
        lower = lower && d.name[i] == b[i];
    }
    return upper || lower;
}

void copy(void* to, const void* from, size_t n) {
    auto* t = static_cast<uint8_t*>(to);
    auto* f = static_cast<const uint8_t*>(from);
    for (size_t i = 0; i < n; ++i)
        t[i] = f[i];
}

struct Builder {
    Store& store;
    Allocator alloc;
    void* context;
    uint32_t position;
    uint32_t bus_count; // buses in use, new ones included

    template <class T> T* make() { return static_cast<T*>(alloc(context, sizeof(T))); }

    int bus(uint32_t id) {
        for (uint32_t b = 0; b < bus_count; ++b)
            if (store.buses[b].id == id)
                return static_cast<int>(b);
        if (bus_count >= kMaxBuses)
            return -1;
        Bus& nb = store.buses[bus_count];
        nb = Bus{};
        nb.id = id;
        sim::can_bus_init(nb.bus, sim::CanBusConfig{0, 0, sim::CanStuffing::actual});
        return static_cast<int>(bus_count++);
    }

    BuildResult channel(Channel& sc, const sim::ChannelDesc& ch) {
        sc.number = ch.number;
        sc.type = ch.type;
        switch (ch.type) {
        case sim::channel_config: {
            auto* f = make<sim::FlashState>();
            if (!f)
                return BuildResult::out_of_memory;
            if (!sim::flash_init(*f, ch.config.flash))
                return BuildResult::bad_flash;
            sc = Channel{ch.number,
                         ch.type,
                         static_cast<uint8_t>(Model::flash),
                         0,
                         ch.config.register_base,
                         sim::kFlashBlockBytes,
                         f};
            break;
        }
        case sim::channel_uart: {
            auto* u = make<sim::UartState>();
            if (!u)
                return BuildResult::out_of_memory;
            sim::uart_init(*u, ch.uart.model);
            sc = Channel{ch.number, ch.type,         static_cast<uint8_t>(Model::uart),
                         1,         ch.uart.io_base, sim::kUartBlockBytes,
                         u};
            break;
        }
        case sim::channel_dio: {
            auto* d = make<sim::DioState>();
            if (!d)
                return BuildResult::out_of_memory;
            sim::dio_init(*d, ch.dio.model);
            sc = Channel{ch.number,
                         ch.type,
                         static_cast<uint8_t>(Model::dio),
                         0,
                         ch.dio.register_base,
                         sim::kDioBlockBytes,
                         d};
            break;
        }
        case sim::channel_spi: {
            auto* s = make<Spi>();
            if (!s)
                return BuildResult::out_of_memory;
            sim::spi_init(s->controller, sim::SpiConfig{0, 0});
            for (uint32_t k = 0; k < ch.spi.device_count && k < sim::kSpiMaxDevices; ++k) {
                const sim::SpiDeviceDesc& dev = ch.spi.devices[k];
                if (!is_mcp25625(dev))
                    continue;
                auto* chip = make<sim::Mcp25625>();
                if (!chip)
                    return BuildResult::out_of_memory;
                sim::mcp25625_init(*chip, sim::Mcp25625Config{dev.osc_hz});
                int b = bus(dev.can_bus);
                if (b < 0)
                    return BuildResult::too_many_buses;
                Bus& sb = store.buses[b];
                int node =
                    sim::can_bus_attach(sb.bus, position << 16 | uint32_t{ch.number} << 8 | k);
                if (node < 0)
                    return BuildResult::bus_full;
                sb.chips[node] = chip;
                s->chips[k] = chip;
                s->bus_mask |= 1u << b;
            }
            sc = Channel{ch.number,
                         ch.type,
                         static_cast<uint8_t>(Model::spi),
                         0,
                         ch.spi.register_base,
                         sim::spi::kBlockSize,
                         s};
            break;
        }
        default:
            sc = Channel{ch.number, ch.type, static_cast<uint8_t>(Model::none), 0, 0, 0, nullptr};
            break;
        }
        return BuildResult::ok;
    }
};

// Blocks of one window must not overlap each other, nor the chain in the memory window.
BuildResult place(const Card& card, uint32_t c) {
    const Channel& sc = card.channels[c];
    uint32_t window = sc.in_io ? kCardIoBytes : kCardMemoryBytes;
    if (sc.base > window || sc.size > window - sc.base)
        return BuildResult::block_outside;
    if (!sc.in_io && sc.base < card.chain_words * 4)
        return BuildResult::blocks_overlap;
    for (uint32_t o = 0; o < c; ++o) {
        const Channel& other = card.channels[o];
        if (other.model != static_cast<uint8_t>(Model::none) && other.in_io == sc.in_io &&
            sc.base < other.base + other.size && other.base < sc.base + sc.size)
            return BuildResult::blocks_overlap;
    }
    return BuildResult::ok;
}

// The chips' buses move up to the access's time first, so a chip sees every frame that
// has ended on its bus before the driver looks at it.
void advance_buses(Store& store, uint32_t mask, uint64_t now_us) {
    for (uint32_t b = 0; b < store.bus_count; ++b) {
        if (!(mask & (1u << b)))
            continue;
        Bus& bus = store.buses[b];
        size_t n =
            bus.bus.node_count < sim::kCanBusMaxNodes ? bus.bus.node_count : sim::kCanBusMaxNodes;
        sim::can_bus_advance(bus.bus, bus.chips, n, now_us);
    }
}

// The model states of the store's channels, by their pointers.
struct StoreAccess {
    Store& store;

    const uint32_t* chain(Card& card) const { return card.chain; }
    sim::FlashState* flash(Channel& ch) const { return static_cast<sim::FlashState*>(ch.state); }
    sim::DioState* dio(Channel& ch) const { return static_cast<sim::DioState*>(ch.state); }
    sim::UartState* uart(Channel& ch) const { return static_cast<sim::UartState*>(ch.state); }
    bool spi_word(Channel& ch, uint32_t rel, uint8_t* word, bool write, uint64_t now_us) const {
        auto& s = *static_cast<Spi*>(ch.state);
        advance_buses(store, s.bus_mask, now_us);
        if (!write) {
            if (sim::spi_read(s.controller, rel, word, 4, now_us) == RegStatus::ok)
                return true;
            store_le(word, 0);
            return false;
        }
        return sim::spi_write(s.controller, s.chips, sim::kSpiMaxDevices, rel, word, 4, now_us) ==
               RegStatus::ok;
    }
};

Card* find_card(Store& store, uint32_t index) {
    if (index < 1 || index > store.card_count)
        return nullptr;
    return &store.cards[index - 1];
}

Channel* card_channel(Card& card, uint32_t number) {
    for (uint32_t c = 0; c < card.channel_total; ++c)
        if (card.channels[c].number == number)
            return &card.channels[c];
    return nullptr;
}

} // namespace

void store_init(Store& store) {
    store.card_count = 0;
    store.bus_count = 0;
    store.faults = Faults{};
    store.request_total = 0;
    for (uint32_t k = 0; k < req_kind_count; ++k)
        store.requests[k] = store.failed[k] = 0;
}

BuildResult store_add_card(Store& store, const sim::CardDescription& d, Allocator alloc,
                           void* alloc_context) {
    if (store.card_count >= kMaxCards)
        return BuildResult::too_many_cards;
    Card& card = store.cards[store.card_count];
    card = Card{};
    card.index = store.card_count + 1;
    sim::event_queue_init(card.events);

    auto* image = static_cast<sim::ChainImage*>(alloc(alloc_context, sizeof(sim::ChainImage)));
    if (!image)
        return BuildResult::out_of_memory;
    if (d.raw_word_count) {
        if (d.raw_word_count > sim::kChainMaxWords)
            return BuildResult::chain_too_long;
        image->word_count = d.raw_word_count;
        copy(image->words, d.raw_words, d.raw_word_count * 4);
    } else if (sim::chain_build(d, *image) != sim::ChainResult::ok) {
        return BuildResult::chain_too_long;
    }
    card.chain = image->words;
    card.chain_words = image->word_count;

    Builder b{store, alloc, alloc_context, store.card_count, store.bus_count};
    for (uint32_t c = 0; c < d.channel_total && c < sim::kMaxChannels; ++c) {
        BuildResult r = b.channel(card.channels[c], d.channels[c]);
        card.channel_total = c + 1;
        if (r == BuildResult::ok && card.channels[c].model != static_cast<uint8_t>(Model::none))
            r = place(card, c);
        if (r != BuildResult::ok) {
            // Buses this card added are not the store's: detach its chips from the rest.
            for (uint32_t bi = 0; bi < store.bus_count; ++bi)
                for (uint32_t n = 0; n < store.buses[bi].bus.node_count; ++n)
                    if (store.buses[bi].bus.nodes[n].tag >> 16 == store.card_count &&
                        store.buses[bi].bus.nodes[n].attached) {
                        sim::can_bus_detach(store.buses[bi].bus, n);
                        store.buses[bi].chips[n] = nullptr;
                    }
            return r;
        }
    }
    store.bus_count = b.bus_count;
    ++store.card_count;
    return BuildResult::ok;
}

namespace {

uint32_t execute(Store& store, uint32_t code, const uint8_t* in, uint8_t* out, uint32_t* done,
                 Clock clock, void* clock_context);

} // namespace

uint32_t store_request(Store& store, uint32_t code, const uint8_t* in, uint32_t in_size,
                       uint8_t* out, uint32_t out_size, uint32_t* done, Clock clock,
                       void* clock_context) {
    *done = 0;
    const Shape* shape = nullptr;
    for (const Shape& s : kShapes)
        if (s.code == code)
            shape = &s;
    uint32_t kind = shape ? static_cast<uint32_t>(shape - kShapes) : req_other;
    uint64_t number = ++store.request_total;
    ++store.requests[kind];
    uint32_t error = kOk;
    // Buffers as a buffered driver checks them: the input is the request's record, the
    // output large enough for the reply.
    if (!shape)
        error = kInvalidFunction;
    else if (in_size != shape->in)
        error = kInvalidParameter;
    else if (out_size < shape->out)
        error = kInsufficientBuffer;
    else if (store.faults.fail_at == number) {
        store.faults.fail_at = 0;
        error = store.faults.fail_at_error;
    } else if (store.faults.fail_code == code)
        error = store.faults.fail_code_error;
    else
        error = execute(store, code, in, out, done, clock, clock_context);
    if (error != kOk) {
        *done = 0;
        ++store.failed[kind];
    }
    return error;
}

namespace {

uint32_t execute(Store& store, uint32_t code, const uint8_t* in, uint8_t* out, uint32_t* done,
                 Clock clock, void* clock_context) {
    if (code == kIoctlGetCardCount) {
        store_le(out, store.card_count);
        *done = 4;
        return kOk;
    }
    if (code == kIoctlGetDriverVersion) {
        for (uint32_t i = 0; i < 64; ++i)
            out[i] = i < sizeof kDriverVersion ? static_cast<uint8_t>(kDriverVersion[i]) : 0;
        *done = 64;
        return kOk;
    }
    Card* card = find_card(store, load_le(in));
    if (!card)
        return kInvalidParameter;
    if (code == kIoctlPopEventHeader) {
        sim::event_header_encode(sim::event_queue_pop(card->events), out);
        *done = 8;
        return kOk;
    }
    if (code == kIoctlInitCardEvent) {
        sim::event_queue_clear(card->events);
        return kOk;
    }
    uint32_t offset = load_le(in + 4);
    uint32_t count = load_le(in + 8);
    const uint8_t* data = in + 12;
    bool io = code == kIoctlIoRead || code == kIoctlIoWrite;
    if (io ? count > kCardIoBytes || offset > kCardIoBytes - count
           // The card's memory is read and written in whole, aligned 32-bit words.
           : offset % 4 != 0 || count > kMemDataBytes / 4 ||
                 uint64_t{offset} + uint64_t{count} * 4 > kCardMemoryBytes)
        return kInvalidParameter;
    uint64_t now = clock(clock_context);
    StoreAccess access{store};
    switch (code) {
    case kIoctlIoRead:
        sim::window_io_span(access, *card, offset, out, nullptr, count, now);
        *done = count;
        break;
    case kIoctlIoWrite:
        sim::window_io_span(access, *card, offset, nullptr, data, count, now);
        break;
    case kIoctlMemoryRead:
        sim::window_memory_read(access, *card, offset, out, count, now);
        *done = count * 4;
        break;
    default: // kIoctlMemoryWrite
        sim::window_memory_write(access, *card, offset, data, count, now);
        break;
    }
    return kOk;
}

} // namespace

namespace {

constexpr uint32_t kControlMaxArgs = 5;

// The arguments of a control operation and the room of its reply. The arguments are
// copied first: the driver's reply may overwrite the request (one buffer for both), and
// the operations with data in the request reply with none.
struct ControlCall {
    const uint8_t* in;
    uint32_t in_size;
    uint8_t* out;
    uint32_t out_size;
    uint32_t* done;
    uint32_t args[kControlMaxArgs];

    uint32_t arg(uint32_t n) const { return args[n]; }
    // The bytes after `words` arguments.
    const uint8_t* bytes(uint32_t words) const { return in + 4 * (1 + words); }
    uint32_t bytes_size(uint32_t words) const { return in_size - 4 * (1 + words); }
    bool room(uint32_t bytes) const { return out_size >= bytes; }
    void put(uint32_t v) {
        store_le(out + *done, v);
        *done += 4;
    }
};

ControlResult channel_of(Store& store, uint32_t index, uint32_t number, Model model, Card** card,
                         Channel** channel) {
    *card = find_card(store, index);
    if (!*card)
        return ControlResult::no_card;
    *channel = card_channel(**card, number);
    if (!*channel)
        return ControlResult::no_channel;
    if ((*channel)->model != static_cast<uint8_t>(model))
        return ControlResult::wrong_type;
    return ControlResult::ok;
}

Bus* find_bus(Store& store, uint32_t id) {
    for (uint32_t b = 0; b < store.bus_count; ++b)
        if (store.buses[b].id == id)
            return &store.buses[b];
    return nullptr;
}

sim::FlashState* card_flash(Card& card) {
    for (uint32_t c = 0; c < card.channel_total; ++c)
        if (card.channels[c].model == static_cast<uint8_t>(Model::flash))
            return static_cast<sim::FlashState*>(card.channels[c].state);
    return nullptr;
}

void advance_bus(Bus& bus, uint64_t now_us) {
    size_t n =
        bus.bus.node_count < sim::kCanBusMaxNodes ? bus.bus.node_count : sim::kCanBusMaxNodes;
    sim::can_bus_advance(bus.bus, bus.chips, n, now_us);
}

ControlResult list(Store& store, ControlCall& c) {
    c.put(store.card_count);
    for (uint32_t i = 0; i < store.card_count; ++i) {
        const Card& card = store.cards[i];
        if (!c.room(*c.done + 20 + 12 * card.channel_total))
            return ControlResult::bad_request;
        c.put(card.index);
        c.put(card.chain_words);
        c.put(card.events.count);
        c.put(card.unanswered);
        c.put(card.channel_total);
        for (uint32_t k = 0; k < card.channel_total; ++k) {
            const Channel& ch = card.channels[k];
            c.put(uint32_t{ch.number} | uint32_t{ch.type} << 8 | uint32_t{ch.in_io} << 16);
            c.put(ch.base);
            c.put(ch.size);
        }
    }
    return ControlResult::ok;
}

ControlResult registers(Store& store, uint32_t op, ControlCall& c, uint64_t now) {
    Card* card = find_card(store, c.arg(0));
    if (!card)
        return ControlResult::no_card;
    uint32_t offset = c.arg(1), count = c.arg(2);
    bool memory = op == ctl_memory_read || op == ctl_memory_write;
    bool write = op == ctl_memory_write || op == ctl_io_write;
    uint64_t bytes = memory ? uint64_t{count} * 4 : count;
    if (memory && offset % 4 != 0)
        return ControlResult::misaligned;
    if (uint64_t{offset} + bytes > (memory ? kCardMemoryBytes : kCardIoBytes))
        return ControlResult::leaves_window;
    if (write ? c.bytes_size(3) != bytes : !c.room(static_cast<uint32_t>(bytes)))
        return ControlResult::bad_request;
    StoreAccess access{store};
    if (op == ctl_memory_read)
        sim::window_memory_read(access, *card, offset, c.out, count, now);
    else if (op == ctl_memory_write)
        sim::window_memory_write(access, *card, offset, c.bytes(3), count, now);
    else if (op == ctl_io_read)
        sim::window_io_span(access, *card, offset, c.out, nullptr, count, now);
    else
        sim::window_io_span(access, *card, offset, nullptr, c.bytes(3), count, now);
    *c.done = write ? 0 : static_cast<uint32_t>(bytes);
    return ControlResult::ok;
}

ControlResult bus_op(Store& store, uint32_t op, ControlCall& c, uint64_t now) {
    Bus* bus = find_bus(store, c.arg(0));
    if (!bus)
        return ControlResult::no_bus;
    switch (op) {
    case ctl_bus_attach:
        if (c.arg(1) == 0)
            return ControlResult::no_bit_rate;
        advance_bus(*bus, now);
        bus->bus.external_bit_rate = c.arg(1);
        bus->bus.external_acknowledges = c.arg(2) ? 1 : 0;
        return ControlResult::ok;
    case ctl_bus_detach:
        advance_bus(*bus, now);
        bus->bus.external_bit_rate = 0;
        bus->bus.external_acknowledges = 0;
        sim::can_bus_external_clear(bus->bus);
        return ControlResult::ok;
    case ctl_can_send: {
        if (bus->bus.external_bit_rate == 0)
            return ControlResult::no_node;
        sim::CanFrame f{};
        f.id = c.arg(1);
        f.extended = c.arg(2) & 1;
        f.remote = (c.arg(2) >> 1) & 1;
        f.dlc = static_cast<uint8_t>((c.arg(2) >> 8) & 0x0F);
        for (uint32_t k = 0; k < 8; ++k)
            f.data[k] = static_cast<uint8_t>(c.arg(3 + k / 4) >> (8 * (k % 4)));
        advance_bus(*bus, now);
        return sim::can_bus_external_send(bus->bus, f, now) ? ControlResult::ok
                                                            : ControlResult::queue_full;
    }
    default: { // ctl_can_receive
        if (!c.room(20))
            return ControlResult::bad_request;
        advance_bus(*bus, now);
        sim::CanTimedFrame t{};
        bool got = sim::can_bus_external_receive(bus->bus, &t);
        const sim::CanFrame& f = t.frame;
        c.put(got ? 1 : 0);
        c.put(f.id);
        c.put(uint32_t{f.extended} | uint32_t{f.remote} << 1 | uint32_t{f.dlc} << 8);
        for (uint32_t w = 0; w < 2; ++w)
            c.put(load_le(f.data + 4 * w));
        return ControlResult::ok;
    }
    }
}

ControlResult spi_op(Store& store, uint32_t op, ControlCall& c, uint64_t now) {
    Card* card;
    Channel* ch;
    if (ControlResult r = channel_of(store, c.arg(0), c.arg(1), Model::spi, &card, &ch);
        r != ControlResult::ok)
        return r;
    Spi& spi = *static_cast<Spi*>(ch->state);
    if (op == ctl_spi_hang) {
        sim::spi_set_never_complete(spi.controller, c.arg(2) != 0);
        return ControlResult::ok;
    }
    if (op == ctl_spi_clock) {
        sim::spi_set_clock(spi.controller, c.arg(2));
        return ControlResult::ok;
    }
    if (!c.room(4))
        return ControlResult::bad_request;
    uint32_t slot = c.arg(2);
    if (op == ctl_termination) {
        c.put(sim::spi_termination(spi.controller, slot) ? 1 : 0);
        return ControlResult::ok;
    }
    if (slot >= sim::kSpiMaxDevices || !spi.chips[slot])
        return ControlResult::no_chip;
    advance_buses(store, spi.bus_mask, now);
    c.put(sim::mcp25625_peek(*spi.chips[slot], static_cast<uint8_t>(c.arg(3))));
    return ControlResult::ok;
}

ControlResult flash_op(Store& store, uint32_t op, ControlCall& c, uint64_t now) {
    Card* card = find_card(store, c.arg(0));
    if (!card)
        return ControlResult::no_card;
    sim::FlashState* flash = card_flash(*card);
    if (!flash)
        return ControlResult::no_flash;
    if (op == ctl_flash_busy) {
        sim::flash_set_keep_busy(*flash, c.arg(1) != 0, now);
        return ControlResult::ok;
    }
    uint32_t length = c.arg(3);
    if (!c.room(length))
        return ControlResult::bad_request;
    sim::flash_advance(*flash, now);
    if (!sim::flash_content_read(*flash, static_cast<uint8_t>(c.arg(1)), c.arg(2), c.out, length))
        return ControlResult::flash_range;
    *c.done = length;
    return ControlResult::ok;
}

// Arguments each operation takes, by its code.
constexpr uint8_t kControlArgs[] = {0, 0, 3, 3, 3, 3, 4, 3, 3, 1, 5, 1,
                                    4, 3, 4, 3, 2, 1, 2, 3, 0, 0, 0, 3};
static_assert(sizeof kControlArgs == ctl_spi_clock + 1);

} // namespace

ControlResult store_control(Store& store, const uint8_t* in, uint32_t in_size, uint8_t* out,
                            uint32_t out_size, uint32_t* done, Clock clock, void* clock_context) {
    *done = 0;
    if (!in || in_size < 4)
        return ControlResult::bad_request;
    uint32_t op = load_le(in);
    if (op < ctl_list || op > ctl_spi_clock || in_size < 4 * (1u + kControlArgs[op]) ||
        (out_size && !out))
        return ControlResult::bad_request;
    ControlCall c{in, in_size, out, out_size, done, {}};
    for (uint32_t n = 0; n < kControlArgs[op]; ++n)
        c.args[n] = load_le(in + 4 * (1 + n));
    uint64_t now = clock(clock_context);
    switch (op) {
    case ctl_list:
        return c.room(4) ? list(store, c) : ControlResult::bad_request;
    case ctl_memory_read:
    case ctl_memory_write:
    case ctl_io_read:
    case ctl_io_write:
        return registers(store, op, c, now);
    case ctl_set_inputs: {
        Card* card;
        Channel* ch;
        if (ControlResult r = channel_of(store, c.arg(0), c.arg(1), Model::dio, &card, &ch);
            r != ControlResult::ok)
            return r;
        sim::dio_set_inputs(*static_cast<sim::DioState*>(ch->state), card->events, c.arg(2),
                            c.arg(3), now);
        return ControlResult::ok;
    }
    case ctl_queue_event: {
        Card* card = find_card(store, c.arg(0));
        if (!card)
            return ControlResult::no_card;
        if (c.arg(2) == 0)
            return ControlResult::zero_event;
        return sim::event_queue_push(card->events, c.arg(1), c.arg(2)) == sim::EventPush::dropped
                   ? ControlResult::queue_full
                   : ControlResult::ok;
    }
    case ctl_bus_attach:
    case ctl_bus_detach:
    case ctl_can_send:
    case ctl_can_receive:
        return bus_op(store, op, c, now);
    case ctl_chip_register:
    case ctl_termination:
    case ctl_spi_hang:
    case ctl_spi_clock:
        return spi_op(store, op, c, now);
    case ctl_flash_read:
    case ctl_flash_busy:
        return flash_op(store, op, c, now);
    case ctl_fail_nth: {
        uint64_t n = c.arg(0) | uint64_t{c.arg(1)} << 32;
        if (n == 0)
            return ControlResult::counted_from_1;
        store.faults.fail_at_error = c.arg(2);
        store.faults.fail_at = store.request_total + n;
        return ControlResult::ok;
    }
    case ctl_fail_code:
        store.faults.fail_code_error = c.arg(1);
        store.faults.fail_code = c.arg(0);
        return ControlResult::ok;
    case ctl_delay:
        store.faults.delay_us = c.arg(0);
        return ControlResult::ok;
    case ctl_clear_faults:
        store.faults.fail_at = 0;
        store.faults.fail_code = 0;
        store.faults.delay_us = 0;
        for (uint32_t i = 0; i < store.card_count; ++i) {
            Card& card = store.cards[i];
            for (uint32_t k = 0; k < card.channel_total; ++k) {
                Channel& ch = card.channels[k];
                if (ch.model == static_cast<uint8_t>(Model::flash))
                    sim::flash_set_keep_busy(*static_cast<sim::FlashState*>(ch.state), false, now);
                if (ch.model == static_cast<uint8_t>(Model::spi))
                    sim::spi_set_never_complete(static_cast<Spi*>(ch.state)->controller, false);
            }
        }
        return ControlResult::ok;
    case ctl_counters: {
        if (!c.room(8 * (1 + 2 * req_kind_count)))
            return ControlResult::bad_request;
        auto put64 = [&](uint64_t v) {
            c.put(static_cast<uint32_t>(v));
            c.put(static_cast<uint32_t>(v >> 32));
        };
        put64(store.request_total);
        for (uint32_t k = 0; k < req_kind_count; ++k)
            put64(store.requests[k]);
        for (uint32_t k = 0; k < req_kind_count; ++k)
            put64(store.failed[k]);
        return ControlResult::ok;
    }
    default: // ctl_reset_counters
        for (uint32_t k = 0; k < req_kind_count; ++k)
            store.requests[k] = store.failed[k] = 0;
        return ControlResult::ok;
    }
}

uint32_t store_port_count(const Store& store) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < store.card_count; ++i)
        for (uint32_t c = 0; c < store.cards[i].channel_total; ++c)
            if (store.cards[i].channels[c].model == static_cast<uint8_t>(Model::uart))
                ++n;
    return n;
}

bool store_port(const Store& store, uint32_t n, uint32_t* card_index, uint8_t* channel) {
    for (uint32_t i = 0; i < store.card_count; ++i) {
        const Card& card = store.cards[i];
        for (uint32_t c = 0; c < card.channel_total; ++c) {
            if (card.channels[c].model != static_cast<uint8_t>(Model::uart))
                continue;
            if (n-- == 0) {
                *card_index = card.index;
                *channel = card.channels[c].number;
                return true;
            }
        }
    }
    return false;
}

uint32_t store_serial_request(Store& store, uint32_t port, uint32_t code, const uint8_t* in,
                              uint32_t in_size, uint8_t* out, uint32_t out_size, uint32_t* done,
                              Clock clock, void* clock_context) {
    *done = 0;
    const bool set = code == kIoctlSerialSetInterfaceMode;
    if (code != kIoctlSerialGetCaps && code != kIoctlSerialGetInterfaceMode && !set)
        return kInvalidFunction;
    if (set ? in_size < 1 : out_size < 1)
        return kInsufficientBuffer;
    uint32_t index = 0;
    uint8_t number = 0;
    if (!store_port(store, port, &index, &number))
        return kGenFailure;
    Card& card = *find_card(store, index);
    Channel& ch = *card_channel(card, number);
    const uint32_t reg = ch.base + sim::uart_interface;
    if (code == kIoctlSerialGetCaps) {
        const auto& uart = *static_cast<const sim::UartState*>(ch.state);
        out[0] = static_cast<uint8_t>(uart.config.option_bits & kSerialCapsMask);
        *done = 1;
    } else if (code == kIoctlSerialGetInterfaceMode) {
        StoreAccess access{store};
        sim::window_io_span(access, card, reg, out, nullptr, 1, clock(clock_context));
        *done = 1;
    } else {
        StoreAccess access{store};
        sim::window_io_span(access, card, reg, nullptr, in, 1, clock(clock_context));
    }
    return kOk;
}

} // namespace krv
