// The Microsoft printf family: what each conversion means in narrow and wide functions, and
// what each function stores and returns when the text does not fit.
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Tests the printf family in two ways: which text and return value a format produces, and what is
// left in the buffer when the text does not fit. For the first, two helpers format into a fixed
// buffer and return the result by value, so a table is already fully evaluated when its loop
// starts comparing. For the second, one checking template runs the same rows through narrow and
// wide functions, with overloads choosing the function by buffer type. Where unwritten characters
// matter the buffer is filled with '#' first, and errno is cleared before a call whose errno is
// checked.
struct Narrow {
    int ret;
    std::string text;
};
// The text can be a std::u16string because WCHAR is char16_t here; the u"" literals passed as
// const WCHAR* below depend on the same thing.
struct Wide {
    int ret;
    std::u16string text;
};

// The pack takes its arguments by value and passes them on to a C variadic call, so string
// literals arrive as pointers, and char, short and char16_t values are promoted to int. A result
// may have at most 127 characters.
template <typename... A> Narrow narrow(const char* format, A... args) {
    char buf[128];
    // A refused format must give an empty string. With the fill in place, a terminator at the
    // start can only come from the call, not from what the stack held before.
    std::memset(buf, '#', sizeof buf);
    errno = 0;
    int r = sprintf_s(buf, sizeof buf, format, args...);
    return {r, buf};
}

template <typename... A> Wide wide(const WCHAR* format, A... args) {
    WCHAR buf[128];
    std::fill(std::begin(buf), std::end(buf), u'#');
    errno = 0;
    // The size is counted in characters. Passing sizeof buf here would claim 256 of them for a
    // buffer of 128.
    int r = swprintf_s(buf, 128, format, args...);
    return {r, buf};
}

// Pads with zeros to two digits per pointer byte, so "12AB" gets twelve zeros in a 64-bit build
// and four in a 32-bit one. The argument must not be longer than that width, since the subtraction
// is unsigned.
std::string pointer_text(const char* hex) {
    return std::string(2 * sizeof(void*) - std::strlen(hex), '0') + hex;
}

struct NarrowRow {
    const char* what;
    Narrow got;
    std::string text;
};

