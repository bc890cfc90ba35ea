/*
 * Converts a card description to a byte image and back. The templates card() and channel() walk
 * the fields once for both directions, driven by either Writer or Reader, so the two cannot
 * disagree about the order. Errors are remembered in Writer::full or Reader::result while the walk
 * goes on, and encode and decode turn them into their return values at the end. Decoding accepts
 * an image only if the walk uses exactly all of its bytes.
 */
#include "sim/models/card_image.h"

namespace sim {
namespace {

constexpr uint8_t kMagic[7] = {'K', 'R', 'V', 'C', 'A', 'R', 'D'};

// Writes fields in order; stops counting room once it runs out.
struct Writer {
    uint8_t* out;
    size_t capacity;
    size_t at;
    bool full;

    // Never writes past capacity. Once full is set the remaining bytes are discarded, and
    // card_image_encode returns 0.
    void byte(uint8_t v) {
        if (at >= capacity) {
            full = true;
            return;
        }
        out[at++] = v;
    }
    void field(uint8_t& v) { byte(v); }
    void field(bool& v) { byte(v ? 1 : 0); }
    // Low byte first whatever the host's byte order: 0x1234 becomes 0x34, 0x12.
    void field(uint16_t& v) {
        byte(static_cast<uint8_t>(v));
        byte(static_cast<uint8_t>(v >> 8));
    }
    void field(uint32_t& v) {
        for (int s = 0; s < 32; s += 8)
            byte(static_cast<uint8_t>(v >> s));
    }
    void field(char& v) { byte(static_cast<uint8_t>(v)); }
    // Counts of the variable tables are written as they are.
    bool count(uint32_t& v, uint32_t) {
        field(v);
        return true;
    }
};

struct Reader {
    const uint8_t* in;
    size_t size;
    size_t at;
    CardImageResult result;

