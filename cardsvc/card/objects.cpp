#include "cardsvc/card/objects.h"
#include "cardsvc/dio/dio_events.h"

#include "cardsvc/card/service_ctrl_obj.h"

#include <cstdio>
#include <new>

namespace {

// A list whose links were damaged could otherwise be walked for ever; no list of the
// service comes near this many objects.
constexpr int kListWalkLimit = 65536;

bool init_thread_ctrl(thread_ctrl_block* t) {
    t->thd_hd = nullptr;
    t->thd_state.store(THD_STOPPED);
    InitializeCriticalSection(&t->thd_lock);
    t->exit_hd = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return t->exit_hd != nullptr;
}

void free_thread_ctrl(thread_ctrl_block* t) {
    if (t->exit_hd)
        CloseHandle(t->exit_hd);
    if (t->thd_hd)
        CloseHandle(t->thd_hd);
    DeleteCriticalSection(&t->thd_lock);
}

// The lookup walk shared by the three lists, run under the list's lock: the head is
// compared first, then at most `bound` further links are followed.
template <class T, class Key> T* walk_and_acquire(T* head, int bound, Key matches) {
    if (!head)
        return nullptr;
    T* found = nullptr;
    if (matches(head)) {
        found = head;
    } else {
        T* cur = head;
        for (int i = 0; i < bound && !found; ++i) {
            EnterCriticalSection(&cur->node_lock);
            T* next = cur->next;
            LeaveCriticalSection(&cur->node_lock);
            if (!next)
                break;
            if (matches(next))
                found = next;
            cur = next;
        }
    }
    if (found && !obj_acquire(&found->node_lock, &found->use_state, &found->use_count))
        found = nullptr;
    return found;
}

template <class T> T* last_of(T* head) {
    T* cur = head;
    for (int i = 0; i < kListWalkLimit && cur->next; ++i)
        cur = cur->next;
    return cur;
}

} // namespace

bool obj_acquire(CRITICAL_SECTION* lock, int* use_state, int* use_count) {
    EnterCriticalSection(lock);
    bool taken = *use_state != USE_CLOSING && *use_state != USE_CLOSED;
    if (taken) {
        ++*use_count;
        *use_state = USE_BUSY;
    }
    LeaveCriticalSection(lock);
    return taken;
}

void obj_release(CRITICAL_SECTION* lock, int* use_state, int* use_count) {
    EnterCriticalSection(lock);
    // A give-back without a use never takes the count below zero.
    if (*use_count > 0)
        --*use_count;
    if (*use_count == 0)
        *use_state = *use_state == USE_CLOSING || *use_state == USE_CLOSED ? USE_CLOSED : USE_IDLE;
    LeaveCriticalSection(lock);
}

void obj_close_wait(CRITICAL_SECTION* lock, int* use_state, int* use_count,
                    CRITICAL_SECTION* outer) {
    EnterCriticalSection(lock);
    *use_state = *use_count == 0 ? USE_CLOSED : USE_CLOSING;
    LeaveCriticalSection(lock);
    for (;;) {
        EnterCriticalSection(lock);
        bool closed = *use_state == USE_CLOSED;
        LeaveCriticalSection(lock);
        if (closed)
            return;
        if (outer)
            LeaveCriticalSection(outer);
        Sleep(1);
        if (outer)
            EnterCriticalSection(outer);
    }
}

SPI_OBJ* as_spi(Chl_OBJ* channel) {
    if (!channel || channel->channel_type != CHANNEL_SPI)
        return nullptr;
    return reinterpret_cast<SPI_OBJ*>(channel);
}

Device_CAN_OBJ* as_can(SPI_Device_OBJ* device) {
    if (!device || device->device_type != DEVICE_TYPE_CAN)
        return nullptr;
    return reinterpret_cast<Device_CAN_OBJ*>(device);
}

Card_OBJ* create_card_obj() {
    Card_OBJ* card = new (std::nothrow) Card_OBJ{};
    if (!card)
        return nullptr;
    init_obj_header(&card->obj_header, "Card_OBJ");
    InitializeCriticalSection(&card->node_lock);
    InitializeCriticalSection(&card->irq_thd_lock);
    InitializeCriticalSection(&card->channel_lock);
    card->card_index = -1;
    card->exit_hd = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!card->exit_hd) {
        destroy_card_obj(card);
        return nullptr;
    }
    return card;
}

void destroy_card_obj(Card_OBJ* card) {
    if (!card)
        return;
    if (card->exit_hd)
        CloseHandle(card->exit_hd);
    if (card->irq_thd_hd)
        CloseHandle(card->irq_thd_hd);
    DeleteCriticalSection(&card->node_lock);
    DeleteCriticalSection(&card->irq_thd_lock);
    DeleteCriticalSection(&card->channel_lock);
    delete card;
}

