// The C runtime's string functions for WCHAR strings, the bounded copies of the secure CRT
// and the lstr*W calls. The bounded copies return the documented error codes and clear the
// destination where Windows would call its invalid parameter handler; that handler ends the
// process on Windows by default, so the system never relies on the return.
#include "platform/decl/strings.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cwctype>
#include <type_traits>
#include <locale.h>

namespace {

// Implements the string functions for WCHAR and the matching secure and case-insensitive ones for
// char. Templates over the character type do the shared work, and the public functions at the end
// are mostly thin calls into them. Number parsing goes through parse_integer, whose callers apply
// their own range. Two notions of case exist side by side: compare folds ASCII letters only, while
// the lstrcmp family and CharUpperW map case through a UTF-8 locale created on first use.
template <typename C> size_t length(const C* s) {
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// Returns max when no terminator is found within max characters, and never reads beyond them.
// Callers take a result equal to the buffer size to mean there is no room for a terminator.
template <typename C> size_t bounded_length(const C* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n])
        ++n;
    return n;
}

// The C locale's folding, which is what the CRT's case-insensitive functions use.
template <typename C> unsigned fold(C c) {
    unsigned u = static_cast<std::make_unsigned_t<C>>(c);
    return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
}

// Returns -1, 0 or 1. Stops at the first difference, at a common terminator or after count
// characters; a count of SIZE_MAX means no limit in practice.
template <typename C> int compare(const C* a, const C* b, size_t count, bool ignore_case) {
    for (size_t i = 0; i < count; ++i) {
        // Compared as unsigned, so that a char of 0x80 or above sorts after ASCII even where char
        // is signed.
        unsigned x = static_cast<std::make_unsigned_t<C>>(a[i]);
        unsigned y = static_cast<std::make_unsigned_t<C>>(b[i]);
        if (ignore_case) {
            x = fold(a[i]);
            y = fold(b[i]);
        }
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            return 0;
    }
    return 0;
}

// A null argument gives _NLSCMPERROR and EINVAL instead of an order, so a caller that only tests
// the sign would misread it.
template <typename C> int compare_nocase_checked(const C* a, const C* b, size_t count) {
    if (!a || !b) {
        errno = EINVAL;
        return _NLSCMPERROR;
    }
    return compare(a, b, count, true);
}

template <typename C> errno_t copy_s(C* dest, size_t size, const C* src) {
    if (!dest || size == 0)
        return EINVAL;
    if (!src) {
        dest[0] = 0;
        return EINVAL;
    }
    // Looks at no more than size characters of src. With size 4, "abc" gives n = 3 and fits with
    // its terminator; "abcd" gives 4 and is refused.
    const size_t n = bounded_length(src, size);
    if (n >= size) {
        dest[0] = 0;
        return ERANGE;
    }
    for (size_t i = 0; i < n; ++i)
        dest[i] = src[i];
    dest[n] = 0;
    return 0;
}

// Copies at most count characters and always terminates on success. A source that is too long is
// an error that empties dest, unless count is _TRUNCATE, which keeps what fits and returns
// STRUNCATE: with size 4, "abcdef" becomes "abc".
template <typename C> errno_t ncopy_s(C* dest, size_t size, const C* src, size_t count) {
    if (!dest || size == 0)
        return EINVAL;
    if (!src) {
        dest[0] = 0;
        return EINVAL;
    }
    size_t n;
    errno_t result = 0;
    if (count == _TRUNCATE) {
        n = bounded_length(src, size);
        if (n >= size) {
            n = size - 1;
            result = STRUNCATE;
        }
    } else {
        // src needs no terminator if it holds at least count characters, since the search stops
        // there.
        n = bounded_length(src, count);
        if (n >= size) {
            dest[0] = 0;
            return ERANGE;
        }
    }
    for (size_t i = 0; i < n; ++i)
        dest[i] = src[i];
    dest[n] = 0;
    return result;
}

template <typename C> errno_t cat_s(C* dest, size_t size, const C* src) {
    if (!dest || size == 0)
        return EINVAL;
    if (!src) {
        dest[0] = 0;
        return EINVAL;
    }
    // dest must already hold a terminated string within size; otherwise there is no end to append
    // to.
    const size_t used = bounded_length(dest, size);
    if (used == size) {
        dest[0] = 0;
        return EINVAL;
    }
    // Only the room left is searched. With 3 characters used of size 6, a source of 2 fits with
    // the terminator, and one of 3 gives ERANGE.
    const size_t n = bounded_length(src, size - used);
    if (used + n >= size) {
        dest[0] = 0;
        return ERANGE;
    }
    for (size_t i = 0; i < n; ++i)
        dest[used + i] = src[i];
    dest[used + n] = 0;
    return 0;
}

