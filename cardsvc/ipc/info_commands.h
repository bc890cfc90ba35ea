// The information and management commands of family 0, and echo of every family. Each is
// a command handler of the receive thread (ipc_threads.h).
#pragma once

#include "cardsvc/ipc/ipc_api.h"

#include <cstdint>

int heartbeat(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int get_service_state(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int get_service_version(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int get_driver_version(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int get_pc_card_amount(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int get_card_info(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int rescan_cards(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
// Answers nothing: both pipes of the slot are marked for disconnection.
int shutdown_dll(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int echo(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
