// What the CAN command files share: the reply buffer, one family command on its device and
// the rules it runs, the device an enable or an event command addresses, and the handlers
// the command table names.
#pragma once

#include "cardsvc/can/can_commands.h"
#include "cardsvc/card/objects.h"

#include <cstring>

namespace can_cmds {

struct reply_buf {
    ipc_header header;
    // The largest reply of these commands: get_channel_info for a DIO channel.
    uint8_t bytes[kIpcHeaderSize + kChannelInfoDioSize];
    uint8_t* payload() { return bytes + kIpcHeaderSize; }
};

inline void start_reply(reply_buf* r, const uint8_t* request) {
    std::memset(r->bytes, 0, sizeof r->bytes);
    r->header = make_reply_header(decode_ipc_header(request));
}

inline int send_reply(IPC_API_OBJ* ipc, int slot, reply_buf* r, uint32_t data_len) {
    r->header.data_len = data_len;
    if (r->header.result == 0)
        std::memset(r->payload(), 0, data_len);
    encode_ipc_header(r->header, r->bytes);
    return io_send_return_cmd(ipc, slot, r->bytes, static_cast<DWORD>(kIpcHeaderSize + data_len));
}

// Wire status bytes: 0 for success, else the byte the reply carries.
inline uint8_t wire(int code) {
    return code == 0 ? 0 : ipc_status_byte(code);
}

inline uint32_t u32_at(const uint8_t* p) {
    return get_u32_le(p);
}

// ---------------------------------------------------------------------------------------
// The family of codes 1 to 18 and 49 to 66.

enum member_kind { KIND_GET, KIND_SET, KIND_TERMINATION, KIND_SEND, KIND_RECV };

struct can_member;

// One command of the family on its device.
struct can_cmd {
    const can_member* member;
    bool by_index;
    IPC_API_OBJ* ipc;
    DRIVER_OBJ* drv;
    int card_index;
    uint32_t spi_base;
    int slot; // device slot
    SPI_Device_OBJ* device;
    Device_CAN_OBJ* can;     // null for a device of another type
    can_device_state* state; // with `can`
    const uint8_t* p;        // the command's parameters
    uint8_t* out;            // the reply payload
};

struct can_member {
    uint8_t code;
    const char* device_op;
    const char* index_op;
    uint32_t reply_len;
    member_kind kind;
    // The command's work on the chip (for KIND_GET: the reply from the settings); 0 or the
    // code of the failing operation.
    int (*rule)(can_cmd& c);
    // The settings once the rule has succeeded, or for a device that is no MCP25625.
    void (*store)(can_cmd& c);
};

const char* op_name(const can_cmd& c);
void log_ipc(const can_cmd& c, const char* call, const char* format, int code);
int write_reg(can_cmd& c, uint8_t address, uint8_t value);
int write_regs(can_cmd& c, uint8_t address, int length, const uint8_t* data);
int read_reg(can_cmd& c, uint8_t address, uint8_t* value);

// The settings (can_setting_rules.cpp).
int rule_configure(can_cmd& c);
void store_configure(can_cmd& c);
int rule_mode(can_cmd& c);
void store_mode(can_cmd& c);
int rule_remote(can_cmd& c);
void store_remote(can_cmd& c);
int rule_baud(can_cmd& c);
void store_baud(can_cmd& c);
int rule_sid_mode(can_cmd& c);
void store_sid_mode(can_cmd& c);
int rule_sid(can_cmd& c);
void store_sid(can_cmd& c);
int rule_set_termination(can_cmd& c);
int rule_get_termination(can_cmd& c);
int get_config(can_cmd& c);
int get_mode(can_cmd& c);
int get_remote(can_cmd& c);
int get_baud(can_cmd& c);
int get_sid_mode(can_cmd& c);
int get_sid(can_cmd& c);
int get_all(can_cmd& c);

// Single frames (can_frame_rules.cpp).
int rule_send(can_cmd& c);
int rule_recv(can_cmd& c);

// ---------------------------------------------------------------------------------------
// The devices of the enable and event commands (can_targets.cpp).

// The device of a send or receive enable: 0 with a use on card, channel and device, or
// the wire status byte.
struct enable_target {
    Card_OBJ* card;
    Chl_OBJ* channel;
    SPI_OBJ* spi;
    SPI_Device_OBJ* device;
    Device_CAN_OBJ* can;
};

uint8_t find_enable_target(const uint8_t* payload, enable_target* t);
// The device of an event command by CAN index, without a driver reference: 0 with a use
// on card, channel and device (none when the slot has no device), or the wire status byte.
uint8_t find_index_target(const uint8_t* payload, enable_target* t);
void release_enable_target(enable_target* t);

// ---------------------------------------------------------------------------------------
// The handlers of the command table.

int can_family_cmd(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int can_send_data_enable(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int can_recv_data_enable(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int set_can_event_by_index(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int get_can_event_by_index(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int get_can_recv_queue_by_index(const uint8_t* request, IPC_API_OBJ* ipc, int slot);
int set_can_callback_function_state_by_index(const uint8_t* request, IPC_API_OBJ* ipc, int slot);

} // namespace can_cmds
