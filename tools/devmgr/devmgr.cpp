// The Device Manager stand-in: device list, page providers, the sheet and its script.
#include "tools/devmgr/devmgr.h"

#include "platform/win32.h"

#include "platform/src/core/machine_root.h"
#include "platform/src/core/utf.h"
#include "platform/src/ui/headless.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>

namespace devmgr {

namespace {

using winsim::narrow;
using winsim::utf16_to_utf8;
using winsim::utf8_to_utf16;

// A missing value, another type than REG_SZ and a string too long for the buffer all come back as
// an empty string, which the callers take as "not set".
std::u16string read_string(HKEY key, const char16_t* name) {
    WCHAR buffer[512];
    // One WCHAR is held back for the terminator, since registry strings may be stored without one.
    // At most 1022 bytes are read, so the index size / 2 below is at most 511, the last element.
    DWORD type = 0, size = sizeof(buffer) - sizeof(WCHAR);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    buffer[size / sizeof(WCHAR)] = 0;
    return buffer;
}

// As with read_string, an empty result covers a failed call and a property that is not a string.
std::u16string device_property(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property) {
    WCHAR buffer[512];
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, data, property, &type,
                                           reinterpret_cast<BYTE*>(buffer), sizeof(buffer) - 2,
                                           nullptr) ||
        type != REG_SZ)
        return {};
    buffer[511] = 0;
    return buffer;
}

// Without padding, for flags and message numbers: 26 gives 0x1a. Error codes go through hex_error
// instead.
std::string hex(unsigned long v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%lx", v);
    return buf;
}

// One opened device: its information set, the libraries of its providers and its sheet.
struct Opened {
    HDEVINFO set = INVALID_HANDLE_VALUE;
    // The request handed to the providers points at this member. The object lives on the heap
    // behind a unique_ptr, so its address stays the same when ownership moves to the Runner.
    SP_DEVINFO_DATA data{};
    std::vector<HMODULE> libraries;
    HWND sheet = nullptr;
    // The order matters: the code of the pages lives in the provider libraries, so the sheet has
    // to go before they are unloaded. The information set goes last because the providers were
    // given its handle.
    ~Opened() {
        if (sheet && IsWindow(sheet))
            winsim::ui::press_cancel(sheet);
        // Asked again because the sheet may still stand after Cancel; then it is destroyed
        // directly.
        if (sheet && IsWindow(sheet))
            DestroyWindow(sheet);
        // One FreeLibrary for each successful LoadLibraryW, also when two entries name the same
        // library, which keeps the load count balanced.
        for (HMODULE m : libraries)
            FreeLibrary(m);
        if (set != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(set);
    }
};

// The providers call this once for each page. param carries the address of the vector in
// open_device, and FALSE tells the provider that the page was not taken.
BOOL CALLBACK add_page(HPROPSHEETPAGE page, LPARAM param) {
    auto* pages = reinterpret_cast<std::vector<HPROPSHEETPAGE>*>(param);
    if (pages->size() >= 100) // a sheet holds at most 100 pages
        return FALSE;
    pages->push_back(page);
    return TRUE;
}

// The "library,export" values of the driver key, then of the class key.
std::vector<std::u16string> providers(Opened& d) {
    std::vector<std::u16string> out;
    HKEY driver = SetupDiOpenDevRegKey(d.set, &d.data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    // A device without a driver key is no error; the class key below may still name a provider.
    if (driver != INVALID_HANDLE_VALUE && driver) {
        std::u16string v = read_string(driver, u"EnumPropPages32");
        if (!v.empty())
            out.push_back(v);
        RegCloseKey(driver);
    }
    std::u16string guid = device_property(d.set, &d.data, SPDRP_CLASSGUID);
    if (!guid.empty()) {
        HKEY cls;
        std::u16string path = u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + guid;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &cls) == ERROR_SUCCESS) {
            std::u16string v = read_string(cls, u"EnumPropPages32");
            // The same value in both keys would run the provider twice and show its pages twice.
            // The comparison is exact, so a difference in case or spacing counts as another
            // provider.
            if (!v.empty() && (out.empty() || out[0] != v))
                out.push_back(v);
            RegCloseKey(cls);
        }
    }
    return out;
}

