#include "cardsvc/card/irq_thread.h"

#include "cardsvc/card/service_ctrl_obj.h"

#include <cstdio>

int CreateIRQThd(Card_OBJ* card) {
    EnterCriticalSection(&card->irq_thd_lock);
    if (card->irq_thd_state.load() != THD_STOPPED) {
        LeaveCriticalSection(&card->irq_thd_lock);
        return THREAD_ALREADY_RUNNING;
    }
    // The state is set before the thread runs, so a thread that ends in its start checks
    // at once leaves it at 0 rather than being overwritten with 1 afterwards.
    card->irq_thd_state.store(THD_RUNNING);
    HANDLE h = CreateThread(nullptr, 0, _card_irq_thd, card, 0, nullptr);
    if (!h) {
        card->irq_thd_state.store(THD_STOPPED);
        LeaveCriticalSection(&card->irq_thd_lock);
        return THREAD_CREATE_FAILED;
    }
    if (card->irq_thd_hd)
        CloseHandle(card->irq_thd_hd);
    card->irq_thd_hd = h;
    LeaveCriticalSection(&card->irq_thd_lock);
    return 0;
}

int CloseIRQThd(Card_OBJ* card) {
    EnterCriticalSection(&card->irq_thd_lock);
    int state = card->irq_thd_state.load();
    if (state == THD_STOPPING) {
        LeaveCriticalSection(&card->irq_thd_lock);
        return THREAD_STOPPING;
    }
    if (state != THD_RUNNING) {
        LeaveCriticalSection(&card->irq_thd_lock);
        return THREAD_NOT_RUNNING;
    }
    card->irq_thd_state.store(THD_STOPPING);
    LeaveCriticalSection(&card->irq_thd_lock);
    SetEvent(card->exit_hd);
    for (;;) {
        int now = card->irq_thd_state.load();
        if (now != THD_RUNNING && now != THD_STOPPING)
            break;
        Sleep(1);
    }
    // The thread has made its last touch of the card; wait for it to be gone, so that the
    // card can be freed right after.
    if (card->irq_thd_hd)
        WaitForSingleObject(card->irq_thd_hd, INFINITE);
    EnterCriticalSection(&card->irq_thd_lock);
    card->irq_thd_state.store(THD_STOPPED);
    LeaveCriticalSection(&card->irq_thd_lock);
    return 0;
}

namespace {

// Written last by the thread, after its console line and record: the card may be freed as
// soon as the closer sees it.
void set_stopped(Card_OBJ* card) {
    EnterCriticalSection(&card->irq_thd_lock);
    card->irq_thd_state.store(THD_STOPPED);
    LeaveCriticalSection(&card->irq_thd_lock);
}

// The card queues up to 256 event headers. A pass takes every header there is, at most a
// queue's worth, so that the exit is looked at in between under a stream of edges.
constexpr int kHeadersPerPass = 256;

// A driver that has gone fails every poll: its records are kept to the first of the run,
// one a second after it, and one when the fetches succeed again. true when a header with
// an event was taken, so that the queue may hold more.
bool poll_once(Card_OBJ* card, DRIVER_OBJ* drv, log_repeat_filter* failures) {
    event_header header{};
    int result = PCIEIO_PopEventHeader(drv, card->card_index, &header);
    if (result != 0) {
        printf("Get Event fail:%d\n", result);
        char message[kLogMessageSize] = {};
        format_log_message(message, "Get IRQ fail:%d", result);
        log_failure(failures, "PCIEIO_PopEventHeader", message, &card->obj_header, "_card_irq_thd");
        return false;
    }
    log_failure_end(failures, &card->obj_header, "_card_irq_thd");
    if (header.channel == 0 && header.event == 0)
        return false;
    printf("Chl:%d , Event :%x\n", static_cast<int>(header.channel),
           static_cast<unsigned>(header.event));
    Chl_OBJ* channel = find_channel(card, static_cast<int>(header.channel));
    if (!channel)
        return true;
    if (channel->channel_type == CHANNEL_DIO)
        dio_deliver_events(card, channel, header.event);
    release_channel(channel, card);
    return true;
}

} // namespace

DWORD WINAPI _card_irq_thd(LPVOID param) {
    Card_OBJ* card = static_cast<Card_OBJ*>(param);
    if (!card->exit_hd) {
        printf("Card_OBJ/_card_irq_thd , exit_hd is null , exit _card_irq_thd\n");
        write_log_record("get_irq_exit_hd", "exit handle is null", &card->obj_header,
                         "_card_irq_thd");
        set_stopped(card);
        return 0;
    }
    DRIVER_OBJ* drv = get_pdri_obj();
    if (!drv) {
        printf("Card_OBJ/_card_irq_thd , driver_obj is null , exit _card_irq_thd\n");
        write_log_record("get_pdri_obj", "driver_obj is null", &card->obj_header,
                         "Card_OBJ/_card_irq_thd");
        set_stopped(card);
        return 0;
    }
    IPC_API_OBJ* ipc = get_pipc_api_obj();
    if (!ipc) {
        release_driver_obj(drv);
        printf("Card_OBJ/_card_irq_thd , ipc_api_obj is null , exit _card_irq_thd\n");
        write_log_record("get_pipc_api_obj", "ipc_api_obj is null", &card->obj_header,
                         "Card_OBJ/_card_irq_thd");
        set_stopped(card);
        return 0;
    }
    log_repeat_filter failures{};
    // A pass that stopped at its bound is followed by another at once.
    bool more = false;
    for (;;) {
        DWORD wait = WaitForSingleObject(card->exit_hd, more ? 0 : kIrqPollMs);
        if (wait == WAIT_OBJECT_0)
            break;
        int taken = 0;
        while (taken < kHeadersPerPass && poll_once(card, drv, &failures))
            ++taken;
        more = taken == kHeadersPerPass;
    }
    release_driver_obj(drv);
    release_ipc_obj(ipc);
    write_log_record("_card_irq_thd", "Thread exit", &card->obj_header, "Card_OBJ");
    printf("Card_OBJ/_card_irq_thd , exit\n");
    // Last touch of the card: once the state is 0 the closer may free it.
    set_stopped(card);
    return 0;
}
