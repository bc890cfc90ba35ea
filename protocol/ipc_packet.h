// What travels on the service's pipes: the 12-byte packet header, the command families (their
// codes in commands.h), and the status bytes of a failed reply. Shared by cardsvc, buspages and the
// client library; packets are encoded byte by byte so that every build agrees on the layout.
#pragma once

#include "platform/win32.h"
#include "protocol/commands.h"
#include "protocol/payloads.h"
#include "protocol/payloads_can.h"
#include "protocol/payloads_com.h"
#include "protocol/payloads_dio.h"
#include "protocol/payloads_info.h"
#include "protocol/request_lengths.h"

#include <cstddef>
#include <cstdint>

// The service sends on the first and reads requests from the second.
extern const WCHAR kIpcSendPipeName[];
extern const WCHAR kIpcRecvPipeName[];

constexpr DWORD kIpcPipeBufferSize = 8192;

constexpr size_t kIpcHeaderSize = 12;
// Both ends read a whole packet into a buffer of this size.
constexpr size_t kIpcPacketBufferSize = 10240;
constexpr size_t kIpcMaxPayload = kIpcPacketBufferSize - kIpcHeaderSize;

constexpr uint8_t kIpcSyncHead = 0x11;
constexpr uint8_t kIpcSyncTail = 0xAA;

// Command families (`type`).
constexpr uint8_t IPC_TYPE_INFORMATION = 0;
constexpr uint8_t IPC_TYPE_UART = 1;
constexpr uint8_t IPC_TYPE_DIO = 2;
constexpr uint8_t IPC_TYPE_SPI = 3;
constexpr int kIpcTypeCount = 4;

// Status bytes of a failed reply: the low bytes of the service's internal codes.
constexpr uint8_t IPC_ERR_PARAMETER = 0x2F;         // -209
constexpr uint8_t IPC_ERR_CHANNEL_NOT_FOUND = 0x31; // -207
constexpr uint8_t IPC_ERR_CARD_NOT_FOUND = 0x32;    // -206
constexpr uint8_t IPC_ERR_DRIVER_NOT_READY = 0x34;  // -204
// The request's data_len does not fit: above kIpcMaxPayload, or shorter than its
// command's fields. Such a request never runs; its payload is skipped, never read as
// requests.
constexpr uint8_t IPC_ERR_PAYLOAD_SIZE = 0x2E; // -210
// The payload did not arrive whole within kIpcPayloadWaitMs of its header: the request
// does not run, and the bytes that come after the reply are read as new packets.
constexpr uint8_t IPC_ERR_PAYLOAD_TIMEOUT = 0x2D; // -211
// How long the bytes after a header belong to its packet. A packet whose data_len does
// not fit, or whose payload stalls, is answered with one of the two codes above: a reply
// with its type, cmd and seq, result 0, and no payload.
constexpr DWORD kIpcPayloadWaitMs = 1000;

struct ipc_header {
    uint8_t sync_head;
    uint8_t type;
    uint8_t cmd;
    uint8_t sync_tail;
    uint8_t result; // 1 success, 0 failure
    uint8_t error_code;
    uint8_t reserved;
    uint8_t seq;
    uint32_t data_len;
};

// A header with the sync bytes set, `result` 1 and every other field 0.
ipc_header make_ipc_header(uint8_t type, uint8_t cmd, uint8_t seq, uint32_t data_len);
// The reply's header to a request: its type, cmd and seq, success, no payload yet.
ipc_header make_reply_header(const ipc_header& request);

void encode_ipc_header(const ipc_header& header, uint8_t* out /* 12 bytes */);
ipc_header decode_ipc_header(const uint8_t* in /* 12 bytes */);
// Only the two sync bytes decide whether a header is accepted.
bool ipc_header_sync_ok(const uint8_t* in /* at least 4 bytes */);

// The wire status byte of an internal result code.
uint8_t ipc_status_byte(int code);

void put_u32_le(uint8_t* out, uint32_t value);
uint32_t get_u32_le(const uint8_t* in);
void put_u16_le(uint8_t* out, uint16_t value);
uint16_t get_u16_le(const uint8_t* in);
