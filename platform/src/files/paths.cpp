/*
 * Translates names between Windows and the host in both directions and turns errno values into
 * Win32 errors. map_path first builds an absolute Windows path, then reduces it to a list of
 * components, and only then walks the disk to find the real spelling of each one. For relative
 * input it gets the current directory from windows_path_of, the reverse translation. Nothing is
 * cached, so a result describes the disk at the time of the call and may be outdated afterwards.
 */
#include "platform/src/files/paths.h"

#include "platform/src/core/machine_root.h"
#include "platform/src/core/utf.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace winsim {
namespace {

constexpr DWORD kErrorBadNetPath = 53;
constexpr DWORD kErrorNotSameDevice = 17;

char16_t fold(char16_t c) {
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    // Lower case lies 0x20 above upper case in these blocks, so 0xE9 becomes 0xC9. The division
    // sign 0xF7 is no letter, and final sigma 0x3C2 has no capital at that distance.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F))
        return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF)
        return 0x178;
    if (c >= 0x450 && c <= 0x45F)
        return static_cast<char16_t>(c - 0x50);
    // Latin Extended-A pairs: upper case on the even code point, except in the two runs
    // where it is on the odd one.
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149) {
        // In the odd runs 0x13A folds to 0x139; elsewhere 0x101 folds to 0x100. Either way the
        // capital is the code point just before.
        bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        bool is_odd = (c & 1) != 0;
        if (odd_upper ? !is_odd : is_odd)
            return static_cast<char16_t>(c - 1);
    }
    return c;
}

bool is_sep(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool is_drive_letter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool valid_component(std::u16string_view c) {
    // Separators are already split off when this runs. A colon is refused too, so a name such as
    // "a:b" ends in ERROR_INVALID_NAME.
    for (char16_t ch : c)
        if (ch < 0x20 || ch == u'<' || ch == u'>' || ch == u':' || ch == u'"' || ch == u'|' ||
            ch == u'?' || ch == u'*')
            return false;
    return true;
}

std::string current_directory_host() {
    std::vector<char> buf(PATH_MAX);
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE)
            return "/";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

// The folder of a drive; empty for a drive that has none.
std::string drive_folder(char16_t letter) {
    char lower = static_cast<char>(fold(letter) - u'A' + 'a');
    if (lower == 'z')
        return "/";
    std::string folder = machine_root() + "/drive_" + lower;
    // Only the C: folder is made on demand. An error here is ignored and shows up when the path is
    // used.
    if (lower == 'c') {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    }
    return folder;
}

// The entry of dir whose name equals name ignoring case; an exact match wins.
bool find_entry(const std::string& dir, const std::string& name, std::string* found) {
    struct stat st;
    std::string exact = dir == "/" ? "/" + name : dir + "/" + name;
    // The exact spelling is tried first, which avoids reading the folder in the common case. lstat
    // also finds a link whose target is missing.
    if (lstat(exact.c_str(), &st) == 0) {
        *found = name;
        return true;
    }
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    std::u16string want = utf8_to_utf16(name);
    bool ok = false;
    std::string best;
    while (dirent* e = readdir(d)) {
        std::string entry = e->d_name;
        if (entry == "." || entry == "..")
            continue;
        // readdir has no fixed order, so among several matches the smallest in byte order is taken
        // to keep the choice stable: "readme" finds README before Readme.
        if (equal_ignore_case(utf8_to_utf16(entry), want) && (!ok || entry < best)) {
            best = entry;
            ok = true;
        }
    }
    closedir(d);
    if (ok)
        *found = best;
    return ok;
}

std::string join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

} // namespace

