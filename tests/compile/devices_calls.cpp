// The device calls as the service's COM renumbering and the Ports property pages make them.
#include "platform/win32.h"

#include <stddef.h>

// Compile-time checks pin the constants and structure sizes that the device calls depend on, and
// two functions then use them. The first moves a COM number through the port database, the DOS
// device names and the device's registry data, then asks the class installer to apply the change.
// The second answers a property page request by counting a bus enumerator's devices and reading
// port settings from the profile. In both, a device information set ties the calls together:
// elements and keys are obtained from it, and a set the function opens itself is destroyed once
// its devices are done with.
static_assert(DIGCF_DEFAULT == 0x1 && DIGCF_PRESENT == 0x2 && DIGCF_ALLCLASSES == 0x4 &&
              DIGCF_PROFILE == 0x8 && DIGCF_DEVICEINTERFACE == 0x10);
static_assert(SPDRP_DEVICEDESC == 0 && SPDRP_HARDWAREID == 1 && SPDRP_COMPATIBLEIDS == 2 &&
              SPDRP_SERVICE == 4 && SPDRP_CLASS == 7 && SPDRP_CLASSGUID == 8 && SPDRP_DRIVER == 9 &&
              SPDRP_CONFIGFLAGS == 0xA && SPDRP_MFG == 0xB && SPDRP_FRIENDLYNAME == 0xC &&
              SPDRP_LOCATION_INFORMATION == 0xD && SPDRP_PHYSICAL_DEVICE_OBJECT_NAME == 0xE &&
              SPDRP_CAPABILITIES == 0xF && SPDRP_UI_NUMBER == 0x10 && SPDRP_UPPERFILTERS == 0x11 &&
              SPDRP_LOWERFILTERS == 0x12 && SPDRP_ENUMERATOR_NAME == 0x16 &&
              SPDRP_SECURITY == 0x17 && SPDRP_EXCLUSIVE == 0x1A && SPDRP_ADDRESS == 0x1C &&
              SPDRP_UI_NUMBER_DESC_FORMAT == 0x1D && SPDRP_REMOVAL_POLICY_OVERRIDE == 0x21 &&
              SPDRP_LOCATION_PATHS == 0x23);
static_assert(DIREG_DEV == 1 && DIREG_DRV == 2 && DIREG_BOTH == 4);
static_assert(DICS_ENABLE == 1 && DICS_DISABLE == 2 && DICS_PROPCHANGE == 3 && DICS_START == 4 &&
              DICS_STOP == 5 && DICS_FLAG_GLOBAL == 1 && DICS_FLAG_CONFIGSPECIFIC == 2 &&
              DICS_FLAG_CONFIGGENERAL == 4);
static_assert(DIF_PROPERTYCHANGE == 0x12);
static_assert(DI_NEEDRESTART == 0x80 && DI_NEEDREBOOT == 0x100 && DI_PROPERTIES_CHANGE == 0x4000 &&
              DI_DONOTCALLCONFIGMG == 0x20000 && DI_CLASSINSTALLPARAMS == 0x100000 &&
              DI_NODI_DEFAULTACTION == 0x200000 && DI_QUIETINSTALL == 0x800000 &&
              DI_FLAGSEX_PROPCHANGE_PENDING == 0x400);
static_assert((DI_NEEDREBOOT | DI_PROPERTIES_CHANGE) == 0x4100);
static_assert(SPPSR_SELECT_DEVICE_RESOURCES == 1 && SPPSR_ENUM_BASIC_DEVICE_PROPERTIES == 2 &&
              SPPSR_ENUM_ADV_DEVICE_PROPERTIES == 3);
static_assert(SP_MAX_MACHINENAME_LENGTH == 263);
static_assert(ERROR_KEY_DOES_NOT_EXIST == 0xE0000204 && ERROR_INVALID_CLASS == 0xE0000206 &&
              ERROR_INVALID_REG_PROPERTY == 0xE0000209 && ERROR_NO_SUCH_DEVINST == 0xE000020B &&
              ERROR_DI_DO_DEFAULT == 0xE000020E && ERROR_INVALID_HWPROFILE == 0xE0000210 &&
              ERROR_NO_CLASSINSTALL_PARAMS == 0xE0000215);
