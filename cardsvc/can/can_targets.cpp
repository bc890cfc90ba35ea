// The device an enable or an event command addresses, held while the command runs.
#include "cardsvc/can/can_command_parts.h"

#include "cardsvc/card/service_ctrl_obj.h"

namespace can_cmds {

uint8_t find_enable_target(const uint8_t* payload, enable_target* t) {
    uint32_t card_index = u32_at(payload + kIpcCardIndexOffset);
    int channel_number = static_cast<int8_t>(payload[kIpcChannelNumberOffset]);
    int device_slot = static_cast<int8_t>(payload[kIpcDeviceSlotOffset]);
    if (card_index > 255)
        return IPC_ERR_PARAMETER;
    t->card = find_card(static_cast<int>(card_index));
    if (!t->card)
        return IPC_ERR_CARD_NOT_FOUND;
    t->channel = find_channel(t->card, channel_number);
    if (!t->channel)
        return IPC_ERR_CHANNEL_NOT_FOUND;
    t->spi = as_spi(t->channel);
    if (!t->spi)
        return CAN_ERR_NOT_SPI_CHANNEL;
    if (device_slot < 0 || device_slot >= kSpiDeviceSlots ||
        t->spi->device_table[device_slot].device_type < 0)
        return CAN_ERR_NO_DEVICE;
    if (t->spi->device_table[device_slot].device_type != DEVICE_TYPE_CAN)
        return CAN_ERR_NOT_CAN_DEVICE;
    t->device = find_device(t->spi, device_slot);
    if (!t->device)
        return CAN_ERR_NO_DEVICE;
    t->can = as_can(t->device);
    if (!t->can || !can_state(t->can))
        return CAN_ERR_NOT_CAN_DEVICE;
    return 0;
}

void release_enable_target(enable_target* t) {
    if (t->device)
        release_device(t->device, t->spi);
    if (t->channel)
        release_channel(t->channel, t->card);
    if (t->card)
        release_card(t->card);
}

uint8_t find_index_target(const uint8_t* payload, enable_target* t) {
    int can_number = static_cast<int8_t>(payload[kIpcCanNumberOffset]);
    if (can_number < 1)
        return IPC_ERR_PARAMETER;
    can_entry e = service_ctrl->can_table[can_number - 1];
    if (e.card_index < 0 || e.card_index > 255)
        return IPC_ERR_PARAMETER;
    t->card = find_card(e.card_index);
    if (!t->card)
        return IPC_ERR_CARD_NOT_FOUND;
    t->channel = find_channel(t->card, e.channel_number);
    if (!t->channel)
        return IPC_ERR_CHANNEL_NOT_FOUND;
    t->spi = as_spi(t->channel);
    if (!t->spi)
        return IPC_ERR_PARAMETER;
    t->device = find_device(t->spi, e.device_slot);
    if (!t->device)
        return 0;
    t->can = as_can(t->device);
    if (!t->can || !can_state(t->can))
        return CAN_ERR_NOT_CAN_DEVICE;
    return 0;
}

} // namespace can_cmds
