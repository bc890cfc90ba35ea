// Declarations of the strings area (Linux): code page conversions, the C runtime's string
// functions for WCHAR strings (glibc has them only for its 32-bit wchar_t), the Microsoft
// string functions that glibc lacks, and the Microsoft printf family. Formats follow
// Microsoft's rules in every function declared here: in wide functions %s is a wide string
// and %S a narrow one, in narrow functions the other way round; %ws/%ls are always wide,
// %hs always narrow; 'l' is 32 bits (Windows long), I64/ll 64 bits, I pointer-sized.
// glibc's own printf, snprintf and friends are left as they are.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/decl/types.h"

typedef int errno_t;

// Truncation instead of failure in strncpy_s, wcsncpy_s, _snprintf_s and _snwprintf_s.
#define _TRUNCATE ((size_t)-1)
#define STRUNCATE 80
// What the case-insensitive comparisons return for a NULL argument.
#define _NLSCMPERROR 2147483647

template <typename T, size_t N> char (*winsim_countof_helper(T (&)[N]))[N];
#define _countof(a) (sizeof(*winsim_countof_helper(a)))

// ---- Code pages ---------------------------------------------------------------------------

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400

// The ANSI code page is 1252 and the OEM code page 437, as on a Western-European or US
// Windows installation.
UINT WINAPI GetACP(void);
UINT WINAPI GetOEMCP(void);

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);

// ---- C runtime: wide strings --------------------------------------------------------------

size_t wcslen(const WCHAR* str);
WCHAR* wcscpy(WCHAR* dest, const WCHAR* src);
WCHAR* wcsncpy(WCHAR* dest, const WCHAR* src, size_t count);
WCHAR* wcscat(WCHAR* dest, const WCHAR* src);
WCHAR* wcsncat(WCHAR* dest, const WCHAR* src, size_t count);
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count);
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count);
const WCHAR* wcschr(const WCHAR* str, WCHAR c);
WCHAR* wcschr(WCHAR* str, WCHAR c);
const WCHAR* wcsrchr(const WCHAR* str, WCHAR c);
WCHAR* wcsrchr(WCHAR* str, WCHAR c);
const WCHAR* wcsstr(const WCHAR* str, const WCHAR* search);
WCHAR* wcsstr(WCHAR* str, const WCHAR* search);
int _wtoi(const WCHAR* str);
long _wtol(const WCHAR* str);
long wcstol(const WCHAR* str, WCHAR** end, int base);
unsigned long wcstoul(const WCHAR* str, WCHAR** end, int base);

errno_t wcscpy_s(WCHAR* dest, size_t size, const WCHAR* src);
errno_t wcsncpy_s(WCHAR* dest, size_t size, const WCHAR* src, size_t count);
errno_t wcscat_s(WCHAR* dest, size_t size, const WCHAR* src);
errno_t _wcsupr_s(WCHAR* str, size_t size);
template <size_t N> errno_t wcscpy_s(WCHAR (&dest)[N], const WCHAR* src) {
    return wcscpy_s(dest, N, src);
}
template <size_t N> errno_t wcsncpy_s(WCHAR (&dest)[N], const WCHAR* src, size_t count) {
    return wcsncpy_s(dest, N, src, count);
}
template <size_t N> errno_t wcscat_s(WCHAR (&dest)[N], const WCHAR* src) {
    return wcscat_s(dest, N, src);
}
template <size_t N> errno_t _wcsupr_s(WCHAR (&str)[N]) {
    return _wcsupr_s(str, N);
}

// ---- Win32: wide strings ------------------------------------------------------------------

int WINAPI lstrlenW(LPCWSTR str);
LPWSTR WINAPI lstrcpyW(LPWSTR dest, LPCWSTR src);
LPWSTR WINAPI lstrcpynW(LPWSTR dest, LPCWSTR src, int iMaxLength);
LPWSTR WINAPI lstrcatW(LPWSTR dest, LPCWSTR src);
// Ordered as the user's locale sorts: case first ignored, then lower case before upper.
int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b);
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b);
// Upper-cases the string in place; a pointer whose high word is zero is one character.
LPWSTR WINAPI CharUpperW(LPWSTR str);

// ---- C runtime: narrow strings that glibc lacks -------------------------------------------

