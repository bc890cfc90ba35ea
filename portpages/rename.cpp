// Renaming the card's ports: every place Windows keeps a port's name is moved in step, and
// the checks that tell whether a COM or LPT number is taken.
#include "portpages/portpages.h"

namespace {

// Renaming starts with checks, which ask the user when the new number is taken or the port is
// open, and only then writes. rename_com_port goes through the DOS device name, the serial device
// map, the COM name database, the device's PortName and friendly name, and the profile settings,
// in that order. rename_card_com_port covers fewer places and edits the database image in the
// registry directly. The LPT functions change the device's own names and leave the DOS device
// names alone.
constexpr DWORD kTargetChars = 259;
constexpr DWORD kProfileChars = 81;
const WCHAR kComNameArbiter[] = TEXT("SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter\\");
const WCHAR kParallelPrefix[] = TEXT("\\DosDevices\\LPT");
const WCHAR kPortsSection[] = TEXT("Ports");
const WCHAR kComPortDescription[] = TEXT("KARVO COM Port");

// The i-th value of a device map; false once there are no more. A value that cannot be
// read or is no string leaves `data` empty.
bool map_entry(HKEY map, DWORD i, WCHAR (&name)[256], WCHAR (&data)[64]) {
    DWORD name_chars = 256, type = 0, size = sizeof data - sizeof(WCHAR);
    LSTATUS r = RegEnumValueW(map, i, name, &name_chars, nullptr, &type,
                              reinterpret_cast<BYTE*>(data), &size);
    if (r == ERROR_NO_MORE_ITEMS)
        return false;
    // A size of 0 puts the terminator at index 0. The result is still true, so callers skip this
    // entry and go on to the next.
    if (r != ERROR_SUCCESS || type != REG_SZ)
        size = 0;
    data[size / sizeof(WCHAR)] = 0;
    return true;
}

// Sets the first REG_SZ value of the serial device map whose data is `from` to `to`.
bool replace_in_serial_map(const WCHAR* from, const WCHAR* to) {
    HKEY map = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialDeviceMap, 0, KEY_ALL_ACCESS, &map) !=
        ERROR_SUCCESS)
        return false;
    bool replaced = false;
    // Stops at the first match that could be written; the value keeps its name and only its data
    // changes. False means no match or no successful write, and rename_com_port then gives up the
    // rename.
    for (DWORD i = 0; !replaced; ++i) {
        WCHAR name[256];
        WCHAR data[64];
        if (!map_entry(map, i, name, data))
            break;
        if (!data[0])
            continue;
        if (_wcsicmp(data, from) == 0)
            replaced = write_text(map, name, to) == ERROR_SUCCESS;
    }
    RegCloseKey(map);
    return replaced;
}

// A failed open and an open without a usable handle are kept apart: callers stop on the first, but
// carry on without the database on the second.
bool open_comdb(HCOMDB* db) {
    *db = HCOMDB_INVALID_HANDLE_VALUE;
    return ComDBOpen(db) == ERROR_SUCCESS;
}

bool usable(HCOMDB db) {
    return db != HCOMDB_INVALID_HANDLE_VALUE && db != nullptr;
}

// Opening the port alone, as the rename's check that no other program holds it.
bool port_free(const WCHAR* port_name) {
    WCHAR path[kPortNameChars + 8];
    format_text(path, kPortNameChars + 8, TEXT("\\\\.\\%s"), port_name);
    // Share mode 0 makes the open fail while another handle exists. It also fails for a port that
    // cannot be opened for other reasons, so callers ask the user rather than refuse. No call may
    // come between a failure and the return, because rename_parallel_port reads GetLastError
    // afterwards.
    HANDLE port = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(port);
    return true;
}

// Steps of the full rename that are undone when a later step fails.
struct com_rename {
    WCHAR old_name[kPortNameChars];
    WCHAR new_name[kPortNameChars];
    DWORD old_number;
    DWORD new_number;
    // Set once the database has granted new_number to this rename. It stays false when there is no
    // usable database, so roll_back does not release a number that was not claimed here.
    bool new_claimed;
};

// Puts the old name back in the serial map and, if `database` is true, moves the claim from the
// new number back to the old one.
void roll_back(const com_rename& rename, bool database) {
    if (database) {
        HCOMDB db;
        if (open_comdb(&db)) {
            if (usable(db)) {
                if (rename.new_claimed)
                    ComDBReleasePort(db, rename.new_number);
                ComDBClaimPort(db, rename.old_number, TRUE, nullptr);
            }
            ComDBClose(db);
        }
    }
    replace_in_serial_map(rename.new_name, rename.old_name);
}

