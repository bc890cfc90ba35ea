// A fresh machine root with the virtual card serving it, and the driver's requests as the
// service sends them (open, one request, close). On Linux the card is the built cardsim
// daemon on the test's root; on Windows (under Wine) it is the stand-in driver krvioctl.sys,
// installed with the test's cards by krvsetup.exe and stopped after the test.
#pragma once

#include "platform/src/kdriver/control_device.h"
#include "platform/win32.h"
#include "support.h"

#ifdef _WIN32
#include "windows/krvctl/driver_control.h"
#else
#include "sim/control/control.h"
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <fstream>
#include <memory>
#include <signal.h>
#include <sstream>
#include <string>
#include <vector>

namespace simsys {

// The control interface of the cards: the daemon's segment on Linux, the driver's private
// request on Windows; the same operations.
#ifdef _WIN32
using CardControl = sim::DriverControl;
#else
using CardControl = sim::Control;
#endif

inline std::string card_file(const std::string& name) {
    return std::string(CARDSIM_CARDS_DIR) + "/" + name;
}

struct Reply {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD returned = 0;
    std::vector<uint8_t> out;
};

inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

inline HANDLE open_driver() {
    return CreateFileW(TEXT("\\\\.\\KRVioCtl"), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

inline Reply call(HANDLE h, DWORD code, std::vector<uint8_t> in, DWORD out_size) {
    Reply r;
    r.out.assign(out_size, 0xEE);
    SetLastError(0);
    r.ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                           out_size ? r.out.data() : nullptr, out_size, &r.returned, nullptr);
    r.error = r.ok ? 0 : GetLastError();
    return r;
}

// One request as the service makes it: open, request, close.
inline Reply request(DWORD code, std::vector<uint8_t> in, DWORD out_size) {
    HANDLE h = open_driver();
    if (h == INVALID_HANDLE_VALUE) {
        Reply r;
        r.error = GetLastError();
        return r;
    }
    Reply r = call(h, code, std::move(in), out_size);
    CloseHandle(h);
    return r;
}

inline std::vector<uint8_t> card_arg(uint32_t card) {
    std::vector<uint8_t> b(4);
    put32(b, 0, card);
    return b;
}

inline std::vector<uint8_t> io_request(uint32_t card, uint32_t offset, uint32_t length,
                                       const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> b(winsim::kIoRequestBytes, 0);
    put32(b, 0, card);
    put32(b, 4, offset);
    put32(b, 8, length);
    std::copy(data.begin(), data.end(), b.begin() + 12);
    return b;
}

inline std::vector<uint8_t> mem_request(uint32_t card, uint32_t offset, uint32_t words,
                                        const std::vector<uint32_t>& data = {}) {
    std::vector<uint8_t> b(winsim::kMemRequestBytes, 0);
    put32(b, 0, card);
    put32(b, 4, offset);
    put32(b, 8, words);
    for (size_t i = 0; i < data.size(); ++i)
        put32(b, 12 + 4 * i, data[i]);
    return b;
}

// Register helpers that fail the test on a failed request.
inline uint32_t mem_read32(uint32_t card, uint32_t offset) {
    Reply r =
        request(winsim::kIoctlMemoryRead, mem_request(card, offset, 1), winsim::kMemDataBytes);
    EXPECT_TRUE(r.ok) << "MemoryRead at 0x" << std::hex << offset << " error " << std::dec
                      << r.error;
    return r.ok ? get32(r.out, 0) : 0xDEADBEEF;
}

inline void mem_write32(uint32_t card, uint32_t offset, uint32_t value) {
    Reply r = request(winsim::kIoctlMemoryWrite, mem_request(card, offset, 1, {value}), 0);
    EXPECT_TRUE(r.ok) << "MemoryWrite at 0x" << std::hex << offset << " error " << std::dec
                      << r.error;
}

inline uint8_t io_read8(uint32_t card, uint32_t offset) {
    Reply r = request(winsim::kIoctlIoRead, io_request(card, offset, 1), winsim::kIoDataBytes);
    EXPECT_TRUE(r.ok) << "IORead at " << offset << " error " << r.error;
    return r.out[0];
}

inline void io_write8(uint32_t card, uint32_t offset, uint8_t value) {
    Reply r = request(winsim::kIoctlIoWrite, io_request(card, offset, 1, {value}), 0);
    EXPECT_TRUE(r.ok) << "IOWrite at " << offset << " error " << r.error;
}

#ifdef _WIN32
// The driver service of krvioctl.sys: stopped, and waited for, before a test installs its
// cards and after it (a machine without the card, as a fresh root is on Linux).
inline bool stop_driver_service() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc =
        scm ? OpenServiceW(scm, TEXT("KRVioCtl"), SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr;
    bool stopped = !svc; // not installed
    if (svc) {
        SERVICE_STATUS st{};
        if (QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_STOPPED)
            ControlService(svc, SERVICE_CONTROL_STOP, &st);
        stopped = testsupport::wait_until(
            [&] { return QueryServiceStatus(svc, &st) && st.dwCurrentState == SERVICE_STOPPED; },
            20000);
        CloseServiceHandle(svc);
    }
    if (scm)
        CloseServiceHandle(scm);
    return stopped;
}

// The subkeys' names of a key of HKLM (none when it does not open).
inline std::vector<std::wstring> subkeys(const std::wstring& path) {
    std::vector<std::wstring> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    WCHAR name[256];
    for (DWORD i = 0;; ++i) {
        DWORD len = 256;
        if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, len);
    }
    RegCloseKey(key);
    return names;
}

// What removing the cards does to the device tree: every device of theirs (the card's port
// and bus devices, the multi-I/O card and its ports) goes with its driver key, so the
// next installation numbers ports and driver keys as on a machine that never had them.
inline void forget_card_devices() {
    const std::wstring enum_root = TEXT("SYSTEM\\CurrentControlSet\\Enum\\");
    const std::wstring class_root = TEXT("SYSTEM\\CurrentControlSet\\Control\\Class\\");
    std::vector<std::wstring> devices; // enumerator\device id, below Enum
    for (const WCHAR* enumerator : {TEXT("RARUZOVA_ENUM"), TEXT("KRVPCARD_ENUM")})
        for (const std::wstring& id : subkeys(enum_root + enumerator))
            devices.push_back(std::wstring(enumerator) + TEXT("\\") + id);
    for (const std::wstring& id : subkeys(enum_root + TEXT("PCI")))
        if (id.rfind(TEXT("VEN_4B52&"), 0) == 0)
            devices.push_back(TEXT("PCI\\") + id);
    for (const std::wstring& device : devices) {
        for (const std::wstring& instance : subkeys(enum_root + device)) {
            WCHAR driver[256] = {};
            DWORD bytes = sizeof driver - sizeof(WCHAR);
            std::wstring path = enum_root + device + TEXT("\\") + instance;
            if (RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), TEXT("Driver"), RRF_RT_REG_SZ,
                             nullptr, driver, &bytes) == ERROR_SUCCESS &&
                driver[0])
                RegDeleteTreeW(HKEY_LOCAL_MACHINE, (class_root + driver).c_str());
        }
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (enum_root + device).c_str());
    }
    for (const WCHAR* enumerator : {TEXT("RARUZOVA_ENUM"), TEXT("KRVPCARD_ENUM")})
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (enum_root + enumerator).c_str());
}
#endif

