#include "cardsvc/ipc/info_commands.h"
#include "cardsvc/ipc/ipc_reply.h"

#include "cardsvc/card/discovery.h"
#include "cardsvc/card/objects.h"
#include "cardsvc/card/service_ctrl_obj.h"
#include "cardsvc/ipc/ipc_threads.h"

#include <cstdio>
#include <cstring>

namespace {

using reply_buf = ipc_reply_buf<kCardInfoReplySize>;

} // namespace

int heartbeat(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r = start_reply<reply_buf>(request);
    r.header.reserved = decode_ipc_header(request).reserved;
    r.header.seq = static_cast<uint8_t>(ipc->heartbeat_count.fetch_add(1));
    return send_reply(ipc, slot, &r, 0);
}

int get_service_state(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r = start_reply<reply_buf>(request);
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    int init_state = ctrl ? ctrl->init_state : 0;
    printf("IPC_API_OBJ/get_service_state/ initial state = %d\n", init_state);
    if (init_state == 0) {
        r.header.result = 0;
        payload(&r)[kServiceStateOffset] = static_cast<uint8_t>(ctrl ? ctrl->init_error : 0);
    }
    return send_reply(ipc, slot, &r, kServiceStateReplySize);
}

int get_service_version(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r = start_reply<reply_buf>(request);
    char version[32] = {};
    int len = sprintf_s(version, sizeof version, "%d.%d.%d.%d", 1, 0, 0, 0);
    if (len < 0)
        len = 0;
    std::memcpy(payload(&r), version, static_cast<size_t>(len));
    return send_reply(ipc, slot, &r, static_cast<uint32_t>(len));
}

int get_driver_version(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r = start_reply<reply_buf>(request);
    DRIVER_OBJ* drv = get_pdri_obj();
    if (!drv) {
        fail(&r, DRIVER_NOT_READY);
        return send_reply(ipc, slot, &r, 0);
    }
    char version[kVersionBytes] = {};
    PCIEIO_GetDriverVersion(drv, version);
    release_driver_obj(drv);
    // The driver's text need not end in a zero: it is bounded by its buffer.
    const void* end = std::memchr(version, 0, sizeof version);
    size_t len =
        end ? static_cast<size_t>(static_cast<const char*>(end) - version) : sizeof version;
    std::memcpy(payload(&r), version, len);
    return send_reply(ipc, slot, &r, static_cast<uint32_t>(len));
}

int get_pc_card_amount(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r = start_reply<reply_buf>(request);
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    put_u32_le(payload(&r) + kCardAmountOffset, static_cast<uint32_t>(ctrl ? ctrl->card_count : 0));
    return send_reply(ipc, slot, &r, kCardAmountReplySize);
}

int get_card_info(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r = start_reply<reply_buf>(request);
    int card_index = static_cast<int>(get_u32_le(request + kIpcHeaderSize + kIpcCardIndexOffset));
    printf("IPC_API_OBJ/get_card_info/ card index :%d\n", card_index);
    if (card_index > 255) {
        fail(&r, PARAMETER_ERROR);
        return send_reply(ipc, slot, &r, kCardInfoReplySize);
    }
    Card_OBJ* card = find_card(card_index);
    if (!card) {
        fail(&r, CARD_NOT_FOUND);
        return send_reply(ipc, slot, &r, kCardInfoReplySize);
    }
    uint8_t* out = payload(&r);
    out[kCardInfoIndexOffset] = static_cast<uint8_t>(card->card_index);
    out[kCardInfoDibId0Offset] = static_cast<uint8_t>(card->dib_id0);
    out[kCardInfoDibId1Offset] = static_cast<uint8_t>(card->dib_id1);
    out[kCardInfoChannelCountOffset] = static_cast<uint8_t>(card->channel_count);
    std::memcpy(out + kCardInfoDibInfoOffset, card->dib_info, kCardInfoDibInfoSize);
    int listed =
        card->channel_count < kCardInfoMaxChannels ? card->channel_count : kCardInfoMaxChannels;
    for (int j = 0; j < listed; ++j) {
        Chl_OBJ* channel = find_channel(card, j);
        if (!channel)
            continue;
        out[kCardInfoChannelTypesOffset + j] = static_cast<uint8_t>(channel->channel_type);
        out[kCardInfoChannelNumbersOffset + j] = static_cast<uint8_t>(channel->channel_number);
        release_channel(channel, card);
    }
    release_card(card);
    return send_reply(ipc, slot, &r, kCardInfoReplySize);
}

int rescan_cards(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r = start_reply<reply_buf>(request);
    // Whatever is there now is found, also a card that was missing or failed before.
    if (rescan_card_list() == CARD_NOT_FOUND)
        fail(&r, CARD_NOT_FOUND);
    return send_reply(ipc, slot, &r, 0);
}

int shutdown_dll(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    ipc_header h = decode_ipc_header(request);
    if (request_api_disconnect(ipc, slot) != 0)
        return PARAMETER_ERROR;
    printf("IPC_API_OBJ/shutdown_dll/disconnect API[%d] , type:%x , cmd:%x\n", slot,
           static_cast<unsigned>(h.type), static_cast<unsigned>(h.cmd));
    return 0;
}

int echo(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r = start_reply<reply_buf>(request);
    return send_reply(ipc, slot, &r, 0);
}
