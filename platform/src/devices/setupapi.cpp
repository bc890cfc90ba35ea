// Device information sets over the registry's device tree.
#include "platform/src/devices/device_tree.h"
#include "platform/src/devices/root_file.h"
#include "platform/src/files/paths.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

using namespace winsim;

namespace {

constexpr char16_t kEnum[] = u"SYSTEM\\CurrentControlSet\\Enum";
constexpr char16_t kClass[] = u"SYSTEM\\CurrentControlSet\\Control\\Class";
constexpr GUID kNullGuid = {};

// Held by unique_ptr in its set, so its address stays the same while the vector grows. That
// address is what callers get back in SP_DEVINFO_DATA.Reserved.
struct Element {
    std::u16string id; // "<enumerator>\<device>\<instance>", spelled as in the registry
    GUID class_guid = kNullGuid;
    DWORD devinst = 0;
    SP_DEVINSTALL_PARAMS_W install = {};
    std::vector<BYTE> class_params; // empty: none set
};

// The HDEVINFO a caller holds is the address of one of these. class_guid stays null for a set made
// with DIGCF_ALLCLASSES.
struct DevInfoSet {
    GUID class_guid = kNullGuid;
    std::vector<std::unique_ptr<Element>> elements;
    SP_DEVINSTALL_PARAMS_W install = {};
    std::vector<BYTE> class_params;
};

// Sets of this process. Every call holds the lock throughout, except while the restart
// hooks run.
struct Sets {
    std::recursive_mutex lock;
    std::set<DevInfoSet*> live;
    std::map<std::u16string, DWORD> devinst; // upper-cased id -> number, stable per process
};

// Never deleted, so the lock and the set list remain usable while static objects are destroyed at
// process exit.
Sets& sets() {
    static Sets* s = new Sets;
    return *s;
}

// cbSize has to be filled in here, because SetupDiGetDeviceInstallParamsW copies the whole
// structure over the caller's, size field included.
SP_DEVINSTALL_PARAMS_W fresh_install_params() {
    SP_DEVINSTALL_PARAMS_W p = {};
    p.cbSize = sizeof p;
    return p;
}

template <class T> T fail(DWORD error, T result) {
    SetLastError(error);
    return result;
}

BOOL fail(DWORD error) {
    return fail<BOOL>(error, FALSE);
}

// The SetupAPI functions that return a key report failure with INVALID_HANDLE_VALUE, not with
// null.
const HKEY kBadKey = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);

