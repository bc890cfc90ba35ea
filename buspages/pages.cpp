// The "DIO Property" and "CAN Property" pages: both read every card's channels from the
// service when they open, show one row per digital line or CAN controller, and write the
// rows the user changed back when the sheet applies.
#include "buspages/bus_sheet.h"
#include "buspages/ipc_client.h"
#include "buspages/resource.h"

namespace {

// What a page's fill returns when it could read no channel of its kind.
constexpr int kFillFailed = 13;
constexpr int kMaxCards = 255;
// A card's record holds 64 channel types from byte 20 and 64 channel numbers from byte 84; 84 + 64
// = 148 is kCardInfoSize.
constexpr int kMaxCardChannels = 64;
constexpr uint8_t kChannelTypeDio = 2;
constexpr uint8_t kChannelTypeSpi = 3;
// These types are also stored as a row's kind and compared with the DIO_ROW constants, so the two
// sets have to keep the same values.
constexpr uint8_t kBankInput = 1;
constexpr uint8_t kBankOutput = 2;
constexpr uint8_t kBankInOut = 3;
constexpr uint8_t kDeviceCan = 3;
constexpr int kDirectionColumnWidth = 80;

// Sixteen characters hold any 32-bit int: the longest, -2147483648, takes 11 and the terminator.
// The box is modal, so the caller waits until the user closes it.
void warn(HWND dialog, const WCHAR* caption, int value) {
    WCHAR text[16];
    swprintf_s(text, _countof(text), TEXT("%d"), value);
    MessageBoxW(dialog, text, caption, MB_OK | MB_ICONWARNING);
}

bus_page_data* page_data_of(HWND dialog) {
    return reinterpret_cast<bus_page_data*>(GetWindowLongPtrW(dialog, DWLP_USER));
}

// Adds the rows of one channel; false when its information could not be read.
using channel_reader = bool (*)(HWND dialog, bus_page_data* d, int32_t card_index, uint8_t channel);

// What both pages read first: the service's state, the number of cards and each card's
// channels; every channel of the page's type goes to read_channel. 0 when at least one
// channel was read and every card could be, kFillFailed otherwise (after warning boxes for
// a failed request).
int read_cards(HWND dialog, bus_page_data* d, uint8_t channel_type, channel_reader read_channel) {
    int r = get_service_state();
    if (r != 0) {
        warn(dialog, TEXT("get_service_state( ) FAIL !"), r);
        return kFillFailed;
    }
    int32_t count = 0;
    r = get_pc_card_amount(&count);
    if (r != 0) {
        warn(dialog, TEXT("get_pc_card_amount( ) FAIL !"), r);
        return kFillFailed;
    }
    if (count > kMaxCards)
        count = kMaxCards;
    int result = kFillFailed;
    for (int e = 0; e < count; ++e) {
        uint8_t info[kCardInfoSize];
        r = get_pc_card_info(e + 1, info);
        if (r != 0) {
            warn(dialog, TEXT("get_pc_card_info( ) FAIL !"), r);
            warn(dialog, TEXT("this card amount not exist"), e);
            return kFillFailed;
        }
        int channels = info[kCardInfoChannelCountOffset] < kMaxCardChannels
                           ? info[kCardInfoChannelCountOffset]
                           : kMaxCardChannels;
        for (int j = 0; j < channels; ++j) {
            if (info[kCardInfoChannelTypesOffset + j] == channel_type &&
                read_channel(dialog, d, info[kCardInfoIndexOffset],
                             info[kCardInfoChannelNumbersOffset + j]))
                result = 0;
        }
    }
    return result;
}

// Keeps the first failure of a page's state reads.
void note_read(int32_t* first_failure, int r) {
    if (r != 0 && *first_failure == 0)
        *first_failure = r;
}

// ---- DIO page

void add_row(HWND dialog, int list, const WCHAR* format, int number) {
    WCHAR text[32];
    swprintf_s(text, _countof(text), format, number);
    // A row's position in the list box doubles as its index in the page data arrays, so rows must
    // be added in the order the arrays are filled and the list must not sort them.
    SendDlgItemMessageW(dialog, list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
}

bool read_dio_channel(HWND dialog, bus_page_data* d, int32_t card_index, uint8_t channel) {
    uint8_t info[kDioChannelInfoSize] = {};
    if (get_channel_info_dio(card_index, channel, info) != 0)
        return false;
    int banks = info[kChannelInfoDioBankCountOffset] < kDioMaxBanks
                    ? info[kChannelInfoDioBankCountOffset]
                    : kDioMaxBanks;
    for (int b = 0; b < banks; ++b) {
        const uint8_t* bank = info + kChannelInfoDioBanksOffset + b * kDioBankRecordSize;
        int io_count = bank[kDioBankRecordIoCountOffset];
        int lines = io_count < static_cast<int>(kDioBankRecordIoNumbers)
                        ? io_count
                        : static_cast<int>(kDioBankRecordIoNumbers);
        const WCHAR* format = bank[kDioBankRecordTypeOffset] == kBankInput    ? TEXT("DI %d")
                              : bank[kDioBankRecordTypeOffset] == kBankOutput ? TEXT("DO %d")
                              : bank[kDioBankRecordTypeOffset] == kBankInOut  ? TEXT("DIO %d")
                                                                              : nullptr;
        if (!format)
            continue;
        for (int k = 1; k <= lines && d->dio_rows < kMaxDioRows; ++k) {
            int row = d->dio_rows++;
            add_row(dialog, IDC_DIO_ROWS, format, k);
            d->dio_kind[row] = bank[kDioBankRecordTypeOffset];
            if (bank[kDioBankRecordTypeOffset] != kBankOutput)
                continue;
            // The bank record lists the service's number of each of its lines.
            d->dio_output_number[row] = bank[kDioBankRecordIoNumbersOffset + (k - 1)];
            uint8_t value = 0;
            int r = get_dio_one_io_output_init_state_by_index(d->dio_output_number[row], &value);
            note_read(&d->dio_read_failure, r);
            d->dio_known[row] = r == 0;
            d->dio_current[row] = r == 0 ? value : 0;
            d->dio_wanted[row] = d->dio_current[row];
        }
    }
    return true;
}

bool dio_row_is_output(const bus_page_data* d, int row) {
    return row >= 0 && row < d->dio_rows && d->dio_kind[row] == DIO_ROW_OUTPUT;
}

// An output whose state is known: the one kind of row whose choice is shown and kept.
bool dio_row_is_known_output(const bus_page_data* d, int row) {
    return dio_row_is_output(d, row) && d->dio_known[row];
}

// CheckRadioButton clears the buttons whose identifiers lie between the two it is given, so
// IDC_DIO_HIGH and IDC_DIO_LOW (1102 and 1103) have to stay adjacent.
void check_level(HWND dialog, uint8_t high) {
    CheckRadioButton(dialog, IDC_DIO_HIGH, IDC_DIO_LOW, high ? IDC_DIO_HIGH : IDC_DIO_LOW);
}

// Neither level: the state of the output is not known.
void check_no_level(HWND dialog) {
    CheckDlgButton(dialog, IDC_DIO_HIGH, BST_UNCHECKED);
    CheckDlgButton(dialog, IDC_DIO_LOW, BST_UNCHECKED);
}

int fill_dio_page(HWND dialog, bus_page_data* d) {
    SendDlgItemMessageW(dialog, IDC_DIO_ROWS, LB_RESETCONTENT, 0, 0);
    SendDlgItemMessageW(dialog, IDC_DIO_DETAILS, LVM_DELETEALLITEMS, 0, 0);
    LVCOLUMNW column = {};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.cx = kDirectionColumnWidth;
    WCHAR title[] = TEXT("Direction");
    column.pszText = title;
    SendDlgItemMessageW(dialog, IDC_DIO_DETAILS, LVM_INSERTCOLUMNW, 0,
                        reinterpret_cast<LPARAM>(&column));
    d->dio_read_failure = 0;
    int r = read_cards(dialog, d, kChannelTypeDio, read_dio_channel);
    if (d->dio_read_failure != 0)
        warn(dialog, TEXT("get_dio_one_io_output_init_state_by_index( ) FAIL !"),
             d->dio_read_failure);
    int row = d->dio_selected;
    if (dio_row_is_output(d, row) && !d->dio_known[row])
        check_no_level(dialog);
    else
        check_level(dialog, dio_row_is_output(d, row) && d->dio_current[row] == 1);
    return r;
}

void show_dio_row(HWND dialog, bus_page_data* d, int row) {
    if (dio_row_is_known_output(d, d->dio_selected))
        d->dio_wanted[d->dio_selected] = IsDlgButtonChecked(dialog, IDC_DIO_HIGH) == BST_CHECKED;
    SendDlgItemMessageW(dialog, IDC_DIO_DETAILS, LVM_DELETEALLITEMS, 0, 0);
    EnableWindow(GetDlgItem(dialog, IDC_DIO_HIGH), FALSE);
    EnableWindow(GetDlgItem(dialog, IDC_DIO_LOW), FALSE);
    if (row < 0 || row >= d->dio_rows)
        return;
    const WCHAR* text = d->dio_kind[row] == DIO_ROW_INPUT    ? TEXT("Input")
                        : d->dio_kind[row] == DIO_ROW_OUTPUT ? TEXT("Output")
                        : d->dio_kind[row] == DIO_ROW_INOUT  ? TEXT("Input & Output")
                                                             : TEXT("Unknown");
    WCHAR item_text[32];
    wcscpy_s(item_text, _countof(item_text), text);
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    item.pszText = item_text;
    SendDlgItemMessageW(dialog, IDC_DIO_DETAILS, LVM_INSERTITEMW, 0,
                        reinterpret_cast<LPARAM>(&item));
    if (dio_row_is_known_output(d, row)) {
        // A page whose fill failed keeps its controls disabled.
        BOOL enable = d->dio_fill_result == 0;
        EnableWindow(GetDlgItem(dialog, IDC_DIO_HIGH), enable);
        EnableWindow(GetDlgItem(dialog, IDC_DIO_LOW), enable);
        check_level(dialog, d->dio_wanted[row]);
    } else if (dio_row_is_output(d, row)) {
        check_no_level(dialog);
    }
    d->dio_selected = row;
    SetFocus(GetDlgItem(dialog, IDC_DIO_ROWS));
    SendDlgItemMessageW(dialog, IDC_DIO_ROWS, LB_SETCURSEL, static_cast<WPARAM>(row), 0);
}

void apply_dio_page(HWND dialog, bus_page_data* d) {
    if (dio_row_is_known_output(d, d->dio_selected))
        d->dio_wanted[d->dio_selected] = IsDlgButtonChecked(dialog, IDC_DIO_HIGH) == BST_CHECKED;
    for (int row = 0; row < d->dio_rows; ++row) {
        if (d->dio_wanted[row] == d->dio_current[row])
            continue;
        int r = set_dio_one_io_output_init_state_by_index(d->dio_output_number[row],
                                                          d->dio_wanted[row]);
        if (r != 0)
            warn(dialog, TEXT("set_dio_one_io_output_init_state_by_index( ) FAIL !"), r);
    }
}

// ---- CAN page

// A controller's row names the state of a controller that is not error-active; one whose
// state could not be read is shown as the controller alone.
const WCHAR* can_row_format(uint8_t can_number) {
    uint8_t all[kCanAllSize] = {};
    if (get_can_all_by_index(can_number, all) != 0)
        return TEXT("CAN %d");
    switch (can_error_state_of(all[kCanAllEflgOffset])) {
    case CanErrorState::bus_off:
        return TEXT("CAN %d (bus-off)");
    case CanErrorState::passive:
        return TEXT("CAN %d (error-passive)");
    case CanErrorState::warning:
        return TEXT("CAN %d (error-warning)");
    default:
        return TEXT("CAN %d");
    }
}

bool read_spi_channel(HWND dialog, bus_page_data* d, int32_t card_index, uint8_t channel) {
    uint8_t info[kSpiChannelInfoSize] = {};
    if (get_channel_info_spi(card_index, channel, info) != 0)
        return false;
    int devices = info[kChannelInfoSpiDeviceCountOffset] < kSpiMaxDevices
                      ? info[kChannelInfoSpiDeviceCountOffset]
                      : kSpiMaxDevices;
    for (int i = 0; i < devices && d->can_rows < kMaxCanRows; ++i) {
        const uint8_t* device = info + kChannelInfoSpiDevicesOffset + i * kSpiDeviceRecordSize;
        // A controller the service gave no CAN number cannot be addressed.
        if (device[kSpiDeviceRecordTypeOffset] != kDeviceCan ||
            device[kSpiDeviceRecordCanNumberOffset] == 0)
            continue;
        int row = d->can_rows++;
        add_row(dialog, IDC_CAN_ROWS, can_row_format(device[kSpiDeviceRecordCanNumberOffset]),
                device[kSpiDeviceRecordCanNumberOffset]);
        d->can_number[row] = device[kSpiDeviceRecordCanNumberOffset];
        uint8_t value = 0;
        int r = get_can_termination_by_index(device[kSpiDeviceRecordCanNumberOffset], &value);
        note_read(&d->can_read_failure, r);
        d->can_known[row] = r == 0;
        d->can_current[row] = r == 0 ? value : 0;
        d->can_wanted[row] = d->can_current[row];
    }
    return true;
}

bool can_row_exists(const bus_page_data* d, int row) {
    return row >= 0 && row < d->can_rows;
}

bool can_row_is_known(const bus_page_data* d, int row) {
    return can_row_exists(d, row) && d->can_known[row];
}

int fill_can_page(HWND dialog, bus_page_data* d) {
    SendDlgItemMessageW(dialog, IDC_CAN_ROWS, LB_RESETCONTENT, 0, 0);
    d->can_read_failure = 0;
    int r = read_cards(dialog, d, kChannelTypeSpi, read_spi_channel);
    if (d->can_read_failure != 0)
        warn(dialog, TEXT("get_can_termination_by_index( ) FAIL !"), d->can_read_failure);
    int row = d->can_selected;
    CheckDlgButton(dialog, IDC_CAN_TERMINATION,
                   can_row_exists(d, row) && d->can_current[row] != 0 ? BST_CHECKED
                                                                      : BST_UNCHECKED);
    return r;
}

void keep_termination_choice(HWND dialog, bus_page_data* d) {
    if (can_row_is_known(d, d->can_selected))
        d->can_wanted[d->can_selected] =
            IsDlgButtonChecked(dialog, IDC_CAN_TERMINATION) == BST_CHECKED;
}

void select_can_row(HWND dialog, bus_page_data* d, int row) {
    keep_termination_choice(dialog, d);
    if (!can_row_exists(d, row))
        return;
    CheckDlgButton(dialog, IDC_CAN_TERMINATION,
                   d->can_wanted[row] != 0 ? BST_CHECKED : BST_UNCHECKED);
    // An unknown termination cannot be chosen; a page whose fill failed stays disabled.
    EnableWindow(GetDlgItem(dialog, IDC_CAN_TERMINATION),
                 d->can_fill_result == 0 && can_row_is_known(d, row));
    d->can_selected = row;
    SetFocus(GetDlgItem(dialog, IDC_CAN_ROWS));
    SendDlgItemMessageW(dialog, IDC_CAN_ROWS, LB_SETCURSEL, static_cast<WPARAM>(row), 0);
}

void apply_can_page(HWND dialog, bus_page_data* d) {
    keep_termination_choice(dialog, d);
    for (int row = 0; row < d->can_rows; ++row) {
        if (d->can_wanted[row] != d->can_current[row])
            set_can_termination_by_index(d->can_number[row], d->can_wanted[row]);
    }
}

// ---- Messages both pages handle alike

bool is_apply(LPARAM lparam) {
    return reinterpret_cast<const NMHDR*>(lparam)->code == static_cast<UINT>(PSN_APPLY);
}

void answer_apply(HWND dialog) {
    // A dialog procedure's return value says whether it handled a notification; the answer itself
    // travels in DWLP_MSGRESULT and counts because page_proc then returns TRUE.
    SetWindowLongPtrW(dialog, DWLP_MSGRESULT, PSNRET_NOERROR);
}

bus_page_data* keep_page_data(HWND dialog, LPARAM lparam) {
    // For a property page lparam points at its PROPSHEETPAGEW. The pointer kept is the one its
    // creator put in lParam, so that data has to outlive the page.
    auto* d = reinterpret_cast<bus_page_data*>(reinterpret_cast<PROPSHEETPAGEW*>(lparam)->lParam);
    SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(d));
    return d;
}

// A changed choice enables the sheet's Apply button.
void tell_changed(HWND dialog) {
    SendMessageW(GetParent(dialog), PSM_CHANGED, reinterpret_cast<WPARAM>(dialog), 0);
}

int selection_of(HWND dialog, int list) {
    return static_cast<int>(SendDlgItemMessageW(dialog, list, LB_GETCURSEL, 0, 0));
}

} // namespace

