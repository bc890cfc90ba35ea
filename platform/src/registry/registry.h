// The registry's interface for the rest of the platform layer and for tests, besides the
// Win32 calls: .reg texts in and out, for fixtures and inspection.
#pragma once

#include "platform/win32.h"

#include <string>
#include <string_view>

namespace winsim::registry {

// Adds the keys and values of a .reg text ("Windows Registry Editor Version 5.00", UTF-16LE
// with a BOM or UTF-8) to the registry, as regedit imports a file: existing keys and values
// are kept unless the text sets them. A text with an error changes nothing: the result is
// ERROR_REGISTRY_CORRUPT and *error (if given) names the line and the fault.
LONG import_reg_text(std::string_view text, std::string* error = nullptr);

// Makes the registry hold exactly the keys and values of a .reg text; errors as above.
LONG replace_with_reg_text(std::string_view text, std::string* error = nullptr);

// The whole registry in the file's format.
LONG export_reg_text(std::string& out);

// The registry file of the current machine root.
std::string registry_file();

// Whether this process is a 32-bit program on a 64-bit machine, which sees HKLM\SOFTWARE
// through the registry's 32-bit view (HKLM\SOFTWARE\Wow6432Node) unless a call names the
// 64-bit view. False unless the program links platform_program32 (or a test sets it).
void set_program_32bit(bool on);
bool program_32bit();

} // namespace winsim::registry