class CardsimTest : public testsupport::FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
#ifdef _WIN32
        ASSERT_TRUE(stop_driver_service());
#else
        winsim::register_control_device();
#endif
    }

    void TearDown() override {
        ctl_.reset();
#ifdef _WIN32
        if (started_) {
            EXPECT_TRUE(stop_driver_service());
        }
#else
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            testsupport::wait_child(pid_);
        }
#endif
        FreshRoot::TearDown();
    }

#ifndef _WIN32
    // Starts cardsim on the test's root with the given description files; returns its pid
    // without waiting for it.
    pid_t spawn(const std::vector<std::string>& cards, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{CARDSIM_PATH, "--root", root_};
        for (const std::string& c : cards) {
            args.push_back("--card");
            args.push_back(c);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        std::string out = root_ + "/daemon-" + std::to_string(++spawned_) + ".out";
        pid_t pid = fork();
        if (pid == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        last_output_ = out;
        return pid;
    }
#endif

    // Boots the card set and waits until it serves: cardsim on Linux; on Windows the
    // driver, installed with these cards (on a machine whose card devices are all new, so
    // the ports are numbered as on a fresh root) and started.
    void start(const std::vector<std::string>& cards = {card_file("default.json")}) {
#ifdef _WIN32
        forget_card_devices();
        std::vector<std::string> args{KRVSETUP_PATH, "install"};
        args.insert(args.end(), cards.begin(), cards.end());
        last_output_ = root_ + "\\krvsetup-" + std::to_string(++spawned_) + ".out";
        started_ = true;
        ASSERT_EQ(testsupport::run_program(args, last_output_), 0) << output();
        std::string error;
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                ctl_ = sim::DriverControl::attach(&error);
                return ctl_ != nullptr;
            },
            20000))
            << error << "\n"
            << output();
#else
        pid_ = spawn(cards);
        ASSERT_GT(pid_, 0);
        std::string error;
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                ctl_ = sim::Control::attach(root_, &error);
                return ctl_ != nullptr;
            },
            20000))
            << error << "\n"
            << output();
#endif
    }

    // Stops the cards (the daemon with a signal; on Windows the driver service) and
    // returns the daemon's exit code (Windows: 0 once the driver has stopped).
    int stop([[maybe_unused]] int sig = SIGTERM) {
        ctl_.reset();
#ifdef _WIN32
        return stop_driver_service() ? 0 : -1;
#else
        kill(pid_, sig);
        int rc = testsupport::wait_child(pid_);
        pid_ = -1;
        return rc;
#endif
    }

    // What the daemon printed (Windows: the setup tool that installed the cards).
    std::string output() const {
        std::ifstream f(last_output_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string write_file(const std::string& name, const std::string& text) {
        std::string path = root_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    pid_t pid_ = -1;
    int spawned_ = 0;
    bool started_ = false;
    std::string last_output_;
    std::unique_ptr<CardControl> ctl_;
};

} // namespace simsys
