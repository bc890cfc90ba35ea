// The line settings and interface wiring of a serial channel, its COM number, and the
// lookups every command of the family makes.
#include "com_fixture.h"

using namespace comtest;

namespace {

// One set request together with what must follow from it: the three register values on the card,
// the console line and the settings a later get returns. The set test checks all of these for each
// row; the refusal and failed-write tests borrow single rows as requests known to be valid.
struct LineCase {
    const char* name;
    uint8_t channel;
    uint8_t mode;
    uint8_t bits[5]; // mode_bits 3 to 7 as requested
    uint8_t baud_code, word_length, stop_bits, parity;
    // The mode sets bit 0, 1 or 2 if the channel has that transceiver, and the requested bits go
    // in at positions 3 to 7. RS-422 with only mode bit 6 gives 0x02 | 0x40 = 0x42.
    uint8_t interface_register; // what the card holds afterwards
    // Word length fills bits 0 and 1, stop bits bit 2 and parity bits 3 to 5. Codes 2, 1 and 1
    // give 0x02 | 0x04 | 0x08 = 0x0E; parity code 4 becomes 0x38, not 4 shifted into place.
    uint8_t line_control;
    // The 14745600 Hz clock divided by 16 times the baud rate: 9600 baud gives 96, and 50 baud
    // gives 18432, which needs both latch bytes.
    uint32_t divisor;
    const char* gpio_line;
    uint8_t stored_ahdc; // settings 3 after the set
};

// In the first row the direction control bit is requested as 0 but mode 2 turns it on: 0x04 | 0x08
// | 0x80 = 0x8C. In the second, channel 2 has no RS-232, so no mode bit is set and only the
// requested bits remain: 0x08 | 0x20 | 0x80 = 0xA8.
const LineCase kLineCases[] = {
    {"rs485 forces direction control",
     1,
     2,
     {0, 0, 0, 0, 1},
     12,
     3,
     0,
     0,
     0x8C,
     0x03,
     96,
     "IPC_API_OBJ/set_com_parameter/COM GPIO set : 8c (ahdc = 1)\n",
     1},
    {"unsupported mode wires nothing",
     2,
     0,
     {1, 0, 1, 0, 1},
     12,
     3,
     0,
     0,
     0xA8,
     0x03,
     96,
     "IPC_API_OBJ/set_com_parameter/COM GPIO set : a8 (ahdc = 1)\n",
     1},
    {"rs232, even parity",
     1,
     0,
     {0, 1, 0, 0, 0},
     14,
     3,
     0,
     2,
     0x11,
     0x1B,
     48,
     "IPC_API_OBJ/set_com_parameter/COM GPIO set : 11 (ahdc = 0)\n",
     0},
    {"rs422 with termination, odd parity, 2 stop bits",
     1,
     1,
     {0, 0, 0, 1, 0},
     17,
     2,
     1,
     1,
     0x42,
     0x0E,
     8,
     "IPC_API_OBJ/set_com_parameter/COM GPIO set : 42 (ahdc = 0)\n",
     0},
    {"5 data bits, 1 stop bit, no parity",
     1,
     0,
     {0, 0, 0, 0, 0},
     21,
     0,
     0,
     0,
     0x01,
     0x00,
     1,
     "IPC_API_OBJ/set_com_parameter/COM GPIO set : 1 (ahdc = 0)\n",
     0},
    {"space parity",
     1,
     0,
     {0, 0, 0, 0, 0},
     0,
     3,
     0,
     4,
     0x01,
     0x3B,
     18432,
     "IPC_API_OBJ/set_com_parameter/COM GPIO set : 1 (ahdc = 0)\n",
     0},
};

// After the five prefix bytes the mode sits at payload offset 5, the mode bits at 8 to 12 and the
// line codes at 13 to 16. The bytes at 6 and 7 carry 0xEE so that a get returning 0 there shows
// they were not stored.
std::vector<uint8_t> set_request(const LineCase& c) {
    return prefix(1, c.channel,
                  {c.mode, 0xEE, 0xEE, c.bits[0], c.bits[1], c.bits[2], c.bits[3], c.bits[4],
                   c.baud_code, c.word_length, c.stop_bits, c.parity});
}

} // namespace

