// Code page conversions and the string functions of the C runtime and Win32, as Microsoft
// documents them.
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace {

// ---- MultiByteToWideChar ------------------------------------------------------------------

struct ToWideCase {
    const char* what;
    UINT code_page;
    DWORD flags;
    std::string in;
    std::u16string out; // empty when the call fails
    // Zero marks a row that must succeed; the loop picks its checks by this field.
    DWORD error;
};

TEST(MultiByteToWideChar, ConvertsEachCodePage) {
    // The five bytes 1252 leaves unassigned become control characters of the same value, even
    // under MB_ERR_INVALID_CHARS. For UTF-8, ED A0 80 would decode to the surrogate U+D800, and E2
    // 82 is a three-byte sequence without its last byte. The literal "a\xff" "b" is split because
    // a hex escape takes every hex digit that follows, and 'b' is one.
    const ToWideCase cases[] = {
        {"ascii", CP_ACP, 0, "COM3", u"COM3", 0},
        {"1252 upper half", 1252, 0, "\x80\x8a\x9f\xa0\xe9\xff",
         u"\u20ac\u0160\u0178\u00a0\u00e9\u00ff", 0},
        {"1252 bytes without a character", CP_ACP, MB_ERR_INVALID_CHARS, "\x81\x8d\x8f\x90\x9d",
         u"\u0081\u008d\u008f\u0090\u009d", 0},
        {"precomposed is the default", CP_ACP, MB_PRECOMPOSED, "\xe9", u"\u00e9", 0},
        {"oem 437", CP_OEMCP, 0, "\x80\x9b\xb3\xe1\xfe", u"\u00c7\u00a2\u2502\u00df\u25a0", 0},
        {"oem control codes stay controls", 437, 0, "\x01\x1f\x7f", u"\u0001\u001f\u007f", 0},
        {"utf-8", CP_UTF8, 0, "a\xc3\xa9\xe2\x82\xac", u"a\u00e9\u20ac", 0},
        {"utf-8 surrogate pair", CP_UTF8, MB_ERR_INVALID_CHARS, "\xf0\x9f\x98\x80", u"\U0001F600",
         0},
        {"utf-8 invalid byte replaced", CP_UTF8, 0,
         "a\xff"
         "b",
         u"a\uFFFDb", 0},
        {"utf-8 invalid byte refused", CP_UTF8, MB_ERR_INVALID_CHARS,
         "a\xff"
         "b",
         u"", ERROR_NO_UNICODE_TRANSLATION},
        {"utf-8 encoded surrogate refused", CP_UTF8, MB_ERR_INVALID_CHARS, "\xed\xa0\x80", u"",
         ERROR_NO_UNICODE_TRANSLATION},
        {"utf-8 truncated sequence refused", CP_UTF8, MB_ERR_INVALID_CHARS, "ab\xe2\x82", u"",
         ERROR_NO_UNICODE_TRANSLATION},
        {"utf-8 takes no other flag", CP_UTF8, MB_PRECOMPOSED, "a", u"", ERROR_INVALID_FLAGS},
        {"unknown flag", CP_ACP, 0x100, "a", u"", ERROR_INVALID_FLAGS},
        {"precomposed and composite", CP_ACP, MB_PRECOMPOSED | MB_COMPOSITE, "a", u"",
         ERROR_INVALID_FLAGS},
        {"unknown code page", 42, 0, "a", u"", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        WCHAR buf[16];
        // Cleared for each row, so an error code left by an earlier call cannot satisfy the check
        // below.
        SetLastError(0);
        // The input length is explicit, so n counts the converted characters alone and no
        // terminator is written.
        const int n = MultiByteToWideChar(c.code_page, c.flags, c.in.data(),
                                          static_cast<int>(c.in.size()), buf, 16);
        if (c.error) {
            EXPECT_EQ(n, 0) << c.what;
            EXPECT_EQ(GetLastError(), c.error) << c.what;
        } else {
            // The guard matters if the call fails unexpectedly: a negative n would turn into a
            // huge length in the string constructor.
            EXPECT_EQ(std::u16string(buf, n > 0 ? n : 0), c.out) << c.what;
        }
    }
}

// A length of -1 means the input ends at its terminator, which is then converted and counted as
// well: four letters give 5.
TEST(MultiByteToWideChar, TerminatedInputCountsTheTerminator) {
    WCHAR buf[8];
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "COM3", -1, buf, 8), 5);
    // The length argument keeps the trailing zero in the expected string; without it the literal
    // would end at "COM3".
    EXPECT_EQ(std::u16string(buf, 5), std::u16string(u"COM3\0", 5));

    // With an explicit length nothing is added.
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "COM3", 4, buf, 8), 4);
    EXPECT_EQ(buf[4], u'#');
}

