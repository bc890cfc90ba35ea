// The strings area as the system calls it: code page conversions, bounded copies and
// formats into fixed buffers, comparisons of names. Compiled against both the Windows
// headers and the Linux declarations, never run.
#include "platform/win32.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// Converts, copies, formats and compares strings in narrow and wide form, with results summed into
// integers so that the return values are used. strings_calls drives the helpers on one wide
// buffer, one narrow buffer and this header, whose two fixed arrays make_header fills. The wide
// buffer passes from step to step: its first content becomes the verb, widen_path then replaces
// it, and the later helpers read the new text. The sums mix lengths, error codes and comparison
// results, so they have no meaning of their own.
struct calls_log_header {
    char obj_name[128];
    char log_path[512];
};

namespace {

// Clips the argument to 19 characters and converts that many without a terminator, so the zero is
// added by hand. An empty argument makes the conversion fail with 0, which leaves verb as an empty
// string.
int convert_verb(const TCHAR* arg, char (&verb)[20]) {
    int n = lstrlenW(arg);
    if (n > 19)
        n = 19;
    int used = WideCharToMultiByte(CP_ACP, 0, arg, n, verb, 20, NULL, NULL);
    verb[used] = 0;
    BOOL defaulted = FALSE;
    char oem[8];
    // A length of -1 means up to and including the terminator, which the result then counts.
    // Characters missing from the code page become "?" and set defaulted.
    used += WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, arg, -1, oem, sizeof oem, "?",
                                &defaulted);
    // An output size of 0 only measures the bytes needed. UTF-8 allows neither a default character
    // nor the flag, so both are NULL.
    used += WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, arg, -1, NULL, 0, NULL, NULL);
    used += WideCharToMultiByte(1252, 0, arg, -1, oem, _countof(oem), NULL, NULL);
    return used + (defaulted ? 1 : 0) + static_cast<int>(GetACP() + GetOEMCP());
}

// Measures first and returns 0 if the text does not fit. For "C:\Temp.txt" the count is 12, 11
// characters and the terminator, well within the 64 that strings_calls passes.
int widen_path(const char* path, WCHAR* out, int size) {
    int n = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, path, -1, NULL, 0);
    if (n > size)
        return 0;
    n += MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out, size);
    // With strlen as the length the terminator is neither converted nor counted, so this call adds
    // 11 where the one above adds 12.
    n += MultiByteToWideChar(CP_THREAD_ACP, 0, path, static_cast<int>(strlen(path)), out, size);
    return n + (GetLastError() == ERROR_INSUFFICIENT_BUFFER ? 1 : 0) +
           (GetLastError() == ERROR_NO_UNICODE_TRANSLATION ? 1 : 0);
}

void make_header(calls_log_header* h, const char* name, const char* default_log_path) {
    memset(h, 0, sizeof *h);
    strcpy_s(h->obj_name, sizeof h->obj_name, name);
    // _TRUNCATE cuts a long path to 511 characters plus terminator, whereas strcpy_s treats a name
    // that does not fit as an error.
    strncpy_s(h->log_path, _countof(h->log_path), default_log_path, _TRUNCATE);
    // Without a size argument the C++ template takes it from the array type; this works for
    // arrays, not for pointers.
    strcpy_s(h->obj_name, name);
    strcat_s(h->log_path, sizeof h->log_path, "");
    strcat_s(h->obj_name, "");
    strncpy_s(h->obj_name, name, _TRUNCATE);
}

int format_log_message(char* buf, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnprintf_s(buf, 512, _TRUNCATE, format, args);
    va_end(args);
    // A va_list is used up by the call that reads it, so it is restarted before each format.
    va_start(args, format);
    n += _vsnprintf(buf, 511, format, args);
    va_end(args);
    va_start(args, format);
    n += vsprintf_s(buf, 512, format, args);
    va_end(args);
    return n;
}

