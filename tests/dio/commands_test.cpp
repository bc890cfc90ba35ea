// The DIO command family through its handler, against cardsim's DIO model and flash: what
// each member does to the card's registers, what it answers, and its errors.
#include "cardsvc/dio/dio_commands.h"
#include "service_fixture.h"

#include "cardsvc/card/flash.h"

#include <string>
#include <vector>

namespace {

using svctest::Packet;

// Channel 1: bank 0 eight DI lines, bank 1 eight DIO lines, bank 2 sixteen DIO lines, so
// the DIO table holds bank 1 as numbers 1 to 8 (positions 8 to 15) and the DO table stays
// empty. Channel 0 is the configuration channel.
std::string card_json(const std::string& dio_extra, const std::string& config_extra = "") {
    return R"({"dib": {"id0": "0x4B", "id1": "0x01", "info": "T"}, "channels": [)"
           R"({"type": "config", "number": 0, "register_base": "0x1000")" +
           config_extra + R"(}, {"type": "dio", "number": 1, "register_base": "0x2000", )" +
           dio_extra +
           R"("banks": [{"type": "di", "width": 8}, {"type": "dio", "width": 8},)"
           R"( {"type": "dio", "width": 16}]}]})";
}

constexpr uint32_t kBase = 0x2000;
constexpr int kIoKindDi = 0, kIoKindDo = 1, kIoKindDio = 2;

std::vector<uint8_t> bank_request(uint32_t card, int8_t channel, int8_t bank,
                                  std::vector<uint32_t> values = {}) {
    std::vector<uint8_t> b(6 + 4 * values.size(), 0);
    put_u32_le(b.data(), card);
    b[4] = static_cast<uint8_t>(channel);
    b[5] = static_cast<uint8_t>(bank);
    for (size_t k = 0; k < values.size(); ++k)
        put_u32_le(b.data() + 6 + 4 * k, values[k]);
    return b;
}

std::vector<uint8_t> index_request(int io_kind, int io_number, std::vector<uint8_t> values = {}) {
    std::vector<uint8_t> b(2 + values.size());
    b[0] = static_cast<uint8_t>(io_kind);
    b[1] = static_cast<uint8_t>(io_number);
    std::copy(values.begin(), values.end(), b.begin() + 2);
    return b;
}

class DioCommands : public svctest::ServiceOnCardsim {
  protected:
    // One command's reply: exactly one packet, the request's type, cmd and seq.
    Packet run(uint8_t cmd, const std::vector<uint8_t>& payload) {
        std::vector<Packet> sent = call(dio_command, IPC_TYPE_DIO, cmd, payload);
        EXPECT_EQ(sent.size(), 1u) << "cmd 0x" << std::hex << int(cmd);
        if (sent.empty())
            return Packet{};
        const Packet& p = sent[0];
        EXPECT_EQ(p.header.type, IPC_TYPE_DIO);
        EXPECT_EQ(p.header.cmd, cmd);
        EXPECT_EQ(p.header.seq, 0x5A);
        EXPECT_EQ(p.header.data_len, p.payload.size());
        return p;
    }
    // A command expected to succeed.
    Packet ok(uint8_t cmd, const std::vector<uint8_t>& payload) {
        Packet p = run(cmd, payload);
        EXPECT_EQ(p.header.result, 1)
            << "cmd 0x" << std::hex << int(cmd) << " error 0x" << int(p.header.error_code);
        EXPECT_EQ(p.header.error_code, 0);
        return p;
    }
    uint32_t u32(const Packet& p, size_t at = 0) {
        return p.payload.size() >= at + 4 ? get_u32_le(p.payload.data() + at) : 0xDEADBEEF;
    }
    dio_channel* dio() {
        Card_OBJ* card = find_card(1);
        Chl_OBJ* c = find_channel(card, 1);
        release_channel(c, card);
        release_card(card);
        return &c->dio.dio_channel;
    }
    // Drives the pins of the lines in `mask`.
    void pins(uint32_t levels, uint32_t mask) {
        ASSERT_EQ(ctl_->set_inputs(1, 1, levels, mask), "");
    }
};

// The read-modify-write members: the bank form merges a bank-relative value into its bank
// only, the by-index form changes bit p only; the gets extract the same bits back.
TEST_F(DioCommands, MergeMembersTouchTheirRegisterInBothForms) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json(R"("flash_supported": false, )")));
    struct Member {
        const char* name;
        uint8_t bank_set; // +1 bank get, +kIpcByIndexCmdOffset by-index set, +1 more by-index get
        uint32_t reg;
        uint32_t lines; // bits the register keeps on this channel
    };
    const Member members[] = {
        {"invert", IPC_CMD_SET_DIO_ONE_BANK_INVERT, DIO_REG_INVERT, 0xFFFFFFFF},
        {"positive_counter", IPC_CMD_SET_DIO_ONE_BANK_POSITIVE_COUNTER, DIO_REG_POSITIVE_COUNTER,
         0xFFFFFFFF},
        {"negative_counter", IPC_CMD_SET_DIO_ONE_BANK_NEGATIVE_COUNTER, DIO_REG_NEGATIVE_COUNTER,
         0xFFFFFFFF},
        {"rising_event", IPC_CMD_SET_DIO_ONE_BANK_RISING_EVENT, DIO_REG_RISING_EVENT, 0xFFFFFFFF},
        {"falling_event", IPC_CMD_SET_DIO_ONE_BANK_FALLING_EVENT, DIO_REG_FALLING_EVENT,
         0xFFFFFFFF},
        {"output_init_state", IPC_CMD_SET_DIO_ONE_BANK_OUTPUT_INIT_STATE, DIO_REG_OUTPUT_INIT_STATE,
         0xFFFFFF00},
    };
    for (const Member& m : members) {
        SCOPED_TRACE(m.name);
        set_reg(kBase + m.reg, 0xA5A5A5A5);
        const uint32_t before = reg(kBase + m.reg);
        ASSERT_EQ(before, 0xA5A5A5A5 & m.lines);
        // Bank 1 of widths 8 and 8, value 0x0F: bits 8 to 11 set, 12 to 15 cleared.
        ok(m.bank_set, bank_request(1, 1, 1, {0x0F}));
        EXPECT_EQ(reg(kBase + m.reg), (before & 0xFFFF00FF) | 0x00000F00);
        EXPECT_EQ(u32(ok(m.bank_set + 1, bank_request(1, 1, 1))), 0x0Fu);
        EXPECT_EQ(u32(ok(m.bank_set + 1, bank_request(1, 1, 2))), 0xA5A5u & (m.lines >> 16));
        // DIO number 3 is position 10: only that bit changes.
        ok(m.bank_set + kIpcByIndexCmdOffset, index_request(kIoKindDio, 3, {0}));
        EXPECT_EQ(reg(kBase + m.reg), (before & 0xFFFF00FF) | 0x00000B00);
        Packet bit = ok(m.bank_set + kIpcByIndexCmdOffset + 1, index_request(kIoKindDio, 3));
        ASSERT_EQ(bit.payload.size(), 1u);
        EXPECT_EQ(bit.payload[0], 0);
        EXPECT_EQ(
            ok(m.bank_set + kIpcByIndexCmdOffset + 1, index_request(kIoKindDio, 4)).payload[0], 1);
        // A bank the channel does not have: written back as read, and reads as 0.
        ok(m.bank_set, bank_request(1, 1, 3, {0xFFFFFFFF}));
        ok(m.bank_set, bank_request(1, 1, -1, {0xFFFFFFFF}));
        EXPECT_EQ(reg(kBase + m.reg), (before & 0xFFFF00FF) | 0x00000B00);
        EXPECT_EQ(u32(ok(m.bank_set + 1, bank_request(1, 1, 3))), 0u);
    }
}