TEST(MultiByteToWideChar, SizeQueryAndShortBuffer) {
    // The four UTF-8 bytes are one character outside the basic plane, so they become two 16-bit
    // units, and the terminator makes three.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xf0\x9f\x98\x80", -1, nullptr, 0), 3);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "install", -1, nullptr, 0), 8);

    WCHAR buf[4];
    SetLastError(0);
    // "COM3" with its terminator needs five places and the buffer has four. The call returns 0,
    // not the number of characters that would have fitted.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "COM3", -1, buf, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(MultiByteToWideChar, RefusesBadParameters) {
    WCHAR buf[4];
    // Each row spoils one argument of an otherwise valid call. The last one differs from a size
    // query only in its output length: a null buffer is accepted with 0 but refused with 4.
    struct {
        const char* what;
        const char* in;
        int in_len;
        WCHAR* out;
        int out_len;
    } cases[] = {
        {"no input", nullptr, -1, buf, 4},          {"empty input length", "a", 0, buf, 4},
        {"negative input length", "a", -2, buf, 4}, {"negative output length", "a", -1, buf, -1},
        {"no output buffer", "a", -1, nullptr, 4},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, c.in, c.in_len, c.out, c.out_len), 0) << c.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
    }
}

// ---- WideCharToMultiByte ------------------------------------------------------------------

struct ToNarrowCase {
    const char* what;
    UINT code_page;
    DWORD flags;
    std::u16string in;
    // Null selects the system's replacement, which is '?' in these rows.
    const char* default_char;
    std::string out;
    BOOL used_default;
};

// Covers the single-byte code pages; UTF-8 has its own test because it accepts neither a default
// character nor the flag that reports its use.
TEST(WideCharToMultiByte, ConvertsEachCodePage) {
    // WC_NO_BEST_FIT_CHARS makes the result exact: without it U+0100 may turn into a similar
    // letter such as 'A' instead of the default character. Replacement works on 16-bit units, so
    // the pair for U+1F600 yields two question marks.
    const ToNarrowCase cases[] = {
        {"ascii", CP_ACP, 0, u"install", nullptr, "install", FALSE},
        {"1252 upper half", CP_ACP, 0, u"\u20ac\u0160\u00e9\u00ff", nullptr, "\x80\x8a\xe9\xff",
         FALSE},
        {"outside 1252", CP_ACP, WC_NO_BEST_FIT_CHARS, u"A\u0100\u4e2d", nullptr, "A??", TRUE},
        {"own default char", 1252, WC_NO_BEST_FIT_CHARS, u"A\u0100", "#", "A#", TRUE},
        {"surrogate pair outside 1252", CP_ACP, WC_NO_BEST_FIT_CHARS, u"\U0001F600", nullptr, "??",
         TRUE},
        {"oem 437", CP_OEMCP, 0, u"\u00c7\u2502\u00df", nullptr, "\x80\xb3\xe1", FALSE},
        {"outside 437", 437, WC_NO_BEST_FIT_CHARS, u"\u20ac", nullptr, "?", TRUE},
    };
    for (const auto& c : cases) {
        char buf[16];
        // The value 2 is neither TRUE nor FALSE, so the check below also fails if the call never
        // writes the flag.
        BOOL used = 2;
        const int n =
            WideCharToMultiByte(c.code_page, c.flags, c.in.data(), static_cast<int>(c.in.size()),
                                buf, 16, c.default_char, &used);
        EXPECT_EQ(std::string(buf, n > 0 ? n : 0), c.out) << c.what;
        EXPECT_EQ(used, c.used_default) << c.what;
    }
}

