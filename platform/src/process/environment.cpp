// Environment variables. Windows names are case-insensitive: a lookup takes the exact
// name first, then any spelling; a change replaces the existing spelling.
#include "platform/src/core/utf.h"
#include "platform/src/files/paths.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

extern char** environ;

namespace {

std::mutex& env_lock() {
    static std::mutex m;
    return m;
}

// The name as it is spelled in the environment, or empty.
std::string spelled(const std::string& name) {
    if (std::getenv(name.c_str()))
        return name;
    std::u16string want = winsim::utf8_to_utf16(name);
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq)
            continue;
        std::string candidate(*e, static_cast<size_t>(eq - *e));
        if (winsim::equal_ignore_case(winsim::utf8_to_utf16(candidate), want))
            return candidate;
    }
    return {};
}

// An equals sign is refused because it separates name from value in an environment entry.
bool valid_name(const WCHAR* name) {
    return name && *name && std::u16string_view(name).find(u'=') == std::u16string_view::npos;
}

} // namespace

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    if (!valid_name(name)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::u16string value;
    {
        // The lock is held until the value is copied, because getenv returns a pointer into the
        // environment that a later change may invalidate.
        std::lock_guard<std::mutex> g(env_lock());
        std::string key = spelled(winsim::narrow(name));
        const char* v = key.empty() ? nullptr : std::getenv(key.c_str());
        if (!v) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return 0;
        }
        value = winsim::utf8_to_utf16(v);
    }
    // The size returned here counts the terminating NUL, the one on success does not: for "abc", a
    // size of 3 returns 4, while a size of 4 copies the text and returns 3.
    if (!buffer || size <= value.size())
        return static_cast<DWORD>(value.size() + 1);
    std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS); // an empty value returns 0 too
    return static_cast<DWORD>(value.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    if (!valid_name(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(env_lock());
    // With "Path" already set, setting "PATH" changes "Path" instead of adding a second variable;
    // a new name keeps the caller's spelling.
    std::string key = spelled(winsim::narrow(name));
    if (key.empty())
        key = winsim::narrow(name);
    // A null value deletes the variable, and deleting one that does not exist succeeds; an empty
    // string sets an empty value.
    int rc = value ? setenv(key.c_str(), winsim::narrow(value).c_str(), 1) : unsetenv(key.c_str());
    if (rc != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}