// Latches are absolute: the bank form writes its value as it is (the card clears the latches
// written with 1), the by-index form writes bit p alone.
TEST_F(DioCommands, LatchValuesAreAbsolute) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json("")));
    struct Member {
        const char* name;
        uint8_t bank_set;
        uint32_t reg;
        uint32_t first_levels, then_levels; // the edges that latch positions 0 to 15
    };
    const Member members[] = {
        {"positive_latch", IPC_CMD_SET_DIO_ONE_BANK_POSITIVE_LATCH, DIO_REG_POSITIVE_LATCH, 0x0000,
         0xFFFF},
        {"negative_latch", IPC_CMD_SET_DIO_ONE_BANK_NEGATIVE_LATCH, DIO_REG_NEGATIVE_LATCH, 0xFFFF,
         0x0000},
    };
    for (const Member& m : members) {
        SCOPED_TRACE(m.name);
        pins(m.first_levels, 0xFFFF);
        pins(m.then_levels, 0xFFFF);
        ASSERT_EQ(reg(kBase + m.reg) & 0xFFFF, 0xFFFFu);
        // Value 0x100 for bank 0 clears position 8, not a position of bank 0.
        ok(m.bank_set, bank_request(1, 1, 0, {0x100}));
        EXPECT_EQ(reg(kBase + m.reg) & 0xFFFF, 0xFEFFu);
        // Bank 1 with value 1 clears position 0: the bank is not looked at.
        ok(m.bank_set, bank_request(1, 1, 1, {0x1}));
        EXPECT_EQ(reg(kBase + m.reg) & 0xFFFF, 0xFEFEu);
        ok(m.bank_set + kIpcByIndexCmdOffset, index_request(kIoKindDio, 3, {1})); // position 10
        EXPECT_EQ(reg(kBase + m.reg) & 0xFFFF, 0xFAFEu);
        EXPECT_EQ(u32(ok(m.bank_set + 1, bank_request(1, 1, 1))), 0xFAu);
        EXPECT_EQ(
            ok(m.bank_set + kIpcByIndexCmdOffset + 1, index_request(kIoKindDio, 3)).payload.at(0),
            0);
        EXPECT_EQ(
            ok(m.bank_set + kIpcByIndexCmdOffset + 1, index_request(kIoKindDio, 2)).payload.at(0),
            1);
    }
}

