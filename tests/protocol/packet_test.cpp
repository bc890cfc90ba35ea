// The packet header on the wire: byte order, the sync rule and the status bytes.
#include "protocol/ipc_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Type, cmd, seq and data_len are the arguments in that order, and nearly every field gets a value
// of its own, so two swapped fields would show. The length 0x01020304 must leave as 04 03 02 01,
// which fixes the byte order whatever the host's is.
TEST(Packet, HeaderIsLaidOutByteByByteLittleEndian) {
    ipc_header h = make_ipc_header(3, 0x41, 0xFE, 0x01020304);
    h.error_code = 0x32;
    h.reserved = 0x77;
    h.result = 0;
    uint8_t out[kIpcHeaderSize];
    encode_ipc_header(h, out);
    const uint8_t expected[kIpcHeaderSize] = {0x11, 3,    0x41, 0xAA, 0,    0x32,
                                              0x77, 0xFE, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(out, out + 12), std::vector<uint8_t>(expected, expected + 12));
    ipc_header back = decode_ipc_header(out);
    EXPECT_EQ(back.type, 3);
    EXPECT_EQ(back.cmd, 0x41);
    EXPECT_EQ(back.result, 0);
    EXPECT_EQ(back.error_code, 0x32);
    EXPECT_EQ(back.reserved, 0x77);
    EXPECT_EQ(back.seq, 0xFE);
    EXPECT_EQ(back.data_len, 0x01020304u);
}

TEST(Packet, OnlyTheTwoSyncBytesDecideAcceptance) {
    struct Case {
        uint8_t bytes[4];
        bool accepted;
    };
    // The first row puts 0xFF in both middle bytes and still passes; the last has both sync values
    // but in each other's place and fails.
    const Case cases[] = {
        {{0x11, 0xFF, 0xFF, 0xAA}, true}, {{0x11, 0, 0, 0xAA}, true},  {{0x10, 0, 0, 0xAA}, false},
        {{0x11, 0, 0, 0xAB}, false},      {{0xAA, 0, 0, 0x11}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ipc_header_sync_ok(c.bytes), c.accepted)
            << std::hex << int(c.bytes[0]) << " " << int(c.bytes[3]);
}

TEST(Packet, ARepliesHeaderCopiesTypeCmdAndSeqAndStartsAsSuccess) {
    // The payload length 3, reserved 9 and result 0 are values the reply must not take over.
    ipc_header request = make_ipc_header(2, 0x35, 17, 3);
    request.reserved = 9;
    request.result = 0;
    ipc_header reply = make_reply_header(request);
    EXPECT_EQ(reply.type, 2);
    EXPECT_EQ(reply.cmd, 0x35);
    EXPECT_EQ(reply.seq, 17);
    EXPECT_EQ(reply.result, 1);
    EXPECT_EQ(reply.error_code, 0);
    EXPECT_EQ(reply.reserved, 0);
    EXPECT_EQ(reply.data_len, 0u);
}

TEST(Packet, FailuresTravelAsTheLowByteOfTheirCode) {
    // A negative code keeps its low 8 bits: -209 + 256 = 47, and -204 gives 52. A positive code
    // below 256, such as 121, passes unchanged.
    EXPECT_EQ(ipc_status_byte(-209), IPC_ERR_PARAMETER);
    EXPECT_EQ(ipc_status_byte(-207), IPC_ERR_CHANNEL_NOT_FOUND);
    EXPECT_EQ(ipc_status_byte(-206), IPC_ERR_CARD_NOT_FOUND);
    EXPECT_EQ(ipc_status_byte(-204), IPC_ERR_DRIVER_NOT_READY);
    EXPECT_EQ(ipc_status_byte(ERROR_SEM_TIMEOUT), 121);
    // With the 12 header bytes, the largest packet is 10240 bytes.
    EXPECT_EQ(kIpcMaxPayload, 10228u);
}

} // namespace