TEST(Format, NarrowConversions) {
    // Some results need working out. 70000 is 0x11170, and %hd keeps the low 16 bits, 0x1170 or
    // 4464. Zero with "%.0d" prints nothing, hence the two adjacent bars. In "%08.3d" the
    // precision makes "005" and the width then pads with blanks. A star width of -3 means
    // left-aligned in three columns. In code page 1252 U+00E9 is byte E9 and U+20AC is byte 80,
    // while U+0100 has no byte and becomes '?'.
    const NarrowRow rows[] = {
        {"signed", narrow("%d|%i", -42, 7), "-42|7"},
        {"unsigned of negative", narrow("%u", -1), "4294967295"},
        {"hex and octal", narrow("%x|%X|%o", 255, 0xabc, 8), "ff|ABC|10"},
        {"alternate forms", narrow("%#x|%#X|%#o|%#x", 255, 255, 8, 0), "0xff|0XFF|010|0"},
        {"signs", narrow("%+d|% d|%+d|% d", 5, 5, -5, -5), "+5| 5|-5|-5"},
        {"width and zero fill", narrow("%05d|%-5d|%5d|%-05d", -42, 7, 7, 3),
         "-0042|7    |    7|3    "},
        {"precision", narrow("%.3d|%.0d|%.2x", 7, 0, 10), "007||0a"},
        {"zero flag ignored with precision", narrow("%08.3d", 5), "     005"},
        {"star width and precision", narrow("%*d|%-*d|%.*d|%*d", 4, 1, 4, 1, 3, 1, -3, 1),
         "   1|1   |001|1  "},
        {"short", narrow("%hd|%hu|%hx", 70000, 70000, -1), "4464|4464|ffff"},
        {"long is 32 bits", narrow("%ld|%lu|%lx", LONG(-3), DWORD(4294967295u), DWORD(0xBEEF)),
         "-3|4294967295|beef"},
        {"I64",
         narrow("%I64d|%I64u|%I64X", LONGLONG(-9000000000LL), ULONGLONG(~0ULL),
                ULONGLONG(0x1234567890ABCDEFULL)),
         "-9000000000|18446744073709551615|1234567890ABCDEF"},
        {"ll", narrow("%lld|%llx", -5LL, 0x100000000LL), "-5|100000000"},
        {"I32", narrow("%I32d|%I32x", -1, -1), "-1|ffffffff"},
        {"I pointer sized", narrow("%Id|%Iu|%Ix", INT_PTR(-2), SIZE_T(3), UINT_PTR(255)),
         "-2|3|ff"},
        {"narrow strings", narrow("%s|%hs", "narrow", "h"), "narrow|h"},
        {"wide strings", narrow("%S|%ls|%ws", u"wide", u"l", u"w"), "wide|l|w"},
        {"wide to ansi", narrow("%S", u"\u00e9\u20ac\u0100"), "\xe9\x80?"},
        {"characters", narrow("%c|%C|%hc|%lc|%wc", 'a', u'\u00e9', 'b', u'\u20ac', u'x'),
         "a|\xe9|b|\x80|x"},
        {"wide character outside ansi", narrow("%C", u'\u4e2d'), "?"},
        {"string width and precision", narrow("%5s|%-5s|%.2s|%5.1s", "ab", "ab", "abc", "abc"),
         "   ab|ab   |ab|    a"},
        {"wide string precision", narrow("%.2S|%4S", u"wide", u"w"), "wi|   w"},
        {"character width", narrow("%3c|%-3c|", 'x', 'y'), "  x|y  |"},
        {"null strings",
         narrow("%s|%S", static_cast<const char*>(nullptr), static_cast<const WCHAR*>(nullptr)),
         "(null)|(null)"},
        {"pointer", narrow("%p", reinterpret_cast<void*>(0x12ab)), pointer_text("12AB")},
        {"percent", narrow("100%%"), "100%"},
        {"log message", narrow("Open Handle fail :%d", 2), "Open Handle fail :2"},
        {"console line", narrow("IO dll type : 0x00 recv undefine cmd :0x%.2x \n", 7),
         "IO dll type : 0x00 recv undefine cmd :0x07 \n"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.got.text, r.text) << r.what;
        // The return value is the length without the terminator, counted in bytes after
        // conversion: the three wide characters of "wide to ansi" give 3.
        EXPECT_EQ(r.got.ret, static_cast<int>(r.text.size())) << r.what;
    }
}

struct WideRow {
    const char* what;
    Wide got;
    std::u16string text;
};

// In the wide functions plain %s and %c take wide arguments and %S and %C narrow ones, the reverse
// of the narrow functions. The prefixes h, l and w fix the argument's width in both, so a format
// moved from one family to the other keeps its meaning only with a prefix.
TEST(Format, WideConversions) {
    const WideRow rows[] = {
        {"wide string", wide(u"%s", u"wide"), u"wide"},
        {"narrow strings", wide(u"%S|%hs", "narrow", "h"), u"narrow|h"},
        {"always wide", wide(u"%ls|%ws", u"l", u"w"), u"l|w"},
        {"ansi to wide", wide(u"%S", "\xe9\x80"), u"\u00e9\u20ac"},
        {"characters", wide(u"%c|%C|%hc|%lc|%wc", u'\u0100', 'a', 'b', u'c', u'd'),
         u"\u0100|a|b|c|d"},
        {"friendly name", wide(u"%s (%s)", u"KARVO COM Port", u"COM3"), u"KARVO COM Port (COM3)"},
        {"port name", wide(u"%ws%d", u"COM", 5), u"COM5"},
        {"registry value", wide(u"COM%d:", 12), u"COM12:"},
        {"numbers", wide(u"%d|%5d|%-5d|%x|%08X", -42, 7, 7, 255, 0xbeef),
         u"-42|    7|7    |ff|0000BEEF"},
        {"I64", wide(u"%I64d", LONGLONG(-9000000000LL)), u"-9000000000"},
        {"precision and width", wide(u"%.3s|%6.2s", u"abcdef", u"abc"), u"abc|    ab"},
        {"resource string", wide(u"Low (%d)", 5), u"Low (5)"},
        {"null string", wide(u"%s", static_cast<const WCHAR*>(nullptr)), u"(null)"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.got.text, r.text) << r.what;
        // Here the length is counted in 16-bit units, so it matches the size of the u16string
        // directly.
        EXPECT_EQ(r.got.ret, static_cast<int>(r.text.size())) << r.what;
    }
}

