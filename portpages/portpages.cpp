// Entry points of the Ports property page provider and the services every page shares.
#include "portpages/portpages.h"

#include <stdarg.h>

// Three exported providers answer the device installer's request for a property page. Each builds
// a context with page_context, and add_page wraps it in a property sheet page and passes that to
// the caller's add function. The context then lives as long as the page and is freed by the page's
// release callback. The remaining functions are small helpers for messages, strings, registry
// values, device properties and dialog controls. LibMain has to run first, because it sets
// module_instance and loads the generic error text.
HINSTANCE module_instance;

namespace {

// The generic error, loaded once: its text, its caption and the word "Close".
WCHAR generic_error_text[201];
WCHAR generic_error_caption[31];
WCHAR close_word[41];

constexpr size_t kMessageFormatChars = 520;
constexpr size_t kMessageChars = 1039;

// A failed query counts as local, since true needs both a successful call and a machine handle.
// The call rejects a structure whose cbSize is not set.
bool remote_machine(HDEVINFO set) {
    SP_DEVINFO_LIST_DETAIL_DATA_W detail;
    std::memset(&detail, 0, sizeof detail);
    detail.cbSize = sizeof detail;
    return SetupDiGetDeviceInfoListDetailW(set, &detail) && detail.RemoteMachineHandle != nullptr;
}

// Messages other than release get nonzero, because a zero answer to PSPCB_CREATE would keep the
// page from being created. Release frees both blocks allocated by SerialPortPropPageProvider.
UINT CALLBACK serial_page_callback(HWND, UINT message, LPPROPSHEETPAGEW page) {
    if (message != PSPCB_RELEASE)
        return 1;
    serial_page_context* context = reinterpret_cast<serial_page_context*>(page->lParam);
    if (context) {
        // This block goes first because its pointer is stored in the context. It is null when its
        // allocation failed, which LocalFree accepts.
        LocalFree(context->advanced);
        LocalFree(context);
    }
    return 0;
}

UINT CALLBACK free_context_callback(HWND, UINT message, LPPROPSHEETPAGEW page) {
    if (message != PSPCB_RELEASE)
        return 1;
    LocalFree(reinterpret_cast<HLOCAL>(page->lParam));
    return 0;
}

// Creates the page and hands it to the device installer; the context belongs to the page
// from then on, also when it is refused.
BOOL add_page(int template_id, DLGPROC procedure, LPFNPSPCALLBACKW callback, void* context,
              LPFNADDPROPSHEETPAGE add_page_function, LPARAM add_page_context) {
    PROPSHEETPAGEW page;
    std::memset(&page, 0, sizeof page);
    page.dwSize = sizeof page;
    page.dwFlags = PSP_USECALLBACK;
    page.hInstance = module_instance;
    page.pszTemplate = MAKEINTRESOURCEW(template_id);
    page.pfnDlgProc = procedure;
    page.lParam = reinterpret_cast<LPARAM>(context);
    page.pfnCallback = callback;
    HPROPSHEETPAGE handle = CreatePropertySheetPageW(&page);
    if (!handle) {
        // No page exists, so no release message will come. The callback is called by hand with the
        // same structure, whose lParam leads it to the context.
        callback(nullptr, PSPCB_RELEASE, &page);
        return FALSE;
    }
    if (!add_page_function(handle, add_page_context)) {
        // Destroying the page runs its release callback, which frees the context.
        DestroyPropertySheetPage(handle);
        return FALSE;
    }
    return TRUE;
}

// The driver key's "PortSubClassOther" (nonzero) or "PortSubClass" (zero) mark a port
// that is not a serial port of its own, as one byte each.
bool serial_page_wanted(HDEVINFO set, PSP_DEVINFO_DATA data) {
    HKEY key = SetupDiCreateDevRegKeyW(set, data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, nullptr, nullptr);
    if (key == INVALID_HANDLE_VALUE || !key)
        return true;
    bool wanted = true;
    BYTE value = 0;
    DWORD type = 0, size = sizeof value;
    // A value counts only if it is REG_BINARY and exactly one byte long. A longer one does not fit
    // the buffer, so the query fails and PortSubClass decides, as it does after a
    // PortSubClassOther of zero.
    if (RegQueryValueExW(key, TEXT("PortSubClassOther"), nullptr, &type, &value, &size) ==
            ERROR_SUCCESS &&
        type == REG_BINARY && size == 1 && value != 0) {
        wanted = false;
    } else {
        // The first query may have changed size: a four-byte PortSubClassOther leaves 4 in it,
        // which would overstate the one-byte buffer in the second query.
        size = sizeof value;
        if (RegQueryValueExW(key, TEXT("PortSubClass"), nullptr, &type, &value, &size) ==
                ERROR_SUCCESS &&
            type == REG_BINARY && size == 1 && value == 0)
            wanted = false;
    }
    RegCloseKey(key);
    return wanted;
}

// A page's zero-filled context for the request, recording the device; nullptr when the
// provider answers at once with *answer (no memory, or not a request for a page).
template <typename Context> Context* page_context(PSP_PROPSHEETPAGE_REQUEST request, BOOL* answer) {
    Context* context = static_cast<Context*>(LocalAlloc(LPTR, sizeof(Context)));
    if (!context) {
        show_generic_error(nullptr);
        *answer = FALSE;
        return nullptr;
    }
    // Other kinds of request get TRUE although no page is added. The block is freed here because
    // no page will own it.
    if (request->PageRequested != SPPSR_ENUM_ADV_DEVICE_PROPERTIES) {
        LocalFree(context);
        *answer = TRUE;
        return nullptr;
    }
    // The set handle and the pointer to the device data are stored, not the data itself, so both
    // must stay valid while the page exists.
    context->device_info_set = request->DeviceInfoSet;
    context->device_info_data = request->DeviceInfoData;
    context->local_machine = remote_machine(request->DeviceInfoSet) ? FALSE : TRUE;
    return context;
}

} // namespace