TEST(WideCharToMultiByte, Utf8) {
    struct {
        const char* what;
        DWORD flags;
        std::u16string in;
        std::string out;
        DWORD error;
    } cases[] = {
        {"bmp", 0, u"a\u00e9\u20ac", "a\xc3\xa9\xe2\x82\xac", 0},
        {"surrogate pair", WC_ERR_INVALID_CHARS, u"\U0001F600", "\xf0\x9f\x98\x80", 0},
        {"lone surrogate replaced", 0, std::u16string(1, char16_t(0xD800)), "\xef\xbf\xbd", 0},
        {"lone surrogate refused", WC_ERR_INVALID_CHARS, std::u16string(1, char16_t(0xDC00)), "",
         ERROR_NO_UNICODE_TRANSLATION},
        {"no best fit flag", WC_NO_BEST_FIT_CHARS, u"a", "", ERROR_INVALID_FLAGS},
    };
    for (const auto& c : cases) {
        char buf[16];
        SetLastError(0);
        const int n = WideCharToMultiByte(CP_UTF8, c.flags, c.in.data(),
                                          static_cast<int>(c.in.size()), buf, 16, nullptr, nullptr);
        EXPECT_EQ(std::string(buf, n > 0 ? n : 0), c.out) << c.what;
        if (c.error) {
            EXPECT_EQ(n, 0) << c.what;
            EXPECT_EQ(GetLastError(), c.error) << c.what;
        }
    }
}

// The two default-character arguments are refused separately, each with the other one null. The
// last call covers the opposite limit: WC_ERR_INVALID_CHARS is not accepted for the ANSI code
// page, and the error is about flags, not parameters.
TEST(WideCharToMultiByte, DefaultCharArgumentsMustBeNullForUtf8) {
    char buf[8];
    BOOL used = FALSE;
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", -1, buf, 8, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", -1, buf, 8, "?", nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, u"a", -1, buf, 8, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

TEST(WideCharToMultiByte, SizeQueryTerminatorAndShortBuffer) {
    // U+20AC takes three bytes in UTF-8, and the terminator makes four. In the ANSI query below,
    // one character becomes one byte, so the answer is 2.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20ac", -1, nullptr, 0, nullptr, nullptr), 4);
    BOOL used = TRUE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u0100", -1, nullptr, 0, nullptr, &used), 2);
    EXPECT_EQ(used, TRUE);

    char verb[20];
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"status", -1, verb, 20, nullptr, nullptr), 7);
    EXPECT_STREQ(verb, "status");

    // The conversion does not truncate: a word longer than the buffer fails as a whole, so
    // a caller that wants the first 20 bytes passes that many characters.
    const WCHAR* long_verb = u"installinstallinstall!";
    SetLastError(0);
    // The word has 22 characters and needs 23 bytes with its terminator, against the 20 available.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, long_verb, -1, verb, 20, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // With an explicit length of 20 the output fills the buffer and has no terminator, so the
    // check below must give the length when it reads verb.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, long_verb, 20, verb, 20, nullptr, nullptr), 20);
    EXPECT_EQ(std::string(verb, 20), "installinstallinstal");
}

