// The commands of the virtual card's control interface at a command line, for any
// control that offers the operations of sim::Control: `cardsim ctl` on the daemon's cards,
// and the Windows control tool on the stand-in driver's.
#pragma once

#include "sim/control/control_types.h"
#include "sim/models/can_bus.h"
#include "sim/models/chain.h"
#include "sim/models/mcp25625.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// The commands; the usage line naming the program comes before.
inline constexpr const char* kCtlCommands =
    "  list                                  cards and their channels\n"
    "  mem-read CARD OFFSET [WORDS]          words of card memory\n"
    "  mem-write CARD OFFSET WORD...         \n"
    "  io-read CARD OFFSET [LENGTH]          bytes of card I/O space\n"
    "  io-write CARD OFFSET BYTE...          \n"
    "  set-inputs CARD CHANNEL LEVELS MASK   drive the DIO pins in MASK\n"
    "  event CARD CHANNEL BITS               queue an event header\n"
    "  bus-attach BUS BITRATE [noack]        put a node on a CAN bus\n"
    "  bus-detach BUS\n"
    "  bus-stuffing BUS actual|worst         stuff bits counted in frame times\n"
    "  bus-dominant BUS on|off               a node holds the bus dominant\n"
    "  can-send BUS ID [ext] [rtr] BYTE...   send a frame from the node\n"
    "  can-read BUS                          frames the node heard\n"
    "  chip-reg CARD CHANNEL SLOT ADDRESS    an MCP25625 register\n"
    "  flash-read CARD AREA ADDRESS LENGTH   flash content (area 0 settings, 1 image)\n"
    "  fail-nth N ERROR                      the N-th request from now fails\n"
    "  fail-code CODE ERROR                  every request with CODE fails\n"
    "  delay MICROSECONDS                    every request waits first\n"
    "  flash-busy CARD on|off                the flash never finishes\n"
    "  spi-hang CARD CHANNEL on|off          SPI transactions never complete\n"
    "  spi-clock CARD CHANNEL HZ             SPI serial clock (0: the default)\n"
    "  clear-faults\n"
    "  counters                              requests by kind\n"
    "  hold-port PORT [SECONDS]              keep a COM port (COM3) open, until a signal\n"
    "                                        or SECONDS (0: no limit)\n"
    "  stop                                  stop the daemon\n";

// Set by the signal handler and polled by the hold-port loop. A volatile sig_atomic_t is what a
// handler may portably write, and inline gives each source file that includes this header the same
// flag. Nothing here sets it back to 0, so one signal ends holding for the rest of the process.
inline volatile std::sig_atomic_t g_ctl_release = 0;

// Only stores to the flag, since little else is allowed in a signal handler. The port is released
// by the normal return from the polling loop.
inline void on_ctl_release(int) {
    g_ctl_release = 1;
}

// Parses the whole of `text` as an unsigned number. Base 0 lets the prefix choose the base: "16",
// "0x10" and "020" all give 16. On failure `*out` is left as it was.
inline bool ctl_number(const char* text, uint64_t* out) {
    char* end = nullptr;
    // strtoull reports overflow only through errno and does not clear it on success, so a stale
    // value would make a good number look bad.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    // The three tests catch different input: empty text, where `end` also points at the terminator
    // and looks like a full parse; trailing characters, as in "12x"; and a value too large for the
    // type.
    if (!*text || *end || errno)
        return false;
    *out = v;
    return true;
}

