// MultiByteToWideChar and WideCharToMultiByte for the code pages the system meets: the
// ANSI code page 1252, the OEM code page 437 and UTF-8. The ANSI code page is 1252, as on
// the Western Windows installations the card software ships to; with UTF-8 here, narrow
// strings would differ byte for byte from what the same code produces on those machines.
// There are no best-fit mappings: a character outside the code page always becomes the
// default character, as WC_NO_BEST_FIT_CHARS asks.
#include "platform/src/strings/codepages.h"

#include "platform/decl/core.h"
#include "platform/decl/strings.h"
#include "platform/decl/winerror.h"
#include "platform/src/core/utf.h"

#include <array>
#include <cstring>
#include <string>

namespace winsim {
namespace {

// Converts text between UTF-16 and the code pages 1252, 437 and UTF-8, and reports the ANSI and
// OEM code page numbers. Both API conversions take the same path: resolve picks the page, then the
// arguments, flags and buffer overlap are checked, the whole result is built in a temporary
// string, and deliver copies it out or reports its size. Failures go through fail, which sets the
// last error and returns 0. ansi_to_wide and wide_to_ansi skip all of that and use the 1252 table
// directly. The tables are constants, so the conversions share no changing state.
constexpr UINT kAnsiCodePage = 1252;
constexpr UINT kOemCodePage = 437;

// Characters of the bytes 0x80 to 0xFF; the lower half is ASCII in both code pages.
// In 1252 the five bytes without a character of their own map to the C1 controls, so
// that every byte converts and converts back.
constexpr std::array<char16_t, 128> kUpper1252 = [] {
    std::array<char16_t, 128> t{};
    // Entry i is the character of byte 0x80 + i, so the order of this list is the mapping itself.
    constexpr char16_t c1[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    for (int i = 0; i < 32; ++i)
        t[i] = c1[i];
    // From 0xA0 up, 1252 agrees with Unicode: i = 32 gives 0xA0 and i = 127 gives 0xFF.
    for (int i = 32; i < 128; ++i)
        t[i] = static_cast<char16_t>(0x80 + i);
    return t;
}();

// Indexed by byte - 0x80 like the 1252 table, so an entry may not be moved or left out.
constexpr std::array<char16_t, 128> kUpper437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Holds only a reference to its table, so the table has to outlive it; the two instances below
// refer to constants of static storage.
struct SingleByteCodePage {
    const std::array<char16_t, 128>& upper;

    char16_t to_wide(unsigned char b) const { return b < 0x80 ? b : upper[b - 0x80]; }
    // The byte of a character, or -1 when the code page has none.
    int to_byte(char16_t c) const {
        if (c < 0x80)
            return c;
        // The upper half is searched in turn, because its characters are not in order. The result
        // is 0x80 to 0xFF, which leaves -1 free to mean that there is no such byte. In 1252,
        // U+20AC gives 0x80, while U+0080 gives -1.
        for (int i = 0; i < 128; ++i)
            if (upper[i] == c)
                return 0x80 + i;
        return -1;
    }
};

constexpr SingleByteCodePage kCp1252{kUpper1252};
constexpr SingleByteCodePage kCp437{kUpper437};

enum class Page { utf8, single_byte, unknown };

// Turns the symbolic code pages into real numbers first, so that CP_ACP and 1252 end in the same
// case. *sbcs is set only when the result is single_byte; callers may not use it otherwise.
Page resolve(UINT code_page, const SingleByteCodePage** sbcs) {
    if (code_page == CP_ACP || code_page == CP_THREAD_ACP)
        code_page = kAnsiCodePage;
    else if (code_page == CP_OEMCP)
        code_page = kOemCodePage;
    // The labels repeat the values of the two constants above. If a constant changes, a matching
    // case is needed, or the symbolic code pages resolve to unknown.
    switch (code_page) {
    case CP_UTF8:
        return Page::utf8;
    case 1252:
        *sbcs = &kCp1252;
        return Page::single_byte;
    case 437:
        *sbcs = &kCp437;
        return Page::single_byte;
    default:
        return Page::unknown;
    }
}

int fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// Treats both buffers as half-open byte ranges, so buffers that merely touch do not overlap. The
// addresses are compared as integers because ordering pointers into different objects is
// unspecified.
bool overlaps(const void* a, size_t a_bytes, const void* b, size_t b_bytes) {
    auto pa = reinterpret_cast<uintptr_t>(a);
    auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + b_bytes && pb < pa + a_bytes;
}

// Capacity 0 is a size query: the needed count is returned and dest is not touched. A result that
// does not fit is not written in part either; the call fails before the copy. Counts are in
// elements of Out, not bytes, and include a terminator only if the input carried one.
template <typename Out> int deliver(const Out& out, typename Out::value_type* dest, int capacity) {
    // The API counts in int. A UTF-8 result can have up to three bytes per UTF-16 unit, so even an
    // input whose length fits an int can exceed the range.
    if (out.size() > static_cast<size_t>(INT32_MAX))
        return fail(ERROR_INVALID_PARAMETER);
    const int n = static_cast<int>(out.size());
    if (capacity == 0)
        return n;
    if (n > capacity)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(dest, out.data(), out.size() * sizeof(typename Out::value_type));
    return n;
}

} // namespace

std::u16string ansi_to_wide(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (char c : s)
        out.push_back(kCp1252.to_wide(static_cast<unsigned char>(c)));
    return out;
}

// The result has exactly as many bytes as s has units, so a surrogate pair becomes two question
// marks.
std::string wide_to_ansi(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char16_t c : s) {
        int b = kCp1252.to_byte(c);
        out.push_back(b < 0 ? '?' : static_cast<char>(b));
    }
    return out;
}

} // namespace winsim