TEST_F(DioCommands, CounterCountsInBankOrderAndAbsoluteClear) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json("")));
    set_reg(kBase + DIO_REG_POSITIVE_COUNTER, 0xFFFFFFFF);
    // Position 8 + k of bank 1 counts k + 1 rising edges.
    for (int k = 0; k < 8; ++k)
        for (int n = 0; n <= k; ++n) {
            pins(0xFFFFFFFF, 1u << (8 + k));
            pins(0, 1u << (8 + k));
        }
    Packet counts = ok(IPC_CMD_GET_DIO_ONE_BANK_COUNTER_COUNT, bank_request(1, 1, 1));
    ASSERT_EQ(counts.payload.size(), 128u);
    for (int k = 0; k < 32; ++k)
        EXPECT_EQ(u32(counts, 4 * k), k < 8 ? k + 1u : 0u) << "entry " << k;
    // The third IO of the 8-IO bank.
    Packet third = ok(IPC_CMD_GET_DIO_ONE_IO_COUNTER_COUNT_BY_INDEX, index_request(kIoKindDio, 3));
    ASSERT_EQ(third.payload.size(), 4u);
    EXPECT_EQ(u32(third), 3u);

    // Clear values are absolute too: 0x100 with bank 0 clears position 8.
    ok(IPC_CMD_SET_DIO_ONE_BANK_COUNTER_COUNT, bank_request(1, 1, 0, {0x100}));
    EXPECT_EQ(reg(kBase + DIO_REG_COUNTER_COUNT + 4 * 8), 0u);
    EXPECT_EQ(reg(kBase + DIO_REG_COUNTER_COUNT + 4 * 9), 2u);
    ok(IPC_CMD_SET_DIO_ONE_IO_COUNTER_COUNT_BY_INDEX,
       index_request(kIoKindDio, 4, {1})); // position 11
    EXPECT_EQ(reg(kBase + DIO_REG_COUNTER_COUNT + 4 * 11), 0u);
    EXPECT_EQ(reg(kBase + DIO_REG_COUNTER_COUNT + 4 * 10), 3u);
}

