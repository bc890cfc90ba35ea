#include "cardsvc/dio/dio_events.h"

#include "cardsvc/card/irq_thread.h"
#include "cardsvc/card/objects.h"
#include "cardsvc/card/service_ctrl_obj.h"
#include "cardsvc/ipc/ipc_threads.h"

#include <cstdio>
#include <cstring>

namespace {

bool slot_and_position_ok(int slot, int position) {
    return slot >= 0 && slot < kDioEventSlots && position >= 0 && position < kDioEventLines;
}

int bank_count_of(const dio_channel* dio) {
    if (dio->bank_count < 0)
        return 0;
    return dio->bank_count < kDioMaxBanks ? dio->bank_count : kDioMaxBanks;
}

// The bank holding line `position`, or -1.
int bank_of_position(const dio_channel* dio, int position) {
    int start = 0;
    for (int b = 0; b < bank_count_of(dio); ++b) {
        start += dio->bank_width[b];
        if (position < start)
            return b;
    }
    return -1;
}

// The line's 0-based number in the service-wide table of its bank's kind, or -1 when the
// bank did not record one.
int line_number(const dio_channel* dio, int bank, int position) {
    const dio_bank_record& record = dio->bank_io_numbers[bank];
    int k = position - bank_start(dio, bank);
    return k >= 0 && k < record.io_count ? record.io_numbers[k] : -1;
}

// "Global\IOCtrl_Event_DI001" and its DO and DIO siblings; false for a bank of another
// kind, which gets no event.
bool event_name(int bank_type, int number, WCHAR* name, size_t size) {
    const char* kind = nullptr;
    switch (bank_type) {
    case DIO_BANK_DI:
        kind = "DI";
        break;
    case DIO_BANK_DO:
        kind = "DO";
        break;
    case DIO_BANK_DIO:
        kind = "DIO";
        break;
    default:
        return false;
    }
    char narrow[40] = "Global\\IOCtrl_Event_";
    size_t at = std::strlen(narrow);
    for (const char* c = kind; *c; ++c)
        narrow[at++] = *c;
    int n = number + 1;
    narrow[at++] = static_cast<char>('0' + n / 100 % 10);
    narrow[at++] = static_cast<char>('0' + n / 10 % 10);
    narrow[at++] = static_cast<char>('0' + n % 10);
    narrow[at] = '\0';
    if (at + 1 > size)
        return false;
    for (size_t k = 0; k <= at; ++k)
        name[k] = static_cast<WCHAR>(narrow[k]);
    return true;
}

// Puts `handle` in the line's place and returns what was there; under the ring lock, so
// that a delivery never signals a handle after it has been taken out.
HANDLE swap_event_handle(dio_event_tables* tables, int slot, int position, HANDLE handle) {
    dio_event_ring& ring = tables->event_ring[slot][position];
    std::lock_guard<std::mutex> guard(ring.lock);
    return tables->event_handle[slot][position].exchange(handle);
}

// A reply with the request's type, cmd and seq and `payload_size` payload bytes.
struct event_reply {
    uint8_t bytes[kIpcHeaderSize + kDioEventStateReplySize];
    ipc_header header;
    uint32_t size;
};

event_reply start_reply(const uint8_t* request, uint32_t payload_size) {
    event_reply r{};
    r.header = make_reply_header(decode_ipc_header(request));
    r.header.data_len = payload_size;
    r.size = static_cast<uint32_t>(kIpcHeaderSize) + payload_size;
    return r;
}

void fail_reply(event_reply* r, uint8_t status) {
    r->header.result = 0;
    r->header.error_code = status;
    std::memset(r->bytes + kIpcHeaderSize, 0, r->size - kIpcHeaderSize);
}

void send_reply(IPC_API_OBJ* ipc, int slot, event_reply* r) {
    encode_ipc_header(r->header, r->bytes);
    io_send_return_cmd(ipc, slot, r->bytes, r->size);
}

// A DIO channel held in use with its card, found by one of the two request forms.
struct event_target {
    Card_OBJ* card;
    Chl_OBJ* channel;
    int position; // by-index form only
};

void release_target(event_target* t) {
    if (t->channel)
        release_channel(t->channel, t->card);
    if (t->card)
        release_card(t->card);
    *t = event_target{};
}

uint8_t find_dio_channel(int64_t card_index, int channel_number, event_target* t) {
    if (card_index < 0 || card_index > 255)
        return IPC_ERR_PARAMETER;
    t->card = find_card(static_cast<int>(card_index));
    if (!t->card)
        return IPC_ERR_CARD_NOT_FOUND;
    t->channel = find_channel(t->card, channel_number);
    if (!t->channel)
        return IPC_ERR_CHANNEL_NOT_FOUND;
    if (t->channel->channel_type != CHANNEL_DIO)
        return IPC_ERR_PARAMETER;
    return 0;
}

// Card index (u32) and channel number (s8) at the start of the payload. 0 or the status
// byte; on a failure nothing is held.
uint8_t lookup_bank_form(const uint8_t* payload, int slot, event_target* t) {
    *t = event_target{};
    if (!slot_and_position_ok(slot, 0))
        return IPC_ERR_PARAMETER;
    uint8_t status = find_dio_channel(get_u32_le(payload + kIpcCardIndexOffset),
                                      static_cast<int8_t>(payload[kIpcChannelNumberOffset]), t);
    if (status != 0)
        release_target(t);
    return status;
}

// io_kind (s8) and io_number (s8) at the start of the payload.
uint8_t lookup_by_index(const uint8_t* payload, int slot, event_target* t) {
    *t = event_target{};
    if (!slot_and_position_ok(slot, 0))
        return IPC_ERR_PARAMETER;
    int kind = static_cast<int8_t>(payload[kIpcIoKindOffset]);
    int entry = static_cast<int8_t>(payload[kIpcIoNumberOffset]) - 1;
    if (kind < 0 || kind > 2 || entry < 0 || entry >= kNumberTableSize)
        return IPC_ERR_PARAMETER;
    DRIVER_OBJ* drv = get_pdri_obj();
    if (!drv)
        return IPC_ERR_DRIVER_NOT_READY;
    const line_entry* tables[3] = {service_ctrl->di_table, service_ctrl->do_table,
                                   service_ctrl->dio_table};
    line_entry line = tables[kind][entry];
    uint8_t status = find_dio_channel(line.card_index, line.channel_number, t);
    if (status == 0) {
        const dio_channel* dio = &t->channel->dio.dio_channel;
        t->position = io_position(dio, line.bank, line.io_in_bank);
        if (line.bank < 0 || line.bank >= bank_count_of(dio) || line.io_in_bank < 0 ||
            t->position >= kDioEventLines)
            status = IPC_ERR_PARAMETER;
    }
    if (status != 0)
        release_target(t);
    release_driver_obj(drv);
    return status;
}

dio_event_tables* tables_of(const event_target& t) {
    return &t.channel->dio.dio_channel.events;
}

int register_dio_event(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    const uint8_t* payload = request + kIpcHeaderSize;
    event_reply reply = start_reply(request, 0);
    event_target t;
    uint8_t status = lookup_bank_form(payload, slot, &t);
    if (status != 0) {
        fail_reply(&reply, status);
        send_reply(ipc, slot, &reply);
        return 0;
    }
    bool create = payload[kIpcRegisterDioEventCreateOffset] != 0;
    dio_channel* dio = &t.channel->dio.dio_channel;
    dio_event_tables* tables = &dio->events;
    for (int b = 0; b < bank_count_of(dio); ++b) {
        int start = bank_start(dio, b);
        for (int k = 0; k < bank_width_of(dio, b) && start + k < kDioEventLines; ++k) {
            int i = start + k;
            if (!create) {
                HANDLE old = swap_event_handle(tables, slot, i, nullptr);
                if (old)
                    CloseHandle(old);
                tables->event_registered[slot][i] = 0;
                continue;
            }
            WCHAR name[40];
            int number = line_number(dio, b, i);
            if (number < 0 || !event_name(dio->bank_io_numbers[b].bank_type, number, name, 40))
                continue;
            HANDLE h = CreateEventW(nullptr, FALSE, FALSE, name);
            // The handle of an earlier registration is closed after the new one is in
            // place: the named event lives on for clients that wait on it, and the
            // service keeps no handle it can no longer reach.
            HANDLE old = swap_event_handle(tables, slot, i, h);
            if (old)
                CloseHandle(old);
            tables->event_registered[slot][i] = 1;
            char line[128];
            sprintf_s(line, "API:%d , IO:%d CreateEvent :%S\n", slot, i, name);
            printf("%s", line);
        }
    }
    release_target(&t);
    send_reply(ipc, slot, &reply);
    return 0;
}

int check_register_dio_event(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    event_reply reply = start_reply(request, kDioEventCheckReplySize);
    event_target t;
    uint8_t status = lookup_bank_form(request + kIpcHeaderSize, slot, &t);
    if (status != 0) {
        fail_reply(&reply, status);
        send_reply(ipc, slot, &reply);
        return 0;
    }
    const dio_channel* dio = &t.channel->dio.dio_channel;
    int lines = dio->io_count < kDioEventLines ? dio->io_count : kDioEventLines;
    uint8_t all = 1;
    for (int i = 0; i < lines; ++i)
        if (dio->events.event_registered[slot][i] == 0)
            all = 0;
    reply.bytes[kIpcHeaderSize] = all;
    release_target(&t);
    send_reply(ipc, slot, &reply);
    printf("IPC_API_OBJ/check_register_dio_event/API[%d] Success\n", slot);
    return 0;
}

int get_dio_event_state(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    event_reply reply = start_reply(request, kDioEventStateReplySize);
    event_target t;
    uint8_t status = lookup_bank_form(request + kIpcHeaderSize, slot, &t);
    if (status != 0) {
        fail_reply(&reply, status);
        send_reply(ipc, slot, &reply);
        return 0;
    }
    dio_channel* dio = &t.channel->dio.dio_channel;
    int lines = dio->io_count < kDioEventLines ? dio->io_count : kDioEventLines;
    uint32_t word = 0;
    for (int i = 0; i < lines; ++i) {
        uint32_t value = 0;
        if (ring_pop(&dio->events, slot, i, &value) == 0)
            word |= (value & 1u) << i;
    }
    put_u32_le(reply.bytes + kIpcHeaderSize, word);
    release_target(&t);
    send_reply(ipc, slot, &reply);
    printf("IPC_API_OBJ/get_dio_event_state/API[%d] Success\n", slot);
    return 0;
}

int get_dio_event_state_by_index(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    event_reply reply = start_reply(request, kDioEventStateByIndexReplySize);
    event_target t;
    uint8_t status = lookup_by_index(request + kIpcHeaderSize, slot, &t);
    if (status != 0) {
        fail_reply(&reply, status);
        send_reply(ipc, slot, &reply);
        return 0;
    }
    uint32_t value = 0;
    if (ring_pop(tables_of(t), slot, t.position, &value) != 0)
        value = 0;
    reply.bytes[kIpcHeaderSize] = static_cast<uint8_t>(value);
    release_target(&t);
    send_reply(ipc, slot, &reply);
    printf("IPC_API_OBJ/get_dio_event_state_by_index/API[%d] Success\n", slot);
    return 0;
}

int set_dio_one_bank_callback_function_state(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    const uint8_t* payload = request + kIpcHeaderSize;
    event_reply reply = start_reply(request, 0);
    event_target t;
    uint8_t status = lookup_bank_form(payload, slot, &t);
    if (status != 0) {
        fail_reply(&reply, status);
        send_reply(ipc, slot, &reply);
        return 0;
    }
    dio_channel* dio = &t.channel->dio.dio_channel;
    int bank = static_cast<int8_t>(payload[kIpcBankOffset]);
    int start = bank_start(dio, bank);
    for (int k = 0; k < bank_width_of(dio, bank) && start + k < kDioEventLines; ++k)
        dio->events.callback_enabled[slot][start + k] = payload[kDioBankCallbackEnableOffset];
    release_target(&t);
    send_reply(ipc, slot, &reply);
    return 0;
}

int set_dio_one_io_callback_function_state_by_index(const uint8_t* request, IPC_API_OBJ* ipc,
                                                    int slot) {
    const uint8_t* payload = request + kIpcHeaderSize;
    event_reply reply = start_reply(request, 0);
    event_target t;
    uint8_t status = lookup_by_index(payload, slot, &t);
    if (status != 0) {
        fail_reply(&reply, status);
        send_reply(ipc, slot, &reply);
        return 0;
    }
    tables_of(t)->callback_enabled[slot][t.position] = payload[kDioIoCallbackEnableOffset];
    int position = t.position;
    release_target(&t);
    send_reply(ipc, slot, &reply);
    printf("set_dio_one_io_callback_function_state_by_index/api:%d , io:%d , enable:%d\n", slot,
           position, static_cast<int>(static_cast<int8_t>(payload[kDioIoCallbackEnableOffset])));
    return 0;
}

// The event packet of one line, sent to one slot; false when the line's bank is unknown
// and no packet can be made.
bool send_event_packet(Card_OBJ* card, const dio_channel* dio, IPC_API_OBJ* ipc, int slot,
                       int position) {
    int bank = bank_of_position(dio, position);
    if (bank < 0)
        return false;
    int type = dio->bank_io_numbers[bank].bank_type;
    int number = line_number(dio, bank, position);
    printf("Card#%d IRQ callback DIO , type:%x , index:%d success\n", card->card_index,
           static_cast<unsigned>(type), number);
    uint8_t packet[kDioEventPacketSize];
    encode_ipc_header(make_ipc_header(IPC_TYPE_DIO,
                                      IPC_CMD_SEND_DIO_EVENT_CALLBACK_FUNCTION_BY_INDEX, 0,
                                      kDioEventPayloadSize),
                      packet);
    packet[kIpcHeaderSize + kDioEventBankTypeOffset] = static_cast<uint8_t>(type);
    packet[kIpcHeaderSize + kDioEventIoNumberOffset] = static_cast<uint8_t>(number + 1);
    if (ipc) {
        io_send_return_cmd(ipc, slot, packet, sizeof packet);
        printf("IPC_API_OBJ/send_dio_event_callback_function_by_index/API[%d] Success\n", slot);
    }
    return true;
}

// True when the line has a registered event for the slot (signalled, or lost with a
// failed creation).
bool signal_registered_event(dio_event_tables* tables, int slot, int position) {
    if (tables->event_registered[slot][position] != 1)
        return false;
    dio_event_ring& ring = tables->event_ring[slot][position];
    std::lock_guard<std::mutex> guard(ring.lock);
    HANDLE h = tables->event_handle[slot][position];
    if (h) {
        printf("Set API:%d IO[%d] event\n", slot, position);
        SetEvent(h);
    }
    return true;
}

void buffer_event(Card_OBJ* card, Chl_OBJ* channel, int slot, int position, uint32_t event_word) {
    int result = ring_push(&channel->dio.dio_channel.events, slot, position);
    if (result == 0) {
        printf("Card#%d IRQ buffer insert api:%d chl:%d , IO:%d , event:0x%.8x success\n",
               card->card_index, slot, channel->channel_number, position, event_word);
    } else if (result == RING_FULL) {
        printf("Card#%d , API:%d IRQ buffer full\n", card->card_index, slot);
    } else {
        printf("Card#%d IRQ buffer insert api:%d chl:%d , IO:%d , event:0x%.8x fail:%d\n",
               card->card_index, slot, channel->channel_number, position, event_word, result);
    }
}

} // namespace