extern "C" BOOL WINAPI LibMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        module_instance = module;
        DisableThreadLibraryCalls(module);
        // Loaded at attach so that show_generic_error needs no resource lookup later, when memory
        // may be short or a string could not be loaded. The counts include the terminator.
        LoadStringW(module, IDS_OUT_OF_MEMORY, generic_error_text, 201);
        LoadStringW(module, IDS_COMM_PORT, generic_error_caption, 31);
        LoadStringW(module, IDS_CLOSE, close_word, 41);
    }
    return TRUE;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    return LibMain(module, reason, reserved);
}

extern "C" BOOL WINAPI SerialPortPropPageProvider(PSP_PROPSHEETPAGE_REQUEST request,
                                                  LPFNADDPROPSHEETPAGE add_page_function,
                                                  LPARAM add_page_context) {
    if (!serial_page_wanted(request->DeviceInfoSet, request->DeviceInfoData))
        return FALSE;
    BOOL answer = FALSE;
    serial_page_context* context = page_context<serial_page_context>(request, &answer);
    if (!context)
        return answer;
    // A failed allocation does not cost the page: it is still added, with advanced_allowed off.
    // That flag is TRUE only for a local machine with a non-null pointer, so it must be tested
    // before `advanced` is used.
    context->advanced =
        static_cast<serial_advanced_context*>(LocalAlloc(LPTR, sizeof(serial_advanced_context)));
    context->advanced_allowed = context->local_machine;
    if (context->advanced) {
        context->advanced->device_info_set = request->DeviceInfoSet;
        context->advanced->device_info_data = request->DeviceInfoData;
    } else {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        context->advanced_allowed = FALSE;
    }
    return add_page(DLG_SERIAL_PAGE, serial_page_proc, serial_page_callback, context,
                    add_page_function, add_page_context);
}

extern "C" BOOL WINAPI ParallelPortPropPageProvider(PSP_PROPSHEETPAGE_REQUEST request,
                                                    LPFNADDPROPSHEETPAGE add_page_function,
                                                    LPARAM add_page_context) {
    BOOL answer = FALSE;
    parallel_page_context* context = page_context<parallel_page_context>(request, &answer);
    if (!context)
        return answer;
    return add_page(DLG_PARALLEL_PAGE, parallel_page_proc, free_context_callback, context,
                    add_page_function, add_page_context);
}

// The card page works on the local machine's stores (DOS device names, the COM name
// database, the device maps); for a remote machine it shows the card's ports read-only.
extern "C" BOOL WINAPI MultiIOCardPropPageProvider(PSP_PROPSHEETPAGE_REQUEST request,
                                                   LPFNADDPROPSHEETPAGE add_page_function,
                                                   LPARAM add_page_context) {
    BOOL answer = FALSE;
    card_page_context* context = page_context<card_page_context>(request, &answer);
    if (!context)
        return answer;
    return add_page(DLG_CARD_PAGE, card_page_proc, free_context_callback, context,
                    add_page_function, add_page_context);
}