// Looks the handle up by address before anything is read through it, so a handle that is not in
// the live list ends in ERROR_INVALID_HANDLE. The caller must hold the lock for as long as it uses
// the result.
DevInfoSet* find_set(HDEVINFO h) {
    auto* set = static_cast<DevInfoSet*>(h);
    if (!sets().live.count(set)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return set;
}

// The element a caller's SP_DEVINFO_DATA names (by Reserved, which this layer fills).
Element* find_element(DevInfoSet* set, PSP_DEVINFO_DATA data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    // Reserved is only compared with the addresses of this set's elements and never followed. Data
    // from another live set therefore ends in ERROR_INVALID_PARAMETER.
    for (auto& e : set->elements)
        if (reinterpret_cast<ULONG_PTR>(e.get()) == data->Reserved)
            return e.get();
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

// Changes ASCII letters only. The result serves as the map key for device numbers, so that two
// spellings of an id share one number.
std::u16string upper(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::u16string guid_text(const GUID& g) {
    // The text is 38 characters, so 40 leaves room for the NUL.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::u16string(buf, buf + std::strlen(buf));
}

// Accepts just the 38-character form with braces, in either letter case. The groups start at 1,
// 10, 15, 20 and 25, with the dashes at 9, 14, 19 and 24.
bool parse_guid(std::u16string_view s, GUID* g) {
    if (s.size() != 38 || s[0] != u'{' || s[37] != u'}')
        return false;
    auto hex = [&](size_t at, size_t digits, uint64_t* v) {
        *v = 0;
        for (size_t i = at; i < at + digits; ++i) {
            char16_t c = s[i];
            int d = c >= u'0' && c <= u'9'   ? c - u'0'
                    : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                             : -1;
            if (d < 0)
                return false;
            *v = *v * 16 + static_cast<uint64_t>(d);
        }
        return true;
    };
    if (s[9] != u'-' || s[14] != u'-' || s[19] != u'-' || s[24] != u'-')
        return false;
    // All groups are read before g is written, so on failure the caller's GUID keeps its value.
    // make_element relies on this to leave the null GUID in place.
    uint64_t a, b, c, d, e;
    if (!hex(1, 8, &a) || !hex(10, 4, &b) || !hex(15, 4, &c) || !hex(20, 4, &d) || !hex(25, 12, &e))
        return false;
    g->Data1 = static_cast<DWORD>(a);
    g->Data2 = static_cast<WORD>(b);
    g->Data3 = static_cast<WORD>(c);
    // The fourth group is two bytes, high byte first: "BFC1" gives 0xBF and 0xC1.
    g->Data4[0] = static_cast<BYTE>(d >> 8);
    g->Data4[1] = static_cast<BYTE>(d);
    // The last group is six bytes, high byte first. For "08002BE10318" the shifts run from 40 down
    // to 0 and give 08, 00, 2B, E1, 03, 18.
    for (int i = 0; i < 6; ++i)
        g->Data4[2 + i] = static_cast<BYTE>(e >> (8 * (5 - i)));
    return true;
}

// A GUID is 16 bytes without padding, so comparing the raw bytes is exact.
bool same_guid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A registry value: ERROR_SUCCESS with its type and bytes, or the registry's error.
LONG read_value(const std::u16string& key_path, const char16_t* name, DWORD* type,
                std::vector<BYTE>* data) {
    HKEY key = nullptr;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (r != ERROR_SUCCESS)
        return r;
    // Asks for the size first, then for the data. If the value grows between the two calls, the
    // second one fails and its error is returned.
    DWORD size = 0;
    r = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
    if (r == ERROR_SUCCESS) {
        data->assign(size, 0);
        r = RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
        // The value may also have shrunk since the first call, so the vector is cut to the size
        // just reported.
        data->resize(size);
    }
    RegCloseKey(key);
    return r;
}

// A REG_SZ value up to its first NUL; empty when missing or not text.
std::u16string read_text(const std::u16string& key_path, const char16_t* name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (read_value(key_path, name, &type, &data) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    // Works in whole UTF-16 units: an odd last byte is ignored. If there is no NUL, find returns
    // npos and substr keeps the whole text.
    std::u16string s(data.size() / 2, u'\0');
    std::memcpy(s.data(), data.data(), s.size() * 2);
    return s.substr(0, s.find(u'\0'));
}

std::vector<std::u16string> sub_keys(const std::u16string& path) {
    std::vector<std::u16string> out;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &key) !=
        ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; ++i) {
        // A registry key name has at most 255 characters, so any name fits with its NUL.
        char16_t name[256];
        // Set again in each round, because the call overwrites it with the length of the name.
        DWORD chars = 256;
        if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        out.emplace_back(name, chars);
    }
    RegCloseKey(key);
    return out;
}

std::u16string device_key(const Element& e) {
    return std::u16string(kEnum) + u"\\" + e.id;
}

// The device registry properties this layer keeps, as values of the device's key.
struct Property {
    DWORD code;
    const char16_t* value;
    // kRootOnly properties can be set only for devices whose id starts with "ROOT\"; for the
    // others they act as read-only.
    enum { kReadOnly, kSettable, kRootOnly } set;
};

constexpr Property kProperties[] = {
    {SPDRP_DEVICEDESC, u"DeviceDesc", Property::kReadOnly},
    {SPDRP_HARDWAREID, u"HardwareID", Property::kRootOnly},
    {SPDRP_COMPATIBLEIDS, u"CompatibleIDs", Property::kRootOnly},
    {SPDRP_SERVICE, u"Service", Property::kReadOnly},
    {SPDRP_CLASS, u"Class", Property::kReadOnly},
    {SPDRP_CLASSGUID, u"ClassGUID", Property::kReadOnly},
    {SPDRP_DRIVER, u"Driver", Property::kReadOnly},
    {SPDRP_CONFIGFLAGS, u"ConfigFlags", Property::kSettable},
    {SPDRP_MFG, u"Mfg", Property::kReadOnly},
    {SPDRP_FRIENDLYNAME, u"FriendlyName", Property::kSettable},
    {SPDRP_LOCATION_INFORMATION, u"LocationInformation", Property::kSettable},
    {SPDRP_CAPABILITIES, u"Capabilities", Property::kReadOnly},
    {SPDRP_UI_NUMBER, u"UINumber", Property::kReadOnly},
    {SPDRP_UPPERFILTERS, u"UpperFilters", Property::kSettable},
    {SPDRP_LOWERFILTERS, u"LowerFilters", Property::kSettable},
};

const Property* find_property(DWORD code) {
    for (const Property& p : kProperties)
        if (p.code == code)
            return &p;
    return nullptr;
}

// Codes that name a property Windows has (up to the container id, 0x24) but this layer does
// not keep.
bool known_property(DWORD code) {
    return code <= 0x24 && code != 3 && code != 5 && code != 6;
}

// Reads the class from the registry once, when the set is built, so a later change of ClassGUID
// does not show in this element. A missing or malformed value leaves the null GUID, which matches
// no real class in a filtered set.
std::unique_ptr<Element> make_element(const std::u16string& id) {
    auto e = std::make_unique<Element>();
    e->id = id;
    parse_guid(read_text(device_key(*e), u"ClassGUID"), &e->class_guid);
    auto& numbers = sets().devinst;
    // The argument is computed before the insertion, so the first device gets 1 and no device gets
    // 0. For a known id emplace changes nothing and returns the old entry. Entries are never
    // removed, so numbers are not used twice.
    auto [it, added] = numbers.emplace(upper(id), static_cast<DWORD>(numbers.size() + 1));
    e->devinst = it->second;
    e->install = fresh_install_params();
    return e;
}

// Leaves cbSize alone: the caller has set it and it has been checked. Reserved is what
// find_element later matches.
void fill(const Element& e, PSP_DEVINFO_DATA data) {
    data->ClassGuid = e.class_guid;
    data->DevInst = e.devinst;
    data->Reserved = reinterpret_cast<ULONG_PTR>(&e);
}

// Every device instance id under the Enum key, in the registry's order.
std::vector<std::u16string> all_devices(const std::u16string& only_enumerator) {
    // Walks three key levels, so Enum\ROOT\PORTS\0000 gives the id "ROOT\PORTS\0000". An empty
    // enumerator name selects all of them.
    std::vector<std::u16string> ids;
    for (const std::u16string& en : sub_keys(kEnum)) {
        if (!only_enumerator.empty() && !equal_ignore_case(en, only_enumerator))
            continue;
        std::u16string en_path = std::u16string(kEnum) + u"\\" + en;
        for (const std::u16string& dev : sub_keys(en_path))
            for (const std::u16string& inst : sub_keys(en_path + u"\\" + dev))
                ids.push_back(en + u"\\" + dev + u"\\" + inst);
    }
    return ids;
}

// A key that exists but cannot be opened for reading counts as missing too.
bool key_exists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The driver key's path under Control\Class, or empty.
std::u16string driver_key(const Element& e) {
    // The Driver value is relative to the Class key: "{class guid}\0000" names the subkey 0000 of
    // that class.
    std::u16string driver = read_text(device_key(e), u"Driver");
    return driver.empty() ? driver : std::u16string(kClass) + u"\\" + driver;
}

// The install parameters and class install parameters of an element, or of the set.
struct Target {
    // Both pointers refer into the set or its element, so a Target is valid only while the lock is
    // held.
    SP_DEVINSTALL_PARAMS_W* install;
    std::vector<BYTE>* class_params;
};

bool find_target(HDEVINFO h, PSP_DEVINFO_DATA data, Target* out) {
    DevInfoSet* set = find_set(h);
    if (!set)
        return false;
    // Null data selects the set's own parameters, so it is not an error here as it is in
    // find_element.
    if (!data) {
        *out = {&set->install, &set->class_params};
        return true;
    }
    Element* e = find_element(set, data);
    if (!e)
        return false;
    *out = {&e->install, &e->class_params};
    return true;
}

} // namespace

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags) {
    const HDEVINFO kFailed = INVALID_HANDLE_VALUE;
    constexpr DWORD kKnown =
        DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;
    // Unknown bits are an invalid argument, while known flags that are not supported get
    // ERROR_CALL_NOT_IMPLEMENTED below.
    if (Flags & ~kKnown)
        return fail(static_cast<DWORD>(ERROR_INVALID_FLAGS), kFailed);
    if (Flags & (DIGCF_DEVICEINTERFACE | DIGCF_DEFAULT))
        return fail(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), kFailed);
    const bool all_classes = Flags & DIGCF_ALLCLASSES;
    // Without DIGCF_ALLCLASSES the class GUID is dereferenced further down, so it has to be there.
    if (!all_classes && !ClassGuid)
        return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER), kFailed);

    std::lock_guard<std::recursive_mutex> g(sets().lock);
    // The enumerator is a PnP enumerator's name ("PCI") or one device's instance id.
    std::vector<std::u16string> ids;
    std::u16string filter = Enumerator ? Enumerator : u"";
    // A backslash marks a device instance id. Only the enumerator before it is walked:
    // "ROOT\PORTS\0000" looks through the devices under ROOT and keeps the one that matches in
    // full.
    if (filter.find(u'\\') != std::u16string::npos) {
        std::u16string first = filter.substr(0, filter.find(u'\\'));
        for (const std::u16string& id : all_devices(first))
            if (equal_ignore_case(id, filter))
                ids.push_back(id);
        if (ids.empty())
            return fail(static_cast<DWORD>(ERROR_NO_SUCH_DEVINST), kFailed);
    } else {
        // Tells an enumerator that does not exist, which is an error, from one without devices,
        // which gives an empty set.
        if (!filter.empty() && !key_exists(std::u16string(kEnum) + u"\\" + filter))
            return fail(static_cast<DWORD>(ERROR_INVALID_DATA), kFailed);
        ids = all_devices(filter);
    }
    std::vector<std::u16string> present;
    if (Flags & DIGCF_PRESENT)
        present = present_devices();

    auto set = std::make_unique<DevInfoSet>();
    if (!all_classes)
        set->class_guid = *ClassGuid;
    set->install = fresh_install_params();
    // A device must pass the presence filter and then the class filter. If none does, the result
    // is still a valid, empty set.
    for (const std::u16string& id : ids) {
        if (Flags & DIGCF_PRESENT) {
            bool on = false;
            for (const auto& p : present)
                on = on || equal_ignore_case(p, id);
            if (!on)
                continue;
        }
        // The element is made before the class test because the class is read from the registry
        // there. A device that fails the test still keeps the number it was given.
        auto e = make_element(id);
        if (!all_classes && !same_guid(e->class_guid, *ClassGuid))
            continue;
        set->elements.push_back(std::move(e));
    }
    // From here the live list stands for ownership, and SetupDiDestroyDeviceInfoList deletes the
    // set.
    DevInfoSet* raw = set.release();
    sets().live.insert(raw);
    SetLastError(ERROR_SUCCESS);
    return raw;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                  PSP_DEVINFO_DATA DeviceInfoData) {
    std::lock_guard<std::recursive_mutex> g(sets().lock);
    DevInfoSet* set = find_set(DeviceInfoSet);
    if (!set)
        return FALSE;
    if (!DeviceInfoData)
        return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    // Callers count the index up from 0 until they get ERROR_NO_MORE_ITEMS, which marks the normal
    // end of the list.
    if (MemberIndex >= set->elements.size())
        return fail(ERROR_NO_MORE_ITEMS);
    fill(*set->elements[MemberIndex], DeviceInfoData);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                        PDWORD RequiredSize) {
    std::lock_guard<std::recursive_mutex> g(sets().lock);
    DevInfoSet* set = find_set(DeviceInfoSet);
    Element* e = set ? find_element(set, DeviceInfoData) : nullptr;
    if (!e)
        return FALSE;
    if (!DeviceInstanceId && DeviceInstanceIdSize)
        return fail(ERROR_INVALID_USER_BUFFER);
    // Counted in characters with the NUL, and reported before the size check. A caller can
    // therefore pass a null buffer of size 0, get ERROR_INSUFFICIENT_BUFFER and learn the size to
    // allocate.
    const DWORD needed = static_cast<DWORD>(e->id.size() + 1);
    if (RequiredSize)
        *RequiredSize = needed;
    if (DeviceInstanceIdSize < needed)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    e->id.copy(DeviceInstanceId, e->id.size());
    DeviceInstanceId[e->id.size()] = u'\0';
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
                                              PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize) {
    std::lock_guard<std::recursive_mutex> g(sets().lock);
    DevInfoSet* set = find_set(DeviceInfoSet);
    Element* e = set ? find_element(set, DeviceInfoData) : nullptr;
    if (!e)
        return FALSE;
    if (!PropertyBuffer && PropertyBufferSize)
        return fail(ERROR_INVALID_USER_BUFFER);
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    // The enumerator name is not a registry value but the first part of the id: "PCI" for a device
    // under Enum\PCI. It is returned as REG_SZ, 8 bytes with the NUL in this case.
    if (Property == SPDRP_ENUMERATOR_NAME) {
        std::u16string name = e->id.substr(0, e->id.find(u'\\'));
        type = REG_SZ;
        data.resize((name.size() + 1) * 2, 0);
        std::memcpy(data.data(), name.data(), name.size() * 2);
    } else if (const ::Property* p = find_property(Property)) {
        LONG r = read_value(device_key(*e), p->value, &type, &data);
        // A missing value, or a missing device key, is reported as a property without data.
        if (r == ERROR_FILE_NOT_FOUND)
            return fail(ERROR_INVALID_DATA);
        if (r != ERROR_SUCCESS)
            return fail(static_cast<DWORD>(r));
    } else {
        return fail(known_property(Property) ? static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED)
                                             : static_cast<DWORD>(ERROR_INVALID_REG_PROPERTY));
    }
    if (PropertyRegDataType)
        *PropertyRegDataType = type;
    // Type and size are stored before the size check, so a call with a buffer that is too small
    // still learns both.
    if (RequiredSize)
        *RequiredSize = static_cast<DWORD>(data.size());
    if (PropertyBufferSize < data.size())
        return fail(ERROR_INSUFFICIENT_BUFFER);
    // An empty value passes the size check even with a null buffer, so the copy is skipped for it.
    if (!data.empty())
        std::memcpy(PropertyBuffer, data.data(), data.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiSetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
                                              PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              const BYTE* PropertyBuffer,
                                              DWORD PropertyBufferSize) {
    std::lock_guard<std::recursive_mutex> g(sets().lock);
    DevInfoSet* set = find_set(DeviceInfoSet);
    Element* e = set ? find_element(set, DeviceInfoData) : nullptr;
    if (!e)
        return FALSE;
    const ::Property* p = find_property(Property);
    const bool root = starts_with_ignore_case(e->id, u"ROOT\\");
    // Unknown, read-only and, for devices outside ROOT, root-only properties end here. Setting
    // HardwareID on "ROOT\PORTS\0000" goes on, on a PCI device it fails with
    // ERROR_INVALID_REG_PROPERTY.
    if (!p || p->set == Property::kReadOnly || (p->set == Property::kRootOnly && !root)) {
        // Settable on Windows, but not kept here.
        const bool settable_elsewhere = Property == SPDRP_EXCLUSIVE || Property == SPDRP_SECURITY ||
                                        Property == SPDRP_SECURITY_SDS ||
                                        Property == SPDRP_UI_NUMBER_DESC_FORMAT ||
                                        Property == SPDRP_REMOVAL_POLICY_OVERRIDE;
        return fail(settable_elsewhere ? static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED)
                                       : static_cast<DWORD>(ERROR_INVALID_REG_PROPERTY));
    }
    if (!PropertyBuffer && PropertyBufferSize)
        return fail(ERROR_INVALID_USER_BUFFER);
    // The caller passes no type, so it follows from the property. What remains after the first
    // three are the id lists and the filter lists, which hold several strings.
    const DWORD type = Property == SPDRP_CONFIGFLAGS ? REG_DWORD
                       : (Property == SPDRP_FRIENDLYNAME || Property == SPDRP_LOCATION_INFORMATION)
                           ? REG_SZ
                           : REG_MULTI_SZ;
    // Only the DWORD property has a fixed size to check. Strings are stored as they come, so their
    // terminating NULs are up to the caller.
    if (PropertyBuffer && type == REG_DWORD && PropertyBufferSize != sizeof(DWORD))
        return fail(ERROR_INVALID_DATA);
    HKEY key = nullptr;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, device_key(*e).c_str(), 0, KEY_SET_VALUE, &key);
    if (r == ERROR_SUCCESS) {
        // No buffer clears the property.
        if (!PropertyBuffer) {
            r = RegDeleteValueW(key, p->value);
            // Clearing a property that is not set counts as done.
            if (r == ERROR_FILE_NOT_FOUND)
                r = ERROR_SUCCESS;
        } else {
            r = RegSetValueExW(key, p->value, 0, type, PropertyBuffer, PropertyBufferSize);
        }
        RegCloseKey(key);
    } else if (r == ERROR_FILE_NOT_FOUND) {
        // The device's key itself is gone, though the set still lists the device: a set keeps the
        // ids it was built with.
        r = ERROR_NO_SUCH_DEVINST;
    }
    if (r != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(r));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