TEST_F(DioCommands, DirectionAndStateOnAPerIoChannel) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json("")));
    ok(IPC_CMD_SET_DIO_ONE_BANK_DIRECTION, bank_request(1, 1, 1, {0x0F}));
    EXPECT_EQ(reg(kBase + DIO_REG_DIRECTION), 0x00000F00u);
    EXPECT_EQ(pack_bits(dio()->direction_image), 0x00000F00u);
    ok(IPC_CMD_SET_DIO_ONE_IO_DIRECTION_BY_INDEX,
       index_request(kIoKindDio, 3, {0})); // position 10 back to input
    EXPECT_EQ(reg(kBase + DIO_REG_DIRECTION), 0x00000B00u);
    EXPECT_EQ(pack_bits(dio()->direction_image), 0x00000B00u);

    // Outputs change only where the hardware direction says output.
    ok(IPC_CMD_SET_DIO_ONE_BANK_STATE, bank_request(1, 1, 1, {0xFF}));
    EXPECT_EQ(reg(kBase + DIO_REG_OUTPUT_MASK), 0x00000B00u);
    EXPECT_EQ(reg(kBase + DIO_REG_OUTPUT_STATE), 0x00000B00u);
    ok(IPC_CMD_SET_DIO_ONE_IO_STATE_BY_INDEX, index_request(kIoKindDio, 2, {0})); // position 9
    EXPECT_EQ(reg(kBase + DIO_REG_OUTPUT_STATE), 0x00000900u);

    // Outputs read their driven level, inputs their pin.
    pins(0x00003000, 0x0000F400);
    EXPECT_EQ(u32(ok(IPC_CMD_GET_DIO_ONE_BANK_STATE, bank_request(1, 1, 1))), 0x39u);

    // The direction changes behind the service's back: the bank state keeps to the image,
    // the single-IO state reads the direction again.
    set_reg(kBase + DIO_REG_DIRECTION, 0);
    EXPECT_EQ(u32(ok(IPC_CMD_GET_DIO_ONE_BANK_STATE, bank_request(1, 1, 1))), 0x39u);
    EXPECT_EQ(ok(IPC_CMD_GET_DIO_ONE_IO_STATE_BY_INDEX, index_request(kIoKindDio, 1)).payload.at(0),
              0); // position 8, input
    EXPECT_EQ(pack_bits(dio()->direction_image), 0u);
    EXPECT_NE(console.find("IPC_API_OBJ/get_dio_one_io_state_by_index/API[0] Success\n"),
              std::string::npos);

    set_reg(kBase + DIO_REG_DIRECTION, 0x00F00000);
    EXPECT_EQ(u32(ok(IPC_CMD_GET_DIO_ONE_BANK_DIRECTION, bank_request(1, 1, 2))), 0x00F0u);
    EXPECT_EQ(pack_bits(dio()->direction_image), 0x00F00000u);
    EXPECT_EQ(
        ok(IPC_CMD_GET_DIO_ONE_IO_DIRECTION_BY_INDEX, index_request(kIoKindDio, 13)).payload.at(0),
        1); // position 20
}