// Several of these conversions are valid in standard C, yet here they must be refused, not
// printed. The "abc%" row also shows that text ahead of the bad conversion does not survive: the
// result is empty, not "abc".
TEST(Format, UnsupportedConversionsFailAsInvalidParameter) {
    const NarrowRow rows[] = {
        {"floating point", narrow("%f", 1.5), ""},
        {"C99 size_t", narrow("%zu", size_t(1)), ""},
        {"C99 char", narrow("%hhd", 1), ""},
        {"intmax", narrow("%jd", intmax_t(1)), ""},
        {"store count", narrow("%n", static_cast<int*>(nullptr)), ""},
        {"unknown", narrow("%y"), ""},
        {"dangling percent", narrow("abc%"), ""},
        {"long long string", narrow("%lls", "x"), ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.got.ret, -1) << r.what;
        EXPECT_EQ(r.got.text, "") << r.what;
    }
    EXPECT_EQ(wide(u"%e", 1.0).ret, -1);
    // The helper clears errno before its own call, so this value belongs to the %e format just
    // above and not to an earlier row.
    EXPECT_EQ(errno, EINVAL);
}

// ---- What each function does with a text that does not fit -------------------------------
// The text is "<<<121>>>" (9 characters) or "<<<1221>>>" (10).

struct FitCase {
    const char* what;
    int value;
    size_t size;  // buffer size handed over
    size_t count; // count argument where the function has one
    int ret;
    // Its length is also the index where check_fit looks for the terminator or an untouched '#',
    // so it must stay below the 16 characters of that buffer.
    std::string stored; // characters at the start of the buffer
    bool terminated;    // a terminator follows them
    int err;            // errno after the call, 0 when left alone
};

// Names a function in both widths: the overloads of call turn sprintf_s into swprintf_s when the
// buffer holds WCHAR.
enum class Fn { snprintf, sprintf_s, snprintf_s };

// Converts character by character, which is right for the ASCII texts of these tables; for char it
// is a plain copy.
template <typename C> std::basic_string<C> widen(const std::string& s) {
    return std::basic_string<C>(s.begin(), s.end());
}

// Each function sees only the limits it has: _snprintf ignores size, sprintf_s ignores count, and
// the last case passes both. A value in an ignored column therefore has no effect on the row.
int call(Fn fn, char* b, size_t size, size_t count, int v) {
    switch (fn) {
    case Fn::snprintf:
        return _snprintf(b, count, "<<<%d>>>", v);
    case Fn::sprintf_s:
        return sprintf_s(b, size, "<<<%d>>>", v);
    default:
        return _snprintf_s(b, size, count, "<<<%d>>>", v);
    }
}
int call(Fn fn, WCHAR* b, size_t size, size_t count, int v) {
    switch (fn) {
    case Fn::snprintf:
        return _snwprintf(b, count, u"<<<%d>>>", v);
    case Fn::sprintf_s:
        return swprintf_s(b, size, u"<<<%d>>>", v);
    default:
        return _snwprintf_s(b, size, count, u"<<<%d>>>", v);
    }
}

