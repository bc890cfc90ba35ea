// Windows command lines: one string, split into arguments by the rules of
// CommandLineToArgvW. Internal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace winsim {

// The first argument (the program) runs to the next blank or is quoted, without escapes;
// after it, 2n backslashes before a quote give n and the quote toggles quoting, 2n+1 give
// n and a literal quote, other backslashes are literal, and "" within quotes is a quote.
std::vector<std::u16string> split_command_line(std::u16string_view line);

// The inverse: a command line that splits into exactly these arguments.
std::u16string join_command_line(const std::vector<std::u16string>& args);

} // namespace winsim
