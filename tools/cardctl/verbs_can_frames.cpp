// can dump, send, series and replay: frames received, sent once, sent as a timed series by
// the service, and a dump's log sent again.
#include "protocol/payloads.h"
#include "protocol/payloads_can.h"
#include "tools/cardctl/can_frames.h"
#include "tools/cardctl/inventory.h"
#include "tools/cardctl/names.h"
#include "tools/cardctl/output.h"
#include "tools/cardctl/verbs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

using cardclient::Packet;
using nlohmann::json;

namespace cardctl {

namespace {

std::string can_error_state_name(uint8_t eflg) {
    switch (can_error_state_of(eflg)) {
    case CanErrorState::bus_off:
        return "bus-off";
    case CanErrorState::passive:
        return "error-passive";
    case CanErrorState::warning:
        return "error-warning";
    default:
        return "error-active";
    }
}

std::string can_name(int can) {
    return "CAN" + std::to_string(can);
}

// A request of `params` bytes after the device form, or after the index form.
std::vector<uint8_t> device_form(const Place& p, uint32_t params) {
    std::vector<uint8_t> out(kIpcDeviceFormParamsOffset + params);
    put_u32_le(out.data() + kIpcCardIndexOffset, static_cast<uint32_t>(p.card));
    out[kIpcChannelNumberOffset] = static_cast<uint8_t>(p.channel);
    out[kIpcDeviceSlotOffset] = static_cast<uint8_t>(p.slot);
    return out;
}
std::vector<uint8_t> index_form(int can, uint32_t params) {
    std::vector<uint8_t> out(kIpcCanIndexFormParamsOffset + params);
    out[kIpcCanNumberOffset] = static_cast<uint8_t>(can);
    return out;
}

// Sets the controller's transmit identifier for the frame: its mode, then the identifier
// encoded in that mode.
void set_transmit_id(Link& link, int can, const Frame& f) {
    constexpr size_t at = kIpcCanIndexFormParamsOffset;
    constexpr uint8_t kTransmit = 2; // bit 1 of `which`
    std::vector<uint8_t> mode = index_form(can, kCanSidModeSetSize);
    mode[at + kCanWhichOffset] = kTransmit;
    mode[at + kCanSidModeOffset] = f.extended ? 1 : 0;
    link.call(IPC_TYPE_SPI, IPC_CMD_SET_CAN_SID_MODE_BY_INDEX, mode,
              "setting the identifier mode of " + can_name(can));
    std::vector<uint8_t> sid = index_form(can, kCanSidSetSize);
    sid[at + kCanWhichOffset] = kTransmit;
    put_u32_le(sid.data() + at + kCanSidOffset, f.id);
    link.call(IPC_TYPE_SPI, IPC_CMD_SET_CAN_SID_BY_INDEX, sid,
              "setting the identifier of " + can_name(can));
}

void send_frame(Link& link, int can, const Frame& f) {
    set_transmit_id(link, can, f);
    constexpr size_t at = kIpcCanIndexFormParamsOffset;
    std::vector<uint8_t> send = index_form(can, kCanSendSize);
    send[at + kCanSendDlcOffset] = static_cast<uint8_t>(f.data.size() | (f.remote ? 0x40 : 0));
    std::copy(f.data.begin(), f.data.end(), send.begin() + at + kCanSendDataOffset);
    link.call(IPC_TYPE_SPI, IPC_CMD_SEND_CAN_DATA_BY_INDEX, send, "sending on " + can_name(can));
}

int cmd_can_send(const std::string& can_text, const std::string& frame_text) {
    int can = parse_can(can_text);
    Frame f = parse_frame(frame_text);
    Link link;
    find_can(read_inventory(link), can); // an unknown controller is not found, not refused
    send_frame(link, can, f);
    return EXIT_OK;
}

struct SeriesOptions {
    std::string can, frame;
    std::string count = "1";
    std::string interval = "100";
};

int cmd_can_series(const SeriesOptions& o, bool as_json) {
    int can = parse_can(o.can);
    Frame f = parse_frame(o.frame);
    long count = parse_number(o.count, "--count", 1, 0x7FFFFFFF);
    long interval = parse_number(o.interval, "--interval", 0, 0x7FFFFFFF);
    if (f.remote)
        throw Failure(EXIT_USAGE, "a series sends data frames");
    Link link;
    Place place = find_can(read_inventory(link), can);
    set_transmit_id(link, can, f);
    constexpr size_t at = kIpcDeviceFormParamsOffset;
    std::vector<uint8_t> series = device_form(place, kCanSendEnableSize);
    series[at + kCanSendEnableFlagOffset] = 1;
    put_u32_le(series.data() + at + kCanSendEnableTimesOffset, static_cast<uint32_t>(count));
    put_u32_le(series.data() + at + kCanSendEnableDelayOffset, static_cast<uint32_t>(interval));
    std::copy(f.data.begin(), f.data.end(), series.begin() + at + kCanSendEnableDataOffset);
    link.call(IPC_TYPE_SPI, IPC_CMD_CAN_SEND_DATA_ENABLE, series,
              "starting a series on " + can_name(can));
    uint32_t last = 0;
    follow(
        link,
        [&](const Packet& p) {
            return p.header.type == IPC_TYPE_SPI && p.header.cmd == IPC_CMD_CAN_SEND_DATA_FINISH &&
                   p.payload.size() >= kCanSendFinishSize &&
                   get_u32_le(p.payload.data() + kCanPacketCardIndexOffset) ==
                       uint32_t(place.card) &&
                   p.payload[kCanPacketChannelOffset] == place.channel &&
                   p.payload[kCanPacketDeviceSlotOffset] == place.slot;
        },
        [&](const Packet& p) {
            last = get_u32_le(p.payload.data() + kCanSendFinishCountOffset);
            if (as_json)
                print_json({{"time", seconds_now()}, {"can", can}, {"sent", last}});
            else
                std::printf("%s  %s  frame %u of %ld sent\n", wall_time_text(wall_us()).c_str(),
                            can_name(can).c_str(), last, count);
            std::fflush(stdout);
        },
        count, std::max(5000L, 4 * interval));
    // The series' flag is cleared, so that the next series starts its count from 1.
    series[kIpcDeviceFormParamsOffset] = 0;
    link.call(IPC_TYPE_SPI, IPC_CMD_CAN_SEND_DATA_ENABLE, series,
              "ending the series on " + can_name(can));
    if (last < static_cast<uint32_t>(count))
        throw Failure(EXIT_NOT_APPLIED, can_name(can) + " sent " + std::to_string(last) + " of " +
                                            std::to_string(count) + " frames");
    return EXIT_OK;
}

// A filter ID:MASK in hex: a frame passes when (id & MASK) == (ID & MASK).
struct Filter {
    uint32_t id = 0;
    uint32_t mask = 0;
};

Filter parse_filter(const std::string& text) {
    Filter f;
    if (text.empty())
        return f;
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        throw Failure(EXIT_USAGE, "a filter is ID:MASK in hex, not \"" + text + "\"");
    f.id = static_cast<uint32_t>(
        parse_number("0x" + text.substr(0, colon), "the filter's id", 0, 0x1FFFFFFF, true));
    f.mask = static_cast<uint32_t>(
        parse_number("0x" + text.substr(colon + 1), "the filter's mask", 0, 0x1FFFFFFF, true));
    return f;
}

struct DumpOptions {
    std::vector<std::string> cans;
    std::string filter;
    std::string count = "0";
    std::string idle = "0";
    std::string stamps;
    bool log = false;
};

int cmd_can_dump(const DumpOptions& o, bool as_json) {
    std::vector<int> wanted;
    for (const std::string& c : o.cans)
        wanted.push_back(parse_can(c));
    Filter filter = parse_filter(o.filter);
    long limit = parse_number(o.count, "-n", 0, 1L << 30);
    long idle = parse_number(o.idle, "-T", 0, 1L << 30);
    if (!o.stamps.empty() && (o.stamps.size() != 1 || !TimeStamps::valid(o.stamps[0])))
        throw Failure(EXIT_USAGE, "-t is a, A, d or z, not \"" + o.stamps + "\"");
    if (o.log && (as_json || !o.stamps.empty()))
        throw Failure(EXIT_USAGE,
                      "-L writes the log form, with its own time: not with --json or -t");
    TimeStamps stamps(o.stamps.empty() ? 'a' : o.stamps[0]);
    Link link;
    std::vector<Card> cards = read_inventory(link);
    if (wanted.empty())
        for (const Card& card : cards)
            for (const Channel& c : card.channels)
                for (const CanDevice& d : c.devices)
                    if (d.can_number)
                        wanted.push_back(d.can_number);
    std::map<std::tuple<int, int, int>, int> numbers;
    size_t width = 0;
    std::string names;
    for (int can : wanted) {
        Place p = find_can(cards, can);
        numbers[{p.card, p.channel, p.slot}] = can;
        width = std::max(width, can_name(can).size());
        names += " " + can_name(can);
        std::vector<uint8_t> enable = device_form(p, kCanFlagSize);
        enable[kIpcDeviceFormParamsOffset + kCanFlagOffset] = 1;
        link.call(IPC_TYPE_SPI, IPC_CMD_CAN_RECV_DATA_ENABLE, enable,
                  "enabling frames of " + can_name(can));
    }
    // A script starts its sender once it reads this line.
    std::fprintf(stderr, "listening on%s\n", names.c_str());
    std::fflush(stderr);
    // The controllers' error states, as the service last read them, looked at twice a
    // second: a change is told (and a first state that is not error-active).
    std::map<int, std::string> states;
    std::chrono::steady_clock::time_point next_look{};
    auto look_at_states = [&] {
        if (std::chrono::steady_clock::now() < next_look)
            return;
        next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        for (int can : wanted) {
            std::optional<Packet> p = link.client().request(
                IPC_TYPE_SPI, IPC_CMD_GET_CAN_ALL_BY_INDEX, {static_cast<uint8_t>(can)}, 1000);
            if (!p || p->header.result != 1 || p->payload.size() < kCanAllSize)
                continue;
            uint8_t eflg = p->payload[kCanAllEflgOffset];
            std::string state = can_error_state_name(eflg);
            auto known = states.find(can);
            if (known == states.end() ? state == "error-active" : known->second == state) {
                states[can] = state;
                continue;
            }
            states[can] = state;
            int tec = p->payload[kCanAllTecOffset], rec = p->payload[kCanAllRecOffset];
            if (as_json) {
                print_json({{"time", static_cast<double>(wall_us()) / 1e6},
                            {"can", can},
                            {"state", state},
                            {"tec", tec},
                            {"rec", rec}});
                std::fflush(stdout);
            } else {
                std::fprintf(stderr, "%s %s (TEC %d, REC %d)\n", can_name(can).c_str(),
                             state.c_str(), tec, rec);
                std::fflush(stderr);
            }
        }
    };
    auto place_of = [](const Packet& p) {
        return std::tuple<int, int, int>{
            static_cast<int>(get_u32_le(p.payload.data() + kCanPacketCardIndexOffset)),
            p.payload[kCanPacketChannelOffset], p.payload[kCanPacketDeviceSlotOffset]};
    };
    follow(
        link,
        [&](const Packet& p) {
            if (p.header.type != IPC_TYPE_SPI || p.header.cmd != IPC_CMD_CAN_RECV_DATA ||
                p.payload.size() < kCanRecvDataSize)
                return false;
            uint32_t id = get_u32_le(p.payload.data() + kCanRecvDataIdOffset);
            return numbers.count(place_of(p)) && (id & filter.mask) == (filter.id & filter.mask);
        },
        [&](const Packet& p) {
            Received f;
            f.time_us = wall_us();
            int can = numbers[place_of(p)];
            f.can = can_name(can);
            f.id = get_u32_le(p.payload.data() + kCanRecvDataIdOffset);
            int length = std::min<int>(p.payload[kCanRecvDataLengthOffset], kCanDataBytes);
            auto data = p.payload.begin() + kCanRecvDataDataOffset;
            f.data.assign(data, data + length);
            if (as_json) {
                auto [card, channel, slot] = place_of(p);
                // What the packet cannot tell is null: an identifier at or below 0x7FF
                // may be extended, a frame without data may be a remote request.
                print_json({{"time", static_cast<double>(f.time_us) / 1e6},
                            {"card", card},
                            {"channel", channel},
                            {"slot", slot},
                            {"can", can},
                            {"id", f.id},
                            {"extended", f.id > 0x7FF ? json(true) : json(nullptr)},
                            {"remote", f.data.empty() ? json(nullptr) : json(false)},
                            {"length", f.data.size()},
                            {"data", f.data}});
            } else if (o.log) {
                std::printf("%s\n", log_line(f).c_str());
            } else {
                std::string stamp = o.stamps.empty() ? "" : stamps.next(f.time_us);
                std::printf("%s%s\n", stamp.c_str(), dump_line(f, width).c_str());
            }
            std::fflush(stdout);
        },
        limit, idle, look_at_states);
    return EXIT_OK;
}

struct ReplayOptions {
    std::string file;
    std::vector<std::string> assignments;
    bool no_wait = false;
};

int cmd_can_replay(const ReplayOptions& o) {
    // SEND=LOGGED: frames logged on LOGGED go out on SEND; with none, each on its own.
    std::map<std::string, int> send_on;
    for (const std::string& a : o.assignments) {
        size_t eq = a.find('=');
        if (eq == std::string::npos)
            throw Failure(EXIT_USAGE,
                          "an assignment is SEND=LOGGED (CAN1=CAN2), not \"" + a + "\"");
        int send = parse_can(a.substr(0, eq));
        send_on[can_name(parse_can(a.substr(eq + 1)))] = send;
    }
    std::ifstream in(o.file);
    if (!in)
        throw Failure(EXIT_FILE, "cannot read " + o.file);
    std::vector<std::pair<int, LogEntry>> frames;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        LogEntry e = parse_log_line(line, o.file + ":" + std::to_string(number));
        int can = 0;
        if (o.assignments.empty())
            can = parse_can(e.can);
        else if (auto it = send_on.find(e.can); it != send_on.end())
            can = it->second;
        if (can)
            frames.emplace_back(can, e);
    }
    Link link;
    std::vector<Card> cards = read_inventory(link);
    for (const auto& [can, e] : frames)
        find_can(cards, can);
    // Each frame leaves as long after the first as it was logged after the first.
    auto start = std::chrono::steady_clock::now();
    for (const auto& [can, e] : frames) {
        if (!o.no_wait)
            std::this_thread::sleep_until(
                start + std::chrono::microseconds(e.time_us - frames[0].second.time_us));
        send_frame(link, can, e.frame);
    }
    return EXIT_OK;
}

} // namespace

