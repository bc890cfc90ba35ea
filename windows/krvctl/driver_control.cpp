#include "windows/krvctl/driver_control.h"

#include "sim/models/le.h"
#include "windows/krvioctl/card_store.h"

#include <algorithm>

namespace sim {
namespace {

using krv::ControlResult;

HANDLE open_device() {
    return CreateFileW(TEXT("\\\\.\\KRVioCtl"), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

// The daemon's words for each refusal; `args` are the operation's arguments.
std::string message(ControlResult r, uint32_t op, const std::vector<uint32_t>& args) {
    auto arg = [&](size_t n) { return std::to_string(n < args.size() ? args[n] : 0); };
    switch (r) {
    case ControlResult::ok:
        return "";
    case ControlResult::no_card:
        return "no card " + arg(0);
    case ControlResult::no_channel:
        return "card " + arg(0) + " has no channel " + arg(1);
    case ControlResult::wrong_type:
        return "channel " + arg(1) + " of card " + arg(0) + " is of another type";
    case ControlResult::misaligned:
        return "memory offset " + hex(args.at(1)) + " is not a multiple of 4";
    case ControlResult::leaves_window:
        return op == krv::ctl_memory_read || op == krv::ctl_memory_write
                   ? "memory span leaves the card's window of " + hex(krv::kCardMemoryBytes) +
                         " bytes"
                   : "I/O span leaves the card's window of " + std::to_string(krv::kCardIoBytes) +
                         " bytes";
    case ControlResult::zero_event:
        return "a header with event bits 0 means no event and is never queued";
    case ControlResult::queue_full:
        return op == krv::ctl_can_send ? "the send queue of CAN bus " + arg(0) + " is full"
                                       : "the event queue of card " + arg(0) + " is full";
    case ControlResult::no_bus:
        return "no CAN bus " + arg(0);
    case ControlResult::no_bit_rate:
        return "a bus node needs a bit rate";
    case ControlResult::no_node:
        return "no node of the control interface on CAN bus " + arg(0);
    case ControlResult::no_chip:
        return "no MCP25625 in slot " + arg(2);
    case ControlResult::no_flash:
        return "card " + arg(0) + " has no configuration channel";
    case ControlResult::flash_range:
        return "the range leaves flash area " + arg(1);
    case ControlResult::counted_from_1:
        return "requests are counted from 1";
    default:
        return "the driver refused the request";
    }
}

uint32_t word_at(const std::vector<uint8_t>& b, size_t at) {
    return at + 4 <= b.size() ? load_le(b.data() + at) : 0;
}

} // namespace

std::unique_ptr<DriverControl> DriverControl::attach(std::string* error) {
    HANDLE h = open_device();
    if (h == INVALID_HANDLE_VALUE) {
        *error =
            "the driver's control device does not open: error " + std::to_string(GetLastError());
        return nullptr;
    }
    return std::unique_ptr<DriverControl>(new DriverControl(h));
}

DriverControl::~DriverControl() {
    CloseHandle(device_);
}

bool DriverControl::live() const {
    HANDLE h = open_device();
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

std::string DriverControl::call(uint32_t op, const std::vector<uint32_t>& args,
                                const std::vector<uint8_t>& bytes,
                                std::vector<uint8_t>* reply) const {
    std::vector<uint8_t> in(4 * (1 + args.size()));
    store_le(in.data(), op);
    for (size_t i = 0; i < args.size(); ++i)
        store_le(in.data() + 4 * (1 + i), args[i]);
    in.insert(in.end(), bytes.begin(), bytes.end());
    std::vector<uint8_t> out(4 + krv::kControlReplyBytes);
    DWORD got = 0;
    if (!DeviceIoControl(device_, krv::kIoctlControl, in.data(), static_cast<DWORD>(in.size()),
                         out.data(), static_cast<DWORD>(out.size()), &got, nullptr))
        return "the control request failed: error " + std::to_string(GetLastError());
    if (got < 4)
        return "the driver answered the control request with " + std::to_string(got) + " bytes";
    auto r = static_cast<ControlResult>(load_le(out.data()));
    if (reply)
        reply->assign(out.begin() + 4, out.begin() + got);
    return message(r, op, args);
}

std::vector<CardSummary> DriverControl::list() const {
    std::vector<uint8_t> r;
    std::vector<CardSummary> cards;
    if (!call(krv::ctl_list, {}, {}, &r).empty())
        return cards;
    size_t at = 4;
    for (uint32_t i = 0; i < word_at(r, 0); ++i) {
        // The driver keeps no file names: a card is named by its value in the driver's key.
        CardSummary c{word_at(r, at),
                      "Card" + std::to_string(word_at(r, at)),
                      word_at(r, at + 4),
                      word_at(r, at + 8),
                      word_at(r, at + 12),
                      0,
                      {}};
        uint32_t channels = word_at(r, at + 16);
        at += 20;
        for (uint32_t k = 0; k < channels; ++k, at += 12) {
            uint32_t id = word_at(r, at);
            c.channels.push_back({static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                  ((id >> 16) & 1) != 0, word_at(r, at + 4), word_at(r, at + 8)});
        }
        cards.push_back(std::move(c));
    }
    return cards;
}

std::string DriverControl::memory_read(uint32_t card, uint32_t offset, uint32_t words,
                                       std::vector<uint32_t>* out) const {
    std::vector<uint8_t> r;
    std::string e = call(krv::ctl_memory_read, {card, offset, words}, {}, &r);
    out->clear();
    for (size_t i = 0; e.empty() && i + 4 <= r.size(); i += 4)
        out->push_back(word_at(r, i));
    return e;
}

std::string DriverControl::memory_write(uint32_t card, uint32_t offset,
                                        const std::vector<uint32_t>& words) const {
    std::vector<uint8_t> bytes(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i)
        store_le(bytes.data() + 4 * i, words[i]);
    return call(krv::ctl_memory_write, {card, offset, static_cast<uint32_t>(words.size())}, bytes,
                nullptr);
}

std::string DriverControl::io_read(uint32_t card, uint32_t offset, uint32_t length,
                                   std::vector<uint8_t>* out) const {
    return call(krv::ctl_io_read, {card, offset, length}, {}, out);
}

std::string DriverControl::io_write(uint32_t card, uint32_t offset,
                                    const std::vector<uint8_t>& bytes) const {
    return call(krv::ctl_io_write, {card, offset, static_cast<uint32_t>(bytes.size())}, bytes,
                nullptr);
}

std::string DriverControl::set_inputs(uint32_t card, uint32_t channel, uint32_t levels,
                                      uint32_t mask) const {
    return call(krv::ctl_set_inputs, {card, channel, levels, mask}, {}, nullptr);
}

std::string DriverControl::queue_event(uint32_t card, uint32_t channel, uint32_t event) const {
    return call(krv::ctl_queue_event, {card, channel, event}, {}, nullptr);
}

std::string DriverControl::bus_attach(uint32_t bus, uint32_t bit_rate, bool acknowledge) const {
    return call(krv::ctl_bus_attach, {bus, bit_rate, acknowledge ? 1u : 0u}, {}, nullptr);
}

std::string DriverControl::bus_detach(uint32_t bus) const {
    return call(krv::ctl_bus_detach, {bus}, {}, nullptr);
}

std::string DriverControl::bus_stuffing(uint32_t bus, CanStuffing stuffing) const {
    uint32_t worst = stuffing == CanStuffing::worst_case ? 1u : 0u;
    return call(krv::ctl_bus_stuffing, {bus, worst}, {}, nullptr);
}

std::string DriverControl::bus_hold_dominant(uint32_t bus, bool held) const {
    return call(krv::ctl_bus_dominant, {bus, held ? 1u : 0u}, {}, nullptr);
}

std::string DriverControl::can_send(uint32_t bus, const CanFrame& f) const {
    return call(krv::ctl_can_send,
                {bus, f.id, uint32_t{f.extended} | uint32_t{f.remote} << 1 | uint32_t{f.dlc} << 8,
                 load_le(f.data), load_le(f.data + 4)},
                {}, nullptr);
}

std::string DriverControl::can_receive(uint32_t bus, CanFrame* frame, bool* got) const {
    std::vector<uint8_t> r;
    std::string e = call(krv::ctl_can_receive, {bus}, {}, &r);
    *got = e.empty() && word_at(r, 0) == 1;
    if (*got) {
        uint32_t flags = word_at(r, 8);
        *frame = CanFrame{};
        frame->id = word_at(r, 4);
        frame->extended = flags & 1;
        frame->remote = (flags >> 1) & 1;
        frame->dlc = static_cast<uint8_t>(flags >> 8);
        store_le(frame->data, word_at(r, 12));
        store_le(frame->data + 4, word_at(r, 16));
    }
    return e;
}

std::string DriverControl::chip_register(uint32_t card, uint32_t channel, uint32_t slot,
                                         uint8_t address, uint8_t* value) const {
    std::vector<uint8_t> r;
    std::string e = call(krv::ctl_chip_register, {card, channel, slot, address}, {}, &r);
    *value = static_cast<uint8_t>(word_at(r, 0));
    return e;
}

std::string DriverControl::termination(uint32_t card, uint32_t channel, uint32_t slot,
                                       bool* on) const {
    std::vector<uint8_t> r;
    std::string e = call(krv::ctl_termination, {card, channel, slot}, {}, &r);
    *on = word_at(r, 0) != 0;
    return e;
}

std::string DriverControl::flash_read(uint32_t card, uint8_t area, uint32_t address,
                                      uint32_t length, std::vector<uint8_t>* out) const {
    // A reply holds at most kControlReplyBytes: a longer range is read in pieces.
    out->clear();
    uint32_t done = 0;
    do {
        uint32_t n = std::min(length - done, krv::kControlReplyBytes);
        std::vector<uint8_t> piece;
        if (std::string e = call(krv::ctl_flash_read, {card, area, address + done, n}, {}, &piece);
            !e.empty())
            return e;
        out->insert(out->end(), piece.begin(), piece.end());
        done += n;
    } while (done < length);
    return "";
}

std::string DriverControl::fail_nth(uint64_t n, uint32_t error) const {
    return call(krv::ctl_fail_nth,
                {static_cast<uint32_t>(n), static_cast<uint32_t>(n >> 32), error}, {}, nullptr);
}

std::string DriverControl::fail_code(uint32_t code, uint32_t error) const {
    return call(krv::ctl_fail_code, {code, error}, {}, nullptr);
}

std::string DriverControl::delay_requests(uint32_t microseconds) const {
    return call(krv::ctl_delay, {microseconds}, {}, nullptr);
}

std::string DriverControl::flash_keep_busy(uint32_t card, bool on) const {
    return call(krv::ctl_flash_busy, {card, on ? 1u : 0u}, {}, nullptr);
}

std::string DriverControl::spi_never_complete(uint32_t card, uint32_t channel, bool on) const {
    return call(krv::ctl_spi_hang, {card, channel, on ? 1u : 0u}, {}, nullptr);
}

std::string DriverControl::spi_clock(uint32_t card, uint32_t channel, uint32_t clock_hz) const {
    return call(krv::ctl_spi_clock, {card, channel, clock_hz}, {}, nullptr);
}

std::string DriverControl::clear_faults() const {
    return call(krv::ctl_clear_faults, {}, {}, nullptr);
}

RequestCounters DriverControl::counters() const {
    std::vector<uint8_t> r;
    RequestCounters c{};
    if (!call(krv::ctl_counters, {}, {}, &r).empty())
        return c;
    auto u64 = [&](size_t at) { return word_at(r, at) | uint64_t{word_at(r, at + 4)} << 32; };
    c.total = u64(0);
    for (uint32_t k = 0; k < req_kind_count; ++k) {
        c.requests[k] = u64(8 + 8 * k);
        c.failed[k] = u64(8 + 8 * (req_kind_count + k));
    }
    return c;
}

void DriverControl::reset_counters() const {
    call(krv::ctl_reset_counters, {}, {}, nullptr);
}

std::string DriverControl::hold_port(const std::string& port_name,
                                     std::unique_ptr<PortHold>* hold) const {
    return hold_com_port(port_name, hold);
}

std::string DriverControl::stop() const {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc = scm ? OpenServiceW(scm, TEXT("KRVioCtl"), SERVICE_STOP) : nullptr;
    SERVICE_STATUS st{};
    std::string e;
    if (!svc || !ControlService(svc, SERVICE_CONTROL_STOP, &st))
        e = "cannot stop the driver: error " + std::to_string(GetLastError());
    if (svc)
        CloseServiceHandle(svc);
    if (scm)
        CloseServiceHandle(scm);
    return e;
}

} // namespace sim
