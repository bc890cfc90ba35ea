// The daemon's life as the service sees it: the control device opens exactly while cardsim
// serves the machine root, and the device tree Plug and Play leaves in the registry.
#include "cardsim_fixture.h"

#include <filesystem>

namespace simsys {
namespace {

using DaemonTest = CardsimTest;

// Tries a real open and folds the outcome into one value, ERROR_SUCCESS or the open's own error,
// so tests can compare either. A handle that opens is closed at once and none is left behind.
DWORD open_error() {
    HANDLE h = open_driver();
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return ERROR_SUCCESS;
    }
    return GetLastError();
}

TEST_F(DaemonTest, DeviceOpensOnlyWhileTheDaemonServes) {
    EXPECT_EQ(open_error(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    start();
    EXPECT_EQ(open_error(), static_cast<DWORD>(ERROR_SUCCESS));

    // A handle the service holds across the stop must fail its request, not crash.
    HANDLE held = open_driver();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // stop() returns only after the daemon has been waited for, so the checks below need no
    // polling.
    EXPECT_EQ(stop(SIGTERM), 0) << output();
    EXPECT_EQ(open_error(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    Reply r = call(held, winsim::kIoctlGetCardCount, {}, 4);
    EXPECT_FALSE(r.ok);
    // The two ways of reaching a stopped daemon differ: a new open finds no device, while a handle
    // opened earlier reports that its device is no longer connected.
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    CloseHandle(held);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/cardsim.seg"));
}

TEST_F(DaemonTest, StopsByEverySignalAndByTheControlInterface) {
    // 0 stands for no signal and selects a stop through the control interface. The second pass
    // starts on the root the first one used, so each stop must leave it fit for a new start.
    for (int how : {SIGINT, 0}) {
        SCOPED_TRACE(how ? "SIGINT" : "control interface");
        start();
        if (how) {
            EXPECT_EQ(stop(how), 0) << output();
        } else {
            EXPECT_EQ(ctl_->stop(), "");
            EXPECT_EQ(testsupport::wait_child(pid_), 0) << output();
            // The fixture's stop() was not used here, so the child is already collected by hand.
            // Clearing pid_ keeps TearDown from signalling a process id that is no longer ours.
            pid_ = -1;
        }
        EXPECT_EQ(open_error(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
}

TEST_F(DaemonTest, AKilledDaemonIsSeenGoneAndCanBeReplaced) {
    start();
    HANDLE held = open_driver();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // wait_child reports death by a signal as 128 plus its number, so 137 here. SIGKILL cannot be
    // caught, which leaves the daemon no chance to tidy up its root.
    EXPECT_EQ(stop(SIGKILL), 128 + SIGKILL);
    // The segment is still there with its live marker set: only the daemon's death tells.
    EXPECT_TRUE(std::filesystem::exists(root_ + "/cardsim.seg"));
    EXPECT_EQ(open_error(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(call(held, winsim::kIoctlGetCardCount, {}, 4).error,
              static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    CloseHandle(held);

    // This start meets the dead daemon's leftover segment and must take the root over, not refuse
    // it as in use.
    start();
    Reply r = request(winsim::kIoctlGetCardCount, {}, 4);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(get32(r.out, 0), 1u);
}

TEST_F(DaemonTest, ASecondDaemonOnTheSameRootIsRefused) {
    start();
    // spawn() is used instead of start() because start() would overwrite pid_ and ctl_, which must
    // keep pointing at the first daemon for TearDown to end it.
    pid_t second = spawn({card_file("default.json")});
    EXPECT_EQ(testsupport::wait_child(second), 1);
    // Each spawn() redirects output() to its own file, so this reads the second daemon's message,
    // complete because that process has already exited.
    EXPECT_NE(output().find("another cardsim"), std::string::npos) << output();
    EXPECT_TRUE(request(winsim::kIoctlGetCardCount, {}, 4).ok);
}

TEST_F(DaemonTest, ABadDescriptionIsRefusedNamingTheField) {
    // A raw chain long enough to run into the flash controller's block at 0x1000.
    std::string long_chain = R"({"raw_chain": [)";
    // At four bytes a word the 1100 entries take 4400 bytes, which passes 0x1000 (4096). The first
    // entry alone goes without a leading comma, to keep the JSON valid.
    for (int i = 0; i < 1100; ++i)
        long_chain += i ? ", \"0x0\"" : "\"0x00000601\"";
    long_chain += R"(], "channels": [{"type": "config", "number": 0, "register_base": "0x1000"}]})";
    struct Case {
        std::string json;
        int exit_code;
        // The expected path counts positions in the array, not channel numbers: the last case
        // describes channel number 1 but is reported as channels[0].
        const char* field;
    } cases[] = {
        {long_chain, 1, "channels[0].register_base"},
        // Two register blocks on one address.
        {R"({"dib": {"id0": 1, "id1": 2},
             "channels": [{"type": "config", "number": 0, "register_base": "0x1000"},
                          {"type": "dio", "number": 1, "register_base": "0x1100",
                           "banks": [{"type": "di", "width": 8}]}]})",
         2, "channels[1].register_base"},
        {R"({"dib": {"id0": 1, "id1": 2}, "channels": [{"type": "dio", "number": 1,
             "register_base": "0x2000", "banks": [{"type": "di", "width": 7}]}]})",
         2, "channels[0].banks[0].width"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // Every case reuses bad.json, which works because the previous process has been waited for
        // before the file is rewritten.
        pid_t pid = spawn({write_file("bad.json", c.json)});
        EXPECT_EQ(testsupport::wait_child(pid), c.exit_code);
        EXPECT_NE(output().find(c.field), std::string::npos) << output();
        EXPECT_EQ(open_error(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        EXPECT_FALSE(std::filesystem::exists(root_ + "/cardsim.seg"));
    }
}

TEST_F(DaemonTest, DetachedDaemonServesAfterItsStarterReturns) {
    // This pid belongs to the starter, not to the serving daemon. pid_ stays -1, so TearDown will
    // not end the daemon and the test has to do so itself.
    pid_t starter = spawn({card_file("default.json")}, {"--detach"});
    EXPECT_EQ(testsupport::wait_child(starter), 0) << output();
    std::string error;
    // Attaching is tried once without polling, so the starter may return only when its daemon is
    // already serving.
    auto ctl = sim::Control::attach(root_, &error);
    ASSERT_NE(ctl, nullptr) << error;
    EXPECT_EQ(open_error(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(ctl->stop(), "");
    // The detached daemon is not this process's child and cannot be waited for, so its end is
    // observed by polling live().
    EXPECT_TRUE(testsupport::wait_until([&] { return !ctl->live(); }, 20000));
    EXPECT_EQ(open_error(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// `cardsim ctl ARGS` on the test's root: exit code and what it printed.
std::pair<int, std::string> run_ctl(const std::string& root, const std::vector<std::string>& args) {
    // Each call truncates the same file, so the returned text is that of the latest command only,
    // with standard output and error together.
    std::string out = root + "/ctl.out";
    std::vector<std::string> argv_s{CARDSIM_PATH, "ctl", "--root", root};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // The pointers refer into argv_s, which must stay unchanged until execv. The list ends
        // with a null pointer, as execv requires.
        std::vector<char*> argv;
        for (std::string& a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and buffered output copied
        // from the test process by fork.
        _exit(127);
    }
    int rc = testsupport::wait_child(pid);
    std::ifstream f(out);
    std::stringstream text;
    text << f.rdbuf();
    return {rc, text.str()};
}

TEST_F(DaemonTest, CommandLineFrontEnd) {
    start();
    auto [rc, text] = run_ctl(root_, {"list"});
    EXPECT_EQ(rc, 0);
    EXPECT_NE(text.find("card 1: default.json, 7 channels"), std::string::npos) << text;
    EXPECT_NE(text.find("channel 6 spi"), std::string::npos) << text;

    std::tie(rc, text) = run_ctl(root_, {"io-write", "1", "0x17", "0xA5"});
    EXPECT_EQ(rc, 0) << text;
    std::tie(rc, text) = run_ctl(root_, {"io-read", "1", "0x17"});
    EXPECT_EQ(text, "0x17: 0xA5\n");
    // The value written by the tool is read back through the driver's request too, so both routes
    // must reach the same card.
    EXPECT_EQ(io_read8(1, 0x17), 0xA5);

    // In turn: a card that was not started, an offset that is no number, a two-byte read from 255
    // that runs on to 256, and an unknown command.
    for (std::vector<std::string> bad : {std::vector<std::string>{"mem-read", "9", "0"},
                                         {"mem-read", "1", "x"},
                                         {"io-read", "1", "255", "2"},
                                         {"no-such-command"}}) {
        std::tie(rc, text) = run_ctl(root_, bad);
        EXPECT_EQ(rc, 1) << bad[0];
        EXPECT_NE(text.find("cardsim ctl: "), std::string::npos) << text;
    }

    std::tie(rc, text) = run_ctl(root_, {"stop"});
    EXPECT_EQ(rc, 0) << text;
    EXPECT_EQ(testsupport::wait_child(pid_), 0);
    pid_ = -1;
    std::tie(rc, text) = run_ctl(root_, {"list"});
    EXPECT_EQ(rc, 1);
}

// ---- Plug and Play ----

constexpr char16_t kEnum[] = u"SYSTEM\\CurrentControlSet\\Enum\\RARUZOVA_ENUM\\RARUZOVA_COM";

// Failures come back as marker texts, so a failed comparison shows whether the key or the value
// was missing.
std::u16string read_sz(HKEY key, const char16_t* sub, const char16_t* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(key, sub, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return u"<no key>";
    char16_t buf[512] = {};
    // The buffer starts zeroed and its last two bytes are withheld from the query, so text stored
    // without a terminator still ends properly.
    DWORD type = 0, size = sizeof buf - 2;
    LSTATUS r = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    return r == ERROR_SUCCESS && type == REG_SZ ? std::u16string(buf) : u"<no value>";
}

void write_sz(const std::u16string& sub, const char16_t* name, const std::u16string& text) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    // The size is in bytes and includes the terminating zero: "COM9" is passed as 10 bytes.
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * 2));
    RegCloseKey(k);
}

// The digits discovery takes from a text from position `from` on.
uint32_t digits_from(const std::u16string& s, size_t from) {
    // Other characters are skipped and do not end the number: "10)" gives 10, and "1 2" would give
    // 12.
    uint32_t n = 0;
    for (size_t i = from; i < s.size(); ++i)
        if (s[i] >= u'0' && s[i] <= u'9')
            n = n * 10 + (s[i] - u'0');
    return n;
}

// group counts from 0 and changes with the name prefix; location and com are the numbers parsed
// from the two texts.
struct Port {
    size_t group;
    uint32_t location;
    uint32_t com;
};

// The enumerator's key read as discovery reads it: groups of names with equal text
// before their last 8 characters, FriendlyName and LocationInformation by their prefixes.
std::vector<Port> scan_ports() {
    std::vector<Port> ports;
    HKEY e = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnum, 0, KEY_READ, &e) != ERROR_SUCCESS)
        return ports;
    std::u16string prefix;
    size_t group = 0;
    for (DWORD i = 0;; ++i) {
        char16_t name[129];
        // The call overwrites len with the length found, so it must be set again for each key.
        DWORD len = 129;
        if (RegEnumKeyExW(e, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        std::u16string n(name);
        // For example, "5&00000001&0&PORT0002" loses "PORT0002" and leaves "5&00000001&0&" as the
        // group's text.
        std::u16string p = n.substr(0, n.size() - 8);
        // Only neighbouring names are compared, so a group is a run of equal prefixes in
        // enumeration order. The first key never opens a new group.
        if (i > 0 && p != prefix)
            ++group;
        prefix = p;
        std::u16string friendly = read_sz(e, name, u"FriendlyName");
        std::u16string location = read_sz(e, name, u"LocationInformation");
        EXPECT_EQ(friendly.rfind(u"KARVO I/O COM Port (COM", 0), 0u);
        EXPECT_EQ(location.rfind(u"KARVO I/O COM Port ", 0), 0u);
        // 19 and 23 are the lengths of the two prefixes checked above, so parsing begins right
        // after them.
        ports.push_back({group, digits_from(location, 19), digits_from(friendly, 23)});
    }
    RegCloseKey(e);
    return ports;
}

// Returns the port names in enumeration order, or an empty list when the key does not open.
std::vector<std::u16string> serial_map() {
    std::vector<std::u16string> coms;
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &k) !=
        ERROR_SUCCESS)
        return coms;
    for (DWORD i = 0;; ++i) {
        char16_t name[82], data[82] = {};
        DWORD nlen = 82, type = 0, dsize = sizeof data - 2;
        if (RegEnumValueW(k, i, name, &nlen, nullptr, &type, reinterpret_cast<BYTE*>(data),
                          &dsize) != ERROR_SUCCESS)
            break;
        // Only the I/O cards' ports; the multi-I/O card's are "\\Device\\KRVPSerialN".
        if (std::u16string(name).rfind(u"\\Device\\KRVSerial", 0) == 0)
            coms.push_back(data);
    }
    RegCloseKey(k);
    return coms;
}

TEST_F(DaemonTest, PortsAppearInTheDeviceTreeAsDiscoveryReadsThem) {
    // Two cards: each card's ports form one group, in card order, numbered from COM3 on.
    start({card_file("default.json"), card_file("default.json")});
    std::vector<Port> ports = scan_ports();
    ASSERT_EQ(ports.size(), 8u);
    // With four ports a card, index 5 is the second card's second port: group 1, location 2, COM8.
    for (size_t i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(ports[i].group, i / 4);
        EXPECT_EQ(ports[i].location, i % 4 + 1); // the UART's channel number
        EXPECT_EQ(ports[i].com, i + 3);
    }
    std::vector<std::u16string> map = serial_map();
    EXPECT_EQ(map.size(), 8u);
    EXPECT_EQ(map.front(), u"COM3");
    EXPECT_EQ(map.back(), u"COM10");
}

TEST_F(DaemonTest, TheDeviceTreeAndPortNamesOutliveTheDaemon) {
    start();
    ASSERT_EQ(scan_ports().size(), 4u);
    EXPECT_EQ(stop(), 0);
    // The devices stay known; the serial driver's map entries go with the ports.
    EXPECT_EQ(scan_ports().size(), 4u);
    EXPECT_TRUE(serial_map().empty());

    // Renamed while the card was away (as the service's renumbering does): the port keeps
    // its new number at the next start, the others keep theirs.
    std::u16string second = std::u16string(kEnum) + u"\\5&00000001&0&PORT0002";
    // Only PortName is changed, while scan_ports() takes the number from FriendlyName. Finding 9
    // below therefore shows that the start carried the new name over.
    write_sz(second + u"\\Device Parameters", u"PortName", u"COM9");
    start();
    std::vector<Port> ports = scan_ports();
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[0].com, 3u);
    EXPECT_EQ(ports[1].com, 9u);
    // The number 4 given up by the second port is not handed on to the ports after it.
    EXPECT_EQ(ports[2].com, 5u);
    EXPECT_EQ(ports[3].com, 6u);
    EXPECT_EQ(serial_map().size(), 4u);
}

} // namespace
} // namespace simsys