// Each of the four formats writes from the start of buf, so the last one's text remains while n
// adds up the returned lengths. A truncated result counts as -1.
int format_wide(WCHAR* buf, size_t size, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf(buf, size, format, args);
    va_end(args);
    va_start(args, format);
    n += vswprintf_s(buf, size, format, args);
    va_end(args);
    va_start(args, format);
    n += _vsnwprintf_s(buf, size, _TRUNCATE, format, args);
    va_end(args);
    va_start(args, format);
    n += wvsprintfW(buf, format, args);
    va_end(args);
    return n;
}

int names(const WCHAR* desc, int com, const char* narrow, LONGLONG big, void* p) {
    WCHAR port[20];
    WCHAR friendly[81];
    WCHAR value[16];
    char line[64];
    // With com = 3 this writes "COM3" and adds 4; the next line writes "COM3:" and adds 5.
    int n = swprintf_s(port, _countof(port), TEXT("COM%d"), com);
    n += swprintf_s(value, TEXT("COM%d:"), com);
    n += _snwprintf_s(friendly, _countof(friendly), _TRUNCATE, TEXT("%s (%s)"), desc, port);
    // In a wide format %S means a narrow string, while %hs is narrow and %ls and %ws are wide in
    // either kind of format.
    n += _snwprintf_s(friendly, _TRUNCATE, TEXT("%ws%d %S %hs %ls"), TEXT("COM"), com, narrow,
                      narrow, desc);
    n += _snwprintf(friendly, _countof(friendly), TEXT("%c%C%I64d%p%-5.2x"), TEXT('a'), 'b', big, p,
                    com);
    n += wsprintfW(friendly, TEXT("%s (%s)"), desc, port);
    n += sprintf_s(line, sizeof line, "Set COM:%d to COM:%d fail:%d\n", com, com, 5);
    // Here the format is narrow, so %S turns round and takes the wide desc.
    n += sprintf_s(line, "FriendlyName Incorrect :%S\n", desc);
    n += _snprintf_s(line, sizeof line, _TRUNCATE, "%ls %C", desc, TEXT('x'));
    // %Iu reads a pointer-sized integer, hence the cast to SIZE_T; an int would have the wrong
    // width on 64-bit.
    n += _snprintf_s(line, _TRUNCATE, "%I64d %Iu", big, static_cast<SIZE_T>(n));
    n += _snprintf(line, sizeof line, "%s %S %.2x %lld %I32d", narrow, desc, com, big, com);
    n += format_log_message(line, "OS ver :%d.%d", 6, 1);
    n += format_wide(friendly, _countof(friendly), TEXT("%s"), desc);
    n += _stprintf_s(port, _countof(port), _T("LPT%d"), com);
    n += _sntprintf_s(port, _countof(port), _TRUNCATE, _T("%s"), desc);
    n += _sntprintf(port, _countof(port), _T("%d"), com);
    return n;
}