// Goes through all 256 byte values in both directions, which shows that no two bytes share a
// character in either code page.
TEST(CodePages, EveryAnsiAndOemByteRoundTrips) {
    for (UINT cp : {UINT(CP_ACP), UINT(CP_OEMCP)}) {
        char bytes[256];
        for (int i = 0; i < 256; ++i)
            bytes[i] = static_cast<char>(i);
        WCHAR wide[256];
        // An assertion that ends the test, since the way back reads all 256 wide characters and
        // would work on unset data if this call failed.
        ASSERT_EQ(MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes, 256, wide, 256), 256);
        char back[256];
        // Starts as TRUE so that the FALSE expected below has to be written by the call.
        BOOL used = TRUE;
        ASSERT_EQ(
            WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide, 256, back, 256, nullptr, &used),
            256);
        // Compared as memory because the data includes a zero byte, where a string comparison
        // would stop.
        EXPECT_EQ(std::memcmp(bytes, back, 256), 0) << cp;
        EXPECT_EQ(used, FALSE) << cp;
    }
    // The rows above that use CP_ACP and CP_OEMCP hold only for these two code pages, so a
    // different default would break them too.
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_EQ(GetOEMCP(), 437u);
}

// ---- Bounded copies -----------------------------------------------------------------------

enum class Copy { cpy, ncpy, cat };

// One row serves both character widths. The size is what the function is told, while the real
// buffer in check_bounded has 16 characters; count reaches only the ncpy functions.
struct BoundedCase {
    const char* what;
    Copy op;
    const char* initial; // destination content before the call
    size_t size;
    const char* src;
    size_t count;
    errno_t result;
    const char* expected; // destination content after the call
};

// Fills the count column for copies and appends, where run_copy does not pass it on.
constexpr size_t kNoCount = 0;

// A text needs its length plus one: "COM3" fits a size of 5, while 4 gives ERANGE and an emptied
// destination. A count equal to the size fails for the same reason, but one less works. _TRUNCATE
// returns STRUNCATE only if something was cut, so "Howdy." in 7 places gives 0. With a size of 0
// the function may write nothing, and "old" stays.
const BoundedCase kBounded[] = {
    {"copy fits", Copy::cpy, "", 10, "COM3", kNoCount, 0, "COM3"},
    {"copy fills exactly", Copy::cpy, "", 5, "COM3", kNoCount, 0, "COM3"},
    {"copy too long", Copy::cpy, "old", 4, "COM3", kNoCount, ERANGE, ""},
    {"copy from NULL", Copy::cpy, "old", 4, nullptr, kNoCount, EINVAL, ""},
    {"copy into size 0", Copy::cpy, "old", 0, "COM3", kNoCount, EINVAL, "old"},
    {"ncopy part", Copy::ncpy, "", 10, "howdy", 4, 0, "howd"},
    {"ncopy count beyond source", Copy::ncpy, "", 10, "howdy", 6, 0, "howdy"},
    {"ncopy leaves no room", Copy::ncpy, "old", 5, "a long string", 5, ERANGE, ""},
    {"ncopy size minus one", Copy::ncpy, "", 5, "a long string", 4, 0, "a lo"},
    {"ncopy truncates", Copy::ncpy, "", 10, "How do you do?", _TRUNCATE, STRUNCATE, "How do yo"},
    {"ncopy truncate not needed", Copy::ncpy, "", 10, "Howdy.", _TRUNCATE, 0, "Howdy."},
    {"ncopy truncate exact fit", Copy::ncpy, "", 7, "Howdy.", _TRUNCATE, 0, "Howdy."},
    {"ncopy from NULL", Copy::ncpy, "old", 10, nullptr, 3, EINVAL, ""},
    {"ncopy into size 0", Copy::ncpy, "old", 0, "a", _TRUNCATE, EINVAL, "old"},
    {"append fits", Copy::cat, "COM", 5, "3", kNoCount, 0, "COM3"},
    {"append too long", Copy::cat, "COM", 4, "3", kNoCount, ERANGE, ""},
    {"append to unterminated", Copy::cat, "COM3", 3, "x", kNoCount, EINVAL, ""},
    {"append NULL", Copy::cat, "COM", 8, nullptr, kNoCount, EINVAL, ""},
};

// Goes through unsigned char so that a byte such as E9 becomes 0x00E9; a signed char would be
// sign-extended to 0xFFE9. The pointer must not be null, and callers check that first.
template <typename C> std::basic_string<C> widen(const char* s) {
    std::basic_string<C> out;
    for (; *s; ++s)
        out.push_back(static_cast<C>(static_cast<unsigned char>(*s)));
    return out;
}

