// The multi-I/O card's "Port Control" page: the card's serial and parallel ports, found
// among the devices of the card's bus enumerator, with their resources, the FIFO use of
// each serial port and the COM or LPT number of the selected one.
#include "portpages/portpages.h"

namespace {

// SetupAPI lists the devices of this enumerator, and the two prefixes tell the ports among them
// apart. A prefix's length is also the offset from which parse_port_id counts, so a changed prefix
// moves every field read after it.
const WCHAR kEnumerator[] = TEXT("KRVPCARD_ENUM");
const WCHAR kSerialPrefix[] = TEXT("KRVPCARD_ENUM\\KRVPCARD_SERP");
const WCHAR kParallelPrefix[] = TEXT("KRVPCARD_ENUM\\KRVPCARD_PARPECP");
constexpr DWORD kIdChars = 260;
constexpr int kComNumbers = 256;
constexpr int kLptNumbers = 9;
// Indexed by trackbar position less one: position 3 is level 8. rx_position holds the same steps
// in the other direction, and the two must agree, or a level would change when it is shown and
// saved.
const DWORD kRxLevels[] = {1, 4, 8, 14};

// The controls that need a selected port. The port list is not among them, so another port can
// still be picked while these are disabled.
const int kPortControls[] = {IDC_LARGE_FIFO, IDC_RX_TRACKBAR, IDC_TX_TRACKBAR, IDC_RX_LOW,
                             IDC_RX_HIGH,    IDC_TX_LOW,      IDC_TX_HIGH,     IDC_DEFAULTS,
                             IDC_SET_TO_ALL, IDC_APPLY,       IDC_ADVANCED,    IDC_PORT_NUMBER};
// A subset of kPortControls, for the controls that mean something for a serial port alone. As the
// two overlap, the later of two enable calls decides the state of these.
const int kFifoControls[] = {IDC_LARGE_FIFO, IDC_RX_TRACKBAR, IDC_TX_TRACKBAR, IDC_RX_LOW,
                             IDC_RX_HIGH,    IDC_TX_LOW,      IDC_TX_HIGH};

bool is_separator(WCHAR c) {
    return c == '&' || c == '_' || c == '\n' || c == 0;
}

// Copies at most `count` characters from `position`, or fails when the id is shorter.
bool take(const WCHAR* id, size_t length, size_t position, size_t count, WCHAR* dest) {
    if (position + count > length)
        return false;
    // The destination must have room for count + 1 characters: four-character keys need five, the
    // subsystem key nine.
    wcsncpy_s(dest, count + 1, id + position, count);
    return true;
}

// The characters up to the first separator after the first one, at most 16; the position
// of that separator.
size_t take_field(const WCHAR* id, size_t length, size_t position, WCHAR* dest) {
    // The character at the start belongs to the field even when it is itself a separator, so the
    // search begins one further on.
    size_t end = position;
    if (end < length)
        ++end;
    while (end < length && !is_separator(id[end]))
        ++end;
    size_t count = end - position;
    // Just the copy is shortened. The position returned is still that of the real separator, so
    // what follows a long field is read from the right place.
    if (count > kIdentityChars - 1)
        count = kIdentityChars - 1;
    // A start at or past the end of the id gives an empty field.
    dest[0] = 0;
    if (position < length)
        wcsncpy_s(dest, kIdentityChars, id + position, count);
    return end;
}

// The scan of take_field without the copy. A position at or past the end comes back unchanged.
size_t skip_field(const WCHAR* id, size_t length, size_t position) {
    size_t end = position < length ? position + 1 : position;
    while (end < length && !is_separator(id[end]))
        ++end;
    return end;
}

// The card's id: PCI\VEN_vvvv&DEV_dddd&SUBSYS_ssssssss&REV_rr\instance.
bool parse_card_id(const WCHAR* id, card_identity* card) {
    // The fixed offsets follow from the layout: "PCI\VEN_" is 8 characters, so the device key
    // starts at 17, the subsystem key at 29 and the instance at 45. Offset 47 is the third
    // character of the instance.
    const size_t length = wcslen(id);
    if (!take(id, length, 8, 4, card->vendor) || !take(id, length, 17, 4, card->device) ||
        !take(id, length, 29, 8, card->subsystem) || length < 47)
        return false;
    // Two fields of the instance are skipped and the rest is the location. With the instance
    // 3&11583659&0&58 the first skip stops at 55, the second at 57, and the location is "58".
    size_t position = skip_field(id, length, 47);
    position = position < length ? skip_field(id, length, position + 1) : position;
    if (position < length)
        ++position;
    // With fewer separators the position reaches the end of the id, and the location becomes the
    // empty string at its terminator.
    copy_text(card->location, kIdentityChars, id + (position < length ? position : length));
    return true;
}

// A port's id: the enumerator prefix, then the card's keys and the port number text.
bool parse_port_id(const WCHAR* id, size_t prefix, card_identity* port, WCHAR* number) {
    // Counted from the prefix, one separating character comes before each key: vendor at 1, device
    // at 6, subsystem at 11, location at 20. The separating characters themselves are not checked.
    const size_t length = wcslen(id);
    if (!take(id, length, prefix + 1, 4, port->vendor) ||
        !take(id, length, prefix + 6, 4, port->device) ||
        !take(id, length, prefix + 11, 8, port->subsystem) || length < prefix + 20)
        return false;
    // The number text starts five characters after the start of the separator that ends the
    // location. For the location "58" the separator is at prefix + 22 and the number at prefix +
    // 27.
    const size_t separator = take_field(id, length, prefix + 20, port->location);
    number[0] = 0;
    // An id that ends sooner leaves the number empty. It still parses, but find_port matches it to
    // no port, since the text it looks for has at least one digit.
    if (separator + 5 <= length)
        copy_text(number, kIdentityChars, id + separator + 5);
    return true;
}

// Compares without regard to case. The prefix length is set just when a kind is found, so callers
// must check the kind before they use it.
DWORD port_kind_of(const WCHAR* id, size_t* prefix) {
    if (_wcsnicmp(id, kSerialPrefix, wcslen(kSerialPrefix)) == 0) {
        *prefix = wcslen(kSerialPrefix);
        return PORT_SERIAL;
    }
    if (_wcsnicmp(id, kParallelPrefix, wcslen(kParallelPrefix)) == 0) {
        *prefix = wcslen(kParallelPrefix);
        return PORT_PARALLEL;
    }
    return PORT_NONE;
}

// The location has to match too, since two cards of the same model share the other three keys.
bool same_card(const card_identity& a, const card_identity& b) {
    return _wcsicmp(a.vendor, b.vendor) == 0 && _wcsicmp(a.device, b.device) == 0 &&
           _wcsicmp(a.subsystem, b.subsystem) == 0 && _wcsicmp(a.location, b.location) == 0;
}

// The port device of `port_index` with its kind, its set kept in `*set_out`.
bool find_port(const card_page_context* context, DWORD port_index, HDEVINFO* set_out,
               SP_DEVINFO_DATA* data_out, DWORD* kind_out) {
    // Serial and parallel ports may belong to different setup classes, so the search takes all
    // classes of the enumerator, limited to devices that are present.
    HDEVINFO set =
        SetupDiGetClassDevsW(nullptr, kEnumerator, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE)
        return false;
    // Port indexes count from 1 but the ids number ports from 0, so port 1 is the device whose
    // number text is "0". The texts are compared as they are, so "00" would not match.
    WCHAR wanted[16];
    format_text(wanted, 16, TEXT("%u"), port_index - 1);
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA data;
        std::memset(&data, 0, sizeof data);
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInfo(set, i, &data))
            break;
        WCHAR id[kIdChars];
        // A device whose id cannot be read, or does not fit the buffer, is passed over and the
        // search goes on.
        if (!SetupDiGetDeviceInstanceIdW(set, &data, id, kIdChars, nullptr))
            continue;
        size_t prefix = 0;
        const DWORD kind = port_kind_of(id, &prefix);
        card_identity port = {};
        WCHAR number[kIdentityChars];
        if (kind == PORT_NONE || !parse_port_id(id, prefix, &port, number) ||
            !same_card(port, context->card) || wcscmp(number, wanted) != 0)
            continue;
        *set_out = set;
        *data_out = data;
        *kind_out = kind;
        // The set stays open because the device data is valid only with it. The caller must
        // destroy it; when no port matches, it is destroyed here.
        return true;
    }
    SetupDiDestroyDeviceInfoList(set);
    return false;
}

