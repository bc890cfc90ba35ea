// The Win32 registry calls. Key handles are entries of a table of this area (registry keys
// are not kernel objects: RegCloseKey closes them, not CloseHandle). A handle names its key
// by path and id, so a handle whose key was deleted, here or in another process, fails with
// ERROR_KEY_DELETED even when a key of the same name has been created since in this process.
#include "platform/src/registry/registry.h"
#include "platform/src/registry/store.h"

#include <atomic>
#include <cstring>
#include <unordered_map>

namespace {

using namespace winsim::registry;

struct KeyRef {
    Root root = kLocalMachine;
    std::vector<std::u16string> path; // upper-cased names below the root
    uint64_t id = 0;                  // 0: a predefined key, always there
    uint64_t epoch = 0;
    REGSAM access = 0;
};

std::mutex table_mu;
std::unordered_map<uintptr_t, KeyRef>& table() {
    static auto* t = new std::unordered_map<uintptr_t, KeyRef>;
    return *t;
}
uintptr_t next_handle = 0x10000;

bool other_predefined(HKEY h) {
    // HKEY_CLASSES_ROOT up to HKEY_PERFORMANCE_NLSTEXT (0x80000060).
    auto v = reinterpret_cast<uintptr_t>(h);
    auto first = reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT);
    return v >= first && v <= first + 0x60;
}

LONG lookup(HKEY h, KeyRef& ref) {
    if (h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER) {
        ref = KeyRef{
            h == HKEY_LOCAL_MACHINE ? kLocalMachine : kCurrentUser, {}, 0, 0, KEY_ALL_ACCESS};
        return ERROR_SUCCESS;
    }
    if (other_predefined(h))
        return ERROR_CALL_NOT_IMPLEMENTED;
    std::lock_guard lock(table_mu);
    auto it = table().find(reinterpret_cast<uintptr_t>(h));
    if (it == table().end())
        return ERROR_INVALID_HANDLE;
    ref = it->second;
    return ERROR_SUCCESS;
}

HKEY insert(KeyRef ref) {
    std::lock_guard lock(table_mu);
    uintptr_t v = next_handle;
    next_handle += 4;
    table().emplace(v, std::move(ref));
    return reinterpret_cast<HKEY>(v);
}

// The key of handle h, if it grants the rights need.
LONG resolve(Session& s, HKEY h, REGSAM need, KeyRef& ref, Key*& key) {
    if (LONG r = lookup(h, ref))
        return r;
    if (s.status() != ERROR_SUCCESS)
        return s.status();
    if ((ref.access & need) != need)
        return ERROR_ACCESS_DENIED;
    if (ref.id != 0 && ref.epoch != s.epoch())
        return ERROR_KEY_DELETED;
    key = walk(s.tree().roots[ref.root], ref.path);
    if (!key || (ref.id != 0 && key->id != ref.id))
        return ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
}

// The names of a sub-key path; leading, trailing and doubled backslashes are ignored.
std::vector<std::u16string> split(LPCWSTR sub) {
    std::vector<std::u16string> parts;
    if (!sub)
        return parts;
    std::u16string_view s(sub);
    size_t start = 0;
    for (;;) {
        size_t bs = s.find(u'\\', start);
        std::u16string_view part = s.substr(start, bs - start);
        if (!part.empty())
            parts.emplace_back(part);
        if (bs == std::u16string_view::npos)
            return parts;
        start = bs + 1;
    }
}

REGSAM granted(REGSAM sam) {
    // The WOW64 flags select a view (redirect below), they grant nothing.
    REGSAM a = sam & ~static_cast<REGSAM>(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    if (a & GENERIC_READ)
        a |= KEY_READ;
    if (a & GENERIC_WRITE)
        a |= KEY_WRITE;
    if (a & GENERIC_EXECUTE)
        a |= KEY_EXECUTE;
    if (a & (GENERIC_ALL | 0x02000000u /* MAXIMUM_ALLOWED */))
        a |= KEY_ALL_ACCESS;
    return a;
}

std::atomic<bool> wow64_program{false};

// The registry redirector of 64-bit Windows: the keys a 32-bit program has under
// HKLM\SOFTWARE are HKLM\SOFTWARE\Wow6432Node's, unless the call names the 64-bit view
// (KEY_WOW64_64KEY); a 64-bit program reaches them by naming the 32-bit view
// (KEY_WOW64_32KEY). A path from the root is redirected where it enters SOFTWARE; a key
// opened in one view keeps its sub-keys in that view. No key under SOFTWARE is shared
// between the views here: the system's keys are none of those Windows shares.
void redirect(const KeyRef& base, std::vector<std::u16string>& parts, REGSAM sam) {
    bool view32 = (sam & KEY_WOW64_32KEY) ||
                  (wow64_program.load(std::memory_order_relaxed) && !(sam & KEY_WOW64_64KEY));
    if (!view32 || base.root != kLocalMachine || !base.path.empty() || parts.empty() ||
        upper(parts[0]) != u"SOFTWARE")
        return;
    if (parts.size() > 1 && upper(parts[1]) == u"WOW6432NODE")
        return;
    parts.insert(parts.begin() + 1, u"Wow6432Node");
}

// The registry file is line-based text: a line break cannot be part of a name in it.
bool storable_name(std::u16string_view name) {
    return name.find_first_of(u"\r\n") == std::u16string_view::npos;
}

std::u16string value_name(LPCWSTR name) {
    return name ? std::u16string(name) : std::u16string();
}

void copy_name(LPWSTR out, const std::u16string& name) {
    std::memcpy(out, name.data(), name.size() * sizeof(WCHAR));
    out[name.size()] = 0;
}

} // namespace

