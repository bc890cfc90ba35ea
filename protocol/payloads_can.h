// The payloads of the CAN commands (type 3) and of the packets the CAN threads send.
// Parameter offsets count from the end of the addressing form (kIpcDeviceFormParamsOffset
// in the device form, kIpcCanIndexFormParamsOffset in the index form: protocol/payloads.h);
// reply and packet offsets from the first byte after the 12-byte header.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kCanDataBytes = 8;

// set_can_config parameters, and the get_can_config reply.
constexpr size_t kCanConfigOpModeOffset = 0;   // u8
constexpr size_t kCanConfigRemoteOffset = 1;   // u8
constexpr size_t kCanConfigBaudCodeOffset = 2; // u8
constexpr size_t kCanConfigIdModeOffset = 3;   // u8, transmit and receive
constexpr size_t kCanConfigBaudRateOffset = 4; // u32
constexpr size_t kCanConfigIdOffset = 8;       // u32, transmit and receive
constexpr uint32_t kCanConfigSize = 12;

// set_can_mode, set_can_remote, set_can_termination parameters, and their get replies: u8.
constexpr size_t kCanByteValueOffset = 0;
constexpr uint32_t kCanByteValueSize = 1;

// set_can_baudrate parameters, and the get_can_baudrate reply.
constexpr size_t kCanBaudCodeOffset = 0; // u8
constexpr size_t kCanBaudRateOffset = 1; // u32
constexpr uint32_t kCanBaudSize = 5;

// The identifier-mode and identifier commands: u8 which (bit 0 receive, bit 1 transmit),
// then the set command's value; the get commands answer the chosen value.
constexpr size_t kCanWhichOffset = 0;
constexpr size_t kCanSidModeOffset = 1; // u8
constexpr size_t kCanSidOffset = 1;     // u32
constexpr uint32_t kCanSidModeSetSize = 2;
constexpr uint32_t kCanSidSetSize = 5;
constexpr uint32_t kCanWhichSize = 1;
constexpr uint32_t kCanSidModeReplySize = 1;
constexpr uint32_t kCanSidReplySize = 4;

// set_can_all parameters, and the get_can_all reply. Bytes 5 to 7 are ignored in the set
// command; the reply carries the controller's error state there, as the service last read
// it: EFLG (bit 0 EWARN, 1 RXWAR, 2 TXWAR, 3 RXEP, 4 TXEP, 5 TXBO, 6 RX0OVR, 7 RX1OVR), the
// transmit and the receive error count.
constexpr size_t kCanAllOpModeOffset = 0;   // u8
constexpr size_t kCanAllRemoteOffset = 1;   // u8
constexpr size_t kCanAllBaudCodeOffset = 2; // u8
constexpr size_t kCanAllTxIdModeOffset = 3; // u8
constexpr size_t kCanAllRxIdModeOffset = 4; // u8
constexpr size_t kCanAllEflgOffset = 5;     // u8
constexpr size_t kCanAllTecOffset = 6;      // u8
constexpr size_t kCanAllRecOffset = 7;      // u8
// The EFLG bits that tell the controller's state: error-warning, receive and transmit
// error-passive, bus-off.
constexpr uint8_t kCanEflgWarning = 0x01;
constexpr uint8_t kCanEflgRxPassive = 0x08;
constexpr uint8_t kCanEflgTxPassive = 0x10;
constexpr uint8_t kCanEflgBusOff = 0x20;
// The state those bits tell, the worst first.
enum class CanErrorState : uint8_t { active, warning, passive, bus_off };
constexpr CanErrorState can_error_state_of(uint8_t eflg) {
    if (eflg & kCanEflgBusOff)
        return CanErrorState::bus_off;
    if (eflg & (kCanEflgRxPassive | kCanEflgTxPassive))
        return CanErrorState::passive;
    return (eflg & kCanEflgWarning) ? CanErrorState::warning : CanErrorState::active;
}
constexpr size_t kCanAllBaudRateOffset = 8; // u32
constexpr size_t kCanAllTxIdOffset = 12;    // u32
constexpr size_t kCanAllRxIdOffset = 16;    // u32
constexpr uint32_t kCanAllSize = 20;

// send_can_data parameters: u8 TXB0DLC value, 8 data bytes.
constexpr size_t kCanSendDlcOffset = 0;
constexpr size_t kCanSendDataOffset = 1;
constexpr uint32_t kCanSendSize = kCanSendDataOffset + kCanDataBytes;
// recv_can_data reply: u8 length 0 to 8, 8 data bytes.
constexpr size_t kCanRecvLengthOffset = 0;
constexpr size_t kCanRecvDataOffset = 1;
constexpr uint32_t kCanRecvSize = kCanRecvDataOffset + kCanDataBytes;

// can_send_data_enable parameters (device form).
constexpr size_t kCanSendEnableFlagOffset = 0;  // u8
constexpr size_t kCanSendEnableTimesOffset = 1; // i32 frames in the series
constexpr size_t kCanSendEnableDelayOffset = 5; // i32 ms between frames
constexpr size_t kCanSendEnableDataOffset = 9;  // 8 data bytes
constexpr uint32_t kCanSendEnableSize = kCanSendEnableDataOffset + kCanDataBytes;
// can_recv_data_enable (device form), set_can_event_by_index and
// set_can_callback_function_state_by_index (index form) parameters: u8 flag.
constexpr size_t kCanFlagOffset = 0;
constexpr uint32_t kCanFlagSize = 1;
// get_can_event_by_index reply: u8 event mode; get_can_recv_queue_by_index reply: u32 entry.
constexpr uint32_t kCanEventModeReplySize = 1;
constexpr uint32_t kCanRecvQueueReplySize = 4;

// The packets the CAN threads send begin with the device: u32 card index, u8 channel
// number, u8 device slot.
constexpr size_t kCanPacketCardIndexOffset = 0;
constexpr size_t kCanPacketChannelOffset = 4;
constexpr size_t kCanPacketDeviceSlotOffset = 5;

// can_send_data_finish, after a frame of a series.
constexpr size_t kCanSendFinishCountOffset = 6;   // u32 frames of the series so far
constexpr size_t kCanSendFinishDataOffset = 10;   // 8 bytes
constexpr size_t kCanSendFinishLengthOffset = 18; // u8, 8
constexpr size_t kCanSendFinishIdOffset = 19;     // u32
constexpr uint32_t kCanSendFinishSize = 23;

// can_recv_data, a received frame.
constexpr size_t kCanRecvDataDataOffset = 6;    // 8 bytes
constexpr size_t kCanRecvDataLengthOffset = 14; // u8 1 to 8
constexpr size_t kCanRecvDataIdOffset = 15;     // u32
constexpr uint32_t kCanRecvDataSize = 19;

// send_can_event_callback_function_by_index: u8 CAN index + 1 of the receiving device.
constexpr size_t kCanEventCallbackNumberOffset = 0;
constexpr uint32_t kCanEventCallbackSize = 1;
