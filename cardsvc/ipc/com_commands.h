// The UART family (type 1): a serial channel's line settings and interface wiring, its COM
// number, and the renumbering of its COM port in every store Windows keeps the name in.
// Each command is a handler of the receive thread (ipc_threads.h).
#pragma once

#include "cardsvc/ipc/ipc_threads.h"

#include <cstddef>
#include <cstdint>

// COM numbers a client may renumber between: the request carries them as signed bytes.
constexpr int kComNumberMin = 1;
constexpr int kComNumberMax = 127;

int set_com_parameter(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int get_com_parameter(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int set_com_number(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int get_com_number(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int get_com_port_idle_status(const uint8_t* request, IPC_API_OBJ* ipc, int slot);

// Moves COM port old_number to new_number: the COM name database, the DOS device name,
// the serial device map, the device's friendly name and "PortName", then restarts the
// device. 0, or -8 when the device map could not be written; a negative step code on
// failure, after undoing what can be undone. Both numbers lie in 1..127.
int rename_com_port(int new_number, int old_number);

extern const ipc_cmd_entry com_cmd_table[];
extern const size_t com_cmd_table_size;
