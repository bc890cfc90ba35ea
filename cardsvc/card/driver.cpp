#include "cardsvc/card/driver.h"

#include <cstdio>
#include <cstring>
#include <new>

const WCHAR kDriverDevicePath[] = TEXT("\\\\.\\KRVioCtl");

namespace {

void put_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The count and version requests report a failed request only on the console.
void print_request_fail() {
    printf("%s", "\n result : fail !");
}

// One request on a handle of its own: open, send, close, all under io_lock. `build` fills
// the zeroed input after the open; `done` takes the output of a successful request.
template <class Build, class Done>
int send_request(DRIVER_OBJ* drv, DWORD code, uint8_t* in, DWORD in_size, uint8_t* out,
                 DWORD out_size, Build build, Done done) {
    EnterCriticalSection(&drv->io_lock);
    OpenDriverHandle(drv);
    if (drv->driver_hd == INVALID_HANDLE_VALUE) {
        LeaveCriticalSection(&drv->io_lock);
        return DRIVER_OPEN_FAILED;
    }
    if (in)
        std::memset(in, 0, in_size);
    build();
    DWORD returned = 0;
    int result = 0;
    if (DeviceIoControl(drv->driver_hd, code, in, in_size, out, out_size, &returned, nullptr) ==
        TRUE) {
        if (returned > out_size)
            returned = out_size;
        done(returned);
    } else {
        result = static_cast<int>(GetLastError());
    }
    CloseDriverHandle(drv);
    LeaveCriticalSection(&drv->io_lock);
    return result;
}

void put_request_head(uint8_t* in, int card_index, DWORD offset, DWORD count) {
    put_u32(in, static_cast<uint32_t>(card_index));
    put_u32(in + 4, offset);
    put_u32(in + 8, count);
}

// I/O space is 256 bytes per card: a transfer that would reach past it is cut at its end.
void clamp_io_length(const char* op, DWORD offset, DWORD* length) {
    if (static_cast<uint64_t>(offset) + *length >= kIoDataBytes) {
        DWORD clamped = kIoDataBytes - offset;
        printf("DRIVER_OBJ/%s/Offset :%d , Size :%d over 256byte , set size = %d\n", op,
               static_cast<int>(offset), static_cast<int>(*length), static_cast<int>(clamped));
        *length = clamped;
    }
}

} // namespace

DRIVER_OBJ* create_driver_obj() {
    DRIVER_OBJ* drv = new (std::nothrow) DRIVER_OBJ{};
    if (!drv)
        return nullptr;
    init_obj_header(&drv->obj_header, "DRIVER_OBJ");
    InitializeCriticalSection(&drv->state_lock);
    InitializeCriticalSection(&drv->hd_lock);
    InitializeCriticalSection(&drv->io_lock);
    InitializeCriticalSection(&drv->spi_lock);
    drv->driver_hd = INVALID_HANDLE_VALUE;
    return drv;
}

void destroy_driver_obj(DRIVER_OBJ* drv) {
    if (!drv)
        return;
    CloseDriverHandle(drv);
    DeleteCriticalSection(&drv->state_lock);
    DeleteCriticalSection(&drv->hd_lock);
    DeleteCriticalSection(&drv->io_lock);
    DeleteCriticalSection(&drv->spi_lock);
    delete drv;
}

int OpenDriverHandle(DRIVER_OBJ* drv) {
    EnterCriticalSection(&drv->hd_lock);
    if (drv->driver_hd_open == 1) {
        CloseHandle(drv->driver_hd);
        drv->driver_hd_open = 0;
    }
    drv->driver_hd = INVALID_HANDLE_VALUE;
    // Every request is sent synchronously and waits for its completion, so the handle is
    // opened without FILE_FLAG_OVERLAPPED: a request without an OVERLAPPED on an overlapped
    // handle could return before the driver has filled the reply.
    HANDLE h = CreateFileW(kDriverDevicePath, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        drv->driver_hd = h;
        drv->driver_hd_open = 1;
        LeaveCriticalSection(&drv->hd_lock);
        return 0;
    }
    int error = static_cast<int>(GetLastError());
    drv->driver_hd_open = 0;
    LeaveCriticalSection(&drv->hd_lock);
    printf("DRIVER_OBJ/OpenDriverHandle/driver_hd err:%d\n", error);
    return error;
}

int CloseDriverHandle(DRIVER_OBJ* drv) {
    EnterCriticalSection(&drv->hd_lock);
    if (drv->driver_hd != INVALID_HANDLE_VALUE)
        CloseHandle(drv->driver_hd);
    drv->driver_hd = INVALID_HANDLE_VALUE;
    drv->driver_hd_open = 0;
    LeaveCriticalSection(&drv->hd_lock);
    return 0;
}