// The checks common to opening and creating a device's key.
Element* key_element(HDEVINFO h, PSP_DEVINFO_DATA data, DWORD scope, DWORD key_type) {
    // find_set and find_element have set the last error when they return null, so it must not be
    // overwritten here.
    DevInfoSet* set = find_set(h);
    Element* e = set ? find_element(set, data) : nullptr;
    if (!e)
        return nullptr;
    if (scope == DICS_FLAG_CONFIGSPECIFIC) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED); // hardware profile keys are not kept
        return nullptr;
    }
    // Exactly one scope and one key type are accepted, so callers can treat a key type other than
    // DIREG_DEV as DIREG_DRV.
    if (scope != DICS_FLAG_GLOBAL || (key_type != DIREG_DEV && key_type != DIREG_DRV)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return nullptr;
    }
    return e;
}

} // namespace

HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 DWORD Scope, DWORD, DWORD KeyType, REGSAM samDesired) {
    std::lock_guard<std::recursive_mutex> g(sets().lock);
    Element* e = key_element(DeviceInfoSet, DeviceInfoData, Scope, KeyType);
    if (!e)
        return kBadKey;
    // DIREG_DEV is the "Device Parameters" subkey of the device, DIREG_DRV the driver key under
    // Control\Class. The latter is empty when the device has no Driver value, which is reported
    // like a key that does not exist.
    std::u16string path =
        KeyType == DIREG_DEV ? device_key(*e) + u"\\Device Parameters" : driver_key(*e);
    if (path.empty())
        return fail(static_cast<DWORD>(ERROR_KEY_DOES_NOT_EXIST), kBadKey);
    HKEY key = nullptr;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, samDesired, &key);
    if (r == ERROR_FILE_NOT_FOUND)
        return fail(static_cast<DWORD>(ERROR_KEY_DOES_NOT_EXIST), kBadKey);
    if (r != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(r), kBadKey);
    SetLastError(ERROR_SUCCESS);
    return key;
}