// The low four bits choose the buttons and the next four the icon. MB_YESNO | MB_ICONQUESTION is
// 0x24: 4 picks "Yes/No" and 0x20 adds ", question icon".
std::string box_type(UINT type) {
    static const char* const kinds[] = {
        "OK",     "OK/Cancel",    "Abort/Retry/Ignore", "Yes/No/Cancel",
        "Yes/No", "Retry/Cancel", "Cancel/Try/Continue"};
    // The table has seven entries; a larger button number prints the whole type in hexadecimal.
    std::string s = (type & MB_TYPEMASK) < 7 ? kinds[type & MB_TYPEMASK] : "type " + hex(type);
    switch (type & MB_ICONMASK) {
    case MB_ICONERROR:
        s += ", error icon";
        break;
    case MB_ICONQUESTION:
        s += ", question icon";
        break;
    case MB_ICONWARNING:
        s += ", warning icon";
        break;
    case MB_ICONINFORMATION:
        s += ", information icon";
        break;
    }
    if (type & MB_SYSTEMMODAL)
        s += ", system modal";
    return s;
}

// The table is indexed by the dialog ids IDOK (1) to IDNO (7), with 0 being what a message box
// returns when it fails. Its order must stay that of the ids.
std::string answer_name(int id) {
    static const char* const names[] = {"failed", "OK",     "Cancel", "Abort",
                                        "Retry",  "Ignore", "Yes",    "No"};
    if (id >= 0 && id <= 7)
        return names[id];
    return id == IDTRYAGAIN ? "Try Again" : id == IDCONTINUE ? "Continue" : std::to_string(id);
}

// The debug output (OutputDebugStringW goes to debug.log of the machine root) written since
// the last call.
std::string new_debug_output() {
    // The mark is kept for the whole process, so text handed to one caller is not seen by the
    // next.
    static std::string last_file;
    static std::streamoff seen = 0;
    std::string file = winsim::root_path("debug.log");
    std::ifstream in(file, std::ios::binary);
    in.seekg(0, std::ios::end);
    // A log that does not exist yet counts as size 0, so one created later is read from its first
    // byte.
    std::streamoff size = in ? std::streamoff(in.tellg()) : 0;
    // With 100 bytes seen and a size of 160, the 60 bytes from offset 100 are returned. If the
    // size has dropped to 40, the mark moves to 40 and nothing is returned. The very first call
    // also ends here, as last_file is still empty.
    if (file != last_file || size < seen) {
        // Another machine root, or a fresh log: what was there before this process is old.
        last_file = file;
        seen = size;
        return {};
    }
    std::string text(size_t(size - seen), '\0');
    in.seekg(seen);
    in.read(text.data(), std::streamsize(text.size()));
    seen = size;
    return text;
}

// Prints and forgets what happened outside the pages: message boxes, broadcasts and debug
// output.
void print_events(std::ostream& out) {
    // Events are grouped by kind, so the output does not show whether a box came before or after a
    // debug line.
    std::istringstream debug(new_debug_output());
    for (std::string line; std::getline(debug, line);)
        out << "Debug output: " << line << "\n";
    for (const auto& box : winsim::ui::take_boxes())
        out << "Message box \"" << utf16_to_utf8(box.caption) << "\" (" << box_type(box.type)
            << "): \"" << utf16_to_utf8(box.text) << "\" -> " << answer_name(box.answer) << "\n";
    for (const auto& b : winsim::ui::take_broadcasts())
        out << "Broadcast " << (b.message == WM_WININICHANGE ? "WM_WININICHANGE" : hex(b.message))
            << " \"" << utf16_to_utf8(b.text) << "\"\n";
}