// Positional access to a command's words. Index 0 is the command word itself, so operands start at
// 1. Reading never stops at a bad operand: it records the error and gives a placeholder, which
// lets a command read all its operands first and test `error` once before it touches the control.
class CtlArgs {
  public:
    CtlArgs(int argc, char** argv) : argc_(argc), argv_(argv) {}
    size_t count() const { return static_cast<size_t>(argc_); }
    // The n-th argument as a number; sets the error when it is not one.
    uint32_t u32(int n) {
        uint64_t v = 0;
        // The range test matters because the parse is 64 bits wide: 0x100000000 parses but would
        // become 0 in the cast below.
        if (n >= argc_ || !ctl_number(argv_[n], &v) || v > UINT32_MAX) {
            // The first error is kept, so the message names the leftmost bad operand when a
            // command reads them in order.
            if (error.empty())
                error = n >= argc_ ? "missing argument" : std::string("not a number: ") + argv_[n];
            // This 0 cannot be told from a real 0 operand; callers must look at `error` before
            // using the value.
            return 0;
        }
        return static_cast<uint32_t>(v);
    }
    // Returns false both for "off" and for a wrong or missing word; only `error` tells them apart.
    bool on_off(int n) {
        if (n < argc_ && std::strcmp(argv_[n], "on") == 0)
            return true;
        if (!(n < argc_ && std::strcmp(argv_[n], "off") == 0) && error.empty())
            error = "expected on or off";
        return false;
    }
    // A missing word reads as "", so callers can hand the result straight to strcmp.
    const char* at(int n) const { return n < argc_ ? argv_[n] : ""; }
    // Empty as long as every operand read so far was valid.
    std::string error;

  private:
    int argc_;
    char** argv_;
};

inline const char* ctl_type_name(uint8_t type) {
    switch (type) {
    case channel_config:
        return "config";
    case channel_uart:
        return "uart";
    case channel_dio:
        return "dio";
    case channel_spi:
        return "spi";
    default:
        return "other";
    }
}

