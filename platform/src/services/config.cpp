// The service database: the registry key "SYSTEM\CurrentControlSet\Services\<name>" of
// each service, as Windows keeps it.
#include "platform/src/services/scm.h"

#include "platform/src/core/utf.h"
#include "platform/src/files/paths.h"

#include <vector>

namespace winsim::services {

namespace {

constexpr const char16_t* kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";
constexpr DWORD kDefaultPipeTimeoutMs = 30000;

// Removes sub and what lies below it, children first, because RegDeleteKeyW does not remove a key
// that still has sub-keys.
void delete_tree(HKEY parent, const std::u16string& sub) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, sub.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    for (;;) {
        WCHAR child[256];
        DWORD len = 256;
        // Index 0 each time: once a child is gone the next one moves down to 0, so a rising index
        // would skip every second key.
        if (RegEnumKeyExW(key, 0, child, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        std::u16string c(child, len);
        delete_tree(key, c);
        // A child that would not go would be enumerated for ever.
        HKEY probe = nullptr;
        if (RegOpenKeyExW(key, c.c_str(), 0, KEY_READ, &probe) == ERROR_SUCCESS) {
            RegCloseKey(probe);
            break;
        }
    }
    RegCloseKey(key);
    RegDeleteKeyW(parent, sub.c_str());
}

} // namespace

std::u16string service_key_path(const std::u16string& name) {
    return std::u16string(kServicesKey) + u"\\" + name;
}

LONG open_service_key(const std::u16string& name, REGSAM access, HKEY* key) {
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, service_key_path(name).c_str(), 0, access, key);
}

// *out is written only on success, so a caller can preset a default. A value of another type or
// size counts as missing.
bool read_dword(HKEY key, const char16_t* value, DWORD* out) {
    DWORD type = 0, v = 0, size = sizeof v;
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof v)
        return false;
    *out = v;
    return true;
}

// Asks for the size first, then for the data. The text ends at its first zero, and *out stays as
// it was on failure.
bool read_string(HKEY key, const char16_t* value, std::u16string* out) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    // One unit more than the data needs, since registry strings may be stored without a
    // terminator: 10 bytes give 6 units.
    std::vector<WCHAR> buf(size / sizeof(WCHAR) + 1, 0);
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) !=
        ERROR_SUCCESS)
        return false;
    // The second call has set size to the bytes it wrote; for 10 bytes this ends the text at unit
    // 5.
    buf[size / sizeof(WCHAR)] = 0;
    *out = buf.data();
    return true;
}

// Gives the name as the registry spells it, found without regard to case. If there is no such
// service, or the services key does not open, the caller's spelling comes back.
std::u16string canonical_name(const std::u16string& name) {
    HKEY services = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services) != ERROR_SUCCESS)
        return name;
    std::u16string found = name;
    for (DWORD i = 0;; ++i) {
        WCHAR child[256];
        DWORD len = 256;
        if (RegEnumKeyExW(services, i, child, &len, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        std::u16string c(child, len);
        if (equal_ignore_case(c, name)) {
            found = c;
            break;
        }
    }
    RegCloseKey(services);
    return found;
}

// The caller holds the database lock. A marked service goes only once it is no longer alive, so a
// running one keeps its key until a later call finds it ended.
void reap_if_deleted_locked(const std::u16string& name) {
    HKEY key = nullptr;
    if (open_service_key(name, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    DWORD flag = 0;
    bool marked = read_dword(key, u"DeleteFlag", &flag) && flag != 0;
    RegCloseKey(key);
    if (!marked || service_alive(name))
        return;
    HKEY services = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &services) !=
        ERROR_SUCCESS)
        return;
    delete_tree(services, name);
    RegCloseKey(services);
    remove_runtime_files(name);
}

// For callers that do not hold the database lock yet; it is held until the key and the runtime
// files are gone.
void reap_if_deleted(const std::u16string& name) {
    FileLock lock = database_lock();
    reap_if_deleted_locked(name);
}

// A missing, mistyped or zero ServicesPipeTimeout leaves the default of 30000 ms.
DWORD pipe_timeout_ms() {
    HKEY key = nullptr;
    DWORD ms = kDefaultPipeTimeoutMs;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control", 0, KEY_READ,
                      &key) == ERROR_SUCCESS) {
        DWORD v = 0;
        if (read_dword(key, u"ServicesPipeTimeout", &v) && v != 0)
            ms = v;
        RegCloseKey(key);
    }
    return ms;
}

namespace {

// The arguments after the program, split as the C runtime splits a command line: blanks
// separate, double quotes group, backslashes escape a quote.
std::vector<std::string> split_arguments(std::u16string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == u' ' || s[i] == u'\t'))
            ++i;
        if (i == s.size())
            break;
        std::u16string arg;
        bool quoted = false;
        while (i < s.size() && (quoted || (s[i] != u' ' && s[i] != u'\t'))) {
            // Backslashes are counted first, because their meaning depends on whether a quote
            // follows.
            size_t slashes = 0;
            while (i < s.size() && s[i] == u'\\') {
                ++slashes;
                ++i;
            }
            if (i < s.size() && s[i] == u'"') {
                // Before a quote each pair gives one backslash, and an odd one left over makes the
                // quote literal. Three and a quote give one backslash and a quote character; two
                // and a quote give one backslash and switch quoting.
                arg.append(slashes / 2, u'\\');
                if (slashes % 2) {
                    arg += u'"';
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                // With no quote after them backslashes are plain text, so C:\dir\file passes
                // unchanged.
                arg.append(slashes, u'\\');
                if (i < s.size() && (quoted || (s[i] != u' ' && s[i] != u'\t')))
                    arg += s[i++];
            }
        }
        // Pushed even when empty, so a bare pair of quotes gives an empty argument.
        out.push_back(utf16_to_utf8(arg));
    }
    return out;
}

// An empty result means that no program was found; image_command() tests for that.
std::string program_of(std::u16string_view windows) {
    MappedPath m;
    DWORD error = 0;
    if (!map_path(windows, &m, &error))
        return {};
    return executable_file(m.host);
}

} // namespace

// Splits a service's ImagePath into a host program and its arguments. On false *error is set, and
// *program and *args are not to be used.
bool image_command(const std::u16string& image_path, std::string* program,
                   std::vector<std::string>* args, DWORD* error) {
    std::u16string_view s(image_path);
    while (!s.empty() && (s.front() == u' ' || s.front() == u'\t'))
        s.remove_prefix(1);
    if (s.empty()) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // A quoted program is tried just once, as the text between the quotes; without a closing quote
    // the whole command is refused.
    if (s.front() == u'"') {
        size_t close = s.find(u'"', 1);
        if (close == std::u16string_view::npos) {
            *error = ERROR_INVALID_NAME;
            return false;
        }
        *program = program_of(s.substr(1, close - 1));
        *args = split_arguments(s.substr(close + 1));
    } else {
        // Unquoted with blanks: as Windows does, the shortest prefix ending at a blank that
        // names a file is the program.
        program->clear();
        size_t end = 0;
        while (program->empty()) {
            // For C:\My App\svc.exe -k the first try is C:\My, the second C:\My App\svc.exe; if
            // that is a file, the rest gives the argument -k. With no blank left the whole text is
            // the last try.
            end = s.find(u' ', end + 1);
            *program = program_of(s.substr(0, end));
            if (end == std::u16string_view::npos)
                break;
        }
        *args = end == std::u16string_view::npos ? std::vector<std::string>{}
                                                 : split_arguments(s.substr(end));
    }
    if (program->empty()) {
        *error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    return true;
}

} // namespace winsim::services
