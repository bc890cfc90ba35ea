/*
 * Turns the JSON text of a card into a CardDescription or MultiIoCardDescription, checking types
 * and ranges on the way. The load functions parse the document and hand its root to card() or its
 * "multiio" part to multiio(), which walk down it with Node. Channels with registers or I/O ports
 * add the range they claim to a shared list, and card() looks for overlaps once all channels are
 * read. The first problem throws FieldError, which the load functions turn into the returned
 * message. A left-out field takes its fallback or keeps the zero that load_card_description put
 * there beforehand.
 */
#include "sim/config/card_config.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string_view>
#include <vector>

namespace sim {

namespace {

using nlohmann::json;

// Register block sizes in card memory, to keep blocks apart from the chain and each
// other. The SPI controller's buffer ends at 0x284; its block is taken as 0x400.
constexpr uint32_t kSpiBlockBytes = 0x400;
// I/O-space requests reach offsets 0 to 255.
constexpr uint32_t kIoSpaceBytes = 256;

// Not derived from std::exception, so a new entry point must catch it by name, as the load
// functions do. The message is the whole returned line, path included.
struct FieldError {
    std::string message;
};

// A JSON value with the path that names it in messages.
struct Node {
    // A reference into the parsed document: a Node, and the strings text() returns, must not
    // outlive the json object it came from.
    const json& value;
    std::string path;

    // Being noreturn, it lets functions such as wiring_bit() end in fail() without a return value.
    [[noreturn]] void fail(const std::string& what) const { throw FieldError{path + ": " + what}; }

    // at() throws a json exception for a missing key, which is reported as "(document)" and not
    // under the field's path. Callers that want a named message test has() first. The root's empty
    // path gives "dib", the next level "dib.info".
    Node field(const char* key) const {
        return Node{value.at(key), path.empty() ? key : path + "." + key};
    }
    Node item(size_t i) const { return Node{value.at(i), path + "[" + std::to_string(i) + "]"}; }
    // False for a value that is not an object, true for a key whose value is null. A null is
    // therefore not the same as leaving the field out: it goes on to number() or its siblings and
    // fails there.
    bool has(const char* key) const { return value.contains(key); }

    // Makes a misspelt optional field an error instead of silently giving its default. A new field
    // has to be added to its caller's list as well, or it is refused.
    void only(std::initializer_list<std::string_view> keys) const {
        if (!value.is_object())
            fail("expected an object");
        for (auto it = value.begin(); it != value.end(); ++it) {
            bool known = false;
            for (std::string_view k : keys)
                known = known || it.key() == k;
            if (!known)
                throw FieldError{(path.empty() ? "" : path + ".") + it.key() + ": unknown field"};
        }
    }

