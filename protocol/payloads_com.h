// The payloads of the UART commands (type 1). Every request but get_com_port_idle_status
// addresses a serial channel (kIpcCardIndexOffset, kIpcChannelNumberOffset). Offsets count
// from the first byte after the 12-byte header.
#pragma once

#include <cstddef>
#include <cstdint>

// set_com_parameter: u8 each; bytes 6 and 7 are not read.
constexpr size_t kComInterfaceModeOffset = 5; // 0 RS-232, 1 RS-422, 2 RS-485
constexpr size_t kComModeBit3Offset = 8;      // mode bits 3 to 7 of the interface register,
constexpr size_t kComModeBitCount = 5;        // one byte each from here
constexpr size_t kComBaudCodeOffset = 13;     // 0 to 21 (protocol/uart_baud.h)
constexpr size_t kComWordLengthOffset = 14;   // line control bits 0 and 1
constexpr size_t kComStopBitsOffset = 15;     // line control bit 2
constexpr size_t kComParityOffset = 16;       // 0 none, 1 odd, 2 even, 3 mark, 4 space

// Mode bits 3, 6 and 7: direction control, RS-422 and RS-485 termination.
constexpr size_t kComAhdcOffset = kComModeBit3Offset;
constexpr size_t kComRs422TerminationOffset = kComModeBit3Offset + 3;
constexpr size_t kComRs485TerminationOffset = kComModeBit3Offset + 4;

// get_com_parameter reply: the low bytes of the first 12 settings, in order: byte k is the
// setting set_com_parameter carries at kIpcChannelFormSize + k.
constexpr uint32_t kComParameterReplySize = 12;
constexpr size_t com_parameter_reply_offset(size_t request_offset) {
    return request_offset - kComInterfaceModeOffset;
}

// set_com_number: s8 each.
constexpr size_t kComOldNumberOffset = 5;
constexpr size_t kComNewNumberOffset = 6;

// get_com_number reply: u8 COM number.
constexpr uint32_t kComNumberReplySize = 1;

// get_com_port_idle_status reply: byte k is 1 when COM k + 1 is in use.
constexpr uint32_t kComIdleStatusReplySize = 256;
