#include "tools/cardctl/inventory.h"

#include "protocol/payloads.h"
#include "protocol/payloads_info.h"

#include <algorithm>

namespace cardctl {

namespace {

// A name of at most `size` 8-bit characters, ended by a zero where it is shorter.
std::string fixed_text(const uint8_t* at, size_t size) {
    size_t length = 0;
    while (length < size && at[length])
        ++length;
    return std::string(reinterpret_cast<const char*>(at), length);
}

Channel decode_channel(int number, const std::vector<uint8_t>& p) {
    Channel c;
    c.number = number;
    c.type = p.size() > kChannelInfoTypeOffset ? p[kChannelInfoTypeOffset] : 0;
    if (c.type == CHANNEL_UART && p.size() >= kChannelInfoUartSize) {
        c.com_number = p[kChannelInfoUartComNumberOffset];
    } else if (c.type == CHANNEL_DIO && p.size() >= kChannelInfoDioSize) {
        size_t bank_count =
            std::min<size_t>(p[kChannelInfoDioBankCountOffset], kChannelInfoDioBankRecords);
        for (size_t b = 0; b < bank_count; ++b) {
            const uint8_t* r =
                p.data() + kChannelInfoDioBanksOffset + kChannelInfoDioBankRecordSize * b;
            Bank bank;
            bank.number = static_cast<int>(b);
            bank.type = r[kDioBankRecordTypeOffset];
            size_t count =
                std::min<size_t>(r[kDioBankRecordIoCountOffset], kDioBankRecordIoNumbers);
            for (size_t k = 0; k < count; ++k)
                bank.io_numbers.push_back(r[kDioBankRecordIoNumbersOffset + k]);
            c.banks.push_back(bank);
        }
    } else if (c.type == CHANNEL_SPI && p.size() >= kChannelInfoSpiSize) {
        size_t device_count =
            std::min<size_t>(p[kChannelInfoSpiDeviceCountOffset], kChannelInfoSpiDeviceRecords);
        for (size_t d = 0; d < device_count; ++d) {
            const uint8_t* r =
                p.data() + kChannelInfoSpiDevicesOffset + kChannelInfoSpiDeviceRecordSize * d;
            CanDevice dev;
            dev.slot = static_cast<int>(d);
            dev.can_number = r[kSpiDeviceRecordCanNumberOffset];
            dev.name = fixed_text(r + kSpiDeviceRecordNameOffset, kSpiDeviceRecordNameSize);
            c.devices.push_back(dev);
        }
    }
    return c;
}

} // namespace

std::vector<Card> read_inventory(Link& link) {
    cardclient::Packet amount = link.call(IPC_TYPE_INFORMATION, IPC_CMD_GET_PC_CARD_AMOUNT, {},
                                          "reading the number of cards");
    int count = amount.payload.size() >= kCardAmountReplySize
                    ? static_cast<int>(get_u32_le(amount.payload.data() + kCardAmountOffset))
                    : 0;
    std::vector<Card> cards;
    for (int index = 1; index <= 255 && static_cast<int>(cards.size()) < count; ++index) {
        std::vector<uint8_t> request(kIpcCardIndexSize);
        put_u32_le(request.data() + kIpcCardIndexOffset, static_cast<uint32_t>(index));
        std::optional<cardclient::Packet> info =
            link.client().request(IPC_TYPE_INFORMATION, IPC_CMD_GET_CARD_INFO, request, 3000);
        if (!info)
            throw Failure(EXIT_NO_REPLY,
                          "reading card " + std::to_string(index) + ": no reply within 3000 ms");
        if (info->header.result != 1 || info->payload.size() < kCardInfoReplySize)
            continue;
        const std::vector<uint8_t>& p = info->payload;
        Card card;
        card.index = p[kCardInfoIndexOffset];
        card.id0 = p[kCardInfoDibId0Offset];
        card.id1 = p[kCardInfoDibId1Offset];
        card.channel_count = p[kCardInfoChannelCountOffset];
        card.info = fixed_text(p.data() + kCardInfoDibInfoOffset, kCardInfoDibInfoSize);
        for (int j = 0; j < card.channel_count && j < kCardInfoMaxChannels; ++j) {
            std::vector<uint8_t> ch(kIpcChannelFormSize);
            put_u32_le(ch.data() + kIpcCardIndexOffset, static_cast<uint32_t>(index));
            ch[kIpcChannelNumberOffset] = static_cast<uint8_t>(j);
            cardclient::Packet reply = link.call(IPC_TYPE_INFORMATION, IPC_CMD_GET_CHANNEL_INFO, ch,
                                                 "reading channel " + std::to_string(j) +
                                                     " of card " + std::to_string(index));
            if (!reply.payload.empty())
                card.channels.push_back(decode_channel(j, reply.payload));
        }
        cards.push_back(card);
    }
    return cards;
}

Place find_can(const std::vector<Card>& cards, int can_number) {
    for (const Card& card : cards)
        for (const Channel& c : card.channels)
            for (const CanDevice& d : c.devices)
                if (can_number > 0 && d.can_number == can_number)
                    return {card.index, c.number, d.slot};
    throw Failure(EXIT_NOT_FOUND, "no CAN controller has the number " + std::to_string(can_number));
}

Place find_com(const std::vector<Card>& cards, int com_number) {
    for (const Card& card : cards)
        for (const Channel& c : card.channels)
            if (c.type == CHANNEL_UART && com_number > 0 && c.com_number == com_number)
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