bool new_number_accepted(HWND owner, const com_rename& rename) {
    HCOMDB db;
    if (!open_comdb(&db))
        return false;
    if (!usable(db))
        return true;
    BYTE usage[COMDB_MIN_PORTS_ARBITRATED] = {};
    DWORD reported = 0;
    if (ComDBGetCurrentPortUsage(db, usage, sizeof usage, CDB_REPORT_BYTES, &reported) !=
        ERROR_SUCCESS) {
        ComDBClose(db);
        return false;
    }
    bool accepted = true;
    if (rename.new_number >= 1 && rename.new_number <= COMDB_MIN_PORTS_ARBITRATED &&
        usage[rename.new_number - 1])
        accepted = show_message(owner, IDS_COM_NAME_CLAIMED, IDS_COMM_PORT_PROPERTIES,
                                MB_ICONINFORMATION | MB_YESNO) == IDYES;
    ComDBClose(db);
    return accepted;
}

// Moves the DOS device name; `moved` tells whether the old name was taken off (and the new
// one defined), so that a later failure can put it back.
bool move_dos_name(HWND owner, const com_rename& rename, WCHAR* target, bool* moved) {
    *moved = false;
    if (!QueryDosDeviceW(rename.old_name, target, kTargetChars))
        return true;
    if (!port_free(rename.old_name) &&
        show_message(owner, IDS_PORT_OPEN_ELSEWHERE, IDS_COMM_PORT_PROPERTIES,
                     MB_ICONERROR | MB_YESNO) != IDYES)
        return false;
    if (!QueryDosDeviceW(rename.old_name, target, kTargetChars)) {
        show_message(owner, IDS_QUERY_ERROR, IDS_COMM_PORT_PROPERTIES, MB_ICONERROR);
        return false;
    }
    WCHAR check[kTargetChars];
    BOOL removed = FALSE;
    bool exists = true;
    for (int attempt = 0; attempt < 5 && exists; ++attempt) {
        removed = DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION |
                                       DDD_EXACT_MATCH_ON_REMOVE,
                                   rename.old_name, target);
        exists = QueryDosDeviceW(rename.old_name, check, kTargetChars) != 0;
    }
    if (exists)
        return false;
    if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, rename.new_name, target)) {
        if (removed)
            DefineDosDeviceW(DDD_RAW_TARGET_PATH, rename.old_name, target);
        show_message(owner, IDS_RENAME_ERROR, IDS_COMM_PORT_PROPERTIES, MB_ICONERROR);
        return false;
    }
    *moved = true;
    return true;
}

void replace_in_window_text(HWND window, const WCHAR* from, const WCHAR* to) {
    WCHAR text[260];
    WCHAR result[260];
    if (!window || !GetWindowTextW(window, text, 260))
        return;
    const WCHAR* found = wcsstr(text, from);
    if (!found)
        return;
    // Changing COM3 to COM7 in "Ports (COM3) Properties" gives 7 here: seven characters are
    // copied, then COM7, then what follows COM3. Only the first occurrence is replaced.
    const size_t before = static_cast<size_t>(found - text);
    format_text(result, 260, TEXT("%.*s%s%s"), static_cast<int>(before), text, to,
                found + wcslen(from));
    SetWindowTextW(window, result);
}

// Settings are stored under the name with a colon, such as "COM3:". If the old entry is missing or
// empty, the new port gets 9600,n,8,1. The old key is deleted last, after its text has been
// copied.
void move_profile_settings(const com_rename& rename) {
    WCHAR old_key[kPortNameChars + 2];
    WCHAR new_key[kPortNameChars + 2];
    WCHAR settings[kProfileChars];
    format_text(old_key, kPortNameChars + 2, TEXT("%s:"), rename.old_name);
    format_text(new_key, kPortNameChars + 2, TEXT("%s:"), rename.new_name);
    GetProfileStringW(kPortsSection, old_key, TEXT(""), settings, kProfileChars);
    WriteProfileStringW(kPortsSection, new_key, settings[0] ? settings : kDefaultSettings);
    SendNotifyMessageW(HWND_BROADCAST, WM_WININICHANGE, 0, reinterpret_cast<LPARAM>(kPortsSection));
    WriteProfileStringW(kPortsSection, old_key, nullptr);
}

