// The one object through which the service reaches the card driver's control device: eight
// device-control requests, each sent on a handle of its own under the request lock.
#pragma once

#include "platform/win32.h"
#include "cardsvc/card/log.h"

#include <cstdint>

// Result codes of the driver operations, shared with the rest of the service.
constexpr int DRIVER_OPEN_FAILED = -4;
constexpr int PARAMETER_ERROR = -209;

// Requests: device type 0x9C40, METHOD_BUFFERED, FILE_ANY_ACCESS.
constexpr DWORD IOCTL_PCIEIO_GET_CARD_COUNT = 0x9C402400;
constexpr DWORD IOCTL_PCIEIO_GET_DRIVER_VERSION = 0x9C402410;
constexpr DWORD IOCTL_PCIEIO_POP_EVENT_HEADER = 0x9C402800;
constexpr DWORD IOCTL_PCIEIO_INIT_CARD_EVENT = 0x9C402804;
constexpr DWORD IOCTL_PCIEIO_IO_READ = 0x9C40280C;
constexpr DWORD IOCTL_PCIEIO_IO_WRITE = 0x9C402810;
constexpr DWORD IOCTL_PCIEIO_MEMORY_READ = 0x9C402814;
constexpr DWORD IOCTL_PCIEIO_MEMORY_WRITE = 0x9C402818;

// Buffer layouts (little-endian): card index, offset, length or word count, data.
constexpr DWORD kIoRequestBytes = 268;
constexpr DWORD kIoDataBytes = 256;
constexpr DWORD kMemRequestBytes = 16396;
constexpr DWORD kMemDataBytes = 16384;
constexpr DWORD kMemMaxLength = 8192;
constexpr DWORD kVersionBytes = 64;
constexpr DWORD kEventHeaderBytes = 8;

// What PCIEIO_PopEventHeader returns; both fields 0 when no event is pending.
struct event_header {
    uint32_t channel; // only the low 8 bits are kept
    uint32_t event;
};

struct DRIVER_OBJ {
    ::obj_header obj_header;
    CRITICAL_SECTION state_lock;
    int use_state;
    int use_count;
    CRITICAL_SECTION hd_lock; // inside io_lock, never across a request
    HANDLE driver_hd;
    int driver_hd_open;
    CRITICAL_SECTION io_lock;  // held for the whole of every request
    CRITICAL_SECTION spi_lock; // held for a whole SPI controller transaction, outside io_lock
};

extern const WCHAR kDriverDevicePath[];

// nullptr when the record cannot be made.
DRIVER_OBJ* create_driver_obj();
void destroy_driver_obj(DRIVER_OBJ* drv);

int OpenDriverHandle(DRIVER_OBJ* drv);
int CloseDriverHandle(DRIVER_OBJ* drv);

int PCIEIO_GetCardCount(DRIVER_OBJ* drv);
int PCIEIO_GetDriverVersion(DRIVER_OBJ* drv, char* version /* 64 bytes */);
int PCIEIO_PopEventHeader(DRIVER_OBJ* drv, int card_index, event_header* header);
int PCIEIO_InitCardEvent(DRIVER_OBJ* drv, int card_index);
int PCIEIO_IORead(DRIVER_OBJ* drv, int card_index, DWORD offset, DWORD length,
                  uint8_t* destination /* 256 bytes */);
int PCIEIO_IOWrite(DRIVER_OBJ* drv, int card_index, DWORD offset, DWORD length,
                   const uint8_t* source);
int PCIEIO_MemoryRead(DRIVER_OBJ* drv, int card_index, DWORD offset, DWORD length,
                      uint8_t* destination);
int PCIEIO_MemoryWrite(DRIVER_OBJ* drv, int card_index, DWORD offset, DWORD length,
                       const uint8_t* source);
