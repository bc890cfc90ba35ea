// Where the fields of the payloads sit: the addressing forms the requests begin with, and
// the sizes of the packets the service sends without a request. Offsets count from the
// first byte after the 12-byte header.
#pragma once

#include <cstddef>
#include <cstdint>

// A channel of a card, and a bank of a DIO channel or a device slot of an SPI channel:
// u32 card index, s8 channel number, s8 bank or device slot, then the command's own bytes.
constexpr size_t kIpcCardIndexOffset = 0;
constexpr size_t kIpcChannelNumberOffset = 4;
constexpr size_t kIpcBankOffset = 5;
constexpr size_t kIpcDeviceSlotOffset = 5;
constexpr size_t kIpcDeviceFormParamsOffset = 6;

// register_dio_event, after the channel: u8, 1 to create the named events, 0 to close them.
constexpr size_t kIpcRegisterDioEventCreateOffset = 5;

// One DIO IO by its service-wide number: s8 IO kind (0 DI, 1 DO, 2 DIO), s8 1-based number.
constexpr size_t kIpcIoKindOffset = 0;
constexpr size_t kIpcIoNumberOffset = 1;
constexpr size_t kIpcIoFormParamsOffset = 2;

// One CAN device by its CAN index: s8 CAN number (the index + 1).
constexpr size_t kIpcCanNumberOffset = 0;
constexpr size_t kIpcCanIndexFormParamsOffset = 1;

// The packets the service sends on its own.
constexpr size_t kDioEventPacketSize = 14;    // send_dio_event_callback_function_by_index, whole
constexpr uint32_t kCanSendFinishSize = 23;   // can_send_data_finish payload
constexpr uint32_t kCanRecvDataSize = 19;     // can_recv_data payload
constexpr uint32_t kCanEventCallbackSize = 1; // send_can_event_callback_function_by_index