void add_can_frame_verbs(CLI::App& can, Verbs& verbs) {
    auto dump = std::make_shared<DumpOptions>();
    CLI::App* d = verbs.add(
        can, "dump",
        "usage: cardctl [--json] can dump [CAN...] [--filter ID:MASK] [-n COUNT] [-T MS]\n"
        "                                 [-t a|A|d|z] [-L]\n"
        "Prints the frames the controllers receive (all of them when none is named), one a\n"
        "line:\n"
        "    CAN2  123   [4]  DE AD BE EF\n"
        "with 3 hex digits for a standard identifier and 8 for an extended one. -t puts a\n"
        "time stamp before each: a absolute, A absolute with the date, d since the frame\n"
        "before, z since the first. -L prints the log form that can send and can replay read\n"
        "back: (1700000000.123456) CAN2 123#DEADBEEF. --filter passes frames whose\n"
        "identifier matches ID in the bits of MASK (hex). -n ends after COUNT frames, -T\n"
        "after MS milliseconds without one. Standard error says \"listening on CAN2\" once\n"
        "the frames are enabled.\n"
        "The service's report of a frame has no extended or remote flag: an identifier\n"
        "above 0x7FF is extended, one at or below it is printed as a standard identifier\n"
        "and may have been an extended one; a frame without data ([0], CAN2 123#) may have\n"
        "been a remote request. --json gives \"extended\" and \"remote\" as null where the\n"
        "report cannot tell.\n"
        "A controller's error state (error-warning, error-passive, bus-off, and error-active\n"
        "again), as the service last read it, is told when it changes, on standard error as\n"
        "\"CAN2 bus-off (TEC 255, REC 0)\" (with --json on standard output, with \"state\").\n",
        [dump, &verbs] { return cmd_can_dump(*dump, verbs.json); });
    d->add_option("CAN", dump->cans);
    d->add_option("--filter", dump->filter);
    d->add_option("-n", dump->count);
    d->add_option("-T", dump->idle);
    d->add_option("-t", dump->stamps);
    d->add_flag("-L", dump->log);

    auto send = std::make_shared<std::pair<std::string, std::string>>();
    CLI::App* s = verbs.add(
        can, "send",
        "usage: cardctl can send CAN ID#DATA\n"
        "Sends one frame from controller CAN (1, CAN2...). ID is 3 hex digits (standard) or 8\n"
        "(extended); DATA is up to 8 bytes in hex, dots allowed (123#DE.AD.BE.EF); ID#R sends\n"
        "a remote frame. The frame is written as can dump -L writes it. A frame no other node\n"
        "acknowledged is withdrawn and the send exits with 4.\n",
        [send] { return cmd_can_send(send->first, send->second); });
    s->add_option("CAN", send->first)->required();
    s->add_option("ID#DATA", send->second)->required();

    auto series = std::make_shared<SeriesOptions>();
    CLI::App* se = verbs.add(
        can, "series",
        "usage: cardctl [--json] can series CAN ID#DATA [--count N] [--interval MS]\n"
        "Has the service send N frames (1) every MS milliseconds (100) and prints each one\n"
        "the controller sent.\n",
        [series, &verbs] { return cmd_can_series(*series, verbs.json); });
    se->add_option("CAN", series->can)->required();
    se->add_option("ID#DATA", series->frame)->required();
    se->add_option("--count", series->count);
    se->add_option("--interval", series->interval);

    auto replay = std::make_shared<ReplayOptions>();
    CLI::App* r = verbs.add(
        can, "replay",
        "usage: cardctl can replay FILE [SEND=LOGGED...] [--no-wait]\n"
        "Sends again the frames of a log that can dump -L wrote, each on the controller it\n"
        "was logged on, as far apart in time as they were logged (--no-wait: one after the\n"
        "other). SEND=LOGGED (CAN1=CAN2) sends the frames logged on LOGGED from SEND; with\n"
        "assignments, frames of controllers not assigned are left out. An identifier of 3\n"
        "digits is sent as a standard one and ID# as a data frame without data: the log\n"
        "keeps what the dump could tell.\n",
        [replay] { return cmd_can_replay(*replay); });
    r->add_option("FILE", replay->file)->required();
    r->add_option("SEND=LOGGED", replay->assignments);
    r->add_flag("--no-wait", replay->no_wait);
}

} // namespace cardctl