int ring_push(dio_event_tables* tables, int slot, int position) {
    if (!tables || !slot_and_position_ok(slot, position))
        return PARAMETER_ERROR;
    dio_event_ring& ring = tables->event_ring[slot][position];
    std::lock_guard<std::mutex> guard(ring.lock);
    if (ring.pending >= kDioRingSize)
        return RING_FULL;
    ring.entries[ring.write_index] = 1;
    ++ring.pending;
    ring.write_index = (ring.write_index + 1) % kDioRingSize;
    return 0;
}

int ring_pop(dio_event_tables* tables, int slot, int position, uint32_t* value) {
    if (!tables || !value || !slot_and_position_ok(slot, position))
        return PARAMETER_ERROR;
    dio_event_ring& ring = tables->event_ring[slot][position];
    std::lock_guard<std::mutex> guard(ring.lock);
    if (ring.pending == 0)
        return RING_EMPTY;
    if (ring.pending < 0)
        return PARAMETER_ERROR;
    *value = ring.entries[ring.read_index];
    ring.entries[ring.read_index] = 0;
    ring.read_index = (ring.read_index + 1) % kDioRingSize;
    --ring.pending;
    return 0;
}

void release_dio_event_tables(dio_event_tables* tables) {
    for (int s = 0; s < kDioEventSlots; ++s)
        for (int i = 0; i < kDioEventLines; ++i) {
            HANDLE h = swap_event_handle(tables, s, i, nullptr);
            if (h)
                CloseHandle(h);
            tables->event_registered[s][i] = 0;
        }
}