static_assert(ERROR_NOT_CONNECTED == 2250);
static_assert(CDB_REPORT_BITS == 0 && CDB_REPORT_BYTES == 1 && COMDB_MIN_PORTS_ARBITRATED == 256 &&
              COMDB_MAX_PORTS_ARBITRATED == 4096);
static_assert(DDD_RAW_TARGET_PATH == 1 && DDD_REMOVE_DEFINITION == 2 &&
              DDD_EXACT_MATCH_ON_REMOVE == 4 && DDD_NO_BROADCAST_SYSTEM == 8);
// 1 + 2 + 4 = 7, the combination the rename passes when it removes the old name.
static_assert((DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE) == 7);

// The sizes callers put in cbSize: byte-packed in 32-bit processes, 8-byte packed in 64-bit.
static_assert(sizeof(GUID) == 16);
// The 20 bytes are the 8-byte header plus three 4-byte fields: StateChange, Scope and HwProfile.
static_assert(sizeof(SP_CLASSINSTALL_HEADER) == 8 && sizeof(SP_PROPCHANGE_PARAMS) == 20);
#if defined(_WIN64) || (!defined(_WIN32) && UINTPTR_MAX > 0xFFFFFFFFu)
// 4 (cbSize) + 16 (GUID) + 4 (DevInst) + 8 (pointer-sized Reserved) = 32; with a 4-byte pointer
// the same sum gives 28.
static_assert(sizeof(SP_DEVINFO_DATA) == 32);
// The fields before the machine name take 32 bytes including padding, the name takes 263 * 2 =
// 526, and 558 rounds up to 560. Packed 32-bit code has 24 + 526 = 550.
static_assert(sizeof(SP_DEVINFO_LIST_DETAIL_DATA_W) == 560);
static_assert(sizeof(SP_DEVINSTALL_PARAMS_W) == 584);
static_assert(sizeof(SP_PROPSHEETPAGE_REQUEST) == 24);
// Three DWORDs end at offset 12, and 8-byte alignment moves the window handle to 16. In the packed
// 32-bit layout it stays at 12.
static_assert(offsetof(SP_DEVINSTALL_PARAMS_W, hwndParent) == 16);
#else
static_assert(sizeof(SP_DEVINFO_DATA) == 28);
static_assert(sizeof(SP_DEVINFO_LIST_DETAIL_DATA_W) == 550);
static_assert(sizeof(SP_DEVINSTALL_PARAMS_W) == 556);
static_assert(sizeof(SP_PROPSHEETPAGE_REQUEST) == 16);
static_assert(offsetof(SP_DEVINSTALL_PARAMS_W, hwndParent) == 12);
#endif