TEST_F(DioCommands, BankWideDirectionThroughTheBankRegister) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json(R"("bank_wide_direction": true, )")));
    ok(IPC_CMD_SET_DIO_ONE_BANK_DIRECTION,
       bank_request(1, 1, 2, {0xFFFFFFFE})); // bit 0 alone counts: inputs
    EXPECT_EQ(reg(kBase + DIO_REG_DIRECTION), 0u);
    ok(IPC_CMD_SET_DIO_ONE_BANK_DIRECTION, bank_request(1, 1, 2, {0x1}));
    EXPECT_EQ(reg(kBase + DIO_REG_DIRECTION), 0xFFFF0000u);
    EXPECT_EQ(pack_bits(dio()->direction_image), 0xFFFF0000u);
    // One IO's direction moves its whole bank.
    ok(IPC_CMD_SET_DIO_ONE_IO_DIRECTION_BY_INDEX, index_request(kIoKindDio, 1, {1}));
    EXPECT_EQ(reg(kBase + DIO_REG_DIRECTION), 0xFFFFFF00u);
    EXPECT_EQ(pack_bits(dio()->direction_image), 0xFFFFFF00u);
    // A bank the channel does not have has no bank register to write.
    EXPECT_EQ(run(IPC_CMD_SET_DIO_ONE_BANK_DIRECTION, bank_request(1, 1, 3, {0})).header.error_code,
              IPC_ERR_PARAMETER);
    EXPECT_EQ(
        run(IPC_CMD_SET_DIO_ONE_BANK_DIRECTION, bank_request(1, 1, -1, {0})).header.error_code,
        IPC_ERR_PARAMETER);
    EXPECT_EQ(reg(kBase + DIO_REG_DIRECTION), 0xFFFFFF00u);
}

TEST_F(DioCommands, FixedDirectionsAcceptAChangeAndKeepEverything) {
    ASSERT_NO_FATAL_FAILURE(boot_with(
        card_json(R"("bank_wide_direction": true, "variant": 2, "direction_init": "0xFF00", )")));
    const uint32_t image = pack_bits(dio()->direction_image);
    EXPECT_EQ(image, 0x0000FF00u);
    const uint64_t requests = ctl_->counters().total;
    ok(IPC_CMD_SET_DIO_ONE_BANK_DIRECTION, bank_request(1, 1, 1, {0}));
    ok(IPC_CMD_SET_DIO_ONE_IO_DIRECTION_BY_INDEX, index_request(kIoKindDio, 12, {1}));
    EXPECT_EQ(ctl_->counters().total, requests) << "nothing is sent to the card";
    EXPECT_EQ(reg(kBase + DIO_REG_DIRECTION), 0x0000FF00u);
    EXPECT_EQ(pack_bits(dio()->direction_image), image);
}