void show_generic_error(HWND owner) {
    MessageBoxW(owner, generic_error_text, generic_error_caption, MB_SYSTEMMODAL | MB_ICONERROR);
}

// The arguments after `type` must match the placeholders in string text_id, which the compiler
// cannot check because the format comes from the resources. The caption is not formatted.
int show_message(HWND owner, UINT text_id, UINT caption_id, UINT type, ...) {
    WCHAR format[kMessageFormatChars + 1];
    WCHAR text[kMessageChars + 1];
    WCHAR caption[kMessageFormatChars + 1];
    if (text_id == 0 || !load_text(text_id, format, kMessageFormatChars + 1) ||
        !load_text(caption_id, caption, kMessageFormatChars + 1)) {
        show_generic_error(owner);
        return 0;
    }
    va_list args;
    va_start(args, type);
    _vsnwprintf_s(text, kMessageChars + 1, _TRUNCATE, format, args);
    va_end(args);
    int button = MessageBoxW(owner, text, caption, type);
    if (button == 0) {
        show_generic_error(owner);
        return 0;
    }
    return button;
}

void copy_text(WCHAR* dest, size_t chars, const WCHAR* src) {
    wcsncpy_s(dest, chars, src ? src : TEXT(""), _TRUNCATE);
}

void format_text(WCHAR* dest, size_t chars, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    _vsnwprintf_s(dest, chars, _TRUNCATE, format, args);
    va_end(args);
}

// Clears dest before the lookup, so a missing string leaves an empty text even if the caller
// ignores the result. `chars` includes the terminator and must be at least 1, since LoadStringW
// treats 0 as a request for a pointer.
bool load_text(UINT id, WCHAR* dest, int chars) {
    dest[0] = 0;
    return LoadStringW(module_instance, id, dest, chars) > 0;
}

// "COM12" with skip 3 gives 12. Reading stops at the first character that is not a digit, and a
// text shorter than skip gives 0.
DWORD number_after(const WCHAR* text, size_t skip) {
    if (wcslen(text) < skip)
        return 0;
    DWORD n = 0;
    for (const WCHAR* p = text + skip; *p >= '0' && *p <= '9'; ++p) {
        // Keeps the next step within 32 bits: the largest n that goes on is 100000000, which
        // becomes at most 1000000009. Further digits are dropped.
        if (n > 100000000)
            break;
        n = n * 10 + static_cast<DWORD>(*p - '0');
    }
    return n;
}

// SetupDi reports failure as INVALID_HANDLE_VALUE, which becomes null here so that callers need
// one test. The caller closes the key.
HKEY open_device_key(HDEVINFO set, PSP_DEVINFO_DATA data, REGSAM access) {
    HKEY key = SetupDiOpenDevRegKey(set, data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, access);
    return key == INVALID_HANDLE_VALUE ? nullptr : key;
}

// Accepts four bytes of data whatever their registry type. *value is written only on success, so a
// default placed there beforehand survives a failure.
bool read_dword(HKEY key, const WCHAR* name, DWORD* value) {
    DWORD v = 0, type = 0, size = sizeof v;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
            ERROR_SUCCESS ||
        size != sizeof v)
        return false;
    *value = v;
    return true;
}

LSTATUS write_dword(HKEY key, const WCHAR* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

bool read_text(HKEY key, const WCHAR* name, WCHAR* dest, DWORD bytes) {
    const DWORD chars = bytes / sizeof(WCHAR);
    // `bytes` counts bytes, not characters. One character is held back for the terminator: for 520
    // bytes the query may fill 518, that is 259 characters, and the zero goes to index 259 at the
    // latest.
    DWORD type = 0, size = bytes - sizeof(WCHAR);
    dest[0] = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(dest), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        dest[0] = 0;
        return false;
    }
    // The stored data need not end in a NUL.
    dest[size / sizeof(WCHAR) < chars ? size / sizeof(WCHAR) : chars - 1] = 0;
    return true;
}

// The stored size includes the terminator: "LPT1" is written as 5 characters, 10 bytes.
LSTATUS write_text(HKEY key, const WCHAR* name, const WCHAR* text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR)));
}