// Runs one command and returns "" on success or the message to show. The template parameter hides
// the class of the same name, so any type with these operations will do. `a` is not const because
// reading operands can set its error.
template <class Control>
std::string run_ctl_command(const Control& ctl, const std::string& cmd, CtlArgs& a,
                            const std::string& usage) {
    if (cmd == "list") {
        for (const CardSummary& c : ctl.list()) {
            std::printf("card %u: %s, %zu channels, chain %u words, %u events queued, %u "
                        "accesses unanswered, lock recovered %u times\n",
                        c.index, c.source.c_str(), c.channels.size(), c.chain_words,
                        c.events_queued, c.unanswered, c.lock_recoveries);
            // The end printed is exclusive: base 0x100 with size 0x20 shows as 0x100..0x120.
            for (const ChannelSummary& ch : c.channels)
                std::printf("  channel %u %-6s %s 0x%X..0x%X\n", ch.number, ctl_type_name(ch.type),
                            ch.in_io ? "io " : "mem", ch.base, ch.base + ch.size);
        }
        return "";
    }
    if (cmd == "mem-read") {
        // Count includes the command word, so more than 3 means that the optional WORDS was given.
        uint32_t card = a.u32(1), offset = a.u32(2), words = a.count() > 3 ? a.u32(3) : 1;
        std::vector<uint32_t> out;
        std::string e = a.error.empty() ? ctl.memory_read(card, offset, words, &out) : a.error;
        // Testing `e` in the loop condition prints nothing after a failure. Words are 4 bytes
        // apart: from offset 0x20 the second line is labelled 0x24.
        for (uint32_t i = 0; e.empty() && i < out.size(); ++i)
            std::printf("0x%08X: 0x%08X\n", offset + 4 * i, out[i]);
        return e;
    }
    if (cmd == "mem-write") {
        uint32_t card = a.u32(1), offset = a.u32(2);
        std::vector<uint32_t> words;
        // All words are parsed before the write is requested, so one bad word means that nothing
        // is written.
        for (size_t i = 3; i < a.count(); ++i)
            words.push_back(a.u32(static_cast<int>(i)));
        return a.error.empty() ? ctl.memory_write(card, offset, words) : a.error;
    }
    if (cmd == "io-read") {
        uint32_t card = a.u32(1), offset = a.u32(2), length = a.count() > 3 ? a.u32(3) : 1;
        std::vector<uint8_t> out;
        std::string e = a.error.empty() ? ctl.io_read(card, offset, length, &out) : a.error;
        for (uint32_t i = 0; e.empty() && i < out.size(); ++i)
            std::printf("0x%02X: 0x%02X\n", offset + i, out[i]);
        return e;
    }
    if (cmd == "io-write") {
        uint32_t card = a.u32(1), offset = a.u32(2);
        std::vector<uint8_t> bytes;
        for (size_t i = 3; i < a.count(); ++i)
            bytes.push_back(static_cast<uint8_t>(a.u32(static_cast<int>(i))));
        return a.error.empty() ? ctl.io_write(card, offset, bytes) : a.error;
    }
    if (cmd == "set-inputs") {
        uint32_t card = a.u32(1), ch = a.u32(2), levels = a.u32(3), mask = a.u32(4);
        return a.error.empty() ? ctl.set_inputs(card, ch, levels, mask) : a.error;
    }
    if (cmd == "event") {
        uint32_t card = a.u32(1), ch = a.u32(2), bits = a.u32(3);
        return a.error.empty() ? ctl.queue_event(card, ch, bits) : a.error;
    }
    if (cmd == "bus-attach") {
        uint32_t bus = a.u32(1), rate = a.u32(2);
        // Acknowledging is the default; it is also what a missing third operand gives.
        bool ack = std::strcmp(a.at(3), "noack") != 0;
        return a.error.empty() ? ctl.bus_attach(bus, rate, ack) : a.error;
    }
    if (cmd == "bus-detach") {
        uint32_t bus = a.u32(1);
        return a.error.empty() ? ctl.bus_detach(bus) : a.error;
    }
    if (cmd == "bus-stuffing") {
        uint32_t bus = a.u32(1);
        const char* how = a.at(2);
        // This test comes before the one on `a.error`, so a wrong or missing mode word is reported
        // even when BUS is bad too.
        if (std::strcmp(how, "actual") != 0 && std::strcmp(how, "worst") != 0)
            return "bus-stuffing takes actual or worst";
        CanStuffing s =
            std::strcmp(how, "worst") == 0 ? CanStuffing::worst_case : CanStuffing::actual;
        return a.error.empty() ? ctl.bus_stuffing(bus, s) : a.error;
    }
    if (cmd == "bus-dominant") {
        uint32_t bus = a.u32(1);
        const char* how = a.at(2);
        if (std::strcmp(how, "on") != 0 && std::strcmp(how, "off") != 0)
            return "bus-dominant takes on or off";
        return a.error.empty() ? ctl.bus_hold_dominant(bus, std::strcmp(how, "on") == 0) : a.error;
    }
    if (cmd == "can-send") {
        // Zeroed because the flags are only ever set below and `dlc` starts as the data index.
        CanFrame f{};
        uint32_t bus = a.u32(1);
        f.id = a.u32(2);
        size_t i = 3;
        // Flags may come in either order; the first word that is neither starts the data.
        // `can-send 0 0x123 ext 1 2` gives an extended frame with dlc 2 and data 01 02.
        for (; i < a.count(); ++i) {
            if (std::strcmp(a.at(static_cast<int>(i)), "ext") == 0)
                f.extended = 1;
            else if (std::strcmp(a.at(static_cast<int>(i)), "rtr") == 0)
                f.remote = 1;
            else
                break;
        }
        // `dlc` is both the next index and the final length, and the loop ends at 8, the most a
        // classic CAN frame carries.
        for (; i < a.count() && f.dlc < 8; ++i)
            f.data[f.dlc++] = static_cast<uint8_t>(a.u32(static_cast<int>(i)));
        return a.error.empty() ? ctl.can_send(bus, f) : a.error;
    }
    if (cmd == "can-read") {
        uint32_t bus = a.u32(1);
        if (!a.error.empty())
            return a.error;
        // Drains the frames heard so far, oldest first, and returns once there is none, without
        // waiting for more. Frames printed before a failure stay printed.
        for (;;) {
            CanFrame f{};
            bool got = false;
            if (std::string e = ctl.can_receive(bus, &f, &got); !e.empty())
                return e;
            if (!got)
                return "";
            std::printf("id 0x%X%s%s dlc %u:", f.id, f.extended ? " ext" : "",
                        f.remote ? " rtr" : "", f.dlc);
            // The data length is asked for separately from `dlc`, because a remote frame has a
            // length code but carries no data.
            for (uint8_t k = 0; k < can_frame_data_len(f); ++k)
                std::printf(" %02X", f.data[k]);
            std::printf("\n");
        }
    }
    if (cmd == "chip-reg") {
        uint32_t card = a.u32(1), ch = a.u32(2), slot = a.u32(3), addr = a.u32(4);
        uint8_t v = 0;
        std::string e = a.error.empty()
                            ? ctl.chip_register(card, ch, slot, static_cast<uint8_t>(addr), &v)
                            : a.error;
        if (e.empty())
            std::printf("0x%02X: 0x%02X\n", addr, v);
        return e;
    }
    if (cmd == "flash-read") {
        uint32_t card = a.u32(1), area = a.u32(2), addr = a.u32(3), len = a.u32(4);
        std::vector<uint8_t> out;
        std::string e = a.error.empty()
                            ? ctl.flash_read(card, static_cast<uint8_t>(area), addr, len, &out)
                            : a.error;
        for (uint32_t i = 0; e.empty() && i < out.size(); ++i) {
            // Sixteen bytes to a row, each row led by its address. The newline goes before every
            // row but the first, so the last row is ended after the loop, and only if there was
            // output.
            if (i % 16 == 0)
                std::printf("%s0x%06X:", i ? "\n" : "", addr + i);
            std::printf(" %02X", out[i]);
        }
        if (e.empty() && !out.empty())
            std::printf("\n");
        return e;
    }
    if (cmd == "fail-nth") {
        uint32_t n = a.u32(1), err = a.u32(2);
        return a.error.empty() ? ctl.fail_nth(n, err) : a.error;
    }
    if (cmd == "fail-code") {
        uint32_t code = a.u32(1), err = a.u32(2);
        return a.error.empty() ? ctl.fail_code(code, err) : a.error;
    }
    if (cmd == "delay") {
        uint32_t us = a.u32(1);
        return a.error.empty() ? ctl.delay_requests(us) : a.error;
    }
    if (cmd == "flash-busy") {
        uint32_t card = a.u32(1);
        bool on = a.on_off(2);
        return a.error.empty() ? ctl.flash_keep_busy(card, on) : a.error;
    }
    if (cmd == "spi-hang") {
        uint32_t card = a.u32(1), ch = a.u32(2);
        bool on = a.on_off(3);
        return a.error.empty() ? ctl.spi_never_complete(card, ch, on) : a.error;
    }
    if (cmd == "spi-clock") {
        uint32_t card = a.u32(1), ch = a.u32(2), hz = a.u32(3);
        return a.error.empty() ? ctl.spi_clock(card, ch, hz) : a.error;
    }
    if (cmd == "clear-faults")
        return ctl.clear_faults();
    if (cmd == "counters") {
        // One copy is taken, so the total and the rows below come from the same reading.
        RequestCounters c = ctl.counters();
        std::printf("total %llu\n", static_cast<unsigned long long>(c.total));
        for (uint32_t k = 0; k < req_kind_count; ++k)
            std::printf("%-24s %llu (%llu failed)\n", request_kind_name(k),
                        static_cast<unsigned long long>(c.requests[k]),
                        static_cast<unsigned long long>(c.failed[k]));
        return "";
    }
    if (cmd == "hold-port") {
        uint32_t seconds = a.count() > 2 ? a.u32(2) : 0;
        if (a.count() < 2)
            return "missing argument";
        if (!a.error.empty())
            return a.error;
        // The handlers are installed before the port is opened, so a signal during the opening is
        // remembered and ends the loop at once instead of killing the process.
        std::signal(SIGTERM, on_ctl_release);
        std::signal(SIGINT, on_ctl_release);
        // Owns the open port for the rest of this block; each return below drops it.
        std::unique_ptr<PortHold> hold;
        if (std::string e = ctl.hold_port(a.at(1), &hold); !e.empty())
            return e;
        std::printf("holding %s\n", a.at(1));
        // Output to a pipe is buffered, so without the flush a script waiting for this line would
        // not see it while the port is held.
        std::fflush(stdout);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // With 0 seconds the deadline is already past, so the zero test must come first to mean no
        // limit. The 10 ms sleep bounds how late a signal is noticed.
        while (!g_ctl_release && (seconds == 0 || std::chrono::steady_clock::now() < end))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return "";
    }
    if (cmd == "stop") {
        // This call only asks for the stop. The loop below waits until the segment is no longer
        // live, so that success means the daemon has retired it.
        if (std::string e = ctl.stop(); !e.empty())
            return e;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ctl.live()) {
            if (std::chrono::steady_clock::now() > end)
                return "the daemon did not stop within 10 s";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }
    return "unknown command " + cmd + "\n" + usage;
}

} // namespace sim
