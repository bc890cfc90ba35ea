// Renumbering a serial channel's COM port through set_com_number, in every store Windows
// keeps the name in, and the COM name database's usage as the idle status reports it.
#include "com_fixture.h"
#ifndef _WIN32
#include "platform/src/devices/device_tree.h"
#endif

#include <fstream>

using namespace comtest;

namespace {

using Text = std::basic_string<WCHAR>;

constexpr WCHAR kDevice[] = TEXT("RARUZOVA_ENUM\\RARUZOVA_COM\\5&00000001&0&PORT0001");
constexpr WCHAR kDeviceKey[] =
    TEXT("SYSTEM\\CurrentControlSet\\Enum\\RARUZOVA_ENUM\\RARUZOVA_COM\\5&00000001&0&PORT0001");

Text reg_text(const Text& path, const WCHAR* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return TEXT("<no key>");
    WCHAR text[256] = {};
    DWORD type = 0, size = sizeof text - sizeof(WCHAR);
    LSTATUS r = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS ? Text(text) : TEXT("<no value>");
}

void set_reg_text(const Text& path, const WCHAR* value, const Text& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

Text dos_target(const Text& name) {
    WCHAR buf[512] = {};
    return QueryDosDeviceW(name.c_str(), buf, 512) ? Text(buf) : TEXT("<none>");
}

// Wine has no COM name database: its msports calls are unimplemented stubs that end the
// calling process (docs/wine-deviations.md). A renumbering and the idle status start with the
// database, so those cases are skipped there; elsewhere the database's part of the stores
// goes unread under Wine.
#define SKIP_UNDER_WINE_WITHOUT_COMDB()                                                            \
    if (testsupport::under_wine())                                                                 \
    GTEST_SKIP() << "Wine: the COM name database's functions are not implemented "                 \
                    "(docs/wine-deviations.md)"

std::vector<uint32_t> claimed() {
    if (testsupport::under_wine())
        return {};
    BYTE usage[256] = {};
    HCOMDB db = nullptr;
    EXPECT_EQ(ComDBOpen(&db), ERROR_SUCCESS);
    EXPECT_EQ(ComDBGetCurrentPortUsage(db, usage, 256, CDB_REPORT_BYTES, nullptr), ERROR_SUCCESS);
    ComDBClose(db);
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < 256; ++i)
        if (usage[i])
            out.push_back(i + 1);
    return out;
}

void claim(uint32_t number) {
    HCOMDB db = nullptr;
    ASSERT_EQ(ComDBOpen(&db), ERROR_SUCCESS);
    ASSERT_EQ(ComDBClaimPort(db, number, FALSE, nullptr), ERROR_SUCCESS);
    ComDBClose(db);
}

// Every place that names the first port, as one value to compare.
struct Stores {
    std::vector<uint32_t> claimed;
    Text dos_com3, dos_new, serial_map, friendly_name, port_name;
    bool operator==(const Stores&) const = default;
};

Stores stores(const Text& new_name) {
    return {claimed(),
            dos_target(TEXT("COM3")),
            dos_target(new_name),
            reg_text(TEXT("HARDWARE\\DEVICEMAP\\SERIALCOMM"), TEXT("\\Device\\KRVSerial0")),
            reg_text(kDeviceKey, TEXT("FriendlyName")),
            reg_text(Text(kDeviceKey) + TEXT("\\Device Parameters"), TEXT("PortName"))};
}

std::string utf8(const Text& s) {
    return std::string(s.begin(), s.end());
}

void PrintTo(const Stores& s, std::ostream* os) {
    *os << "{claimed";
    for (uint32_t n : s.claimed)
        *os << " " << n;
    *os << ", COM3 -> " << utf8(s.dos_com3) << ", new -> " << utf8(s.dos_new) << ", map "
        << utf8(s.serial_map) << ", friendly " << utf8(s.friendly_name) << ", port "
        << utf8(s.port_name) << "}";
}

std::vector<uint8_t> renumber(int old_number, int new_number) {
    return prefix(1, 1, {static_cast<uint8_t>(old_number), static_cast<uint8_t>(new_number)});
}

} // namespace

