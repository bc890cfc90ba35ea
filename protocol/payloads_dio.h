// The payloads of the DIO commands (type 2) and of the DIO event packet. A bank command
// begins with the bank form (card index, channel number, bank), a single-IO command with the
// by-index form (IO kind, IO number): protocol/payloads.h. Offsets count from the first byte
// after the 12-byte header.
#pragma once

#include "protocol/payloads.h"

#include <cstddef>
#include <cstdint>

// The value of a set command: u32 bank-relative bits (absolute for the latches and the
// counter clear) after the bank form, u8 0 or 1 after the by-index form.
constexpr size_t kDioBankValueOffset = kIpcDeviceFormParamsOffset;
constexpr size_t kDioIoValueOffset = kIpcIoFormParamsOffset;
constexpr size_t kDioBankValueSize = 4;
constexpr size_t kDioIoValueSize = 1;

// The eleven values of a parameter command, in their order on the wire. The parameter read
// answers the same fields, with a reserved zero where the request has the counter clear.
constexpr int kDioParamDirection = 0;
constexpr int kDioParamOutputState = 1;
constexpr int kDioParamInvert = 2;
constexpr int kDioParamPositiveLatch = 3;
constexpr int kDioParamNegativeLatch = 4;
constexpr int kDioParamPositiveCounter = 5;
constexpr int kDioParamNegativeCounter = 6;
constexpr int kDioParamCounterClear = 7; // a reserved zero in the reply
constexpr int kDioParamRisingEvent = 8;
constexpr int kDioParamFallingEvent = 9;
constexpr int kDioParamOutputInitState = 10;
constexpr int kDioParameterValues = 11;

// Value k of set_dio_one_bank_parameter is a u32 at kDioBankValueOffset + 4k; of
// set_dio_one_io_parameter_by_index a u8 at kDioIoValueOffset + k.
constexpr size_t dio_bank_parameter_offset(int k) {
    return kDioBankValueOffset + kDioBankValueSize * static_cast<size_t>(k);
}
constexpr size_t dio_io_parameter_offset(int k) {
    return kDioIoValueOffset + kDioIoValueSize * static_cast<size_t>(k);
}

// Replies of the single-value get commands: u32 bank-relative bits, or u8 0 or 1.
constexpr uint32_t kDioBankWordReplySize = 4;
constexpr uint32_t kDioIoBitReplySize = 1;

// Counter counts: one u32 per position of the bank (the others 0), or the IO's count.
constexpr size_t kDioCounterCounts = 32;
constexpr uint32_t kDioBankCountsReplySize = 4 * kDioCounterCounts;
constexpr uint32_t kDioIoCountReplySize = 4;

// get_dio_one_bank_parameter reply: field k a u32 at 4k, then the bank's counts.
constexpr size_t kDioBankParameterCountsOffset = 44;
constexpr uint32_t kDioBankParameterReplySize =
    kDioBankParameterCountsOffset + kDioBankCountsReplySize;
// get_dio_one_io_parameter_by_index reply: field k a u8 at k, then the IO's count.
constexpr size_t kDioIoParameterCountOffset = 12;
constexpr uint32_t kDioIoParameterReplySize = kDioIoParameterCountOffset + kDioIoCountReplySize;

// register_dio_event, after the channel: u8, 1 to create the named events, 0 to close them.
constexpr size_t kIpcRegisterDioEventCreateOffset = 5;
// check_register_dio_event reply: u8 1 when every IO has its event.
constexpr uint32_t kDioEventCheckReplySize = 1;
// get_dio_event_state reply: u32, bit i for IO i; the by-index form a u8.
constexpr uint32_t kDioEventStateReplySize = 4;
constexpr uint32_t kDioEventStateByIndexReplySize = 1;
// The enable byte of the callback commands, after the bank form and the by-index form.
constexpr size_t kDioBankCallbackEnableOffset = kIpcDeviceFormParamsOffset;
constexpr size_t kDioIoCallbackEnableOffset = kIpcIoFormParamsOffset;

// send_dio_event_callback_function_by_index, the event packet the service sends.
constexpr size_t kDioEventBankTypeOffset = 0; // u8 1 DI, 2 DO, 3 DIO
constexpr size_t kDioEventIoNumberOffset = 1; // u8 the IO's number
constexpr uint32_t kDioEventPayloadSize = 2;
constexpr size_t kDioEventPacketSize = 14; // whole, header included