int strings(WCHAR* buf, size_t size, const WCHAR* name) {
    errno_t e = wcscpy_s(buf, size, name);
    e += wcsncpy_s(buf, size, name, _TRUNCATE);
    e += wcscat_s(buf, size, TEXT(":"));
    e += _wcsupr_s(buf, size);
    WCHAR local[32];
    e += wcscpy_s(local, name);
    // Copies at most three characters and terminates: "com3" gives "com", then "comx" and finally
    // "COMX".
    e += wcsncpy_s(local, name, 3);
    e += wcscat_s(local, TEXT("x"));
    e += _wcsupr_s(local);
    e += _tcscpy_s(local, _countof(local), name);
    e += _tcsncpy_s(local, _countof(local), name, _TRUNCATE);
    e += _tcscat_s(local, _countof(local), _T(""));
    e += _tcsupr_s(local, _countof(local));
    int r = (e == STRUNCATE || e == EINVAL || e == ERANGE) ? 1 : 0;
    r += static_cast<int>(wcslen(name) + _tcslen(name));
    r += wcscmp(name, TEXT("COM")) + wcsncmp(name, TEXT("COM"), 3) + _wcsicmp(name, TEXT("com3")) +
         _wcsnicmp(name, TEXT("com"), 3) + _tcsicmp(name, _T("x")) + _tcscmp(name, _T("x")) +
         _tcsnicmp(name, _T("x"), 1) + _tcsncmp(name, _T("x"), 1);
    // In C++ these searches are overloaded: a const string gives a const pointer, the writable buf
    // below a writable one.
    const WCHAR* dot = wcschr(name, TEXT('.'));
    const WCHAR* slash = wcsrchr(name, TEXT('\\'));
    const WCHAR* sub = wcsstr(name, TEXT("COM"));
    WCHAR* found = wcschr(buf, TEXT(':'));
    found = wcsrchr(buf, TEXT(':'));
    found = wcsstr(buf, TEXT("C"));
    r += (dot || slash || sub || found || _tcschr(name, TEXT('x')) || _tcsrchr(name, TEXT('x')) ||
          _tcsstr(name, _T("x")))
             ? 1
             : 0;
    WCHAR* end = NULL;
    // Skipping three characters passes over "COM", so "COM3" gives 3; name must have at least that
    // many. Base 16 reads the same name as 12, since C is a hex digit and O stops it. Base 0 lets
    // the prefix choose.
    r += _wtoi(name + 3) + static_cast<int>(_wtol(name)) +
         static_cast<int>(wcstol(name, &end, 10)) + static_cast<int>(wcstoul(name, &end, 16)) +
         _ttoi(name) + static_cast<int>(_ttol(name)) + static_cast<int>(_tcstol(name, &end, 0)) +
         static_cast<int>(_tcstoul(name, NULL, 0));
    wcscpy(local, name);
    // wcsncpy adds no terminator when name has four or more characters; the one from the full copy
    // above still ends the string.
    wcsncpy(local, name, 4);
    wcscat(local, TEXT("1"));
    wcsncat(local, name, 2);
    _tcscpy(local, name);
    _tcsncpy(local, name, 4);
    _tcscat(local, name);
    _tcsncat(local, name, 1);
    r += lstrlenW(name) + lstrlen(name);
    lstrcpyW(local, name);
    lstrcpynW(local, name, _countof(local));
    lstrcatW(local, TEXT("2"));
    lstrcpy(local, name);
    // lstrcpyn counts the terminator, so 4 means three characters of text, unlike wcsncpy above.
    lstrcpyn(local, name, 4);
    lstrcat(local, name);
    r += lstrcmpW(local, name) + lstrcmpiW(local, name) + lstrcmp(local, name) +
         lstrcmpi(local, name);
    CharUpperW(local);
    CharUpper(local);
    r += wsprintf(local, TEXT("%d"), r);
    return r;
}

int narrow_strings(char* a, const char* b) {
    char buf[16];
    int r = strcpy_s(buf, sizeof buf, b) + strncpy_s(buf, sizeof buf, b, _TRUNCATE) +
            strcat_s(buf, sizeof buf, "x");
    r += _stricmp(a, b) + _strnicmp(a, b, 3);
    return r + (r == _NLSCMPERROR ? 1 : 0);
}

} // namespace

// convert_verb has to come first, because widen_path overwrites buf. Both widen_path and strings
// are told that buf holds 64 characters, so the caller must supply at least that.
int strings_calls(WCHAR* buf, char* narrow, calls_log_header* h) {
    char verb[20];
    int r = convert_verb(buf, verb);
    r += widen_path("C:\\Temp.txt", buf, 64);
    make_header(h, "test", "C:\\Program Files (x86)\\KARVO\\IoExpansionCard\\pcie_io_card_log.txt");
    r += names(buf, 3, narrow, 1, buf);
    r += strings(buf, 64, buf);
    return r + narrow_strings(narrow, narrow);
}