void dio_deliver_events(Card_OBJ* card, Chl_OBJ* channel, uint32_t event_word) {
    if (!card || !channel || event_word == 0)
        return;
    dio_channel* dio = &channel->dio.dio_channel;
    dio_event_tables* tables = &dio->events;
    IPC_API_OBJ* ipc = get_pipc_api_obj();
    for (int s = 0; s < kDioEventSlots; ++s) {
        for (int i = 0; i < kDioEventLines; ++i) {
            if ((event_word >> i & 1u) == 0)
                continue;
            if (tables->callback_enabled[s][i] != 0 && send_event_packet(card, dio, ipc, s, i))
                continue;
            if (signal_registered_event(tables, s, i))
                continue;
            buffer_event(card, channel, s, i, event_word);
        }
    }
    if (ipc)
        release_ipc_obj(ipc);
}

const ipc_cmd_entry dio_event_cmd_table[] = {
    {IPC_TYPE_DIO, IPC_CMD_REGISTER_DIO_EVENT, register_dio_event},
    {IPC_TYPE_DIO, IPC_CMD_CHECK_REGISTER_DIO_EVENT, check_register_dio_event},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_EVENT_STATE, get_dio_event_state},
    {IPC_TYPE_DIO, IPC_CMD_GET_DIO_EVENT_STATE_BY_INDEX, get_dio_event_state_by_index},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_BANK_CALLBACK_FUNCTION_STATE,
     set_dio_one_bank_callback_function_state},
    {IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_CALLBACK_FUNCTION_STATE_BY_INDEX,
     set_dio_one_io_callback_function_state_by_index},
};
const size_t dio_event_cmd_table_size = sizeof dio_event_cmd_table / sizeof dio_event_cmd_table[0];