TEST_F(ComTest, SettingsReadAtDiscovery) {
    // An ASSERT inside the helper returns only from the helper, so this wrapper is what ends the
    // test when discovery fails.
    ASSERT_NO_FATAL_FAILURE(start_and_discover());
    Answer a = run(IPC_CMD_GET_COM_PARAMETER, prefix(1, 2));
    EXPECT_EQ(a.header.result, 1);
    EXPECT_EQ(a.header.data_len, kComParameterReplySize);
    // RS-422, carrier sense and termination bits, 38400 baud, 8 data bits, 1 stop, even.
    EXPECT_EQ(a.payload, (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 1, 0, 15, 3, 0, 2}));
    // The card description gives channel 1 no register values, so this is the state the simulated
    // UART comes up in: RS-232, baud code 12 (9600), 8 data bits, no parity.
    a = run(IPC_CMD_GET_COM_PARAMETER, prefix(1, 1));
    EXPECT_EQ(a.payload, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 12, 3, 0, 0}));
}

TEST_F(ComTest, SetWritesLineAndInterfaceRegistersAndKeepsThem) {
    ASSERT_NO_FATAL_FAILURE(start_and_discover());
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.name);
        Answer a = run(IPC_CMD_SET_COM_PARAMETER, set_request(c));
        EXPECT_EQ(a.header.result, 1);
        EXPECT_EQ(a.header.data_len, 0u);
        char ui[80];
        std::snprintf(ui, sizeof ui, "UI : dsubt:%d , 422t = %x , 485t = %x\n", c.mode, c.bits[3],
                      c.bits[4]);
        EXPECT_EQ(a.console, std::string(ui) + c.gpio_line);
        const UartRegisters u = uart(c.channel);
        EXPECT_EQ(u.interface_reg, c.interface_register);
        EXPECT_EQ(u.lcr, c.line_control);
        EXPECT_EQ(u.divisor, c.divisor);

        // The get must return the direction control bit as applied, not as requested, which is why
        // the row holds it separately from bits[0].
        Answer got = run(IPC_CMD_GET_COM_PARAMETER, prefix(1, c.channel));
        EXPECT_EQ(got.payload, (std::vector<uint8_t>{c.mode, 0, 0, c.stored_ahdc, c.bits[1],
                                                     c.bits[2], c.bits[3], c.bits[4], c.baud_code,
                                                     c.word_length, c.stop_bits, c.parity}));
    }
}

// A value outside what the command defines would spill into the register's other fields
// (a word length of 0xFF opens the divisor latch and sends a break): the request is refused
// before the card is touched.
TEST_F(ComTest, SetRefusesValuesOutsideTheirFields) {
    ASSERT_NO_FATAL_FAILURE(start_and_discover());
    Answer before = run(IPC_CMD_GET_COM_PARAMETER, prefix(1, 1));
    const UartRegisters was = uart(1);
    // Each field is tried with the first value past its range and with 0xFF. The offsets count
    // from the start of the payload, prefix included, and must move along with the layout in
    // set_request.
    struct Field {
        const char* name;
        size_t at; // payload offset
        uint8_t first_bad;
    } fields[] = {
        {"interface mode", 5, 3}, {"mode bit 3", 8, 2},   {"mode bit 4", 9, 2},
        {"mode bit 5", 10, 2},    {"mode bit 6", 11, 2},  {"mode bit 7", 12, 2},
        {"baud code", 13, 22},    {"word length", 14, 4}, {"stop bits", 15, 2},
        {"parity", 16, 5},
    };
    uint64_t requests = ctl_->counters().total;
    for (const Field& f : fields)
        for (uint8_t bad : {f.first_bad, static_cast<uint8_t>(0xFF)}) {
            SCOPED_TRACE(testing::Message() << f.name << " " << int(bad));
            // Starts from a row that is valid for channel 1, so the one overwritten byte is the
            // sole reason for a refusal.
            std::vector<uint8_t> request = set_request(kLineCases[2]);
            request[f.at] = bad;
            Answer a = run(IPC_CMD_SET_COM_PARAMETER, request);
            EXPECT_EQ(a.header.result, 0);
            EXPECT_EQ(a.header.error_code, IPC_ERR_PARAMETER);
            EXPECT_EQ(a.header.data_len, 0u);
            EXPECT_EQ(a.console, "");
        }
    // Compared before uart() runs again, so that whatever its own register access adds cannot blur
    // the count.
    EXPECT_EQ(ctl_->counters().total, requests) << "no register was touched";
    EXPECT_EQ(uart(1).lcr, was.lcr);
    EXPECT_EQ(uart(1).interface_reg, was.interface_reg);
    EXPECT_EQ(run(IPC_CMD_GET_COM_PARAMETER, prefix(1, 1)).payload, before.payload);
    // The edges of every field are taken.
    Answer a = run(IPC_CMD_SET_COM_PARAMETER, prefix(1, 1, {2, 0, 0, 1, 1, 1, 1, 1, 21, 3, 1, 4}));
    EXPECT_EQ(a.header.result, 1);
    // All fields at their maximum: 0x03 for 8 data bits, 0x04 for the second stop bit and 0x38 for
    // parity code 4 add up to 0x3F, which leaves the break and divisor latch bits clear.
    EXPECT_EQ(uart(1).lcr, 0x3F);
    EXPECT_EQ(uart(1).divisor, 1u);
}