// The fallback replaces a value that cannot be read, not a stored zero, which is returned as zero.
DWORD read_dword_or(HKEY key, const WCHAR* name, DWORD fallback) {
    DWORD value = 0;
    return read_dword(key, name, &value) ? value : fallback;
}

// "RxFIFO" and "TxFIFO" are also set by the serial port's advanced dialog, on its own scale:
// receive steps 1, 32, 64 and 112 and transmit levels 1 to 128, where this page has receive
// levels 1, 4, 8 and 14 and transmit levels 1 to 16. A stored level above this page's range
// is the dialog's: its four receive steps meet this page's four positions one to one, and
// its transmit level meets position level / 8, rounded up. The page shows such a level
// there and writes it back as it is unless the user moves its trackbar.
constexpr DWORD kRxPageMax = 14;
constexpr DWORD kTxPageMax = 16;
constexpr DWORD kTxDialogPerPosition = 8;

// Levels between two steps go to the higher one: 5 is shown at position 3, as 8 is. On the
// dialog's scale 32, 64 and 112 give positions 2, 3 and 4.
int rx_position(DWORD level) {
    if (level > kRxPageMax)
        return level <= 32 ? 2 : level <= 64 ? 3 : 4;
    return level <= 1 ? 1 : level <= 4 ? 2 : level <= 8 ? 3 : 4;
}