// A Win32 error as Windows prints it: eight hexadecimal digits after 0x.
std::string hex_error(DWORD code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

// Null means that the device was not found. A device without a usable page still comes back, but
// with a null sheet, so callers must test both.
std::unique_ptr<Opened> open_device(const std::string& instance_id, std::ostream& out) {
    // An empty id would let SetupAPI list every device and the first one be taken for it.
    if (instance_id.empty()) {
        out << "devmgr: an empty instance id names no device\n";
        return nullptr;
    }
    auto d = std::make_unique<Opened>();
    // The text is thrown away; the call only moves the mark, so that older debug output is not
    // printed as this device's.
    new_debug_output(); // from here on
    std::u16string id = utf8_to_utf16(instance_id);
    // DIGCF_PRESENT is not asked for, so a device that is not plugged in can be opened too.
    d->set = SetupDiGetClassDevsW(nullptr, id.c_str(), nullptr, DIGCF_ALLCLASSES);
    // SetupAPI checks cbSize, so it has to be set before the enumeration fills the structure.
    d->data.cbSize = sizeof(d->data);
    if (d->set == INVALID_HANDLE_VALUE || !SetupDiEnumDeviceInfo(d->set, 0, &d->data)) {
        out << "devmgr: no device " << instance_id << " (error " << hex_error(GetLastError())
            << ")\n";
        return nullptr;
    }
    // The friendly name is preferred and the description stands in when it is empty. The result
    // also becomes the title of the sheet.
    std::u16string name = device_property(d->set, &d->data, SPDRP_FRIENDLYNAME);
    if (name.empty())
        name = device_property(d->set, &d->data, SPDRP_DEVICEDESC);
    out << "Device " << instance_id << " \"" << utf16_to_utf8(name) << "\"\n";
    std::vector<HPROPSHEETPAGE> pages;
    std::vector<std::u16string> list = providers(*d);
    if (list.empty())
        out << "No property page provider (EnumPropPages32)\n";
    for (const std::u16string& entry : list) {
        // "a.dll, F" gives the library "a.dll" and the export "F", after the loop below has
        // dropped the space. Without a comma the whole entry is the library and the export name is
        // empty.
        size_t comma = entry.find(u',');
        std::u16string library = entry.substr(0, comma);
        std::string export_name =
            comma == std::u16string::npos ? "" : utf16_to_utf8(entry.substr(comma + 1));
        while (!export_name.empty() && export_name.front() == ' ')
            export_name.erase(0, 1);
        HMODULE module = LoadLibraryW(library.c_str());
        // Saved at once, because print_events reads a file and may change the thread's last error
        // before it is printed.
        DWORD load_error = GetLastError();
        print_events(out); // what the library's DllMain said
        out << "Provider " << utf16_to_utf8(entry) << ": ";
        if (!module) {
            out << "cannot load " << utf16_to_utf8(library) << " (error " << hex_error(load_error)
                << ")\n";
            // A provider that fails is reported and passed over, so the pages of the others are
            // still shown.
            continue;
        }
        // Recorded before the export is looked up, so the library is freed even if the export is
        // missing.
        d->libraries.push_back(module);
        typedef BOOL(WINAPI * Provider)(PSP_PROPSHEETPAGE_REQUEST, LPFNADDPROPSHEETPAGE, LPARAM);
        // Through void (*)(), the type every function pointer converts to without a warning.
        auto provider = reinterpret_cast<Provider>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, export_name.c_str())));
        if (!provider) {
            out << "no export " << export_name << "\n";
            continue;
        }
        SP_PROPSHEETPAGE_REQUEST request = {sizeof(request), SPPSR_ENUM_ADV_DEVICE_PROPERTIES,
                                            d->set, &d->data};
        // All providers add to the same vector, so the difference is this one's share: 2 before
        // and 5 after prints "3 page(s)".
        size_t before = pages.size();
        // Cleared so that the code printed with FALSE was not left over from an earlier call. A
        // provider that sets none shows as 0x00000000.
        SetLastError(0);
        // Pages added before a provider returns FALSE stay in the vector and are shown.
        BOOL ok = provider(&request, add_page, reinterpret_cast<LPARAM>(&pages));
        out << (ok ? "TRUE" : "FALSE (last error " + hex_error(GetLastError()) + ")") << ", "
            << pages.size() - before << " page(s)\n";
    }
    if (pages.empty()) {
        out << "No page to show\n";
        return d;
    }
    d->sheet = winsim::ui::open_sheet(name + u" Properties", pages);
    if (!d->sheet)
        out << "No page could be created\n";
    return d;
}