HKEY WINAPI SetupDiCreateDevRegKeyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    DWORD Scope, DWORD, DWORD KeyType, HINF InfHandle,
                                    PCWSTR InfSectionName) {
    std::lock_guard<std::recursive_mutex> g(sets().lock);
    Element* e = key_element(DeviceInfoSet, DeviceInfoData, Scope, KeyType);
    if (!e)
        return kBadKey;
    // No INF is ever run.
    if ((InfHandle && InfHandle != INVALID_HANDLE_VALUE) || InfSectionName)
        return fail(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), kBadKey);
    // RegCreateKeyExW makes missing parent keys too, so without this check a device that has been
    // removed would get a new, nearly empty key.
    if (!key_exists(device_key(*e)))
        return fail(static_cast<DWORD>(ERROR_NO_SUCH_DEVINST), kBadKey);
    std::u16string path;
    if (KeyType == DIREG_DEV) {
        path = device_key(*e) + u"\\Device Parameters";
    } else {
        path = driver_key(*e);
        if (path.empty()) {
            // A new driver key: the first free four-digit instance of the device's class.
            if (same_guid(e->class_guid, kNullGuid))
                return fail(static_cast<DWORD>(ERROR_INVALID_CLASS), kBadKey);
            std::u16string cls = guid_text(e->class_guid);
            // Taken numbers come from the subkeys that exist under the class. With 0000 and 0001
            // in use, the loop settles on 0002.
            std::vector<std::u16string> used = sub_keys(std::u16string(kClass) + u"\\" + cls);
            std::u16string driver;
            for (int n = 0; n < 10000 && driver.empty(); ++n) {
                char num[16];
                std::snprintf(num, sizeof num, "%04d", n);
                std::u16string name(num, num + 4);
                bool taken = false;
                for (const auto& u : used)
                    taken = taken || equal_ignore_case(u, name);
                if (!taken)
                    driver = cls + u"\\" + name;
            }
            HKEY dev = nullptr;
            LONG r =
                RegOpenKeyExW(HKEY_LOCAL_MACHINE, device_key(*e).c_str(), 0, KEY_SET_VALUE, &dev);
            if (r == ERROR_SUCCESS) {
                // Links the device to its driver key, so that driver_key finds the same path next
                // time. The link is written before the key itself is created below.
                r = RegSetValueExW(dev, u"Driver", 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(driver.c_str()),
                                   static_cast<DWORD>((driver.size() + 1) * sizeof(char16_t)));
                RegCloseKey(dev);
            }
            if (r != ERROR_SUCCESS)
                return fail(static_cast<DWORD>(r), kBadKey);
            path = std::u16string(kClass) + u"\\" + driver;
        }
    }
    HKEY key = nullptr;
    // Opens the key when it exists and creates it otherwise, so repeated calls give the same key.
    // The caller owns the handle and closes it.
    LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(r), kBadKey);
    SetLastError(ERROR_SUCCESS);
    return key;
}