// The overloads differ in buffer type alone, so check_bounded can call run_copy without knowing
// its width. Any operation other than cpy and ncpy is an append.
errno_t run_copy(Copy op, char* d, size_t n, const char* s, size_t count) {
    switch (op) {
    case Copy::cpy:
        return strcpy_s(d, n, s);
    case Copy::ncpy:
        return strncpy_s(d, n, s, count);
    default:
        return strcat_s(d, n, s);
    }
}

errno_t run_copy(Copy op, WCHAR* d, size_t n, const WCHAR* s, size_t count) {
    switch (op) {
    case Copy::cpy:
        return wcscpy_s(d, n, s);
    case Copy::ncpy:
        return wcsncpy_s(d, n, s, count);
    default:
        return wcscat_s(d, n, s);
    }
}

// Prepares the destination by hand, makes one call, then compares the return value, the text and,
// for some rows, the character after the terminator.
template <typename C> void check_bounded() {
    for (const auto& c : kBounded) {
        C buf[16];
        std::fill(std::begin(buf), std::end(buf), C('#'));
        // Copied without its terminator, which is added in a separate step so that a destination
        // can also be left without one. In the row with "COM3" and a size of 3, the terminator
        // lies outside the part the function may read.
        const auto initial = widen<C>(c.initial);
        std::copy(initial.begin(), initial.end(), buf);
        // An unterminated destination is exactly `size` characters long.
        if (initial.size() < 16 && !(c.op == Copy::cat && initial.size() == c.size))
            buf[initial.size()] = 0;
        std::basic_string<C> src;
        if (c.src)
            src = widen<C>(c.src);
        // The null pointer is passed on as such. Using src.c_str() for it would test an empty
        // source, which is valid input, and not a missing one.
        EXPECT_EQ(run_copy(c.op, buf, c.size, c.src ? src.c_str() : nullptr, c.count), c.result)
            << c.what << " (" << sizeof(C) << "-byte characters)";
        const auto expected = widen<C>(c.expected);
        // Reads up to the first terminator, so a row that must empty the destination is compared
        // with "".
        EXPECT_EQ(std::basic_string<C>(buf), expected)
            << c.what << " (" << sizeof(C) << "-byte characters)";
        // Nothing is written past the terminator: no padding as strncpy does.
        if (expected.size() + 1 < 16 && c.size > expected.size() + 1 && initial.empty()) {
            // Limited to rows that start empty, because older content could lie behind the
            // terminator otherwise. For "howd" the terminator is at index 4 and buf[5] must still
            // be '#'.
            EXPECT_EQ(buf[expected.size() + 1], C('#')) << c.what;
        }
    }
}

TEST(BoundedCopies, NarrowFollowDocumentedResults) {
    check_bounded<char>();
}
TEST(BoundedCopies, WideFollowDocumentedResults) {
    check_bounded<WCHAR>();
}

TEST(BoundedCopies, NullDestinationAndArrayOverloads) {
    // With no destination there is nothing to empty, so the return value is the whole result.
    EXPECT_EQ(strcpy_s(nullptr, 4, "a"), EINVAL);
    EXPECT_EQ(wcscat_s(nullptr, 4, u"a"), EINVAL);
    EXPECT_EQ(wcsncpy_s(nullptr, 4, u"a", _TRUNCATE), EINVAL);

    WCHAR port[5];
    EXPECT_EQ(wcscpy_s(port, u"COM3"), 0);
    // The array holds "COM3" exactly, and one more character would need a sixth place. The failed
    // append also loses the text that was there, not just the addition.
    EXPECT_EQ(wcscat_s(port, u"0"), ERANGE);
    EXPECT_EQ(port[0], 0);
    // Truncation is reported by STRUNCATE but still leaves a usable, terminated text: four
    // characters in five places.
    EXPECT_EQ(wcsncpy_s(port, u"COM123", _TRUNCATE), STRUNCATE);
    EXPECT_EQ(std::u16string(port), u"COM1");
    char name[4];
    EXPECT_EQ(strncpy_s(name, "LPT12", _TRUNCATE), STRUNCATE);
    EXPECT_STREQ(name, "LPT");
    // Counts elements, not bytes: sizeof would give 10 for five 16-bit characters.
    EXPECT_EQ(_countof(port), 5u);
}

