// The serial port's "Port Settings" page: the default communication settings that Windows
// keeps in the profile section "Ports" under the port's name and a colon.
#include "portpages/portpages.h"

namespace {

// Loads a port's default communication settings into five lists and saves them when the property
// sheet is applied. The port's name comes from its device key, and the settings come from a
// profile string that is split at its commas. Each field becomes a list index, kept in the page's
// context as the last saved state; saving turns the indices back into text through the suffix
// tables. The lists must be filled before settings are loaded, because loading selects entries.
// The advanced dialog works on its own copy of the port name, and a rename made there is copied
// back.
const WCHAR* const kBaudRates[] = {
    TEXT("75"),     TEXT("110"),    TEXT("134"),   TEXT("150"),   TEXT("300"),    TEXT("600"),
    TEXT("1200"),   TEXT("1800"),   TEXT("2400"),  TEXT("4800"),  TEXT("7200"),   TEXT("9600"),
    TEXT("14400"),  TEXT("19200"),  TEXT("38400"), TEXT("57600"), TEXT("115200"), TEXT("128000"),
    TEXT("230400"), TEXT("460800"), TEXT("921600")};
const WCHAR* const kDataBits[] = {TEXT("4"), TEXT("5"), TEXT("6"), TEXT("7"), TEXT("8")};

// The suffix tables are indexed by list selection. Their order has to agree with the list strings
// and with the indices that load_settings assigns: 'e' is 0, 'o' 1, 'n' 2, 'm' 3 and 's' 4.
const WCHAR* const kParitySuffix[] = {TEXT(",e"), TEXT(",o"), TEXT(",n"), TEXT(",m"), TEXT(",s")};
const WCHAR* const kDataBitsSuffix[] = {TEXT(",4"), TEXT(",5"), TEXT(",6"), TEXT(",7"), TEXT(",8")};
// The trailing space of the last entry is removed by next_field on loading, so the comparison with
// "2" still matches.
const WCHAR* const kStopBitsSuffix[] = {TEXT(",1"), TEXT(",1.5"), TEXT(",2 ")};
const WCHAR* const kFlowSuffix[] = {TEXT(",x"), TEXT(",p"), TEXT(" ")};

// These defaults are list indices, not values: data bits 4 means the entry "8", and parity 2 means
// ",n".
constexpr int kDefaultParity = 2;
constexpr int kDefaultDataBits = 4;
constexpr int kDefaultStopBits = 0;
constexpr int kDefaultFlow = 2;
constexpr DWORD kProfileChars = 81;
constexpr size_t kSettingsChars = 259;
constexpr int kBaudChars = 20;

const WCHAR kPortsSection[] = TEXT("Ports");
const int kLists[] = {IDC_BAUD, IDC_DATA_BITS, IDC_PARITY, IDC_STOP_BITS, IDC_FLOW_CONTROL};

// Adds the entries of a list string, which begins with its own separator; in the stop-bits
// list the first '.' of an entry becomes the user's decimal separator.
void fill_from_string(HWND page, int id, UINT string_id, WCHAR decimal) {
    WCHAR list[128];
    if (!load_text(string_id, list, 128))
        return;
    // Taking the separator from the text itself leaves each list string free to choose its own:
    // ";A;B" yields the entries A and B.
    const WCHAR separator = list[0];
    WCHAR* entry = list + 1;
    while (true) {
        WCHAR* end = entry;
        while (*end && *end != separator)
            ++end;
        // Has to be noted before the terminator is written over the separator, after which the two
        // cases look alike.
        const bool last = *end == 0;
        *end = 0;
        // Zero turns the replacement off, as for the parity and flow control lists.
        if (decimal)
            for (WCHAR* p = entry; *p; ++p)
                if (*p == '.') {
                    *p = decimal;
                    break;
                }
        add_combo_text(page, id, entry);
        if (last)
            break;
        entry = end + 1;
    }
}

// A selection made this way sends no CBN_SELCHANGE, so filling the page does not mark it as
// changed.
void select(HWND page, int id, int index) {
    SendDlgItemMessageW(page, id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

// Gives -1 when nothing is selected, which save_settings checks for.
int selection(HWND page, int id) {
    return static_cast<int>(SendDlgItemMessageW(page, id, CB_GETCURSEL, 0, 0));
}

void select_baud(HWND page, const WCHAR* digits) {
    // Matches the beginning of an entry, searching from the top: "9600" gives index 11. A rate
    // that matches nothing falls back to the first entry, 75.
    LRESULT found = SendDlgItemMessageW(page, IDC_BAUD, CB_FINDSTRING, static_cast<WPARAM>(-1),
                                        reinterpret_cast<LPARAM>(digits));
    select(page, IDC_BAUD, found == CB_ERR ? 0 : static_cast<int>(found));
}

// Sets the lists and leaves the context alone, so a later save still compares with the last saved
// settings.
void select_defaults(HWND page) {
    select_baud(page, TEXT("9600"));
    select(page, IDC_PARITY, kDefaultParity);
    select(page, IDC_DATA_BITS, kDefaultDataBits);
    select(page, IDC_STOP_BITS, kDefaultStopBits);
    select(page, IDC_FLOW_CONTROL, kDefaultFlow);
}

void fill_lists(HWND page) {
    for (const WCHAR* rate : kBaudRates)
        add_combo_text(page, IDC_BAUD, rate);
    for (const WCHAR* bits : kDataBits)
        add_combo_text(page, IDC_DATA_BITS, bits);
    fill_from_string(page, IDC_PARITY, IDS_PARITY_LIST, 0);
    WCHAR decimal[4] = {};
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, decimal, 4) == 0)
        decimal[0] = 0;
    // If the locale query fails, '.' is replaced by itself and the entries stay as they are.
    fill_from_string(page, IDC_STOP_BITS, IDS_STOP_BITS_LIST, decimal[0] ? decimal[0] : '.');
    fill_from_string(page, IDC_FLOW_CONTROL, IDS_FLOW_CONTROL_LIST, 0);
    // Comes last because it needs the entries. It also gives every list a selection in case
    // load_settings returns early.
    select_defaults(page);
}

// The next comma-separated field of `*cursor`, without its leading and trailing spaces.
WCHAR* next_field(WCHAR** cursor) {
    // Works in place, cutting the text at the comma. At the end of the text the cursor stays on
    // the terminator, so further calls give empty fields: "9600,n,8,1 " yields "9600", "n", "8",
    // "1" and then an empty flow field.
    WCHAR* start = *cursor;
    WCHAR* end = start;
    while (*end && *end != ',')
        ++end;
    *cursor = *end ? end + 1 : end;
    *end = 0;
    while (*start == ' ')
        ++start;
    // Stops at the start of the field, so a field of nothing but spaces becomes empty.
    for (WCHAR* back = end; back > start && back[-1] == ' ';)
        *--back = 0;
    return start;
}

// COM3 becomes "COM3:". Callers size the buffer for the name plus the colon and the terminator.
void profile_key(const serial_page_context* context, WCHAR* key, size_t chars) {
    format_text(key, chars, TEXT("%s:"), context->port_name);
}

void load_settings(HWND page, serial_page_context* context) {
    HKEY key = open_device_key(context->device_info_set, context->device_info_data, KEY_READ);
    if (!key)
        return;
    bool named = read_text(key, TEXT("PortName"), context->port_name, kPortNameChars * 2);
    RegCloseKey(key);
    // Without a name there is nothing to look up, and the defaults chosen by fill_lists stay on
    // the page.
    if (!named || !context->port_name[0])
        return;

    WCHAR name[kPortNameChars + 2];
    profile_key(context, name, kPortNameChars + 2);
    WCHAR settings[kProfileChars];
    GetProfileStringW(kPortsSection, name, TEXT(""), settings, kProfileChars);
    // An absent entry reads as empty. The default settings are then stored as well as shown, so
    // the section has an entry for this port from now on.
    if (!settings[0]) {
        copy_text(settings, kProfileChars, kDefaultSettings);
        WriteProfileStringW(kPortsSection, name, settings);
    }

    WCHAR* cursor = settings;
    // The calls must follow the order of the fields in the string, as each one moves the shared
    // cursor.
    WCHAR* baud = next_field(&cursor);
    WCHAR* parity = next_field(&cursor);
    WCHAR* data_bits = next_field(&cursor);
    WCHAR* stop_bits = next_field(&cursor);
    WCHAR* flow = next_field(&cursor);

    WCHAR digits[kBaudChars];
    size_t n = 0;
    // Takes the leading digits, at most 19, so that trailing text doesn't disturb the search in
    // the list.
    while (n + 1 < kBaudChars && baud[n] >= '0' && baud[n] <= '9') {
        digits[n] = baud[n];
        ++n;
    }
    digits[n] = 0;
    context->baud = number_after(digits, 0);
    if (digits[0])
        select_baud(page, digits);
    else
        select(page, IDC_BAUD, 0);

    switch (parity[0]) {
    case 'e':
        context->parity = 0;
        break;
    case 'o':
        context->parity = 1;
        break;
    case 'm':
        context->parity = 3;
        break;
    case 's':
        context->parity = 4;
        break;
    // The letter 'n', an empty field and any other letter all end here.
    default:
        context->parity = kDefaultParity;
        break;
    }
    // The digit's distance from '4' is the index, so '8' gives 4. Anything else gives the default,
    // which is the same entry.
    context->data_bits =
        data_bits[0] >= '4' && data_bits[0] <= '8' ? data_bits[0] - '4' : kDefaultDataBits;
    // The stored text uses '.', whatever decimal separator the list displays.
    if (wcscmp(stop_bits, TEXT("1.5")) == 0)
        context->stop_bits = 1;
    else if (wcscmp(stop_bits, TEXT("2")) == 0)
        context->stop_bits = 2;
    else
        context->stop_bits = kDefaultStopBits;
    context->flow_control = flow[0] == 'x' ? 0 : flow[0] == 'p' ? 1 : kDefaultFlow;

    select(page, IDC_PARITY, context->parity);
    select(page, IDC_DATA_BITS, context->data_bits);
    select(page, IDC_STOP_BITS, context->stop_bits);
    select(page, IDC_FLOW_CONTROL, context->flow_control);
}

// A port without a readable name has no key of its own in the section, so nothing is
// saved for it.
void save_settings(HWND page, serial_page_context* context) {
    // An empty name would otherwise produce the bare key ":".
    if (!context->port_name[0])
        return;
    WCHAR name[kPortNameChars + 2];
    profile_key(context, name, kPortNameChars + 2);
    WCHAR baud[kBaudChars];
    GetDlgItemTextW(page, IDC_BAUD, baud, kBaudChars);
    if (!baud[0])
        return;
    const int parity = selection(page, IDC_PARITY);
    const int data_bits = selection(page, IDC_DATA_BITS);
    const int stop_bits = selection(page, IDC_STOP_BITS);
    const int flow = selection(page, IDC_FLOW_CONTROL);
    // Rejects a list without a selection and keeps the indices within the suffix tables used
    // below.
    if (parity < 0 || parity > 4 || data_bits < 0 || data_bits > 4 || stop_bits < 0 ||
        stop_bits > 2 || flow < 0 || flow > 2)
        return;
    WCHAR settings[kSettingsChars + 1];
    // With the default selections this gives "9600,n,8,1 ", where the last space is the suffix for
    // no flow control.
    format_text(settings, kSettingsChars + 1, TEXT("%s%s%s%s%s"), baud, kParitySuffix[parity],
                kDataBitsSuffix[data_bits], kStopBitsSuffix[stop_bits], kFlowSuffix[flow]);
    const DWORD baud_number = number_after(baud, 0);
    // Compares values, not text, so a stored string that differs merely in spacing is not
    // rewritten.
    if (baud_number == context->baud && parity == context->parity &&
        data_bits == context->data_bits && stop_bits == context->stop_bits &&
        flow == context->flow_control)
        return;
    WriteProfileStringW(kPortsSection, name, settings);
    // Sent after the profile is written, so that programs which react by reading the section find
    // the new settings. The call does not wait for windows of other threads.
    SendNotifyMessageW(HWND_BROADCAST, WM_WININICHANGE, 0, reinterpret_cast<LPARAM>(kPortsSection));
    call_property_change(context->device_info_set, context->device_info_data);
    // What is saved is what the next apply of this sheet compares with.
    context->baud = baud_number;
    context->parity = parity;
    context->data_bits = data_bits;
    context->stop_bits = stop_bits;
    context->flow_control = flow;
}

void open_advanced(HWND page, serial_page_context* context) {
    serial_advanced_context* advanced = context->advanced;
    // Refreshed at each opening, because an earlier rename may have changed the name.
    copy_text(advanced->port_name, kPortNameChars, context->port_name);
    DialogBoxParamW(module_instance, MAKEINTRESOURCEW(DLG_SERIAL_ADVANCED), page,
                    serial_advanced_proc, reinterpret_cast<LPARAM>(advanced));
    // The dialog is modal, so a rename is complete by now. Taking over the new name makes the next
    // save use the new key; after Cancel the two names are still equal.
    if (wcscmp(advanced->port_name, context->port_name) != 0)
        copy_text(context->port_name, kPortNameChars, advanced->port_name);
}

} // namespace