namespace {

// What tells the two pages apart; the messages they handle alike.
struct page_kind {
    int (*fill)(HWND dialog, bus_page_data* d);
    int32_t bus_page_data::*fill_result;
    void (*select)(HWND dialog, bus_page_data* d, int row);
    int32_t bus_page_data::*selected;
    void (*apply)(HWND dialog, bus_page_data* d);
    int rows_id;
    const int* controls; // enabled when the fill succeeded
    int control_count;
    const int* choices; // a click on one enables Apply
    int choice_count;
};

bool is_one_of(int id, const int* ids, int count) {
    for (int k = 0; k < count; ++k)
        if (ids[k] == id)
            return true;
    return false;
}

// WM_INITDIALOG fills the page, enables its controls and selects a row. After that a new selection
// goes to select, a click on a choice merely enables Apply, and the choices go to the service on
// PSN_APPLY.
INT_PTR page_proc(const page_kind& kind, HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_INITDIALOG: {
        bus_page_data* d = keep_page_data(dialog, lparam);
        // The result is stored before select runs because show_dio_row reads it to decide whether
        // the level buttons may be enabled.
        d->*kind.fill_result = kind.fill(dialog, d);
        BOOL enable = d->*kind.fill_result == 0;
        for (int k = 0; k < kind.control_count; ++k)
            EnableWindow(GetDlgItem(dialog, kind.controls[k]), enable);
        // Has to come after the loop, which enables all controls alike: on the DIO page
        // show_dio_row then disables the level buttons unless the row is an output.
        kind.select(dialog, d, d->*kind.selected);
        return TRUE;
    }
    case WM_COMMAND: {
        int id = LOWORD(wparam);
        if (id == IDCANCEL) {
            EndDialog(dialog, 0);
            return TRUE;
        }
        if (id == kind.rows_id && HIWORD(wparam) == LBN_SELCHANGE) {
            kind.select(dialog, page_data_of(dialog), selection_of(dialog, kind.rows_id));
            return TRUE;
        }
        if (is_one_of(id, kind.choices, kind.choice_count) && HIWORD(wparam) == BN_CLICKED) {
            tell_changed(dialog);
            return TRUE;
        }
        break;
    }
    case WM_NOTIFY:
        if (is_apply(lparam)) {
            kind.apply(dialog, page_data_of(dialog));
            answer_apply(dialog);
            return TRUE;
        }
        break;
    default:
        break;
    }
    return FALSE;
}

const int kDioControls[] = {IDC_DIO_ROWS, IDC_DIO_DETAILS, IDC_DIO_HIGH, IDC_DIO_LOW};
const int kDioChoices[] = {IDC_DIO_HIGH, IDC_DIO_LOW};
const int kCanControls[] = {IDC_CAN_ROWS, IDC_CAN_TERMINATION};
const int kCanChoices[] = {IDC_CAN_TERMINATION};

// The counts are written by hand and must match the arrays above.
const page_kind kDioPage = {fill_dio_page,  &bus_page_data::dio_fill_result,
                            show_dio_row,   &bus_page_data::dio_selected,
                            apply_dio_page, IDC_DIO_ROWS,
                            kDioControls,   4,
                            kDioChoices,    2};
const page_kind kCanPage = {fill_can_page,  &bus_page_data::can_fill_result,
                            select_can_row, &bus_page_data::can_selected,
                            apply_can_page, IDC_CAN_ROWS,
                            kCanControls,   2,
                            kCanChoices,    1};

} // namespace

INT_PTR CALLBACK dio_page_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    return page_proc(kDioPage, dialog, message, wparam, lparam);
}

INT_PTR CALLBACK can_page_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    return page_proc(kCanPage, dialog, message, wparam, lparam);
}