TEST_F(DioCommands, ParameterSequenceAndParameterRead) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json(R"("flash_supported": false, )")));
    pins(0xFFFF, 0xFFFF); // positive latches on 0 to 15
    set_reg(kBase + DIO_REG_INVERT, 0xFFFFFFFF);
    // direction, output, invert, +latch, -latch, +counter, -counter, clear, rising,
    // falling, initial output
    Packet set =
        ok(IPC_CMD_SET_DIO_ONE_BANK_PARAMETER,
           bank_request(1, 1, 1, {0x0F, 0xFF, 0x3C, 0x0101, 0, 0x01, 0x02, 0, 0x10, 0x20, 0x0A}));
    EXPECT_TRUE(set.payload.empty());
    EXPECT_NE(console.find("IPC_API_OBJ/set_dio_one_bank_parameter/DIO is not support flash.\n"),
              std::string::npos);
    EXPECT_EQ(reg(kBase + DIO_REG_DIRECTION), 0x00000F00u);
    EXPECT_EQ(reg(kBase + DIO_REG_OUTPUT_STATE), 0x00000F00u);
    EXPECT_EQ(reg(kBase + DIO_REG_INVERT), 0xFFFF3CFFu);
    EXPECT_EQ(reg(kBase + DIO_REG_POSITIVE_LATCH) & 0xFFFF, 0xFEFEu);
    EXPECT_EQ(reg(kBase + DIO_REG_POSITIVE_COUNTER), 0x00000100u);
    EXPECT_EQ(reg(kBase + DIO_REG_NEGATIVE_COUNTER), 0x00000200u);
    EXPECT_EQ(reg(kBase + DIO_REG_RISING_EVENT), 0x00001000u);
    EXPECT_EQ(reg(kBase + DIO_REG_FALLING_EVENT), 0x00002000u);
    EXPECT_EQ(reg(kBase + DIO_REG_OUTPUT_INIT_STATE), 0x00000A00u);

    Packet get = ok(IPC_CMD_GET_DIO_ONE_BANK_PARAMETER, bank_request(1, 1, 1));
    ASSERT_EQ(get.payload.size(), 172u);
    // Driving 8 to 11 low, then high, latched both edges there; the request cleared
    // positions 0 and 8 of the positive latch.
    const uint32_t fields[] = {0x0F, 0, 0x3C, 0xFE, 0x0F, 0x01, 0x02, 0, 0x10, 0x20, 0x0A};
    for (int f = 0; f < 11; ++f) {
        if (f != 1) {
            EXPECT_EQ(u32(get, 4 * f), fields[f]) << "field " << f;
        }
    }
    // State: outputs 8 to 11 driven high; of the inputs 12 to 15 with their pins high, 12
    // and 13 are inverted.
    EXPECT_EQ(u32(get, 4), 0xCFu);
    EXPECT_NE(console.find("IO:7 count = 0\n"), std::string::npos);
    EXPECT_NE(console.find("IPC_API_OBJ/get_dio_one_bank_parameter/API[0] Success\n"),
              std::string::npos);

    // The by-index form on position 13, one byte per value; its edges are latched, and
    // cleared by the latch values.
    ok(IPC_CMD_SET_DIO_ONE_IO_PARAMETER_BY_INDEX,
       index_request(kIoKindDio, 6, {1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1}));
    EXPECT_NE(
        console.find("IPC_API_OBJ/set_dio_one_io_parameter_by_index/DIO is not support flash.\n"),
        std::string::npos);
    EXPECT_EQ(reg(kBase + DIO_REG_DIRECTION), 0x00002F00u);
    EXPECT_EQ(reg(kBase + DIO_REG_OUTPUT_STATE), 0x00002F00u);
    EXPECT_EQ(reg(kBase + DIO_REG_OUTPUT_INIT_STATE), 0x00002A00u);
    Packet one = ok(IPC_CMD_GET_DIO_ONE_IO_PARAMETER_BY_INDEX, index_request(kIoKindDio, 6));
    ASSERT_EQ(one.payload.size(), 16u);
    const std::vector<uint8_t> expected{1, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(one.payload, expected);

    // A bank the channel does not have reads as all zero, and succeeds.
    Packet none = ok(IPC_CMD_GET_DIO_ONE_BANK_PARAMETER, bank_request(1, 1, 5));
    EXPECT_EQ(none.payload, std::vector<uint8_t>(172, 0));
}