UINT WINAPI GetACP(void) {
    return winsim::kAnsiCodePage;
}
UINT WINAPI GetOEMCP(void) {
    return winsim::kOemCodePage;
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
    using namespace winsim;
    const SingleByteCodePage* sbcs = nullptr;
    const Page page = resolve(CodePage, &sbcs);
    // -1 is the only negative input length allowed, and an input length of 0 is an error rather
    // than an empty result. The output pointer may be null only in a size query.
    if (page == Page::unknown || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 ||
        cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr))
        return fail(ERROR_INVALID_PARAMETER);
    if (page == Page::utf8) {
        if (dwFlags & ~DWORD(MB_ERR_INVALID_CHARS))
            return fail(ERROR_INVALID_FLAGS);
    } else {
        // MB_ERR_INVALID_CHARS is accepted here but changes nothing, as each byte has a character
        // in both tables. Asking for precomposed and composite output together is contradictory
        // and counts as invalid flags.
        if (dwFlags &
                ~DWORD(MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS) ||
            (dwFlags & (MB_PRECOMPOSED | MB_COMPOSITE)) == (MB_PRECOMPOSED | MB_COMPOSITE))
            return fail(ERROR_INVALID_FLAGS);
        // Decomposed output and the glyphs of the control codes are not provided here.
        if (dwFlags & (MB_COMPOSITE | MB_USEGLYPHCHARS))
            return fail(ERROR_CALL_NOT_IMPLEMENTED);
    }
    // With -1 the terminator is part of the input and so of the result: "abc" converts to 4 units.
    // With an explicit length nothing is added, and zeros inside the input are converted like
    // other bytes.
    const size_t in_len =
        cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    // The whole capacity offered counts, not just the part the result would fill. A size query has
    // no output buffer to compare.
    if (cchWideChar > 0 && overlaps(lpMultiByteStr, in_len, lpWideCharStr,
                                    static_cast<size_t>(cchWideChar) * sizeof(WCHAR)))
        return fail(ERROR_INVALID_PARAMETER);
    const std::string_view in(lpMultiByteStr, in_len);

    std::u16string out;
    if (page == Page::utf8) {
        out = utf8_to_utf16(in);
        // Only well-formed input survives the round trip unchanged.
        if ((dwFlags & MB_ERR_INVALID_CHARS) && utf16_to_utf8(out) != in)
            return fail(ERROR_NO_UNICODE_TRANSLATION);
    } else {
        out.reserve(in.size());
        for (char c : in)
            out.push_back(sbcs->to_wide(static_cast<unsigned char>(c)));
    }
    return deliver(out, lpWideCharStr, cchWideChar);
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
    using namespace winsim;
    const SingleByteCodePage* sbcs = nullptr;
    const Page page = resolve(CodePage, &sbcs);
    if (page == Page::unknown || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 ||
        cbMultiByte < 0 || (cbMultiByte > 0 && !lpMultiByteStr))
        return fail(ERROR_INVALID_PARAMETER);
    if (page == Page::utf8) {
        if (dwFlags & ~DWORD(WC_ERR_INVALID_CHARS))
            return fail(ERROR_INVALID_FLAGS);
        // Both arguments concern characters that a code page lacks, so for UTF-8 even passing them
        // is an error.
        if (lpDefaultChar || lpUsedDefaultChar)
            return fail(ERROR_INVALID_PARAMETER);
    } else {
        if (dwFlags & ~DWORD(WC_NO_BEST_FIT_CHARS | WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS |
                             WC_DEFAULTCHAR))
            return fail(ERROR_INVALID_FLAGS);
        // Composite checking is not provided here.
        if (dwFlags & (WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR))
            return fail(ERROR_CALL_NOT_IMPLEMENTED);
    }
    size_t in_len = static_cast<size_t>(cchWideChar);
    if (cchWideChar == -1) {
        in_len = 0;
        while (lpWideCharStr[in_len])
            ++in_len;
        // Counts the terminator too, so the output will be terminated.
        ++in_len;
    }
    if (cbMultiByte > 0 && overlaps(lpWideCharStr, in_len * sizeof(WCHAR), lpMultiByteStr,
                                    static_cast<size_t>(cbMultiByte)))
        return fail(ERROR_INVALID_PARAMETER);
    const std::u16string_view in(lpWideCharStr, in_len);

    std::string out;
    bool used_default = false;
    if (page == Page::utf8) {
        out = utf16_to_utf8(in);
        if ((dwFlags & WC_ERR_INVALID_CHARS) && utf8_to_utf16(out) != in)
            return fail(ERROR_NO_UNICODE_TRANSLATION);
    } else {
        // Only the first byte of the caller's default string is used.
        const char default_char = lpDefaultChar ? lpDefaultChar[0] : '?';
        out.reserve(in.size());
        for (char16_t c : in) {
            int b = sbcs->to_byte(c);
            if (b < 0) {
                used_default = true;
                out.push_back(default_char);
            } else {
                out.push_back(static_cast<char>(b));
            }
        }
    }
    // Set before deliver, so the caller learns of replacements from a size query or a call whose
    // buffer is too small as well.
    if (lpUsedDefaultChar)
        *lpUsedDefaultChar = used_default ? TRUE : FALSE;
    return deliver(out, lpMultiByteStr, cbMultiByte);
}