// The old number is released before the new one is claimed, and claimed again if that fails, so
// that the port is not left without a number. TRUE claims a number even when it is in use, which
// the user has accepted in new_number_accepted.
bool claim_new_number(com_rename* rename) {
    HCOMDB db;
    if (!open_comdb(&db))
        return false;
    if (!usable(db))
        return true;
    if (ComDBReleasePort(db, rename->old_number) != ERROR_SUCCESS) {
        ComDBClose(db);
        return false;
    }
    if (ComDBClaimPort(db, rename->new_number, TRUE, nullptr) != ERROR_SUCCESS) {
        ComDBClaimPort(db, rename->old_number, TRUE, nullptr);
        ComDBClose(db);
        return false;
    }
    rename->new_claimed = true;
    ComDBClose(db);
    return true;
}

// Numbers outside 1 to 9 count as free, since the table ends at LPT9.
bool lpt_in_use(DWORD number) {
    bool in_use[9] = {};
    lpt_numbers_in_use(in_use);
    return number >= 1 && number <= 9 && in_use[number - 1];
}

// The card page's selected port takes its new name, and the card is marked for the change.
void name_card_port(card_page_context* context, const WCHAR* new_name) {
    HDEVINFO set = nullptr;
    SP_DEVINFO_DATA data;
    // The set and element filled in here are needed for the friendly name, so the set is destroyed
    // last. If no device is found, only the card's flag is set.
    HKEY port_key = find_port_device(context, context->selected, &set, &data);
    if (port_key) {
        write_text(port_key, TEXT("PortName"), new_name);
        RegCloseKey(port_key);
        set_friendly_name_from_description(set, &data, new_name);
        SetupDiDestroyDeviceInfoList(set);
    }
    add_install_flags(context->device_info_set, context->device_info_data, DI_PROPERTIES_CHANGE, 0);
}

} // namespace

DWORD read_comdb_image(BYTE* image, DWORD size) {
    // `size` must be at least 32, because a shorter stored image is reported as 32 bytes, enough
    // for 256 numbers, and this zeroing supplies the rest. An image larger than `size` fails the
    // query and gives 0.
    std::memset(image, 0, size);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kComNameArbiter, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    DWORD type = 0, length = size;
    LSTATUS r = RegQueryValueExW(key, TEXT("ComDB"), nullptr, &type, image, &length);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_BINARY || length == 0)
        return 0;
    // A shorter image leaves the numbers it does not cover unclaimed.
    return length < kComDbBytes ? kComDbBytes : length;
}

// Each number has one bit, lowest first: COM10 is byte (10 - 1) / 8 = 1, bit 9 % 8 = 1. An
// unreadable database and numbers above 4096, the limit of the 512-byte buffer, count as not
// claimed.
bool com_number_claimed(DWORD number) {
    BYTE image[512];
    if (number < 1 || number > 8 * sizeof image || !read_comdb_image(image, sizeof image))
        return false;
    return image[(number - 1) / 8] & (1u << ((number - 1) % 8));
}

void lpt_numbers_in_use(bool in_use[9]) {
    for (int i = 0; i < 9; ++i)
        in_use[i] = false;
    HKEY map = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParallelDeviceMap, 0, KEY_READ, &map) != ERROR_SUCCESS)
        return;
    const size_t prefix = wcslen(kParallelPrefix);
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        WCHAR data[64];
        if (!map_entry(map, i, name, data))
            break;
        if (!data[0])
            continue;
        // \DosDevices\LPT2 passes: 15 characters match the prefix and the rest is all digits, so
        // number_after gives 2 and in_use[1] is set. LPT10 is parsed too but lies outside the
        // table.
        if (_wcsnicmp(data, kParallelPrefix, prefix) != 0 || !data[prefix])
            continue;
        bool digits = true;
        for (const WCHAR* p = data + prefix; *p; ++p)
            digits = digits && *p >= '0' && *p <= '9';
        const DWORD n = digits ? number_after(data, prefix) : 0;
        if (n >= 1 && n <= 9)
            in_use[n - 1] = true;
    }
    RegCloseKey(map);
}

