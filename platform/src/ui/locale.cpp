// Locale facts of the user locale of the machine root, and the common controls' start-up.
#include "platform/src/ui/headless.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Answers locale queries from a fixed table, adjusted by the user's registry settings. user_lcid
// picks the current locale from the registry, facts_of finds its row, and GetLocaleInfoW turns one
// field of that row into text. For the three separators a registry value can then replace the
// table's text. Nothing is cached, so a changed setting shows on the next call.
// InitCommonControlsEx stands apart and merely validates its argument.
struct LocaleFacts {
    LCID lcid;
    const char16_t* name;
    const char16_t* english_language;
    const char16_t* decimal;
    const char16_t* thousand;
    const char16_t* list;
    UINT ansi_code_page;
};

// The locales whose facts are kept.
const LocaleFacts kLocales[] = {
    {0x0409, u"en-US", u"English", u".", u",", u",", 1252},
    {0x0809, u"en-GB", u"English", u".", u",", u",", 1252},
    {0x0407, u"de-DE", u"German", u",", u".", u";", 1252},
    {0x0807, u"de-CH", u"German", u".", u"\u2019", u";", 1252},
    {0x040C, u"fr-FR", u"French", u",", u"\u202f", u";", 1252},
    {0x041D, u"sv-SE", u"Swedish", u",", u"\u00a0", u";", 1252},
    {0x0411, u"ja-JP", u"Japanese", u".", u",", u",", 932},
};

// Compares the low 16 bits, the language part of an LCID, so sort-order bits are ignored:
// 0x00010407 finds the 0x0407 row. An unlisted language gives nullptr, which callers must test.
const LocaleFacts* facts_of(LCID lcid) {
    for (const LocaleFacts& f : kLocales)
        if (f.lcid == (lcid & 0xFFFF))
            return &f;
    return nullptr;
}

bool read_international(const char16_t* name, std::u16string& value) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Control Panel\\International", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return false;
    WCHAR buffer[86];
    // One WCHAR is held back from the size offered, because registry strings may come without a
    // terminator. At most 170 of the 172 bytes are filled, so the terminator written below lands
    // at index 85 at the latest.
    DWORD type = 0, size = sizeof(buffer) - sizeof(WCHAR);
    LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ)
        return false;
    buffer[size / sizeof(WCHAR)] = 0;
    value = buffer;
    return true;
}

// The registry text is read as hexadecimal, so "00000407" gives 0x0407. Empty text, trailing
// characters or a locale outside the table fall back to 0x0409, so the result has a row in
// kLocales.
LCID user_lcid() {
    std::u16string text;
    if (read_international(u"Locale", text) && !text.empty()) {
        std::string digits(text.begin(), text.end());
        char* end = nullptr;
        unsigned long v = std::strtoul(digits.c_str(), &end, 16);
        if (end && *end == 0 && facts_of(LCID(v)))
            return LCID(v);
    }
    return 0x0409;
}

} // namespace

LCID WINAPI GetUserDefaultLCID(void) {
    return user_lcid();
}

int WINAPI GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData) {
    if (cchData < 0 || (cchData > 0 && !lpLCData)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool user = Locale == LOCALE_USER_DEFAULT;
    LCID lcid = user ? user_lcid() : Locale == LOCALE_SYSTEM_DEFAULT ? 0x0409 : Locale;
    const LocaleFacts* f = facts_of(lcid);
    if (!f) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Registry overrides count for LOCALE_USER_DEFAULT alone. Naming the same locale by its
    // explicit LCID gives the table's values.
    bool overrides = user && !(LCType & LOCALE_NOUSEROVERRIDE);
    LCTYPE type = LCType & ~LCTYPE(LOCALE_NOUSEROVERRIDE);
    std::u16string value;
    const char16_t* override_name = nullptr;
    switch (type) {
    case LOCALE_SDECIMAL:
        value = f->decimal;
        override_name = u"sDecimal";
        break;
    case LOCALE_STHOUSAND:
        value = f->thousand;
        override_name = u"sThousand";
        break;
    case LOCALE_SLIST:
        value = f->list;
        override_name = u"sList";
        break;
    case LOCALE_SNAME:
        value = f->name;
        break;
    case LOCALE_SENGLANGUAGE:
        value = f->english_language;
        break;
    // Four hex digits, highest first, with leading zeros kept: 0x0407 becomes "0407".
    case LOCALE_ILANGUAGE: {
        static const char16_t hex[] = u"0123456789abcdef";
        for (int shift = 12; shift >= 0; shift -= 4)
            value.push_back(hex[(f->lcid >> shift) & 0xF]);
        break;
    }
    case LOCALE_IDEFAULTANSICODEPAGE: {
        std::string digits = std::to_string(f->ansi_code_page);
        value.assign(digits.begin(), digits.end());
        break;
    }
    default:
        SetLastError(type & LOCALE_RETURN_NUMBER ? ERROR_CALL_NOT_IMPLEMENTED
                                                 : ERROR_INVALID_FLAGS);
        return 0;
    }
    if (overrides && override_name) {
        std::u16string custom;
        if (read_international(override_name, custom))
            value = custom;
    }
    // The count includes the terminator, so "," needs 2. A zero cchData asks for this size and
    // writes nothing.
    int needed = int(value.size()) + 1;
    if (cchData == 0)
        return needed;
    if (cchData < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpLCData, value.c_str(), size_t(needed) * sizeof(WCHAR));
    return needed;
}

BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
    // The controls are always there; the call checks its argument as Windows does.
    if (!picce || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
