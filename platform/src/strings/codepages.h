// The single-byte ANSI code page, for the formatter's conversions between narrow and wide
// arguments. Internal.
#pragma once

#include <string>
#include <string_view>

namespace winsim {

// Every byte has a character in the ANSI code page, so this cannot fail.
std::u16string ansi_to_wide(std::string_view s);
// Characters outside the ANSI code page become '?', one per UTF-16 unit.
std::string wide_to_ansi(std::u16string_view s);

} // namespace winsim