    // An integer given as a JSON number or as a "0x..." string.
    uint64_t number(uint64_t max) const {
        uint64_t v = 0;
        // Unsigned comes first because is_number_integer() is true for unsigned values too, so
        // what reaches the second test is negative. Fractions and exponent forms such as 1e3 are
        // floating point and end in the last branch.
        if (value.is_number_unsigned()) {
            v = value.get<uint64_t>();
        } else if (value.is_number_integer()) {
            fail("expected a number from 0 to " + std::to_string(max));
        } else if (value.is_string()) {
            const std::string& s = value.get_ref<const std::string&>();
            // One to 16 digits after the prefix, so stoull always has something to convert and
            // cannot pass 64 bits. "0x1F" gives 31; "0x" and a quoted "31" are refused.
            bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
                       s.size() <= 2 + 16 &&
                       s.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
            if (!hex)
                fail("expected a number or a hex string \"0x...\"");
            v = std::stoull(s.substr(2), nullptr, 16);
        } else {
            fail("expected a number or a hex string \"0x...\"");
        }
        // Callers narrow the result with a cast, so the max they pass must fit the target type or
        // high bits are lost without an error.
        if (v > max)
            fail("expected a number from 0 to " + std::to_string(max));
        return v;
    }
    bool boolean() const {
        if (!value.is_boolean())
            fail("expected true or false");
        return value.get<bool>();
    }
    const std::string& text() const {
        if (!value.is_string())
            fail("expected a string");
        return value.get_ref<const std::string&>();
    }
    // Returns the entry count, which callers use to index fixed arrays; max must not exceed the
    // length of the array being filled.
    size_t array(size_t max) const {
        if (!value.is_array())
            fail("expected an array");
        if (value.size() > max)
            fail("at most " + std::to_string(max) + " entries");
        return value.size();
    }
};

// The fallback is returned as it is, without being held against max.
uint64_t opt_number(const Node& n, const char* key, uint64_t max, uint64_t fallback) {
    return n.has(key) ? n.field(key).number(max) : fallback;
}
bool opt_bool(const Node& n, const char* key, bool fallback) {
    return n.has(key) ? n.field(key).boolean() : fallback;
}
// Tests for the key itself so that the message names the missing field; field() alone would give
// the json library's text.
uint64_t req_number(const Node& n, const char* key, uint64_t max) {
    if (!n.has(key))
        throw FieldError{(n.path.empty() ? "" : n.path + ".") + key + ": missing"};
    return n.field(key).number(max);
}

// The failure path looks up clock_hz, so each fallback must be encodable itself. Of the two in
// use, 14745600 is 147456 x 100, and 20000000 is above the 24-bit limit of 16777215 and needs an
// exponent, as in 2000000 x 10.
void clock_field(const Node& n, uint32_t fallback, uint32_t* mantissa, uint8_t* exponent) {
    uint32_t hz = static_cast<uint32_t>(opt_number(n, "clock_hz", UINT32_MAX, fallback));
    if (!clock_encode(hz, mantissa, exponent))
        n.field("clock_hz").fail("not representable as a 24-bit mantissa times a power of 10");
}

// Covers base up to, but not including, base + bytes; the path names the field to blame in an
// overlap message.
struct MemoryBlock {
    uint32_t base;
    uint32_t bytes;
    std::string path;
};

uint32_t register_base(const Node& n, uint32_t bytes, std::vector<MemoryBlock>& blocks) {
    // The limit keeps base + bytes from wrapping past 32 bits, which check_apart() relies on. For
    // a block of 0x400 bytes the highest base that also passes the alignment test is 0xFFFFFBFC.
    uint32_t base = static_cast<uint32_t>(req_number(n, "register_base", UINT32_MAX - bytes));
    if (base % 4 != 0)
        n.field("register_base").fail("expected a multiple of 4");
    blocks.push_back({base, bytes, n.path + ".register_base"});
    return base;
}

void config_channel(const Node& n, ChannelDesc& ch, std::vector<MemoryBlock>& blocks) {
    n.only({"type", "number", "variant", "byte6", "byte7", "register_base", "word12", "byte16",
            "flash"});
    ConfigChannelDesc& c = ch.config;
    c.register_base = register_base(n, kFlashBlockBytes, blocks);
    c.word12 = static_cast<uint32_t>(opt_number(n, "word12", UINT32_MAX, 0));
    c.byte16 = static_cast<uint8_t>(opt_number(n, "byte16", 255, 0));
    // Set before the early return, so a channel without "flash" still gets a complete
    // configuration, and a "flash" object with only some keys keeps these values for the others.
    c.flash = FlashConfig{256 * 1024, 8 * 1024, 1000, 1000};
    if (!n.has("flash"))
        return;
    Node f = n.field("flash");
    f.only({"image_bytes", "settings_bytes", "erase_us", "program_us"});
    c.flash.image_bytes =
        static_cast<uint32_t>(opt_number(f, "image_bytes", kFlashMaxBytes, c.flash.image_bytes));
    c.flash.settings_bytes = static_cast<uint32_t>(
        opt_number(f, "settings_bytes", kFlashMaxBytes, c.flash.settings_bytes));
    c.flash.erase_us = static_cast<uint32_t>(opt_number(f, "erase_us", UINT32_MAX, 1000));
    c.flash.program_us = static_cast<uint32_t>(opt_number(f, "program_us", UINT32_MAX, 1000));
    // The defaults, 262144 and 8192, are multiples of 4096, so these two tests can fail only for a
    // key that is present and that field() will find.
    if (c.flash.image_bytes % kFlashSectorBytes != 0)
        f.field("image_bytes").fail("expected a multiple of 4096");
    if (c.flash.settings_bytes % kFlashSectorBytes != 0)
        f.field("settings_bytes").fail("expected a multiple of 4096");
    // Each size alone may reach kFlashMaxBytes, so the sum needs its own test. A default counts
    // too: with only image_bytes given, 8192 is added to it. The error names the whole object
    // because either size may be the one to change.
    if (c.flash.image_bytes + c.flash.settings_bytes > kFlashMaxBytes)
        f.fail("image_bytes and settings_bytes add up to more than " +
               std::to_string(kFlashMaxBytes));
}

uint8_t wiring_bit(const Node& n) {
    const std::string& s = n.text();
    if (s == "rs232")
        return 1;
    if (s == "rs422")
        return 2;
    if (s == "rs485")
        return 4;
    n.fail("expected \"rs232\", \"rs422\" or \"rs485\"");
}

void uart_channel(const Node& n, ChannelDesc& ch, std::vector<MemoryBlock>& io_blocks) {
    n.only({"type", "number", "variant", "byte6", "byte7", "io_base", "byte11", "word12", "word16",
            "value20", "value22", "clock_hz", "interfaces", "option_bits", "interface_register",
            "lcr", "divisor"});
    UartChannelDesc& u = ch.uart;
    // The limit leaves room for the whole block below offset 256.
    u.io_base = static_cast<uint32_t>(req_number(n, "io_base", kIoSpaceBytes - kUartBlockBytes));
    io_blocks.push_back({u.io_base, kUartBlockBytes, n.path + ".io_base"});
    u.byte11 = static_cast<uint8_t>(opt_number(n, "byte11", 255, 0));
    u.word12 = static_cast<uint32_t>(opt_number(n, "word12", UINT32_MAX, 0));
    u.word16 = static_cast<uint32_t>(opt_number(n, "word16", UINT32_MAX, 0));
    u.value20 = static_cast<uint16_t>(opt_number(n, "value20", 0xFFFF, 0));
    u.value22 = static_cast<uint16_t>(opt_number(n, "value22", 0xFFFF, 0));
    clock_field(n, 16 * 921600, &u.clock_mantissa, &u.clock_exponent);
    uint16_t options = 0;
    if (n.has("interfaces")) {
        Node list = n.field("interfaces");
        // The bits are ORed, so order and repeats make no difference. An empty list gives no
        // wiring bits, whereas leaving the field out gives all of kUartWiringBits.
        for (size_t i = 0, count = list.array(3); i < count; ++i)
            options |= wiring_bit(list.item(i));
    } else {
        options = kUartWiringBits;
    }
    // ORed on top of the wiring bits: option_bits can add to them but cannot clear one chosen
    // above.
    options |= static_cast<uint16_t>(opt_number(n, "option_bits", 0xFFF, 0));
    u.model.option_bits = options;
    // options & -options keeps the lowest set bit. For rs422 and rs485, options is 2 | 4 = 6 and
    // the result is 2, so the register starts on RS-422 unless interface_register says otherwise.
    // With no options at all it is 0.
    uint8_t lowest = static_cast<uint8_t>(options & -options & kUartWiringBits);
    u.model.interface_init = static_cast<uint8_t>(opt_number(n, "interface_register", 255, lowest));
    u.model.lcr_init = static_cast<uint8_t>(opt_number(n, "lcr", 255, 0x03));
    // For a UART that samples 16 times per bit, the default clock gives 14745600 / 16 / 96 = 9600
    // baud.
    u.model.divisor_init = static_cast<uint16_t>(opt_number(n, "divisor", 0xFFFF, 96));
}

void dio_channel(const Node& n, ChannelDesc& ch, std::vector<MemoryBlock>& blocks) {
    n.only({"type", "number", "variant", "byte6", "byte7", "register_base", "word12",
            "bank_wide_direction", "flash_supported", "banks", "output_init_state",
            "direction_init"});
    DioChannelDesc& d = ch.dio;
    d.register_base = register_base(n, kDioBlockBytes, blocks);
    d.word12 = static_cast<uint32_t>(opt_number(n, "word12", UINT32_MAX, 0));
    d.flash_supported = opt_bool(n, "flash_supported", false);
    // Copied from the channel, so card() has to set number and variant before it calls this
    // function.
    d.model.channel_number = ch.number;
    d.model.variant = ch.variant;
    d.model.bank_wide_direction = opt_bool(n, "bank_wide_direction", false);
    d.model.output_init_state =
        static_cast<uint32_t>(opt_number(n, "output_init_state", UINT32_MAX, 0));
    d.model.direction_init = static_cast<uint32_t>(opt_number(n, "direction_init", UINT32_MAX, 0));
    // The field is required, but an empty array passes and gives a bank_count of 0.
    if (!n.has("banks"))
        throw FieldError{n.path + ".banks: missing"};
    Node banks = n.field("banks");
    size_t count = banks.array(kDioMaxBanks);
    uint32_t lines = 0;
    for (size_t b = 0; b < count; ++b) {
        Node bank = banks.item(b);
        bank.only({"type", "width", "flag2", "flag3"});
        if (!bank.has("type"))
            throw FieldError{bank.path + ".type: missing"};
        const std::string& type = bank.field("type").text();
        // 0 stands for an unknown word here, which works only as long as none of the dio_bank_
        // codes is 0.
        uint8_t code = type == "di"    ? dio_bank_di
                       : type == "do"  ? dio_bank_do
                       : type == "dio" ? dio_bank_dio
                                       : 0;
        if (code == 0)
            bank.field("type").fail("expected \"di\", \"do\" or \"dio\"");
        uint64_t width = req_number(bank, "width", 255);
        if (width != 8 && width != 16 && width != 32)
            bank.field("width").fail("expected 8, 16 or 32");
        // Tested after each addition so that the error names the bank that crosses the limit:
        // widths 16, 8 and 16 run up to 16, 24 and 40, and banks[2] is reported.
        lines += static_cast<uint32_t>(width);
        if (lines > kDioMaxLines)
            bank.field("width").fail("the banks add up to more than 32 lines");
        d.model.banks[b] = DioBankConfig{static_cast<uint8_t>(width), code};
        // flag2 goes to bit 2 and flag3 to bit 3, so a bank with both set stores 12.
        d.bank_flags[b] = static_cast<uint8_t>((opt_bool(bank, "flag2", false) ? 4 : 0) |
                                               (opt_bool(bank, "flag3", false) ? 8 : 0));
    }
    d.model.bank_count = static_cast<uint8_t>(count);
}

void spi_channel(const Node& n, ChannelDesc& ch, std::vector<MemoryBlock>& blocks) {
    n.only({"type", "number", "variant", "byte6", "byte7", "register_base", "word12", "clock_hz",
            "devices"});
    SpiChannelDesc& s = ch.spi;
    s.register_base = register_base(n, kSpiBlockBytes, blocks);
    s.word12 = static_cast<uint32_t>(opt_number(n, "word12", UINT32_MAX, 0));
    clock_field(n, 20000000, &s.clock_mantissa, &s.clock_exponent);
    // Leaves device_count at the zero set by load_card_description.
    if (!n.has("devices"))
        return;
    Node devices = n.field("devices");
    size_t count = devices.array(kSpiMaxDevices);
    for (size_t k = 0; k < count; ++k) {
        Node dn = devices.item(k);
        dn.only({"type", "name", "param_lo", "param_hi", "osc_hz", "can_bus"});
        SpiDeviceDesc& dev = s.devices[k];
        dev.type = static_cast<uint8_t>(opt_number(dn, "type", 255, 3));
        dev.param_lo = static_cast<uint8_t>(opt_number(dn, "param_lo", 15, 0));
        dev.param_hi = static_cast<uint8_t>(opt_number(dn, "param_hi", 15, 0));
        dev.osc_hz = static_cast<uint32_t>(opt_number(dn, "osc_hz", UINT32_MAX, 20000000));
        dev.can_bus = static_cast<uint8_t>(opt_number(dn, "can_bus", 255, 0));
        std::string name = dn.has("name") ? dn.field("name").text() : "MCP25625";
        // No room is kept for a terminator: the default "MCP25625" already has 8 characters.
        // Readers must go by the field's size and not treat the name as a C string; shorter names
        // are padded with zeros.
        if (name.size() > sizeof dev.name)
            dn.field("name").fail("at most 8 characters");
        std::memset(dev.name, 0, sizeof dev.name);
        std::memcpy(dev.name, name.data(), name.size());
    }
    s.device_count = static_cast<uint8_t>(count);
}

// Takes the type codes that have no branch of their own in card(). Their contents are given as
// plain 32-bit words, and no memory range is claimed for them, so overlaps with them go unchecked.
void other_channel(const Node& n, ChannelDesc& ch) {
    n.only({"type", "number", "variant", "byte6", "byte7", "body"});
    if (!n.has("body"))
        return;
    Node body = n.field("body");
    size_t count = body.array(kMaxBodyWords);
    for (size_t i = 0; i < count; ++i)
        ch.other.body[i] = static_cast<uint32_t>(body.item(i).number(UINT32_MAX));
    ch.other.body_words = static_cast<uint32_t>(count);
}

uint8_t channel_type(const Node& n) {
    if (!n.has("type"))
        throw FieldError{n.path + ".type: missing"};
    Node t = n.field("type");
    if (t.value.is_string()) {
        const std::string& s = t.text();
        if (s == "config")
            return channel_config;
        if (s == "uart")
            return channel_uart;
        if (s == "dio")
            return channel_dio;
        if (s == "spi")
            return channel_spi;
        // Only strings with a lower-case "0x" go on to number(), which checks the digits; "0X10"
        // is refused here. A code equal to that of a named type takes the same branch in card() as
        // the name.
        if (!(s.size() > 2 && s[0] == '0' && s[1] == 'x'))
            t.fail("expected \"config\", \"uart\", \"dio\", \"spi\" or a type code");
    }
    return static_cast<uint8_t>(t.number(255));
}

void check_apart(const std::vector<MemoryBlock>& blocks, const char* what) {
    for (size_t i = 0; i < blocks.size(); ++i)
        for (size_t j = 0; j < i; ++j) {
            const MemoryBlock& a = blocks[i];
            const MemoryBlock& b = blocks[j];
            // Blocks that merely touch are accepted: with 0x400 bytes at 0x1000, a second block at
            // 0x1400 passes and one at 0x13FC fails. Each pair is compared once, and the later
            // entry is named first.
            if (a.base < b.base + b.bytes && b.base < a.base + a.bytes)
                throw FieldError{a.path + ": " + what + " overlaps " + b.path};
        }
}

// Interface capability bits of a serial port: the transceivers (0x01 RS-232, 0x02 RS-422,
// 0x04 RS-485), 0x10 carrier sense, 0x40 and 0x80 termination.
constexpr uint64_t kInterfaceCapsMask = 0xD7;
// With 8 bytes per port and the highest io_base allowed, 0xFF00, the last of 32 ports starts at
// 0xFFF8 and ends at 0xFFFF.
constexpr size_t kMultiIoPorts = 32;

// An empty result keeps "left out" distinct from a given 0. max must fit in 32 bits.
std::optional<uint32_t> opt_dword(const Node& n, const char* key, uint64_t max) {
    if (!n.has(key))
        return std::nullopt;
    return static_cast<uint32_t>(n.field(key).number(max));
}

// The mode a port starts in: its first transceiver, RS-485 with both of its mode bits.
uint8_t first_mode(uint8_t caps) {
    // The lowest transceiver bit wins: caps 0x07 give 0x01, 0x06 give 0x02 and 0x04 gives 0x0C.
    // With termination bits alone, such as 0xC0, the mode is 0.
    return caps & 0x01 ? 0x01 : caps & 0x02 ? 0x02 : caps & 0x04 ? 0x0C : 0x00;
}

// Appends to out.ports without clearing it, so `out` must come in empty; both callers pass a fresh
// one.
void multiio(const Node& m, MultiIoCardDescription& out) {
    m.only({"vendor", "device", "subsystem", "revision", "enable_aspm", "io_base", "irq", "ports"});
    out.vendor = static_cast<uint16_t>(req_number(m, "vendor", 0xFFFF));
    out.device = static_cast<uint16_t>(req_number(m, "device", 0xFFFF));
    out.subsystem = static_cast<uint32_t>(req_number(m, "subsystem", UINT32_MAX));
    out.revision = static_cast<uint8_t>(opt_number(m, "revision", 0xFF, 0));
    out.enable_aspm = opt_dword(m, "enable_aspm", 1);
    const uint32_t io_base = static_cast<uint32_t>(opt_number(m, "io_base", 0xFF00, 0xE000));
    const uint32_t irq = static_cast<uint32_t>(opt_number(m, "irq", 255, 16));
    Node ports = m.field("ports");
    const size_t count = ports.array(kMultiIoPorts);
    if (count == 0)
        ports.fail("expected at least one port");
    for (size_t i = 0; i < count; ++i) {
        Node p = ports.item(i);
        p.only({"type", "interface_caps", "interface_mode", "fifo_rx_max", "fifo_tx_max", "rx_fifo",
                "tx_fifo", "max_large_fifo", "port_sub_class", "port_sub_class_other"});
        MultiIoPortDescription port;
        const std::string& type = p.field("type").text();
        if (type != "serial" && type != "parallel")
            p.field("type").fail("expected \"serial\" or \"parallel\"");
        port.serial = type == "serial";
        // A serial setting on a parallel port is an error, so it cannot be given and then quietly
        // have no effect.
        if (!port.serial)
            for (const char* key :
                 {"interface_caps", "interface_mode", "fifo_rx_max", "fifo_tx_max", "rx_fifo",
                  "tx_fifo", "max_large_fifo", "port_sub_class", "port_sub_class_other"})
                if (p.has(key))
                    p.field(key).fail("only for a serial port");
        port.interface_caps = static_cast<uint8_t>(opt_number(p, "interface_caps", 0xFF, 0x07));
        if (port.interface_caps & ~kInterfaceCapsMask)
            p.field("interface_caps").fail("expected bits of 0xD7");
        port.interface_mode = static_cast<uint8_t>(
            opt_number(p, "interface_mode", 0xFF, first_mode(port.interface_caps)));
        // Addresses follow from the position in the list, so reordering the ports moves them. At
        // the default base 0xE000, ports[2] starts at 0xE010, and if it is parallel its extended
        // range starts at 0xE410.
        port.start_address = io_base + static_cast<uint32_t>(8 * i);
        port.ext_start_address = port.serial ? 0 : port.start_address + 0x400;
        port.irq = irq;
        port.fifo_rx_max = opt_dword(p, "fifo_rx_max", UINT32_MAX);
        port.fifo_tx_max = opt_dword(p, "fifo_tx_max", UINT32_MAX);
        port.rx_fifo = opt_dword(p, "rx_fifo", UINT32_MAX);
        port.tx_fifo = opt_dword(p, "tx_fifo", UINT32_MAX);
        port.max_large_fifo = opt_dword(p, "max_large_fifo", UINT32_MAX);
        if (p.has("port_sub_class"))
            port.port_sub_class = static_cast<uint8_t>(p.field("port_sub_class").number(255));
        if (p.has("port_sub_class_other"))
            port.port_sub_class_other =
                static_cast<uint8_t>(p.field("port_sub_class_other").number(255));
        out.ports.push_back(port);
    }
}

void card(const Node& root, CardDescription& out) {
    root.only({"dib", "channels", "raw_chain", "multiio"});
    if (root.has("multiio")) {
        // The result is dropped. Reading it here makes a bad "multiio" part fail the card as well;
        // load_multiio_description is what delivers the values.
        MultiIoCardDescription checked;
        multiio(root.field("multiio"), checked);
    }
    if (root.has("dib")) {
        Node dib = root.field("dib");
        dib.only({"id0", "id1", "channel_count", "info"});
        out.dib_id0 = static_cast<uint8_t>(opt_number(dib, "id0", 255, 0));
        out.dib_id1 = static_cast<uint8_t>(opt_number(dib, "id1", 255, 0));
        if (dib.has("info")) {
            Node info = dib.field("info");
            if (info.value.is_string()) {
                const std::string& s = info.text();
                if (s.size() > kDibInfoBytes)
                    info.fail("at most 16 characters");
                // Copies no terminator: 16 characters fill the field, and after a shorter string
                // the rest stays zero.
                std::memcpy(out.dib_info, s.data(), s.size());
            } else {
                size_t count = info.array(kDibInfoBytes);
                for (size_t i = 0; i < count; ++i)
                    out.dib_info[i] = static_cast<uint8_t>(info.item(i).number(255));
            }
        }
    }
    if (root.has("channels")) {
        Node channels = root.field("channels");
        size_t count = channels.array(kMaxChannels);
        // Two lists, because register_base and io_base are offsets in different address spaces,
        // where equal numbers are no overlap.
        std::vector<MemoryBlock> memory, io;
        for (size_t i = 0; i < count; ++i) {
            Node n = channels.item(i);
            // has() is false for anything but an object, so without this test a stray number in
            // the list would be reported as a missing type.
            if (!n.value.is_object())
                n.fail("expected an object");
            ChannelDesc& ch = out.channels[i];
            ch.type = channel_type(n);
            ch.number = static_cast<uint8_t>(opt_number(n, "number", 255, i));
            // Numbers must be unique, and the default is the position. Giving channels[0] the
            // number 1 therefore collides with a channels[1] that leaves its number out.
            for (size_t j = 0; j < i; ++j)
                if (out.channels[j].number == ch.number)
                    n.field("number").fail("channel " + std::to_string(ch.number) +
                                           " is already channels[" + std::to_string(j) + "]");
            ch.variant = static_cast<uint8_t>(opt_number(n, "variant", 255, 0));
            ch.byte6 = static_cast<uint8_t>(opt_number(n, "byte6", 255, 0));
            ch.byte7 = static_cast<uint8_t>(opt_number(n, "byte7", 255, 0));
            switch (ch.type) {
            case channel_config:
                config_channel(n, ch, memory);
                break;
            case channel_uart:
                uart_channel(n, ch, io);
                break;
            case channel_dio:
                dio_channel(n, ch, memory);
                break;
            case channel_spi:
                spi_channel(n, ch, memory);
                break;
            default:
                other_channel(n, ch);
                break;
            }
        }
        out.channel_total = static_cast<uint32_t>(count);
        check_apart(memory, "register block");
        check_apart(io, "UART block");
        // The size is summed from the channels, so the test applies only to a chain built from
        // them and not to one spelled out in raw_chain.
        if (!root.has("raw_chain")) {
            uint32_t chain_bytes = 4 * kDibWords;
            for (size_t i = 0; i < count; ++i)
                chain_bytes += 4 * chain_block_words(out.channels[i]);
            for (const MemoryBlock& b : memory)
                if (b.base < kChainOffset + chain_bytes)
                    throw FieldError{b.path + ": inside the block chain, which ends at " +
                                     std::to_string(chain_bytes)};
        }
    }
    // The count defaults to the real number of channels, but dib.channel_count may replace it with
    // one that disagrees. channel_total keeps the real number either way.
    out.channel_count = static_cast<uint8_t>(out.channel_total);
    if (root.has("dib") && root.field("dib").has("channel_count"))
        out.channel_count =
            static_cast<uint8_t>(root.field("dib").field("channel_count").number(255));
    // raw_chain may stand alone or beside channels, but one of the two is needed. An empty
    // channels array counts as given and yields a card with no channels.
    if (root.has("raw_chain")) {
        Node raw = root.field("raw_chain");
        size_t count = raw.array(kChainMaxWords);
        if (count == 0)
            raw.fail("expected at least one word");
        for (size_t i = 0; i < count; ++i)
            out.raw_words[i] = static_cast<uint32_t>(raw.item(i).number(UINT32_MAX));
        out.raw_word_count = static_cast<uint32_t>(count);
    } else if (!root.has("channels")) {
        throw FieldError{"channels: missing (or give raw_chain)"};
    }
}

} // namespace

std::string load_card_description(const std::string& json_text, CardDescription& out) {
    // card() and the channel functions return early or skip fields and count on these zeros, for
    // instance in dib_info, device_count and body_words. Clearing by memset requires
    // CardDescription to stay plain data, with no std::string or vector in it.
    std::memset(&out, 0, sizeof out);
    try {
        json doc = json::parse(json_text);
        card(Node{doc, ""}, out);
    } catch (const json::exception& e) {
        // Syntax errors and keys that field() did not find arrive here, without a path of their
        // own.
        return std::string("(document): ") + e.what();
    } catch (const FieldError& e) {
        return e.message;
    }
    return "";
}

namespace {

bool read_file(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream s;
    // An empty file still counts as read: the text is "" and the JSON parser then reports the
    // error. Only a failed open returns false.
    s << in.rdbuf();
    *text = s.str();
    return true;
}

} // namespace

std::string load_card_file(const std::string& path, CardDescription& out) {
    std::string text;
    // `out` is left as it was when the file cannot be read, whereas a failed parse has already
    // cleared it.
    if (!read_file(path, &text))
        return path + ": cannot be read";
    std::string error = load_card_description(text, out);
    return error.empty() ? error : path + ": " + error;
}

std::string load_multiio_description(const std::string& json_text, MultiIoCardDescription& out,
                                     bool* present) {
    // Reset first because multiio() appends; a reused object would otherwise keep its old ports.
    out = MultiIoCardDescription{};
    *present = false;
    try {
        json doc = json::parse(json_text);
        Node root{doc, ""};
        // A description without this part is no error. Other root keys are not checked here;
        // load_card_description does that. *present is set before the part is read, so true
        // together with a message means the part exists but is faulty.
        if (!root.value.is_object() || !root.has("multiio"))
            return "";
        *present = true;
        multiio(root.field("multiio"), out);
    } catch (const json::exception& e) {
        return std::string("(document): ") + e.what();
    } catch (const FieldError& e) {
        return e.message;
    }
    return "";
}

// Clears *present itself because the early return for an unreadable file never reaches
// load_multiio_description; `out` is not reset in that case.
std::string load_multiio_file(const std::string& path, MultiIoCardDescription& out, bool* present) {
    std::string text;
    *present = false;
    if (!read_file(path, &text))
        return path + ": cannot be read";
    std::string error = load_multiio_description(text, out, present);
    return error.empty() ? error : path + ": " + error;
}

} // namespace sim