// Levels 1 to 16 are their own positions and 0 is shown at 1. Above that, 17 gives (17 + 7) / 8 =
// 3 and 128 gives 16.
int tx_position(DWORD level) {
    if (level > kTxPageMax) {
        const DWORD position = (level + kTxDialogPerPosition - 1) / kTxDialogPerPosition;
        return static_cast<int>(position < kTxPageMax ? position : kTxPageMax);
    }
    return level < 1 ? 1 : static_cast<int>(level);
}

// A position outside 1 to 4 takes the nearest end, so the table is not read out of bounds.
DWORD rx_level(int position) {
    return kRxLevels[position < 1 ? 0 : position > 4 ? 3 : position - 1];
}

// Null until WM_INITDIALOG has stored the context. Messages can arrive before that, so the page
// procedure tests for null.
card_page_context* context_of(HWND page) {
    return reinterpret_cast<card_page_context*>(GetWindowLongPtrW(page, GWLP_USERDATA));
}

void enable_port_controls(HWND page, BOOL enable) {
    for (int id : kPortControls)
        enable_control(page, id, enable);
}

void enable_fifo_controls(HWND page, BOOL enable) {
    for (int id : kFifoControls)
        enable_control(page, id, enable);
}

// Fills one record for each possible port, the slot being the port index less one. Finding the
// ports needs context->card, so the card's id must have been parsed first.
void load_records(card_page_context* context) {
    context->serial_count = 0;
    context->parallel_count = 0;
    for (DWORD i = 1; i <= kCardPorts; ++i) {
        port_record& record = context->ports[i - 1];
        // A slot with no device, or with a device that has no PortName, keeps these zeroes and is
        // left out of both counts.
        std::memset(&record, 0, sizeof record);
        record.index = i - 1;
        HDEVINFO set = nullptr;
        SP_DEVINFO_DATA data;
        DWORD kind = PORT_NONE;
        HKEY key = find_port_device(context, i, &set, &data, &kind);
        if (!key)
            continue;
        WCHAR name[kPortNameChars];
        if (read_text(key, TEXT("PortName"), name, sizeof name)) {
            record.kind = kind;
            // The 3 is the length of "COM" or "LPT", which the number follows.
            record.number = number_after(name, 3);
            record.large_fifo = read_dword_or(key, TEXT("EnableLargeFifo"), 1);
            record.rx_level = read_dword_or(key, TEXT("RxFIFO"), 14);
            record.tx_level = read_dword_or(key, TEXT("TxFIFO"), 16);
            record.legacy_detection = read_dword_or(key, TEXT("EnableLegacyPnPDetection"), 1);
            // Zero stands for no stored clock rate, and apply_card_settings then leaves the value
            // unwritten.
            record.clock_rate = read_dword_or(key, TEXT("Clock Rate"), 0);
            if (kind == PORT_SERIAL)
                ++context->serial_count;
            else
                ++context->parallel_count;
        }
        // find_port_device hands over both an open key and a device set, so each pass has two
        // handles to release.
        RegCloseKey(key);
        SetupDiDestroyDeviceInfoList(set);
    }
}

