// A reply being built by a command handler: the request's type, cmd and seq, success, and
// room for the largest payload of the handler's family. A failed reply keeps its payload
// length; its payload is whatever the handler left, zero unless it wrote there.
#pragma once

#include "cardsvc/ipc/ipc_threads.h"
#include "protocol/ipc_packet.h"

#include <cstring>

template <size_t Capacity> struct ipc_reply_buf {
    ipc_header header;
    uint8_t bytes[kIpcHeaderSize + Capacity];
};

template <class Reply> Reply start_reply(const uint8_t* request) {
    Reply r;
    std::memset(r.bytes, 0, sizeof r.bytes);
    r.header = make_reply_header(decode_ipc_header(request));
    return r;
}

template <size_t C> void fail(ipc_reply_buf<C>* r, int code) {
    r->header.result = 0;
    r->header.error_code = ipc_status_byte(code);
}

template <size_t C>
int send_reply(IPC_API_OBJ* ipc, int slot, ipc_reply_buf<C>* r, uint32_t data_len) {
    r->header.data_len = data_len;
    encode_ipc_header(r->header, r->bytes);
    return io_send_return_cmd(ipc, slot, r->bytes, static_cast<DWORD>(kIpcHeaderSize + data_len));
}

template <size_t C> uint8_t* payload(ipc_reply_buf<C>* r) {
    return r->bytes + kIpcHeaderSize;
}