// The real buffer has 16 characters whatever size a row claims, so a row's size must not exceed
// 16. Sizes and counts are in characters, which lets the same rows serve both widths.
template <typename C> void check_fit(Fn fn, const FitCase* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const auto& c = cases[i];
        C buf[16];
        std::fill(std::begin(buf), std::end(buf), C('#'));
        errno = 0;
        EXPECT_EQ(call(fn, buf, c.size, c.count, c.value), c.ret) << c.what;
        EXPECT_EQ(std::basic_string<C>(buf, c.stored.size()), widen<C>(c.stored)) << c.what;
        // Looks at the one character after the stored text. When nine characters fill a count of
        // nine, buf[9] must still be '#'; when the size is zero, buf[0] must be.
        EXPECT_EQ(buf[c.stored.size()], c.terminated ? C(0) : C('#')) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
}

// A non-negative return does not promise a terminator: with a count of 9 the call returns 9 and
// leaves the buffer open-ended.
const FitCase kSnprintf[] = {
    {"fits", 121, 16, 10, 9, "<<<121>>>", true, 0},
    {"fills the count: no terminator", 121, 16, 9, 9, "<<<121>>>", false, 0},
    {"longer than the count", 121, 16, 8, -1, "<<<121>>", false, 0},
};

// Nine characters need a size of 10. With 9 the text is not cut; the buffer is emptied and errno
// reports ERANGE.
const FitCase kSprintfS[] = {
    {"fits", 121, 10, 0, 9, "<<<121>>>", true, 0},
    {"no room for the terminator", 121, 9, 0, -1, "", true, ERANGE},
    {"no buffer size", 121, 0, 0, -1, "", false, EINVAL},
};

// The rows of Microsoft's own example for _snprintf_s with a 10-character buffer.
const FitCase kSnprintfS[] = {
    {"count below the text", 121, 10, 8, -1, "<<<121>>", true, 0},
    {"count equal to the text", 121, 10, 9, 9, "<<<121>>>", true, 0},
    {"count above the text", 121, 10, 10, 9, "<<<121>>>", true, 0},
    {"buffer too small", 1221, 10, 10, -1, "", true, ERANGE},
    {"truncated", 1221, 10, _TRUNCATE, -1, "<<<1221>>", true, 0},
    {"truncate not needed", 121, 10, _TRUNCATE, 9, "<<<121>>>", true, 0},
    {"count of zero", 121, 10, 0, -1, "", true, EINVAL},
};

