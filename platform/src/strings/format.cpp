// The Microsoft printf family, narrow and wide, on one formatter. Each function then
// applies its own documented rules for a result that does not fit.
#include "platform/decl/strings.h"
#include "platform/src/strings/codepages.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Turns a printf format and its arguments into a growing string, then copies that string into the
// caller's buffer under the rules of the function called. Formatter walks the format once: it
// copies plain text, collects flags, width, precision and size into a Directive, and hands that to
// conversion, which takes the argument and appends the padded result. The functions around it
// format first and look at the buffer size afterwards, so room is judged from the finished length.
// One template body serves both character widths, and a directive that is not supported makes the
// whole call fail.
template <typename C> using String = std::basic_string<C>;

// Strings of the other width are converted through the ANSI code page, as the CRT does.
template <typename C> String<C> from_narrow(const char* s, size_t n);
// Same width as the output, so the characters are copied as they are. The length is passed in
// because the source need not be terminated.
template <> String<char> from_narrow<char>(const char* s, size_t n) {
    return String<char>(s, n);
}
template <> String<char16_t> from_narrow<char16_t>(const char* s, size_t n) {
    return winsim::ansi_to_wide(std::string_view(s, n));
}
template <typename C> String<C> from_wide(const char16_t* s, size_t n);
template <> String<char> from_wide<char>(const char16_t* s, size_t n) {
    return winsim::wide_to_ansi(std::u16string_view(s, n));
}
template <> String<char16_t> from_wide<char16_t>(const char16_t* s, size_t n) {
    return String<char16_t>(s, n);
}

// The size prefix as written, not a width in bits. h, l and w also decide whether a %c or %s
// argument is wide; i32, i64 and ptr are the prefixes I32, I64 and a bare I.
enum class Size { none, h, l, w, ll, i32, i64, ptr };

// A precision of -1 means none was given, which is not the same as 0: for the value 0, %d prints
// "0" and %.0d prints nothing.
struct Directive {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    int precision = -1;
    Size size = Size::none;
};

// n is zero or negative when the text already fills its field. Without the test the cast to size_t
// would turn a negative n into a huge count.
template <typename C> void pad(String<C>& out, int n, C c) {
    if (n > 0)
        out.append(static_cast<size_t>(n), c);
}

// The width is a minimum and cuts nothing: %5s puts two spaces before "abc" and leaves "abcdef"
// whole.
template <typename C>
void emit_padded(String<C>& out, const String<C>& body, const Directive& directive) {
    const int fill = directive.width - static_cast<int>(body.size());
    if (!directive.left)
        pad(out, fill, C(' '));
    out += body;
    if (directive.left)
        pad(out, fill, C(' '));
}

// Digits and prefix are built apart because zero padding has to go between them. The value comes
// as magnitude and sign, so signed and unsigned conversions share the digit loop.
template <typename C>
void emit_integer(String<C>& out, uint64_t magnitude, bool negative, bool is_signed, int base,
                  bool upper, const Directive& directive) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    String<C> body;
    // The lowest digit comes out first, so each one goes in front of the last. A magnitude of 0
    // leaves the body empty.
    while (magnitude) {
        body.insert(body.begin(), C(digits[magnitude % base]));
        magnitude /= base;
    }
    // Without a precision at least one digit is printed, which is what turns 0 into "0". With
    // precision 0 the empty body stays empty.
    const int min_digits = directive.precision < 0 ? 1 : directive.precision;
    if (static_cast<int>(body.size()) < min_digits)
        body.insert(0, static_cast<size_t>(min_digits) - body.size(), C('0'));
    // The # flag promises a leading zero in octal, not an extra one: 8 gives "010", and with %#.3o
    // the precision has already made it "010", so nothing is added.
    if (base == 8 && directive.alt && (body.empty() || body[0] != C('0')))
        body.insert(body.begin(), C('0'));
    String<C> prefix;
    if (is_signed && negative)
        prefix = C('-');
    else if (is_signed && directive.plus)
        prefix = C('+');
    else if (is_signed && directive.space)
        prefix = C(' ');
    // The precision may have padded the body with zeros by now, so a non-zero digit is looked for
    // instead of testing the length: %#.4x of 0 gives "0000" without 0x.
    if (base == 16 && directive.alt && !body.empty() &&
        body.find_first_not_of(C('0')) != body.npos) {
        prefix += C('0');
        prefix += C(upper ? 'X' : 'x');
    }
    // Zero padding goes between the sign and the digits; a precision turns it off.
    const int fill = directive.width - static_cast<int>(prefix.size() + body.size());
    // %+06d of 42 has a fill of 6 - 3 = 3 and gives "+00042". %+6.4d has the body "0042", skips
    // this branch and gives " +0042".
    if (directive.zero && !directive.left && directive.precision < 0) {
        out += prefix;
        pad(out, fill, C('0'));
        out += body;
        return;
    }
    if (!directive.left)
        pad(out, fill, C(' '));
    out += prefix;
    out += body;
    if (directive.left)
        pad(out, fill, C(' '));
}