// Returns 1 for a completed rename and 0 otherwise, whether the user declined or a step failed.
int rename_com_port(HWND owner, HDEVINFO set, PSP_DEVINFO_DATA data, DWORD old_number,
                    DWORD new_number) {
    com_rename rename = {};
    rename.old_number = old_number;
    rename.new_number = new_number;
    format_text(rename.old_name, kPortNameChars, TEXT("COM%u"), old_number);
    format_text(rename.new_name, kPortNameChars, TEXT("COM%u"), new_number);

    if (!new_number_accepted(owner, rename))
        return 0;
    WCHAR target[kTargetChars];
    bool dos_moved = false;
    if (!move_dos_name(owner, rename, target, &dos_moved))
        return 0;
    if (!replace_in_serial_map(rename.old_name, rename.new_name)) {
        // The port is known nowhere under the new name: it keeps its old DOS name.
        if (dos_moved) {
            // The exact match flag limits the removal to the definition made by move_dos_name.
            // target is valid here because dos_moved is set.
            DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION |
                                 DDD_EXACT_MATCH_ON_REMOVE,
                             rename.new_name, target);
            DefineDosDeviceW(DDD_RAW_TARGET_PATH, rename.old_name, target);
        }
        return 0;
    }
    if (!claim_new_number(&rename)) {
        // claim_new_number deals with the old claim itself, so only the serial map is put back.
        roll_back(rename, false);
        return 0;
    }

    HKEY key = open_device_key(set, data, KEY_READ | KEY_WRITE);
    WCHAR stored[260];
    if (!key || !read_text(key, TEXT("PortName"), stored, sizeof stored)) {
        if (key)
            RegCloseKey(key);
        roll_back(rename, true);
        return 0;
    }
    const bool was_old = _wcsicmp(stored, rename.old_name) == 0;
    if (was_old) {
        if (write_text(key, TEXT("PortName"), rename.new_name) != ERROR_SUCCESS) {
            RegCloseKey(key);
            roll_back(rename, true);
            return 0;
        }
        WCHAR friendly[260];
        format_text(friendly, 260, TEXT("%s (%s)"), kComPortDescription, rename.new_name);
        if (!SetupDiSetDeviceRegistryPropertyW(
                set, data, SPDRP_FRIENDLYNAME, reinterpret_cast<const BYTE*>(friendly),
                static_cast<DWORD>((wcslen(friendly) + 1) * sizeof(WCHAR)))) {
            // PortName is restored while the key is still open, because roll_back does not touch
            // the device key.
            write_text(key, TEXT("PortName"), rename.old_name);
            RegCloseKey(key);
            roll_back(rename, true);
            return 0;
        }
    }
    RegCloseKey(key);

    if (was_old)
        replace_in_window_text(GetParent(owner), rename.old_name, rename.new_name);
    move_profile_settings(rename);
    add_install_flags(set, data, DI_PROPERTIES_CHANGE, 0);
    if (!was_old) {
        roll_back(rename, true);
        return 0;
    }
    return 1;
}

int rename_card_com_port(HWND owner, card_page_context* context, DWORD new_number) {
    BYTE image[512];
    const DWORD length = read_comdb_image(image, sizeof image);
    if (!length) {
        show_message(owner, IDS_COMDB_LOAD_FAIL, IDS_ERROR, MB_ICONINFORMATION);
        return 0;
    }
    if (new_number < 1 || new_number > 8 * length)
        return 0;
    if ((image[(new_number - 1) / 8] & (1u << ((new_number - 1) % 8))) &&
        show_message(owner, IDS_COM_NAME_IN_USE, IDS_COMM_PORT_PROPERTIES,
                     MB_ICONINFORMATION | MB_YESNO) != IDYES)
        return 0;

    WCHAR old_name[kPortNameChars];
    WCHAR new_name[kPortNameChars];
    copy_text(old_name, kPortNameChars, context->port_name);
    format_text(new_name, kPortNameChars, TEXT("COM%u"), new_number);
    WCHAR target[kTargetChars];
    if (QueryDosDeviceW(old_name, target, kTargetChars)) {
        if (!port_free(old_name) &&
            show_message(owner, IDS_PORT_OPEN_ELSEWHERE, IDS_COMM_PORT_PROPERTIES,
                         MB_ICONERROR | MB_YESNO) != IDYES)
            return 0;
        if (!QueryDosDeviceW(old_name, target, kTargetChars)) {
            show_message(owner, IDS_RENAME_ERROR, IDS_COMM_PORT_PROPERTIES, MB_ICONERROR);
            return 0;
        }
        const BOOL removed = DefineDosDeviceW(DDD_REMOVE_DEFINITION, old_name, nullptr);
        if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, new_name, target)) {
            if (removed)
                DefineDosDeviceW(DDD_RAW_TARGET_PATH, old_name, target);
            show_message(owner, IDS_RENAME_ERROR, IDS_COMM_PORT_PROPERTIES, MB_ICONERROR);
            return 0;
        }
        replace_in_serial_map(old_name, new_name);
    }

    const DWORD own = context->ports[context->selected - 1].number;
    if (own >= 1 && own <= 8 * length)
        image[(own - 1) / 8] &= static_cast<BYTE>(~(1u << ((own - 1) % 8)));
    image[(new_number - 1) / 8] |= static_cast<BYTE>(1u << ((new_number - 1) % 8));
    HKEY key = nullptr;
    LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                              TEXT("SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter\\"), 0,
                              KEY_SET_VALUE, &key);
    if (r == ERROR_SUCCESS) {
        r = RegSetValueExW(key, TEXT("ComDB"), 0, REG_BINARY, image, length);
        RegCloseKey(key);
    }
    if (r != ERROR_SUCCESS) {
        show_message(owner, IDS_COMDB_SAVE_FAIL, IDS_ERROR, MB_ICONINFORMATION);
        return 0;
    }

    name_card_port(context, new_name);
    return 1;
}