INT_PTR CALLBACK serial_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    serial_page_context* context =
        reinterpret_cast<serial_page_context*>(GetWindowLongPtrW(page, GWLP_USERDATA));
    switch (message) {
    case WM_INITDIALOG: {
        context = reinterpret_cast<serial_page_context*>(
            reinterpret_cast<LPPROPSHEETPAGEW>(lparam)->lParam);
        SetWindowLongPtrW(page, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(context));
        fill_lists(page);
        load_settings(page, context);
        if (!context->local_machine)
            for (int id : kLists)
                enable_control(page, id, FALSE);
        enable_control(page, IDC_ADVANCED, context->advanced_allowed);
        enable_control(page, IDC_RESTORE_DEFAULTS, context->local_machine);
        return TRUE;
    }
    case WM_COMMAND:
        if (!context)
            return FALSE;
        if (HIWORD(wparam) == CBN_SELCHANGE) {
            mark_changed(page);
        } else if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == IDC_ADVANCED) {
            open_advanced(page, context);
        } else if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == IDC_RESTORE_DEFAULTS) {
            select_defaults(page);
            mark_changed(page);
        }
        return FALSE;
    case WM_NOTIFY:
        if (context && reinterpret_cast<LPNMHDR>(lparam)->code == PSN_APPLY) {
            save_settings(page, context);
            SetWindowLongPtrW(page, DWLP_MSGRESULT, PSNRET_NOERROR);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}