bool equal_ignore_case(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    // Folding maps one code unit to one code unit, which is why unequal lengths can be rejected
    // first. Surrogates pass through fold unchanged and must match exactly.
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

bool starts_with_ignore_case(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && equal_ignore_case(s.substr(0, prefix.size()), prefix);
}

bool map_path(std::u16string_view path, MappedPath* out, DWORD* error) {
    bool verbatim = false;
    // Both prefixes are four characters long. A verbatim path keeps trailing dots and spaces, and
    // what follows the prefix must name a drive or start with a single separator.
    if (path.starts_with(u"\\\\?\\") || path.starts_with(u"\\??\\")) {
        path.remove_prefix(4);
        verbatim = true;
        if (starts_with_ignore_case(path, u"UNC\\")) {
            *error = kErrorBadNetPath;
            return false;
        }
    }
    if (path.empty()) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }

    // Make it absolute: a drive letter and the components after its root.
    std::u16string full;
    if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == u':') {
        if (path.size() >= 3 && is_sep(path[2])) {
            full = path;
        } else {
            // "C:foo" is relative to the current directory when that is on C:, and otherwise to
            // the root of C:. A doubled separator, as when the current directory is "C:\", does no
            // harm: empty components are skipped below.
            std::u16string cwd = windows_path_of(current_directory_host());
            if (fold(cwd[0]) == fold(path[0]))
                full = cwd + u"\\" + std::u16string(path.substr(2));
            else
                full = std::u16string(path.substr(0, 2)) + u"\\" + std::u16string(path.substr(2));
        }
    } else if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        *error = verbatim ? ERROR_BAD_PATHNAME : kErrorBadNetPath;
        return false;
    } else if (is_sep(path[0])) {
        // A rooted path keeps the current drive: "\foo" with the current directory on D: becomes
        // "D:\foo".
        std::u16string cwd = windows_path_of(current_directory_host());
        full = cwd.substr(0, 2) + std::u16string(path);
    } else if (verbatim) {
        *error = ERROR_BAD_PATHNAME;
        return false;
    } else {
        full = windows_path_of(current_directory_host()) + u"\\" + std::u16string(path);
    }

    std::vector<std::u16string> parts;
    // full starts with a drive letter, a colon and a separator, so components begin at index 3.
    // "C:\a\.\b\..\c." leaves the parts a and c.
    size_t i = 3;
    while (i <= full.size()) {
        size_t j = i;
        while (j < full.size() && !is_sep(full[j]))
            ++j;
        std::u16string c = full.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == u".")
            continue;
        // Resolved on the text before any disk lookup, so ".." after a symbolic link goes back to
        // the folder holding the link. At the root it is dropped. Both dot names must be tested
        // before the trimming below, which would erase them.
        if (c == u"..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        // Windows drops trailing dots and spaces of a name unless the path is verbatim.
        if (!verbatim) {
            while (!c.empty() && (c.back() == u'.' || c.back() == u' '))
                c.pop_back();
            if (c.empty())
                continue;
        }
        if (!valid_component(c)) {
            *error = ERROR_INVALID_NAME;
            return false;
        }
        parts.push_back(std::move(c));
    }

    std::string host = drive_folder(full[0]);
    std::string parent = host;
    std::string leaf;
    // Once a component is missing, nothing below it can exist, so the rest is appended as given
    // without further lookups.
    bool exists = true;
    for (const auto& part : parts) {
        std::string given = utf16_to_utf8(part);
        std::string found;
        // parent trails host by one step, so after the loop it is the folder of the last
        // component. For a bare drive root the loop does not run: parent equals host and leaf is
        // empty.
        parent = host;
        leaf = given;
        if (exists && find_entry(host, given, &found)) {
            host = join(host, found);
        } else {
            exists = false;
            host = join(host, given);
        }
    }
    out->host = host;
    out->parent = parent;
    out->leaf = leaf;
    return true;
}

bool map_path_narrow(const char* path, MappedPath* out, DWORD* error) {
    if (!path) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    return map_path(utf8_to_utf16(path), out, error);
}

std::u16string windows_path_of(const std::string& host) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = host;
    if (p.is_relative())
        p = fs::path(current_directory_host()) / p;
    // Resolves links in the part that exists and accepts a missing tail, so a path about to be
    // created can be translated too.
    fs::path canon = fs::weakly_canonical(p, ec);
    if (ec)
        canon = p.lexically_normal();
    std::string s = canon.string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();

    // The root is resolved like the path itself; otherwise a machine root reached through a link
    // would not match as a prefix.
    fs::path root = fs::weakly_canonical(fs::path(machine_root()), ec);
    std::string r = root.string() + "/drive_";
    // The letter must be followed by the end or a slash, so a folder named drive_cx is not taken
    // for C:. The letter z is left out because Z: is the host's root. Inside the root, drive_c/Tmp
    // gives "C:\Tmp" and drive_c alone gives "C:\".
    if (s.size() >= r.size() + 1 && s.compare(0, r.size(), r) == 0 && s[r.size()] >= 'a' &&
        s[r.size()] <= 'y' && (s.size() == r.size() + 1 || s[r.size() + 1] == '/')) {
        std::string rest = s.substr(r.size() + 1);
        std::u16string out;
        out.push_back(static_cast<char16_t>(s[r.size()] - 'a' + 'A'));
        out += u":";
        out += rest.empty() ? u"\\" : utf8_to_utf16(rest);
        for (auto& c : out)
            if (c == u'/')
                c = u'\\';
        return out;
    }
    // s starts with a slash, which becomes the root separator: "/" gives "Z:\" and "/home" gives
    // "Z:\home".
    std::u16string out = u"Z:" + utf8_to_utf16(s);
    for (auto& c : out)
        if (c == u'/')
            c = u'\\';
    return out;
}

std::string executable_file(const std::string& host) {
    struct stat st;
    if (stat(host.c_str(), &st) == 0)
        return host;
    size_t slash = host.rfind('/');
    std::string dir = host.substr(0, slash == std::string::npos ? 0 : slash);
    std::u16string leaf = utf8_to_utf16(host.substr(slash == std::string::npos ? 0 : slash + 1));
    // More than four characters are required, so a file named just ".exe" is not cut down to an
    // empty name.
    if (leaf.size() > 4 &&
        equal_ignore_case(std::u16string_view(leaf).substr(leaf.size() - 4), u".exe")) {
        std::string bare = utf16_to_utf8(std::u16string_view(leaf).substr(0, leaf.size() - 4));
        std::string found;
        // The lookup ignores case, so a missing "Tool.EXE" can find "tool".
        if (find_entry(dir.empty() ? "/" : dir, bare, &found))
            return join(dir.empty() ? "/" : dir, found);
    }
    return {};
}

DWORD error_from_errno(int err, const std::string& host) {
    switch (err) {
    case ENOENT: {
        // Only the direct parent is checked. An empty parent means a bare name, whose folder is
        // the current directory.
        std::string dir = std::filesystem::path(host).parent_path().string();
        struct stat st;
        if (dir.empty() || (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
            return ERROR_FILE_NOT_FOUND;
        return ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EXDEV:
        return kErrorNotSameDevice;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace winsim
