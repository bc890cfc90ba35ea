// An in-process stand-in for the card driver's control device, for tests of the driver
// object and of discovery: cards are loaded from JSON descriptions, card memory holds the
// block chain the description builds, I/O space holds the UART register models. Requests
// are checked for their codes and buffer sizes as the driver checks them, counted, and can
// be made to fail.
#pragma once

#include "platform/src/core/handles.h"
#include "platform/src/files/devices.h"
#include "sim/config/card_config.h"
#include "sim/models/uart.h"

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fakecard {

// 131072 bytes for each card; memory requests that would run past this end are refused.
constexpr uint32_t kMemoryBytes = 128 * 1024;

// One simulated card. Memory holds 32-bit words lowest byte first, and events are (channel, event)
// pairs taken from the front in the order they were pushed.
struct Card {
    std::vector<uint8_t> memory;
    // One entry for each UART channel of the description; its registers cover sim::kUartBlockBytes
    // bytes of I/O space from io_base.
    struct Uart {
        uint32_t io_base;
        sim::UartState state;
    };
    std::vector<Uart> uarts;
    std::deque<std::pair<uint32_t, uint32_t>> events;
};

// A rule for making requests fail. Rules are tried in the order they were added and the first
// match gives the error. For example, {0x9C402814, 2, 1} lets two memory reads through, fails the
// third, and is then used up.
struct Fault {
    DWORD code = 0;  // 0: any request
    long after = 0;  // requests of that code let through first
    long count = -1; // failures to give; -1 for ever
    DWORD error = ERROR_GEN_FAILURE;
    long offset = -1; // memory and I/O requests: only those at this offset (-1: any)
};

class Driver {
  public:
    // Guards the state below. It is not recursive, so code that already holds it must not call the
    // public methods that lock it; the private helpers expect it to be held.
    std::mutex lock;
    std::vector<Card> cards;
    std::vector<Fault> faults;
    // Counted before faults and size checks are applied, so requests that fail are included.
    std::map<DWORD, long> requests; // per code
    long total = 0;
    long opens = 0;
    DWORD last_open_flags = 0;
    // The raw input of the latest request for each code, kept even when the request is then
    // refused.
    std::map<DWORD, std::vector<uint8_t>> last_input;
    uint32_t memory_reply_bytes = 0; // nonzero: memory reads answer with this many bytes
    // Called with every request (code, and the offset of a memory or I/O request, else
    // -1) before it is served, outside the driver's lock, on the requesting thread. Set
    // before the service runs.
    std::function<void(DWORD code, long offset)> on_request;

    // Registers the device and returns the owning pointer. The callback captures only a weak
    // pointer, so the caller must hold the result for as long as the device is to open.
    static std::shared_ptr<Driver> install() {
        auto d = std::make_shared<Driver>();
        std::weak_ptr<Driver> weak = d;
        winsim::register_device(u"KRVioCtl",
                                [weak](const winsim::DeviceOpen& open,
                                       DWORD* error) -> std::shared_ptr<winsim::Object> {
                                    auto drv = weak.lock();
                                    // Once the owner has let go, an open fails with the same error
                                    // as a missing device.
                                    if (!drv) {
                                        *error = ERROR_FILE_NOT_FOUND;
                                        return nullptr;
                                    }
                                    {
                                        std::lock_guard<std::mutex> g(drv->lock);
                                        ++drv->opens;
                                        drv->last_open_flags = open.flags;
                                    }
                                    // The handle shares ownership, so the driver object outlives
                                    // every handle still open on it.
                                    return std::make_shared<Handle>(drv);
                                });
        return d;
    }
    static void uninstall() { winsim::unregister_device(u"KRVioCtl"); }

    // Adds a card built from a JSON description; "" or the loader's message.
    std::string add_card_json(const std::string& text) {
        auto desc = std::make_unique<sim::CardDescription>();
        std::string err = sim::load_card_description(text, *desc);
        if (!err.empty())
            return err;
        return add_card(*desc);
    }
    std::string add_card_file(const std::string& name) {
        auto desc = std::make_unique<sim::CardDescription>();
        std::string err = sim::load_card_file(std::string(CARD_SIM_CARDS_DIR) + "/" + name, *desc);
        if (!err.empty())
            return err;
        return add_card(*desc);
    }
    // Builds the card completely before taking the lock, so a chain that does not build leaves the
    // card list unchanged.
    std::string add_card(const sim::CardDescription& desc) {
        auto image = std::make_unique<sim::ChainImage>();
        if (sim::chain_build(desc, *image) != sim::ChainResult::ok)
            return "chain does not build";
        Card card;
        card.memory.assign(kMemoryBytes, 0);
        // Stores each word lowest byte first: 0x11223344 becomes 44 33 22 11. The rest of the
        // memory stays zero.
        for (uint32_t i = 0; i < image->word_count; ++i)
            for (int b = 0; b < 4; ++b)
                card.memory[4 * i + b] = static_cast<uint8_t>(image->words[i] >> (8 * b));
        for (uint32_t c = 0; c < desc.channel_total; ++c) {
            // Only UART channels get registers in I/O space; offsets that no UART covers read as
            // 0.
            const sim::ChannelDesc& ch = desc.channels[c];
            if (ch.type != sim::channel_uart)
                continue;
            Card::Uart u{ch.uart.io_base, {}};
            sim::uart_init(u.state, ch.uart.model);
            card.uarts.push_back(u);
        }
        std::lock_guard<std::mutex> g(lock);
        // The position decides the number used in requests: the first card added is number 1.
        cards.push_back(std::move(card));
        return "";
    }

    void fail(Fault f) {
        std::lock_guard<std::mutex> g(lock);
        faults.push_back(f);
    }
    long count(DWORD code) {
        std::lock_guard<std::mutex> g(lock);
        // Indexing the map adds a zero entry for a code not seen yet, so this lookup can change
        // the map and needs the lock.
        return requests[code];
    }
    // The card index starts at 0 here, while requests number cards from 1. An index out of range
    // throws from at().
    void push_event(int card, uint32_t channel, uint32_t event) {
        std::lock_guard<std::mutex> g(lock);
        cards.at(card).events.push_back({channel, event});
    }
    size_t pending_events(int card) {
        std::lock_guard<std::mutex> g(lock);
        return cards.at(card).events.size();
    }
    // The offset counts bytes although the data is given in words; the second word lands at offset
    // + 4.
    void write_memory(int card, uint32_t offset, const std::vector<uint32_t>& words) {
        std::lock_guard<std::mutex> g(lock);
        for (size_t i = 0; i < words.size(); ++i)
            for (int b = 0; b < 4; ++b)
                cards.at(card).memory[offset + 4 * i + b] =
                    static_cast<uint8_t>(words[i] >> (8 * b));
    }
    // Reads through the UART model, as an I/O read request does, not from a stored byte.
    uint8_t io_byte(int card, uint32_t offset) {
        std::lock_guard<std::mutex> g(lock);
        return io_read(cards.at(card), offset);
    }

  private:
    class Handle : public winsim::Object {
      public:
        explicit Handle(std::shared_ptr<Driver> d) : Object(winsim::Kind::Device), drv_(d) {}
        // Turns the result of handle() into the Win32 convention: nonzero becomes the last error
        // and FALSE. The OVERLAPPED argument is ignored, so the request is finished when this
        // returns.
        BOOL device_io_control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                               DWORD* returned, OVERLAPPED*) override {
            DWORD error = drv_->handle(code, static_cast<const uint8_t*>(in), in_size,
                                       static_cast<uint8_t*>(out), out_size, returned);
            if (error) {
                SetLastError(error);
                return FALSE;
            }
            return TRUE;
        }

      private:
        std::shared_ptr<Driver> drv_;
    };

    static uint32_t u32(const uint8_t* p) {
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    static void put(uint8_t* p, uint32_t v) {
        for (int b = 0; b < 4; ++b)
            p[b] = static_cast<uint8_t>(v >> (8 * b));
    }

    // The first UART whose block contains the offset answers; the end of the block is exclusive.
    static uint8_t io_read(Card& c, uint32_t offset) {
        for (auto& u : c.uarts)
            if (offset >= u.io_base && offset < u.io_base + sim::kUartBlockBytes) {
                uint8_t v = 0;
                sim::uart_read(u.state, offset - u.io_base, &v, 1, 0);
                return v;
            }
        return 0;
    }
    // A byte written to an offset outside the UART blocks is dropped without an error.
    static void io_write(Card& c, uint32_t offset, uint8_t v) {
        for (auto& u : c.uarts)
            if (offset >= u.io_base && offset < u.io_base + sim::kUartBlockBytes)
                sim::uart_write(u.state, offset - u.io_base, &v, 1, 0);
    }

    // Reads the one-based card number from the first four input bytes, so 1 gives cards[0], and 0
    // or a number past the last card gives null. Callers check the input size first and use the
    // pointer only under the lock, because adding a card may move the vector's elements.
    Card* card_of(const uint8_t* in) {
        uint32_t index = u32(in);
        if (index < 1 || index > cards.size())
            return nullptr;
        return &cards[index - 1];
    }

    // Returns the error of the first fault that applies, or 0. The counters must already include
    // the current request.
    DWORD injected(DWORD code, const uint8_t* in, DWORD in_size) {
        long seen = requests[code];
        // Only the memory and I/O requests, whose codes start here, carry an offset at byte 4. A
        // fault with an offset set cannot match other requests.
        bool addressed = code >= 0x9C40280C && in_size >= 8;
        for (auto& f : faults) {
            if (f.count == 0 || (f.code != 0 && f.code != code))
                continue;
            if (f.offset >= 0 && (!addressed || static_cast<long>(u32(in + 4)) != f.offset))
                continue;
            // Counts from the start of the driver, not from when the fault was added, and includes
            // requests at other offsets. With after = 2, counts 1 and 2 pass and 3 fails.
            long n = f.code ? seen : total;
            if (n <= f.after)
                continue;
            // A negative count is never lowered, which makes the fault permanent; one that reaches
            // 0 is skipped from then on.
            if (f.count > 0)
                --f.count;
            return f.error;
        }
        return 0;
    }

    DWORD handle(DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size,
                 DWORD* returned) {
        // Runs before the lock is taken, so the callback may call count() or fail() without
        // deadlock, and a fault it adds can already hit this request.
        if (on_request)
            on_request(code,
                       code >= 0x9C40280C && in_size >= 8 ? static_cast<long>(u32(in + 4)) : -1);
        std::lock_guard<std::mutex> g(lock);
        ++total;
        ++requests[code];
        last_input[code].assign(in, in + in_size);
        // Injected faults come before the size checks, so they win even over a malformed request.
        if (DWORD e = injected(code, in, in_size))
            return e;
        switch (code) {
        case 0x9C402400:
            if (out_size != 4)
                return ERROR_INVALID_PARAMETER;
            put(out, static_cast<uint32_t>(cards.size()));
            *returned = 4;
            return 0;
        case 0x9C402410:
            if (out_size != 64)
                return ERROR_INVALID_PARAMETER;
            // Clearing the whole reply first supplies the terminating zero, as only the seven
            // characters are copied.
            std::memset(out, 0, 64);
            std::memcpy(out, "1.2.3.4", 7);
            *returned = 64;
            return 0;
        case 0x9C402800: {
            if (in_size != 4 || out_size != 8)
                return ERROR_INVALID_PARAMETER;
            Card* c = card_of(in);
            if (!c)
                return ERROR_INVALID_PARAMETER;
            std::memset(out, 0, 8);
            // With no event waiting, the request still succeeds and the reply is all zero, the
            // same bytes as event 0 on channel 0.
            if (!c->events.empty()) {
                put(out, c->events.front().first);
                put(out + 4, c->events.front().second);
                c->events.pop_front();
            }
            *returned = 8;
            return 0;
        }
        case 0x9C402804:
            if (in_size != 4 || !card_of(in))
                return ERROR_INVALID_PARAMETER;
            return 0;
        case 0x9C40280C:
        case 0x9C402810: {
            if (in_size != 268 || (code == 0x9C40280C && out_size != 256))
                return ERROR_INVALID_PARAMETER;
            Card* c = card_of(in);
            uint32_t offset = u32(in + 4), length = u32(in + 8);
            if (!c || offset + length > 256)
                return ERROR_INVALID_PARAMETER;
            if (code == 0x9C40280C) {
                // The full 256-byte buffer is cleared, but the returned size counts only the bytes
                // asked for.
                std::memset(out, 0, 256);
                for (uint32_t i = 0; i < length; ++i)
                    out[i] = io_read(*c, offset + i);
                *returned = length;
            } else {
                for (uint32_t i = 0; i < length; ++i)
                    io_write(*c, offset + i, in[12 + i]);
            }
            return 0;
        }
        case 0x9C402814:
        case 0x9C402818: {
            if (in_size != 16396 || (code == 0x9C402814 && out_size != 16384))
                return ERROR_INVALID_PARAMETER;
            Card* c = card_of(in);
            // The third field counts words, so a value of 2 means 8 bytes.
            uint32_t offset = u32(in + 4), bytes = u32(in + 8) * 4;
            if (!c || bytes > 16384 || offset + bytes > kMemoryBytes)
                return ERROR_INVALID_PARAMETER;
            if (code == 0x9C402814) {
                uint32_t reply = memory_reply_bytes ? memory_reply_bytes : bytes;
                // Copies the larger of the two sizes, so a longer reply carries real card memory:
                // 4 bytes asked with a reply of 16 copies 16. A shorter reply changes only the
                // size reported.
                uint32_t copy = reply > bytes ? reply : bytes;
                // Falls back to the asked length when the longer copy would pass the end of card
                // memory or of the 16384-byte output; the reported size stays as set.
                if (offset + copy > kMemoryBytes || copy > 16384)
                    copy = bytes;
                std::memcpy(out, c->memory.data() + offset, copy);
                *returned = reply;
            } else {
                std::memcpy(c->memory.data() + offset, in + 12, bytes);
            }
            return 0;
        }
        default:
            // An unknown code has still been counted and its input recorded by this point.
            return ERROR_INVALID_FUNCTION;
        }
    }
};

} // namespace fakecard
