// Start-up and stop of the running service: the service control object's driver wait, the
// IPC server and its threads, the first discovery.
#pragma once

#include "cardsvc/card/service_ctrl_obj.h"
#include "cardsvc/ipc/ipc_api.h"

constexpr int DRIVER_OBJ_CREATE_FAILED = -200;
constexpr int IPC_OBJ_CREATE_FAILED = -201;

// 0, or the code of a failed init_service_ctrl. Uses the service control object already in
// service_ctrl, or makes it.
int service_init();
// 0, -200 or -201.
int init_service_ctrl();
// Releases every card and stops the IPC threads; 0.
int service_stop();
