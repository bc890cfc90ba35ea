// The registry calls as the service, the device code and the property pages make them.
#include "platform/win32.h"

// Pins the numeric values of the registry rights, types and options at compile time, then reads,
// writes and lists keys through the same declarations. The reader returns a byte count, the writer
// a status code and the lister a number of entries. The three functions share no variables and
// need no order among themselves; what connects them is the registry itself. Each key that opens
// is closed again in the function that opened it.
static_assert(KEY_QUERY_VALUE == 0x0001 && KEY_SET_VALUE == 0x0002 &&
              KEY_CREATE_SUB_KEY == 0x0004 && KEY_ENUMERATE_SUB_KEYS == 0x0008 &&
              KEY_NOTIFY == 0x0010 && KEY_CREATE_LINK == 0x0020);
// These masks are sums of the single rights above and the standard rights: 0x20019 is 0x20000 +
// 0x01 + 0x08 + 0x10, which is query, enumerate and notify.
static_assert(KEY_READ == 0x20019 && KEY_WRITE == 0x20006 && KEY_EXECUTE == 0x20019 &&
              KEY_ALL_ACCESS == 0xF003F);
static_assert(KEY_WOW64_64KEY == 0x0100 && KEY_WOW64_32KEY == 0x0200);
static_assert(REG_NONE == 0 && REG_SZ == 1 && REG_EXPAND_SZ == 2 && REG_BINARY == 3 &&
              REG_DWORD == 4 && REG_DWORD_LITTLE_ENDIAN == 4 && REG_DWORD_BIG_ENDIAN == 5 &&
              REG_LINK == 6 && REG_MULTI_SZ == 7 && REG_RESOURCE_LIST == 8 && REG_QWORD == 11 &&
              REG_QWORD_LITTLE_ENDIAN == 11);
static_assert(REG_OPTION_RESERVED == 0 && REG_OPTION_NON_VOLATILE == 0 &&
              REG_OPTION_VOLATILE == 1 && REG_CREATED_NEW_KEY == 1 && REG_OPENED_EXISTING_KEY == 2);

// The install path of the service ("Path", REG_SZ), its size in bytes or 0.
DWORD registry_calls_read_path(WCHAR* path, DWORD size_bytes) {
    HKEY key = NULL;
    // KEY_WOW64_32KEY selects the 32-bit view of SOFTWARE, so a 64-bit build looks in the same
    // place as a 32-bit one.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\KARVO\\IOExpansionCard"), 0,
                      KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
        return 0;
    DWORD type = REG_NONE;
    // Goes in as the capacity of path in bytes and comes back as the size of the stored data.
    DWORD size = size_bytes;
    LSTATUS r =
        RegQueryValueExW(key, TEXT("Path"), NULL, &type, reinterpret_cast<LPBYTE>(path), &size);
    RegCloseKey(key);
    // The status is tested before size is used, because a buffer that is too small also changes
    // size, to the number of bytes needed. A value of a non-string type counts as no path.
    return r == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) ? size : 0;
}