int digit_value(char16_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // Above the highest base, 36, so that the terminator and other non-digits end the digit loop
    // in every base.
    return 99;
}

bool is_space(char16_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// strtol's parse with Windows' 32-bit long: the magnitude saturates at 2^32 + 1 so that
// the callers can tell every overflow apart.
struct Parsed {
    bool negative = false;
    uint64_t magnitude = 0;
    bool overflow = false;
    const WCHAR* end = nullptr;
};

// Leaves the range check to the callers. When no digit is found, end stays at the start of str,
// before any spaces or sign that were skipped.
Parsed parse_integer(const WCHAR* str, int base) {
    Parsed p;
    p.end = str;
    const WCHAR* s = str;
    while (is_space(*s))
        ++s;
    if (*s == '+' || *s == '-') {
        p.negative = *s == '-';
        ++s;
    }
    // The prefix counts only if a hex digit follows. "0x1F" gives 31, but "0xg" is read as the
    // number 0 with end at the x.
    if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
        digit_value(s[2]) < 16) {
        s += 2;
        base = 16;
    } else if (base == 0) {
        // The leading 0 is not skipped; it is a valid octal digit, so a lone "0" still counts as a
        // number.
        base = s[0] == '0' ? 8 : 10;
    }
    const WCHAR* digits = s;
    while (digit_value(*s) < base) {
        p.magnitude = p.magnitude * base + digit_value(*s);
        // Checked after each digit, so the 64-bit product cannot wrap. Parsing goes on after an
        // overflow to place end behind the last digit.
        if (p.magnitude > 0xFFFFFFFFull) {
            p.overflow = true;
            p.magnitude = 0x100000001ull;
        }
        ++s;
    }
    if (s != digits)
        p.end = s;
    return p;
}

// Sets errno only on failure, so a caller has to clear it beforehand to tell a clamped result from
// a real one. Text without digits returns 0 and leaves errno alone.
long to_long(const WCHAR* str, WCHAR** end, int base) {
    if (!str || base < 0 || base == 1 || base > 36) {
        if (end)
            *end = const_cast<WCHAR*>(str);
        errno = EINVAL;
        return 0;
    }
    Parsed p = parse_integer(str, base);
    if (end)
        *end = const_cast<WCHAR*>(p.end);
    // The negative range reaches one further: "-2147483648" is accepted, while "2147483648" gives
    // ERANGE and 2147483647.
    const uint64_t limit = p.negative ? 0x80000000ull : 0x7FFFFFFFull;
    if (p.overflow || p.magnitude > limit) {
        errno = ERANGE;
        return p.negative ? INT32_MIN : INT32_MAX;
    }
    return p.negative ? -static_cast<long>(p.magnitude) : static_cast<long>(p.magnitude);
}