// Missing ports leave gaps, so list rows and port indexes differ: with ports 1 and 3 present, row
// 1 is port 3. list_port_index keeps that mapping, which holds only while the list box keeps the
// order in which entries are added.
void fill_port_list(HWND page, card_page_context* context) {
    SendDlgItemMessageW(page, IDC_PORT_LIST, LB_RESETCONTENT, 0, 0);
    context->list_count = 0;
    WCHAR format[64];
    load_text(IDS_PORT_ENTRY, format, 64);
    for (DWORD i = 1; i <= kCardPorts; ++i) {
        const port_record& record = context->ports[i - 1];
        if (record.kind != PORT_SERIAL && record.kind != PORT_PARALLEL)
            continue;
        WCHAR entry[64];
        format_text(entry, 64, format, record.kind == PORT_SERIAL ? TEXT("COM") : TEXT("LPT"),
                    record.number, i);
        SendDlgItemMessageW(page, IDC_PORT_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
        context->list_port_index[context->list_count++] = i;
    }
}

void add_resource(HWND page, UINT type_id, const WCHAR* setting) {
    WCHAR type[64];
    load_text(type_id, type, 64);
    LVITEMW item;
    std::memset(&item, 0, sizeof item);
    item.mask = LVIF_TEXT;
    // The current row count as index appends the row. The control answers with the row it really
    // used, and the second column's text is set on that one.
    item.iItem = static_cast<int>(SendDlgItemMessageW(page, IDC_RESOURCES, LVM_GETITEMCOUNT, 0, 0));
    item.pszText = type;
    const int row = static_cast<int>(SendDlgItemMessageW(page, IDC_RESOURCES, LVM_INSERTITEMW, 0,
                                                         reinterpret_cast<LPARAM>(&item)));
    if (row < 0)
        return;
    item.iItem = row;
    item.iSubItem = 1;
    item.pszText = const_cast<WCHAR*>(setting);
    SendDlgItemMessageW(page, IDC_RESOURCES, LVM_SETITEMTEXTW, static_cast<WPARAM>(row),
                        reinterpret_cast<LPARAM>(&item));
}

// Works from the controls, not from the record, so it must run after they are set. With the large
// FIFO checked the levels are multiplied: for a factor of 8, receive 14 is shown as 112 and
// transmit 16 as 128.
void update_labels(HWND page, const card_page_context* context) {
    const bool large = IsDlgButtonChecked(page, IDC_LARGE_FIFO) == BST_CHECKED;
    const DWORD factor = context->large_fifo_factor;
    DWORD rx = rx_level(trackbar_position(page, IDC_RX_TRACKBAR));
    // Level 1 means a single byte with either FIFO size, so it is not multiplied; the same holds
    // for transmit below.
    if (large && rx != 1)
        rx *= factor;
    int tx = trackbar_position(page, IDC_TX_TRACKBAR);
    if (tx > 16)
        tx = 16;
    DWORD tx_shown = static_cast<DWORD>(tx);
    if (large && tx >= 2)
        tx_shown *= factor;
    set_label(page, IDC_RX_HIGH, IDS_HIGH, static_cast<int>(rx));
    set_label(page, IDC_TX_HIGH, IDS_HIGH, static_cast<int>(tx_shown));
}

// Adds the numbers in order from 1, so that row n - 1 is number n. selected_number relies on this
// to turn the selection back into a number.
void fill_number_list(HWND page, const port_record& record) {
    SendDlgItemMessageW(page, IDC_PORT_NUMBER, CB_RESETCONTENT, 0, 0);
    WCHAR in_use[41];
    load_text(IDS_IN_USE, in_use, 41);
    BYTE image[512];
    const bool serial = record.kind == PORT_SERIAL;
    const bool image_read = serial && read_comdb_image(image, sizeof image);
    bool lpt[kLptNumbers] = {};
    if (!serial)
        lpt_numbers_in_use(lpt);
    const int count = serial ? kComNumbers : kLptNumbers;
    for (int n = 1; n <= count; ++n) {
        // The port's own number is not marked as in use. The image has one bit a number, lowest
        // bit first: COM10 is bit 1 of byte 1. When the image cannot be read, no COM number is
        // marked.
        const bool taken =
            static_cast<DWORD>(n) != record.number &&
            (serial ? image_read && (image[(n - 1) / 8] & (1u << ((n - 1) % 8))) : lpt[n - 1]);
        WCHAR entry[64];
        format_text(entry, 64, serial ? TEXT("COM%d%s") : TEXT("LPT%d%s"), n,
                    taken ? in_use : TEXT(""));
        add_combo_text(page, IDC_PORT_NUMBER, entry);
    }
    // A number outside the list, such as 0, leaves nothing selected. selected_number then returns
    // the stored number, and applying renames nothing.
    if (record.number >= 1 && record.number <= static_cast<DWORD>(count))
        SendDlgItemMessageW(page, IDC_PORT_NUMBER, CB_SETCURSEL, record.number - 1, 0);
}

// Shows the record in memory rather than the registry, so changes not yet applied survive a move
// to another port and back. A port must be selected, since selected - 1 is the index.
void show_record(HWND page, card_page_context* context) {
    const port_record& record = context->ports[context->selected - 1];
    if (record.kind == PORT_SERIAL) {
        CheckDlgButton(page, IDC_LARGE_FIFO, record.large_fifo ? BST_CHECKED : BST_UNCHECKED);
        WCHAR format[128];
        WCHAR text[160];
        load_text(IDS_LARGE_FIFO, format, 128);
        format_text(text, 160, format, static_cast<int>(16 * context->large_fifo_factor));
        SetDlgItemTextW(page, IDC_LARGE_FIFO, text);
        SendDlgItemMessageW(page, IDC_RX_TRACKBAR, TBM_SETPOS, TRUE, rx_position(record.rx_level));
        SendDlgItemMessageW(page, IDC_TX_TRACKBAR, TBM_SETPOS, TRUE, tx_position(record.tx_level));
        // Setting a trackbar's position by message sends no WM_HSCROLL to the page, so the labels
        // have to be brought up to date here.
        update_labels(page, context);
        enable_fifo_controls(page, context->local_machine);
        enable_port_controls(page, context->local_machine);
    } else {
        CheckDlgButton(page, IDC_LARGE_FIFO, BST_UNCHECKED);
        // The order matters: the first call enables the FIFO controls as well, and the second
        // disables them again for a parallel port.
        enable_port_controls(page, context->local_machine);
        enable_fifo_controls(page, FALSE);
    }
    fill_number_list(page, record);
}

// Makes a list row the selected port, reads its resources from the registry and shows it. The
// edits of the port shown before must already be saved with save_shown, because the controls are
// overwritten.
void select_entry(HWND page, card_page_context* context, int entry) {
    if (entry < 0 || static_cast<DWORD>(entry) >= context->list_count) {
        // Port indexes start at 1, so 0 stands for no selection. A row of -1, which the list box
        // gives when nothing is selected, ends here too.
        context->selected = 0;
        enable_port_controls(page, FALSE);
        return;
    }
    context->selected = context->list_port_index[entry];
    const port_record& record = context->ports[context->selected - 1];
    HDEVINFO set = nullptr;
    SP_DEVINFO_DATA data;
    HKEY key = record.kind == PORT_SERIAL || record.kind == PORT_PARALLEL
                   ? find_port_device(context, context->selected, &set, &data)
                   : nullptr;
    if (!key) {
        enable_port_controls(page, FALSE);
        return;
    }
    if (!read_text(key, TEXT("PortName"), context->port_name, sizeof context->port_name))
        copy_text(context->port_name, kPortNameChars, TEXT("unknown"));
    context->start_address = read_dword_or(key, TEXT("Start Address"), 0);
    context->end_address = read_dword_or(key, TEXT("End Address"), 0);
    context->ext_start_address = read_dword_or(key, TEXT("Ext Start Address"), 0);
    context->ext_end_address = read_dword_or(key, TEXT("Ext End Address"), 0);
    context->irq = read_dword_or(key, TEXT("IRQ"), 0);
    // The factor is the large FIFO's size in units of 16 bytes: 128 gives 8, and a missing value
    // gives 1. A size below 16 would divide to 0 and make the labels show 0, so it is raised to 1.
    const DWORD factor = read_dword_or(key, TEXT("MaxLargeFifo"), 16) / 16;
    context->large_fifo_factor = factor ? factor : 1;
    RegCloseKey(key);
    SetupDiDestroyDeviceInfoList(set);

    // Without this the rows of the port shown before would stay above the new ones.
    SendDlgItemMessageW(page, IDC_RESOURCES, LVM_DELETEALLITEMS, 0, 0);
    WCHAR setting[64];
    // An address of 0 stands for a value that is missing, so a range is listed only when both ends
    // are known.
    if (context->start_address && context->end_address) {
        format_text(setting, 64, TEXT("0x%X - 0x%X"), context->start_address, context->end_address);
        add_resource(page, IDS_IO_RANGE, setting);
    }
    if (context->ext_start_address && context->ext_end_address) {
        format_text(setting, 64, TEXT("0x%X - 0x%X"), context->ext_start_address,
                    context->ext_end_address);
        add_resource(page, IDS_EXT_IO_RANGE, setting);
    }
    if (context->irq) {
        format_text(setting, 64, TEXT("%d"), context->irq);
        add_resource(page, IDS_IRQ, setting);
    }
    show_record(page, context);
}

// Moves the FIFO settings from the controls into the selected record, without touching the
// registry. It has to run before the selection changes and before settings are applied. The chosen
// port number is not kept here; it is read when applying.
void save_shown(HWND page, card_page_context* context) {
    if (!context->selected)
        return;
    port_record& record = context->ports[context->selected - 1];
    if (record.kind != PORT_SERIAL)
        return;
    record.large_fifo = IsDlgButtonChecked(page, IDC_LARGE_FIFO) == BST_CHECKED ? 1 : 0;
    // A level stays as stored while its trackbar shows it.
    const int tx = trackbar_position(page, IDC_TX_TRACKBAR);
    // A stored level of 100 is shown at position 13. While the trackbar stays there 100 is kept;
    // moved to 12, the level becomes 12 on this page's scale.
    if (tx != tx_position(record.tx_level))
        record.tx_level = static_cast<DWORD>(tx);
    const int rx = trackbar_position(page, IDC_RX_TRACKBAR);
    // A stored 64 is shown at position 3 and kept there; moved to position 4, it becomes 14.
    if (rx != rx_position(record.rx_level))
        record.rx_level = rx_level(rx);
    record.index = context->selected - 1;
}

DWORD selected_number(HWND page, const card_page_context* context) {
    const LRESULT entry = SendDlgItemMessageW(page, IDC_PORT_NUMBER, CB_GETCURSEL, 0, 0);
    if (entry == CB_ERR)
        return context->selected ? context->ports[context->selected - 1].number : 0;
    return static_cast<DWORD>(entry) + 1;
}

// Writes the settings of all the card's serial ports, but changes the number of the selected port
// alone. Callers run save_shown first, since the values come from the records.
void apply_card_settings(HWND page, card_page_context* context, DWORD number) {
    for (DWORD i = 1; i <= kCardPorts; ++i) {
        const port_record& record = context->ports[i - 1];
        if (record.kind != PORT_SERIAL)
            continue;
        HDEVINFO set = nullptr;
        SP_DEVINFO_DATA data;
        HKEY key = find_port_device(context, i, &set, &data);
        if (!key)
            continue;
        write_dword(key, TEXT("EnableLargeFifo"), record.large_fifo);
        write_dword(key, TEXT("RxFIFO"), record.rx_level);
        write_dword(key, TEXT("TxFIFO"), record.tx_level);
        write_dword(key, TEXT("EnableLegacyPnPDetection"), record.legacy_detection);
        if (record.clock_rate)
            write_dword(key, TEXT("Clock Rate"), record.clock_rate);
        RegCloseKey(key);
        SetupDiDestroyDeviceInfoList(set);
    }
    // The card's own key is separate from those of its ports. The value written is the one
    // initialise read, or 0 if there was none.
    HKEY card =
        open_device_key(context->device_info_set, context->device_info_data, KEY_READ | KEY_WRITE);
    if (card) {
        write_dword(card, TEXT("EnableASPM"), context->enable_aspm);
        RegCloseKey(card);
    }

    if (context->selected) {
        port_record& record = context->ports[context->selected - 1];
        if (number != record.number && record.kind == PORT_SERIAL) {
            // The record takes the new number only after the rename succeeds. After a failure it
            // still differs from the one chosen, so applying again tries again.
            if (rename_card_com_port(page, context, number)) {
                record.number = number;
                WCHAR name[32];
                // The value name has a colon after the port, as in "COM5:", unlike PortName.
                format_text(name, 32, TEXT("COM%u:"), number);
                WCHAR settings[130] = {};
                copy_text(settings, 130, kDefaultSettings);
                create_ports_value(name, settings, sizeof settings);
            }
        } else if (number != record.number && record.kind == PORT_PARALLEL) {
            if (rename_card_parallel_port(page, context, number)) {
                record.number = number;
                WCHAR name[32];
                format_text(name, 32, TEXT("LPT%u:"), number);
                if (create_ports_value(name, nullptr, 0))
                    show_message(page, IDS_REBOOT, IDS_SETTING_SUCCESS, MB_ICONINFORMATION);
            }
        }
    }

    // The property change comes last, when the ports, the card and any new number have been
    // written. A failure goes to the debug output only, and the values stay written.
    HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    if (!call_property_change(context->device_info_set, context->device_info_data)) {
        WCHAR text[32];
        format_text(text, 32, TEXT("Error %x\n"), GetLastError());
        OutputDebugStringW(text);
    }
    SetCursor(previous);
}

void initialise(HWND page, card_page_context* context) {
    WCHAR heading[64];
    LVCOLUMNW column;
    std::memset(&column, 0, sizeof column);
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.cx = 120;
    // The column points at the heading buffer, which is used for both columns, so each text must
    // be loaded before its column is inserted.
    column.pszText = heading;
    load_text(IDS_RESOURCE_TYPE, heading, 64);
    SendDlgItemMessageW(page, IDC_RESOURCES, LVM_INSERTCOLUMNW, 0,
                        reinterpret_cast<LPARAM>(&column));
    column.iSubItem = 1;
    load_text(IDS_SETTING, heading, 64);
    SendDlgItemMessageW(page, IDC_RESOURCES, LVM_INSERTCOLUMNW, 1,
                        reinterpret_cast<LPARAM>(&column));

    WCHAR id[kIdChars];
    if (!SetupDiGetDeviceInstanceIdW(context->device_info_set, context->device_info_data, id,
                                     kIdChars, nullptr) ||
        !parse_card_id(id, &context->card)) {
        // Without the card's id its ports cannot be told from those of another card, so nothing is
        // listed.
        enable_port_controls(page, FALSE);
        return;
    }
    HKEY card = open_device_key(context->device_info_set, context->device_info_data, KEY_READ);
    context->enable_aspm = 0;
    if (card) {
        read_dword(card, TEXT("EnableASPM"), &context->enable_aspm);
        RegCloseKey(card);
    }
    load_records(context);
    if (!context->serial_count && !context->parallel_count) {
        enable_port_controls(page, FALSE);
        return;
    }
    // The ranges must be set before select_entry sets positions, because a trackbar limits a
    // position to its current range.
    set_trackbar(page, IDC_RX_TRACKBAR, 1, 4, 1);
    set_trackbar(page, IDC_TX_TRACKBAR, 1, 16, 1);
    SendDlgItemMessageW(page, IDC_TX_TRACKBAR, TBM_SETTIC, 0, 6);
    SendDlgItemMessageW(page, IDC_TX_TRACKBAR, TBM_SETTIC, 0, 11);
    set_label(page, IDC_RX_LOW, IDS_LOW, 1);
    set_label(page, IDC_TX_LOW, IDS_LOW, 1);
    fill_port_list(page, context);
    // Selecting by message sends no LBN_SELCHANGE, so the first port is shown by a direct call.
    SendDlgItemMessageW(page, IDC_PORT_LIST, LB_SETCURSEL, 0, 0);
    select_entry(page, context, 0);
}

// Whether PSN_APPLY has anything to write: the card must be on this machine and have at least one
// port with a name.
bool has_ports(const card_page_context* context) {
    return context->local_machine && (context->serial_count || context->parallel_count);
}

} // namespace