TEST_F(ComTest, FailedRegisterWritesAreOnlyOnTheConsole) {
    ASSERT_NO_FATAL_FAILURE(start_and_discover());
    Answer before = run(IPC_CMD_GET_COM_PARAMETER, prefix(1, 1));
    // Makes the card's I/O writes fail while the lookups still succeed, so both the line settings
    // and the interface register step report a failure on the console.
    ASSERT_EQ(ctl_->fail_code(IOCTL_PCIEIO_IO_WRITE, ERROR_GEN_FAILURE), "");
    Answer a = run(IPC_CMD_SET_COM_PARAMETER, set_request(kLineCases[0]));
    EXPECT_EQ(a.header.result, 1) << "the reply reports the lookups alone";
    EXPECT_EQ(a.console, "IPC_API_OBJ/set_com_parameter/COM parameter set fail\n"
                         "UI : dsubt:2 , 422t = 0 , 485t = 1\n"
                         "IPC_API_OBJ/set_com_parameter/COM GPIO set : 8c (ahdc = 1)\n"
                         "IPC_API_OBJ/set_com_parameter/COM GPIO set fail\n");
    ASSERT_EQ(ctl_->clear_faults(), "");
    // The settings a get reports must still be the old ones: a set whose writes failed may not
    // leave its values in the channel's record.
    EXPECT_EQ(run(IPC_CMD_GET_COM_PARAMETER, prefix(1, 1)).payload, before.payload);
    EXPECT_EQ(uart(1).interface_reg, 0x01);
}

// A mode set through the port's own driver is what the service reads back after a rescan,
// and a mode the service sets is what the driver reports.
TEST_F(ComTest, ServiceAndPortDriverShareTheInterfaceMode) {
    ASSERT_NO_FATAL_FAILURE(start_and_discover());
    run(IPC_CMD_SET_COM_PARAMETER, set_request(kLineCases[0]));
    HANDLE port = CreateFileW(TEXT("\\\\.\\COM3"), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    simsys::Reply mode = simsys::call(port, 0x9C403004, {}, 1);
    ASSERT_TRUE(mode.ok);
    // The driver returns the whole interface register, so the service's RS-485 row shows up as
    // 0x8C, direction control bit included.
    EXPECT_EQ(mode.out[0], 0x8C);
    ASSERT_TRUE(simsys::call(port, 0x9C403008, {0x52}, 0).ok);
    CloseHandle(port);

    CaptureStdout();
    // Dropping the card list and discovering again rebuilds the channel records, so the next get
    // shows what the card holds and not what the earlier set left in the old record.
    release_card_list();
    ASSERT_EQ(Get_Multiple_Card_info(), 0);
    GetCapturedStdout();
    // 0x52 reads back as mode 1 with mode bits 4 and 6. The line codes 12, 3, 0, 0 are still those
    // of the service's set, as the driver call changed only the interface register.
    EXPECT_EQ(run(IPC_CMD_GET_COM_PARAMETER, prefix(1, 1)).payload,
              (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 1, 0, 12, 3, 0, 0}));
}