    // Past the end it yields zeros, so the field walk needs no check after each read. Only the
    // first error is kept.
    uint8_t byte() {
        if (at >= size) {
            if (result == CardImageResult::ok)
                result = CardImageResult::truncated;
            return 0;
        }
        return in[at++];
    }
    void field(uint8_t& v) { v = byte(); }
    void field(bool& v) { v = byte() != 0; }
    void field(uint16_t& v) {
        v = byte();
        v = static_cast<uint16_t>(v | byte() << 8);
    }
    void field(uint32_t& v) {
        v = 0;
        for (int s = 0; s < 32; s += 8)
            v |= static_cast<uint32_t>(byte()) << s;
    }
    void field(char& v) { v = static_cast<char>(byte()); }
    // False means the caller must stop before using v as a loop bound: either the image ended
    // inside the count, or the count exceeds the table.
    bool count(uint32_t& v, uint32_t limit) {
        field(v);
        if (result != CardImageResult::ok)
            return false;
        if (v > limit) {
            result = CardImageResult::bad_count;
            return false;
        }
        return true;
    }
};

// The length comes from the array type and is not stored in the image.
template <class C, class T, size_t N> void fields(C& c, T (&a)[N]) {
    for (size_t i = 0; i < N; ++i)
        c.field(a[i]);
}

// The one list of the fields, for both directions.
template <class C> void channel(C& c, ChannelDesc& ch) {
    // The image has no field names or lengths, so adding, removing or reordering a line here
    // changes the layout in both directions and calls for a new kCardImageVersion.
    c.field(ch.number);
    c.field(ch.type);
    c.field(ch.variant);
    c.field(ch.byte6);
    c.field(ch.byte7);

    ConfigChannelDesc& cfg = ch.config;
    c.field(cfg.register_base);
    c.field(cfg.word12);
    c.field(cfg.byte16);
    c.field(cfg.flash.image_bytes);
    c.field(cfg.flash.settings_bytes);
    c.field(cfg.flash.erase_us);
    c.field(cfg.flash.program_us);

    UartChannelDesc& u = ch.uart;
    c.field(u.io_base);
    c.field(u.byte11);
    c.field(u.word12);
    c.field(u.word16);
    c.field(u.value20);
    c.field(u.value22);
    c.field(u.clock_mantissa);
    c.field(u.clock_exponent);
    c.field(u.model.option_bits);
    c.field(u.model.interface_init);
    c.field(u.model.lcr_init);
    c.field(u.model.divisor_init);

    DioChannelDesc& d = ch.dio;
    c.field(d.register_base);
    c.field(d.word12);
    c.field(d.flash_supported);
    fields(c, d.bank_flags);
    c.field(d.model.channel_number);
    c.field(d.model.variant);
    c.field(d.model.bank_wide_direction);
    c.field(d.model.bank_count);
    for (DioBankConfig& b : d.model.banks) {
        c.field(b.width);
        c.field(b.type);
    }
    c.field(d.model.output_init_state);
    c.field(d.model.direction_init);

    SpiChannelDesc& s = ch.spi;
    c.field(s.register_base);
    c.field(s.word12);
    c.field(s.clock_mantissa);
    c.field(s.clock_exponent);
    c.field(s.device_count);
    for (SpiDeviceDesc& dev : s.devices) {
        c.field(dev.type);
        c.field(dev.param_lo);
        c.field(dev.param_hi);
        fields(c, dev.name);
        c.field(dev.osc_hz);
        c.field(dev.can_bus);
    }

    c.field(ch.other.body_words);
    fields(c, ch.other.body);
}

template <class C> void card(C& c, CardDescription& d) {
    c.field(d.dib_id0);
    c.field(d.dib_id1);
    c.field(d.channel_count);
    fields(c, d.dib_info);
    // The count has to precede its entries, because the reader learns from it how many follow. The
    // limit keeps the loop inside the channels table.
    if (!c.count(d.channel_total, kMaxChannels))
        return;
    for (uint32_t i = 0; i < d.channel_total; ++i)
        channel(c, d.channels[i]);
    if (!c.count(d.raw_word_count, kChainMaxWords))
        return;
    for (uint32_t i = 0; i < d.raw_word_count; ++i)
        c.field(d.raw_words[i]);
}

// Zeroes the description in place, padding included, without building a second one as a temporary.
void clear(CardDescription& d) {
    uint8_t* p = reinterpret_cast<uint8_t*>(&d);
    for (size_t i = 0; i < sizeof d; ++i)
        p[i] = 0;
}

} // namespace

size_t card_image_encode(const CardDescription& card_in, uint8_t* out, size_t capacity) {
    // Writer::count does not apply its limit, so these two counts are checked here before card()
    // indexes the tables with them.
    if (card_in.channel_total > kMaxChannels || card_in.raw_word_count > kChainMaxWords)
        return 0;
    Writer w{out, capacity, 0, false};
    for (uint8_t m : kMagic)
        w.byte(m);
    w.byte(kCardImageVersion);
    // The writer only reads the fields; the list is shared with the reader, which fills them.
    card(w, const_cast<CardDescription&>(card_in));
    return w.full ? 0 : w.at;
}

CardImageResult card_image_decode(const uint8_t* image, size_t size, CardDescription& out) {
    // Entries beyond the decoded counts stay zero, and an early return leaves an empty card.
    clear(out);
    Reader r{image, size, 0, CardImageResult::ok};
    bool magic = true;
    // The read comes first in the expression so that all seven bytes are consumed even after a
    // mismatch, leaving the version byte next.
    for (uint8_t m : kMagic)
        magic = r.byte() == m && magic;
    // An image too short for this header also ends here, as bad_magic rather than truncated, since
    // missing bytes read as 0.
    if (!magic || r.byte() != kCardImageVersion)
        return CardImageResult::bad_magic;
    card(r, out);
    // Bytes left over mean that the image and this field list do not match, even though every
    // field could be read.
    if (r.result == CardImageResult::ok && r.at != size)
        r.result = CardImageResult::extra_bytes;
    if (r.result != CardImageResult::ok)
        clear(out);
    return r.result;
}

} // namespace sim