// The position in the format, the argument list and the output are shared by the methods, and each
// step moves them on. After a failure out may hold part of the text, which callers must discard.
template <typename C> struct Formatter {
    const C* f;
    va_list& args;
    String<C>& out;

    // Reads no digits as 0, so "%.s" has precision 0 and prints nothing. A number too large for
    // int becomes INT_MAX and stays there, whatever digits follow.
    int read_number() {
        int n = 0;
        while (*f >= C('0') && *f <= C('9')) {
            n = n < (INT_MAX - 9) / 10 ? n * 10 + (*f - C('0')) : INT_MAX;
            ++f;
        }
        return n;
    }

    // Leaves f on the conversion letter. No prefix at all is a success with the size unchanged;
    // false means a prefix this formatter refuses.
    bool parse_size(Directive& directive) {
        switch (*f) {
        case C('h'):
            ++f;
            if (*f == C('h'))
                return false; // C99 char size: not in this C runtime
            directive.size = Size::h;
            return true;
        case C('l'):
            ++f;
            if (*f == C('l')) {
                ++f;
                directive.size = Size::ll;
            } else {
                directive.size = Size::l;
            }
            return true;
        case C('w'):
            ++f;
            directive.size = Size::w;
            return true;
        case C('I'):
            ++f;
            if (f[0] == C('6') && f[1] == C('4')) {
                f += 2;
                directive.size = Size::i64;
            } else if (f[0] == C('3') && f[1] == C('2')) {
                f += 2;
                directive.size = Size::i32;
            } else {
                directive.size = Size::ptr;
            }
            return true;
        case C('j'):
        case C('z'):
        case C('t'):
        case C('L'):
            return false;
        default:
            return true;
        }
    }

    // The argument of an integer conversion, widened to 64 bits.
    uint64_t read_unsigned(Size size) {
        // The type given to va_arg must match what the caller passed, or this and later arguments
        // are read wrongly. A short arrives promoted to int, so it is read as int and then cut:
        // %hu of -1 gives 65535.
        switch (size) {
        case Size::ll:
        case Size::i64:
            return static_cast<uint64_t>(va_arg(args, long long));
        case Size::ptr:
            return static_cast<uint64_t>(va_arg(args, uintptr_t));
        case Size::h:
            return static_cast<unsigned short>(va_arg(args, int));
        default: // none, l (32 bits as on Windows), i32
            return static_cast<unsigned>(va_arg(args, int));
        }
    }

    // The signed twin of read_unsigned; the narrow sizes are sign-extended, so %hd of 65535 gives
    // -1.
    int64_t read_signed(Size size) {
        switch (size) {
        case Size::ll:
        case Size::i64:
            return va_arg(args, long long);
        case Size::ptr:
            return va_arg(args, intptr_t);
        case Size::h:
            return static_cast<short>(va_arg(args, int));
        default:
            return va_arg(args, int);
        }
    }

    // Whether a %c or %s argument is a wide one: h is narrow, l and w wide, and without a
    // size the lower-case letter has the function's own width, the capital the other one.
    bool argument_is_wide(const Directive& directive, C conv) {
        if (directive.size == Size::h)
            return false;
        if (directive.size == Size::l || directive.size == Size::w)
            return true;
        // In a narrow function %s has own true and the width test false, so the argument is
        // narrow; %S makes both false, so it is wide. In a wide function the results swap.
        const bool own = conv == C('c') || conv == C('s');
        return own == (sizeof(C) == 2);
    }

    // Reads the letter and steps past it even if it is the terminator, as in a format ending in
    // "%". That is harmless only because such a letter is refused and run stops.
    bool conversion(Directive& directive) {
        const C conv = *f++;
        switch (conv) {
        case C('d'):
        case C('i'): {
            const int64_t v = read_signed(directive.size);
            // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose
            // positive counterpart does not fit int64_t.
            const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : v;
            emit_integer(out, magnitude, v < 0, true, 10, false, directive);
            return true;
        }
        case C('u'):
        case C('x'):
        case C('X'):
        case C('o'): {
            const int base = conv == C('u') ? 10 : conv == C('o') ? 8 : 16;
            emit_integer(out, read_unsigned(directive.size), false, false, base, conv == C('X'),
                         directive);
            return true;
        }
        case C('p'): {
            // Pointers print as all their hex digits in upper case: the precision is two digits
            // per byte, 16 for an 8-byte pointer, and # and 0 are dropped. Width and - still
            // apply.
            Directive p = directive;
            p.precision = static_cast<int>(2 * sizeof(void*));
            p.alt = false;
            p.zero = false;
            emit_integer(out, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, false, 16,
                         true, p);
            return true;
        }
        case C('c'):
        case C('C'): {
            if (directive.size != Size::none && directive.size != Size::h &&
                directive.size != Size::l && directive.size != Size::w)
                return false;
            const int v = va_arg(args, int);
            String<C> body;
            if (argument_is_wide(directive, conv)) {
                const char16_t c = static_cast<char16_t>(v);
                body = from_wide<C>(&c, 1);
            } else {
                const char c = static_cast<char>(v);
                body = from_narrow<C>(&c, 1);
            }
            emit_padded(out, body, directive);
            return true;
        }
        case C('s'):
        case C('S'): {
            if (directive.size != Size::none && directive.size != Size::h &&
                directive.size != Size::l && directive.size != Size::w)
                return false;
            // The precision counts characters of the argument before any conversion to the other
            // width.
            const size_t max = directive.precision < 0 ? SIZE_MAX : directive.precision;
            String<C> body;
            if (argument_is_wide(directive, conv)) {
                const char16_t* s = va_arg(args, const char16_t*);
                // A null string prints as "(null)" and is still cut by the precision: %.3s gives
                // "(nu".
                if (!s)
                    s = u"(null)";
                size_t n = 0;
                // The limit is tested before the character is read, so a precision lets a caller
                // pass text without a terminator.
                while (n < max && s[n])
                    ++n;
                body = from_wide<C>(s, n);
            } else {
                const char* s = va_arg(args, const char*);
                if (!s)
                    s = "(null)";
                body = from_narrow<C>(s, strnlen(s, max));
            }
            emit_padded(out, body, directive);
            return true;
        }
        default:
            // Floating point, %n and unknown conversions are refused.
            return false;
        }
    }

    bool run() {
        while (*f) {
            if (*f != C('%')) {
                out += *f++;
                continue;
            }
            ++f;
            // Only a % directly after the first one is the escape. With a flag or width in between
            // it reaches conversion and is refused.
            if (*f == C('%')) {
                out += *f++;
                continue;
            }
            Directive directive;
            // Flags may come in any order and repeat. A leading 0 is taken here and not as part of
            // the width: %05d sets zero and then reads the width 5.
            for (;; ++f) {
                if (*f == C('-'))
                    directive.left = true;
                else if (*f == C('+'))
                    directive.plus = true;
                else if (*f == C(' '))
                    directive.space = true;
                else if (*f == C('#'))
                    directive.alt = true;
                else if (*f == C('0'))
                    directive.zero = true;
                else
                    break;
            }
            if (*f == C('*')) {
                ++f;
                directive.width = va_arg(args, int);
                if (directive.width < 0) {
                    directive.left = true;
                    // A negative width argument means left alignment. INT_MIN has no positive int
                    // counterpart, so it becomes INT_MAX.
                    directive.width = directive.width == INT_MIN ? INT_MAX : -directive.width;
                }
            } else {
                directive.width = read_number();
            }
            if (*f == C('.')) {
                ++f;
                if (*f == C('*')) {
                    ++f;
                    directive.precision = va_arg(args, int);
                    if (directive.precision < 0)
                        directive.precision = -1;
                } else {
                    directive.precision = read_number();
                }
            }
            // parse_size has to run first, since it moves f to the letter that conversion reads
            // and sets the size that tells how to fetch the argument.
            if (!parse_size(directive) || !conversion(directive))
                return false;
        }
        return true;
    }
};

