// The root record of the running service: the driver object, the IPC object, the card list
// and the service-wide pools and tables of numbers that discovery hands out.
#pragma once

#include "cardsvc/card/driver.h"
#include "platform/win32.h"
#include "cardsvc/card/log.h"

#include <atomic>

constexpr int DRIVER_NOT_READY = -204;
constexpr int kNumberTableSize = 256;

struct Card_OBJ;
struct IPC_API_OBJ;

struct com_entry {
    int card_index;
    int channel_number;
};

struct line_entry {
    int card_index;
    int channel_number;
    int bank;
    int io_in_bank;
};

struct can_entry {
    int card_index;
    int channel_number;
    int device_slot;
};

struct SERVICE_CTRL_OBJ {
    ::obj_header obj_header;
    int init_state;
    int init_error;
    DRIVER_OBJ* driver_obj;
    CRITICAL_SECTION drv_use_lock;
    Card_OBJ* card_head;
    CRITICAL_SECTION card_list_lock;
    int card_count;
    int card_index_pool[kNumberTableSize];
    IPC_API_OBJ* main_ipc_io_obj;
    CRITICAL_SECTION ipc_use_lock;
    int dio_channel_pool[kNumberTableSize];
    int spi_channel_pool[kNumberTableSize];
    int spi_device_pool[kNumberTableSize];
    int can_index_pool[kNumberTableSize];
    com_entry com_table[kNumberTableSize];
    line_entry di_table[kNumberTableSize];
    line_entry do_table[kNumberTableSize];
    line_entry dio_table[kNumberTableSize];
    can_entry can_table[kNumberTableSize];
    // Held by a discovery and by the release of all cards that a stop or a rescan runs,
    // so that neither runs beside the other; outside the card-list lock.
    CRITICAL_SECTION discovery_lock;
    // Set by the stop: a discovery under way gives up and takes down what it started, and
    // none starts afterwards.
    std::atomic<int> stop_requested;
};

// The one service control object of the process; none until start-up has made it.
extern SERVICE_CTRL_OBJ* service_ctrl;

// A record with every field at its initial value (tables at -1); nullptr when it cannot be
// made. Does not store it in service_ctrl.
SERVICE_CTRL_OBJ* create_service_ctrl_obj();
void destroy_service_ctrl_obj(SERVICE_CTRL_OBJ* ctrl);

// The driver object with a use taken (an object that is closing is returned without one),
// or nullptr when the service has none.
DRIVER_OBJ* get_pdri_obj();
// -204 when given no object.
int release_driver_obj(DRIVER_OBJ* drv);

// The IPC object with a use taken (one that is closing is returned without a use), or
// nullptr when the service has none. Defined with the IPC object (ipc_api.cpp).
IPC_API_OBJ* get_pipc_api_obj();
// -205 when given no object.
int release_ipc_obj(IPC_API_OBJ* ipc);