// The user's locale for CharUpperW and the lstrcmp family: Unicode case mapping.
locale_t unicode_locale() {
    // Created once and kept for the life of the process. It is null if the system lacks the
    // locale, and the callers then fall back to ASCII rules.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

char16_t upper_unicode(char16_t c) {
    // A surrogate is half of a character and has no case of its own, so pairs pass through
    // unchanged.
    if (c >= 0xD800 && c <= 0xDFFF)
        return c;
    if (locale_t loc = unicode_locale()) {
        wint_t u = towupper_l(c, loc);
        // A mapping that would not fit one UTF-16 unit is dropped and the character kept.
        return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
    }
    return c >= 'a' && c <= 'z' ? static_cast<char16_t>(c - ('a' - 'A')) : c;
}

char16_t lower_unicode(char16_t c) {
    if (c >= 0xD800 && c <= 0xDFFF)
        return c;
    if (locale_t loc = unicode_locale()) {
        wint_t u = towlower_l(c, loc);
        return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
    }
    return c >= 'A' && c <= 'Z' ? static_cast<char16_t>(c + ('a' - 'A')) : c;
}

// Sort weight of a character as the user's locale orders them: punctuation and symbols
// before digits, digits before letters, letters alphabetically without regard to case.
uint32_t primary_weight(char16_t c) {
    const char16_t lower = lower_unicode(c);
    // Having a case mapping is enough to be a letter; the locale is asked only about characters
    // without one.
    bool letter = lower != c || upper_unicode(c) != c;
    if (!letter)
        if (locale_t loc = unicode_locale())
            letter = iswalpha_l(c, loc);
    // The class sits above the 16 bits of the character, so classes never mix: '-' gives 0x1002D,
    // '5' gives 0x20035, and both 'a' and 'A' give 0x30061.
    if (letter)
        return 0x30000u + lower;
    if (c >= '0' && c <= '9')
        return 0x20000u + c;
    return 0x10000u + c;
}

// Two passes: the first compares weights without case, and only if the strings tie does the second
// let case decide. So "a" sorts before "B", and "a" before "A" unless case is ignored. Null sorts
// before every string and equals null.
int locale_compare(LPCWSTR a, LPCWSTR b, bool ignore_case) {
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    size_t i = 0;
    for (;; ++i) {
        // A string that is a prefix of the other sorts first.
        if (!a[i] || !b[i]) {
            if (a[i] != b[i])
                return a[i] ? 1 : -1;
            break;
        }
        uint32_t x = primary_weight(a[i]), y = primary_weight(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (ignore_case)
        return 0;
    for (size_t j = 0; j < i; ++j) {
        if (a[j] == b[j])
            continue;
        // Same letter in another case: the lower-case one sorts first.
        const bool a_lower = lower_unicode(a[j]) == a[j];
        const bool b_lower = lower_unicode(b[j]) == b[j];
        if (a_lower != b_lower)
            return a_lower ? -1 : 1;
    }
    return 0;
}

} // namespace

size_t wcslen(const WCHAR* str) {
    return length(str);
}

WCHAR* wcscpy(WCHAR* dest, const WCHAR* src) {
    WCHAR* d = dest;
    while ((*d++ = *src++))
        ;
    return dest;
}

// Fills the rest of count with zeros, but writes no terminator when src has count characters or
// more.
WCHAR* wcsncpy(WCHAR* dest, const WCHAR* src, size_t count) {
    size_t i = 0;
    for (; i < count && src[i]; ++i)
        dest[i] = src[i];
    for (; i < count; ++i)
        dest[i] = 0;
    return dest;
}

WCHAR* wcscat(WCHAR* dest, const WCHAR* src) {
    wcscpy(dest + length(dest), src);
    return dest;
}

// Always adds a terminator after the copied characters, so dest needs room for its old text plus
// up to count + 1 units.
WCHAR* wcsncat(WCHAR* dest, const WCHAR* src, size_t count) {
    WCHAR* d = dest + length(dest);
    size_t i = 0;
    for (; i < count && src[i]; ++i)
        d[i] = src[i];
    d[i] = 0;
    return dest;
}

int wcscmp(const WCHAR* a, const WCHAR* b) {
    return compare(a, b, SIZE_MAX, false);
}
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count) {
    return compare(a, b, count, false);
}
int _wcsicmp(const WCHAR* a, const WCHAR* b) {
    return compare_nocase_checked(a, b, SIZE_MAX);
}
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count) {
    return compare_nocase_checked(a, b, count);
}

const WCHAR* wcschr(const WCHAR* str, WCHAR c) {
    for (;; ++str) {
        // Tested before the end of the string, so searching for 0 finds the terminator.
        if (*str == c)
            return str;
        if (!*str)
            return nullptr;
    }
}
WCHAR* wcschr(WCHAR* str, WCHAR c) {
    // The cast to const selects the other overload; without it this function would call itself.
    return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(str), c));
}

const WCHAR* wcsrchr(const WCHAR* str, WCHAR c) {
    const WCHAR* found = nullptr;
    for (;; ++str) {
        if (*str == c)
            found = str;
        if (!*str)
            return found;
    }
}
WCHAR* wcsrchr(WCHAR* str, WCHAR c) {
    return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(str), c));
}

const WCHAR* wcsstr(const WCHAR* str, const WCHAR* search) {
    const size_t n = length(search);
    // compare stops at the terminator of str, so a search text longer than the remainder does not
    // read past the end.
    for (; *str; ++str)
        if (compare(str, search, n, false) == 0)
            return str;
    // Reached with n == 0 only when str is empty too; an empty search otherwise matches at once in
    // the loop.
    return n == 0 ? str : nullptr;
}
WCHAR* wcsstr(WCHAR* str, const WCHAR* search) {
    return const_cast<WCHAR*>(wcsstr(static_cast<const WCHAR*>(str), search));
}

