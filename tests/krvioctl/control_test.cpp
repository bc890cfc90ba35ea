// The control interface of the stand-in driver's store against the daemon's: the same
// operations on the same cards refuse the same arguments and leave the cards, the faults
// and the request counters as the daemon's control interface leaves them.
#include "store_fixture.h"

namespace simsys {
namespace {

using krv::ControlResult;

constexpr uint32_t kDioChannel = 5;
constexpr uint32_t kSpiChannel = 6;

// Both sides start from the same card file but keep separate state, so an operation on one has to
// be repeated on the other before anything is compared. Calls through ctl_ go to the daemon and
// control() goes to the store, while the request helpers such as mem_write and spi_transaction are
// called once for the two together.
class ControlTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        start_both({card_file("default.json")});
    }
};

// Every refusal of the daemon's interface is one of the store's, and the other way round.
TEST_F(ControlTest, RefusalsMatch) {
    // The sides report differently: the daemon's string is empty on success and holds a message on
    // refusal, while the store gives a code.
    struct Case {
        const char* what;
        std::string daemon; // what sim::Control answered
        ControlResult store;
    };
    // These receive what the daemon's calls hand back. Their contents are not compared, because
    // this test looks only at whether a call was refused.
    uint8_t value = 0;
    bool on = false;
    std::vector<uint32_t> words;
    std::vector<uint8_t> bytes;
    sim::CanFrame frame{};
    // The operations run while this array is built, row by row and the daemon's before the
    // store's, so the loop below only compares finished answers. The range rows start inside their
    // area and end just beyond it: 7 bytes from 250 end at 257, and 4 bytes from 8190 end at 8194.
    const Case cases[] = {
        {"memory of no card", ctl_->memory_read(2, 0, 1, &words),
         control(krv::ctl_memory_read, {2, 0, 1})},
        {"memory unaligned", ctl_->memory_read(1, 2, 1, &words),
         control(krv::ctl_memory_read, {1, 2, 1})},
        {"memory past the window", ctl_->memory_write(1, 0xFFFFC, {1, 2}),
         control(krv::ctl_memory_write, {1, 0xFFFFC, 2}, std::vector<uint8_t>(8))},
        {"io past the window", ctl_->io_read(1, 250, 7, &bytes),
         control(krv::ctl_io_read, {1, 250, 7})},
        {"inputs of no channel", ctl_->set_inputs(1, 9, 1, 1),
         control(krv::ctl_set_inputs, {1, 9, 1, 1})},
        {"inputs of a UART", ctl_->set_inputs(1, 1, 1, 1),
         control(krv::ctl_set_inputs, {1, 1, 1, 1})},
        {"an event without bits", ctl_->queue_event(1, kDioChannel, 0),
         control(krv::ctl_queue_event, {1, kDioChannel, 0})},
        {"no such bus", ctl_->bus_attach(3, 125000, true),
         control(krv::ctl_bus_attach, {3, 125000, 1})},
        {"a node without a bit rate", ctl_->bus_attach(0, 0, true),
         control(krv::ctl_bus_attach, {0, 0, 1})},
        {"a frame without a node", ctl_->can_send(0, frame),
         control(krv::ctl_can_send, {0, 0, 0, 0, 0})},
        {"an empty slot", ctl_->chip_register(1, kSpiChannel, 2, 0, &value),
         control(krv::ctl_chip_register, {1, kSpiChannel, 2, 0})},
        {"a register of a DIO channel", ctl_->chip_register(1, kDioChannel, 0, 0, &value),
         control(krv::ctl_chip_register, {1, kDioChannel, 0, 0})},
        {"termination of no card", ctl_->termination(4, kSpiChannel, 0, &on),
         control(krv::ctl_termination, {4, kSpiChannel, 0})},
        {"flash past its area", ctl_->flash_read(1, 0, 8190, 4, &bytes),
         control(krv::ctl_flash_read, {1, 0, 8190, 4})},
        {"flash of no card", ctl_->flash_keep_busy(5, true), control(krv::ctl_flash_busy, {5, 1})},
        {"the 0th request", ctl_->fail_nth(0, 31), control(krv::ctl_fail_nth, {0, 0, 31})},
        {"a hang of no channel", ctl_->spi_never_complete(1, 7, true),
         control(krv::ctl_spi_hang, {1, 7, 1})},
    };
    // Only success against refusal is matched, so the daemon may reword a message without breaking
    // this.
    for (const Case& c : cases)
        EXPECT_EQ(c.daemon.empty(), c.store == ControlResult::ok)
            << c.what << ": the daemon said '" << c.daemon << "', the store "
            << static_cast<int>(c.store);
    // These two have no daemon call beside them: its methods fix the operation and the argument
    // count at compile time, while the store takes a number and a list of words that can be
    // malformed.
    EXPECT_EQ(control(99, {}), ControlResult::bad_request);
    EXPECT_EQ(control(krv::ctl_set_inputs, {1, kDioChannel}), ControlResult::bad_request)
        << "two of four arguments";
}