// What Device Manager does with the device's install parameters once its sheet has
// closed: a change the pages left pending restarts the device (DIF_PROPERTYCHANGE with
// DICS_PROPCHANGE), so that its driver takes up the new settings; a change that needs the
// machine restarted is told.
void finish_changes(Opened& d, std::ostream& out) {
    // Must run after the sheet has closed and while the information set is still open, as each
    // call here works on that set.
    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof params;
    if (!SetupDiGetDeviceInstallParamsW(d.set, &d.data, &params))
        return;
    // Does not end the function: the device can be restarted below even if the computer has to be
    // as well.
    if (params.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART))
        out << "The change takes effect when the computer restarts\n";
    if (!(params.FlagsEx & DI_FLAGSEX_PROPCHANGE_PENDING))
        return;
    // The mark is cleared and written back before the restart, so the same change is not found
    // pending again.
    params.FlagsEx &= ~static_cast<DWORD>(DI_FLAGSEX_PROPCHANGE_PENDING);
    SetupDiSetDeviceInstallParamsW(d.set, &d.data, &params);
    SP_PROPCHANGE_PARAMS change{};
    // The header carries its own size, while the call below is given the size of the whole
    // structure that begins with it.
    change.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    change.StateChange = DICS_PROPCHANGE;
    change.Scope = DICS_FLAG_GLOBAL;
    // The class installer is called only if the parameters were accepted; a failure of either ends
    // in the same message.
    if (!SetupDiSetClassInstallParamsW(d.set, &d.data, &change.ClassInstallHeader, sizeof change) ||
        !SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, d.set, &d.data)) {
        out << "Device not restarted (error " << hex_error(GetLastError()) << ")\n";
        return;
    }
    out << "Device restarted for the changed properties\n";
}

void print_dialog(HWND dialog, const std::string& heading, std::ostream& out) {
    WCHAR caption[256] = {};
    GetWindowTextW(dialog, caption, 256);
    out << heading << " \"" << utf16_to_utf8(caption) << "\""
        << (IsWindowEnabled(dialog) ? "" : " disabled") << "\n"
        << winsim::ui::describe(dialog);
}

// With tabs General and Driver, the first one current and nothing changed, the line reads "Sheet:
// [1 General] | 2 Driver; Apply disabled". The numbers start at 1, as in the "page" step.
void print_sheet(HWND sheet, std::ostream& out) {
    auto state = winsim::ui::sheet_state(sheet);
    if (!state.open) {
        out << "Sheet closed\n";
        return;
    }
    out << "Sheet: ";
    for (size_t i = 0; i < state.tabs.size(); ++i)
        out << (i ? " | " : "") << (int(i) == state.current ? "[" : "") << i + 1 << " "
            << utf16_to_utf8(state.tabs[i]) << (int(i) == state.current ? "]" : "");
    out << "; Apply " << (state.apply_enabled ? "enabled" : "disabled");
    if (state.cancel_to_close)
        out << "; Cancel is Close";
    if (state.reboot || state.restart)
        out << "; asks for a " << (state.reboot ? "reboot" : "restart");
    out << "\n";
    if (state.current >= 0)
        print_dialog(state.page_windows[size_t(state.current)],
                     "Page " + std::to_string(state.current + 1), out);
}

// One step of a script: tokens, with a "quoted text" kept whole and marked by its
// leading quote.
std::vector<std::string> tokens(const std::string& line) {
    // The line: type 1001 "a b" # note gives three tokens: type, 1001 and "a b, with the opening
    // quote kept and the closing one dropped. A # starts a comment only where a token would begin,
    // so a#b is one token.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size() || line[i] == '#')
            break;
        if (line[i] == '"') {
            // A missing closing quote takes the rest of the line as the text. There is no escape
            // for a quote inside it.
            size_t end = line.find('"', i + 1);
            out.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
            i = end == std::string::npos ? line.size() : end + 1;
        } else {
            size_t end = line.find_first_of(" \t", i);
            out.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
            i = end == std::string::npos ? line.size() : end;
        }
    }
    return out;
}

// The kept quote tells a text from a number: select 5 "3" looks for an entry beginning with 3,
// while select 5 3 takes index 3.
bool quoted_token(const std::string& s) {
    return !s.empty() && s[0] == '"';
}
std::string unquoted(const std::string& s) {
    return quoted_token(s) ? s.substr(1) : s;
}

// The whole token must be a decimal number: "12x" is refused, and so is a quoted number because of
// its leading quote. A minus sign is accepted.
bool to_int(const std::string& s, int& v) {
    if (s.empty())
        return false;
    char* end = nullptr;
    long n = std::strtol(s.c_str(), &end, 10);
    if (*end)
        return false;
    v = int(n);
    return true;
}