// Holds COM3 open, says so by the file args[0], and ends (closing it) once the file args[1]
// exists; exit code 0 when it held the port and was let go.
TEST_CHILD(hold_port) {
    HANDLE h = CreateFileW(TEXT("\\\\.\\COM3"), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    std::ofstream(args.at(0)) << "held";
    bool released =
        testsupport::wait_until([&] { return std::ifstream(args.at(1)).good(); }, 20000);
    CloseHandle(h);
    return released ? 0 : 1;
}

TEST_F(ComTest, RenameMovesEveryStore) {
    SKIP_UNDER_WINE_WITHOUT_COMDB();
    ASSERT_NO_FATAL_FAILURE(start_and_discover());
#ifndef _WIN32
    DWORD restarts = winsim::device_restart_count(kDevice);
#endif
    Answer a = run(IPC_CMD_SET_COM_NUMBER, renumber(3, 127));
    EXPECT_EQ(a.header.result, 1);
    EXPECT_EQ(a.header.data_len, 0u);
    EXPECT_EQ(a.console, "IPC_API_OBJ/set_com_number/old_com_index = 3 , new_com_index = 127\n"
                         "Set COM:3 to COM:127 success\n");
    Stores after = stores(TEXT("COM127"));
    EXPECT_EQ(after, (Stores{{4, 127},
                             TEXT("<none>"),
                             TEXT("\\Device\\KRVSerial0"),
                             TEXT("COM127"),
                             TEXT("KARVO I/O COM Port (COM127)"),
                             TEXT("COM127")}));
#ifndef _WIN32
    // The stand-in counts the restarts a property change asks of a device; Windows keeps no
    // such count a program could read.
    EXPECT_EQ(winsim::device_restart_count(kDevice), restarts + 1);
#endif
    EXPECT_EQ(run(IPC_CMD_GET_COM_NUMBER, prefix(1, 1)).payload, std::vector<uint8_t>{127});

    // The new name leads to the same port, and a rescan finds the new number.
    HANDLE port =
        CreateFileW(TEXT("\\\\.\\COM127"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(port);
    CaptureStdout();
    release_card_list();
    Get_Multiple_Card_info();
    GetCapturedStdout();
    EXPECT_EQ(run(IPC_CMD_GET_COM_NUMBER, prefix(1, 1)).payload, std::vector<uint8_t>{127});
}

TEST_F(ComTest, RenameToClaimedNumberChangesNothing) {
    SKIP_UNDER_WINE_WITHOUT_COMDB();
    ASSERT_NO_FATAL_FAILURE(start_and_discover());
    claim(9);
    Stores before = stores(TEXT("COM9"));
    Answer a = run(IPC_CMD_SET_COM_NUMBER, renumber(3, 9));
    EXPECT_EQ(a.header.result, 1) << "the reply reports the lookups alone";
    EXPECT_EQ(a.console,
              "IPC_API_OBJ/set_com_number/old_com_index = 3 , new_com_index = 9\n"
              "#ERROR : Port has been previously claimed and user doesn't want to override\n"
              "#ERROR : step 2 fail\n"
              "#DEBUG : Handle failed block.\n"
              "Set COM:3 to COM:9 fail:-3\n");
    EXPECT_EQ(stores(TEXT("COM9")), before);
    EXPECT_EQ(run(IPC_CMD_GET_COM_NUMBER, prefix(1, 1)).payload, std::vector<uint8_t>{3});
}

TEST_F(ComTest, RenameOfPortHeldOpenElsewhereChangesNothing) {
    SKIP_UNDER_WINE_WITHOUT_COMDB();
    ASSERT_NO_FATAL_FAILURE(start_and_discover());
    const std::string held = root_ + "/held", release = root_ + "/release";
    auto holder = testsupport::spawn_child("hold_port", {held, release});
    ASSERT_TRUE(testsupport::wait_until([&] { return std::ifstream(held).good(); }, 20000));
    Stores before = stores(TEXT("COM8"));
    Answer a = run(IPC_CMD_SET_COM_NUMBER, renumber(3, 8));
    std::ofstream(release) << "go";
    EXPECT_EQ(testsupport::wait_child(holder), 0);
    EXPECT_EQ(a.console, "IPC_API_OBJ/set_com_number/old_com_index = 3 , new_com_index = 8\n"
                         "#ERROR : handle is invalid, the com port is open, warn the user (5)\n"
                         "#ERROR : step 2 fail\n"
                         "#DEBUG : Handle failed block.\n"
                         "Set COM:3 to COM:8 fail:-4\n");
    EXPECT_EQ(stores(TEXT("COM8")), before);
}

// The port's device no longer carries the name the rename looks for: the database and the
// device map are put back, the DOS name stays moved.
TEST_F(ComTest, RenameWithoutItsDeviceRollsBack) {
    SKIP_UNDER_WINE_WITHOUT_COMDB();
    ASSERT_NO_FATAL_FAILURE(start_and_discover());
    set_reg_text(kDeviceKey, TEXT("FriendlyName"), TEXT("Renamed elsewhere (COM3)"));
    Answer a = run(IPC_CMD_SET_COM_NUMBER, renumber(3, 8));
    EXPECT_EQ(a.console, "IPC_API_OBJ/set_com_number/old_com_index = 3 , new_com_index = 8\n"
                         "#ERROR : nothing match\n"
                         "#ERROR : step 3 fail\n"
                         "#DEBUG : Handle failed block.\n"
                         "#DEBUG : Release new port number in COM DB back.\n"
                         "#DEBUG : Claim old port number in COM DB back.\n"
                         "DEBUG : set the \\HARDWARE\\DEVICEMAP\\SERIALCOMM field back.\n"
                         "Set COM:3 to COM:8 fail:-12\n");
    EXPECT_EQ(stores(TEXT("COM8")), (Stores{{3, 4},
                                            TEXT("<none>"),
                                            TEXT("\\Device\\KRVSerial0"),
                                            TEXT("COM3"),
                                            TEXT("Renamed elsewhere (COM3)"),
                                            TEXT("COM3")}));
    EXPECT_EQ(run(IPC_CMD_GET_COM_NUMBER, prefix(1, 1)).payload, std::vector<uint8_t>{3});
}

// Numbers arrive as signed bytes; only 1 to 127 are renumbered, and only the addressed
// channel's own port (COM3 of channel 1; COM4 is channel 2's, COM20 no port of the cards):
// nothing is touched for the others.
TEST_F(ComTest, RenameRefusesNumbersOutsideTheDatabaseAndPortsOfOthers) {
    ASSERT_NO_FATAL_FAILURE(start_and_discover());
    Stores before = stores(TEXT("COM8"));
    Stores before_com4 = stores(TEXT("COM4"));
    struct Case {
        int old_number, new_number;
    } cases[] = {{3, 0},       {3, -1}, {3, -128}, {0, 8}, {-3, 8},
                 {-128, -128}, {4, 8},  {20, 8},   {4, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.old_number << " -> " << c.new_number);
        Answer a = run(IPC_CMD_SET_COM_NUMBER, renumber(c.old_number, c.new_number));
        EXPECT_EQ(a.header.result, 0);
        EXPECT_EQ(a.header.error_code, IPC_ERR_PARAMETER);
        char expected[200];
        std::snprintf(expected, sizeof expected,
                      "IPC_API_OBJ/set_com_number/old_com_index = %d , new_com_index = %d\n"
                      "Set COM:%d to COM:%d fail:-209\n",
                      c.old_number, c.new_number, c.old_number, c.new_number);
        EXPECT_EQ(a.console, expected);
        EXPECT_EQ(stores(TEXT("COM8")), before);
        EXPECT_EQ(stores(TEXT("COM4")), before_com4);
        EXPECT_EQ(run(IPC_CMD_GET_COM_NUMBER, prefix(1, 1)).payload, std::vector<uint8_t>{3});
        EXPECT_EQ(run(IPC_CMD_GET_COM_NUMBER, prefix(1, 2)).payload, std::vector<uint8_t>{4});
    }
    EXPECT_EQ(rename_com_port(128, 3), PARAMETER_ERROR);
    EXPECT_EQ(rename_com_port(8, 0), PARAMETER_ERROR);
    EXPECT_EQ(stores(TEXT("COM8")), before);
}

TEST_F(ComTest, IdleStatusIsTheDatabaseUsage) {
    SKIP_UNDER_WINE_WITHOUT_COMDB();
    ASSERT_NO_FATAL_FAILURE(start_and_discover());
    claim(200);
    Answer a = run(IPC_CMD_GET_COM_PORT_IDLE_STATUS, {});
    EXPECT_EQ(a.header.result, 1);
    EXPECT_EQ(a.bytes, 268u);
    std::vector<uint8_t> expected(256, 0);
    expected[2] = expected[3] = expected[199] = 1; // COM3, COM4, COM200
    EXPECT_EQ(a.payload, expected);
    EXPECT_EQ(a.console, "");

    // No driver, card or channel is needed.
    DRIVER_OBJ* drv = ctrl_->driver_obj;
    ctrl_->driver_obj = nullptr;
    EXPECT_EQ(run(IPC_CMD_GET_COM_PORT_IDLE_STATUS, {}).payload, expected);
    ctrl_->driver_obj = drv;
}
