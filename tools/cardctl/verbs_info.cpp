// cards and status: what the service found and how it is.
#include "tools/cardctl/inventory.h"
#include "tools/cardctl/names.h"
#include "tools/cardctl/output.h"
#include "tools/cardctl/verbs.h"

#include <cstdio>
#include <iostream>

using nlohmann::json;

namespace cardctl {

namespace {

// An empty inventory is a success in both forms: JSON gives an empty array, text gives "no cards",
// and the exit code is EXIT_OK either way. The "card" or "com" numbers come straight from the same
// vector, so the two forms cannot disagree about a card.
int cmd_cards(bool as_json) {
    Link link;
    std::vector<Card> cards = read_inventory(link);
    if (as_json) {
        json out = json::array();
        for (const Card& card : cards) {
            // "channels" is set to an empty array here, so a card without channels still has the
            // key.
            json jc = {{"card", card.index},
                       {"id0", card.id0},
                       {"id1", card.id1},
                       {"info", card.info},
                       {"channel_count", card.channel_count},
                       {"channels", json::array()}};
            for (const Channel& c : card.channels) {
                json ch = {{"channel", c.number}, {"type", channel_type_name(c.type)}};
                // "com" is present only for channels of type 1, and a reader of the JSON has to
                // test for it.
                if (c.type == 1)
                    ch["com"] = c.com_number;
                // The first push_back turns the missing "banks" value into an array. A channel
                // without banks therefore has no "banks" key at all, and the same goes for
                // "devices" below.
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
            if (c.type == 1)
                detail = "COM" + std::to_string(c.com_number);
            // Two spaces separate the parts, and only when something already stands in detail, so
            // the first part gets no leading gap.
            for (const Bank& b : c.banks)
                detail += (detail.empty() ? "" : "  ") + std::string("bank ") +
                          std::to_string(b.number) + " " + bank_type_name(b.type) + ": " +
                          number_list(upper(bank_type_name(b.type)), b.io_numbers);
            // A can_number of 0 means no CAN number and prints as "-": slot 0 with number 1 gives
            // "slot 0: CAN1 name", with number 0 "slot 0: - name". The JSON form passes the 0 on
            // as it is.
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

// Everything learned goes into out first, and the text form is printed from those same keys. A key
// added or renamed in the first half must be followed in the second.
int cmd_status(bool as_json) {
    DWORD state = service_state();
    json out = {{"root", root_folder()}, {"service", state_name(state)}};
    int rc = EXIT_OK;
    if (state == SERVICE_RUNNING) {
        // The link is made only in this branch, so a stopped service is reported with
        // EXIT_NO_SERVICE and no request is sent.
        Link link;
        auto text = [](const cardclient::Packet& p) {
            return std::string(p.payload.begin(), p.payload.end());
        };
        // This request keeps the raw reply, because a result other than 1 is an answer here ("not
        // yet") and not a reason to give up. Only a missing reply ends the verb.
        std::optional<cardclient::Packet> started =
            link.client().request(IPC_TYPE_INFORMATION, IPC_CMD_GET_SERVICE_STATE, {}, 2000);
        if (!started)
            throw Failure(EXIT_NO_REPLY, "reading the service's start-up state: no reply");
        out["started"] = started->header.result == 1;
        // The first payload byte is taken as the error only when the result is not 1. With an
        // empty payload the key is left out and the text form prints a bare "not yet".
        if (started->header.result != 1 && !started->payload.empty())
            out["start_error"] = started->payload[0];
        out["service_version"] = text(link.call(IPC_TYPE_INFORMATION, IPC_CMD_GET_SERVICE_VERSION,
                                                {}, "reading the service's version"));
        std::string why;
        std::optional<std::string> driver = link.driver_version(&why);
        out["driver_version"] = driver.value_or("");
        if (!driver) {
            out["driver_error"] = why;
            // Only the exit code changes: the card count below is still asked for and the full
            // report still printed.
            rc = EXIT_REFUSED;
        }
        cardclient::Packet amount = link.call(IPC_TYPE_INFORMATION, IPC_CMD_GET_PC_CARD_AMOUNT, {},
                                              "reading the number of cards");
        // A payload under four bytes cannot hold the count and is reported as 0 cards.
        out["cards"] = amount.payload.size() >= 4 ? get_u32_le(amount.payload.data()) : 0;
    } else {
        rc = EXIT_NO_SERVICE;
    }
    if (as_json) {
        print_json(out);
    } else {
        std::printf("machine root    %s\n", out["root"].get<std::string>().c_str());
        std::printf("service         %s\n", out["service"].get<std::string>().c_str());
        // Tests the state read at the start, not a fresh one, so this branch runs exactly when the
        // keys it reads were filled in.
        if (state == SERVICE_RUNNING) {
            std::string started = out["started"].get<bool>() ? "yes" : "not yet";
            if (out.contains("start_error"))
                started += " (error " + std::to_string(out["start_error"].get<int>()) + ")";
            std::printf("started         %s\n", started.c_str());
            std::printf("service version %s\n", out["service_version"].get<std::string>().c_str());
            std::string driver = out["driver_version"].get<std::string>();
            if (driver.empty())
                std::printf("driver version  (unreachable: %s)\n",
                            out["driver_error"].get<std::string>().c_str());
            else
                std::printf("driver version  %s\n", driver.c_str());
            std::printf("cards           %u\n", out["cards"].get<unsigned>());
        } else {
            std::printf("start it with:  cardsvc start (after cardsvc install)\n");
        }
    }
    // Goes to stderr in both forms, which keeps this sentence out of the JSON on stdout.
    if (rc == EXIT_REFUSED)
        std::fprintf(stderr, "cardctl: the service runs but cannot reach the card's driver\n");
    return rc;
}

} // namespace

// The callbacks hold verbs by reference and read verbs.json when the verb runs, after --json has
// been parsed. The Verbs object must therefore outlive them.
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
              "of cards. Exits with 3 when the service is not running, 4 when it cannot reach\n"
              "the card's driver.\n",
              [&verbs] { return cmd_status(verbs.json); });
}

} // namespace cardctl