TEST(BoundedCopies, UpperCaseInPlace) {
    WCHAR s[8] = u"com\u00e9";
    EXPECT_EQ(_wcsupr_s(s, 8), 0);
    // The C runtime's default locale knows only the ASCII letters.
    EXPECT_EQ(std::u16string(s), u"COM\u00e9");
    WCHAR unterminated[3] = {u'a', u'b', u'c'};
    // No terminator is found within the three characters given, so the call is refused and the
    // first character is cleared.
    EXPECT_EQ(_wcsupr_s(unterminated, 3), EINVAL);
    EXPECT_EQ(unterminated[0], 0);
}

// ---- Comparison, search, classic copies ---------------------------------------------------

int sign(int v) {
    // The comparison functions promise only the sign of their result, so it is reduced to -1, 0 or
    // 1: for 5 this is 1 - 0, for -5 it is 0 - 1.
    return (v > 0) - (v < 0);
}

TEST(StringCompare, CaseInsensitiveComparesLowerCase) {
    // A count of SIZE_MAX selects the functions without a count. The "COM31" rows show where a
    // count ends the comparison: the first four characters are equal, and the fifth, '1' against
    // '2', decides.
    struct {
        const char* a;
        const char* b;
        size_t count;
        int expected_sign;
    } cases[] = {
        {"COM3", "com3", SIZE_MAX, 0},
        {"a", "B", SIZE_MAX, -1},
        // Both sides are lowered first, so '_' (0x5F) sorts before the letters.
        {"_", "A", SIZE_MAX, -1},
        {"COM31", "com32", 4, 0},
        {"COM31", "com32", 5, -1},
        {"COM", "COM3", SIZE_MAX, -1},
    };
    for (const auto& c : cases) {
        // The wide copies are made from the same narrow row, so both families are held to the same
        // order.
        const auto wa = widen<WCHAR>(c.a), wb = widen<WCHAR>(c.b);
        if (c.count == SIZE_MAX) {
            EXPECT_EQ(sign(_stricmp(c.a, c.b)), c.expected_sign) << c.a << " " << c.b;
            EXPECT_EQ(sign(_wcsicmp(wa.c_str(), wb.c_str())), c.expected_sign) << c.a;
        } else {
            EXPECT_EQ(sign(_strnicmp(c.a, c.b, c.count)), c.expected_sign) << c.a << c.count;
            EXPECT_EQ(sign(_wcsnicmp(wa.c_str(), wb.c_str(), c.count)), c.expected_sign) << c.a;
        }
    }
    // Compared directly and not through sign: _NLSCMPERROR is a positive number, which sign would
    // make look like an ordinary "greater".
    EXPECT_EQ(_stricmp(nullptr, "a"), _NLSCMPERROR);
    EXPECT_EQ(_wcsicmp(u"a", nullptr), _NLSCMPERROR);
}

