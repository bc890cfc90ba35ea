/*
 * Reads the cards from the service and decodes its binary replies into a tree of cards, channels,
 * banks and CAN devices. read_inventory asks for the number of cards, then for each card and each
 * of its channels, and passes the channel replies to decode_channel. The find functions search the
 * finished tree for a service-wide number and send nothing, so their answers are as old as the
 * inventory they are given.
 */
#include "tools/cardctl/inventory.h"

namespace cardctl {

namespace {

// The type byte chooses the layout, and each layout is read only when the reply is long enough for
// it. Otherwise the channel keeps its number and type, with no banks, devices or COM port.
Channel decode_channel(int number, const std::vector<uint8_t>& p) {
    Channel c;
    c.number = number;
    c.type = p.size() > 1 ? p[1] : 0;
    if (c.type == 1 && p.size() >= 16) {
        c.com_number = p[3];
    } else if (c.type == 2 && p.size() >= 1160) {
        // The limit of 32 matches the size checked above: 8 + 32 * 36 = 1160 bytes. Bank 2, for
        // example, starts at 8 + 72 = 80.
        int bank_count = p[5] < 32 ? p[5] : 32;
        for (int b = 0; b < bank_count; ++b) {
            const uint8_t* r = p.data() + 8 + 36 * b;
            Bank bank;
            bank.number = b;
            bank.type = r[1];
            // A record has 4 bytes before its line numbers, so 32 of them fill its 36 bytes
            // exactly.
            int count = r[0] < 32 ? r[0] : 32;
            for (int k = 0; k < count; ++k)
                bank.io_numbers.push_back(r[4 + k]);
            c.banks.push_back(bank);
        }
    } else if (c.type == 3 && p.size() >= 204) {
        // Here too the limit fits the checked size: 12 + 16 * 12 = 204 bytes.
        int device_count = p[5] < 16 ? p[5] : 16;
        for (int d = 0; d < device_count; ++d) {
            const uint8_t* r = p.data() + 12 + 12 * d;
            CanDevice dev;
            dev.slot = d;
            dev.can_number = r[3];
            const char* name = reinterpret_cast<const char*>(r + 4);
            // A name that fills its 8 bytes has no terminating null, so the length is bounded as
            // well.
            size_t length = 0;
            while (length < 8 && name[length])
                ++length;
            dev.name.assign(name, length);
            c.devices.push_back(dev);
        }
    }
    return c;
}

} // namespace

std::vector<Card> read_inventory(Link& link) {
    cardclient::Packet amount = link.call(IPC_TYPE_INFORMATION, IPC_CMD_GET_PC_CARD_AMOUNT, {},
                                          "reading the number of cards");
    int count =
        amount.payload.size() >= 4 ? static_cast<int>(get_u32_le(amount.payload.data())) : 0;
    std::vector<Card> cards;
    // Indexes may have gaps. With a count of 2 and cards at 1 and 3, index 2 is passed over and
    // the loop ends after 3.
    for (int index = 1; index <= 255 && static_cast<int>(cards.size()) < count; ++index) {
        std::vector<uint8_t> request;
        put_u32(request, static_cast<uint32_t>(index));
        // Asks the client directly because Link::call would throw on a refusal, which here only
        // means trying the next index. A missing reply still ends the reading.
        std::optional<cardclient::Packet> info =
            link.client().request(IPC_TYPE_INFORMATION, IPC_CMD_GET_CARD_INFO, request, 3000);
        if (!info)
            throw Failure(EXIT_NO_REPLY,
                          "reading card " + std::to_string(index) + ": no reply within 3000 ms");
        if (info->header.result != 1 || info->payload.size() < 148)
            continue;
        const std::vector<uint8_t>& p = info->payload;
        Card card;
        card.index = p[0];
        card.id0 = p[1];
        card.id1 = p[2];
        card.channel_count = p[3];
        size_t length = 0;
        while (length < 16 && p[4 + length])
            ++length;
        card.info.assign(reinterpret_cast<const char*>(p.data() + 4), length);
        for (int j = 0; j < card.channel_count && j < 64; ++j) {
            // The request is the card's index in four bytes and then the channel: card 2, channel
            // 5 is 02 00 00 00 05.
            std::vector<uint8_t> ch = request;
            ch.push_back(static_cast<uint8_t>(j));
            cardclient::Packet reply = link.call(IPC_TYPE_INFORMATION, IPC_CMD_GET_CHANNEL_INFO, ch,
                                                 "reading channel " + std::to_string(j) +
                                                     " of card " + std::to_string(index));
            // An empty reply leaves the channel out, so a position in the list need not equal the
            // channel's number.
            if (!reply.payload.empty())
                card.channels.push_back(decode_channel(j, reply.payload));
        }
        cards.push_back(card);
    }
    return cards;
}

Place find_can(const std::vector<Card>& cards, int can_number) {
    // Slots without a controller have the number 0, so a search for 0 must not match them. The
    // first match wins.
    for (const Card& card : cards)
        for (const Channel& c : card.channels)
            for (const CanDevice& d : c.devices)
                if (can_number > 0 && d.can_number == can_number)
                    return {card.index, c.number, d.slot};
    throw Failure(EXIT_NOT_FOUND, "no CAN controller has the number " + std::to_string(can_number));
}

Place find_com(const std::vector<Card>& cards, int com_number) {
    // The type is tested too, because com_number stays 0 on channels that are not a UART. A port
    // has no slot, so that field is 0.
    for (const Card& card : cards)
        for (const Channel& c : card.channels)
            if (c.type == 1 && com_number > 0 && c.com_number == com_number)
                return {card.index, c.number, 0};
    throw Failure(EXIT_NOT_FOUND, "no port of the cards is COM" + std::to_string(com_number));
}

const char* channel_type_name(int type) {
    static const char* const names[] = {"config", "uart", "dio", "spi"};
    return type >= 0 && type < 4 ? names[type] : "unknown";
}

const char* bank_type_name(int type) {
    static const char* const names[] = {"?", "di", "do", "dio"};
    return type >= 1 && type <= 3 ? names[type] : "?";
}

} // namespace cardctl
