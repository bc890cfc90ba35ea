// The card's COM ports as Windows sees them while cardsim runs: the stores Plug and Play
// fills for them, and the serial port driver behind their DOS device names.
#include "cardsim_fixture.h"
#include "platform/src/devices/device_tree.h"
#include "platform/src/kdriver/serial_port.h"

#include <algorithm>

using namespace simsys;
using testsupport::wait_until;

namespace {

constexpr char16_t kEnumId[] = u"RARUZOVA_ENUM\\RARUZOVA_COM\\";

// Two ports: channel 1 with RS-422, RS-485, carrier sense and RS-485 termination, channel 2
// RS-232 only.
constexpr char kTwoPortCard[] = R"({
  "dib": { "id0": "0x4B", "id1": "0x01", "info": "PCIE-IO 2S" },
  "channels": [
    { "type": "uart", "number": 1, "io_base": "0x00", "clock_hz": 14745600,
      "interfaces": ["rs422", "rs485"], "option_bits": "0x90" },
    { "type": "uart", "number": 2, "io_base": "0x10", "clock_hz": 14745600,
      "interfaces": ["rs232"] }
  ]
})";

std::vector<uint8_t> port_usage() {
    std::vector<uint8_t> usage(256, 0xEE);
    HCOMDB db = nullptr;
    EXPECT_EQ(ComDBOpen(&db), ERROR_SUCCESS);
    EXPECT_EQ(ComDBGetCurrentPortUsage(db, usage.data(), 256, CDB_REPORT_BYTES, nullptr),
              ERROR_SUCCESS);
    ComDBClose(db);
    return usage;
}

std::vector<uint32_t> claimed(const std::vector<uint8_t>& usage) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < usage.size(); ++i)
        if (usage[i])
            out.push_back(i + 1);
    return out;
}

// The targets of a DOS device name, most recent first; empty when it is not defined.
std::vector<std::u16string> dos_targets(const std::u16string& name) {
    char16_t buf[1024];
    DWORD n = QueryDosDeviceW(name.c_str(), buf, 1024);
    std::vector<std::u16string> out;
    for (DWORD i = 0; i < n && buf[i];) {
        out.emplace_back(buf + i);
        i += static_cast<DWORD>(out.back().size()) + 1;
    }
    return out;
}