// Writes the values of a service key and its COM name database, as an installer would.
LONG registry_calls_write(const WCHAR* image, DWORD start, ULONGLONG stamp, const BYTE* com_db,
                          DWORD com_db_size) {
    HKEY key = NULL;
    DWORD disposition = 0;
    // Opens the key if it exists and creates it otherwise; disposition tells which of the two
    // happened.
    LONG r = RegCreateKeyExW(
        HKEY_LOCAL_MACHINE, TEXT("SYSTEM\\CurrentControlSet\\Services\\cardsvc"), 0, NULL,
        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | KEY_WOW64_64KEY, NULL, &key, &disposition);
    if (r != ERROR_SUCCESS)
        return r;
    // Counts bytes, terminator included, as string values require: a two-character path gives 2,
    // then 4, then 6 with two-byte characters.
    DWORD image_bytes = 0;
    while (image[image_bytes / sizeof(WCHAR)])
        image_bytes += sizeof(WCHAR);
    image_bytes += sizeof(WCHAR);
    // A multi-string is a run of terminated names closed by one more terminator. The literal's own
    // final zero supplies that, so sizeof covers 16 characters: 5 + 1, 8 + 1 and 1.
    static const WCHAR depend[] = TEXT("RpcSs\0PlugPlay\0");
    RegSetValueExW(key, TEXT("ImagePath"), 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image),
                   image_bytes);
    RegSetValueExW(key, TEXT("DisplayName"), 0, REG_SZ, reinterpret_cast<const BYTE*>(image),
                   image_bytes);
    RegSetValueExW(key, TEXT("DependOnService"), 0, REG_MULTI_SZ,
                   reinterpret_cast<const BYTE*>(depend), sizeof depend);
    RegSetValueExW(key, TEXT("Start"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start),
                   sizeof start);
    RegSetValueExW(key, TEXT("Stamp"), 0, REG_QWORD, reinterpret_cast<const BYTE*>(&stamp),
                   sizeof stamp);
    // With no type and no data, the value carries its meaning by existing.
    RegSetValueExW(key, TEXT("Marker"), 0, REG_NONE, NULL, 0);
    // A NULL name addresses the key's default value.
    RegSetValueExW(key, NULL, 0, REG_SZ, reinterpret_cast<const BYTE*>(TEXT("")), sizeof(WCHAR));
    RegCloseKey(key);

    HKEY arbiter = NULL;
    // The volatile option matters when the key is created; a key that already exists keeps its
    // kind.
    r = RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                        TEXT("SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter"), 0, NULL,
                        REG_OPTION_VOLATILE, KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_CREATE_SUB_KEY,
                        NULL, &arbiter, NULL);
    if (r != ERROR_SUCCESS)
        return r;
    r = RegSetValueExW(arbiter, TEXT("ComDB"), 0, REG_BINARY, com_db, com_db_size);
    RegCloseKey(arbiter);
    return disposition == REG_CREATED_NEW_KEY || disposition == REG_OPENED_EXISTING_KEY ? r : -1;
}

// Lists the serial device map and the sub-keys of the device tree, then removes a device.
DWORD registry_calls_enumerate(WCHAR* names, DWORD chars) {
    HKEY map = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("HARDWARE\\DEVICEMAP\\SERIALCOMM"), 0,
                      KEY_QUERY_VALUE | KEY_NOTIFY, &map) != ERROR_SUCCESS)
        return 0;
    DWORD sub_keys = 0, max_sub_key = 0, max_class = 0, values = 0, max_name = 0, max_data = 0;
    DWORD class_chars = 0, security = 0;
    FILETIME written;
    RegQueryInfoKeyW(map, NULL, &class_chars, NULL, &sub_keys, &max_sub_key, &max_class, &values,
                     &max_name, &max_data, &security, &written);
    DWORD found = 0;
    for (DWORD i = 0; i < values; ++i) {
        // Both sizes are set afresh in each round, because RegEnumValueW replaces them with the
        // lengths it found. Each name lands at the start of the same buffer, so earlier ones are
        // overwritten. Data longer than 64 bytes makes the call fail, and that entry is not
        // counted.
        DWORD name_chars = chars;
        DWORD type = 0;
        BYTE data[64];
        DWORD data_size = sizeof data;
        if (RegEnumValueW(map, i, names, &name_chars, NULL, &type, data, &data_size) ==
            ERROR_SUCCESS)
            ++found;
    }
    RegCloseKey(map);

    HKEY devices = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SYSTEM\\CurrentControlSet\\Enum\\RARUZOVA_ENUM"), 0,
                      KEY_ENUMERATE_SUB_KEYS | KEY_EXECUTE | KEY_WRITE,
                      &devices) == ERROR_SUCCESS) {
        // The count carries on from the values above: two values and three sub-keys make 5.
        for (DWORD i = 0;; ++i) {
            DWORD name_chars = chars;
            FILETIME t;
            if (RegEnumKeyExW(devices, i, names, &name_chars, NULL, NULL, NULL, &t) ==
                ERROR_NO_MORE_ITEMS)
                break;
            ++found;
        }
        // Removal waits until the listing is over, since deleting a sub-key during it would shift
        // the indexes.
        RegDeleteValueW(devices, TEXT("LocationInformation"));
        RegDeleteKeyW(devices, TEXT("RARUZOVA_COM"));
        RegCloseKey(devices);
    }

    // One variable serves three roots in turn, so each key is closed before the next open
    // overwrites the handle.
    HKEY user = NULL;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, TEXT("Software"), 0, KEY_READ, &user) == ERROR_SUCCESS)
        RegCloseKey(user);
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, TEXT("CLSID"), 0, KEY_READ, &user) == ERROR_SUCCESS)
        RegCloseKey(user);
    if (RegOpenKeyExW(HKEY_USERS, TEXT(".DEFAULT"), 0, KEY_READ, &user) == ERROR_SUCCESS)
        RegCloseKey(user);
    return found;
}