// The form of a step, checked for the whole script before its first step runs: the verb
// and the kinds of its arguments (whether a control exists is seen only when it runs).
std::string check_step(const std::vector<std::string>& t) {
    // The token list must not be empty, which run ensures by skipping blank and comment lines. An
    // empty result means that the step is well formed.
    const std::string& verb = t[0];
    auto is_int = [&](size_t at) {
        int v;
        return t.size() > at && to_int(t[at], v);
    };
    if (verb == "apply" || verb == "ok" || verb == "cancel")
        return t.size() == 1 ? "" : verb + " takes no argument";
    if (verb == "page")
        return t.size() == 2 && is_int(1) ? "" : "expects a page number";
    if (verb == "click")
        return t.size() == 2 && is_int(1) ? "" : "expects a control id";
    if (verb == "answer") {
        for (const char* a : {"yes", "no", "ok", "cancel", "retry", "abort", "ignore"})
            if (t.size() == 2 && t[1] == a)
                return "";
        return "expects yes, no, ok, cancel, retry, abort or ignore";
    }
    // The verbs left all take a control id first. An unknown verb is caught here if no number
    // follows it, and at the end of the function if one does.
    if (!is_int(1))
        return verb == "check" || verb == "trackbar" || verb == "type" || verb == "select"
                   ? "expects a control id"
                   : "unknown step \"" + verb + "\"";
    if (verb == "check")
        return t.size() == 3 && (t[2] == "on" || t[2] == "off") ? "" : "expects on or off";
    if (verb == "trackbar")
        return t.size() == 3 && is_int(2) ? "" : "expects a position";
    if (verb == "type")
        return t.size() == 3 ? "" : "expects a text";
    if (verb == "select")
        return t.size() == 3 && (quoted_token(t[2]) || is_int(2))
                   ? ""
                   : "expects an index or a \"text\"";
    return "unknown step \"" + verb + "\"";
}

struct Runner {
    std::unique_ptr<Opened> device;
    std::vector<std::vector<std::string>> steps;
    // Parallel to steps: lines[i] is the text that steps[i] was cut from, so both must grow
    // together.
    std::vector<std::string> lines; // as written
    // A member and not a local of run_steps, because a step that opens a modal dialog makes
    // run_steps run again inside itself. The inner run takes the steps that follow, and the outer
    // one goes on after them.
    size_t next = 0;
    bool failed = false;
    std::ostream& out;

    explicit Runner(std::ostream& o) : out(o) {}

    // Where control ids are looked up: the last modal dialog in the list if there is one,
    // otherwise the current page. Null when the sheet is closed or shows no page.
    HWND target() {
        auto modal = winsim::ui::modal_dialogs();
        if (!modal.empty())
            return modal.back();
        auto state = winsim::ui::sheet_state(device->sheet);
        return state.open && state.current >= 0 ? state.page_windows[size_t(state.current)]
                                                : nullptr;
    }

