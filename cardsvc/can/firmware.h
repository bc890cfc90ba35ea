// Firmware update: the command with which a client has the service program an image file
// into the card's flash, reporting its progress in packets.
#pragma once

#include "cardsvc/ipc/ipc_api.h"
#include "protocol/ipc_packet.h"

#include <cstdint>

constexpr int FIRMWARE_OPEN_FAILED = -213;
constexpr int FIRMWARE_SHORT_HEADER = -214;
constexpr int FIRMWARE_FILE_TOO_SHORT = -215;
// The path does not fit the service's path buffer with its terminating zero.
constexpr int FIRMWARE_PATH_TOO_LONG = -216;
// The image is larger than the card's flash area for it; nothing was erased.
constexpr int FIRMWARE_TOO_LARGE = -218;

constexpr size_t kFirmwarePathBuffer = 512;
constexpr size_t kFirmwareHeaderBytes = 128;

// The command (type 0, code 0x07): answered with progress packets, the last one carrying the
// outcome.
int card_firmware_update(const uint8_t* request, IPC_API_OBJ* ipc, int slot);

// Programs `firmware_size` bytes of the file after its 128-byte header from flash address 0
// of the image area, sending the progress packets 1 to 10 to `slot`. 0, or a negative code
// of the update, the flash or the driver.
int Card_Firmware_update(const ipc_header& request, const char* path, int path_length,
                         int card_index, int variant, uint32_t register_base, int firmware_size,
                         IPC_API_OBJ* ipc, int slot);
