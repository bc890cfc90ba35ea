// The bus device's property sheet as the device installer opens it: the provider named by
// the device's driver key is loaded and asked for the advanced properties pages, which a
// headless sheet then shows and a test drives.
#pragma once

#include "platform/src/ui/headless.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bustest {

using Provider = BOOL(WINAPI*)(PSP_PROPSHEETPAGE_REQUEST, LPFNADDPROPSHEETPAGE, LPARAM);

// Travels through the provider as the LPARAM of add_page and keeps the accepted pages in the order
// they were added, which becomes their order in the sheet.
struct PageSink {
    std::vector<HPROPSHEETPAGE> pages;
    int refuse_from = 1 << 30; // pages from this position on are refused
};

// The position of a page is the number accepted before it. A refused page is not stored, so the
// count stands still and later pages are refused too: with refuse_from 1 the first page is taken
// and the rest get FALSE.
inline BOOL CALLBACK add_page(HPROPSHEETPAGE page, LPARAM param) {
    auto* sink = reinterpret_cast<PageSink*>(param);
    if (static_cast<int>(sink->pages.size()) >= sink->refuse_from)
        return FALSE;
    sink->pages.push_back(page);
    return TRUE;
}

inline std::u16string text_value(HKEY key, const char16_t* name) {
    char16_t text[256] = {};
    // One character is held back from the size, so the zeroed buffer still ends the text when the
    // registry value was stored without a terminator. A text that does not fit makes the query
    // fail and reads as empty.
    DWORD type = 0, size = sizeof text - sizeof(char16_t);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return u"";
    return text;
}

// One opened sheet of the bus device of card 1.
class BusSheet {
  public:
    BusSheet() = default;
    // The destructor releases the sheet, the device set and the library, so a copy would release
    // them twice.
    BusSheet(const BusSheet&) = delete;
    BusSheet& operator=(const BusSheet&) = delete;
    ~BusSheet() { close(); }

    // Calls the provider; false (with a failure recorded) when the device or its provider
    // cannot be found. The sheet shows its first page when it opens.
    bool open(int refuse_from = 1 << 30) {
        const GUID system_class = {
            0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
        set_ = SetupDiGetClassDevsW(&system_class, nullptr, nullptr, DIGCF_PRESENT);
        EXPECT_NE(set_, INVALID_HANDLE_VALUE);
        data_.cbSize = sizeof data_;
        // Takes the first present device of the class. An invalid set also ends here, since the
        // check above records a failure but does not return.
        if (!SetupDiEnumDeviceInfo(set_, 0, &data_)) {
            ADD_FAILURE() << "no bus device";
            return false;
        }
        // "library,export" in the driver key, as the device installer reads it.
        HKEY drv = SetupDiOpenDevRegKey(set_, &data_, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
        std::u16string entry = drv && drv != INVALID_HANDLE_VALUE
                                   ? text_value(drv, u"EnumPropPages32")
                                   : std::u16string();
        if (drv && drv != INVALID_HANDLE_VALUE)
            RegCloseKey(drv);
        // Splits at the first comma: for "a.dll,Fn" it is at 5, so the library is characters 0 to
        // 4 and the export starts at 6.
        size_t comma = entry.find(u',');
        if (comma == std::u16string::npos) {
            ADD_FAILURE() << "no EnumPropPages32";
            return false;
        }
        library_ = LoadLibraryW(entry.substr(0, comma).c_str());
        // GetProcAddress takes a narrow name, so each UTF-16 unit is cut to a char, which keeps
        // ASCII names intact.
        std::string export_name(entry.begin() + static_cast<long>(comma) + 1, entry.end());
        FARPROC found = library_ ? GetProcAddress(library_, export_name.c_str()) : nullptr;
        auto provider = reinterpret_cast<Provider>(reinterpret_cast<void*>(found));
        if (!provider) {
            ADD_FAILURE() << "the provider cannot be loaded";
            return false;
        }
        SP_PROPSHEETPAGE_REQUEST request = {};
        request.cbSize = sizeof request;
        request.PageRequested = SPPSR_ENUM_ADV_DEVICE_PROPERTIES;
        // The request refers to members, not locals, so the device set outlives this call and
        // lasts until close().
        request.DeviceInfoSet = set_;
        request.DeviceInfoData = &data_;
        PageSink sink;
        sink.refuse_from = refuse_from;
        provided = provider(&request, add_page, reinterpret_cast<LPARAM>(&sink));
        pages = static_cast<int>(sink.pages.size());
        // A provider that adds no page leaves the sheet null and open() still returns true; tests
        // tell the cases apart by `provided` and `pages`.
        if (!sink.pages.empty())
            sheet = winsim::ui::open_sheet(u"I/O Bus Properties", sink.pages);
        return true;
    }

    HWND page(int index) {
        winsim::ui::SheetState s = winsim::ui::sheet_state(sheet);
        if (s.current != index)
            winsim::ui::select_page(sheet, index);
        // The state is read again because selecting a page can change the window list; an index
        // past its end gives null.
        s = winsim::ui::sheet_state(sheet);
        return index < static_cast<int>(s.page_windows.size()) ? s.page_windows[index] : nullptr;
    }
    HWND item(int page_index, int id) { return GetDlgItem(page(page_index), id); }

    // Returns a copy of the control's state at this moment, so call it again after driving the
    // page.
    winsim::ui::ControlState control(int page_index, int id) {
        for (const winsim::ui::ControlState& c : winsim::ui::controls_of(page(page_index)))
            if (c.id == id)
                return c;
        ADD_FAILURE() << "no control " << id;
        return {};
    }

    // The sheet goes first, as its pages run code from the library freed last. Each handle is
    // reset, so a second call, or the destructor after it, does nothing.
    void close() {
        if (sheet) {
            winsim::ui::press_cancel(sheet);
            sheet = nullptr;
        }
        if (set_ != INVALID_HANDLE_VALUE) {
            SetupDiDestroyDeviceInfoList(set_);
            set_ = INVALID_HANDLE_VALUE;
        }
        if (library_) {
            FreeLibrary(library_);
            library_ = nullptr;
        }
    }

    HMODULE module() const { return library_; }

    BOOL provided = FALSE;
    int pages = 0;
    HWND sheet = nullptr;

  private:
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA data_ = {};
    HMODULE library_ = nullptr;
};

// Widens byte by byte, so the items must be ASCII.
inline std::vector<std::u16string> u16_list(std::initializer_list<const char*> items) {
    std::vector<std::u16string> out;
    for (const char* s : items)
        out.emplace_back(s, s + std::char_traits<char>::length(s));
    return out;
}

} // namespace bustest