    // Returns an empty string on success and otherwise the reason, which run_steps prints before
    // going on with the next step.
    std::string perform(const std::vector<std::string>& t) {
        const std::string& verb = t[0];
        HWND sheet = device->sheet;
        // The id is resolved when the step runs, so the same number may name another control once
        // the page has changed or a dialog has opened.
        auto control = [&](size_t at, HWND& hwnd) -> std::string {
            int id;
            if (t.size() <= at || !to_int(t[at], id))
                return "expects a control id";
            HWND dialog = target();
            hwnd = dialog ? GetDlgItem(dialog, id) : nullptr;
            return hwnd ? "" : "no control " + t[at];
        };
        HWND hwnd = nullptr;
        std::string error;
        if (verb == "page") {
            int n;
            if (t.size() != 2 || !to_int(t[1], n))
                return "expects a page number";
            // Scripts count pages from 1 and the sheet from 0: "page 2" selects index 1.
            return winsim::ui::select_page(sheet, n - 1) ? "" : "cannot show page " + t[1];
        }
        if (verb == "apply")
            return winsim::ui::press_apply(sheet) ? "" : "Apply is disabled or a page refused";
        if (verb == "ok")
            return winsim::ui::press_ok(sheet) ? "" : "a page refused";
        if (verb == "cancel") {
            // With a modal dialog open, the step cancels that dialog and leaves the sheet alone.
            // The dialog gets the WM_COMMAND that a click on its Cancel button would send.
            if (!winsim::ui::modal_dialogs().empty()) {
                HWND dialog = target();
                SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
                return "";
            }
            return winsim::ui::press_cancel(sheet) ? "" : "the sheet cannot be cancelled";
        }
        if (verb == "answer") {
            static const struct {
                const char* name;
                int id;
            } answers[] = {{"yes", IDYES},       {"no", IDNO},       {"ok", IDOK},
                           {"cancel", IDCANCEL}, {"retry", IDRETRY}, {"abort", IDABORT},
                           {"ignore", IDIGNORE}};
            for (const auto& a : answers)
                if (t.size() == 2 && t[1] == a.name) {
                    // Only hands over the answer for the next box, so the step belongs before the
                    // one that raises the box.
                    winsim::ui::answer_next_box(a.id);
                    return "";
                }
            return "expects yes, no, ok, cancel, retry, abort or ignore";
        }
        if (verb == "click") {
            if (!(error = control(1, hwnd)).empty())
                return error;
            return winsim::ui::click(hwnd) ? "" : "cannot click " + t[1];
        }
        if (verb == "check") {
            if (!(error = control(1, hwnd)).empty())
                return error;
            if (t.size() != 3 || (t[2] != "on" && t[2] != "off"))
                return "expects on or off";
            return winsim::ui::set_checked(hwnd, t[2] == "on") ? "" : "cannot check " + t[1];
        }
        if (verb == "trackbar") {
            int pos;
            if (!(error = control(1, hwnd)).empty())
                return error;
            if (t.size() != 3 || !to_int(t[2], pos))
                return "expects a position";
            return winsim::ui::move_trackbar(hwnd, pos) ? ""
                                                        : "cannot move " + t[1] + " to " + t[2];
        }
        if (verb == "type") {
            if (!(error = control(1, hwnd)).empty())
                return error;
            if (t.size() != 3)
                return "expects a text";
            return winsim::ui::type_text(hwnd, utf8_to_utf16(unquoted(t[2])))
                       ? ""
                       : "cannot type into " + t[1];
        }
        if (verb == "select") {
            if (!(error = control(1, hwnd)).empty())
                return error;
            if (t.size() != 3)
                return "expects an index or a text";
            int index = -1;
            if (quoted_token(t[2])) {
                // The first entry that begins with the text, as typing it in the list does.
                std::u16string want = utf8_to_utf16(unquoted(t[2]));
                index = -1;
                // The entries are found through the parent's list of controls. With "9600",
                // "19200" and "115200", the text "1" picks index 1, the first that fits; case
                // counts. The index stays -1 when no entry begins with the text.
                for (const auto& c : winsim::ui::controls_of(GetParent(hwnd)))
                    if (c.hwnd == hwnd)
                        for (size_t i = 0; i < c.items.size() && index < 0; ++i)
                            if (c.items[i].compare(0, want.size(), want) == 0)
                                index = int(i);
            } else if (!to_int(t[2], index)) {
                return "expects an index or a \"text\"";
            }
            return winsim::ui::select_item(hwnd, index)
                       ? ""
                       : "cannot select " + unquoted(t[2]) + " in " + t[1];
        }
        return "unknown step";
    }

    // Runs steps until the script ends or the sheet closes; for a modal dialog (which
    // EndDialog hides), until the dialog has ended.
    void run_steps(HWND modal) {
        // A null modal means the sheet itself, and then only the end of the script or the closing
        // of the sheet stops the loop.
        while (next < steps.size() && !(modal && !IsWindowVisible(modal))) {
            const std::string& line = lines[next];
            // next moves on before the step runs. Otherwise a dialog opened by the step would
            // start its inner run with the same step again.
            const std::vector<std::string>& t = steps[next++];
            out << "> " << line << "\n";
            std::string error = perform(t);
            if (!error.empty()) {
                // A failed step does not stop the script; it only makes run return 1 at the end.
                failed = true;
                out << "failed: " << error << "\n";
            }
            print_events(out);
            if (modal && !IsWindowVisible(modal))
                out << "Dialog ended\n";
            else if (modal)
                print_dialog(modal, "Dialog", out);
            else
                print_sheet(device->sheet, out);
            // Holds for the inner run too: once the sheet has closed, the steps left over are not
            // run at any level.
            if (!winsim::ui::sheet_state(device->sheet).open)
                return;
        }
    }
};

} // namespace

