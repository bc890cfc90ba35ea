// The payload each request's fields take, as the layouts give it: a service that checks a
// request against this table answers a short one instead of reading zeros for its fields.
#include "protocol/ipc_packet.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace {

struct Expected {
    uint8_t type;
    uint8_t cmd;
    int payload;
};

// Written from the byte layouts, not from the names, so that a wrong name is caught too.
const Expected kExpected[] = {
    // Information: the card index; the channel; card index, size, path length.
    {0, 0x00, 0},
    {0, 0x01, 0},
    {0, 0x02, 0},
    {0, 0x03, 0},
    {0, 0x04, 0},
    {0, 0x05, 4},
    {0, 0x06, 5},
    {0, 0x07, 12},
    {0, 0x08, 0},
    {0, 0xFE, 0},
    {0, 0xFF, 0},
    // UART: the parity byte at 16 ends set_com_parameter, the new number at 6 set_com_number.
    {1, 0x01, 17},
    {1, 0x02, 5},
    {1, 0x03, 7},
    {1, 0x04, 5},
    {1, 0x05, 0},
    {1, 0xFF, 0},
    // DIO events: the create flag at 5; the channel; the IO; the enable bytes at 6 and 2.
    {2, 0x81, 6},
    {2, 0x82, 5},
    {2, 0x83, 5},
    {2, 0x84, 2},
    {2, 0x85, 7},
    {2, 0x86, 3},
    {2, 0xFF, 0},
    // CAN beyond the family: enables in the device form, events in the index form.
    {3, 0x80, 23},
    {3, 0x82, 7},
    {3, 0x84, 2},
    {3, 0x85, 1},
    {3, 0x86, 1},
    {3, 0x87, 2},
    {3, 0xFF, 0},
};

// The DIO family: bank form 6 bytes (u32 value at 6, eleven at 6..49), by-index form 2 (u8
// value at 2, eleven at 2..12); the parameter commands are codes 1 and 49.
int dio_family_length(uint8_t cmd) {
    bool by_index = cmd >= 0x31;
    bool is_set = (cmd & 1) != 0;
    bool parameter = cmd == 0x01 || cmd == 0x31;
    if (!is_set)
        return by_index ? 2 : 6;
    if (parameter)
        return by_index ? 13 : 50;
    return by_index ? 3 : 10;
}

// The CAN family's parameters, the same in both forms (device form 6 bytes, index form 1).
int can_family_params(uint8_t code) {
    switch (code) {
    case 0x01:
        return 12; // op mode, remote, baud code, id mode, u32 rate, u32 identifier
    case 0x03:
    case 0x05:
    case 0x0D:
        return 1;
    case 0x07:
        return 5; // baud code, u32 rate
    case 0x09:
        return 2; // which, id mode
    case 0x0A:
    case 0x0C:
        return 1; // which
    case 0x0B:
        return 5; // which, u32 identifier
    case 0x0F:
        return 20; // ... u32 rate at 8, u32 identifiers at 12 and 16
    case 0x11:
        return 9; // TXB0DLC, 8 data bytes
    default:
        return 0; // the other gets and the receive
    }
}

TEST(RequestLengths, EveryRequestTakesWhatItsFieldsNeed) {
    std::set<std::pair<int, int>> seen;
    auto check = [&](uint8_t type, uint8_t cmd, int payload) {
        SCOPED_TRACE(testing::Message()
                     << "type " << int(type) << " cmd 0x" << std::hex << int(cmd));
        EXPECT_EQ(ipc_request_payload_length(type, cmd), payload);
        seen.insert({type, cmd});
    };
    for (const Expected& e : kExpected)
        check(e.type, e.cmd, e.payload);
    for (uint8_t cmd = 0x01; cmd <= 0x18; ++cmd) {
        check(2, cmd, dio_family_length(cmd));
        check(2, static_cast<uint8_t>(cmd + 0x30), dio_family_length(cmd + 0x30));
    }
    for (uint8_t code = 0x01; code <= 0x12; ++code) {
        check(3, code, 6 + can_family_params(code));
        check(3, static_cast<uint8_t>(code + 0x30), 1 + can_family_params(code));
    }
    // Nothing in the table that no client sends, and no code twice.
    EXPECT_EQ(kIpcRequestLengthCount, seen.size());
}

TEST(RequestLengths, PacketsOnlyTheServiceSendsAreNoRequests) {
    const std::pair<uint8_t, uint8_t> service_only[] = {
        {IPC_TYPE_DIO, IPC_CMD_SEND_DIO_EVENT_CALLBACK_FUNCTION_BY_INDEX},
        {IPC_TYPE_SPI, IPC_CMD_CAN_SEND_DATA_FINISH},
        {IPC_TYPE_SPI, IPC_CMD_CAN_RECV_DATA},
        {IPC_TYPE_SPI, IPC_CMD_SEND_CAN_EVENT_CALLBACK_FUNCTION_BY_INDEX},
        {IPC_TYPE_UART, 0x06},
        {4, IPC_CMD_ECHO},
    };
    for (const auto& [type, cmd] : service_only)
        EXPECT_EQ(ipc_request_payload_length(type, cmd), -1) << int(type) << " " << int(cmd);
}

// The replies and packets whose layouts end in a field: the named sizes must cover the last
// field and nothing more, or a reader of the size reads past or short of it.
TEST(PayloadLayouts, SizesEndAtTheLastField) {
    struct Case {
        const char* layout;
        size_t end_of_last_field;
        size_t size;
    };
    const Case cases[] = {
        {"card info", kCardInfoChannelNumbersOffset + kCardInfoMaxChannels, kCardInfoReplySize},
        {"uart channel info", kChannelInfoUartFlags29Offset + 1 + 2, kChannelInfoUartSize},
        {"dio channel info", 1160, kChannelInfoDioSize},
        {"dio bank record", kDioBankRecordIoNumbersOffset + kDioBankRecordIoNumbers,
         kChannelInfoDioBankRecordSize},
        {"spi channel info", 204, kChannelInfoSpiSize},
        {"spi device record", kSpiDeviceRecordNameOffset + kSpiDeviceRecordNameSize,
         kChannelInfoSpiDeviceRecordSize},
        {"bank parameter read", 172, kDioBankParameterReplySize},
        {"io parameter read", 16, kDioIoParameterReplySize},
        {"can config", kCanConfigIdOffset + 4, kCanConfigSize},
        {"can all", kCanAllRxIdOffset + 4, kCanAllSize},
        {"can send finish", kCanSendFinishIdOffset + 4, kCanSendFinishSize},
        {"can recv data", kCanRecvDataIdOffset + 4, kCanRecvDataSize},
        {"dio event packet", kIpcHeaderSize + kDioEventIoNumberOffset + 1, kDioEventPacketSize},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.end_of_last_field, c.size) << c.layout;
}

} // namespace