// Formats into out; false for a format this C runtime would reject.
template <typename C> bool format(String<C>& out, const C* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    Formatter<C> formatter{fmt, copy, out};
    const bool ok = formatter.run();
    va_end(copy);
    return ok;
}

// The caller must have made sure of room for n characters, plus one if terminate is set.
template <typename C> void put(C* dest, const String<C>& s, size_t n, bool terminate) {
    std::memcpy(dest, s.data(), n * sizeof(C));
    if (terminate)
        dest[n] = 0;
}

int invalid(int error) {
    errno = error;
    return -1;
}

// _snprintf and _snwprintf: no terminator when the text fills the buffer exactly, -1 when
// it does not fit, and the needed length for a size query (NULL buffer, count 0).
template <typename C> int counted(C* buffer, size_t count, const C* fmt, va_list args) {
    if (!fmt || (!buffer && count != 0))
        return invalid(EINVAL);
    String<C> s;
    if (!format(s, fmt, args))
        return invalid(EINVAL);
    if (s.size() > static_cast<size_t>(INT_MAX))
        return invalid(ERANGE);
    if (!buffer)
        return static_cast<int>(s.size());
    // For "abc", a count of 2 writes "ab" and returns -1, 3 writes the three letters without a
    // terminator and returns 3, and 4 adds the terminator.
    if (s.size() > count) {
        put(buffer, s, count, false);
        return -1;
    }
    put(buffer, s, s.size(), s.size() < count);
    return static_cast<int>(s.size());
}