// Lookup and parameter errors: the code, the payload size of the command, and nothing sent
// to the card.
TEST_F(DioCommands, ErrorsAnswerWithTheirCodeAndTouchNothing) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json("")));
    struct Case {
        const char* what;
        uint8_t cmd;
        std::vector<uint8_t> payload;
        uint8_t error;
        size_t reply_len;
    };
    const Case cases[] = {
        {"card index above 255", IPC_CMD_GET_DIO_ONE_BANK_PARAMETER, bank_request(256, 1, 0),
         IPC_ERR_PARAMETER, 172},
        {"no such card", IPC_CMD_GET_DIO_ONE_BANK_INVERT, bank_request(7, 1, 0),
         IPC_ERR_CARD_NOT_FOUND, 4},
        {"no such channel", IPC_CMD_GET_DIO_ONE_BANK_COUNTER_COUNT, bank_request(1, 9, 0),
         IPC_ERR_CHANNEL_NOT_FOUND, 128},
        {"not a DIO channel", IPC_CMD_SET_DIO_ONE_BANK_INVERT, bank_request(1, 0, 0, {1}),
         IPC_ERR_PARAMETER, 0},
        {"io_number 0", IPC_CMD_GET_DIO_ONE_IO_INVERT_BY_INDEX, index_request(kIoKindDio, 0),
         IPC_ERR_PARAMETER, 1},
        {"io_number 128", IPC_CMD_SET_DIO_ONE_IO_INVERT_BY_INDEX,
         index_request(kIoKindDio, 128, {1}), IPC_ERR_PARAMETER, 0},
        {"io_kind 3", IPC_CMD_GET_DIO_ONE_IO_PARAMETER_BY_INDEX, index_request(3, 1),
         IPC_ERR_PARAMETER, 16},
        {"unfilled entry, get", IPC_CMD_GET_DIO_ONE_IO_COUNTER_COUNT_BY_INDEX,
         index_request(kIoKindDo, 1), IPC_ERR_PARAMETER, 4},
        {"unfilled entry, set", IPC_CMD_SET_DIO_ONE_IO_COUNTER_COUNT_BY_INDEX,
         index_request(kIoKindDo, 1, {1}), IPC_ERR_CARD_NOT_FOUND, 0},
        {"unfilled DIO entry, get", IPC_CMD_GET_DIO_ONE_IO_DIRECTION_BY_INDEX,
         index_request(kIoKindDio, 25), IPC_ERR_PARAMETER, 1},
        {"a value byte other than 0 or 1", IPC_CMD_SET_DIO_ONE_IO_INVERT_BY_INDEX,
         index_request(kIoKindDio, 1, {2}), IPC_ERR_PARAMETER, 0},
        {"a parameter byte other than 0 or 1", IPC_CMD_SET_DIO_ONE_IO_PARAMETER_BY_INDEX,
         index_request(kIoKindDi, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}), IPC_ERR_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t requests = ctl_->counters().total;
        Packet p = run(c.cmd, c.payload);
        EXPECT_EQ(p.header.result, 0);
        EXPECT_EQ(p.header.error_code, c.error);
        EXPECT_EQ(p.payload, std::vector<uint8_t>(c.reply_len, 0));
        EXPECT_EQ(ctl_->counters().total, requests);
        EXPECT_EQ(console.find("Success"), std::string::npos);
    }

    // Without a driver object.
    DRIVER_OBJ* drv = ctrl->driver_obj;
    ctrl->driver_obj = nullptr;
    EXPECT_EQ(run(IPC_CMD_GET_DIO_ONE_BANK_DIRECTION, bank_request(1, 1, 0)).header.error_code,
              IPC_ERR_DRIVER_NOT_READY);
    EXPECT_EQ(run(IPC_CMD_GET_DIO_ONE_IO_DIRECTION_BY_INDEX, index_request(kIoKindDio, 1))
                  .header.error_code,
              IPC_ERR_DRIVER_NOT_READY);
    ctrl->driver_obj = drv;

    // A driver failure passes its low byte through and ends the work at that register.
    set_reg(kBase + DIO_REG_INVERT, 0);
    ASSERT_EQ(ctl_->fail_nth(2, ERROR_GEN_FAILURE), "");
    Packet p = run(IPC_CMD_SET_DIO_ONE_BANK_INVERT, bank_request(1, 1, 1, {0xFF}));
    EXPECT_EQ(p.header.error_code, static_cast<uint8_t>(ERROR_GEN_FAILURE));
    EXPECT_EQ(reg(kBase + DIO_REG_INVERT), 0u);
}