int _wtoi(const WCHAR* str) {
    return static_cast<int>(to_long(str, nullptr, 10));
}
long _wtol(const WCHAR* str) {
    return to_long(str, nullptr, 10);
}
long wcstol(const WCHAR* str, WCHAR** end, int base) {
    return to_long(str, end, base);
}

unsigned long wcstoul(const WCHAR* str, WCHAR** end, int base) {
    if (!str || base < 0 || base == 1 || base > 36) {
        if (end)
            *end = const_cast<WCHAR*>(str);
        errno = EINVAL;
        return 0;
    }
    Parsed p = parse_integer(str, base);
    if (end)
        *end = const_cast<WCHAR*>(p.end);
    if (p.overflow) {
        errno = ERANGE;
        return 0xFFFFFFFFul;
    }
    const uint32_t v = static_cast<uint32_t>(p.magnitude);
    // A minus sign negates within 32 bits, as strtoul does: "-1" gives 0xFFFFFFFF and is no error.
    return p.negative ? static_cast<uint32_t>(0u - v) : v;
}

errno_t wcscpy_s(WCHAR* dest, size_t size, const WCHAR* src) {
    return copy_s(dest, size, src);
}
errno_t wcsncpy_s(WCHAR* dest, size_t size, const WCHAR* src, size_t count) {
    return ncopy_s(dest, size, src, count);
}
errno_t wcscat_s(WCHAR* dest, size_t size, const WCHAR* src) {
    return cat_s(dest, size, src);
}

errno_t _wcsupr_s(WCHAR* str, size_t size) {
    if (!str || size == 0)
        return EINVAL;
    const size_t n = bounded_length(str, size);
    if (n == size) {
        str[0] = 0;
        return EINVAL;
    }
    // Changes ASCII letters only, unlike CharUpperW.
    for (size_t i = 0; i < n; ++i)
        if (str[i] >= 'a' && str[i] <= 'z')
            str[i] = static_cast<WCHAR>(str[i] - ('a' - 'A'));
    return 0;
}

int WINAPI lstrlenW(LPCWSTR str) {
    return str ? static_cast<int>(length(str)) : 0;
}

LPWSTR WINAPI lstrcpyW(LPWSTR dest, LPCWSTR src) {
    if (!dest || !src)
        return nullptr;
    return wcscpy(dest, src);
}

LPWSTR WINAPI lstrcpynW(LPWSTR dest, LPCWSTR src, int iMaxLength) {
    if (!dest || !src)
        return nullptr;
    // With no room even for a terminator, dest is returned unchanged.
    if (iMaxLength <= 0)
        return dest;
    int i = 0;
    // iMaxLength includes the terminator: 4 copies at most three characters. A longer source is
    // cut without an error.
    for (; i < iMaxLength - 1 && src[i]; ++i)
        dest[i] = src[i];
    dest[i] = 0;
    return dest;
}

LPWSTR WINAPI lstrcatW(LPWSTR dest, LPCWSTR src) {
    if (!dest || !src)
        return nullptr;
    return wcscat(dest, src);
}

int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) {
    return locale_compare(a, b, false);
}
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    return locale_compare(a, b, true);
}

LPWSTR WINAPI CharUpperW(LPWSTR str) {
    const auto bits = reinterpret_cast<uintptr_t>(str);
    // An argument whose bits above the low 16 are zero is a single character passed in place of a
    // pointer, and the result comes back the same way. This also catches null, which is returned
    // as null. Anything else is a string, converted in place.
    if ((bits >> 16) == 0)
        return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(upper_unicode(LOWORD(bits))));
    for (WCHAR* p = str; *p; ++p)
        *p = upper_unicode(*p);
    return str;
}

errno_t strcpy_s(char* dest, size_t size, const char* src) {
    return copy_s(dest, size, src);
}
errno_t strncpy_s(char* dest, size_t size, const char* src, size_t count) {
    return ncopy_s(dest, size, src, count);
}
errno_t strcat_s(char* dest, size_t size, const char* src) {
    return cat_s(dest, size, src);
}
int _stricmp(const char* a, const char* b) {
    return compare_nocase_checked(a, b, SIZE_MAX);
}
int _strnicmp(const char* a, const char* b, size_t count) {
    return compare_nocase_checked(a, b, count);
}
