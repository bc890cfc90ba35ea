// The addressing forms the requests begin with; the fields of each family's payloads are in
// payloads_info.h, payloads_com.h, payloads_dio.h and payloads_can.h. Offsets count from the
// first byte after the 12-byte header.
#pragma once

#include <cstddef>
#include <cstdint>

// A channel of a card, and a bank of a DIO channel or a device slot of an SPI channel:
// u32 card index, s8 channel number, s8 bank or device slot, then the command's own bytes.
constexpr size_t kIpcCardIndexOffset = 0;
constexpr size_t kIpcCardIndexSize = 4;
constexpr size_t kIpcChannelNumberOffset = 4;
constexpr size_t kIpcBankOffset = 5;
constexpr size_t kIpcDeviceSlotOffset = 5;
constexpr size_t kIpcDeviceFormParamsOffset = 6;
constexpr size_t kIpcDeviceFormSize = kIpcDeviceFormParamsOffset;
// The request of a channel alone ends after the channel number.
constexpr size_t kIpcChannelFormSize = 5;

// One DIO IO by its service-wide number: s8 IO kind (0 DI, 1 DO, 2 DIO), s8 1-based number.
constexpr size_t kIpcIoKindOffset = 0;
constexpr size_t kIpcIoNumberOffset = 1;
constexpr size_t kIpcIoFormParamsOffset = 2;
constexpr size_t kIpcIoFormSize = kIpcIoFormParamsOffset;

// One CAN device by its CAN index: s8 CAN number (the index + 1).
constexpr size_t kIpcCanNumberOffset = 0;
constexpr size_t kIpcCanIndexFormParamsOffset = 1;
constexpr size_t kIpcCanIndexFormSize = kIpcCanIndexFormParamsOffset;