void winsim::registry::set_program_32bit(bool on) {
    wow64_program.store(on, std::memory_order_relaxed);
}

bool winsim::registry::program_32bit() {
    return wow64_program.load(std::memory_order_relaxed);
}

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (ulOptions != 0) // REG_OPTION_OPEN_LINK: there are no symbolic links
        return ERROR_CALL_NOT_IMPLEMENTED;
    Session s(Session::kRead);
    KeyRef ref;
    Key* key = nullptr;
    if (LONG r = resolve(s, hKey, 0, ref, key))
        return r;
    auto parts = split(lpSubKey);
    redirect(ref, parts, samDesired);
    for (const auto& part : parts) {
        key = key->child(part);
        if (!key)
            return ERROR_FILE_NOT_FOUND;
        ref.path.push_back(upper(part));
    }
    ref.id = key->id;
    ref.epoch = s.epoch();
    ref.access = granted(samDesired);
    *phkResult = insert(std::move(ref));
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions,
                               REGSAM samDesired, CONST LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    if (!phkResult || !lpSubKey)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    // Volatile keys are kept like the others, until the machine root is reset; links and
    // backup/restore opens are not provided.
    if (dwOptions & ~static_cast<DWORD>(REG_OPTION_VOLATILE))
        return ERROR_CALL_NOT_IMPLEMENTED;
    Session s(Session::kChange);
    KeyRef ref;
    Key* key = nullptr;
    if (LONG r = resolve(s, hKey, 0, ref, key))
        return r;
    auto parts = split(lpSubKey);
    redirect(ref, parts, samDesired);
    for (const auto& part : parts)
        if (!storable_name(part))
            return ERROR_INVALID_PARAMETER;
    size_t i = 0;
    for (; i < parts.size(); ++i) {
        Key* c = key->child(parts[i]);
        if (!c)
            break;
        key = c;
        ref.path.push_back(upper(parts[i]));
    }
    bool created = i < parts.size();
    if (created) {
        if (!(ref.access & KEY_CREATE_SUB_KEY))
            return ERROR_ACCESS_DENIED;
        for (; i < parts.size(); ++i) {
            std::u16string up = upper(parts[i]);
            auto& slot = key->children[up];
            slot = std::make_unique<Key>();
            slot->name = parts[i];
            slot->id = new_key_id();
            key = slot.get();
            ref.path.push_back(std::move(up));
        }
        if (LONG r = s.commit())
            return r;
    }
    ref.id = key->id;
    ref.epoch = s.epoch();
    ref.access = granted(samDesired);
    *phkResult = insert(std::move(ref));
    if (lpdwDisposition)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || other_predefined(hKey))
        return ERROR_SUCCESS;
    std::lock_guard lock(table_mu);
    return table().erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    Session s(Session::kRead);
    KeyRef ref;
    Key* key = nullptr;
    if (LONG r = resolve(s, hKey, KEY_QUERY_VALUE, ref, key))
        return r;
    const Value* v = key->value(value_name(lpValueName));
    if (!v)
        return ERROR_FILE_NOT_FOUND;
    if (lpType)
        *lpType = v->type;
    auto size = static_cast<DWORD>(v->data.size());
    if (lpData) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        if (size)
            std::memcpy(lpData, v->data.data(), size);
    }
    if (lpcbData)
        *lpcbData = size;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType,
                              CONST BYTE* lpData, DWORD cbData) {
    if (!lpData && cbData)
        return ERROR_NOACCESS;
    std::u16string name = value_name(lpValueName);
    if (!storable_name(name))
        return ERROR_INVALID_PARAMETER;
    Session s(Session::kChange);
    KeyRef ref;
    Key* key = nullptr;
    if (LONG r = resolve(s, hKey, KEY_SET_VALUE, ref, key))
        return r;
    std::vector<BYTE> data(lpData, lpData + cbData);
    if (Value* v = key->value(name)) {
        if (v->type == dwType && v->data == data)
            return ERROR_SUCCESS;
        v->type = dwType;
        v->data = std::move(data);
    } else {
        key->values.push_back(Value{std::move(name), dwType, std::move(data)});
    }
    return s.commit();
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    Session s(Session::kChange);
    KeyRef ref;
    Key* key = nullptr;
    if (LONG r = resolve(s, hKey, KEY_SET_VALUE, ref, key))
        return r;
    std::u16string name = value_name(lpValueName);
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
        if (same_name(it->name, name)) {
            key->values.erase(it);
            return s.commit();
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    Session s(Session::kChange);
    KeyRef ref;
    Key* key = nullptr;
    if (LONG r = resolve(s, hKey, 0, ref, key))
        return r;
    auto parts = split(lpSubKey);
    redirect(ref, parts, 0);
    for (const auto& part : parts) {
        key = key->child(part);
        if (!key)
            return ERROR_FILE_NOT_FOUND;
        ref.path.push_back(upper(part));
    }
    // The root keys stay, and a key goes only after its sub-keys.
    if (ref.path.empty() || !key->children.empty())
        return ERROR_ACCESS_DENIED;
    std::u16string last = std::move(ref.path.back());
    ref.path.pop_back();
    walk(s.tree().roots[ref.root], ref.path)->children.erase(last);
    return s.commit();
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                             LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                             PFILETIME lpftLastWriteTime) {
    if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass))
        return ERROR_INVALID_PARAMETER;
    Session s(Session::kRead);
    KeyRef ref;
    Key* key = nullptr;
    if (LONG r = resolve(s, hKey, KEY_ENUMERATE_SUB_KEYS, ref, key))
        return r;
    if (dwIndex >= key->children.size())
        return ERROR_NO_MORE_ITEMS;
    const std::u16string& name = std::next(key->children.begin(), dwIndex)->second->name;
    if (*lpcchName <= name.size() || (lpClass && *lpcchClass < 1))
        return ERROR_MORE_DATA;
    copy_name(lpName, name);
    *lpcchName = static_cast<DWORD>(name.size());
    if (lpClass) { // keys have no class
        lpClass[0] = 0;
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime)
        *lpftLastWriteTime = s.stamp();
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    Session s(Session::kRead);
    KeyRef ref;
    Key* key = nullptr;
    if (LONG r = resolve(s, hKey, KEY_QUERY_VALUE, ref, key))
        return r;
    if (dwIndex >= key->values.size())
        return ERROR_NO_MORE_ITEMS;
    const Value& v = key->values[dwIndex];
    auto size = static_cast<DWORD>(v.data.size());
    // The type and the data's size are stored whatever else does not fit, so that a
    // caller can size its buffers; a name that does not fit is not stored at all.
    if (lpType)
        *lpType = v.type;
    bool data_fits = !lpData || *lpcbData >= size;
    if (lpcbData)
        *lpcbData = size;
    if (*lpcchValueName <= v.name.size())
        return ERROR_MORE_DATA;
    copy_name(lpValueName, v.name);
    *lpcchValueName = static_cast<DWORD>(v.name.size());
    if (!data_fits)
        return ERROR_MORE_DATA;
    if (lpData && size)
        std::memcpy(lpData, v.data.data(), size);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen,
                                LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    if (lpReserved || (lpClass && !lpcchClass))
        return ERROR_INVALID_PARAMETER;
    Session s(Session::kRead);
    KeyRef ref;
    Key* key = nullptr;
    if (LONG r = resolve(s, hKey, KEY_QUERY_VALUE, ref, key))
        return r;
    if (lpClass) { // keys have no class
        if (*lpcchClass < 1) {
            *lpcchClass = 0;
            return ERROR_MORE_DATA;
        }
        lpClass[0] = 0;
    }
    if (lpcchClass)
        *lpcchClass = 0;
    size_t max_key = 0, max_name = 0, max_data = 0;
    for (const auto& [up, child] : key->children)
        max_key = std::max(max_key, child->name.size());
    for (const auto& v : key->values) {
        max_name = std::max(max_name, v.name.size());
        max_data = std::max(max_data, v.data.size());
    }
    if (lpcSubKeys)
        *lpcSubKeys = static_cast<DWORD>(key->children.size());
    if (lpcbMaxSubKeyLen)
        *lpcbMaxSubKeyLen = static_cast<DWORD>(max_key);
    if (lpcbMaxClassLen)
        *lpcbMaxClassLen = 0;
    if (lpcValues)
        *lpcValues = static_cast<DWORD>(key->values.size());
    if (lpcbMaxValueNameLen)
        *lpcbMaxValueNameLen = static_cast<DWORD>(max_name);
    if (lpcbMaxValueLen)
        *lpcbMaxValueLen = static_cast<DWORD>(max_data);
    if (lpcbSecurityDescriptor) // no security descriptors are kept
        *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime)
        *lpftLastWriteTime = s.stamp();
    return ERROR_SUCCESS;
}