TEST_F(ComTest, ComNumberFromDiscovery) {
    ASSERT_NO_FATAL_FAILURE(start_and_discover());
    Answer a = run(IPC_CMD_GET_COM_NUMBER, prefix(1, 1));
    EXPECT_EQ(a.header.result, 1);
    EXPECT_EQ(a.payload, std::vector<uint8_t>{3});
    EXPECT_EQ(run(IPC_CMD_GET_COM_NUMBER, prefix(1, 2)).payload, std::vector<uint8_t>{4});
}

// Every command but the idle status looks up driver, card and serial channel first; a
// failed lookup replies its status with the command's reply length and touches nothing.
TEST_F(ComTest, LookupsFailWithTheirStatus) {
    ASSERT_NO_FATAL_FAILURE(start_and_discover());
    // The trailing bytes are valid for their command (twelve ones lie within every field's range),
    // so only the lookup can cause the failure. data_len is the length of a normal reply, which a
    // failed one keeps, filled with zeros.
    struct Command {
        uint8_t cmd;
        std::vector<uint8_t> rest;
        uint32_t data_len;
    } commands[] = {
        {IPC_CMD_SET_COM_PARAMETER, std::vector<uint8_t>(12, 1), 0},
        {IPC_CMD_GET_COM_PARAMETER, {}, 12},
        {IPC_CMD_SET_COM_NUMBER, {3, 9}, 0},
        {IPC_CMD_GET_COM_NUMBER, {}, 1},
    };
    // The card index travels as four bytes and the channel as one, so -1 arrives as 0xFF. Index
    // 256 has a zero low byte and must be refused as a parameter, not cut down to card 0. Channel
    // 3 exists but is digital I/O, hence a parameter error and not "not found".
    struct Lookup {
        const char* name;
        int card, channel;
        uint8_t status;
    } lookups[] = {
        {"card index above 255", 256, 1, IPC_ERR_PARAMETER},
        {"no such card", 2, 1, IPC_ERR_CARD_NOT_FOUND},
        {"no such channel", 1, 9, IPC_ERR_CHANNEL_NOT_FOUND},
        {"negative channel number", 1, -1, IPC_ERR_CHANNEL_NOT_FOUND},
        {"not a serial channel", 1, 3, IPC_ERR_PARAMETER},
    };
    uint64_t requests = ctl_->counters().total;
    for (const Command& c : commands)
        for (const Lookup& l : lookups) {
            SCOPED_TRACE(testing::Message() << "cmd " << int(c.cmd) << ": " << l.name);
            Answer a = run(c.cmd, prefix(l.card, l.channel, c.rest));
            EXPECT_EQ(a.header.result, 0);
            EXPECT_EQ(a.header.error_code, l.status);
            EXPECT_EQ(a.header.data_len, c.data_len);
            EXPECT_EQ(a.payload, std::vector<uint8_t>(c.data_len, 0));
        }
    EXPECT_EQ(ctl_->counters().total, requests) << "no register was touched";
    // Still the RS-232 value from power-up; a set of twelve ones that got through would have
    // selected RS-422.
    EXPECT_EQ(uart(1).interface_reg, 0x01);

    // Without a driver object.
    DRIVER_OBJ* drv = ctrl_->driver_obj;
    // The pointer is only set aside: TearDown destroys whatever ctrl_->driver_obj holds, so it has
    // to be put back below. The loop uses EXPECT and not ASSERT, so a failed check cannot skip
    // that.
    ctrl_->driver_obj = nullptr;
    for (const Command& c : commands) {
        Answer a = run(c.cmd, prefix(1, 1, c.rest));
        EXPECT_EQ(a.header.result, 0);
        EXPECT_EQ(a.header.error_code, IPC_ERR_DRIVER_NOT_READY);
    }
    ctrl_->driver_obj = drv;
}
