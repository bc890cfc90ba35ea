// cards and status: what the service found and how it is.
#include "protocol/payloads_info.h"
#include "tools/cardctl/inventory.h"
#include "tools/cardctl/names.h"
#include "tools/cardctl/output.h"
#include "tools/cardctl/verbs.h"

#include <cstdio>
#include <iostream>
#include <optional>

using nlohmann::json;

namespace cardctl {

namespace {

int cmd_cards(bool as_json) {
    Link link;
    std::vector<Card> cards = read_inventory(link);
    if (as_json) {
        json out = json::array();
        for (const Card& card : cards) {
            json jc = {{"card", card.index},
                       {"id0", card.id0},
                       {"id1", card.id1},
                       {"info", card.info},
                       {"channel_count", card.channel_count},
                       {"channels", json::array()}};
            for (const Channel& c : card.channels) {
                json ch = {{"channel", c.number}, {"type", channel_type_name(c.type)}};
                if (c.type == CHANNEL_UART)
                    ch["com"] = c.com_number;
                for (const Bank& b : c.banks)
                    ch["banks"].push_back({{"bank", b.number},
                                           {"type", bank_type_name(b.type)},
                                           {"lines", b.io_numbers}});
                for (const CanDevice& d : c.devices)
                    ch["devices"].push_back(
                        {{"slot", d.slot}, {"can", d.can_number}, {"name", d.name}});
                jc["channels"].push_back(ch);
            }
            out.push_back(jc);
        }
        print_json(out);
        return EXIT_OK;
    }
    if (cards.empty())
        std::cout << "no cards\n";
    for (const Card& card : cards) {
        std::printf("card %d  %s  (id %02x:%02x, %d channels)\n", card.index, card.info.c_str(),
                    card.id0, card.id1, card.channel_count);
        for (const Channel& c : card.channels) {
            std::string detail;
            if (c.type == CHANNEL_UART)
                detail = "COM" + std::to_string(c.com_number);
            for (const Bank& b : c.banks)
                detail += (detail.empty() ? "" : "  ") + std::string("bank ") +
                          std::to_string(b.number) + " " + bank_type_name(b.type) + ": " +
                          number_list(upper(bank_type_name(b.type)), b.io_numbers);
            for (const CanDevice& d : c.devices)
                detail += (detail.empty() ? "" : "  ") + std::string("slot ") +
                          std::to_string(d.slot) + ": " +
                          (d.can_number ? "CAN" + std::to_string(d.can_number) : "-") + " " +
                          d.name;
            std::printf("  %d/%-3d %-7s %s\n", card.index, c.number, channel_type_name(c.type),
                        detail.c_str());
        }
    }
    return EXIT_OK;
}

// The service's own codes for a start-up that failed; a client gets their low byte.
std::string start_error_words(int code) {
    switch (code) {
    case -200:
        return "it could not make its driver object";
    case -201:
        return "it could not make its IPC object";
    }
    return "an unknown start-up error";
}

// Why a running service took no connection: no pipe at all (its start-up has not made them,
// or failed before), or the reason the connection failed.
std::string why_unanswered(const Failure& failure) {
    if (!WaitNamedPipeW(kIpcSendPipeName, 1) && GetLastError() == ERROR_FILE_NOT_FOUND)
        return "it has no pipe for clients";
    return failure.what();
}

int cmd_status(bool as_json) {
    DWORD state = service_state();
    json out = {{"root", root_folder()}, {"service", state_name(state)}};
    int rc = EXIT_OK;
    std::string complaint;
    std::optional<Link> link;
    if (state == SERVICE_RUNNING) {
        try {
            link.emplace();
        } catch (const Failure& f) {
            out["answers"] = false;
            out["unanswered"] = why_unanswered(f);
            rc = f.code;
            complaint =
                "the service runs but does not answer: " + out["unanswered"].get<std::string>();
        }
    } else {
        rc = EXIT_NO_SERVICE;
    }
    if (link) {
        out["answers"] = true;
        auto text = [](const cardclient::Packet& p) {
            return std::string(p.payload.begin(), p.payload.end());
        };
        std::optional<cardclient::Packet> started =
            link->client().request(IPC_TYPE_INFORMATION, IPC_CMD_GET_SERVICE_STATE, {}, 2000);
        if (!started)
            throw Failure(EXIT_NO_REPLY, "reading the service's start-up state: no reply");
        out["started"] = started->header.result == 1;
        // A payload of 0 is a start-up still under way; any other byte is the low byte of
        // the failed start-up's code, all of which lie between -255 and -1.
        if (started->header.result != 1 && started->payload.size() > kServiceStateOffset &&
            started->payload[kServiceStateOffset] != 0)
            out["start_error"] = static_cast<int>(started->payload[kServiceStateOffset]) - 256;
        out["service_version"] = text(link->call(IPC_TYPE_INFORMATION, IPC_CMD_GET_SERVICE_VERSION,
                                                 {}, "reading the service's version"));
        std::string why;
        std::optional<std::string> driver = link->driver_version(&why);
        out["driver_version"] = driver.value_or("");
        if (!driver) {
            out["driver_error"] = why;
            rc = EXIT_REFUSED;
            complaint = "the service runs but cannot reach the card's driver";
        }
        if (out.contains("start_error")) {
            int code = out["start_error"].get<int>();
            rc = EXIT_REFUSED;
            complaint = "the service runs but its start-up failed with " + std::to_string(code) +
                        ": " + start_error_words(code);
        }
        cardclient::Packet amount = link->call(IPC_TYPE_INFORMATION, IPC_CMD_GET_PC_CARD_AMOUNT, {},
                                               "reading the number of cards");
        out["cards"] = amount.payload.size() >= kCardAmountReplySize
                           ? get_u32_le(amount.payload.data() + kCardAmountOffset)
                           : 0;
    }
    if (as_json) {
        print_json(out);
    } else {
        std::printf("machine root    %s\n", out["root"].get<std::string>().c_str());
        std::printf("service         %s\n", out["service"].get<std::string>().c_str());
        if (state != SERVICE_RUNNING) {
            std::printf("start it with:  cardsvc start (after cardsvc install)\n");
        } else if (!link) {
            std::printf("answers         no (%s)\n", out["unanswered"].get<std::string>().c_str());
        } else {
            std::string started = out["started"].get<bool>() ? "yes" : "not yet";
            if (out.contains("start_error")) {
                int code = out["start_error"].get<int>();
                started = "no, failed with " + std::to_string(code) + " (" +
                          start_error_words(code) + ")";
            }
            std::printf("started         %s\n", started.c_str());
            std::printf("service version %s\n", out["service_version"].get<std::string>().c_str());
            std::string driver = out["driver_version"].get<std::string>();
            if (driver.empty())
                std::printf("driver version  (unreachable: %s)\n",
                            out["driver_error"].get<std::string>().c_str());
            else
                std::printf("driver version  %s\n", driver.c_str());
            std::printf("cards           %u\n", out["cards"].get<unsigned>());
        }
    }
    if (!complaint.empty())
        std::fprintf(stderr, "cardctl: %s\n", complaint.c_str());
    return rc;
}

} // namespace

void add_info_verbs(CLI::App& app, Verbs& verbs) {
    verbs.add(app, "cards",
              "usage: cardctl [--json] cards\n"
              "Lists every card the service found: its index, description and channels as\n"
              "CARD/CHANNEL, with the service-wide numbers of the channel's lines (DI, DO, DIO),\n"
              "CAN controllers (CAN1...) and COM ports.\n",
              [&verbs] { return cmd_cards(verbs.json); });
    verbs.add(app, "status",
              "usage: cardctl [--json] status\n"
              "The machine root, the service's state in the service manager and, while it runs,\n"
              "whether its start-up has finished, its and the driver's versions and the number\n"
              "of cards. Exits with 3 when the service is not running or does not answer, 4 when\n"
              "its start-up failed or it cannot reach the card's driver.\n",
              [&verbs] { return cmd_status(verbs.json); });
}

} // namespace cardctl
