// The serial port's advanced settings: FIFO levels, the COM number and the electrical
// interface that the port's driver switches.
#include "portpages/portpages.h"

namespace {

// Runs the modal dialog in which a port's FIFO levels, COM number and electrical interface are
// edited. On opening, the registry, the COM number bitmap and the port's driver are read into a
// context that the caller passes in, and the controls are filled from it. The context keeps the
// values in force beside the ones being chosen, so that OK can compare them and act on
// differences. OK sends the interface mode first, then renames the port, then writes the levels.
// Cancel applies nothing from the controls, though opening the dialog may already have repaired
// levels in the registry.
constexpr DWORD kRxLimit = 112;
constexpr DWORD kTxLimit = 128;
// Indexed by trackbar step minus one, so the entries must stay in step with the thresholds in
// rx_step.
const DWORD kRxSteps[] = {1, 32, 64, 112};
constexpr int kComNumbers = 256;

// The order matters: mode_of_index walks these values upward, and enable_by_mode treats everything
// from MODE_RS422 on as able to have termination.
enum interface_mode : BYTE { MODE_RS232 = 0, MODE_RS422 = 1, MODE_RS485 = 2 };

constexpr BYTE kCapsRs232 = 0x01;
constexpr BYTE kCapsRs422 = 0x02;
constexpr BYTE kCapsRs485 = 0x04;
constexpr BYTE kCapsCarrierSense = 0x10;
constexpr BYTE kCapsTermination422 = 0x40;
constexpr BYTE kCapsTermination485 = 0x80;

constexpr BYTE kModeRs232 = 0x01;
constexpr BYTE kModeRs422 = 0x02;
constexpr BYTE kModeRs485 = 0x04;
// Written to select RS-485. It contains kModeRs485, so a mode byte of 0x0C read back later is
// still recognised as RS-485.
constexpr BYTE kModeRs485Set = 0x0C;
constexpr BYTE kModeCarrierSense = 0x10;
constexpr BYTE kModeKept = 0x20;
constexpr BYTE kModeTermination422 = 0x40;
constexpr BYTE kModeTermination485 = 0x80;

// Rounds a level up to the next step: 0 and 1 give step 1, 14 gives step 2 (level 32), 65 gives
// step 4 (level 112). Levels above the limit are cut to it first.
int rx_step(DWORD level) {
    if (level > kRxLimit)
        level = kRxLimit;
    return level <= 1 ? 1 : level <= 32 ? 2 : level <= 64 ? 3 : 4;
}

// The receive steps a port offers: those within its receive maximum, at least the first.
int rx_steps_offered(DWORD rx_max) {
    int steps = 1;
    while (steps < 4 && kRxSteps[steps] <= rx_max)
        ++steps;
    return steps;
}

// The step shown for a level: never one the port cannot do.
int rx_position(const serial_advanced_context* context, DWORD level) {
    const int step = rx_step(level);
    const int offered = rx_steps_offered(context->fifo_rx_max);
    return step < offered ? step : offered;
}

// The inverse of rx_step for the four exact levels. Steps outside 1 to 4 are clamped, so the table
// index stays within 0 to 3.
DWORD rx_step_level(int step) {
    return kRxSteps[step < 1 ? 0 : step > 4 ? 3 : step - 1];
}

// Null until WM_INITDIALOG has stored the pointer; a dialog can receive messages before that one.
serial_advanced_context* context_of(HWND dialog) {
    return reinterpret_cast<serial_advanced_context*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
}

// Missing or out-of-range levels are repaired in the registry at once.
void read_fifo_values(serial_advanced_context* context) {
    HKEY key =
        open_device_key(context->device_info_set, context->device_info_data, KEY_READ | KEY_WRITE);
    context->fifo_rx_max = kRxLimit;
    context->fifo_tx_max = kTxLimit;
    context->rx_level = kRxLimit;
    context->tx_level = kTxLimit;
    if (!key)
        return;
    // A FIFO holds at least one byte: a maximum of 0 is taken as 1.
    DWORD value = 0;
    if (read_dword(key, TEXT("FifoRxMax"), &value) && value <= kRxLimit)
        context->fifo_rx_max = value ? value : 1;
    if (read_dword(key, TEXT("FifoTxMax"), &value) && value <= kTxLimit)
        context->fifo_tx_max = value ? value : 1;
    if (read_dword(key, TEXT("RxFIFO"), &value) && value <= kRxLimit)
        context->rx_level = value;
    else
        context->rx_level = write_dword(key, TEXT("RxFIFO"), context->fifo_rx_max) == ERROR_SUCCESS
                                ? context->fifo_rx_max
                                : kRxLimit;
    if (read_dword(key, TEXT("TxFIFO"), &value) && value <= kTxLimit)
        context->tx_level = value;
    else
        context->tx_level = write_dword(key, TEXT("TxFIFO"), context->fifo_tx_max) == ERROR_SUCCESS
                                ? context->fifo_tx_max
                                : kTxLimit;
    RegCloseKey(key);
}

// The receive trackbar counts steps, not levels, so its position is translated first: position 3
// is shown as 64.
void update_rx_label(HWND dialog) {
    set_label(dialog, IDC_RX_HIGH, IDS_HIGH,
              static_cast<int>(rx_step_level(trackbar_position(dialog, IDC_RX_TRACKBAR))));
}

void update_tx_label(HWND dialog) {
    // Here the position is the level itself, so it needs no table, just a cap at the limit.
    int position = trackbar_position(dialog, IDC_TX_TRACKBAR);
    set_label(dialog, IDC_TX_HIGH, IDS_HIGH,
              position > static_cast<int>(kTxLimit) ? static_cast<int>(kTxLimit) : position);
}

void init_fifo_controls(HWND dialog, serial_advanced_context* context) {
    set_trackbar(dialog, IDC_RX_TRACKBAR, 1, rx_steps_offered(context->fifo_rx_max),
                 rx_position(context, context->rx_level));
    WCHAR format[64];
    WCHAR text[80];
    GetDlgItemTextW(dialog, IDC_RX_LOW, format, 64);
    format_text(text, 80, format, 1);
    SetDlgItemTextW(dialog, IDC_RX_LOW, text);
    update_rx_label(dialog);

    set_trackbar(dialog, IDC_TX_TRACKBAR, 1, static_cast<int>(context->fifo_tx_max),
                 static_cast<int>(context->tx_level));
    SendDlgItemMessageW(dialog, IDC_TX_TRACKBAR, TBM_SETTIC, 0, 43);
    SendDlgItemMessageW(dialog, IDC_TX_TRACKBAR, TBM_SETTIC, 0, 86);
    set_label(dialog, IDC_TX_LOW, IDS_LOW, 1);
    update_tx_label(dialog);
}

void fill_com_numbers(HWND dialog, serial_advanced_context* context) {
    if (!context->port_name[0]) {
        enable_control(dialog, IDC_PORT_NUMBER, FALSE);
        enable_control(dialog, IDC_PORT_NUMBER_LABEL, FALSE);
        return;
    }
    DWORD own = number_after(context->port_name, 3);
    own = own < 1 ? 1 : own > kComNumbers ? kComNumbers : own;
    BYTE image[512];
    if (!read_comdb_image(image, sizeof image)) {
        show_message(dialog, IDS_COMDB_LOAD_FAIL, IDS_FILL_PORT_NAME, MB_ICONINFORMATION);
        return;
    }
    image[(own - 1) / 8] &= static_cast<BYTE>(~(1u << ((own - 1) % 8)));
    WCHAR in_use[41];
    load_text(IDS_IN_USE, in_use, 41);
    for (int n = 1; n <= kComNumbers; ++n) {
        WCHAR entry[64];
        const bool claimed = image[(n - 1) / 8] & (1u << ((n - 1) % 8));
        format_text(entry, 64, TEXT("COM%d%s"), n, claimed ? in_use : TEXT(""));
        add_combo_text(dialog, IDC_PORT_NUMBER, entry);
    }
    SendDlgItemMessageW(dialog, IDC_PORT_NUMBER, CB_SETCURSEL, own - 1, 0);
}

// The list holds the supported modes in the order RS-232, RS-422, RS-485.
int mode_of_index(const serial_advanced_context* context, int index) {
    const BYTE caps = context->port_interface_caps;
    // Counts supported modes, not all modes. With caps 0x05 (RS-232 and RS-485), index 1 skips
    // RS-422 and gives RS-485. An index that matches no entry, including -1, ends at the RS-485
    // fallback.
    int position = 0;
    for (BYTE mode = MODE_RS232; mode <= MODE_RS485; ++mode) {
        const BYTE bit = mode == MODE_RS232   ? kCapsRs232
                         : mode == MODE_RS422 ? kCapsRs422
                                              : kCapsRs485;
        if (!(caps & bit))
            continue;
        if (position++ == index)
            return mode;
    }
    return MODE_RS485;
}

// The inverse of mode_of_index: the index is the number of supported modes that precede this one.
// With caps 0x06, RS-485 has just RS-422 before it and gets index 1.
int index_of_mode(const serial_advanced_context* context, int mode) {
    const BYTE caps = context->port_interface_caps;
    if (mode == MODE_RS232)
        return 0;
    if (mode == MODE_RS422)
        return caps & kCapsRs232 ? 1 : 0;
    return (caps & kCapsRs232 ? 1 : 0) + (caps & kCapsRs422 ? 1 : 0);
}

// Termination applies to RS-422 and RS-485, carrier sense to RS-485 alone. Disabling a check box
// leaves its check mark as it was.
void enable_by_mode(HWND dialog, int mode) {
    enable_control(dialog, IDC_INTERFACE_LABEL, TRUE);
    enable_control(dialog, IDC_INTERFACE, TRUE);
    enable_control(dialog, IDC_TERMINATION, mode >= MODE_RS422);
    enable_control(dialog, IDC_CARRIER_SENSE, mode == MODE_RS485);
}

// Needs the list already filled, since the index refers to its entries. Selecting by CB_SETCURSEL
// sends no CBN_SELCHANGE, so the dependent controls are enabled here directly.
void show_interface(HWND dialog, const serial_advanced_context* context) {
    SendDlgItemMessageW(dialog, IDC_INTERFACE, CB_SETCURSEL,
                        static_cast<WPARAM>(index_of_mode(context, context->new_mode)), 0);
    CheckDlgButton(dialog, IDC_TERMINATION, context->new_termination ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(dialog, IDC_CARRIER_SENSE,
                   context->new_carrier_sense ? BST_CHECKED : BST_UNCHECKED);
    enable_by_mode(dialog, context->new_mode);
}

void init_interface(HWND dialog, serial_advanced_context* context) {
    BYTE caps = 0, mode = 0;
    // Both one-byte queries must succeed, and the mode byte must name at least one of the three
    // modes; otherwise the interface counts as unsupported. The second query is skipped when the
    // first fails.
    context->interface_supported = port_device_request(context->port_name, kIoctlGetInterfaceCaps,
                                                       nullptr, 0, &caps, 1) == 0 &&
                                   port_device_request(context->port_name, kIoctlGetInterfaceMode,
                                                       nullptr, 0, &mode, 1) == 0 &&
                                   (mode & (kModeRs232 | kModeRs422 | kModeRs485));
    // The cleared flag also makes restore_defaults and set_interface leave the interface alone, so
    // the fields set below are not used in that case.
    if (!context->interface_supported) {
        static const int kInterfaceControls[] = {IDC_INTERFACE_LABEL, IDC_INTERFACE,
                                                 IDC_TERMINATION, IDC_CARRIER_SENSE};
        for (int id : kInterfaceControls)
            enable_control(dialog, id, FALSE);
        return;
    }
    context->port_interface_caps = caps;
    // If several mode bits are set, RS-232 wins over RS-422, and RS-422 over RS-485.
    context->current_mode = mode & kModeRs232   ? MODE_RS232
                            : mode & kModeRs422 ? MODE_RS422
                                                : MODE_RS485;
    // Two driver bits share one check box, so either of them sets the flag. set_interface picks
    // the right bit again from the chosen mode.
    context->current_termination = mode & (kModeTermination422 | kModeTermination485) ? 1 : 0;
    context->current_carrier_sense = mode & kModeCarrierSense ? 1 : 0;
    // Held aside unchanged so that set_interface can put it back into the byte it sends.
    context->kept_mode_bit = mode & kModeKept;
    // The chosen values start equal to the current ones, so that OK without an edit sends nothing
    // to the driver.
    context->new_mode = context->current_mode;
    context->new_termination = context->current_termination;
    context->new_carrier_sense = context->current_carrier_sense;
    // The entries must be added in the order that mode_of_index and index_of_mode assume, under
    // the same capability bits.
    if (caps & kCapsRs232)
        add_combo_text(dialog, IDC_INTERFACE, TEXT("RS-232"));
    if (caps & kCapsRs422)
        add_combo_text(dialog, IDC_INTERFACE, TEXT("RS-422"));
    if (caps & kCapsRs485)
        add_combo_text(dialog, IDC_INTERFACE, TEXT("RS-485"));
    show_interface(dialog, context);
}

void initialise(HWND dialog, serial_advanced_context* context) {
    // The levels have to be in the context before init_fifo_controls uses them.
    read_fifo_values(context);
    init_fifo_controls(dialog, context);
    fill_com_numbers(dialog, context);
    init_interface(dialog, context);
    WCHAR format[128];
    WCHAR title[160];
    load_text(IDS_ADVANCED_TITLE, format, 128);
    format_text(title, 160, format, context->port_name[0] ? context->port_name : TEXT("COMX"));
    SetWindowTextW(dialog, title);
}

void restore_defaults(HWND dialog, serial_advanced_context* context) {
    SendDlgItemMessageW(dialog, IDC_RX_TRACKBAR, TBM_SETPOS, TRUE,
                        rx_position(context, context->fifo_rx_max));
    SendDlgItemMessageW(dialog, IDC_TX_TRACKBAR, TBM_SETPOS, TRUE,
                        static_cast<LPARAM>(context->fifo_tx_max));
    update_rx_label(dialog);
    update_tx_label(dialog);
    LRESULT own =
        SendDlgItemMessageW(dialog, IDC_PORT_NUMBER, CB_FINDSTRING, static_cast<WPARAM>(-1),
                            reinterpret_cast<LPARAM>(context->port_name));
    if (own != CB_ERR)
        SendDlgItemMessageW(dialog, IDC_PORT_NUMBER, CB_SETCURSEL, static_cast<WPARAM>(own), 0);
    if (!context->interface_supported)
        return;
    const BYTE caps = context->port_interface_caps;
    if (caps & kCapsRs232) {
        context->new_mode = MODE_RS232;
    } else if (caps & kCapsRs485) {
        context->new_mode = MODE_RS485;
        context->new_carrier_sense = 1;
    } else {
        context->new_mode = MODE_RS422;
    }
    context->new_termination = 0;
    show_interface(dialog, context);
}

void set_interface(HWND dialog, serial_advanced_context* context) {
    if (!context->interface_supported)
        return;
    const int index =
        static_cast<int>(SendDlgItemMessageW(dialog, IDC_INTERFACE, CB_GETCURSEL, 0, 0));
    // With no selection the index is -1, and the mode already in the context is kept.
    if (index >= 0)
        context->new_mode = static_cast<BYTE>(mode_of_index(context, index));
    context->new_termination = IsDlgButtonChecked(dialog, IDC_TERMINATION) == BST_CHECKED;
    context->new_carrier_sense = IsDlgButtonChecked(dialog, IDC_CARRIER_SENSE) == BST_CHECKED;
    const BYTE caps = context->port_interface_caps;
    // The byte is built up from the kept bit, and each option is added only if the port reports
    // the capability. RS-485 with termination and carrier sense under caps 0x94 gives 0x0C, 0x80
    // and 0x10, so 0x9C, or 0xBC with the kept bit.
    BYTE mode = context->kept_mode_bit;
    if (context->new_mode == MODE_RS232 && (caps & kCapsRs232))
        mode |= kModeRs232;
    if (context->new_mode == MODE_RS422 && (caps & kCapsRs422))
        mode |= kModeRs422;
    if (context->new_mode == MODE_RS485 && (caps & kCapsRs485))
        mode |= kModeRs485Set;
    if (context->new_termination) {
        if (context->new_mode == MODE_RS422 && (caps & kCapsTermination422))
            mode |= kModeTermination422;
        if (context->new_mode == MODE_RS485 && (caps & kCapsTermination485))
            mode |= kModeTermination485;
    }
    if (context->new_mode == MODE_RS485 && context->new_carrier_sense && (caps & kCapsCarrierSense))
        mode |= kModeCarrierSense;
    // The comparison uses the three separate choices, not the assembled byte.
    if (context->new_mode != context->current_mode ||
        context->new_termination != context->current_termination ||
        context->new_carrier_sense != context->current_carrier_sense)
        port_device_request(context->port_name, kIoctlSetInterfaceMode, &mode, 1, nullptr, 0);
}

// Renames through the owner page, whose parent is the property sheet; the context takes
// the new name when the rename completed.
void rename_to(HWND dialog, serial_advanced_context* context, DWORD current, DWORD wanted) {
    if (current == wanted)
        return;
    // When the rename does not complete, the context keeps the old name, which tells the calling
    // page that nothing changed.
    if (rename_com_port(GetParent(dialog), context->device_info_set, context->device_info_data,
                        current, wanted))
        format_text(context->port_name, kPortNameChars, TEXT("COM%u"), wanted);
}

void apply_fifo_and_number(HWND dialog, serial_advanced_context* context) {
    const DWORD rx = rx_step_level(trackbar_position(dialog, IDC_RX_TRACKBAR));
    const DWORD tx = static_cast<DWORD>(trackbar_position(dialog, IDC_TX_TRACKBAR));
    const DWORD current = number_after(context->port_name, 3);
    const LRESULT selected = SendDlgItemMessageW(dialog, IDC_PORT_NUMBER, CB_GETCURSEL, 0, 0);
    // Index 0 is COM1, hence the added one. Without a selection the wanted number equals the
    // current one and rename_to does nothing.
    const DWORD wanted = selected == CB_ERR ? current : static_cast<DWORD>(selected) + 1;
    rename_to(dialog, context, current, wanted);
    // Compared after the rename, so a new number takes effect even when both levels are unchanged.
    if (rx == context->rx_level && tx == context->tx_level)
        return;
    HKEY key =
        open_device_key(context->device_info_set, context->device_info_data, KEY_READ | KEY_WRITE);
    if (key) {
        if (rx != context->rx_level)
            write_dword(key, TEXT("RxFIFO"), rx);
        if (tx != context->tx_level)
            write_dword(key, TEXT("TxFIFO"), tx);
        RegCloseKey(key);
    }
    context->rx_level = rx;
    context->tx_level = tx;
    // Reached when at least one level differs, after the writes are done and the key is closed.
    call_property_change(context->device_info_set, context->device_info_data);
}

} // namespace

INT_PTR CALLBACK serial_advanced_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    serial_advanced_context* context = context_of(dialog);
    switch (message) {
    case WM_INITDIALOG:
        context = reinterpret_cast<serial_advanced_context*>(lparam);
        // Stored before anything else, because later messages find the context through the window.
        SetWindowLongPtrW(dialog, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(context));
        initialise(dialog, context);
        return TRUE;
    case WM_HSCROLL:
        // Both trackbars send the same message; lparam carries the handle of the one that moved.
        if (reinterpret_cast<HWND>(lparam) == GetDlgItem(dialog, IDC_RX_TRACKBAR))
            update_rx_label(dialog);
        else if (reinterpret_cast<HWND>(lparam) == GetDlgItem(dialog, IDC_TX_TRACKBAR))
            update_tx_label(dialog);
        return TRUE;
    case WM_COMMAND:
        if (!context)
            return FALSE;
        switch (LOWORD(wparam)) {
        case IDC_INTERFACE:
            if (HIWORD(wparam) == CBN_SELCHANGE && context->interface_supported) {
                const int index = static_cast<int>(
                    SendDlgItemMessageW(dialog, IDC_INTERFACE, CB_GETCURSEL, 0, 0));
                // The choice is recorded at once, so that termination and carrier sense are
                // enabled to match it while the dialog is still open.
                context->new_mode = static_cast<BYTE>(mode_of_index(context, index));
                enable_by_mode(dialog, context->new_mode);
            }
            return TRUE;
        case IDC_DEFAULTS:
            restore_defaults(dialog, context);
            return TRUE;
        case IDOK:
            // The driver is addressed by port name, so the interface request goes out before the
            // next call can rename the port.
            set_interface(dialog, context);
            apply_fifo_and_number(dialog, context);
            EndDialog(dialog, IDOK);
            return TRUE;
        case IDCANCEL:
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        default:
            return FALSE;
        }
    default:
        return FALSE;
    }
}