TEST(StringCompare, WideOrdinalFunctions) {
    EXPECT_EQ(wcslen(u"COM3"), 4u);
    EXPECT_EQ(sign(wcscmp(u"\u00e9", u"z")), 1); // code units compare unsigned
    EXPECT_EQ(sign(wcscmp(u"COM3", u"COM3")), 0);
    EXPECT_EQ(sign(wcsncmp(u"COM3", u"COM4", 3)), 0);
    EXPECT_EQ(sign(wcsncmp(u"COM3", u"COM4", 4)), -1);

    const WCHAR* path = u"C:\\Program Files (x86)\\KARVO\\pcie_io_card_log.txt";
    // The last backslash plus one is the start of the file name. wcsrchr returns null if the
    // character is absent, so this arithmetic needs a path that contains one.
    EXPECT_EQ(std::u16string(wcsrchr(path, u'\\') + 1), u"pcie_io_card_log.txt");
    EXPECT_EQ(wcschr(path, u'\\'), path + 2);
    // The terminator counts as part of the string, so searching for it gives the end and not null.
    EXPECT_EQ(wcschr(path, u'\0'), path + wcslen(path));
    EXPECT_EQ(wcschr(path, u'#'), nullptr);
    // The offset is 3 for the drive and its backslash, 19 for the folder name and 1 for the next
    // backslash, 23 in all.
    EXPECT_EQ(wcsstr(path, u"KARVO"), path + 23);
    EXPECT_EQ(wcsstr(path, u"karvo"), nullptr);
    EXPECT_EQ(wcsstr(path, u""), path);

    WCHAR buf[8];
    std::fill(std::begin(buf), std::end(buf), u'#');
    wcsncpy(buf, u"COM", 6); // pads with terminators up to the count
    // Three letters and three zeros make up the count of 6, and the '#' at index 6 shows that the
    // padding ends there.
    EXPECT_EQ(std::u16string(buf, 7), std::u16string(u"COM\0\0\0#", 7));
    wcsncpy(buf, u"LPT12", 3); // and does not terminate when the count runs out
    // The zero at index 3 is left over from the padding of the call before; this call wrote three
    // letters only.
    EXPECT_EQ(std::u16string(buf, 4), std::u16string(u"LPT\0", 4));
    wcscpy(buf, u"COM");
    // The count limits what is appended, not the total, and a terminator is added after it. The
    // buffer therefore needs room for the old text, two characters and the terminator.
    wcsncat(buf, u"345", 2);
    EXPECT_EQ(std::u16string(buf), u"COM34");
    wcscat(buf, u"!");
    EXPECT_EQ(std::u16string(buf), u"COM34!");
}

