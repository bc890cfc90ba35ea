// The stand-in Windows driver's card store against the virtual card daemon: the same card
// description, loaded as the driver loads it (through its card image), answers every
// request with the same result, error, length and bytes as the daemon's control device
// and serial ports.
#include "store_fixture.h"

namespace simsys {
namespace {

using namespace winsim;

TEST_F(StoreTest, ControlRequestsMatchTheDaemon) {
    start_both({card_file("default.json")});
    struct Case {
        const char* what;
        DWORD code;
        std::vector<uint8_t> in;
        DWORD out_size;
    };
    const Case cases[] = {
        {"card count", kIoctlGetCardCount, {}, 4},
        {"card count, short output", kIoctlGetCardCount, {}, 3},
        {"card count with an input", kIoctlGetCardCount, card_arg(1), 4},
        {"version, short output", kIoctlGetDriverVersion, {}, 63},
        {"unknown code", 0x9C402808, card_arg(1), 8},
        {"pop, nothing pending", kIoctlPopEventHeader, card_arg(1), 8},
        {"pop, no card", kIoctlPopEventHeader, card_arg(2), 8},
        {"pop, card 0", kIoctlPopEventHeader, card_arg(0), 8},
        {"pop, short input", kIoctlPopEventHeader, {1, 0, 0}, 8},
        {"init event", kIoctlInitCardEvent, card_arg(1), 0},
        {"init event, no card", kIoctlInitCardEvent, card_arg(9), 0},
        {"whole chain", kIoctlMemoryRead, mem_request(1, 0, 4096), 16384},
        {"memory, short output", kIoctlMemoryRead, mem_request(1, 0, 1), 16383},
        {"memory, unaligned", kIoctlMemoryRead, mem_request(1, 2, 1), 16384},
        {"memory, last word", kIoctlMemoryRead, mem_request(1, 0xFFFFC, 1), 16384},
        {"memory, past the window", kIoctlMemoryWrite, mem_request(1, 0xFFFFC, 2), 0},
        {"memory, offset wraps", kIoctlMemoryRead, mem_request(1, 0xFFFFFFFC, 2), 16384},
        {"memory, more than a buffer", kIoctlMemoryRead, mem_request(1, 0, 4097), 16384},
        {"memory, no words", kIoctlMemoryRead, mem_request(1, 0, 0), 16384},
        {"memory, no card", kIoctlMemoryRead, mem_request(3, 0, 1), 16384},
        {"whole I/O window", kIoctlIoRead, io_request(1, 0, 256), 256},
        {"io empty at the end", kIoctlIoRead, io_request(1, 256, 0), 256},
        {"io past the end", kIoctlIoRead, io_request(1, 255, 2), 256},
        {"io offset past the end", kIoctlIoWrite, io_request(1, 257, 0), 0},
        {"io, short input", kIoctlIoRead, std::vector<uint8_t>(267), 256},
    };
    for (const Case& c : cases)
        both(c.code, c.in, c.out_size, c.what);
    // The version string names the driver that answers; only its buffer is common.
    Reply version = store_call(kIoctlGetDriverVersion, {}, 64);
    ASSERT_TRUE(version.ok);
    EXPECT_EQ(version.returned, 64u);
    EXPECT_STREQ(reinterpret_cast<const char*>(version.out.data()), krv::kDriverVersion);
}

// Register traffic of the kinds the service makes, in random order and with random values:
// the DIO block (with its events), the UARTs, the chain, and bytes no block answers.
TEST_F(StoreTest, RandomRegisterTrafficMatchesTheDaemon) {
    start_both({card_file("default.json")});
    // All enables on, so that outputs and directions moving raise events on both.
    mem_write(kDioBase + sim::dio_rising_event, {0xFFFFFFFF}, "rising enables");
    mem_write(kDioBase + sim::dio_falling_event, {0xFFFFFFFF}, "falling enables");
    std::mt19937 rng(20261218);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const uint32_t dio_regs[] = {sim::dio_input_state,
                                 sim::dio_invert,
                                 sim::dio_positive_latch,
                                 sim::dio_negative_latch,
                                 sim::dio_counter_clear,
                                 sim::dio_positive_counter,
                                 sim::dio_output_mask,
                                 sim::dio_output_state,
                                 sim::dio_direction,
                                 sim::dio_output_init_state,
                                 sim::dio_bank_direction_stride * 2,
                                 sim::dio_counter_count + 8};
    for (int i = 0; i < 3000; ++i) {
        std::string what = "step " + std::to_string(i);
        switch (pick(6)) {
        case 0:
            mem_write(kDioBase + dio_regs[pick(std::size(dio_regs))],
                      {static_cast<uint32_t>(rng())}, what + " dio write");
            break;
        case 1:
            mem_read(kDioBase + 4 * pick(sim::kDioBlockBytes / 4), 1 + pick(8), what + " dio read");
            break;
        case 2: {
            std::vector<uint8_t> data(1 + pick(8));
            for (uint8_t& b : data)
                b = static_cast<uint8_t>(rng());
            uint32_t at = pick(0x50);
            both(kIoctlIoWrite, io_request(1, at, static_cast<uint32_t>(data.size()), data), 0,
                 what + " io write");
            break;
        }
        case 3:
            both(kIoctlIoRead, io_request(1, pick(256), 1 + pick(8)), 256, what + " io read");
            break;
        case 4:
            both(kIoctlPopEventHeader, card_arg(1), 8, what + " pop");
            break;
        default:
            mem_read(4 * pick(0x1000), 1 + pick(16), what + " chain or nothing");
            break;
        }
        if (HasFailure())
            break;
    }
}

TEST_F(StoreTest, SpiTransactionsReachBothChipsAlike) {
    start_both({card_file("default.json")});
    mem_write(kSpiBase + sim::spi::CONTROL, {sim::spi::CONTROL_ENABLE}, "enable");
    mem_write(kSpiBase + sim::spi::GPIO_OUT_SELECT, {3}, "termination select");
    mem_write(kSpiBase + sim::spi::GPIO_OUT_VALUE, {2}, "termination");
    for (uint8_t select : {1, 2, 3}) {
        std::string what = "select " + std::to_string(select);
        spi_transaction(select, {sim::mcp::INSTR_RESET}, 0, what + " reset");
        spi_transaction(select, {sim::mcp::INSTR_WRITE, sim::mcp::CNF3, 0x05, 0xB1, 0x40}, 0,
                        what + " bit timing");
        spi_transaction(select, {sim::mcp::INSTR_WRITE, sim::mcp::RXF0SIDH, 0x12, 0x34}, 0,
                        what + " filter");
        spi_transaction(select, {sim::mcp::INSTR_READ, 0x00}, 0x80, what + " register file");
        spi_transaction(select, {sim::mcp::INSTR_READ_STATUS}, 2, what + " status");
    }
    mem_read(kSpiBase, 16, "controller registers");
}

TEST_F(StoreTest, FlashOperationsEndAlike) {
    start_both({card_file("default.json")});
    auto store_status = [&] {
        Reply r = store_call(kIoctlMemoryRead, mem_request(1, kFlashBase + sim::flash_status, 1),
                             kMemDataBytes);
        return r.ok ? get32(r.out, 0) : 0u;
    };
    auto daemon_status = [] { return mem_read32(1, kFlashBase + sim::flash_status); };
    std::vector<uint32_t> page(64);
    for (uint32_t i = 0; i < 64; ++i)
        page[i] = 0x01020304u * (i + 1);
    // An erase of one sector, a program of one page, and a start the controller refuses
    // (a sector past the settings area).
    struct Step {
        uint32_t cmd;
        uint32_t addr;
        uint32_t status;
    };
    const Step steps[] = {
        {sim::flash_op_erase | sim::flash_area_settings << 8 | 1u << 16, 0, sim::flash_status_done},
        {sim::flash_op_program | sim::flash_area_settings << 8 | 256u << 16, 0x100,
         sim::flash_status_done},
        {sim::flash_op_erase | sim::flash_area_settings << 8 | 1u << 16, 0x2000,
         sim::flash_status_done | sim::flash_fault_refused << 8},
    };
    for (const Step& s : steps) {
        std::string what = "command 0x" + std::to_string(s.cmd);
        mem_write(kFlashBase + sim::flash_data, page, what + ": data");
        mem_write(kFlashBase + sim::flash_cmd, {s.cmd}, what + ": command");
        mem_write(kFlashBase + sim::flash_addr, {s.addr}, what + ": address");
        mem_write(kFlashBase + sim::flash_start, {1}, what + ": start");
        EXPECT_TRUE(testsupport::wait_until([&] { return daemon_status() == s.status; }, 10000))
            << what;
        EXPECT_TRUE(testsupport::wait_until([&] { return store_status() == s.status; }, 10000))
            << what;
        mem_read(kFlashBase, sim::kFlashBlockBytes / 4, what + ": registers after it ended");
    }
}

TEST_F(StoreTest, SerialPortsMatchTheDaemonsPorts) {
    start_both({card_file("default.json")});
    ASSERT_EQ(krv::store_port_count(*store_), 4u);
    for (uint32_t n = 0; n < 4; ++n) {
        std::u16string com = u"\\\\.\\COM" + std::u16string(1, static_cast<char16_t>(u'3' + n));
        HANDLE port = CreateFileW(com.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << n;
        struct Case {
            DWORD code;
            std::vector<uint8_t> in;
            DWORD out_size;
        };
        const Case cases[] = {
            {kIoctlSerialGetCaps, {}, 1},
            {kIoctlSerialGetInterfaceMode, {}, 1},
            {kIoctlSerialSetInterfaceMode, {0xC2}, 0},
            {kIoctlSerialGetInterfaceMode, {}, 1},
            {kIoctlSerialSetInterfaceMode, {}, 0},
            {kIoctlSerialGetCaps, {}, 0},
            {0x9C40300C, {}, 1},
        };
        for (const Case& c : cases) {
            Reply daemon = call(port, c.code, c.in, c.out_size);
            Reply store;
            store.out.assign(c.out_size, 0xEE);
            uint32_t got = 0;
            store.error = krv::store_serial_request(
                *store_, n, c.code, c.in.empty() ? nullptr : c.in.data(),
                static_cast<uint32_t>(c.in.size()), c.out_size ? store.out.data() : nullptr,
                c.out_size, &got, clock_us, nullptr);
            EXPECT_EQ(daemon.error, store.error) << "port " << n << " code " << std::hex << c.code;
            if (!daemon.error && !store.error) {
                EXPECT_EQ(daemon.returned, got) << "port " << n << " code " << std::hex << c.code;
                EXPECT_EQ(daemon.out, store.out) << "port " << n << " code " << std::hex << c.code;
            }
        }
        CloseHandle(port);
    }
}

// Two cards whose four controllers share one CAN bus: a frame one card's chip sends is
// received by the other card's chips, and every register reads the same on both.
TEST_F(StoreTest, AFrameCrossesFromCardToCardAlike) {
    start_both({card_file("default.json"), card_file("default.json")});
    // The same steps on the daemon and on the store, each waiting for its own bus.
    using Call = std::function<Reply(DWORD, const std::vector<uint8_t>&, DWORD)>;
    auto chip = [](const Call& call, uint32_t card, uint8_t select, std::vector<uint8_t> mosi,
                   uint32_t read) {
        std::vector<uint32_t> words((mosi.size() + 3) / 4, 0);
        for (size_t i = 0; i < mosi.size(); ++i)
            words[i / 4] |= uint32_t{mosi[i]} << (8 * (i % 4));
        call(kIoctlMemoryWrite,
             mem_request(card, kSpiBase + sim::spi::BUFFER, static_cast<uint32_t>(words.size()),
                         words),
             0);
        call(kIoctlMemoryWrite, mem_request(card, kSpiBase + sim::spi::DATA_LEN, 1, {read}), 0);
        uint8_t op = read ? sim::spi::OP_START_READ : sim::spi::OP_START_WRITE;
        call(kIoctlMemoryWrite,
             mem_request(card, kSpiBase + sim::spi::CMD_CTRL, 1,
                         {op | static_cast<uint32_t>(mosi.size()) << 8 | uint32_t{select} << 16}),
             0);
        // The transaction ends after its bytes' time at the serial clock.
        EXPECT_TRUE(testsupport::wait_until([&] {
            Reply s = call(kIoctlMemoryRead, mem_request(card, kSpiBase + sim::spi::STATUS, 1),
                           kMemDataBytes);
            return s.ok && (get32(s.out, 0) & sim::spi::STATUS_DONE) != 0;
        }));
        Reply r = call(kIoctlMemoryRead, mem_request(card, kSpiBase + sim::spi::BUFFER, 64),
                       kMemDataBytes);
        // What the chip answered after the command bytes is at the buffer's start.
        return std::vector<uint8_t>(r.out.begin(), r.out.begin() + read);
    };
    auto run = [&](const Call& call) {
        for (uint32_t card : {1u, 2u}) {
            call(kIoctlMemoryWrite,
                 mem_request(card, kSpiBase + sim::spi::CONTROL, 1,
                             {sim::spi::CONTROL_ENABLE | 2u << 16}),
                 0);
            for (uint8_t select : {1, 2}) {
                // 125 kbit/s from the 20 MHz oscillator, any frame into buffer 0, normal mode.
                chip(call, card, select, {sim::mcp::INSTR_WRITE, sim::mcp::CNF3, 0x02, 0x89, 0x09},
                     0);
                chip(call, card, select, {sim::mcp::INSTR_WRITE, sim::mcp::RXB0CTRL, 0x60}, 0);
                chip(call, card, select, {sim::mcp::INSTR_WRITE, sim::mcp::CANCTRL, 0x00}, 0);
            }
        }
        chip(call, 1, 1, {sim::mcp::INSTR_WRITE, sim::mcp::TXB0CTRL + 1, 0x0F, 0xE0, 0, 0, 1, 0x77},
             0);
        chip(call, 1, 1, {sim::mcp::INSTR_WRITE, sim::mcp::TXB0CTRL, 0x0B}, 0);
        EXPECT_TRUE(testsupport::wait_until([&] {
            return (chip(call, 2, 2, {sim::mcp::INSTR_READ, sim::mcp::CANINTF}, 1).at(0) &
                    sim::mcp::RX0IF) != 0;
        }));
        std::vector<uint8_t> seen;
        for (uint32_t card : {1u, 2u})
            for (uint8_t select : {1, 2}) {
                auto regs = chip(call, card, select, {sim::mcp::INSTR_READ, 0x00}, 0x80);
                seen.insert(seen.end(), regs.begin(), regs.end());
            }
        return seen;
    };
    std::vector<uint8_t> daemon = run([](DWORD code, const std::vector<uint8_t>& in, DWORD out) {
        return request(code, in, out);
    });
    std::vector<uint8_t> store = run([this](DWORD code, const std::vector<uint8_t>& in, DWORD out) {
        return store_call(code, in, out);
    });
    ASSERT_EQ(daemon.size(), 4u * 0x80);
    // The frame is in the other card's buffer 0, as the daemon has it.
    EXPECT_EQ(daemon[2 * 0x80 + sim::mcp::RXB0CTRL + sim::mcp::BUF_D0], 0x77);
    for (size_t i = 0; i < daemon.size(); ++i) {
        // The error counters and the interrupt flags of the sender may differ by when each
        // side read them; everything else must be equal.
        uint8_t reg = static_cast<uint8_t>(i % 0x80);
        if (reg == sim::mcp::CANSTAT || reg == sim::mcp::CANINTF)
            continue;
        EXPECT_EQ(daemon[i], store[i]) << "card " << i / 0x100 + 1 << " chip " << i / 0x80 % 2
                                       << " register 0x" << std::hex << int{reg};
    }
}

// Descriptions the daemon refuses are refused by the store too, which keeps its cards.
TEST_F(StoreTest, CardsThatCannotBeBuiltLeaveTheStoreAsItWas) {
    auto good = std::make_unique<sim::CardDescription>();
    ASSERT_EQ(sim::load_card_file(card_file("default.json"), *good), "");
    struct Case {
        const char* what;
        void (*spoil)(sim::CardDescription&);
        krv::BuildResult result;
    };
    const Case cases[] = {
        {"a block over the chain",
         [](sim::CardDescription& d) { d.channels[5].dio.register_base = 0x10; },
         krv::BuildResult::blocks_overlap},
        {"two blocks on one another",
         [](sim::CardDescription& d) { d.channels[6].spi.register_base = 0x2100; },
         krv::BuildResult::blocks_overlap},
        {"a UART past the I/O window",
         [](sim::CardDescription& d) { d.channels[4].uart.io_base = 0xF8; },
         krv::BuildResult::block_outside},
        {"flash areas that are not whole sectors",
         [](sim::CardDescription& d) { d.channels[0].config.flash.settings_bytes = 1000; },
         krv::BuildResult::bad_flash},
    };
    for (const Case& c : cases) {
        Pool pool;
        krv::Store store;
        krv::store_init(store);
        ASSERT_EQ(krv::store_add_card(store, *good, Pool::take, &pool), krv::BuildResult::ok);
        auto bad = std::make_unique<sim::CardDescription>(*good);
        c.spoil(*bad);
        EXPECT_EQ(krv::store_add_card(store, *bad, Pool::take, &pool), c.result) << c.what;
        EXPECT_EQ(store.card_count, 1u) << c.what;
        // The first card's chips are still the only ones on their bus.
        uint32_t attached = 0;
        for (uint32_t n = 0; n < store.buses[0].bus.node_count; ++n)
            attached += store.buses[0].bus.nodes[n].attached;
        EXPECT_EQ(attached, 2u) << c.what;
    }
}

} // namespace
} // namespace simsys
