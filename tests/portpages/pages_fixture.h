// The property pages of the library as the device installer shows them: cardsim serves a
// card with a multi-I/O card (two serial ports and a parallel port), the library is loaded
// as Windows loads it, a provider gets a page request for a port's device and the page is
// driven in a headless property sheet.
#pragma once

#include "../simsys/cardsim_fixture.h"
#include "platform/src/devices/device_tree.h"
#include "platform/src/kdriver/serial_port.h"
#include "platform/src/ui/headless.h"
#include "portpages/resource.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pages {

// COM3 is the I/O card's port. The multi-I/O card: port 1 (COM4) with RS-422, RS-485,
// carrier sense and RS-485 termination, in RS-422 with the driver's bit 0x20; port 2 (COM5)
// whose driver reports mode 0x00; port 3 the parallel port LPT1.
inline constexpr char kCard[] = R"({
  "dib": { "id0": "0x4B", "id1": "0x01", "info": "PCIE-IO 1S" },
  "channels": [
    { "type": "uart", "number": 1, "io_base": "0x00", "clock_hz": 14745600, "interfaces": ["rs232"] }
  ],
  "multiio": {
    "vendor": "0x4B52", "device": "0x3253", "subsystem": "0x00014B52", "revision": "0x01",
    "io_base": "0xE000", "irq": 17,
    "ports": [
      { "type": "serial", "interface_caps": "0x96", "interface_mode": "0x22",
        "fifo_rx_max": 112, "fifo_tx_max": 128, "max_large_fifo": 128 },
      { "type": "serial", "interface_caps": "0x97", "interface_mode": "0x00" },
      { "type": "parallel" }
    ]
  }
})";

// These IDs follow from kCard's vendor, device, subsystem and revision and must be changed
// together with it.
inline constexpr char16_t kCardId[] =
    u"PCI\\VEN_4B52&DEV_3253&SUBSYS_00014B52&REV_01\\4&2A6C0001&0&00E0";
inline constexpr char16_t kCom4[] = u"KRVPCARD_ENUM\\KRVPCARD_SERP&4B52&3253&00014B52\\00E0&PORT0";
inline constexpr char16_t kCom5[] = u"KRVPCARD_ENUM\\KRVPCARD_SERP&4B52&3253&00014B52\\00E0&PORT1";
inline constexpr char16_t kLpt1[] =
    u"KRVPCARD_ENUM\\KRVPCARD_PARPECP&4B52&3253&00014B52\\00E0&PORT2";

inline constexpr char16_t kPortsKeyPath[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports";

typedef BOOL(WINAPI* Provider)(PSP_PROPSHEETPAGE_REQUEST, LPFNADDPROPSHEETPAGE, LPARAM);

// The provider hands each page to this callback along with the LPARAM it was given, which here is
// the address of the caller's vector. TRUE tells the provider that the page was taken.
inline BOOL CALLBACK collect(HPROPSHEETPAGE page, LPARAM param) {
    reinterpret_cast<std::vector<HPROPSHEETPAGE>*>(param)->push_back(page);
    return TRUE;
}

// The path is relative to HKEY_LOCAL_MACHINE, which the registry helpers below open themselves.
inline std::u16string enum_key(const std::u16string& id) {
    return u"SYSTEM\\CurrentControlSet\\Enum\\" + id;
}
inline std::u16string params(const std::u16string& id) {
    return enum_key(id) + u"\\Device Parameters";
}

// False for a missing key, a missing value or a type other than REG_DWORD. Use *value only after
// true: data of another type that fits into four bytes has been copied by then.
inline bool read_dword(const std::u16string& path, const char16_t* name, DWORD* value) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = sizeof *value;
    LSTATUS r = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(k);
    return r == ERROR_SUCCESS && type == REG_DWORD;
}
// The value, or ~0 when it is missing.
inline DWORD dword_of(const std::u16string& path, const char16_t* name) {
    DWORD v = 0;
    // A stored 0xFFFFFFFF cannot be told from a missing value.
    return read_dword(path, name, &v) ? v : ~DWORD{0};
}
// Failures come back as marker texts, so a test can compare them like any value and can tell a
// missing key from a missing value.
inline std::u16string sz_of(const std::u16string& path, const char16_t* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return u"<no key>";
    char16_t buf[300] = {};
    // Leaves the last character of the zeroed buffer unwritten, so the text ends even if it was
    // stored without a terminator. A text over 598 bytes fails the query and reads as "<missing>".
    DWORD type = 0, size = sizeof buf - 2;
    LSTATUS r = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    return r == ERROR_SUCCESS ? std::u16string(buf) : u"<missing>";
}
// Creates the key and its parents when needed; size is in bytes. A failed ASSERT returns from this
// helper only, not from the test that called it.
inline void set_value(HKEY root, const std::u16string& path, const char16_t* name, DWORD type,
                      const void* data, DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(k);
}
inline void set_dword(const std::u16string& path, const char16_t* name, DWORD value) {
    set_value(HKEY_LOCAL_MACHINE, path, name, REG_DWORD, &value, sizeof value);
}
// The size of a REG_SZ counts the terminator: "COM9" takes (4 + 1) * 2 = 10 bytes.
inline void set_sz(const std::u16string& path, const char16_t* name, const std::u16string& text) {
    set_value(HKEY_LOCAL_MACHINE, path, name, REG_SZ, text.c_str(),
              static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}
// A key or value that is already missing is not reported, since the result is the same.
inline void delete_value(const std::u16string& path, const char16_t* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
        RegDeleteValueW(k, name);
        RegCloseKey(k);
    }
}

