// The bus pages' connection to cardsvc: one connection per process over the service's two
// pipes, a receive thread that sorts what comes in into one reply store per command family,
// and the requests the pages make, each sending one packet and waiting for its reply.
#pragma once

#include "platform/win32.h"
#include "protocol/ipc_packet.h"

#include <atomic>
#include <cstdint>

// Results of open_service_pipes.
constexpr int IPC_CLIENT_RECV_PIPE_UNAVAILABLE = -2; // "IO_Card_send_dll" not there in 100 ms
constexpr int IPC_CLIENT_SEND_PIPE_UNAVAILABLE = -3; // "IO_Card_recv_dll" not there in 1000 ms
constexpr int IPC_CLIENT_RECV_PIPE_OPEN_FAILED = -4;
constexpr int IPC_CLIENT_SEND_PIPE_OPEN_FAILED = -5;
constexpr int IPC_CLIENT_NO_INIT_CMD = -6;
constexpr int IPC_CLIENT_RECV_THREAD_FAILED = -8;
// Results of stopping the receive thread.
constexpr int IPC_CLIENT_THREAD_NOT_RUNNING = -11;
constexpr int IPC_CLIENT_THREAD_STOPPING = -12;
// Results of the requests (besides the wait's own result, 258 on time-out).
constexpr int IPC_CLIENT_SHORT_WRITE = -41;
constexpr int IPC_CLIENT_NOT_CONNECTED = -42;
constexpr int IPC_CLIENT_BAD_TYPE = -209;
constexpr int IPC_CLIENT_NO_REPLY = -225;
constexpr int IPC_CLIENT_STORE_FULL = -226;
constexpr int IPC_CLIENT_BAD_REPLY_LENGTH = -227;

// A pipe state: usable, closed, or the Win32 error that ended it.
constexpr int32_t IPC_CLIENT_PIPE_CLOSED = 0;
constexpr int32_t IPC_CLIENT_PIPE_USABLE = 2;

constexpr int kClientReplyStoreSize = 2048;
// The payloads of the card and channel information replies the client hands out, as the
// pages count them.
constexpr int kDioChannelInfoSize = static_cast<int>(kChannelInfoDioSize);
constexpr int kDioBankRecordSize = static_cast<int>(kChannelInfoDioBankRecordSize);
constexpr int kDioMaxBanks = static_cast<int>(kChannelInfoDioBankRecords);
constexpr int kSpiChannelInfoSize = static_cast<int>(kChannelInfoSpiSize);
constexpr int kSpiDeviceRecordSize = static_cast<int>(kChannelInfoSpiDeviceRecordSize);
constexpr int kSpiMaxDevices = static_cast<int>(kChannelInfoSpiDeviceRecords);
constexpr int kCardInfoSize = static_cast<int>(kCardInfoReplySize);

// One command family's requests and replies.
struct ipc_type_block {
    CRITICAL_SECTION type_lock; // one request of the family at a time; the sequence counter
    // The receive thread and the waiting request hand the store over under this lock.
    CRITICAL_SECTION store_lock;
    uint32_t seq_counter;
    HANDLE reply_event[256]; // auto-reset, one per cmd
    uint8_t reply_store[kClientReplyStoreSize];
    int32_t reply_len;
    int32_t waiting;
    int32_t full;
    // The reply the waiting request expects: a reply that came after its own request gave
    // up carries an older seq and is not taken for a newer request's.
    uint8_t wait_cmd;
    uint8_t wait_seq;
};

struct ipc_client {
    HANDLE io_recv_hd; // the service's "IO_Card_send_dll": replies come in here (overlapped)
    HANDLE io_send_hd; // the service's "IO_Card_recv_dll": requests go out here
    std::atomic<int32_t> recv_pipe_state;
    std::atomic<int32_t> send_pipe_state;
    HANDLE recv_thd_hd;
    HANDLE recv_thd_exit;
    HANDLE read_event; // the receive thread's overlapped reads, so it wakes when bytes come
    std::atomic<int32_t> recv_thd_state; // 0 stopped, 1 running, 2 stop requested
    CRITICAL_SECTION recv_thd_lock;
    int32_t connected;
    int32_t users;     // sheets of the process sharing the connection
    bool objects_made; // locks and events, made while a sheet uses the client
    ipc_type_block types[kIpcTypeCount];
};

// The process's connection.
extern ipc_client bus_ipc;

int open_service_pipes();
int close_service_pipes();
// Ends what the process's client still holds: called when the library is unloaded, with a
// sheet left open or not.
void release_ipc_client();

int get_service_state();
int get_pc_card_amount(int32_t* count);
int get_pc_card_info(int32_t card_index, uint8_t* info /* kCardInfoSize bytes */);
int get_channel_info_dio(int32_t card_index, uint8_t channel, uint8_t* info /* 1160 bytes */);
int get_channel_info_spi(int32_t card_index, uint8_t channel, uint8_t* info /* 204 bytes */);
// A failed save answers the service's code (-217 for a start the card's flash refused).
int set_dio_one_io_output_init_state_by_index(uint8_t number, uint8_t value);
int get_dio_one_io_output_init_state_by_index(uint8_t number, uint8_t* value);
int set_can_termination_by_index(uint8_t can_number, uint8_t value);
int get_can_termination_by_index(uint8_t can_number, uint8_t* value);
int get_can_all_by_index(uint8_t can_number, uint8_t* all /* kCanAllSize bytes */);