TEST_F(DioCommands, FlashSaveWritesTheSettingsPage) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json(R"("flash_supported": true, )")));
    ok(IPC_CMD_SET_DIO_ONE_BANK_DIRECTION, bank_request(1, 1, 1, {0xFF}));
    ok(IPC_CMD_SET_DIO_ONE_BANK_OUTPUT_INIT_STATE, bank_request(1, 1, 1, {0x81}));
    EXPECT_EQ(reg(kBase + DIO_REG_OUTPUT_INIT_STATE), 0x00008100u);
    std::vector<uint8_t> page;
    ASSERT_EQ(ctl_->flash_read(1, FLASH_AREA_SETTINGS, kFlashSettingsAddress, 256, &page), "");
    EXPECT_EQ(get_u32_le(page.data()), 0x0000FF00u);
    EXPECT_EQ(get_u32_le(page.data() + 4), 0x00008100u);
    EXPECT_EQ(get_u32_le(page.data() + 8), 0u);  // bank 0: input
    EXPECT_EQ(get_u32_le(page.data() + 12), 1u); // bank 1: output
    EXPECT_EQ(get_u32_le(page.data() + 16), 0u);
    EXPECT_EQ(page[20], 0);
    // Only the first page of the block is written.
    std::vector<uint8_t> next;
    ASSERT_EQ(ctl_->flash_read(1, FLASH_AREA_SETTINGS, kFlashSettingsAddress + 256, 16, &next), "");
    EXPECT_EQ(next, std::vector<uint8_t>(16, 0xFF));

    // The by-index member saves quietly.
    ok(IPC_CMD_SET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX, index_request(kIoKindDio, 2, {1}));
    EXPECT_EQ(console, "");
    ASSERT_EQ(ctl_->flash_read(1, FLASH_AREA_SETTINGS, kFlashSettingsAddress, 8, &page), "");
    EXPECT_EQ(get_u32_le(page.data() + 4), 0x00008300u);
}

TEST_F(DioCommands, FlashSaveRefusedByAConfigChannelVariant) {
    ASSERT_NO_FATAL_FAILURE(
        boot_with(card_json(R"("flash_supported": true, )", R"(, "variant": 1)")));
    Packet p = run(IPC_CMD_SET_DIO_ONE_BANK_OUTPUT_INIT_STATE, bank_request(1, 1, 1, {0x01}));
    EXPECT_EQ(p.header.error_code, 0x2C);
    EXPECT_EQ(reg(kBase + DIO_REG_OUTPUT_INIT_STATE), 0x00000100u);
}

// The flash is still busy with an erase another program started, for 2.5 s: the save
// waits for it (up to 5 s) and then writes its page.
TEST_F(DioCommands, FlashSaveWaitsForAnOperationUnderWay) {
    ASSERT_NO_FATAL_FAILURE(
        boot_with(card_json(R"("flash_supported": true, )",
                            R"(, "flash": { "image_bytes": 262144, "settings_bytes": 8192,)"
                            R"( "erase_us": 2500000, "program_us": 1000 })")));
    const uint32_t flash = 0x1000;
    ASSERT_EQ(ctl_->memory_write(1, flash + FLASH_REG_CMD, {FLASH_OP_ERASE | 1u << 16}), "");
    ASSERT_EQ(ctl_->memory_write(1, flash + FLASH_REG_ADDR, {0}), "");
    ASSERT_EQ(ctl_->memory_write(1, flash + FLASH_REG_START, {1}), "");
    ok(IPC_CMD_SET_DIO_ONE_BANK_OUTPUT_INIT_STATE, bank_request(1, 1, 1, {0x81}));
    std::vector<uint8_t> page;
    ASSERT_EQ(ctl_->flash_read(1, FLASH_AREA_SETTINGS, kFlashSettingsAddress, 8, &page), "");
    EXPECT_EQ(get_u32_le(page.data() + 4), 0x00008100u);
}

TEST_F(DioCommands, FlashSaveTimingOut) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json(R"("flash_supported": true, )")));
    ASSERT_EQ(ctl_->flash_keep_busy(1, true), "");
    // The single IO's power-up level is not written when the flash did not take it...
    Packet one = run(IPC_CMD_SET_DIO_ONE_IO_PARAMETER_BY_INDEX,
                     index_request(kIoKindDio, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(one.header.result, 0);
    EXPECT_EQ(one.header.error_code, 0x9D);
    EXPECT_EQ(reg(kBase + DIO_REG_OUTPUT_INIT_STATE), 0u);
    // ...while the bank's is written before the save.
    Packet bank = run(IPC_CMD_SET_DIO_ONE_BANK_PARAMETER,
                      bank_request(1, 1, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3}));
    EXPECT_EQ(bank.header.error_code, 0x9D);
    EXPECT_EQ(reg(kBase + DIO_REG_OUTPUT_INIT_STATE), 0x00000300u);
}

} // namespace