// The service's renumbering: the database bitmap, the DOS name move, the device found by
// its friendly name, its keys and its restart. Returns 0 or the step that failed.
int devices_calls_rename(int old_number, int new_number) {
    HCOMDB db = HCOMDB_INVALID_HANDLE_VALUE;
    if (ComDBOpen(&db) != ERROR_SUCCESS || db == HCOMDB_INVALID_HANDLE_VALUE)
        return -1;
    // One bit per port: 32 * 8 = 256 ports, the smallest size the database arbitrates.
    BYTE bits[32];
    if (ComDBGetCurrentPortUsage(db, bits, sizeof bits, CDB_REPORT_BITS, NULL) != ERROR_SUCCESS)
        return -2;
    // The byte report uses one byte per port, so the same 256 ports need 256 bytes here.
    BYTE bytes[256];
    DWORD reported = 0, size = 0;
    ComDBGetCurrentPortUsage(db, bytes, sizeof bytes, CDB_REPORT_BYTES, &reported);
    // With no buffer, the call only reports how many ports the database covers.
    ComDBGetCurrentPortUsage(db, NULL, 0, CDB_REPORT_BYTES, &size);
    ComDBClose(db);

    // Sixteen characters hold "COM", the longest int (11 characters with its sign) and the
    // terminator, 15 in total.
    WCHAR old_name[16], new_name[16];
    wsprintfW(old_name, TEXT("%ws%d"), TEXT("COM"), old_number);
    wsprintfW(new_name, TEXT("COM%d"), new_number);
    WCHAR target[80];
    // If the old name has no DOS mapping, the whole move is skipped, but the database and device
    // steps below still run.
    if (QueryDosDeviceW(old_name, target, 80)) {
        DWORD listed = QueryDosDeviceW(NULL, target, 80);
        (void)listed;
        // A DOS name can carry several stacked mappings, so removal repeats until the name no
        // longer resolves. Each successful query refills target with the mapping now on top, which
        // the next exact-match removal needs. Fifty passes bound the loop.
        for (int i = 0; i < 50; ++i) {
            DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION |
                                 DDD_EXACT_MATCH_ON_REMOVE,
                             old_name, target);
            if (!QueryDosDeviceW(old_name, target, 80))
                break;
        }
        if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, new_name, target))
            return -7;
        // With no target given, this removes the most recent mapping still left under the old
        // name.
        DefineDosDeviceW(DDD_REMOVE_DEFINITION, old_name, NULL);
    }

    if (ComDBOpen(&db) != ERROR_SUCCESS)
        return -1;
    BOOL forced = FALSE;
    // The old number is released before the new one is claimed, and a failed release skips both
    // claims. The first claim is forced, so it succeeds even if the number is already marked in
    // use.
    LONG r = ComDBReleasePort(db, static_cast<DWORD>(old_number));
    if (r == ERROR_SUCCESS)
        r = ComDBClaimPort(db, static_cast<DWORD>(new_number), TRUE, &forced);
    // The number is already taken by the forced claim, so this unforced one can report
    // ERROR_SHARING_VIOLATION; the check after the close accepts that result as success.
    if (r == ERROR_SUCCESS)
        r = ComDBClaimPort(db, static_cast<DWORD>(new_number), FALSE, NULL);
    ComDBClose(db);
    if (r != ERROR_SUCCESS && r != ERROR_SHARING_VIOLATION)
        return -10;

    // Without DIGCF_PRESENT the set also holds devices that are installed but not currently
    // attached.
    HDEVINFO set = SetupDiGetClassDevsW(NULL, NULL, NULL, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE)
        return -11;
    SP_DEVINFO_DATA data;
    // SetupAPI checks cbSize to recognise the structure layout, so it must be set before the first
    // call.
    data.cbSize = sizeof data;
    DWORD found = 0xFFFFFFFF;
    // found is tested before the next enumeration, so data still describes the matched device when
    // the loop stops. Swapping the two conditions would advance data past it. The first device
    // whose friendly name reads back in full ends the search.
    for (DWORD i = 0; found == 0xFFFFFFFF && SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        // The 8-byte buffer is a probe: a name of four or more characters plus its terminator does
        // not fit, and the failure returns the byte count to allocate.
        BYTE small[8];
        DWORD type = 0, needed = 0;
        if (!SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_FRIENDLYNAME, &type, small,
                                               sizeof small, &needed) &&
            GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            BYTE* name = new BYTE[needed];
            if (SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_FRIENDLYNAME, &type, name,
                                                  needed, NULL))
                found = i;
            delete[] name;
        }
    }
    if (found == 0xFFFFFFFF || GetLastError() == ERROR_NO_MORE_ITEMS) {
        SetupDiDestroyDeviceInfoList(set);
        return -12;
    }
    HKEY key = SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_ALL_ACCESS);
    // SetupAPI reports a failed key open as INVALID_HANDLE_VALUE, not NULL, so a null test would
    // miss it.
    if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) {
        SetupDiDestroyDeviceInfoList(set);
        return -13;
    }
    WCHAR desc[256];
    DWORD type = 0;
    // The size is in bytes: 512 is the 256 characters of desc. A missing description becomes an
    // empty string, so the format below still has valid input.
    if (!SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_DEVICEDESC, &type,
                                           reinterpret_cast<PBYTE>(desc), 512, NULL))
        desc[0] = 0;
    WCHAR friendly[81];
    wsprintfW(friendly, TEXT("%s (%s)"), desc, new_name);
    SetupDiSetDeviceRegistryPropertyW(set, &data, SPDRP_FRIENDLYNAME,
                                      reinterpret_cast<const BYTE*>(friendly),
                                      static_cast<DWORD>((lstrlenW(friendly) + 1) * sizeof(WCHAR)));
    // Registry string sizes are in bytes and include the terminator: with 2-byte characters,
    // "COM5" is stored as (4 + 1) * 2 = 10.
    RegSetValueExW(key, TEXT("PortName"), 0, REG_SZ, reinterpret_cast<const BYTE*>(new_name),
                   static_cast<DWORD>((lstrlenW(new_name) + 1) * sizeof(WCHAR)));
    RegCloseKey(key);

    SP_DEVINSTALL_PARAMS_W install;
    install.cbSize = sizeof install;
    // The current parameters are read first so that adding one flag keeps the others.
    if (SetupDiGetDeviceInstallParamsW(set, &data, &install)) {
        install.Flags |= DI_PROPERTIES_CHANGE;
        SetupDiSetDeviceInstallParamsW(set, &data, &install);
    }
    SP_PROPCHANGE_PARAMS change;
    // The header's cbSize covers the header alone, while the set call below takes the size of the
    // whole structure. The parameters must be attached to the device before the installer runs,
    // because DIF_PROPERTYCHANGE takes its requested state from them.
    change.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    change.StateChange = DICS_PROPCHANGE;
    change.Scope = DICS_FLAG_GLOBAL;
    change.HwProfile = 0;
    if (SetupDiSetClassInstallParamsW(set, &data, &change.ClassInstallHeader, sizeof change))
        SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &data);
    SetupDiDestroyDeviceInfoList(set);
    return 0;
}

