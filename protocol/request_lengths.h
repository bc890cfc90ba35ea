// How many payload bytes each request's fields take: the service answers a shorter request
// instead of reading its missing fields as zeros.
#pragma once

#include <cstddef>
#include <cstdint>

struct ipc_request_length {
    uint8_t type;
    uint8_t cmd;
    uint32_t payload; // bytes after the header that the command's fields take
};

// Every code a client sends, with the payload its fields take. A firmware update's path
// (its length at kFirmwarePathLengthOffset) comes on top of its entry.
extern const ipc_request_length kIpcRequestLengths[];
extern const size_t kIpcRequestLengthCount;

// The payload the fields of a request take, or -1 for a code that is no client's request.
int ipc_request_payload_length(uint8_t type, uint8_t cmd);