TEST_F(ControlTest, ListShowsTheSameCard) {
    std::vector<sim::CardSummary> daemon = ctl_->list();
    std::vector<uint8_t> r;
    ASSERT_EQ(control(krv::ctl_list, {}, {}, &r), ControlResult::ok);
    ASSERT_EQ(daemon.size(), 1u);
    // The reply starts with the number of cards. The first card follows at byte 4, and its channel
    // count is at byte 20.
    ASSERT_EQ(get32(r, 0), 1u);
    EXPECT_EQ(get32(r, 4), daemon[0].index);
    EXPECT_EQ(get32(r, 8), daemon[0].chain_words);
    // This must stop the test on a mismatch, since the loop uses the daemon's count to index the
    // store's reply.
    ASSERT_EQ(get32(r, 20), daemon[0].channels.size());
    for (size_t k = 0; k < daemon[0].channels.size(); ++k) {
        const sim::ChannelSummary& ch = daemon[0].channels[k];
        // Each channel takes 12 bytes from byte 24 on: id, base and size. Channel k = 2 therefore
        // has its id at 48, base at 52 and size at 56. The id packs the number in bits 0-7, the
        // type in bits 8-15 and the I/O flag in bit 16.
        uint32_t id = get32(r, 24 + 12 * k);
        EXPECT_EQ(id & 0xFF, ch.number);
        EXPECT_EQ(id >> 8 & 0xFF, ch.type);
        EXPECT_EQ((id >> 16 & 1) != 0, ch.in_io);
        EXPECT_EQ(get32(r, 28 + 12 * k), ch.base);
        EXPECT_EQ(get32(r, 32 + 12 * k), ch.size);
    }
}

