// The parallel port's "Port Settings" page: the port driver's filter resource method, its
// legacy Plug and Play detection and the port's LPT number.
#include "portpages/portpages.h"

namespace {

// Shows and changes the settings of one parallel port. When the page opens, read_settings loads
// the context from the registry and fill_numbers builds the LPT list from the name found there, so
// they must run in that order. Nothing the user picks is stored until PSN_APPLY, when apply
// compares the controls with the context and writes the differences. The filter method and the
// name belong to the port's device, while the legacy detection flag lies in the Parport service's
// own key.
const WCHAR kParportParameters[] = TEXT("SYSTEM\\CurrentControlSet\\Services\\Parport\\Parameters");
constexpr int kLptNumbers = 9;

parallel_page_context* context_of(HWND page) {
    return reinterpret_cast<parallel_page_context*>(GetWindowLongPtrW(page, GWLP_USERDATA));
}

// Missing values are written back with their defaults, so opening the page can already change the
// registry. Without the device key or a PortName it returns early and leaves the other fields as
// they were.
void read_settings(parallel_page_context* context) {
    HKEY key =
        open_device_key(context->device_info_set, context->device_info_data, KEY_READ | KEY_WRITE);
    if (!key)
        return;
    // The size is in bytes, two for each character.
    if (!read_text(key, TEXT("PortName"), context->port_name, kPortNameChars * 2)) {
        RegCloseKey(key);
        return;
    }
    if (!read_dword(key, TEXT("FilterResourceMethod"), &context->filter_resource_method)) {
        context->filter_resource_method = 1;
        write_dword(key, TEXT("FilterResourceMethod"), 1);
    }
    RegCloseKey(key);
    HKEY parameters = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParportParameters, 0, KEY_READ | KEY_WRITE,
                      &parameters) != ERROR_SUCCESS) {
        // Without the service key, legacy detection is shown as off.
        context->legacy_detection = 0;
        return;
    }
    if (!read_dword(parameters, TEXT("ParEnableLegacyZip"), &context->legacy_detection)) {
        context->legacy_detection = 0;
        write_dword(parameters, TEXT("ParEnableLegacyZip"), 0);
    }
    RegCloseKey(parameters);
}

// Row n - 1 is LPTn, which apply relies on. Without a port name the list stays empty and disabled,
// and apply then finds no selection and keeps the present number.
void fill_numbers(HWND page, const parallel_page_context* context) {
    if (!context->port_name[0]) {
        enable_control(page, IDC_LPT_NUMBER, FALSE);
        enable_control(page, IDC_LPT_NUMBER_LABEL, FALSE);
        return;
    }
    const DWORD own = number_after(context->port_name, 3);
    WCHAR suffix[41];
    if (!load_text(IDS_IN_USE, suffix, 41))
        copy_text(suffix, 41, TEXT(" (in use)"));
    bool in_use[kLptNumbers];
    lpt_numbers_in_use(in_use);
    for (int n = 1; n <= kLptNumbers; ++n) {
        WCHAR entry[41];
        format_text(entry, 41, TEXT("LPT%d"), n);
        // The port's own name is in use as well but is left unmarked. The suffix brings its own
        // leading space.
        if (in_use[n - 1] && wcscmp(entry, context->port_name) != 0) {
            WCHAR marked[41];
            format_text(marked, 41, TEXT("%s%s"), entry, suffix);
            copy_text(entry, 41, marked);
        }
        add_combo_text(page, IDC_LPT_NUMBER, entry);
    }
    // LPT2 selects row 1. A number outside 1 to 9 passes -1, which clears the selection.
    SendDlgItemMessageW(page, IDC_LPT_NUMBER, CB_SETCURSEL,
                        own >= 1 && own <= kLptNumbers ? own - 1 : static_cast<WPARAM>(-1), 0);
}

// Any value other than 0 and 2 shows as "never", which is method 1 in apply.
int radio_of_method(DWORD method) {
    return method == 0   ? IDC_TRY_NO_INTERRUPT
           : method == 2 ? IDC_ANY_INTERRUPT
                         : IDC_NEVER_INTERRUPT;
}

// The Ports value of a new LPT name, and the reboot it needs.
void add_ports_value(HWND page, DWORD number) {
    WCHAR name[260];
    format_text(name, 260, TEXT("LPT%u:"), number);
    if (create_ports_value(name, nullptr, 0))
        show_message(page, IDS_REBOOT, IDS_SETTING_SUCCESS, MB_ICONINFORMATION);
}