BOOL WINAPI SetupDiGetDeviceInfoListDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVINFO_LIST_DETAIL_DATA_W DeviceInfoSetDetailData) {
    std::lock_guard<std::recursive_mutex> g(sets().lock);
    DevInfoSet* set = find_set(DeviceInfoSet);
    if (!set)
        return FALSE;
    if (!DeviceInfoSetDetailData)
        return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoSetDetailData->cbSize != sizeof(SP_DEVINFO_LIST_DETAIL_DATA_W))
        return fail(ERROR_INVALID_USER_BUFFER);
    // Always the local machine.
    DeviceInfoSetDetailData->ClassGuid = set->class_guid;
    DeviceInfoSetDetailData->RemoteMachineHandle = nullptr;
    // An empty name and a null handle are how a local set is told from a remote one.
    DeviceInfoSetDetailData->RemoteMachineName[0] = u'\0';
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams) {
    std::lock_guard<std::recursive_mutex> g(sets().lock);
    Target t;
    // Checked before the output pointer, so a bad handle is reported even when both are wrong.
    if (!find_target(DeviceInfoSet, DeviceInfoData, &t))
        return FALSE;
    if (!DeviceInstallParams)
        return fail(ERROR_INVALID_PARAMETER);
    // The caller fills in cbSize before the call. It is compared because the whole structure is
    // overwritten next.
    if (DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W))
        return fail(ERROR_INVALID_USER_BUFFER);
    *DeviceInstallParams = *t.install;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiSetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams) {
    std::lock_guard<std::recursive_mutex> g(sets().lock);
    Target t;
    if (!find_target(DeviceInfoSet, DeviceInfoData, &t))
        return FALSE;
    if (!DeviceInstallParams)
        return fail(ERROR_INVALID_PARAMETER);
    // The size must match because the whole structure replaces the stored one, Flags included.
    // Callers should read the current parameters, change them and write them back, or they lose
    // flags such as DI_CLASSINSTALLPARAMS.
    if (DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W))
        return fail(ERROR_INVALID_USER_BUFFER);
    *t.install = *DeviceInstallParams;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiSetClassInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                          PSP_CLASSINSTALL_HEADER ClassInstallParams,
                                          DWORD ClassInstallParamsSize) {
    std::lock_guard<std::recursive_mutex> g(sets().lock);
    Target t;
    if (!find_target(DeviceInfoSet, DeviceInfoData, &t))
        return FALSE;
    // A null pointer with size 0 clears the stored parameters. The flag goes with them, so a later
    // read of the install parameters agrees.
    if (!ClassInstallParams) {
        if (ClassInstallParamsSize)
            return fail(ERROR_INVALID_PARAMETER);
        t.class_params->clear();
        t.install->Flags &= ~static_cast<DWORD>(DI_CLASSINSTALLPARAMS);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    // cbSize is the size of the header alone, while ClassInstallParamsSize below covers the whole
    // SP_PROPCHANGE_PARAMS that starts with it.
    if (ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (ClassInstallParams->InstallFunction != DIF_PROPERTYCHANGE)
        return fail(ERROR_CALL_NOT_IMPLEMENTED);
    // Must hold before the cast below, which reads fields that lie behind the header.
    if (ClassInstallParamsSize != sizeof(SP_PROPCHANGE_PARAMS))
        return fail(ERROR_INVALID_PARAMETER);
    const auto* change = reinterpret_cast<const SP_PROPCHANGE_PARAMS*>(ClassInstallParams);
    // The DICS state codes run without gaps from DICS_ENABLE to DICS_STOP, so a range test covers
    // them. Values outside it are invalid, and those inside other than DICS_PROPCHANGE are merely
    // not supported.
    if (change->StateChange < DICS_ENABLE || change->StateChange > DICS_STOP ||
        (change->Scope != DICS_FLAG_GLOBAL && change->Scope != DICS_FLAG_CONFIGSPECIFIC))
        return fail(ERROR_INVALID_FLAGS);
    if (change->StateChange != DICS_PROPCHANGE) // enabling, disabling, starting and stopping
        return fail(ERROR_CALL_NOT_IMPLEMENTED);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(ClassInstallParams);
    // Keeps a copy, so the caller may free its buffer. SetupDiCallClassInstaller reads the
    // parameters from here.
    t.class_params->assign(bytes, bytes + ClassInstallParamsSize);
    t.install->Flags |= DI_CLASSINSTALLPARAMS;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
    // Everything needed after the lock is released is copied into these two. Another thread may
    // destroy the set, and the element with it, as soon as the lock is free.
    std::u16string id;
    SP_PROPCHANGE_PARAMS change = {};
    {
        std::lock_guard<std::recursive_mutex> g(sets().lock);
        DevInfoSet* set = find_set(DeviceInfoSet);
        if (!set)
            return FALSE;
        if (InstallFunction != DIF_PROPERTYCHANGE)
            return fail(ERROR_CALL_NOT_IMPLEMENTED);
        // Null data fails here, so a property change always concerns one device and parameters
        // stored on the set itself are not used.
        Element* e = find_element(set, DeviceInfoData);
        if (!e)
            return FALSE;
        // The stored bytes decide, not the DI_CLASSINSTALLPARAMS flag.
        // SetupDiSetClassInstallParamsW stores nothing of another size, so a mismatch means that
        // none are set.
        if (e->class_params.size() != sizeof change)
            return fail(ERROR_NO_CLASSINSTALL_PARAMS);
        // The parameters stay stored after the call, so it can be repeated without setting them
        // again.
        std::memcpy(&change, e->class_params.data(), sizeof change);
        id = e->id;
    }
    // The restart hooks run without the lock: they may use SetupAPI themselves.
    if (!devices::record_property_change(id, change.StateChange, change.Scope, change.HwProfile))
        return fail(ERROR_GEN_FAILURE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    std::lock_guard<std::recursive_mutex> g(sets().lock);
    DevInfoSet* set = find_set(DeviceInfoSet);
    if (!set)
        return FALSE;
    // Removed from the live list before the memory is freed. A later call with this handle then
    // fails in find_set instead of reaching freed memory.
    sets().live.erase(set);
    // Deletes the elements too, so SP_DEVINFO_DATA filled from this set is of no use afterwards.
    // The device numbers remain in the map, and a new set gives the same device the same number.
    delete set;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