// Reads through the profile API instead of the registry, as a program asking for the "Ports"
// section would.
inline std::u16string profile(const std::u16string& key) {
    char16_t buf[128] = {};
    GetProfileStringW(u"Ports", key.c_str(), u"<missing>", buf, 128);
    return buf;
}

// Returns COM numbers in ascending order, not array indexes: a set usage[8] comes out as 9.
inline std::vector<uint32_t> claimed() {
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

inline void claim(uint32_t n) {
    HCOMDB db = nullptr;
    ASSERT_EQ(ComDBOpen(&db), ERROR_SUCCESS);
    // TRUE forces the claim, so a number that is already taken is no error.
    ASSERT_EQ(ComDBClaimPort(db, n, TRUE, nullptr), ERROR_SUCCESS);
    ComDBClose(db);
}

inline std::u16string dos_target(const std::u16string& name) {
    char16_t buf[260] = {};
    // The API returns a list of strings, the current target first; building the string from buf
    // stops at the first terminator. An unknown name gives an empty text.
    return QueryDosDeviceW(name.c_str(), buf, 260) ? std::u16string(buf) : u"";
}

// The "\\.\" prefix is needed for names such as COM10. Share mode 0 asks for exclusive use. The
// caller closes the handle, and on failure GetLastError() still holds the reason.
inline HANDLE open_port(const std::u16string& name) {
    return CreateFileW((u"\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// The interface mode the port's driver holds now.
inline int driver_mode(const std::u16string& port) {
    // Opens the port exclusively, so it gives -1 while another handle is open. A mode is one byte,
    // 0 to 255, and never collides with -1.
    HANDLE h = open_port(port);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    BYTE mode = 0;
    DWORD n = 0;
    BOOL ok =
        DeviceIoControl(h, winsim::kIoctlSerialGetInterfaceMode, nullptr, 0, &mode, 1, &n, nullptr);
    CloseHandle(h);
    return ok ? mode : -1;
}

inline std::string narrow(const std::u16string& s) {
    std::string out;
    // Works per UTF-16 unit, so a character outside the basic plane becomes two question marks.
    for (char16_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// An open_ method requests the provider's page, shows it in a sheet and sets sheet_ and page_,
// which item() and the tests then use. The device sets and elements passed to the provider are
// kept until TearDown, so they outlive the sheet.
class PagesTest : public simsys::CardsimTest {
  protected:
    void SetUp() override {
        CardsimTest::SetUp();
        // Has to be set before the LoadLibraryW call below. The language variable is removed so
        // that the caller's environment has no say in the texts compared.
        setenv("WINSIM_LIBRARY_PATH", PAGE_LIBRARY_DIR, 1);
        unsetenv("WINSIM_UI_LANGUAGE");
        start({write_file("card.json", kCard)});
        // A fatal failure inside start() ends only that function; without this check the setup
        // would go on with no card running.
        if (HasFatalFailure())
            return;
        // Every Windows machine has the key the profile section "Ports" maps to.
        HKEY ports = nullptr;
        // Opens the key if it already exists.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPortsKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &ports, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(ports);
        library_ = LoadLibraryW(u"portpages64.dll");
        ASSERT_NE(library_, nullptr) << GetLastError();
        // Empties the recorded boxes and broadcasts, so a test that counts them sees only its own.
        winsim::ui::take_boxes();
        winsim::ui::take_broadcasts();
    }
    void TearDown() override {
        // The order matters: the sheet is closed while the library with the page's code is still
        // loaded, and the device sets go after both.
        close();
        winsim::ui::set_modal_handler(nullptr);
        if (library_)
            FreeLibrary(library_);
        for (HDEVINFO set : sets_)
            SetupDiDestroyDeviceInfoList(set);
        CardsimTest::TearDown();
    }

    Provider provider(const char* name) {
        // Through a pointer to a function without arguments, as any FARPROC is cast.
        return reinterpret_cast<Provider>(
            reinterpret_cast<void (*)()>(GetProcAddress(library_, name)));
    }

    // The device's element in a set of all the machine's devices, as the installer has it.
    SP_DEVINFO_DATA* device(const std::u16string& id) {
        // Without DIGCF_PRESENT the set also lists devices that are not present.
        HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        // An element is only valid together with its set, so the set is kept until TearDown.
        sets_.push_back(set);
        for (DWORD i = 0;; ++i) {
            auto data = std::make_unique<SP_DEVINFO_DATA>();
            // The API rejects an element whose cbSize is not filled in.
            data->cbSize = sizeof(SP_DEVINFO_DATA);
            if (!SetupDiEnumDeviceInfo(set, i, data.get()))
                break;
            char16_t text[260];
            // Device instance IDs are compared without regard to case.
            if (SetupDiGetDeviceInstanceIdW(set, data.get(), text, 260, nullptr) &&
                _wcsicmp(text, id.c_str()) == 0) {
                set_ = set;
                // Each element has its own allocation, so the returned pointer stays valid when
                // data_ grows.
                data_.push_back(std::move(data));
                return data_.back().get();
            }
        }
        ADD_FAILURE() << "no device " << narrow(id);
        return nullptr;
    }

    // Calls the provider for the device; its pages, and what it answered.
    std::vector<HPROPSHEETPAGE> request(const char* name, const std::u16string& id,
                                        DWORD kind = SPPSR_ENUM_ADV_DEVICE_PROPERTIES,
                                        BOOL* answer = nullptr) {
        // Must come before the request is filled in, because device() also sets set_.
        SP_DEVINFO_DATA* data = device(id);
        SP_PROPSHEETPAGE_REQUEST r = {sizeof r, kind, set_, data};
        std::vector<HPROPSHEETPAGE> pages;
        BOOL result = provider(name)(&r, collect, reinterpret_cast<LPARAM>(&pages));
        if (answer)
            *answer = result;
        return pages;
    }

    // Opens the device's sheet with the provider's one page; the page window.
    HWND open(const char* name, const std::u16string& id, const std::u16string& caption) {
        std::vector<HPROPSHEETPAGE> pages = request(name, id);
        EXPECT_EQ(pages.size(), 1u);
        // EXPECT_EQ does not end the function, so the count is tested again before the sheet is
        // opened.
        if (pages.size() != 1)
            return nullptr;
        sheet_ = winsim::ui::open_sheet(caption, pages);
        EXPECT_NE(sheet_, nullptr);
        return sheet_ ? winsim::ui::sheet_state(sheet_).page_windows[0] : nullptr;
    }
    HWND open_serial(const std::u16string& id = kCom4) {
        return page_ = open("SerialPortPropPageProvider", id, u"KARVO COM Port (COM4) Properties");
    }
    HWND open_parallel() {
        return page_ = open("ParallelPortPropPageProvider", kLpt1,
                            u"KARVO ECP Printer Port (LPT1) Properties");
    }
    HWND open_card() {
        return page_ = open("MultiIOCardPropPageProvider", kCardId,
                            u"KARVO PCIe Multi-I/O Card Properties");
    }
    void close() {
        // OK has already closed the sheet in some tests, so only an open one is cancelled, which
        // drops edits not yet applied.
        if (sheet_ && winsim::ui::sheet_state(sheet_).open)
            winsim::ui::press_cancel(sheet_);
        sheet_ = nullptr;
    }

    // Returns a copy of the control's state at this moment. Call it again after each change, as an
    // earlier result does not follow the page.
    static winsim::ui::ControlState control(HWND dialog, int id) {
        for (const winsim::ui::ControlState& c : winsim::ui::controls_of(dialog))
            if (c.id == id)
                return c;
        ADD_FAILURE() << "no control " << id;
        return {};
    }
    HWND item(int id) const { return GetDlgItem(page_, id); }

    HMODULE library_ = nullptr;
    HDEVINFO set_ = nullptr;
    std::vector<HDEVINFO> sets_;
    std::vector<std::unique_ptr<SP_DEVINFO_DATA>> data_;
    HWND sheet_ = nullptr;
    // close() does not reset it, so after closing it is stale until the next open_ call.
    HWND page_ = nullptr;
};

} // namespace pages