// The questions come first; after them name_card_port writes the names and marks the card. Returns
// 0 only when the user declines.
int rename_card_parallel_port(HWND owner, card_page_context* context, DWORD new_number) {
    if (lpt_in_use(new_number) &&
        show_message(owner, IDS_LPT_NAME_IN_USE, IDS_PARALLEL_PORT_PROPERTIES,
                     MB_ICONINFORMATION | MB_YESNO) != IDYES)
        return 0;
    if (!port_free(context->port_name) &&
        show_message(owner, IDS_PORT_OPEN_ELSEWHERE, IDS_PARALLEL_PORT_PROPERTIES,
                     MB_ICONERROR | MB_YESNO) != IDYES)
        return 0;
    WCHAR new_name[kPortNameChars];
    format_text(new_name, kPortNameChars, TEXT("LPT%u"), new_number);
    name_card_port(context, new_name);
    return 1;
}

// The result 0 covers success, a number above 9 and a declined duplicate name; other results are
// error codes. context->port_name changes only after PortName has been written.
DWORD rename_parallel_port(HWND owner, parallel_page_context* context, DWORD new_number) {
    if (new_number > 9) {
        show_message(owner, IDS_LPT_ABOVE_9, IDS_PARALLEL_PORT_PROPERTIES, MB_ICONINFORMATION);
        return 0;
    }
    if (lpt_in_use(new_number) &&
        show_message(owner, IDS_LPT_NAME_IN_USE, IDS_PARALLEL_PORT_PROPERTIES,
                     MB_ICONINFORMATION | MB_YESNO) != IDYES)
        return 0;
    if (!port_free(context->port_name)) {
        // Saved before show_message, whose calls may change the last error.
        const DWORD error = GetLastError();
        if (show_message(owner, IDS_PORT_OPEN_ELSEWHERE, IDS_PARALLEL_PORT_PROPERTIES,
                         MB_ICONINFORMATION | MB_YESNO) != IDYES)
            return error;
    }
    HKEY key =
        open_device_key(context->device_info_set, context->device_info_data, KEY_READ | KEY_WRITE);
    if (!key)
        return GetLastError();
    WCHAR new_name[kPortNameChars];
    format_text(new_name, kPortNameChars, TEXT("LPT%u"), new_number);
    LSTATUS r = write_text(key, TEXT("PortName"), new_name);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS)
        return static_cast<DWORD>(r);
    copy_text(context->port_name, kPortNameChars, new_name);

    WCHAR description[260];
    WCHAR format[64];
    WCHAR friendly[260];
    DWORD type = 0;
    // The friendly name has three forms. Normally the string resource combines the description and
    // the port name, in that order. Without that string it is the description alone, and without a
    // description the port name alone.
    if (SetupDiGetDeviceRegistryPropertyW(
            context->device_info_set, context->device_info_data, SPDRP_DEVICEDESC, &type,
            reinterpret_cast<BYTE*>(description), sizeof description - sizeof(WCHAR), nullptr)) {
        description[259] = 0;
        if (load_text(IDS_NAME_WITH_PORT, format, 64))
            format_text(friendly, 260, format, description, new_name);
        else
            copy_text(friendly, 260, description);
    } else {
        copy_text(friendly, 260, new_name);
    }
    SetupDiSetDeviceRegistryPropertyW(context->device_info_set, context->device_info_data,
                                      SPDRP_FRIENDLYNAME, reinterpret_cast<const BYTE*>(friendly),
                                      static_cast<DWORD>((wcslen(friendly) + 1) * sizeof(WCHAR)));
    return 0;
}
