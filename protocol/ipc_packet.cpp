/*
 * Builds packet headers and converts them to and from their 12 wire bytes. The encoder and the
 * decoder must keep the same offsets: one byte per field up to offset 7, then the length, low byte
 * first, at 8. Neither checks buffer sizes or sync bytes, so callers supply enough room and use
 * ipc_header_sync_ok.
 */
#include "protocol/ipc_packet.h"

const WCHAR kIpcSendPipeName[] = TEXT("\\\\.\\Pipe\\IO_Card_send_dll");
const WCHAR kIpcRecvPipeName[] = TEXT("\\\\.\\Pipe\\IO_Card_recv_dll");

ipc_header make_ipc_header(uint8_t type, uint8_t cmd, uint8_t seq, uint32_t data_len) {
    ipc_header h{};
    h.sync_head = kIpcSyncHead;
    h.type = type;
    h.cmd = cmd;
    h.sync_tail = kIpcSyncTail;
    h.result = 1;
    h.seq = seq;
    h.data_len = data_len;
    return h;
}

ipc_header make_reply_header(const ipc_header& request) {
    return make_ipc_header(request.type, request.cmd, request.seq, 0);
}

void put_u32_le(uint8_t* out, uint32_t value) {
    // Low byte first: 0x12345678 is stored as 78 56 34 12.
    for (int k = 0; k < 4; ++k)
        out[k] = static_cast<uint8_t>(value >> (8 * k));
}

uint32_t get_u32_le(const uint8_t* in) {
    // Widening before the shift keeps a top byte of 0x80 or more out of a signed int's sign bit.
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

void put_u16_le(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t get_u16_le(const uint8_t* in) {
    return static_cast<uint16_t>(in[0] | in[1] << 8);
}

void encode_ipc_header(const ipc_header& header, uint8_t* out) {
    out[0] = header.sync_head;
    out[1] = header.type;
    out[2] = header.cmd;
    out[3] = header.sync_tail;
    out[4] = header.result;
    out[5] = header.error_code;
    out[6] = header.reserved;
    out[7] = header.seq;
    put_u32_le(out + 8, header.data_len);
}

ipc_header decode_ipc_header(const uint8_t* in) {
    ipc_header h;
    h.sync_head = in[0];
    h.type = in[1];
    h.cmd = in[2];
    h.sync_tail = in[3];
    h.result = in[4];
    h.error_code = in[5];
    h.reserved = in[6];
    h.seq = in[7];
    h.data_len = get_u32_le(in + 8);
    return h;
}

bool ipc_header_sync_ok(const uint8_t* in) {
    return in[0] == kIpcSyncHead && in[3] == kIpcSyncTail;
}

uint8_t ipc_status_byte(int code) {
    // -209 is 0xFFFFFF2F as a 32-bit int, so 0x2F goes out; codes 256 apart give the same byte.
    return static_cast<uint8_t>(code & 0xFF);
}
