// get_channel_info: the description of one channel of a card, by the channel's type.
#include "cardsvc/can/can_command_parts.h"

using namespace can_cmds;

namespace {

uint32_t uart_info(const Chl_OBJ* ch, uint8_t* out) {
    const uart_channel& u = ch->uart;
    out[kChannelInfoNumberOffset] = static_cast<uint8_t>(ch->channel_number);
    out[kChannelInfoTypeOffset] = static_cast<uint8_t>(ch->channel_type);
    out[kChannelInfoVariantOffset] = static_cast<uint8_t>(ch->variant);
    out[kChannelInfoUartComNumberOffset] = static_cast<uint8_t>(u.com_number);
    put_u16_le(out + kChannelInfoUartValue20Offset, u.uart_value20);
    put_u16_le(out + kChannelInfoUartValue22Offset, u.uart_value22);
    put_u32_le(out + kChannelInfoUartClockOffset, u.uart_clock_hz);
    uint8_t flags28 = 0, flags29 = 0;
    for (int k = 0; k < 8; ++k)
        flags28 |= static_cast<uint8_t>((u.uart_option_bits[k] & 1) << k);
    for (int k = 0; k < 4; ++k)
        flags29 |= static_cast<uint8_t>((u.uart_option_bits[8 + k] & 1) << k);
    out[kChannelInfoUartFlags28Offset] = flags28;
    out[kChannelInfoUartFlags29Offset] = flags29;
    return kChannelInfoUartSize;
}

uint32_t dio_info(const Chl_OBJ* ch, uint8_t* out) {
    const dio_channel& d = ch->dio.dio_channel;
    out[kChannelInfoNumberOffset] = static_cast<uint8_t>(ch->channel_number);
    out[kChannelInfoTypeOffset] = static_cast<uint8_t>(ch->channel_type);
    out[kChannelInfoVariantOffset] = static_cast<uint8_t>(ch->variant);
    out[kChannelInfoDioIndexOffset] = static_cast<uint8_t>(ch->dio.dio_channel_no);
    out[kChannelInfoDioSeqOffset] = static_cast<uint8_t>(ch->dio.dio_seq);
    out[kChannelInfoDioBankCountOffset] = static_cast<uint8_t>(d.bank_count);
    out[kChannelInfoDioBankWideOffset] = static_cast<uint8_t>(d.bank_wide_direction);
    out[kChannelInfoDioFlashOffset] = static_cast<uint8_t>(d.flash_supported);
    for (int b = 0; b < d.bank_count && b < kDioMaxBanks; ++b) {
        uint8_t* rec = out + kChannelInfoDioBanksOffset + kChannelInfoDioBankRecordSize * b;
        const dio_bank_record& bank = d.bank_io_numbers[b];
        rec[kDioBankRecordIoCountOffset] = static_cast<uint8_t>(bank.io_count);
        rec[kDioBankRecordTypeOffset] = static_cast<uint8_t>(bank.bank_type);
        rec[kDioBankRecordDescriptorOffset] =
            static_cast<uint8_t>((d.bank_descriptor[b][1] >> 2) & 3);
        for (int k = 0; k < bank.io_count && k < kDioMaxLines; ++k)
            rec[kDioBankRecordIoNumbersOffset + k] = static_cast<uint8_t>(bank.io_numbers[k] + 1);
    }
    return kChannelInfoDioSize;
}

uint32_t spi_info(Chl_OBJ* ch, uint8_t* out) {
    SPI_OBJ* spi = as_spi(ch);
    int entries = 0;
    while (entries < kSpiDeviceSlots && spi->device_table[entries].device_type >= 0)
        ++entries;
    out[kChannelInfoNumberOffset] = static_cast<uint8_t>(ch->channel_number);
    out[kChannelInfoTypeOffset] = static_cast<uint8_t>(ch->channel_type);
    out[kChannelInfoVariantOffset] = static_cast<uint8_t>(ch->variant);
    out[kChannelInfoSpiIndexOffset] = static_cast<uint8_t>(spi->spi_channel_no);
    out[kChannelInfoSpiSeqOffset] = static_cast<uint8_t>(spi->spi_seq);
    out[kChannelInfoSpiDeviceCountOffset] = static_cast<uint8_t>(entries);
    put_u32_le(out + kChannelInfoSpiClockOffset, static_cast<uint32_t>(spi->spi_clock_hz));
    for (int k = 0; k < entries; ++k) {
        const spi_device_entry& e = spi->device_table[k];
        uint8_t* rec = out + kChannelInfoSpiDevicesOffset + kChannelInfoSpiDeviceRecordSize * k;
        rec[kSpiDeviceRecordTypeOffset] = static_cast<uint8_t>(e.device_type);
        rec[kSpiDeviceRecordLowNibbleOffset] = static_cast<uint8_t>(e.dev_param_lo);
        rec[kSpiDeviceRecordHighNibbleOffset] = static_cast<uint8_t>(e.dev_param_hi);
        if (e.device_type == DEVICE_TYPE_CAN) {
            SPI_Device_OBJ* device = find_device(spi, k);
            Device_CAN_OBJ* can = as_can(device);
            if (can && is_mcp25625_name(can->device_name))
                rec[kSpiDeviceRecordCanNumberOffset] = static_cast<uint8_t>(can->can_index + 1);
            if (device)
                release_device(device, spi);
        }
        std::memcpy(rec + kSpiDeviceRecordNameOffset, e.device_name, kSpiDeviceRecordNameSize);
    }
    return kChannelInfoSpiSize;
}

} // namespace

int get_channel_info(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r;
    start_reply(&r, request);
    const uint8_t* payload = request + kIpcHeaderSize;
    uint32_t card_index = u32_at(payload + kIpcCardIndexOffset);
    int channel_number = static_cast<int8_t>(payload[kIpcChannelNumberOffset]);
    if (card_index > 255) {
        r.header.result = 0;
        r.header.error_code = IPC_ERR_PARAMETER;
        return send_reply(ipc, slot, &r, 0);
    }
    Card_OBJ* card = find_card(static_cast<int>(card_index));
    if (!card) {
        r.header.result = 0;
        r.header.error_code = IPC_ERR_CARD_NOT_FOUND;
        return send_reply(ipc, slot, &r, 0);
    }
    uint32_t len = 0;
    if (Chl_OBJ* ch = find_channel(card, channel_number)) {
        switch (ch->channel_type) {
        case CHANNEL_CONFIG:
            len = kChannelInfoConfigSize;
            break;
        case CHANNEL_UART:
            len = uart_info(ch, r.payload());
            break;
        case CHANNEL_DIO:
            len = dio_info(ch, r.payload());
            break;
        case CHANNEL_SPI:
            len = spi_info(ch, r.payload());
            break;
        default:
            break;
        }
        release_channel(ch, card);
    }
    release_card(card);
    return send_reply(ipc, slot, &r, len);
}
