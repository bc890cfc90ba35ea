// Start-up and stop of the running service: the service control object's driver wait, the
// IPC server and its threads, the first discovery.
#pragma once

#include "cardsvc/card/service_ctrl_obj.h"
#include "cardsvc/ipc/ipc_api.h"

constexpr int DRIVER_OBJ_CREATE_FAILED = -200;
constexpr int IPC_OBJ_CREATE_FAILED = -201;

// How start-up makes the driver object and the IPC object. A test program of its own swaps
// one for a maker that fails, to see how the service starts without it; the service program
// never changes them and reads no setting that could.
struct start_allocators {
    DRIVER_OBJ* (*driver)();
    IPC_API_OBJ* (*ipc)();
};
extern start_allocators start_allocation;

// 0, or the code of a failed init_service_ctrl. Uses the service control object already in
// service_ctrl, or makes it.
int service_init();
// 0, -200 or -201. Without a driver object the IPC server still starts, so that clients
// learn the start error; without an IPC object nothing can answer them, and -201 is the
// code whatever else failed.
int init_service_ctrl();
// Releases every card and stops the IPC threads; 0.
int service_stop();