TEST(FormatFit, CountedFunctions) {
    check_fit<char>(Fn::snprintf, kSnprintf, std::size(kSnprintf));
    check_fit<WCHAR>(Fn::snprintf, kSnprintf, std::size(kSnprintf));
    // A size query: no buffer and a count of zero give the length needed.
    EXPECT_EQ(_snprintf(nullptr, 0, "<<<%d>>>", 121), 9);
    EXPECT_EQ(_snwprintf(nullptr, 0, u"<<<%d>>>", 121), 9);
    errno = 0;
    // A null buffer is accepted only together with a count of zero.
    EXPECT_EQ(_snprintf(nullptr, 4, "x"), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(FormatFit, SecureFunctions) {
    check_fit<char>(Fn::sprintf_s, kSprintfS, std::size(kSprintfS));
    check_fit<WCHAR>(Fn::sprintf_s, kSprintfS, std::size(kSprintfS));
    errno = 0;
    EXPECT_EQ(sprintf_s(nullptr, 8, "x"), -1);
    EXPECT_EQ(errno, EINVAL);
    char buf[4] = "old";
    // A null format still empties a usable buffer, so the old content cannot be taken for a
    // result.
    EXPECT_EQ(sprintf_s(buf, 4, nullptr), -1);
    EXPECT_EQ(buf[0], 0);
}

TEST(FormatFit, SecureCountedFunctions) {
    // Here size and count limit separately. "<<<1221>>>" needs 11 places: a count of 10 in a size
    // of 10 empties the buffer with ERANGE, while _TRUNCATE keeps nine characters and leaves errno
    // alone. Both return -1.
    check_fit<char>(Fn::snprintf_s, kSnprintfS, std::size(kSnprintfS));
    check_fit<WCHAR>(Fn::snprintf_s, kSnprintfS, std::size(kSnprintfS));
}

TEST(FormatFit, ArrayOverloadsTakeTheArraySize) {
    WCHAR name[8];
    EXPECT_EQ(swprintf_s(name, u"COM%d", 255), 6);
    EXPECT_EQ(std::u16string(name), u"COM255");
    // "COM12345" has eight characters and needs nine places, so the array is emptied. The
    // _TRUNCATE call below, with a text of the same length, keeps the first seven.
    EXPECT_EQ(swprintf_s(name, u"COM%d", 12345), -1);
    EXPECT_EQ(name[0], 0);
    EXPECT_EQ(_snwprintf_s(name, _TRUNCATE, u"LPT%d", 12345), -1);
    EXPECT_EQ(std::u16string(name), u"LPT1234");
    char line[8];
    EXPECT_EQ(sprintf_s(line, "%d", 1234567), 7);
    EXPECT_EQ(_snprintf_s(line, _TRUNCATE, "%d", 123456789), -1);
    EXPECT_STREQ(line, "1234567");
}

// A log message is formatted into its 512-byte buffer and cut at 511 characters.
int format_log_message(char (&buf)[512], const char* format, ...) {
    va_list args;
    va_start(args, format);
    // sizeof gives 512 only because buf is a reference to an array; with a pointer parameter it
    // would be the size of the pointer.
    int n = _vsnprintf_s(buf, sizeof buf, _TRUNCATE, format, args);
    va_end(args);
    return n;
}

int format_wide(WCHAR* buf, size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    // This variant may fill all of count without a terminator, so the caller has to allow for
    // that.
    int n = _vsnwprintf(buf, count, format, args);
    va_end(args);
    return n;
}

int format_wide_s(WCHAR* buf, size_t size, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vswprintf_s(buf, size, format, args);
    va_end(args);
    return n;
}

TEST(FormatFit, ArgumentListFunctions) {
    char msg[512];
    EXPECT_EQ(format_log_message(msg, "create fail:%d", 5), 13);
    EXPECT_STREQ(msg, "create fail:5");
    const std::string long_text(600, 'x');
    EXPECT_EQ(format_log_message(msg, "%s", long_text.c_str()), -1);
    EXPECT_EQ(std::string(msg), long_text.substr(0, 511));

    WCHAR buf[8];
    std::fill(std::begin(buf), std::end(buf), u'#');
    // Four characters use up the count of four. The result is therefore read with an explicit
    // length, and the '#' at index 4 shows that no terminator was written.
    EXPECT_EQ(format_wide(buf, 4, u"%s", u"COM3"), 4);
    EXPECT_EQ(std::u16string(buf, 5), u"COM3#");
    EXPECT_EQ(format_wide_s(buf, 8, u"%s:%d", u"COM", 3), 5);
    EXPECT_EQ(std::u16string(buf), u"COM:3");
}

TEST(FormatFit, WsprintfStopsAt1024Characters) {
    WCHAR buf[1100];
    EXPECT_EQ(wsprintfW(buf, u"%s (%s)", u"KARVO COM Port", u"COM3"), 21);
    EXPECT_EQ(std::u16string(buf), u"KARVO COM Port (COM3)");
    const std::u16string long_text(1100, u'x');
    // wsprintfW takes no size. Its limit of 1024 includes the terminator, which leaves 1023
    // characters, and the buffer is larger so that the limit is what stops the output.
    EXPECT_EQ(wsprintfW(buf, u"%s", long_text.c_str()), 1023);
    EXPECT_EQ(buf[1023], 0);
}

} // namespace