// Takes two sets, all known devices and those present now, and marks a device by looking its id up
// in the second.
int list(std::ostream& out) {
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) {
        out << "devmgr: cannot list the devices (error " << hex_error(GetLastError()) << ")\n";
        return 2;
    }
    // If this set cannot be had, the list is still printed, with each device shown as absent.
    HDEVINFO present =
        SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    std::vector<std::u16string> present_ids;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    WCHAR id[512];
    for (DWORD i = 0; present != INVALID_HANDLE_VALUE && SetupDiEnumDeviceInfo(present, i, &data);
         ++i)
        if (SetupDiGetDeviceInstanceIdW(present, &data, id, 512, nullptr))
            present_ids.push_back(id);
    if (present != INVALID_HANDLE_VALUE)
        SetupDiDestroyDeviceInfoList(present);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        // A device whose id cannot be read is left out, since the id is what the other commands
        // need to open it.
        if (!SetupDiGetDeviceInstanceIdW(set, &data, id, 512, nullptr))
            continue;
        std::u16string name = device_property(set, &data, SPDRP_FRIENDLYNAME);
        if (name.empty())
            name = device_property(set, &data, SPDRP_DEVICEDESC);
        bool on = false;
        for (const auto& p : present_ids)
            on = on || p == id;
        out << utf16_to_utf8(id) << (on ? "  present  " : "  absent   ") << "\""
            << utf16_to_utf8(name) << "\"\n";
    }
    SetupDiDestroyDeviceInfoList(set);
    return 0;
}

// Returns 2 when there is no sheet to show and 0 otherwise, even if single pages could not be
// shown.
int show(const std::string& instance_id, std::ostream& out) {
    auto device = open_device(instance_id, out);
    if (!device || !device->sheet)
        return 2;
    print_events(out);
    size_t count = winsim::ui::sheet_state(device->sheet).tabs.size();
    for (size_t i = 0; i < count; ++i) {
        if (!winsim::ui::select_page(device->sheet, int(i))) {
            out << "Page " << i + 1 << " cannot be shown\n";
            continue;
        }
        // Printed before the page, so that what selecting it caused stands above its contents.
        print_events(out);
        // Read anew after each selection, so that the window taken is the one the page has now.
        auto state = winsim::ui::sheet_state(device->sheet);
        print_dialog(state.page_windows[i], "Page " + std::to_string(i + 1), out);
    }
    // The sheet is closed before finish_changes, which acts on what the pages left pending.
    winsim::ui::press_cancel(device->sheet);
    print_events(out);
    finish_changes(*device, out);
    return 0;
}

// Returns 0 when each step succeeded, 1 when at least one failed, and 2 when the script is
// malformed or the device has no sheet. The script is checked in full before the device is opened,
// so a malformed one changes nothing.
int run(const std::string& instance_id, const std::vector<std::string>& lines, std::ostream& out) {
    Runner runner(out);
    bool well_formed = true;
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        auto t = tokens(line);
        if (t.empty())
            continue;
        const std::string error = check_step(t);
        if (!error.empty()) {
            // The number counts blank and comment lines too, so it matches the script as written.
            // The loop goes on, to report the other malformed lines in the same pass.
            out << "devmgr: line " << n + 1 << ": " << error << "\n";
            well_formed = false;
        }
        runner.steps.push_back(t);
        // Finds a character for certain, since a line of blanks alone has no tokens and was
        // skipped above.
        size_t first = line.find_first_not_of(" \t");
        runner.lines.push_back(line.substr(first));
    }
    if (!well_formed)
        return 2;
    runner.device = open_device(instance_id, out);
    if (!runner.device || !runner.device->sheet)
        return 2;
    print_events(out);
    print_sheet(runner.device->sheet, out);
    // Called with a modal dialog while the step that opened it is still being performed; the
    // following steps then act on the dialog until it ends.
    winsim::ui::set_modal_handler([&](HWND dialog) {
        print_dialog(dialog, "Dialog", out);
        runner.run_steps(dialog);
    });
    runner.run_steps(nullptr);
    // The handler refers to runner and out by reference, so it must be removed before they go out
    // of scope.
    winsim::ui::set_modal_handler(nullptr);
    // A script that ends without ok or cancel leaves the sheet open, and changes not yet applied
    // are then dropped through Cancel.
    if (winsim::ui::sheet_state(runner.device->sheet).open) {
        out << "> (end of script: Cancel)\n";
        winsim::ui::press_cancel(runner.device->sheet);
        print_events(out);
    }
    // Before the reset below, because it needs the device's information set.
    finish_changes(*runner.device, out);
    // Destroyed here and not at the end of the function, so that the last print_events can still
    // show what the libraries write while they are unloaded.
    runner.device.reset();
    print_events(out);
    return runner.failed ? 1 : 0;
}

} // namespace devmgr
