#include "windows/krvioctl/card_store.h"

#include "sim/models/dio.h"
#include "sim/models/flash.h"
#include "sim/models/mcp25625.h"
#include "sim/models/uart.h"

namespace krv {
namespace {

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

} // namespace krv