// sprintf_s and swprintf_s: the whole text and its terminator fit, or the call fails with
// an empty buffer.
template <typename C> int secure(C* buffer, size_t size, const C* fmt, va_list args) {
    if (!buffer || size == 0)
        return invalid(EINVAL);
    // Emptied first, so that the failures below leave an empty string. It also happens before the
    // arguments are read: a %s argument pointing to this buffer prints as nothing.
    buffer[0] = 0;
    String<C> s;
    if (!fmt || !format(s, fmt, args))
        return invalid(EINVAL);
    // size includes the terminator, so "abc" needs 4. Nothing has been copied yet, and the buffer
    // stays empty on failure.
    if (s.size() >= size || s.size() > static_cast<size_t>(INT_MAX))
        return invalid(ERANGE);
    put(buffer, s, s.size(), true);
    return static_cast<int>(s.size());
}

// _snprintf_s and _snwprintf_s: at most count characters and a terminator; with _TRUNCATE
// as much as fits. Either way a cut text returns -1. Text beyond the buffer without
// _TRUNCATE fails with an empty buffer.
template <typename C>
int secure_counted(C* buffer, size_t size, size_t count, const C* fmt, va_list args) {
    if (!buffer || size == 0)
        return invalid(EINVAL);
    buffer[0] = 0;
    String<C> s;
    if (!fmt || count == 0 || !format(s, fmt, args))
        return invalid(EINVAL);
    // _TRUNCATE is the largest size_t. Treated as an ordinary count it would not limit n, and a
    // long text would fail below instead of being cut.
    if (count == _TRUNCATE) {
        if (s.size() < size) {
            put(buffer, s, s.size(), true);
            return static_cast<int>(s.size());
        }
        put(buffer, s, size - 1, true);
        return -1;
    }
    // With a size of 4, "abcdef" and count 3 give "abc" and -1, while count 5 makes n 5 and fails.
    // "abc" with count 5 fits and returns 3.
    const size_t n = s.size() < count ? s.size() : count;
    if (n >= size)
        return invalid(ERANGE);
    put(buffer, s, n, true);
    return n < s.size() ? -1 : static_cast<int>(n);
}

// In characters, with the terminator: wsprintf stores at most 1023 characters of text.
constexpr size_t kWsprintfLimit = 1024;

} // namespace

// The public functions only pick the rules; the type of the buffer pointer selects the narrow or
// the wide instance.
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
    return counted(buffer, count, format, args);
}
int _snprintf(char* buffer, size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = counted(buffer, count, format, args);
    va_end(args);
    return n;
}
int vsprintf_s(char* buffer, size_t size, const char* format, va_list args) {
    return secure(buffer, size, format, args);
}
int sprintf_s(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = secure(buffer, size, format, args);
    va_end(args);
    return n;
}
int _vsnprintf_s(char* buffer, size_t size, size_t count, const char* format, va_list args) {
    return secure_counted(buffer, size, count, format, args);
}
int _snprintf_s(char* buffer, size_t size, size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = secure_counted(buffer, size, count, format, args);
    va_end(args);
    return n;
}

int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
    return counted(buffer, count, format, args);
}
int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = counted(buffer, count, format, args);
    va_end(args);
    return n;
}
int vswprintf_s(WCHAR* buffer, size_t size, const WCHAR* format, va_list args) {
    return secure(buffer, size, format, args);
}
int swprintf_s(WCHAR* buffer, size_t size, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = secure(buffer, size, format, args);
    va_end(args);
    return n;
}
int _vsnwprintf_s(WCHAR* buffer, size_t size, size_t count, const WCHAR* format, va_list args) {
    return secure_counted(buffer, size, count, format, args);
}
int _snwprintf_s(WCHAR* buffer, size_t size, size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = secure_counted(buffer, size, count, format, args);
    va_end(args);
    return n;
}

int WINAPI wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args) {
    if (!buffer || !format)
        return 0;
    String<char16_t> s;
    // The parameter named format hides the template, so the call needs the :: in front.
    if (!::format(s, format, args)) {
        buffer[0] = 0;
        return 0;
    }
    // This function gets no buffer size, so longer text is cut at the fixed limit and the cut
    // length is returned, not an error.
    const size_t n = s.size() < kWsprintfLimit ? s.size() : kWsprintfLimit - 1;
    put(buffer, s, n, true);
    return static_cast<int>(n);
}
int WINAPIV wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    int n = wvsprintfW(buffer, format, args);
    va_end(args);
    return n;
}