Chl_OBJ* create_channel_obj(int channel_type) {
    Chl_OBJ* channel = nullptr;
    SPI_OBJ* spi = nullptr;
    if (channel_type == CHANNEL_SPI) {
        spi = new (std::nothrow) SPI_OBJ{};
        channel = spi ? &spi->chl : nullptr;
    } else {
        channel = new (std::nothrow) Chl_OBJ{};
    }
    if (!channel)
        return nullptr;
    init_obj_header(&channel->obj_header, "Chl_OBJ");
    InitializeCriticalSection(&channel->node_lock);
    channel->channel_type = channel_type;
    channel->variant = -1;
    channel->channel_number = -1;
    channel->uart.settings.uart_baud_code = 12;
    channel->dio.dio_channel_no = -1;
    channel->dio.dio_seq = -1;
    if (spi) {
        spi->spi_channel_no = -1;
        spi->spi_seq = -1;
        for (spi_device_entry& e : spi->device_table) {
            e.device_type = -1;
            e.spi_device_no = -1;
            e.can_index = -1;
        }
        InitializeCriticalSection(&spi->device_lock);
        bool events = init_thread_ctrl(&spi->can_recv_thd);
        events = init_thread_ctrl(&spi->can_send_thd) && events;
        if (!events) {
            destroy_channel_obj(channel);
            return nullptr;
        }
    }
    return channel;
}

void destroy_channel_obj(Chl_OBJ* channel) {
    if (!channel)
        return;
    DeleteCriticalSection(&channel->node_lock);
    if (SPI_OBJ* spi = as_spi(channel)) {
        SPI_Device_OBJ* device = spi->device_head;
        for (int i = 0; i < kListWalkLimit && device; ++i) {
            SPI_Device_OBJ* next = device->next;
            destroy_device_obj(device);
            device = next;
        }
        DeleteCriticalSection(&spi->device_lock);
        free_thread_ctrl(&spi->can_recv_thd);
        free_thread_ctrl(&spi->can_send_thd);
        delete spi;
        return;
    }
    if (channel->channel_type == CHANNEL_DIO) // named events a client registered go with it
        release_dio_event_tables(&channel->dio.dio_channel.events);
    delete channel;
}

Device_CAN_OBJ* create_can_device_obj() {
    Device_CAN_OBJ* can = new (std::nothrow) Device_CAN_OBJ{};
    if (!can)
        return nullptr;
    init_obj_header(&can->dev.obj_header, "SPI_Device_OBJ");
    InitializeCriticalSection(&can->dev.node_lock);
    can->dev.device_type = DEVICE_TYPE_CAN;
    can->can_baud_code = 9;
    can->can_bit_rate = 100000;
    can->osc_hz = 20000000;
    return can;
}

void destroy_device_obj(SPI_Device_OBJ* device) {
    if (!device)
        return;
    DeleteCriticalSection(&device->node_lock);
    if (Device_CAN_OBJ* can = as_can(device)) {
        delete can;
        return;
    }
    delete device;
}

Card_OBJ* find_card(int card_index) {
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    if (!ctrl)
        return nullptr;
    EnterCriticalSection(&ctrl->card_list_lock);
    Card_OBJ* card = walk_and_acquire(ctrl->card_head, ctrl->card_count,
                                      [&](Card_OBJ* c) { return c->card_index == card_index; });
    LeaveCriticalSection(&ctrl->card_list_lock);
    return card;
}

Chl_OBJ* find_channel(Card_OBJ* card, int channel_number) {
    if (!card)
        return nullptr;
    EnterCriticalSection(&card->channel_lock);
    Chl_OBJ* channel = walk_and_acquire(card->channel_head, card->channel_count, [&](Chl_OBJ* c) {
        return c->channel_number == channel_number;
    });
    LeaveCriticalSection(&card->channel_lock);
    return channel;
}

SPI_Device_OBJ* find_device(SPI_OBJ* spi, int device_slot) {
    if (!spi)
        return nullptr;
    EnterCriticalSection(&spi->device_lock);
    SPI_Device_OBJ* device =
        walk_and_acquire(spi->device_head, spi->device_count,
                         [&](SPI_Device_OBJ* d) { return d->device_slot == device_slot; });
    LeaveCriticalSection(&spi->device_lock);
    return device;
}

int release_card(Card_OBJ* card) {
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    if (!card || !ctrl)
        return CARD_NOT_FOUND;
    EnterCriticalSection(&ctrl->card_list_lock);
    obj_release(&card->node_lock, &card->use_state, &card->use_count);
    LeaveCriticalSection(&ctrl->card_list_lock);
    return 0;
}