int PCIEIO_GetCardCount(DRIVER_OBJ* drv) {
    uint8_t out[4] = {};
    int count = 0;
    int result = send_request(
        drv, IOCTL_PCIEIO_GET_CARD_COUNT, nullptr, 0, out, sizeof out, [] {},
        [&](DWORD) { count = static_cast<int32_t>(get_u32(out)); });
    if (result == DRIVER_OPEN_FAILED)
        return result;
    if (result != 0) {
        print_request_fail();
        return 0;
    }
    return count;
}

int PCIEIO_GetDriverVersion(DRIVER_OBJ* drv, char* version) {
    char out[kVersionBytes] = {};
    int result = send_request(
        drv, IOCTL_PCIEIO_GET_DRIVER_VERSION, nullptr, 0, reinterpret_cast<uint8_t*>(out),
        sizeof out, [] {},
        [&](DWORD) {
            out[kVersionBytes - 1] = '\0';
            printf("DRIVER_OBJ/PCIEIO_GetDriverVersion/driver version %s\n", out);
            std::memcpy(version, out, kVersionBytes);
        });
    if (result == DRIVER_OPEN_FAILED)
        return result;
    if (result != 0)
        print_request_fail();
    return 0;
}

int PCIEIO_PopEventHeader(DRIVER_OBJ* drv, int card_index, event_header* header) {
    uint8_t in[4];
    uint8_t out[kEventHeaderBytes] = {};
    return send_request(
        drv, IOCTL_PCIEIO_POP_EVENT_HEADER, in, sizeof in, out, sizeof out,
        [&] { put_u32(in, static_cast<uint32_t>(card_index)); },
        [&](DWORD) {
            header->channel = get_u32(out) & 0xFF;
            header->event = get_u32(out + 4);
        });
}

int PCIEIO_InitCardEvent(DRIVER_OBJ* drv, int card_index) {
    uint8_t in[4];
    return send_request(
        drv, IOCTL_PCIEIO_INIT_CARD_EVENT, in, sizeof in, nullptr, 0,
        [&] { put_u32(in, static_cast<uint32_t>(card_index)); }, [](DWORD) {});
}

int PCIEIO_IORead(DRIVER_OBJ* drv, int card_index, DWORD offset, DWORD length,
                  uint8_t* destination) {
    if (offset > kIoDataBytes)
        return PARAMETER_ERROR;
    uint8_t in[kIoRequestBytes];
    uint8_t out[kIoDataBytes] = {};
    return send_request(
        drv, IOCTL_PCIEIO_IO_READ, in, sizeof in, out, sizeof out,
        [&] {
            clamp_io_length("PCIEIO_IORead", offset, &length);
            put_request_head(in, card_index, offset, length);
        },
        [&](DWORD returned) { std::memcpy(destination, out, returned); });
}

int PCIEIO_IOWrite(DRIVER_OBJ* drv, int card_index, DWORD offset, DWORD length,
                   const uint8_t* source) {
    if (offset > kIoDataBytes)
        return PARAMETER_ERROR;
    uint8_t in[kIoRequestBytes];
    return send_request(
        drv, IOCTL_PCIEIO_IO_WRITE, in, sizeof in, nullptr, 0,
        [&] {
            clamp_io_length("PCIEIO_IOWrite", offset, &length);
            put_request_head(in, card_index, offset, length);
            if (length)
                std::memcpy(in + 12, source, length);
        },
        [](DWORD) {});
}

int PCIEIO_MemoryRead(DRIVER_OBJ* drv, int card_index, DWORD offset, DWORD length,
                      uint8_t* destination) {
    if (length > kMemMaxLength)
        return PARAMETER_ERROR;
    uint8_t in[kMemRequestBytes];
    uint8_t out[kMemDataBytes];
    return send_request(
        drv, IOCTL_PCIEIO_MEMORY_READ, in, sizeof in, out, sizeof out,
        [&] { put_request_head(in, card_index, offset, (length + 3) / 4); },
        [&](DWORD returned) {
            DWORD n = returned < length ? returned : length;
            if (n)
                std::memcpy(destination, out, n);
        });
}

int PCIEIO_MemoryWrite(DRIVER_OBJ* drv, int card_index, DWORD offset, DWORD length,
                       const uint8_t* source) {
    if (length > kMemMaxLength)
        return PARAMETER_ERROR;
    uint8_t in[kMemRequestBytes];
    return send_request(
        drv, IOCTL_PCIEIO_MEMORY_WRITE, in, sizeof in, nullptr, 0,
        [&] {
            put_request_head(in, card_index, offset, (length + 3) / 4);
            if (length)
                std::memcpy(in + 12, source, length);
        },
        [](DWORD) {});
}
