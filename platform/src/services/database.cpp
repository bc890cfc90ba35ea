// Handles to the manager and to services, and the calls that change the database:
// CreateServiceW, ChangeServiceConfig2W, DeleteService.
#include "platform/src/services/scm.h"

#include "platform/src/files/paths.h"

#include <mutex>
#include <unordered_map>

namespace winsim::services {

namespace {

// Not kernel objects: CloseServiceHandle closes them, not CloseHandle.
std::mutex table_mu;
// The map is allocated once and not freed, so handle calls made while the process shuts down still
// find it. The caller must hold table_mu, since the returned reference is not protected by
// anything else.
std::unordered_map<uintptr_t, ScHandle>& table() {
    static auto* t = new std::unordered_map<uintptr_t, ScHandle>;
    return *t;
}
// Guarded by table_mu and only ever increased, so a closed handle's value is not given out again
// and a stale one fails in lookup. The first handles are 0x20000, 0x20004 and 0x20008.
uintptr_t next_handle = 0x20000;

SC_HANDLE insert(ScHandle h) {
    std::lock_guard lock(table_mu);
    uintptr_t v = next_handle;
    next_handle += 4;
    table().emplace(v, std::move(h));
    return reinterpret_cast<SC_HANDLE>(v);
}

// Copies the entry out under the lock. The caller then works on its own copy, which stays valid if
// another thread closes the handle meanwhile.
bool lookup(SC_HANDLE h, ScHandle* out) {
    std::lock_guard lock(table_mu);
    auto it = table().find(reinterpret_cast<uintptr_t>(h));
    if (it == table().end())
        return false;
    *out = it->second;
    return true;
}

// Unknown handles and service handles give ERROR_INVALID_HANDLE; a manager handle opened without
// the needed rights gives ERROR_ACCESS_DENIED. The last error is set here, so callers just return.
bool manager_of(SC_HANDLE h, ACCESS_MASK need) {
    ScHandle s;
    if (!lookup(h, &s) || !s.manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if ((s.granted & need) != need) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// Turns generic rights into specific ones, since manager_of compares only specific bits. The final
// mask drops the generic bits and anything unknown: GENERIC_READ becomes 0x20015, which is read
// control, enumerate, query lock status and the added connect.
ACCESS_MASK manager_rights(ACCESS_MASK a) {
    if (a & GENERIC_READ)
        a |= STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    if (a & GENERIC_WRITE)
        a |= STANDARD_RIGHTS_WRITE | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    if (a & GENERIC_EXECUTE)
        a |= STANDARD_RIGHTS_EXECUTE | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    if (a & GENERIC_ALL)
        a |= SC_MANAGER_ALL_ACCESS;
    // Every open of the manager may connect to it.
    return (a & SC_MANAGER_ALL_ACCESS) | SC_MANAGER_CONNECT;
}

// Same mapping for services, but no right is added unasked: a request of 0 gives a handle that
// passes no check for a right. GENERIC_READ becomes 0x2008D, and a plain DELETE passes through
// unchanged.
ACCESS_MASK service_rights(ACCESS_MASK a) {
    if (a & GENERIC_READ)
        a |= STANDARD_RIGHTS_READ | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
             SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;
    if (a & GENERIC_WRITE)
        a |= STANDARD_RIGHTS_WRITE | SERVICE_CHANGE_CONFIG;
    if (a & GENERIC_EXECUTE)
        a |= STANDARD_RIGHTS_EXECUTE | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
             SERVICE_USER_DEFINED_CONTROL;
    if (a & GENERIC_ALL)
        a |= SERVICE_ALL_ACCESS;
    return a & SERVICE_ALL_ACCESS;
}

// The name becomes one component of a registry path, where a backslash would address a subkey. 256
// characters pass, 257 do not.
bool valid_name(const char16_t* name) {
    if (!name || !*name)
        return false;
    std::u16string_view n(name);
    return n.size() <= 256 && n.find_first_of(u"\\/") == std::u16string_view::npos;
}

// A null account means LocalSystem, as on Windows. An empty string is not null and matches neither
// spelling, so it counts as another account.
bool is_local_system(const char16_t* account) {
    return !account || equal_ignore_case(account, u"LocalSystem") ||
           equal_ignore_case(account, u".\\LocalSystem");
}

bool set_string(HKEY key, const char16_t* value, DWORD type, std::u16string_view s) {
    // A string_view need not end in a terminator, so a copy supplies one. The registry size is in
    // bytes and includes it: "LocalSystem" has 11 characters and is stored as 24 bytes.
    std::u16string z(s);
    return RegSetValueExW(key, value, 0, type, reinterpret_cast<const BYTE*>(z.c_str()),
                          static_cast<DWORD>((z.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
}

bool set_dword(HKEY key, const char16_t* value, DWORD v) {
    return RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) ==
           ERROR_SUCCESS;
}

// A name or display name already taken by another service, which Windows refuses.
bool display_name_clash(const std::u16string& name, const std::u16string& display) {
    HKEY services = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ,
                      &services) != ERROR_SUCCESS)
        return false;
    bool clash = false;
    // Ends at the first clash or when the enumeration returns no further key.
    for (DWORD i = 0; !clash; ++i) {
        WCHAR child[256];
        DWORD len = 256;
        if (RegEnumKeyExW(services, i, child, &len, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        std::u16string other(child, len);
        // A key with the service's own name, in whatever case, is not a clash here; CreateServiceW
        // answers for that one with its own errors before it calls this.
        if (equal_ignore_case(other, name))
            continue;
        // Starts as the key name, so a service whose key does not open is still compared by that.
        std::u16string other_display = other;
        HKEY key = nullptr;
        if (RegOpenKeyExW(services, other.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
            read_string(key, u"DisplayName", &other_display);
            RegCloseKey(key);
        }
        // Names and display names share one space. With a service "A" displayed as "Print", a new
        // service may neither be displayed as "A" or "Print" nor be named "Print".
        clash = equal_ignore_case(other, display) || equal_ignore_case(other_display, display) ||
                equal_ignore_case(other_display, name);
    }
    RegCloseKey(services);
    return clash;
}

// The key of a handle's service, for a change; ERROR_SERVICE_MARKED_FOR_DELETE once it is
// marked or gone.
bool open_for_change(const ScHandle& s, HKEY* key) {
    if (open_service_key(s.name, KEY_ALL_ACCESS, key) != ERROR_SUCCESS) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return false;
    }
    // A missing DeleteFlag and one of 0 both mean the service is not marked.
    DWORD flag = 0;
    if (read_dword(*key, u"DeleteFlag", &flag) && flag != 0) {
        // The caller owns the key only when this returns true, so it is closed on this path.
        RegCloseKey(*key);
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return false;
    }
    return true;
}

} // namespace

// The counterpart of manager_of for service handles, with the same two errors. It also hands back
// the entry, whose name leads to the registry key; the copy is meaningful only when the result is
// true.
bool service_of(SC_HANDLE h, ACCESS_MASK need, ScHandle* out) {
    if (!lookup(h, out) || out->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if ((out->granted & need) != need) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

} // namespace winsim::services

using namespace winsim::services;

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName,
                                DWORD dwDesiredAccess) {
    // Null and the empty string both mean this machine; a remote one is not supported.
    if (lpMachineName && *lpMachineName) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    if (lpDatabaseName && !winsim::equal_ignore_case(lpDatabaseName, u"ServicesActive")) {
        constexpr DWORD kErrorDatabaseDoesNotExist = 1065;
        SetLastError(kErrorDatabaseDoesNotExist);
        return nullptr;
    }
    ScHandle h;
    // This flag alone tells the two kinds of handle apart in the shared table.
    h.manager = true;
    h.granted = manager_rights(dwDesiredAccess);
    SC_HANDLE r = insert(std::move(h));
    SetLastError(ERROR_SUCCESS);
    return r;
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
    if (!manager_of(hSCManager, SC_MANAGER_CONNECT))
        return nullptr;
    if (!valid_name(lpServiceName)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    std::u16string name = canonical_name(lpServiceName);
    // Must come before the key is opened: a service marked for deletion that has since stopped is
    // cleared away first, and is then reported as not existing.
    reap_if_deleted(name);
    HKEY key = nullptr;
    // Opened only to see whether the service exists. A missing key refuses at once; another
    // failure, such as denied access, still yields a handle if the service is alive. DeleteFlag is
    // not tested, so a marked service that still runs can be opened and stopped.
    LONG opened = open_service_key(name, KEY_READ, &key);
    if (opened == ERROR_SUCCESS) {
        RegCloseKey(key);
    } else if (opened == ERROR_FILE_NOT_FOUND || !service_alive(name)) {
        // Windows' manager reads the database once and keeps it in memory: a service that
        // runs stays known to it, and controllable, whatever happens to the registry file
        // afterwards. Here a running service is known by its runtime files.
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    ScHandle h;
    h.granted = service_rights(dwDesiredAccess);
    h.name = std::move(name);
    SC_HANDLE r = insert(std::move(h));
    SetLastError(ERROR_SUCCESS);
    return r;
}

// Arguments are checked before the lock is taken, and the key is written only after all checks
// pass, so a refused call leaves no new service behind.
SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                                LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                                LPCWSTR lpServiceStartName, LPCWSTR lpPassword) {
    if (!manager_of(hSCManager, SC_MANAGER_CREATE_SERVICE))
        return nullptr;
    if (!valid_name(lpServiceName) ||
        (lpDisplayName && std::u16string_view(lpDisplayName).size() > 256)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // The interactive flag is removed only for these checks; the Type value keeps it. 0x110 is
    // tested as 0x10 and stored as 0x110.
    DWORD type = dwServiceType & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS);
    if (type != SERVICE_WIN32_OWN_PROCESS && type != SERVICE_WIN32_SHARE_PROCESS &&
        type != SERVICE_KERNEL_DRIVER && type != SERVICE_FILE_SYSTEM_DRIVER) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwStartType < SERVICE_AUTO_START || dwStartType > SERVICE_DISABLED ||
        dwErrorControl > SERVICE_ERROR_CRITICAL || !lpBinaryPathName || !*lpBinaryPathName ||
        lpdwTagId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Requests that are well formed but not supported get their own error, apart from invalid
    // ones. Shared-process and driver types pass the check above and end here.
    if (type != SERVICE_WIN32_OWN_PROCESS || (lpLoadOrderGroup && *lpLoadOrderGroup) ||
        (lpDependencies && *lpDependencies) || !is_local_system(lpServiceStartName) ||
        (lpPassword && *lpPassword)) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    std::u16string name = lpServiceName;
    std::u16string display = lpDisplayName && *lpDisplayName ? lpDisplayName : name;

    // Held until the function returns, so the search for an existing service and the creation are
    // one step to everyone else who takes this lock.
    FileLock lock = database_lock();
    std::u16string existing = canonical_name(name);
    // The _locked form, because this function already holds the database lock.
    reap_if_deleted_locked(existing);
    HKEY key = nullptr;
    if (open_service_key(existing, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD flag = 0;
        bool marked = read_dword(key, u"DeleteFlag", &flag) && flag != 0;
        RegCloseKey(key);
        // A marked service still occupies its name until its key goes; the separate error tells
        // the caller that the name may become free later.
        SetLastError(marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    if (display_name_clash(name, display)) {
        SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
        return nullptr;
    }
    DWORD disposition = 0;
    // RegCreateKeyExW opens an existing key as readily as it makes one, so the check above, under
    // the same lock, is what keeps a create from overwriting a service.
    LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, service_key_path(name).c_str(), 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition);
    if (r != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(r));
        return nullptr;
    }
    // Stops at the first value that fails. The account is stored as LocalSystem whichever accepted
    // spelling the caller used.
    bool ok = set_dword(key, u"Type", dwServiceType) && set_dword(key, u"Start", dwStartType) &&
              set_dword(key, u"ErrorControl", dwErrorControl) &&
              set_string(key, u"ImagePath", REG_EXPAND_SZ, lpBinaryPathName) &&
              set_string(key, u"DisplayName", REG_SZ, display) &&
              set_string(key, u"ObjectName", REG_SZ, u"LocalSystem");
    RegCloseKey(key);
    if (!ok) {
        // Takes back the half-written key, which would otherwise count as an existing service on
        // the next attempt.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, service_key_path(name).c_str());
        SetLastError(ERROR_REGISTRY_IO_FAILED);
        return nullptr;
    }
    // A new service starts with no status of an older one of the same name.
    remove_runtime_files(name);
    ScHandle h;
    h.granted = service_rights(dwDesiredAccess);
    // The move empties name, so it comes after its last use.
    h.name = std::move(name);
    SC_HANDLE handle = insert(std::move(h));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) {
    ScHandle s;
    if (!service_of(hService, SERVICE_CHANGE_CONFIG, &s))
        return FALSE;
    if (dwInfoLevel != SERVICE_CONFIG_DESCRIPTION) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }
    if (!lpInfo) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* d = static_cast<const SERVICE_DESCRIPTIONW*>(lpInfo);
    // Taken before the key is opened, so DeleteService cannot mark the service between the
    // DeleteFlag test and the write.
    FileLock lock = database_lock();
    HKEY key = nullptr;
    if (!open_for_change(s, &key))
        return FALSE;
    LONG r = ERROR_SUCCESS;
    // NULL leaves the description as it is; an empty one removes it.
    if (d->lpDescription && *d->lpDescription) {
        if (!set_string(key, u"Description", REG_SZ, d->lpDescription))
            r = ERROR_REGISTRY_IO_FAILED;
    } else if (d->lpDescription) {
        // Removing a description that is not there counts as success.
        LONG del = RegDeleteValueW(key, u"Description");
        if (del != ERROR_SUCCESS && del != ERROR_FILE_NOT_FOUND)
            r = del;
    }
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(r));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Deletes in two steps: the mark is written first, then the key is removed if the service is not
// running. The handle stays in the table until CloseServiceHandle; a second delete through it
// fails with ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL WINAPI DeleteService(SC_HANDLE hService) {
    ScHandle s;
    if (!service_of(hService, DELETE, &s))
        return FALSE;
    FileLock lock = database_lock();
    HKEY key = nullptr;
    if (!open_for_change(s, &key))
        return FALSE;
    // The mark lives in the registry, so other processes see it too, including the service's own
    // dispatcher when it ends.
    bool ok = set_dword(key, u"DeleteFlag", 1);
    RegCloseKey(key);
    if (!ok) {
        SetLastError(ERROR_REGISTRY_IO_FAILED);
        return FALSE;
    }
    // Windows removes the key once the service has stopped; a running service's key goes
    // when its dispatcher ends, or, if its process dies, with the next look at it.
    reap_if_deleted_locked(s.name);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Closes manager and service handles alike and leaves the database untouched. Null, unknown and
// already closed handles erase nothing and fail; success leaves the last error as it was.
BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
    std::lock_guard lock(table_mu);
    if (table().erase(reinterpret_cast<uintptr_t>(hSCObject)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