// Inputs driven from outside raise the same events; register access of the interface
// sees what the driver's requests see; the faults fail the same requests; the counters
// count alike.
TEST_F(ControlTest, InputsFaultsAndCountersAlike) {
    // The enables go in before the inputs change, so that the change has events to raise.
    mem_write(kDioBase + sim::dio_rising_event, {0xFF}, "rising enables");
    ASSERT_EQ(ctl_->set_inputs(1, kDioChannel, 0x05, 0x0F), "");
    ASSERT_EQ(control(krv::ctl_set_inputs, {1, kDioChannel, 0x05, 0x0F}), ControlResult::ok);
    // This queues an event directly, without an input changing. Channel 9 is accepted here,
    // although the refusal table uses it as the number of no channel for set_inputs.
    ASSERT_EQ(ctl_->queue_event(1, 9, 0x80), "");
    ASSERT_EQ(control(krv::ctl_queue_event, {1, 9, 0x80}), ControlResult::ok);
    for (int i = 0; i < 3; ++i)
        both(kIoctlPopEventHeader, card_arg(1), 8, "pop " + std::to_string(i));
    mem_read(kDioBase + sim::dio_input_state, 1, "inputs");

    std::vector<uint32_t> words;
    std::vector<uint8_t> r;
    ASSERT_EQ(ctl_->memory_write(1, kDioBase + sim::dio_output_mask, {0xFF00}), "");
    // The count is in words but the data is in bytes, low byte first: one word of 0xFF00 becomes
    // 0, 0xFF, 0, 0. The read of 16 words below likewise returns 64 bytes.
    ASSERT_EQ(
        control(krv::ctl_memory_write, {1, kDioBase + sim::dio_output_mask, 1}, {0, 0xFF, 0, 0}),
        ControlResult::ok);
    ASSERT_EQ(ctl_->memory_read(1, kDioBase, 16, &words), "");
    ASSERT_EQ(control(krv::ctl_memory_read, {1, kDioBase, 16}, {}, &r), ControlResult::ok);
    ASSERT_EQ(r.size(), 64u);
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(get32(r, 4 * i), words[i]) << "word " << i;
    std::vector<uint8_t> io;
    ASSERT_EQ(ctl_->io_write(1, 0x13, {0x83, 0x11}), "");
    ASSERT_EQ(control(krv::ctl_io_write, {1, 0x13, 2}, {0x83, 0x11}), ControlResult::ok);
    // I/O counts are in bytes. Reading 0x10 to 0x1F covers the two written at 0x13 and 0x14 and
    // their neighbours too, so a stray write would show.
    ASSERT_EQ(ctl_->io_read(1, 0x10, 16, &io), "");
    ASSERT_EQ(control(krv::ctl_io_read, {1, 0x10, 16}, {}, &r), ControlResult::ok);
    EXPECT_EQ(r, io);

    // The third request from now fails with 31, every card count with 1167.
    ASSERT_EQ(ctl_->fail_nth(3, 31), "");
    ASSERT_EQ(control(krv::ctl_fail_nth, {3, 0, 31}), ControlResult::ok);
    ASSERT_EQ(ctl_->fail_code(kIoctlGetCardCount, 1167), "");
    ASSERT_EQ(control(krv::ctl_fail_code, {kIoctlGetCardCount, 1167}), ControlResult::ok);
    // Reads 0 and 1 come before the fault, read 2 meets it, and read 3 shows that it strikes once.
    for (int i = 0; i < 4; ++i)
        both(kIoctlMemoryRead, mem_request(1, 0, 1), kMemDataBytes, "read " + std::to_string(i));
    Reply count = both(kIoctlGetCardCount, {}, 4, "count");
    // Agreement alone would also hold if neither side had applied the fault, so the code itself is
    // checked.
    EXPECT_EQ(count.error, 1167u);
    // The flash is held busy before the erase starts, so the status read does not depend on how
    // quickly either side would finish.
    ASSERT_EQ(ctl_->flash_keep_busy(1, true), "");
    ASSERT_EQ(control(krv::ctl_flash_busy, {1, 1}), ControlResult::ok);
    mem_write(kFlashBase + sim::flash_cmd, {sim::flash_op_erase | 1u << 16}, "erase");
    mem_write(kFlashBase + sim::flash_start, {1}, "start");
    mem_read(kFlashBase + sim::flash_status, 1, "busy status");
    ASSERT_EQ(ctl_->clear_faults(), "");
    ASSERT_EQ(control(krv::ctl_clear_faults, {}), ControlResult::ok);
    both(kIoctlGetCardCount, {}, 4, "count after the faults");

    sim::RequestCounters c = ctl_->counters();
    ASSERT_EQ(control(krv::ctl_counters, {}, {}, &r), ControlResult::ok);
    // Counters are 64 bits wide, low word first. The high word is widened before the shift, as
    // shifting a 32-bit value by 32 is undefined. The total is at 0, then come the request counts
    // of each kind, then the failure counts in the same order.
    auto u64 = [&](size_t at) { return get32(r, at) | uint64_t{get32(r, at + 4)} << 32; };
    EXPECT_EQ(u64(0), c.total);
    for (uint32_t k = 0; k < sim::req_kind_count; ++k) {
        EXPECT_EQ(u64(8 + 8 * k), c.requests[k]) << sim::request_kind_name(k);
        EXPECT_EQ(u64(8 + 8 * (sim::req_kind_count + k)), c.failed[k]) << sim::request_kind_name(k);
    }
    EXPECT_EQ(c.failed[sim::req_memory_read], 1u);
}