// Returns without touching anything when neither number, method nor flag differs. If the device
// key cannot be opened, nothing is written, not even the flag, which lies elsewhere.
void apply(HWND page, parallel_page_context* context) {
    // Stays in force when none of the three buttons is checked.
    DWORD method = context->filter_resource_method;
    if (IsDlgButtonChecked(page, IDC_TRY_NO_INTERRUPT) == BST_CHECKED)
        method = 0;
    else if (IsDlgButtonChecked(page, IDC_NEVER_INTERRUPT) == BST_CHECKED)
        method = 1;
    else if (IsDlgButtonChecked(page, IDC_ANY_INTERRUPT) == BST_CHECKED)
        method = 2;
    const DWORD current = number_after(context->port_name, 3);
    const LRESULT entry = SendDlgItemMessageW(page, IDC_LPT_NUMBER, CB_GETCURSEL, 0, 0);
    // Rows start at 0, so row 2 is LPT3.
    const DWORD wanted = entry == CB_ERR ? current : static_cast<DWORD>(entry) + 1;
    const DWORD flag = IsDlgButtonChecked(page, IDC_LEGACY_DETECTION) == BST_CHECKED ? 1 : 0;
    if (wanted == current && method == context->filter_resource_method &&
        flag == context->legacy_detection)
        return;

    HKEY key =
        open_device_key(context->device_info_set, context->device_info_data, KEY_READ | KEY_WRITE);
    if (!key)
        return;
    if (wanted != current) {
        rename_parallel_port(page, context, wanted);
        // Only a completed rename gives the new name a Ports value.
        if (number_after(context->port_name, 3) == wanted)
            add_ports_value(page, wanted);
    }
    if (method != context->filter_resource_method)
        write_dword(key, TEXT("FilterResourceMethod"), method);
    RegCloseKey(key);

    bool flag_written = false;
    if (flag != context->legacy_detection) {
        HKEY parameters = nullptr;
        // Creates the key if it is missing, whereas read_settings just opens it.
        LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParportParameters, 0, nullptr,
                                    REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                                    &parameters, nullptr);
        if (r == ERROR_SUCCESS) {
            r = write_dword(parameters, TEXT("ParEnableLegacyZip"), flag);
            RegCloseKey(parameters);
        }
        // Stays false when the flag did not change or could not be written, which decides between
        // the two kinds of install flags below.
        flag_written = r == ERROR_SUCCESS;
        if (!flag_written)
            show_message(page, IDS_LEGACY_DETECTION_ERROR, IDS_PARALLEL_PORT_PROPERTIES, MB_OK);
    }
    // Switching legacy detection off asks for a reboot. Every other change, and a failed write of
    // the flag, marks a property change as pending.
    if (flag_written && flag == 0)
        add_install_flags(context->device_info_set, context->device_info_data,
                          DI_NEEDREBOOT | DI_PROPERTIES_CHANGE, 0);
    else
        add_install_flags(context->device_info_set, context->device_info_data, 0,
                          DI_FLAGSEX_PROPCHANGE_PENDING);
}

} // namespace

INT_PTR CALLBACK parallel_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    parallel_page_context* context = context_of(page);
    switch (message) {
    case WM_INITDIALOG:
        context = reinterpret_cast<parallel_page_context*>(
            reinterpret_cast<LPPROPSHEETPAGEW>(lparam)->lParam);
        SetWindowLongPtrW(page, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(context));
        read_settings(context);
        fill_numbers(page, context);
        CheckRadioButton(page, IDC_TRY_NO_INTERRUPT, IDC_ANY_INTERRUPT,
                         radio_of_method(context->filter_resource_method));
        CheckDlgButton(page, IDC_LEGACY_DETECTION,
                       context->legacy_detection ? BST_CHECKED : BST_UNCHECKED);
        return TRUE;
    case WM_COMMAND:
        // A new number, method or detection setting is a change for the sheet's Apply.
        if (HIWORD(wparam) == CBN_SELCHANGE ||
            (HIWORD(wparam) == BN_CLICKED &&
             ((LOWORD(wparam) >= IDC_TRY_NO_INTERRUPT && LOWORD(wparam) <= IDC_ANY_INTERRUPT) ||
              LOWORD(wparam) == IDC_LEGACY_DETECTION)))
            mark_changed(page);
        else if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)
            EndDialog(page, 0);
        return FALSE;
    case WM_NOTIFY:
        if (context && reinterpret_cast<LPNMHDR>(lparam)->code == PSN_APPLY) {
            apply(page, context);
            SetWindowLongPtrW(page, DWLP_MSGRESULT, PSNRET_NOERROR);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}