HANDLE open_port(const std::u16string& name) {
    return CreateFileW((u"\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// The error of an open that fails, 0 when it succeeds (the handle is closed again).
DWORD open_error(const std::u16string& name) {
    HANDLE h = open_port(name);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    CloseHandle(h);
    return 0;
}

Reply port_request(HANDLE h, DWORD code, std::vector<uint8_t> in, DWORD out_size) {
    return call(h, code, std::move(in), out_size);
}

} // namespace

// Holds COM3 open until the parent kills it; tells it so by a file.
TEST_CHILD(hold_com3) {
    HANDLE h = open_port(u"COM3");
    if (h == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    std::ofstream(args.at(0)) << "held";
    for (;;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_CHILD(open_com3) {
    return static_cast<int>(open_error(u"COM3"));
}

// The present devices of the port enumerator (the card's other devices are present too).
size_t ports_present() {
    size_t n = 0;
    for (const std::u16string& id : winsim::present_devices())
        n += id.compare(0, std::u16string(kEnumId).size(), kEnumId) == 0;
    return n;
}

class CardsimPortsTest : public CardsimTest {};

// The default description's multi-I/O card follows the I/O card: COM7 and COM8 are its
// serial ports (its devices are checked with the multi-I/O card).
TEST_F(CardsimPortsTest, StartClaimsNumbersNamesDevicesAndMarksThemPresent) {
    start();
    EXPECT_EQ(claimed(port_usage()), (std::vector<uint32_t>{3, 4, 5, 6, 7, 8}));
    for (uint32_t k = 0; k < 4; ++k) {
        std::u16string com = u"COM" + std::u16string(1, char16_t(u'3' + k));
        std::u16string target = u"\\Device\\KRVSerial" + std::u16string(1, char16_t(u'0' + k));
        EXPECT_EQ(dos_targets(com), std::vector<std::u16string>{target});
        std::u16string id = kEnumId + std::u16string(u"5&00000001&0&PORT000") +
                            std::u16string(1, char16_t(u'1' + k));
        EXPECT_TRUE(winsim::device_present(id)) << k;
    }
    EXPECT_EQ(ports_present(), 4u);

    // Stopped: the devices are gone, what Windows keeps stays.
    ASSERT_EQ(stop(), 0);
    EXPECT_TRUE(winsim::present_devices().empty());
    EXPECT_EQ(claimed(port_usage()), (std::vector<uint32_t>{3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(dos_targets(u"COM3"), std::vector<std::u16string>{u"\\Device\\KRVSerial0"});

    // Started again: the ports keep their numbers and names, nothing is doubled.
    start();
    EXPECT_EQ(claimed(port_usage()), (std::vector<uint32_t>{3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(dos_targets(u"COM6"), std::vector<std::u16string>{u"\\Device\\KRVSerial3"});
    EXPECT_EQ(ports_present(), 4u);
}

TEST_F(CardsimPortsTest, NewPortsSkipNumbersTheDatabaseGaveOut) {
    HCOMDB db = nullptr;
    ASSERT_EQ(ComDBOpen(&db), ERROR_SUCCESS);
    ASSERT_EQ(ComDBClaimPort(db, 4, FALSE, nullptr), ERROR_SUCCESS); // a modem
    ComDBClose(db);
    start();
    EXPECT_EQ(claimed(port_usage()), (std::vector<uint32_t>{3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(dos_targets(u"COM4").empty());
    EXPECT_EQ(dos_targets(u"COM5"), std::vector<std::u16string>{u"\\Device\\KRVSerial1"});
    EXPECT_NE(output().find("card 1 channel 4 is COM7"), std::string::npos) << output();
}

TEST_F(CardsimPortsTest, PortIsExclusiveAcrossProcessesUntilItsHolderEnds) {
    start();
    HANDLE h = open_port(u"COM3");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(open_error(u"COM3"), DWORD{ERROR_ACCESS_DENIED});
    EXPECT_EQ(testsupport::wait_child(testsupport::spawn_child("open_com3")),
              int{ERROR_ACCESS_DENIED});
    EXPECT_EQ(open_error(u"COM4"), 0u) << "another port is not held";
    CloseHandle(h);
    EXPECT_EQ(testsupport::wait_child(testsupport::spawn_child("open_com3")), 0);

    // A holder that dies without closing leaves the port free.
    std::string flag = root_ + "/held";
    pid_t holder = testsupport::spawn_child("hold_com3", {flag});
    ASSERT_TRUE(wait_until([&] { return std::ifstream(flag).good(); }, 20000));
    EXPECT_EQ(open_error(u"COM3"), DWORD{ERROR_ACCESS_DENIED});
    kill(holder, SIGKILL);
    testsupport::wait_child(holder);
    EXPECT_EQ(open_error(u"COM3"), 0u);
}

TEST_F(CardsimPortsTest, ControlInterfaceHoldsPortInUse) {
    start();
    std::unique_ptr<sim::PortHold> hold;
    ASSERT_EQ(ctl_->hold_port("COM4", &hold), "");
    EXPECT_EQ(open_error(u"COM4"), DWORD{ERROR_ACCESS_DENIED});
    std::unique_ptr<sim::PortHold> second;
    EXPECT_NE(ctl_->hold_port("COM4", &second), "");
    hold.reset();
    EXPECT_EQ(open_error(u"COM4"), 0u);

    // The command line holds it from its own process until it is told to let go.
    pid_t cli = fork();
    if (cli == 0) {
        int fd = ::open((root_ + "/hold.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(CARDSIM_PATH, CARDSIM_PATH, "ctl", "--root", root_.c_str(), "hold-port", "COM5",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Waited for by its own line: probing with opens of the port could take it first.
    ASSERT_TRUE(wait_until(
        [&] {
            std::ifstream out(root_ + "/hold.out");
            std::string line;
            return std::getline(out, line) && line == "holding COM5";
        },
        20000));
    EXPECT_EQ(open_error(u"COM5"), DWORD{ERROR_ACCESS_DENIED});
    kill(cli, SIGTERM);
    EXPECT_EQ(testsupport::wait_child(cli), 0);
    EXPECT_EQ(open_error(u"COM5"), 0u);
}

TEST_F(CardsimPortsTest, OpensFailAsWithTheDriverAbsent) {
    EXPECT_EQ(open_error(u"COM3"), DWORD{ERROR_FILE_NOT_FOUND}) << "no daemon has named it";
    start();
    EXPECT_EQ(open_error(u"COM9"), DWORD{ERROR_FILE_NOT_FOUND});
    ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"COM40", u"\\Device\\KRVSerial7"));
    EXPECT_EQ(open_error(u"COM40"), DWORD{ERROR_FILE_NOT_FOUND}) << "no such port on the cards";
    HANDLE h = open_port(u"COM3");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(stop(), 0);
    Reply r = port_request(h, winsim::kIoctlSerialGetInterfaceMode, {}, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, DWORD{ERROR_DEVICE_NOT_CONNECTED});
    CloseHandle(h);
    EXPECT_EQ(open_error(u"COM3"), DWORD{ERROR_FILE_NOT_FOUND});
}

// Requests on a port of the two-port card: the interface mode is the UART's interface
// register at 0x0E, seen the same through the driver and through card I/O space.
TEST_F(CardsimPortsTest, InterfaceRequestsShareTheUartInterfaceRegister) {
    start({write_file("two.json", kTwoPortCard)});
    struct Case {
        const char16_t* port;
        uint32_t io_base;
        uint8_t caps;
        uint8_t set;       // through the driver
        uint8_t register_; // what the register then holds
    } cases[] = {
        // RS-485 with direction control, carrier sense, termination and bit 0x20.
        {u"COM3", 0x00, 0x96, 0xBC, 0xBC},
        {u"COM3", 0x00, 0x96, 0x42, 0x42},
        // A transceiver that is not fitted is not wired; the mode bits stay.
        {u"COM3", 0x00, 0x96, 0x51, 0x50},
        {u"COM4", 0x10, 0x01, 0x01, 0x01},
        {u"COM4", 0x10, 0x01, 0x0C, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "set 0x" << std::hex << int(c.set));
        HANDLE h = open_port(c.port);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        Reply caps = port_request(h, winsim::kIoctlSerialGetCaps, {}, 1);
        ASSERT_TRUE(caps.ok) << caps.error;
        EXPECT_EQ(caps.returned, 1u);
        EXPECT_EQ(caps.out[0], c.caps);
        Reply set = port_request(h, winsim::kIoctlSerialSetInterfaceMode, {c.set}, 0);
        ASSERT_TRUE(set.ok) << set.error;
        EXPECT_EQ(io_read8(1, c.io_base + 0x0E), c.register_);
        Reply get = port_request(h, winsim::kIoctlSerialGetInterfaceMode, {}, 4);
        ASSERT_TRUE(get.ok) << get.error;
        EXPECT_EQ(get.returned, 1u);
        EXPECT_EQ(get.out[0], c.register_);
        CloseHandle(h);
    }

    // And the other way round: a register write shows in the driver's mode.
    io_write8(1, 0x0E, 0x12);
    HANDLE h = open_port(u"COM3");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Reply get = port_request(h, winsim::kIoctlSerialGetInterfaceMode, {}, 1);
    EXPECT_EQ(get.out[0], 0x12);

    // Requests the driver does not know, and buffers too small for the reply.
    Reply unknown = port_request(h, 0x9C40300C, {}, 1);
    EXPECT_EQ(unknown.error, DWORD{ERROR_INVALID_FUNCTION});
    Reply no_out = port_request(h, winsim::kIoctlSerialGetCaps, {}, 0);
    EXPECT_EQ(no_out.error, DWORD{ERROR_INSUFFICIENT_BUFFER});
    Reply no_in = port_request(h, winsim::kIoctlSerialSetInterfaceMode, {}, 0);
    EXPECT_EQ(no_in.error, DWORD{ERROR_INSUFFICIENT_BUFFER});
    EXPECT_EQ(io_read8(1, 0x0E), 0x12) << "a refused set changes nothing";
    CloseHandle(h);
}