int release_channel(Chl_OBJ* channel, Card_OBJ* card) {
    if (!channel || !card)
        return CHANNEL_NOT_FOUND;
    EnterCriticalSection(&card->channel_lock);
    obj_release(&channel->node_lock, &channel->use_state, &channel->use_count);
    LeaveCriticalSection(&card->channel_lock);
    return 0;
}

int release_device(SPI_Device_OBJ* device, SPI_OBJ* spi) {
    if (!device || !spi)
        return CHANNEL_NOT_FOUND;
    EnterCriticalSection(&spi->device_lock);
    obj_release(&device->node_lock, &device->use_state, &device->use_count);
    LeaveCriticalSection(&spi->device_lock);
    return 0;
}

void append_card(Card_OBJ* card) {
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    EnterCriticalSection(&ctrl->card_list_lock);
    if (!ctrl->card_head) {
        ctrl->card_head = card;
    } else {
        Card_OBJ* last = last_of(ctrl->card_head);
        printf("card:%d add card:%d node\n", last->card_index, card->card_index);
        EnterCriticalSection(&last->node_lock);
        last->next = card;
        LeaveCriticalSection(&last->node_lock);
        card->prev = last;
    }
    ++ctrl->card_count;
    LeaveCriticalSection(&ctrl->card_list_lock);
}

void append_channel(Card_OBJ* card, Chl_OBJ* channel) {
    EnterCriticalSection(&card->channel_lock);
    if (!card->channel_head) {
        card->channel_head = channel;
    } else {
        Chl_OBJ* cur = card->channel_head;
        for (int i = 0; i < card->channel_count && cur->next; ++i)
            cur = cur->next;
        Chl_OBJ* after = cur->next;
        channel->prev = cur;
        channel->next = after;
        if (after) {
            EnterCriticalSection(&after->node_lock);
            after->prev = channel;
            LeaveCriticalSection(&after->node_lock);
        }
        EnterCriticalSection(&cur->node_lock);
        cur->next = channel;
        LeaveCriticalSection(&cur->node_lock);
    }
    LeaveCriticalSection(&card->channel_lock);
}

void append_device(SPI_OBJ* spi, SPI_Device_OBJ* device) {
    EnterCriticalSection(&spi->device_lock);
    if (!spi->device_head) {
        spi->device_head = device;
    } else {
        SPI_Device_OBJ* last = last_of(spi->device_head);
        printf("spi_device:%d add spi_device:%d node\n", last->spi_device_no,
               device->spi_device_no);
        EnterCriticalSection(&last->node_lock);
        last->next = device;
        LeaveCriticalSection(&last->node_lock);
        device->prev = last;
    }
    ++spi->device_count;
    LeaveCriticalSection(&spi->device_lock);
}

namespace {

// Under the card's channel_lock.
void unlink_locked(Card_OBJ* card, Chl_OBJ* channel) {
    if (card->channel_head == channel)
        card->channel_head = channel->next;
    if (channel->prev) {
        EnterCriticalSection(&channel->prev->node_lock);
        channel->prev->next = channel->next;
        LeaveCriticalSection(&channel->prev->node_lock);
    }
    if (channel->next) {
        EnterCriticalSection(&channel->next->node_lock);
        channel->next->prev = channel->prev;
        LeaveCriticalSection(&channel->next->node_lock);
    }
    channel->next = nullptr;
    channel->prev = nullptr;
}

} // namespace

int remove_channel(Card_OBJ* card, int channel_number) {
    EnterCriticalSection(&card->channel_lock);
    Chl_OBJ* cur = card->channel_head;
    Chl_OBJ* found = nullptr;
    for (int i = 0; cur && i <= card->channel_count; ++i) {
        if (cur->channel_number == channel_number) {
            found = cur;
            break;
        }
        cur = cur->next;
    }
    if (found)
        unlink_locked(card, found);
    LeaveCriticalSection(&card->channel_lock);
    if (!found)
        return CHANNEL_NOT_FOUND;
    destroy_channel_obj(found);
    return 0;
}

int unlink_channel(Card_OBJ* card, Chl_OBJ* channel) {
    EnterCriticalSection(&card->channel_lock);
    Chl_OBJ* cur = card->channel_head;
    bool listed = false;
    for (int i = 0; cur && i < kListWalkLimit && !listed; ++i) {
        listed = cur == channel;
        cur = cur->next;
    }
    if (listed)
        unlink_locked(card, channel);
    LeaveCriticalSection(&card->channel_lock);
    if (!listed)
        return CHANNEL_NOT_FOUND;
    destroy_channel_obj(channel);
    return 0;
}