errno_t strcpy_s(char* dest, size_t size, const char* src);
errno_t strncpy_s(char* dest, size_t size, const char* src, size_t count);
errno_t strcat_s(char* dest, size_t size, const char* src);
int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, size_t count);
template <size_t N> errno_t strcpy_s(char (&dest)[N], const char* src) {
    return strcpy_s(dest, N, src);
}
template <size_t N> errno_t strncpy_s(char (&dest)[N], const char* src, size_t count) {
    return strncpy_s(dest, N, src, count);
}
template <size_t N> errno_t strcat_s(char (&dest)[N], const char* src) {
    return strcat_s(dest, N, src);
}

// ---- Microsoft printf family --------------------------------------------------------------
// Conversions: d i u x X o c C s S p %, flags - + space # 0, width and precision (also *),
// sizes h l w ll I I32 I64. Floating point, %n and the C99 sizes hh j z t are not provided
// by this stand-in: a format that uses them fails as an invalid parameter (-1, EINVAL).

int _snprintf(char* buffer, size_t count, const char* format, ...);
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
int sprintf_s(char* buffer, size_t size, const char* format, ...);
int vsprintf_s(char* buffer, size_t size, const char* format, va_list args);
int _snprintf_s(char* buffer, size_t size, size_t count, const char* format, ...);
int _vsnprintf_s(char* buffer, size_t size, size_t count, const char* format, va_list args);

int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
int swprintf_s(WCHAR* buffer, size_t size, const WCHAR* format, ...);
int vswprintf_s(WCHAR* buffer, size_t size, const WCHAR* format, va_list args);
int _snwprintf_s(WCHAR* buffer, size_t size, size_t count, const WCHAR* format, ...);
int _vsnwprintf_s(WCHAR* buffer, size_t size, size_t count, const WCHAR* format, va_list args);
// At most 1024 characters with the terminator; returns the characters stored.
int WINAPIV wsprintfW(LPWSTR buffer, LPCWSTR format, ...);
int WINAPI wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args);

// The ISO swprintf and vswprintf that mingw-w64 declares for C++ are its own C99 formatter:
// %s there is a narrow string and an overflow returns the full length, unlike every
// Microsoft function above. Code that must behave alike on both builds uses swprintf_s,
// _snwprintf_s or _snwprintf instead, so these are refused here at compile time.
int swprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) = delete;
int vswprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) = delete;

template <size_t N> int sprintf_s(char (&buffer)[N], const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsprintf_s(buffer, N, format, args);
    va_end(args);
    return n;
}
template <size_t N> int _snprintf_s(char (&buffer)[N], size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnprintf_s(buffer, N, count, format, args);
    va_end(args);
    return n;
}
template <size_t N> int swprintf_s(WCHAR (&buffer)[N], const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vswprintf_s(buffer, N, format, args);
    va_end(args);
    return n;
}
template <size_t N> int _snwprintf_s(WCHAR (&buffer)[N], size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf_s(buffer, N, count, format, args);
    va_end(args);
    return n;
}

// ---- Generic-text names of a UNICODE build ------------------------------------------------

#define _tcslen wcslen
#define _tcscpy wcscpy
#define _tcsncpy wcsncpy
#define _tcscat wcscat
#define _tcsncat wcsncat
#define _tcscmp wcscmp
#define _tcsncmp wcsncmp
#define _tcsicmp _wcsicmp
#define _tcsnicmp _wcsnicmp
#define _tcschr wcschr
#define _tcsrchr wcsrchr
#define _tcsstr wcsstr
#define _ttoi _wtoi
#define _ttol _wtol
#define _tcstol wcstol
#define _tcstoul wcstoul
#define _tcscpy_s wcscpy_s
#define _tcsncpy_s wcsncpy_s
#define _tcscat_s wcscat_s
#define _tcsupr_s _wcsupr_s
#define _stprintf_s swprintf_s
#define _vstprintf_s vswprintf_s
#define _sntprintf _snwprintf
#define _vsntprintf _vsnwprintf
#define _sntprintf_s _snwprintf_s
#define _vsntprintf_s _vsnwprintf_s
#define lstrlen lstrlenW
#define lstrcpy lstrcpyW
#define lstrcpyn lstrcpynW
#define lstrcat lstrcatW
#define lstrcmp lstrcmpW
#define lstrcmpi lstrcmpiW
#define CharUpper CharUpperW
#define wsprintf wsprintfW
#define wvsprintf wvsprintfW