// On success the caller owns both the key and the set, and must close the one and destroy the
// other. On failure neither is left open. The kind is optional and is written on success only.
HKEY find_port_device(const card_page_context* context, DWORD port_index, HDEVINFO* set_out,
                      SP_DEVINFO_DATA* data_out, DWORD* kind_out) {
    DWORD kind = PORT_NONE;
    if (!find_port(context, port_index, set_out, data_out, &kind))
        return nullptr;
    HKEY key = open_device_key(*set_out, data_out, KEY_ALL_ACCESS);
    if (!key) {
        SetupDiDestroyDeviceInfoList(*set_out);
        *set_out = nullptr;
    } else if (kind_out) {
        *kind_out = kind;
    }
    return key;
}

INT_PTR CALLBACK card_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    card_page_context* context = context_of(page);
    switch (message) {
    case WM_INITDIALOG:
        // The property sheet passes the page's own structure, whose lParam carries the context. It
        // is stored with the window because later messages do not bring it.
        context = reinterpret_cast<card_page_context*>(
            reinterpret_cast<LPPROPSHEETPAGEW>(lparam)->lParam);
        SetWindowLongPtrW(page, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(context));
        initialise(page, context);
        return TRUE;
    // Both trackbars report here. The labels are recomputed, but the record changes only when
    // save_shown runs.
    case WM_HSCROLL:
        if (context) {
            update_labels(page, context);
            mark_changed(page);
        }
        return TRUE;
    case WM_COMMAND:
        if (!context || (!context->serial_count && !context->parallel_count))
            return FALSE;
        // A remote machine's card is shown but not changed.
        if (!context->local_machine && LOWORD(wparam) != IDC_PORT_LIST)
            return FALSE;
        switch (LOWORD(wparam)) {
        case IDC_PORT_LIST:
            if (HIWORD(wparam) == LBN_SELCHANGE) {
                // The old port's edits must be saved first, since select_entry changes the
                // selected port and overwrites the controls.
                save_shown(page, context);
                select_entry(
                    page, context,
                    static_cast<int>(SendDlgItemMessageW(page, IDC_PORT_LIST, LB_GETCURSEL, 0, 0)));
            }
            return TRUE;
        case IDC_LARGE_FIFO:
            update_labels(page, context);
            mark_changed(page);
            return TRUE;
        case IDC_PORT_NUMBER:
            if (HIWORD(wparam) == CBN_SELCHANGE)
                mark_changed(page);
            return TRUE;
        case IDC_DEFAULTS:
            if (context->selected && context->ports[context->selected - 1].kind == PORT_SERIAL) {
                port_record& record = context->ports[context->selected - 1];
                // The same values load_records assumes for a port that has none stored. The port
                // number and clock rate are left alone, and nothing reaches the registry until the
                // settings are applied.
                record.large_fifo = 1;
                record.rx_level = 14;
                record.tx_level = 16;
                record.legacy_detection = 1;
                show_record(page, context);
                mark_changed(page);
            }
            return TRUE;
        case IDC_SET_TO_ALL:
            // Saved first so that the other ports get what the page shows now, not what the record
            // held before.
            save_shown(page, context);
            if (context->selected) {
                // A copy, because the loop also passes over the record it came from. Number and
                // clock rate are not copied, as they belong to each port.
                const port_record source = context->ports[context->selected - 1];
                for (port_record& record : context->ports)
                    if (record.kind == PORT_SERIAL) {
                        record.large_fifo = source.large_fifo;
                        record.rx_level = source.rx_level;
                        record.tx_level = source.tx_level;
                        record.legacy_detection = source.legacy_detection;
                    }
                mark_changed(page);
            }
            return TRUE;
        case IDC_APPLY: {
            save_shown(page, context);
            apply_card_settings(page, context, selected_number(page, context));
            // The row is read before the list is refilled, which clears the selection. The refill
            // is needed because the entries contain the port numbers, one of which may have
            // changed.
            const LRESULT entry = SendDlgItemMessageW(page, IDC_PORT_LIST, LB_GETCURSEL, 0, 0);
            fill_port_list(page, context);
            SendDlgItemMessageW(page, IDC_PORT_LIST, LB_SETCURSEL, static_cast<WPARAM>(entry), 0);
            select_entry(page, context, static_cast<int>(entry));
            return TRUE;
        }
        case IDCANCEL:
            EndDialog(page, 0);
            return TRUE;
        default:
            return FALSE;
        }
    case WM_NOTIFY:
        if (context && reinterpret_cast<LPNMHDR>(lparam)->code == PSN_APPLY) {
            // With nothing to write, the page still reports success, so it does not hold up the
            // other pages of the sheet.
            if (has_ports(context)) {
                save_shown(page, context);
                apply_card_settings(page, context, selected_number(page, context));
            }
            // A dialog procedure gives a notification's result through DWLP_MSGRESULT; the TRUE
            // returned only says that the message was handled.
            SetWindowLongPtrW(page, DWLP_MSGRESULT, PSNRET_NOERROR);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}