// The parameters are set first because the installer reads them while handling DIF_PROPERTYCHANGE.
// Its own result is not passed on, so true means only that it was called.
bool call_property_change(HDEVINFO set, PSP_DEVINFO_DATA data) {
    SP_PROPCHANGE_PARAMS params;
    std::memset(&params, 0, sizeof params);
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    params.StateChange = DICS_PROPCHANGE;
    params.Scope = DICS_FLAG_GLOBAL;
    if (!SetupDiSetClassInstallParamsW(set, data, &params.ClassInstallHeader, sizeof params))
        return false;
    SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, data);
    return true;
}

// The current parameters are read first so that the new flags join those already set. If they
// cannot be read, nothing is changed.
void add_install_flags(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD flags, DWORD flags_ex) {
    SP_DEVINSTALL_PARAMS_W params;
    std::memset(&params, 0, sizeof params);
    params.cbSize = sizeof params;
    if (!SetupDiGetDeviceInstallParamsW(set, data, &params))
        return;
    params.Flags |= flags;
    params.FlagsEx |= flags_ex;
    SetupDiSetDeviceInstallParamsW(set, data, &params);
}

// "Serial Port" and COM5 give "Serial Port (COM5)". If the description cannot be read, the name
// consists of a space and the bracketed port name.
BOOL set_friendly_name_from_description(HDEVINFO set, PSP_DEVINFO_DATA data,
                                        const WCHAR* port_name) {
    WCHAR description[260];
    WCHAR friendly[260];
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, data, SPDRP_DEVICEDESC, &type,
                                           reinterpret_cast<BYTE*>(description),
                                           sizeof description - sizeof(WCHAR), nullptr))
        description[0] = 0;
    description[259] = 0;
    format_text(friendly, 260, TEXT("%s (%s)"), description, port_name);
    return SetupDiSetDeviceRegistryPropertyW(
        set, data, SPDRP_FRIENDLYNAME, reinterpret_cast<const BYTE*>(friendly),
        static_cast<DWORD>((wcslen(friendly) + 1) * sizeof(WCHAR)));
}

DWORD port_device_request(const WCHAR* port_name, DWORD code, void* input, DWORD input_size,
                          void* output, DWORD output_size) {
    WCHAR path[kPortNameChars + 8];
    format_text(path, kPortNameChars + 8, TEXT("\\\\.\\%s"), port_name);
    HANDLE port =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_DATA;
    DWORD returned = 0;
    BOOL ok =
        DeviceIoControl(port, code, input, input_size, output, output_size, &returned, nullptr);
    CloseHandle(port);
    return ok ? 0 : ERROR_INVALID_DATA;
}

// `bytes` is stored as given and has to count the terminator of `text`. An existing value is left
// alone and gives false, just like a failure.
bool create_ports_value(const WCHAR* name, const WCHAR* text, DWORD bytes) {
    HKEY ports = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPortsKey, 0, KEY_ALL_ACCESS, &ports) != ERROR_SUCCESS)
        return false;
    bool created = false;
    if (RegQueryValueExW(ports, name, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        created = RegSetValueExW(ports, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                 bytes) == ERROR_SUCCESS;
    RegCloseKey(ports);
    return created;
}

void add_combo_text(HWND dialog, int id, const WCHAR* text) {
    SendDlgItemMessageW(dialog, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
}

void enable_control(HWND dialog, int id, BOOL enable) {
    EnableWindow(GetDlgItem(dialog, id), enable);
}

void mark_changed(HWND page) {
    PropSheet_Changed(GetParent(page), page);
}

void set_trackbar(HWND dialog, int id, int low, int high, int position) {
    // The range comes first because the trackbar forces a position into its current range.
    SendDlgItemMessageW(dialog, id, TBM_SETRANGE, TRUE, MAKELPARAM(low, high));
    SendDlgItemMessageW(dialog, id, TBM_SETPOS, TRUE, position);
}

int trackbar_position(HWND dialog, int id) {
    return static_cast<int>(SendDlgItemMessageW(dialog, id, TBM_GETPOS, 0, 0));
}

// String format_id must hold one placeholder for an int. If the string is missing, the format is
// empty and the label is cleared.
void set_label(HWND dialog, int id, UINT format_id, int value) {
    WCHAR format[64];
    WCHAR text[80];
    load_text(format_id, format, 64);
    format_text(text, 80, format, value);
    SetDlgItemTextW(dialog, id, text);
}
