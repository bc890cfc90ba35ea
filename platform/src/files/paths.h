// Windows paths on the Linux file system. C: is the folder drive_c of the machine root,
// another letter X: the folder drive_x, and Z: the host's "/". Windows names are
// case-insensitive: an existing component is found whatever its case, a new one is made
// with the spelling given. Internal.
#pragma once

#include "platform/win32.h"

#include <string>
#include <string_view>

namespace winsim {

struct MappedPath {
    std::string host;   // the host path
    std::string parent; // the host path of the folder that holds it
    std::string leaf;   // the last component as the caller spelled it (UTF-8)
};

// Maps an absolute, drive-relative, rooted or relative (to the current directory)
// Windows path, with or without a "\\?\" prefix, with "\" or "/". False with the Win32
// error in *error for a name Windows rejects (ERROR_INVALID_NAME, ERROR_BAD_PATHNAME,
// ERROR_PATH_NOT_FOUND for an empty path). The path itself need not exist.
bool map_path(std::u16string_view windows, MappedPath* out, DWORD* error);
// The same for a narrow path in the ANSI code page (UTF-8 here).
bool map_path_narrow(const char* windows, MappedPath* out, DWORD* error);

// The Windows form of a host path: "C:\..." inside drive_c (and X:\ inside drive_x),
// "Z:\..." anywhere else. A relative host path is taken against the current directory.
std::u16string windows_path_of(const std::string& host);

// The host file an executable path names. The Linux build of a program has no ".exe",
// so a missing "X.exe" falls back to "X"; empty when neither exists.
std::string executable_file(const std::string& host);

// The Win32 error for a failed file-system call on host (errno err): ENOENT gives
// ERROR_FILE_NOT_FOUND when the folder exists and ERROR_PATH_NOT_FOUND when it does not.
DWORD error_from_errno(int err, const std::string& host);

// Case-insensitive comparison as Windows compares names (simple upper-case folding of
// the Latin, Greek and Cyrillic letters).
bool equal_ignore_case(std::u16string_view a, std::u16string_view b);
bool starts_with_ignore_case(std::u16string_view s, std::u16string_view prefix);

} // namespace winsim