// The control node on the bus: a frame it sends reaches a chip, a frame the chip sends
// reaches it, and the chip's registers and termination read alike.
TEST_F(ControlTest, TheBusNodeSendsAndHearsAlike) {
    mem_write(kSpiBase + sim::spi::CONTROL, {sim::spi::CONTROL_ENABLE}, "enable");
    mem_write(kSpiBase + sim::spi::GPIO_OUT_VALUE, {2}, "termination");
    // 125 kbit/s from the 20 MHz oscillator, any frame into buffer 0, normal mode.
    spi_transaction(1, {sim::mcp::INSTR_WRITE, sim::mcp::CNF3, 0x02, 0x89, 0x09}, 0, "timing");
    spi_transaction(1, {sim::mcp::INSTR_WRITE, sim::mcp::RXB0CTRL, 0x60}, 0, "filters");
    // Normal mode comes last because the chip accepts its bit timing only in configuration mode,
    // which it is in after a reset.
    spi_transaction(1, {sim::mcp::INSTR_WRITE, sim::mcp::CANCTRL, 0x00}, 0, "normal");
    // The node's rate has to match the chip's timing: a prescaler field of 9 gives 2 * 10 / 20 MHz
    // = 1 us per quantum, and 1 + 2 + 2 + 3 quanta make a bit of 8 us, or 125 kbit/s.
    ASSERT_EQ(ctl_->bus_attach(0, 125000, true), "");
    ASSERT_EQ(control(krv::ctl_bus_attach, {0, 125000, 1}), ControlResult::ok);
    // The bus settings, each set and given back on both sides.
    ASSERT_EQ(ctl_->bus_stuffing(0, sim::CanStuffing::worst_case), "");
    ASSERT_EQ(control(krv::ctl_bus_stuffing, {0, 1}), ControlResult::ok);
    ASSERT_EQ(ctl_->bus_stuffing(0, sim::CanStuffing::actual), "");
    ASSERT_EQ(control(krv::ctl_bus_stuffing, {0, 0}), ControlResult::ok);
    ASSERT_EQ(ctl_->bus_hold_dominant(0, true), "");
    ASSERT_EQ(control(krv::ctl_bus_dominant, {0, 1}), ControlResult::ok);
    // The release must precede the frame below, since a bus held dominant can carry none.
    ASSERT_EQ(ctl_->bus_hold_dominant(0, false), "");
    ASSERT_EQ(control(krv::ctl_bus_dominant, {0, 0}), ControlResult::ok);
    sim::CanFrame f{};
    f.id = 0x123;
    f.dlc = 2;
    f.data[0] = 0xAB;
    f.data[1] = 0xCD;
    ASSERT_EQ(ctl_->can_send(0, f), "");
    // The store takes the frame as words: the id, the flags with the length from bit 8, then the
    // data with its first byte lowest, so 0xAB, 0xCD becomes 0xCDAB.
    ASSERT_EQ(control(krv::ctl_can_send, {0, 0x123, 2u << 8, 0xCDAB, 0}), ControlResult::ok);
    auto chip_reg = [&](uint8_t address, bool from_store) {
        uint8_t v = 0;
        if (!from_store) {
            EXPECT_EQ(ctl_->chip_register(1, kSpiChannel, 0, address, &v), "");
            return uint32_t{v};
        }
        std::vector<uint8_t> r;
        EXPECT_EQ(control(krv::ctl_chip_register, {1, kSpiChannel, 0, address}, {}, &r),
                  ControlResult::ok);
        // 0xFFFF is no byte value, so a reply of the wrong size cannot pass as equal to the
        // daemon's register.
        return r.size() == 4 ? get32(r, 0) : 0xFFFFu;
    };
    // Each side delivers the frame in its own time, so both must show it received before the
    // buffers are compared.
    for (bool store : {false, true})
        EXPECT_TRUE(testsupport::wait_until([&] {
            return (chip_reg(sim::mcp::CANINTF, store) & sim::mcp::RX0IF) != 0;
        })) << (store ? "store" : "daemon");
    // 0x60 to 0x6D is receive buffer 0: its control register, five bytes of id and length, and
    // eight of data. The next address, 0x6E, is a status register and not part of it.
    for (uint8_t a = 0x60; a < 0x6E; ++a)
        EXPECT_EQ(chip_reg(a, false), chip_reg(a, true)) << "register 0x" << std::hex << int{a};

    spi_transaction(1, {sim::mcp::INSTR_WRITE, sim::mcp::TXB0CTRL + 1, 0x0F, 0xE0, 0, 0, 1, 0x77},
                    0, "frame");
    // The send request is set only after the buffer is filled. The frame loaded above has id 0x0F
    // << 3 | 0xE0 >> 5 = 0x7F and one data byte, 0x77.
    spi_transaction(1, {sim::mcp::INSTR_WRITE, sim::mcp::TXB0CTRL, 0x0B}, 0, "send");
    sim::CanFrame heard{};
    bool got = false;
    // An empty queue is no error: the call succeeds with got false, so it is polled. EXPECT is
    // used because ASSERT cannot return from a lambda that yields a value.
    ASSERT_TRUE(testsupport::wait_until([&] {
        EXPECT_EQ(ctl_->can_receive(0, &heard, &got), "");
        return got;
    }));
    std::vector<uint8_t> r;
    ASSERT_TRUE(testsupport::wait_until([&] {
        EXPECT_EQ(control(krv::ctl_can_receive, {0}, {}, &r), ControlResult::ok);
        // The size is tested first, so the found flag is read only from a full reply.
        return r.size() == 20 && get32(r, 0) == 1;
    }));
    EXPECT_EQ(get32(r, 4), heard.id);
    EXPECT_EQ(get32(r, 8),
              uint32_t{heard.extended} | uint32_t{heard.remote} << 1 | uint32_t{heard.dlc} << 8);
    // The frame has one data byte, so only the lowest byte of the data word is compared.
    EXPECT_EQ(get32(r, 12) & 0xFF, heard.data[0]);
    // The node acknowledged it, so the chip is done with it.
    for (bool store : {false, true})
        EXPECT_TRUE(testsupport::wait_until([&] {
            return (chip_reg(sim::mcp::TXB0CTRL, store) & sim::mcp::TXREQ) == 0;
        })) << (store ? "store" : "daemon");

    bool on = false;
    for (uint32_t slot : {0u, 1u}) {
        ASSERT_EQ(ctl_->termination(1, kSpiChannel, slot, &on), "");
        ASSERT_EQ(control(krv::ctl_termination, {1, kSpiChannel, slot}, {}, &r), ControlResult::ok);
        EXPECT_EQ(get32(r, 0) != 0, on) << "slot " << slot;
    }
    ASSERT_EQ(ctl_->bus_detach(0), "");
    ASSERT_EQ(control(krv::ctl_bus_detach, {0}), ControlResult::ok);
    // Detaching removed the node, so the same operation that worked earlier must now name that
    // reason.
    EXPECT_EQ(control(krv::ctl_can_send, {0, 1, 0, 0, 0}), ControlResult::no_node);
}

} // namespace
} // namespace simsys
