// UTF-8 and UTF-16 conversion for the platform's own use (paths, names, arguments).
// Ill-formed input becomes U+FFFD. Internal.
#pragma once

#include <string>
#include <string_view>

namespace winsim {

std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

// A NUL-terminated wide string as UTF-8; nullptr gives "".
std::string narrow(const char16_t* s);

} // namespace winsim
