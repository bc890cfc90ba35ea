// firmware update: a firmware file programmed into a card, with the service's progress.
#include "tools/cardctl/link.h"
#include "tools/cardctl/names.h"
#include "tools/cardctl/output.h"
#include "tools/cardctl/verbs.h"
#include "tools/cardctl/wire_codes.h"

#include <cstdio>
#include <filesystem>
#include <memory>

using cardclient::Packet;

namespace cardctl {

namespace {

// The path as the service opens it: a Linux path through the Z: drive.
std::string service_path(const std::filesystem::path& file) {
    std::string p = std::filesystem::absolute(file).lexically_normal().string();
    for (char& c : p)
        if (c == '/')
            c = '\\';
    return "Z:" + p;
}

// The progress as a bar redrawn in place on a terminal, a line per tenth on a pipe or a
// file (a log keeps every line), and JSON lines on standard output with --json.
class Progress {
  public:
    explicit Progress(bool as_json)
        : json_(as_json), terminal_(!as_json && _isatty(_fileno(stderr))) {}
    void tenths(int value) {
        if (json_) {
            print_json({{"progress", value * 10}});
        } else if (terminal_) {
            std::string bar(static_cast<size_t>(value) * 3, '#');
            bar.resize(30, '.');
            std::fprintf(stderr, "\r[%s] %3d%%", bar.c_str(), value * 10);
            drawn_ = true;
        } else if (value > 0) {
            std::fprintf(stderr, "firmware: %d%%\n", value * 10);
        }
        std::fflush(stderr);
    }
    void end() {
        if (drawn_)
            std::fprintf(stderr, "\n");
    }

  private:
    bool json_;
    bool terminal_;
    bool drawn_ = false;
};

int cmd_firmware_update(const std::string& file_text, const std::string& card_text, bool as_json) {
    std::filesystem::path file = file_text;
    std::error_code ec;
    uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec)
        throw Failure(EXIT_FILE, "cannot read " + file.string() + ": " + ec.message());
    if (size < 128 + 256 || (size - 128) % 256)
        throw Failure(EXIT_FILE, file.string() +
                                     " is not a firmware file: a 128-byte header and an image "
                                     "of whole 256-byte pages");
    int card = static_cast<int>(parse_number(card_text, "--card", 1, 255));
    std::string path = service_path(file);
    std::vector<uint8_t> p;
    put_u32(p, static_cast<uint32_t>(card));
    put_u32(p, static_cast<uint32_t>(size - 128));
    put_u32(p, static_cast<uint32_t>(path.size()));
    p.insert(p.end(), path.begin(), path.end());
    Link link;
    link.client().send_request(IPC_TYPE_INFORMATION, IPC_CMD_CARD_FIRMWARE_UPDATE, p);
    // Progress 0 when programming starts, 1 to 10 for each tenth, 11 with the outcome. A
    // tenth of the largest image takes a few seconds at the flash's page time.
    Progress progress(as_json);
    for (;;) {
        std::optional<Packet> r = link.client().wait_packet(
            [](const Packet& q) {
                return q.header.type == IPC_TYPE_INFORMATION &&
                       q.header.cmd == IPC_CMD_CARD_FIRMWARE_UPDATE && q.payload.size() == 1;
            },
            60000);
        if (!r)
            throw Failure(EXIT_NO_REPLY, "updating the firmware: no progress for 60 s");
        int value = r->payload[0];
        if (value != 11) {
            progress.tenths(value);
            continue;
        }
        progress.end();
        if (r->header.result != 1)
            throw Failure(EXIT_REFUSED,
                          "updating the firmware of card " + std::to_string(card) + " with " +
                              std::to_string(size - 128) + " image bytes from " + path +
                              ": refused with 0x" + hex(r->header.error_code, 2) + ", " +
                              wire_meaning(IPC_TYPE_INFORMATION, IPC_CMD_CARD_FIRMWARE_UPDATE,
                                           r->header.error_code));
        if (as_json)
            print_json({{"card", card}, {"bytes", size - 128}, {"result", "ok"}});
        else
            std::printf("card %d: %ju bytes programmed\n", card, size - 128);
        return EXIT_OK;
    }
}

} // namespace

void add_firmware_verbs(CLI::App& firmware, Verbs& verbs) {
    auto o = std::make_shared<std::pair<std::string, std::string>>("", "1");
    CLI::App* u = verbs.add(
        firmware, "update",
        "usage: cardctl [--json] firmware update FILE [--card N]\n"
        "Programs the firmware file (a 128-byte header, then the image) into card N (1). The\n"
        "progress the service reports is a bar on a terminal, a line per 10 % on standard\n"
        "error otherwise, and with --json a JSON line per 10 % ({\"progress\":10}) before the\n"
        "outcome.\n",
        [o, &verbs] { return cmd_firmware_update(o->first, o->second, verbs.json); });
    u->add_option("FILE", o->first)->required();
    u->add_option("--card", o->second);
}

} // namespace cardctl
