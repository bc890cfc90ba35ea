/*
 * Converts between one command line string and its list of arguments. Splitting reads the program
 * name by a simpler rule, then scans the remaining arguments with an index that only moves
 * forward. Joining mirrors this: the first argument is written without escapes and later ones go
 * through quote_argument. Both directions rely on the same blank test and backslash rules, so a
 * change to one needs the matching change in the other.
 */
#include "platform/src/process/cmdline.h"

namespace winsim {
namespace {

bool blank(char16_t c) {
    return c == u' ' || c == u'\t';
}

void quote_argument(std::u16string_view arg, std::u16string* out) {
    // An empty argument must be quoted, or it would vanish when the line is split.
    bool plain = !arg.empty();
    for (char16_t c : arg)
        if (blank(c) || c == u'"' || c == u'\n' || c == u'\v')
            plain = false;
    if (plain) {
        *out += arg;
        return;
    }
    out->push_back(u'"');
    // Backslashes are held back until the next character shows whether they need doubling: a\"b
    // becomes "a\\\"b".
    size_t backslashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        out->append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
        backslashes = 0;
        out->push_back(c);
    }
    out->append(backslashes * 2, u'\\'); // before the closing quote
    out->push_back(u'"');
}

} // namespace

std::vector<std::u16string> split_command_line(std::u16string_view s) {
    std::vector<std::u16string> args;
    size_t i = 0, n = s.size();
    std::u16string program;
    if (n > 0 && s[0] == u'"') {
        for (i = 1; i < n && s[i] != u'"'; ++i)
            program.push_back(s[i]);
        if (i < n)
            ++i;
    } else {
        for (; i < n && !blank(s[i]); ++i)
            program.push_back(s[i]);
    }
    // Pushed even for an empty line, so the result has at least one element.
    args.push_back(std::move(program));
    for (;;) {
        while (i < n && blank(s[i]))
            ++i;
        if (i >= n)
            break;
        std::u16string arg;
        bool quoted = false;
        while (i < n && (quoted || !blank(s[i]))) {
            if (s[i] == u'\\') {
                size_t k = 0;
                while (i < n && s[i] == u'\\') {
                    ++k;
                    ++i;
                }
                if (i < n && s[i] == u'"') {
                    arg.append(k / 2, u'\\');
                    // An odd count consumes the quote as a literal; an even count leaves it for
                    // the next pass, which toggles quoting.
                    if (k % 2 == 1) {
                        arg.push_back(u'"');
                        ++i;
                    }
                } else {
                    arg.append(k, u'\\');
                }
            } else if (s[i] == u'"') {
                if (quoted && i + 1 < n && s[i + 1] == u'"') {
                    arg.push_back(u'"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.push_back(s[i++]);
            }
        }
        // An argument written as "" is kept as an empty string.
        args.push_back(std::move(arg));
    }
    return args;
}

std::u16string join_command_line(const std::vector<std::u16string>& args) {
    std::u16string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0)
            out.push_back(u' ');
        if (i == 0) {
            // The program name has no escapes: quoted whole when it has blanks.
            bool needs = args[0].empty();
            for (char16_t c : args[0])
                needs = needs || blank(c);
            out += needs ? u"\"" + args[0] + u"\"" : args[0];
        } else {
            quote_argument(args[i], &out);
        }
    }
    return out;
}

} // namespace winsim