TEST(StringToNumber, ParsesWithWindowsLongLimits) {
    // The limits are those of a 32-bit long. A value beyond them is clamped and sets ERANGE, yet
    // its digits are all consumed, as the 20-digit row shows. Base 0 reads the prefix: "0x1F" is
    // 31 and "017" is octal 15. The smallest value is written as -2147483647L - 1 because
    // 2147483648 alone does not fit a 32-bit long.
    struct {
        const char* in;
        int base;
        long value;
        size_t consumed;
        int err;
    } signed_cases[] = {
        {"  -42xyz", 10, -42, 5, 0},
        {"+17", 10, 17, 3, 0},
        {"0x1F", 16, 31, 4, 0},
        {"0x1F", 0, 31, 4, 0},
        {"017", 0, 15, 3, 0},
        {"ff", 16, 255, 2, 0},
        {"2147483647", 10, 2147483647L, 10, 0},
        {"2147483648", 10, 2147483647L, 10, ERANGE},
        {"-2147483648", 10, -2147483647L - 1, 11, 0},
        {"-2147483649", 10, -2147483647L - 1, 11, ERANGE},
        {"99999999999999999999", 10, 2147483647L, 20, ERANGE},
        {"abc", 10, 0, 0, 0},
        {"", 10, 0, 0, 0},
    };
    for (const auto& c : signed_cases) {
        const auto w = widen<WCHAR>(c.in);
        WCHAR* end = nullptr;
        errno = 0;
        EXPECT_EQ(wcstol(w.c_str(), &end, c.base), c.value) << c.in;
        // Blanks and sign are included: "  -42xyz" consumes 2 + 1 + 2 = 5. Without any digit the
        // end pointer stays at the start, which tells "abc" from a real zero.
        EXPECT_EQ(static_cast<size_t>(end - w.c_str()), c.consumed) << c.in;
        EXPECT_EQ(errno, c.err) << c.in;
    }
    // A minus sign is accepted for unsigned numbers: "-1" wraps to 0xFFFFFFFF without an error,
    // whereas 4294967296 gives the same value with ERANGE.
    struct {
        const char* in;
        unsigned long value;
        int err;
    } unsigned_cases[] = {
        {"4294967295", 0xFFFFFFFFul, 0},
        {"4294967296", 0xFFFFFFFFul, ERANGE},
        {"-1", 0xFFFFFFFFul, 0},
        {"0x10", 16, 0},
    };
    for (const auto& c : unsigned_cases) {
        const auto w = widen<WCHAR>(c.in);
        errno = 0;
        EXPECT_EQ(wcstoul(w.c_str(), nullptr, 0), c.value) << c.in;
        EXPECT_EQ(errno, c.err) << c.in;
    }
    const WCHAR* name = u"COM12";
    // Skips the three letters, since parsing has to start at a digit, a sign or a blank; text that
    // starts with a letter gives 0, as the next check shows.
    EXPECT_EQ(_wtoi(name + 3), 12);
    EXPECT_EQ(_wtoi(u"x"), 0);
    EXPECT_EQ(_wtol(u" -7"), -7);
    errno = 0;
    EXPECT_EQ(_wtoi(u"3000000000"), INT_MAX);
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    // The return value is the same 0 as for text without digits; here errno marks the null
    // pointer.
    EXPECT_EQ(_wtoi(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
}

// ---- lstr*W and CharUpperW ----------------------------------------------------------------

TEST(LstrFunctions, CopyTruncatesAndNullIsTolerated) {
    WCHAR buf[8];
    // The count of 5 includes the terminator, so four characters are copied and the result is
    // always terminated, unlike with wcsncpy.
    EXPECT_EQ(lstrcpynW(buf, u"COM12345", 5), buf);
    EXPECT_EQ(std::u16string(buf), u"COM1");
    EXPECT_EQ(lstrlenW(buf), 4);
    // Null counts as an empty string here, and copying to a null destination below returns null
    // instead of failing hard.
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrcatW(buf, u"2"), buf);
    EXPECT_EQ(std::u16string(buf), u"COM12");
    EXPECT_EQ(lstrcpyW(buf, u"LPT1"), buf);
    EXPECT_EQ(std::u16string(buf), u"LPT1");
    EXPECT_EQ(lstrcpyW(nullptr, u"x"), nullptr);
}

TEST(LstrFunctions, CompareAsTheLocaleSorts) {
    // Case decides only between otherwise equal texts, with lower case first, so "a" comes before
    // "B" although its code is higher. Digits are compared one by one and not as numbers, which
    // puts "COM10" before "COM9".
    struct {
        const WCHAR* a;
        const WCHAR* b;
        int cmp;
        int cmpi;
    } cases[] = {
        {u"COM3", u"com3", 1, 0}, // same letters: lower case first
        {u"a", u"B", -1, -1},     // alphabetical, unlike the code units
        {u"a", u"A", -1, 0},           {u"COM10", u"COM9", -1, -1}, {u"COM", u"COM3", -1, -1},
        {u"\u00e9", u"\u00c9", -1, 0}, {u"a", u"a", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(lstrcmpW(c.a, c.b)), c.cmp);
        // Swapping the arguments must turn the sign round, so each row also checks the opposite
        // order.
        EXPECT_EQ(sign(lstrcmpW(c.b, c.a)), -c.cmp);
        EXPECT_EQ(sign(lstrcmpiW(c.a, c.b)), c.cmpi);
    }
}

TEST(LstrFunctions, CharUpperConvertsStringOrCharacter) {
    WCHAR s[] = u"com3 \u00e9";
    // Converts in place and returns its argument, so it needs a writable array and not a pointer
    // to a literal. Unlike _wcsupr_s above, it also raises the accented letter.
    EXPECT_EQ(CharUpperW(s), s);
    EXPECT_EQ(std::u16string(s), u"COM3 \u00c9");
    // A pointer value that fits in 16 bits is taken as a character, not an address. The result
    // comes back the same way, as a number in a pointer that must not be dereferenced.
    LPWSTR one = CharUpperW(reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(u'a')));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one), static_cast<uintptr_t>(u'A'));
}

} // namespace
