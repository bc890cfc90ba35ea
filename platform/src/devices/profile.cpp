// Profile strings of win.ini: the section "Ports", kept where Windows maps it.
#include "platform/src/files/paths.h"

#include <string>
#include <vector>

using winsim::equal_ignore_case;

namespace {

constexpr char16_t kPortsKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports";

size_t length(const WCHAR* s) {
    return std::char_traits<char16_t>::length(s);
}

bool is_ports(LPCWSTR section) {
    return section && equal_ignore_case(section, u"Ports");
}

// A text value up to its first NUL; false when the value is missing or not text.
bool read_text(HKEY key, LPCWSTR name, std::u16string* out) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    // One character more than the value holds, zero-filled, so the text ends in a NUL even when
    // the stored value has none.
    std::vector<char16_t> data(size / sizeof(char16_t) + 1, u'\0');
    // A value that grew since its size was asked for does not fit the buffer, so this call fails
    // and the value counts as missing.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
        return false;
    *out = data.data();
    return true;
}

// Gathers the names before anything is deleted. RegEnumValueW goes by index, so deleting during
// the walk would shift the values still to come and skip some.
std::vector<std::u16string> value_names(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        // A registry value name has at most 16383 characters, so any name fits with its NUL.
        char16_t name[16384];
        DWORD chars = sizeof name / sizeof name[0];
        if (RegEnumValueW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, chars);
    }
    return names;
}

// Copies one string, truncated to the buffer: the count copied without the NUL.
DWORD copy_one(const std::u16string& s, LPWSTR out, DWORD size) {
    // The size must be at least 1, or size - 1 would wrap. "COM1:" into 4 characters copies "COM"
    // and returns 3.
    DWORD n = std::min<DWORD>(static_cast<DWORD>(s.size()), size - 1);
    s.copy(out, n);
    out[n] = u'\0';
    return n;
}

// Copies strings each with its NUL and a final NUL; when they do not fit, the last string
// that does is cut and followed by two NULs, and the result is size - 2.
DWORD copy_list(const std::vector<std::u16string>& list, LPWSTR out, DWORD size) {
    // "COM1:" and "LPT1:" make 12 characters here, so a buffer of 13 takes everything and the
    // result is 12. With 10, the first 8 are copied ("COM1:", its NUL, "LP"), two NULs follow and
    // the result is 8.
    std::u16string all;
    for (const auto& s : list)
        all += s + u'\0';
    if (all.size() + 1 <= size) {
        all.copy(out, all.size());
        out[all.size()] = u'\0';
        if (all.empty() && size >= 2)
            out[1] = u'\0'; // an empty list still ends in two NULs
        return static_cast<DWORD>(all.size());
    }
    if (size < 2) {
        out[0] = u'\0';
        return 0;
    }
    all.copy(out, size - 2);
    out[size - 2] = u'\0';
    out[size - 1] = u'\0';
    return size - 2;
}

} // namespace

DWORD WINAPI GetProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                               LPWSTR lpReturnedString, DWORD nSize) {
    if (!lpReturnedString || nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!is_ports(lpAppName)) {
        lpReturnedString[0] = u'\0';
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return 0;
    }
    HKEY key = nullptr;
    const bool open =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPortsKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS;
    if (!lpKeyName) {
        // A missing key gives an empty list and still counts as success.
        std::vector<std::u16string> names;
        if (open)
            names = value_names(key);
        if (open)
            RegCloseKey(key);
        SetLastError(ERROR_SUCCESS);
        return copy_list(names, lpReturnedString, nSize);
    }
    std::u16string text;
    const bool found = open && read_text(key, lpKeyName, &text);
    if (open)
        RegCloseKey(key);
    if (found) {
        // One pair of matching quotes is removed. The length check keeps a lone quote character
        // from being taken as both ends of a pair.
        if (text.size() >= 2 && (text.front() == u'"' || text.front() == u'\'') &&
            text.back() == text.front())
            text = text.substr(1, text.size() - 2);
        SetLastError(ERROR_SUCCESS);
    } else {
        // The default is returned without its trailing blanks, and the last error tells the caller
        // that the value was not found.
        text = lpDefault ? lpDefault : u"";
        while (!text.empty() && (text.back() == u' ' || text.back() == u'\t'))
            text.pop_back();
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    return copy_one(text, lpReturnedString, nSize);
}

BOOL WINAPI WriteProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString) {
    if (!is_ports(lpAppName)) {
        SetLastError(lpAppName ? ERROR_CALL_NOT_IMPLEMENTED : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HKEY key = nullptr;
    // The query right is for value_names, the set right for writing and deleting values.
    LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPortsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
    if (r == ERROR_SUCCESS) {
        // The key itself stays, only its values are deleted. The first failure stops the loop and
        // becomes the last error.
        if (!lpKeyName) {
            // The whole section goes.
            for (const std::u16string& name : value_names(key))
                if ((r = RegDeleteValueW(key, name.c_str())) != ERROR_SUCCESS)
                    break;
        } else if (!lpString) {
            // Deleting a value that is not there counts as done.
            r = RegDeleteValueW(key, lpKeyName);
            if (r == ERROR_FILE_NOT_FOUND)
                r = ERROR_SUCCESS;
        } else {
            // The registry wants the size in bytes, with the NUL included.
            r = RegSetValueExW(key, lpKeyName, 0, REG_SZ, reinterpret_cast<const BYTE*>(lpString),
                               static_cast<DWORD>((length(lpString) + 1) * sizeof(WCHAR)));
        }
        RegCloseKey(key);
    }
    SetLastError(static_cast<DWORD>(r));
    return r == ERROR_SUCCESS;
}