// The pages: the card's ports among the present devices of the bus enumerator, the
// provider's driver key and machine check, and the port's settings in the profile.
int devices_calls_pages(PSP_PROPSHEETPAGE_REQUEST request, WCHAR* settings, DWORD chars) {
    // Requests for other page kinds leave here before any device state is touched.
    if (request->PageRequested != SPPSR_ENUM_ADV_DEVICE_PROPERTIES)
        return 1;
    HKEY drv = SetupDiCreateDevRegKeyW(request->DeviceInfoSet, request->DeviceInfoData,
                                       DICS_FLAG_GLOBAL, 0, DIREG_DRV, NULL, NULL);
    if (drv != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE))
        RegCloseKey(drv);
    SP_DEVINFO_LIST_DETAIL_DATA_W detail;
    detail.cbSize = sizeof detail;
    // The machine counts as local unless the set's details can be read and carry a remote handle.
    int local = 1;
    if (SetupDiGetDeviceInfoListDetailW(request->DeviceInfoSet, &detail) &&
        detail.RemoteMachineHandle != NULL)
        local = 0;

    WCHAR card_id[260];
    DWORD needed = 0;
    SetupDiGetDeviceInstanceIdW(request->DeviceInfoSet, request->DeviceInfoData, card_id, 260,
                                &needed);
    static const GUID ports = {
        0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    HDEVINFO set = SetupDiGetClassDevsW(&ports, TEXT("KRVPCARD_ENUM"), NULL,
                                        DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE);
    int count = 0;
    if (set != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA data;
        data.cbSize = sizeof data;
        // Enumeration ends at the first index that fails. A device is counted only if its instance
        // ID fits in 260 characters; whether its two keys open does not affect the count.
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
            WCHAR id[260];
            if (SetupDiGetDeviceInstanceIdW(set, &data, id, 260, NULL))
                ++count;
            HKEY dev = SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                            KEY_READ | KEY_WRITE);
            if (dev != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE))
                RegCloseKey(dev);
            HKEY driver =
                SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
            if (driver != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE))
                RegCloseKey(driver);
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    // A null pointer with size 0 clears any class install parameters held for the requested
    // device.
    SetupDiSetClassInstallParamsW(request->DeviceInfoSet, request->DeviceInfoData, NULL, 0);

    // The default is empty, so 0 means the entry is absent or blank. The fallback is written for
    // later readers; settings itself stays empty on this call.
    DWORD n = GetProfileStringW(TEXT("Ports"), TEXT("COM3:"), TEXT(""), settings, chars);
    if (n == 0)
        WriteProfileStringW(TEXT("Ports"), TEXT("COM3:"), TEXT("9600,n,8,1"));
    WCHAR keys[512];
    // A null key name returns the section's key names, each null-terminated, with an extra null at
    // the end.
    GetProfileStringW(TEXT("Ports"), NULL, TEXT(""), keys, 512);
    // A null value deletes the entry instead of storing an empty one.
    WriteProfileStringW(TEXT("Ports"), TEXT("COM4:"), NULL);
    // Four counted devices on a local machine return 5, and on a remote one 4.
    return count + local;
}
