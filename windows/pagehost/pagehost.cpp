// pagehost: opens a device's property sheet as the Device Manager does, on Windows (and
// under Wine), and drives it through a script of steps.
//
//   pagehost INSTANCE_ID STEP...     the device's sheet, driven by the steps below
//   pagehost templates LIBRARY       the text-fit check of every dialog template of LIBRARY
//                                    in every language it carries (sizes only)
//
// The device is looked up with SetupAPI; its page providers are the "EnumPropPages32"
// values ("library,export") of its driver key, then of its class key; each is called with
// an SP_PROPSHEETPAGE_REQUEST for the advanced device properties, and the pages they add
// are shown with PropertySheetW. A 32-bit host loads the 32-bit build of a library the
// value names by its 64-bit name ("buspages64.dll" -> "buspages32.dll"), as both builds
// are installed side by side.
//
// The sheet runs modally on the main thread; the steps run on a second thread, which posts
// its actions to the sheet's thread (so that an action opening a modal dialog or a message
// box does not hold it) and waits for each to be handled. Steps:
//   page N            show page N (from 1, as devmgr counts them)
//   select ID ROW     select row ROW of list box or combo box ID, as a user's click does
//   check ID          check box or radio button ID on (uncheck ID: off)
//   press ID          click button ID (a dialog it opens is taken up by "dialog")
//   apply | ok | cancel   the sheet's buttons
//   dialog            wait for the dialog or message box a step opened; it is the current
//                     window until "close"
//   close ID          press ID in the current dialog and wait until it has gone
//   expect ID TEXT    the text of control ID (its selected item for a list or combo box)
//   expect-checked ID | expect-unchecked ID
//   dump              print the controls of the current page or dialog
//   fit               the text-fit check of the current page or dialog
//   shot FILE         a picture (BMP) of the sheet or of the current dialog
// Every window that appears without a "dialog" step fails the step that opened it.
//
// The text-fit check measures each control's text in the control's font (the dialog's,
// from WM_GETFONT) with GetTextExtentPoint32W, or DrawTextW for word-wrapped statics, and
// compares it with the room the control's client rectangle leaves, and asks whether the
// font (or a font linked to it) has a glyph for every character; each misfit is printed as
// a "misfit" line.
#include "platform/win32.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr DWORD kDeadlineMs = 30000;
constexpr LRESULT kDumpItems = 24; // items of a list printed by "dump"
// Exit codes: 0 every step passed, 1 a step failed, 3 the steps passed and texts misfit.
constexpr int kMisfitExit = 3;
constexpr UINT WM_HOST_RUN = WM_APP + 0x51;  // lParam: a std::function<void()> to run
constexpr UINT WM_HOST_MARK = WM_APP + 0x52; // every message posted before it is handled

std::string narrow(const std::wstring& s) {
    int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring window_text(HWND w) {
    WCHAR text[1024] = {};
    GetWindowTextW(w, text, 1024);
    return text;
}

std::wstring class_of(HWND w) {
    WCHAR name[128] = {};
    GetClassNameW(w, name, 128);
    return name;
}

// Polls a condition every 10 ms until it holds or the deadline passes.
bool wait_until(const std::function<bool()>& done, DWORD deadline_ms = kDeadlineMs) {
    DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > deadline_ms)
            return false;
        Sleep(10);
    }
    return true;
}

bool is_list(HWND control) {
    const std::wstring cls = class_of(control);
    return _wcsicmp(cls.c_str(), L"ListBox") == 0 || _wcsicmp(cls.c_str(), L"ComboBox") == 0;
}

// The items of a list box or combo box, at most `limit` of them (all for -1).
std::vector<std::wstring> list_items(HWND control, LRESULT limit) {
    const bool list = _wcsicmp(class_of(control).c_str(), L"ListBox") == 0;
    const LRESULT n = SendMessageW(control, list ? LB_GETCOUNT : CB_GETCOUNT, 0, 0);
    std::vector<std::wstring> out;
    for (LRESULT i = 0; i < n && (limit < 0 || i < limit); ++i) {
        WCHAR item[512] = {};
        if (SendMessageW(control, list ? LB_GETTEXTLEN : CB_GETLBTEXTLEN, i, 0) < 512)
            SendMessageW(control, list ? LB_GETTEXT : CB_GETLBTEXT, i,
                         reinterpret_cast<LPARAM>(item));
        out.push_back(item);
    }
    return out;
}

// ---- The text-fit check ----

struct FitCount {
    int controls = 0;
    int misfits = 0;
};

// The text as drawn: a single '&' marks the next character and is not shown.
std::wstring shown_text(const std::wstring& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'&' && i + 1 < text.size())
            ++i;
        out += text[i];
    }
    return out;
}

SIZE extent(HDC dc, const std::wstring& text) {
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size;
}

void misfit(const std::wstring& dialog, int id, const std::wstring& text, LONG need_w, LONG need_h,
            LONG room_w, LONG room_h, FitCount* count) {
    ++count->misfits;
    printf("misfit: \"%s\" control %d \"%s\": text %ldx%ld px, room %ldx%ld px\n",
           narrow(dialog).c_str(), id, narrow(text).c_str(), need_w, need_h, room_w, room_h);
}

std::wstring face_of(HDC dc) {
    WCHAR face[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, face);
    return face;
}

// The faces that GDI links to `face` for the characters it lacks: the "FILE,FACE[,...]"
// entries of its SystemLink value, in their order.
std::vector<std::wstring> linked_faces(const std::wstring& face) {
    std::vector<std::wstring> out;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    std::vector<WCHAR> value(8192, 0);
    DWORD type = 0, size = static_cast<DWORD>((value.size() - 2) * sizeof(WCHAR));
    const LSTATUS r = RegQueryValueExW(key, face.c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE*>(value.data()), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_MULTI_SZ)
        return out;
    for (const WCHAR* entry = value.data(); *entry; entry += wcslen(entry) + 1) {
        const std::wstring e = entry;
        const size_t comma = e.find(L',');
        if (comma == std::wstring::npos) // a file alone names no face to ask for
            continue;
        const size_t end = e.find(L',', comma + 1);
        out.push_back(e.substr(comma + 1, end == std::wstring::npos ? e.npos : end - comma - 1));
    }
    return out;
}

// The characters of `text` that the font selected in `dc` cannot draw: neither the face the
// font mapper chose nor any face linked to it has a glyph for them. Control characters
// (line breaks, tabs) are not drawn and are not asked for.
std::wstring undrawable(HDC dc, const std::wstring& text) {
    std::wstring asked;
    for (WCHAR c : text)
        if (c >= 0x20 && c != 0x7F)
            asked += c;
    if (asked.empty())
        return {};
    std::vector<WORD> glyphs(asked.size());
    if (GetGlyphIndicesW(dc, asked.c_str(), static_cast<int>(asked.size()), glyphs.data(),
                         GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR)
        return asked;
    std::wstring missing;
    for (size_t i = 0; i < asked.size(); ++i)
        if (glyphs[i] == 0xFFFF && missing.find(asked[i]) == std::wstring::npos)
            missing += asked[i];
    if (missing.empty())
        return {};
    LOGFONTW base{};
    GetObjectW(GetCurrentObject(dc, OBJ_FONT), sizeof base, &base);
    for (const std::wstring& face : linked_faces(face_of(dc))) {
        LOGFONTW linked = base;
        linked.lfCharSet = DEFAULT_CHARSET;
        wcsncpy_s(linked.lfFaceName, LF_FACESIZE, face.c_str(), _TRUNCATE);
        HFONT font = CreateFontIndirectW(&linked);
        HGDIOBJ old = SelectObject(dc, font);
        // A face the machine lacks is mapped to another, which the link does not give.
        if (_wcsicmp(face_of(dc).c_str(), face.c_str()) == 0) {
            glyphs.assign(missing.size(), 0);
            if (GetGlyphIndicesW(dc, missing.c_str(), static_cast<int>(missing.size()),
                                 glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS) != GDI_ERROR) {
                std::wstring still;
                for (size_t i = 0; i < missing.size(); ++i)
                    if (glyphs[i] == 0xFFFF)
                        still += missing[i];
                missing = still;
            }
        }
        SelectObject(dc, old);
        DeleteObject(font);
        if (missing.empty())
            break;
    }
    return missing;
}

// Off for the templates: they are all created in the host's user language, for which the
// font mapper chooses the faces, whatever language a template is of. Each language's glyphs
// are checked on the pages and dialogs opened in it.
bool g_glyph_check = true;

// A text with characters its font cannot draw (shown as boxes) is a misfit too.
void check_glyphs(HDC dc, const std::wstring& dialog, int id, const std::wstring& text,
                  FitCount* count) {
    if (!g_glyph_check)
        return;
    const std::wstring missing = undrawable(dc, text);
    if (missing.empty())
        return;
    ++count->misfits;
    std::string codes;
    for (WCHAR c : missing) {
        char code[16];
        snprintf(code, sizeof code, " U+%04X", static_cast<unsigned>(c));
        codes += code;
    }
    printf("misfit: \"%s\" control %d \"%s\": no glyph in %s or its linked fonts for%s\n",
           narrow(dialog).c_str(), id, narrow(text).c_str(), narrow(face_of(dc)).c_str(),
           codes.c_str());
}

// Checks one control; returns whether it has a text of ours to measure.
bool fit_control(HWND dialog, const std::wstring& caption, HWND control, FitCount* count) {
    const std::wstring cls = class_of(control);
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    const int id = GetDlgCtrlID(control);
    RECT client{};
    GetClientRect(control, &client);
    const LONG width = client.right, height = client.bottom;
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    if (!font)
        font = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    bool measured = false;

    if (_wcsicmp(cls.c_str(), L"Button") == 0) {
        const std::wstring text = shown_text(window_text(control));
        const LONG kind = style & BS_TYPEMASK;
        LONG room = width;
        if (kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX || kind == BS_RADIOBUTTON ||
            kind == BS_AUTORADIOBUTTON || kind == BS_3STATE || kind == BS_AUTO3STATE)
            room -= MulDiv(16, dpi, 96); // the box and the gap before the text
        else if (kind == BS_GROUPBOX)
            room -= 2 * tm.tmAveCharWidth; // the frame's corners beside the caption
        else if (kind == BS_PUSHBUTTON || kind == BS_DEFPUSHBUTTON)
            room -= MulDiv(6, dpi, 96); // the raised edges
        else
            room = -1;
        if (room >= 0 && !text.empty()) {
            measured = true;
            SIZE need = extent(dc, text);
            if (style & BS_MULTILINE) {
                RECT r{0, 0, room, 0};
                DrawTextW(dc, text.c_str(), -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
                need = {r.right, r.bottom};
            }
            if (need.cx > room || (kind != BS_GROUPBOX && need.cy > height))
                misfit(caption, id, text, need.cx, need.cy, room, height, count);
            check_glyphs(dc, caption, id, text, count);
        }
    } else if (_wcsicmp(cls.c_str(), L"Static") == 0) {
        const LONG kind = style & SS_TYPEMASK;
        const std::wstring raw = window_text(control);
        if ((kind == SS_LEFT || kind == SS_CENTER || kind == SS_RIGHT ||
             kind == SS_LEFTNOWORDWRAP || kind == SS_SIMPLE) &&
            !raw.empty()) {
            measured = true;
            const UINT prefix = (style & SS_NOPREFIX) ? DT_NOPREFIX : 0;
            check_glyphs(dc, caption, id, prefix ? raw : shown_text(raw), count);
            if (kind == SS_LEFTNOWORDWRAP || kind == SS_SIMPLE) {
                const std::wstring text = prefix ? raw : shown_text(raw);
                SIZE need = extent(dc, text);
                if (need.cx > width || need.cy > height)
                    misfit(caption, id, text, need.cx, need.cy, width, height, count);
            } else {
                // Wrapped at word breaks: a word wider than the control widens the result.
                RECT r{0, 0, width, 0};
                DrawTextW(dc, raw.c_str(), -1, &r,
                          DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | prefix);
                if (r.right > width || r.bottom > height)
                    misfit(caption, id, raw, r.right, r.bottom, width, height, count);
            }
        }
    } else if (is_list(control)) {
        // Every item; a combo box shows its choice beside its drop-down button.
        const LONG room = _wcsicmp(cls.c_str(), L"ComboBox") == 0
                              ? width - GetSystemMetrics(SM_CXVSCROLL) - MulDiv(4, dpi, 96)
                              : width - MulDiv(2, dpi, 96);
        for (const std::wstring& item : list_items(control, -1)) {
            measured = true;
            SIZE need = extent(dc, item);
            if (need.cx > room)
                misfit(caption, id, item, need.cx, need.cy, room, height, count);
            check_glyphs(dc, caption, id, item, count);
        }
    }
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return measured;
}

BOOL CALLBACK fit_child(HWND control, LPARAM param) {
    auto* args = reinterpret_cast<std::pair<HWND, FitCount*>*>(param);
    if (GetParent(control) == args->first &&
        fit_control(args->first, window_text(args->first), control, args->second))
        ++args->second->controls;
    return TRUE;
}

// The glyphs of a dialog's caption in the caption font, or of a page's title (on its tab)
// in the page's font.
void check_caption(HWND dialog, const std::wstring& name, const std::wstring& caption,
                   FitCount* count) {
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
    HFONT caption_font = nullptr;
    if (GetWindowLongW(dialog, GWL_STYLE) & WS_CAPTION) {
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof metrics;
        if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
            font = caption_font = CreateFontIndirectW(&metrics.lfCaptionFont);
    }
    HDC dc = GetDC(dialog);
    HGDIOBJ old = SelectObject(dc, font);
    check_glyphs(dc, name, 0, caption, count);
    SelectObject(dc, old);
    ReleaseDC(dialog, dc);
    if (caption_font)
        DeleteObject(caption_font);
}

// The check of one dialog or page: every control whose parent it is, and its caption (a
// page's: its title).
FitCount fit_dialog(HWND dialog, const std::wstring& name, const std::wstring& caption) {
    FitCount count;
    check_caption(dialog, name, caption, &count);
    std::pair<HWND, FitCount*> args{dialog, &count};
    EnumChildWindows(dialog, fit_child, reinterpret_cast<LPARAM>(&args));
    printf("fit: \"%s\": %d controls, %d misfits\n", narrow(name).c_str(), count.controls,
           count.misfits);
    return count;
}

INT_PTR CALLBACK inert_dialog(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG;
}

struct TemplateRun {
    HMODULE module;
    HWND parent;
    std::vector<std::pair<WORD, std::wstring>> seen; // language, dialog
    int misfits = 0;
    int failures = 0;
};

BOOL CALLBACK each_language(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language,
                            LONG_PTR param) {
    auto* run = reinterpret_cast<TemplateRun*>(param);
    HRSRC found = FindResourceExW(module, type, name, language);
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    auto* dialog_template = loaded ? static_cast<LPCDLGTEMPLATEW>(LockResource(loaded)) : nullptr;
    const unsigned id = static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(name));
    HWND dialog = dialog_template ? CreateDialogIndirectParamW(module, dialog_template, run->parent,
                                                               inert_dialog, 0)
                                  : nullptr;
    if (!dialog) {
        printf("templates: dialog %u of language %u cannot be created: error %lu\n", id, language,
               GetLastError());
        ++run->failures;
        return TRUE;
    }
    WCHAR label[64];
    _snwprintf_s(label, 64, _TRUNCATE, L"dialog %u language %u", id, language);
    run->misfits += fit_dialog(dialog, label, window_text(dialog)).misfits;
    DestroyWindow(dialog);
    return TRUE;
}

BOOL CALLBACK each_dialog(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param) {
    if (!IS_INTRESOURCE(name))
        return TRUE;
    EnumResourceLanguagesW(module, type, name, each_language, param);
    return TRUE;
}

int check_templates(const WCHAR* library) {
    g_glyph_check = false;
    HMODULE module = LoadLibraryExW(library, nullptr, 0);
    if (!module) {
        printf("templates: cannot load %s: error %lu\n", narrow(library).c_str(), GetLastError());
        return 1;
    }
    // Pages are child dialogs: they are created inside a hidden window of their own.
    HWND parent = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 800, 600, nullptr, nullptr,
                                  nullptr, nullptr);
    TemplateRun run{module, parent, {}};
    EnumResourceNamesW(module, MAKEINTRESOURCEW(5) /* RT_DIALOG */, each_dialog,
                       reinterpret_cast<LONG_PTR>(&run));
    printf("templates: %s: %d misfits, %d dialogs not created\n", narrow(library).c_str(),
           run.misfits, run.failures);
    DestroyWindow(parent);
    FreeLibrary(module);
    return run.failures ? 1 : run.misfits ? kMisfitExit : 0;
}

// ---- Pictures ----

// The window as it is on the screen, with its frame, written as a 24-bit BMP. Fails for a
// picture of one colour (a window that was never drawn).
bool write_picture(HWND window, const std::wstring& path) {
    RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    RECT r{};
    GetWindowRect(window, &r);
    const LONG w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0)
        return false;
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HDC screen = GetWindowDC(window);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    // The window DC of a right-to-left window is mirrored: a memory DC of the same layout
    // takes its picture as the screen shows it (a left-to-right one would mirror it).
    SetLayout(memory, GetLayout(screen));
    BOOL copied = BitBlt(memory, 0, 0, w, h, screen, 0, 0, SRCCOPY);
    GdiFlush();
    const DWORD stride = (static_cast<DWORD>(w) * 3 + 3) & ~3u;
    const DWORD size = stride * static_cast<DWORD>(h);
    bool varied = false;
    const BYTE* p = static_cast<const BYTE*>(bits);
    for (DWORD i = 3; copied && i + 3 <= size && !varied; i += 3)
        varied = std::memcmp(p, p + i, 3) != 0;
    bool ok = false;
    if (copied && varied) {
        BITMAPFILEHEADER file{
            0x4D42, static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + size),
            0, 0, sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)};
        FILE* out = _wfopen(path.c_str(), L"wb");
        if (out) {
            ok = fwrite(&file, sizeof file, 1, out) == 1 &&
                 fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 &&
                 fwrite(bits, 1, size, out) == size;
            ok = fclose(out) == 0 && ok;
        }
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(window, screen);
    if (!copied || !varied)
        printf("pagehost: the picture of \"%s\" is empty\n", narrow(window_text(window)).c_str());
    return ok;
}

// ---- The device and its pages ----

std::wstring read_sz(HKEY key, const WCHAR* name) {
    WCHAR value[512] = {};
    DWORD type = 0, size = sizeof value - sizeof(WCHAR);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return value;
}

std::wstring device_property(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property) {
    WCHAR value[512] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, data, property, &type,
                                           reinterpret_cast<BYTE*>(value),
                                           sizeof value - sizeof(WCHAR), nullptr) ||
        type != REG_SZ)
        return {};
    return value;
}

// The "EnumPropPages32" values of the device's driver key, then of its class key.
std::vector<std::wstring> providers(HDEVINFO set, SP_DEVINFO_DATA* data) {
    std::vector<std::wstring> out;
    HKEY driver = SetupDiOpenDevRegKey(set, data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    if (driver != INVALID_HANDLE_VALUE) {
        std::wstring v = read_sz(driver, L"EnumPropPages32");
        if (!v.empty())
            out.push_back(v);
        RegCloseKey(driver);
    }
    HKEY cls = SetupDiOpenClassRegKey(&data->ClassGuid, KEY_READ);
    if (cls != INVALID_HANDLE_VALUE) {
        std::wstring v = read_sz(cls, L"EnumPropPages32");
        if (!v.empty() && (out.empty() || out[0] != v))
            out.push_back(v);
        RegCloseKey(cls);
    }
    return out;
}

// The library of this host's width for a name of either width.
std::wstring library_for_host(std::wstring name) {
    const WCHAR* mine = sizeof(void*) == 4 ? L"32.dll" : L"64.dll";
    const WCHAR* other = sizeof(void*) == 4 ? L"64.dll" : L"32.dll";
    if (name.size() > 6 && _wcsicmp(name.c_str() + name.size() - 6, other) == 0)
        name.replace(name.size() - 6, 6, mine);
    return name;
}

BOOL CALLBACK add_page(HPROPSHEETPAGE page, LPARAM param) {
    auto* pages = reinterpret_cast<std::vector<HPROPSHEETPAGE>*>(param);
    if (pages->size() >= 64)
        return FALSE;
    pages->push_back(page);
    return TRUE;
}

// ---- The sheet and its driver ----

struct Host {
    DWORD gui_thread = 0;
    HWND helper = nullptr;           // a window of the sheet's thread for WM_HOST_RUN/MARK
    HWND sheet = nullptr;            // set once the sheet exists
    HANDLE mark = nullptr;           // set by WM_HOST_MARK
    std::vector<HWND> windows;       // the sheet once shown, then the dialogs steps took up
    std::vector<std::wstring> steps; // the script, one token each
    int failures = 0;
    int misfits = 0;
};
Host g_host;

LRESULT CALLBACK helper_proc(HWND w, UINT message, WPARAM wp, LPARAM lp) {
    if (message == WM_HOST_RUN) {
        (*reinterpret_cast<const std::function<void()>*>(lp))();
        return 0;
    }
    if (message == WM_HOST_MARK) {
        SetEvent(g_host.mark);
        return 0;
    }
    return DefWindowProcW(w, message, wp, lp);
}

int CALLBACK sheet_callback(HWND w, UINT message, LPARAM) {
    if (message == PSCB_INITIALIZED)
        g_host.sheet = w;
    return 0;
}

// Runs a function on the sheet's thread and returns when it has.
void on_gui(const std::function<void()>& f) {
    SendMessageW(g_host.helper, WM_HOST_RUN, 0, reinterpret_cast<LPARAM>(&f));
}

// Waits until the sheet's thread has handled everything posted to it so far.
bool settle() {
    ResetEvent(g_host.mark);
    if (!PostMessageW(g_host.helper, WM_HOST_MARK, 0, 0))
        return false;
    return WaitForSingleObject(g_host.mark, kDeadlineMs) == WAIT_OBJECT_0;
}

BOOL CALLBACK collect_window(HWND w, LPARAM param) {
    if (IsWindowVisible(w))
        reinterpret_cast<std::vector<HWND>*>(param)->push_back(w);
    return TRUE;
}

// Visible top-level windows of the sheet's thread that no step took up.
std::vector<HWND> new_windows() {
    std::vector<HWND> all, out;
    EnumThreadWindows(g_host.gui_thread, collect_window, reinterpret_cast<LPARAM>(&all));
    for (HWND w : all) {
        bool known = w == g_host.sheet;
        for (HWND k : g_host.windows)
            known = known || k == w;
        if (!known)
            out.push_back(w);
    }
    return out;
}

bool sheet_shown() {
    return !g_host.windows.empty() && g_host.windows.front() == g_host.sheet;
}

// Waits for the sheet to be on the screen; it is the bottom of the window stack from then.
bool need_sheet() {
    if (sheet_shown())
        return true;
    auto shown = [] { return g_host.sheet && IsWindowVisible(g_host.sheet); };
    // A message box of a page's initialisation comes before the sheet.
    if (!wait_until([&] { return shown() || !new_windows().empty(); }) || !shown())
        return false;
    g_host.windows.insert(g_host.windows.begin(), g_host.sheet);
    return settle();
}

bool dialog_open() {
    return g_host.windows.size() > (sheet_shown() ? 1u : 0u);
}

// The dialog a step took up, or the page shown.
HWND target() {
    if (dialog_open() || !need_sheet())
        return g_host.windows.empty() ? nullptr : g_host.windows.back();
    return reinterpret_cast<HWND>(SendMessageW(g_host.sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
}

BOOL CALLBACK print_text(HWND w, LPARAM) {
    std::wstring text = window_text(w);
    if (!text.empty() && _wcsicmp(class_of(w).c_str(), L"Static") == 0)
        printf("  text \"%s\"\n", narrow(text).c_str());
    return TRUE;
}

void print_dialog(const char* heading, HWND w) {
    printf("pagehost: %s \"%s\"\n", heading, narrow(window_text(w)).c_str());
    EnumChildWindows(w, print_text, 0);
}

std::wstring selected_text(HWND control) {
    const std::wstring cls = class_of(control);
    WCHAR item[512] = {};
    if (_wcsicmp(cls.c_str(), L"ListBox") == 0) {
        LRESULT i = SendMessageW(control, LB_GETCURSEL, 0, 0);
        if (i >= 0 && SendMessageW(control, LB_GETTEXTLEN, i, 0) < 512)
            SendMessageW(control, LB_GETTEXT, i, reinterpret_cast<LPARAM>(item));
        return item;
    }
    if (_wcsicmp(cls.c_str(), L"ComboBox") == 0) {
        LRESULT i = SendMessageW(control, CB_GETCURSEL, 0, 0);
        if (i >= 0 && SendMessageW(control, CB_GETLBTEXTLEN, i, 0) < 512)
            SendMessageW(control, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
        return item;
    }
    return window_text(control);
}

BOOL CALLBACK dump_control(HWND w, LPARAM parent) {
    if (GetParent(w) != reinterpret_cast<HWND>(parent))
        return TRUE;
    const std::wstring cls = class_of(w);
    printf("  %d %s \"%s\"", GetDlgCtrlID(w), narrow(cls).c_str(), narrow(window_text(w)).c_str());
    if (_wcsicmp(cls.c_str(), L"Button") == 0 && SendMessageW(w, BM_GETCHECK, 0, 0) == BST_CHECKED)
        printf(" checked");
    if (!IsWindowEnabled(w))
        printf(" disabled");
    if (is_list(w)) {
        const bool list = _wcsicmp(cls.c_str(), L"ListBox") == 0;
        const LRESULT n = SendMessageW(w, list ? LB_GETCOUNT : CB_GETCOUNT, 0, 0);
        const LRESULT sel = SendMessageW(w, list ? LB_GETCURSEL : CB_GETCURSEL, 0, 0);
        printf(" items");
        LRESULT i = 0;
        for (const std::wstring& item : list_items(w, kDumpItems))
            printf(" %s\"%s\"", i++ == sel ? "*" : "", narrow(item).c_str());
        if (n > kDumpItems)
            printf(" and %ld more", static_cast<long>(n - kDumpItems));
    }
    printf("\n");
    return TRUE;
}

int number(const std::wstring& s) {
    return static_cast<int>(wcstol(s.c_str(), nullptr, 0));
}

// Runs one step from steps[*i], advancing *i past its arguments; returns an error or "".
std::string run_step(size_t* i) {
    const std::vector<std::wstring>& s = g_host.steps;
    const std::wstring step = s[(*i)++];
    auto arg = [&]() -> std::wstring { return *i < s.size() ? s[(*i)++] : std::wstring(); };
    auto control = [&](int id) { return GetDlgItem(target(), id); };

    if ((step == L"page" || step == L"apply" || step == L"ok" || step == L"cancel") &&
        !need_sheet())
        return "the sheet did not appear";
    if (step == L"page") {
        // Pages count from 1, as devmgr prints and drives them; the tab control from 0.
        int n = number(arg()) - 1;
        if (n < 0)
            return "pages count from 1";
        PostMessageW(g_host.sheet, PSM_SETCURSEL, static_cast<WPARAM>(n), 0);
        if (!settle())
            return "the sheet did not answer";
        HWND tab = reinterpret_cast<HWND>(SendMessageW(g_host.sheet, PSM_GETTABCONTROL, 0, 0));
        return SendMessageW(tab, TCM_GETCURSEL, 0, 0) == n ? "" : "the page was not shown";
    }
    if (step == L"select") {
        int id = number(arg()), row = number(arg());
        HWND c = control(id);
        if (!c)
            return "no control " + std::to_string(id);
        const bool list = _wcsicmp(class_of(c).c_str(), L"ListBox") == 0;
        PostMessageW(c, list ? LB_SETCURSEL : CB_SETCURSEL, static_cast<WPARAM>(row), 0);
        PostMessageW(GetParent(c), WM_COMMAND, MAKEWPARAM(id, list ? LBN_SELCHANGE : CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(c));
        if (!settle())
            return "the sheet did not answer";
        return SendMessageW(c, list ? LB_GETCURSEL : CB_GETCURSEL, 0, 0) == row
                   ? ""
                   : "row " + std::to_string(row) + " is not selected";
    }
    if (step == L"check" || step == L"uncheck") {
        int id = number(arg());
        HWND c = control(id);
        if (!c)
            return "no control " + std::to_string(id);
        const LRESULT want = step == L"check" ? BST_CHECKED : BST_UNCHECKED;
        if (SendMessageW(c, BM_GETCHECK, 0, 0) != want)
            PostMessageW(c, BM_CLICK, 0, 0);
        if (!settle())
            return "the sheet did not answer";
        return SendMessageW(c, BM_GETCHECK, 0, 0) == want ? "" : "the button did not change";
    }
    if (step == L"press") {
        int id = number(arg());
        HWND c = control(id);
        if (!c || !IsWindowEnabled(c))
            return "no enabled control " + std::to_string(id);
        PostMessageW(c, BM_CLICK, 0, 0);
        return settle() ? "" : "the sheet did not answer";
    }
    if (step == L"apply" || step == L"ok" || step == L"cancel") {
        int button = step == L"apply" ? PSBTN_APPLYNOW : step == L"ok" ? PSBTN_OK : PSBTN_CANCEL;
        PostMessageW(g_host.sheet, PSM_PRESSBUTTON, static_cast<WPARAM>(button), 0);
        if (button == PSBTN_APPLYNOW)
            return settle() ? "" : "the sheet did not answer";
        HWND sheet = g_host.sheet;
        return wait_until([&] { return !IsWindow(sheet); }) ? "" : "the sheet did not close";
    }
    if (step == L"dialog") {
        HWND found = nullptr;
        if (!wait_until([&] {
                std::vector<HWND> w = new_windows();
                found = w.empty() ? nullptr : w.front();
                return found != nullptr;
            }))
            return "no dialog opened";
        settle();
        g_host.windows.push_back(found);
        print_dialog("dialog", found);
        return "";
    }
    if (step == L"close") {
        int id = number(arg());
        if (!dialog_open())
            return "no dialog to close";
        HWND w = g_host.windows.back();
        PostMessageW(w, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(w, id)));
        if (!wait_until([&] { return !IsWindow(w) || !IsWindowVisible(w); }))
            return "the dialog stayed";
        g_host.windows.pop_back();
        return settle() ? "" : "the sheet did not answer";
    }
    if (step == L"expect") {
        int id = number(arg());
        std::wstring want = arg();
        HWND c = control(id);
        std::wstring have = c ? selected_text(c) : L"";
        return c && have == want ? ""
                                 : "control " + std::to_string(id) + " shows \"" + narrow(have) +
                                       "\", not \"" + narrow(want) + "\"";
    }
    if (step == L"expect-checked" || step == L"expect-unchecked") {
        int id = number(arg());
        HWND c = control(id);
        const LRESULT want = step == L"expect-checked" ? BST_CHECKED : BST_UNCHECKED;
        return c && SendMessageW(c, BM_GETCHECK, 0, 0) == want
                   ? ""
                   : "control " + std::to_string(id) + " is not " + narrow(step.substr(7));
    }
    if (step == L"dump") {
        HWND t = target();
        printf("pagehost: controls of \"%s\"\n", narrow(window_text(t)).c_str());
        on_gui([&] { EnumChildWindows(t, dump_control, reinterpret_cast<LPARAM>(t)); });
        return "";
    }
    if (step == L"fit") {
        HWND t = target();
        std::wstring name = window_text(t);
        if (!dialog_open()) {
            WCHAR tab_text[256] = {};
            TCITEMW item{};
            item.mask = TCIF_TEXT;
            item.pszText = tab_text;
            item.cchTextMax = 256;
            HWND tab = reinterpret_cast<HWND>(SendMessageW(g_host.sheet, PSM_GETTABCONTROL, 0, 0));
            SendMessageW(tab, TCM_GETITEMW, SendMessageW(tab, TCM_GETCURSEL, 0, 0),
                         reinterpret_cast<LPARAM>(&item));
            name = tab_text;
        }
        FitCount count;
        on_gui([&] { count = fit_dialog(t, name, name); });
        g_host.misfits += count.misfits;
        return count.controls ? "" : "no control with a text to measure";
    }
    if (step == L"shot") {
        std::wstring path = arg();
        HWND w = dialog_open() || !need_sheet() ? g_host.windows.back() : g_host.sheet;
        bool ok = false;
        on_gui([&] {
            SetForegroundWindow(w);
            ok = write_picture(w, path);
        });
        return ok ? "" : "no picture written to " + narrow(path);
    }
    return "unknown step " + narrow(step);
}

DWORD WINAPI driver_thread(void*) {
    for (size_t i = 0; i < g_host.steps.size();) {
        const std::wstring step = g_host.steps[i];
        std::string error = run_step(&i);
        // A window a step opened is expected when the next step takes it up.
        const bool next_takes_it = i < g_host.steps.size() && g_host.steps[i] == L"dialog";
        if (error.empty() && !next_takes_it) {
            std::vector<HWND> unexpected = new_windows();
            for (HWND w : unexpected) {
                print_dialog("unexpected window", w);
                PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
                PostMessageW(w, WM_COMMAND, IDOK, 0);
            }
            if (!unexpected.empty())
                error = "a window opened";
        }
        if (!error.empty()) {
            printf("pagehost: step %s failed: %s\n", narrow(step).c_str(), error.c_str());
            ++g_host.failures;
            break;
        }
        printf("pagehost: %s ok\n", narrow(step).c_str());
    }
    // Dialogs and boxes still open (after a failed step) are cancelled, the newest first.
    for (;;) {
        std::vector<HWND> open = new_windows();
        if (dialog_open())
            open.push_back(g_host.windows.back());
        if (open.empty())
            break;
        HWND w = open.front();
        PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
        PostMessageW(w, WM_COMMAND, IDOK, 0);
        if (!wait_until([&] { return !IsWindow(w) || !IsWindowVisible(w); }))
            break;
        if (dialog_open() && g_host.windows.back() == w)
            g_host.windows.pop_back();
    }
    if (IsWindow(g_host.sheet))
        PostMessageW(g_host.sheet, PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
    return 0;
}

int open_device(const WCHAR* instance_id) {
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (set == INVALID_HANDLE_VALUE ||
        !SetupDiOpenDeviceInfoW(set, instance_id, nullptr, 0, &data)) {
        printf("pagehost: no device %s: error %lu\n", narrow(instance_id).c_str(), GetLastError());
        if (set != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(set);
        return 1;
    }
    std::wstring name = device_property(set, &data, SPDRP_FRIENDLYNAME);
    if (name.empty())
        name = device_property(set, &data, SPDRP_DEVICEDESC);
    printf("pagehost: device %s \"%s\", user interface language %u\n", narrow(instance_id).c_str(),
           narrow(name).c_str(), GetUserDefaultUILanguage());

    std::vector<HPROPSHEETPAGE> pages;
    std::vector<HMODULE> libraries;
    for (const std::wstring& entry : providers(set, &data)) {
        const size_t comma = entry.find(L',');
        const std::wstring library =
            library_for_host(entry.substr(0, comma == std::wstring::npos ? entry.size() : comma));
        std::string export_name =
            comma == std::wstring::npos ? "" : narrow(entry.substr(comma + 1));
        while (!export_name.empty() && export_name.front() == ' ')
            export_name.erase(0, 1);
        HMODULE module = LoadLibraryW(library.c_str());
        if (!module) {
            printf("pagehost: provider %s: cannot load %s: error %lu\n", narrow(entry).c_str(),
                   narrow(library).c_str(), GetLastError());
            continue;
        }
        libraries.push_back(module);
        typedef BOOL(WINAPI * Provider)(PSP_PROPSHEETPAGE_REQUEST, LPFNADDPROPSHEETPAGE, LPARAM);
        auto provider = reinterpret_cast<Provider>(
            reinterpret_cast<void*>(GetProcAddress(module, export_name.c_str())));
        if (!provider) {
            printf("pagehost: provider %s: no export %s\n", narrow(entry).c_str(),
                   export_name.c_str());
            continue;
        }
        SP_PROPSHEETPAGE_REQUEST request{sizeof request, SPPSR_ENUM_ADV_DEVICE_PROPERTIES, set,
                                         &data};
        const size_t before = pages.size();
        SetLastError(0);
        BOOL ok = provider(&request, add_page, reinterpret_cast<LPARAM>(&pages));
        printf("pagehost: provider %s (%s): %s, %u page(s)\n", narrow(entry).c_str(),
               narrow(library).c_str(), ok ? "TRUE" : "FALSE",
               static_cast<unsigned>(pages.size() - before));
    }
    int result = 0;
    if (pages.empty()) {
        printf("pagehost: no page to show\n");
        result = 1;
    } else {
        const std::wstring caption = name + L" Properties";
        PROPSHEETHEADERW header{};
        header.dwSize = sizeof header;
        header.dwFlags = PSH_NOCONTEXTHELP | PSH_USECALLBACK;
        header.pszCaption = caption.c_str();
        header.nPages = static_cast<UINT>(pages.size());
        header.phpage = pages.data();
        header.pfnCallback = sheet_callback;
        WNDCLASSW helper_class{};
        helper_class.lpfnWndProc = helper_proc;
        helper_class.lpszClassName = L"pagehost helper";
        RegisterClassW(&helper_class);
        g_host.helper = CreateWindowExW(0, helper_class.lpszClassName, L"", 0, 0, 0, 0, 0,
                                        HWND_MESSAGE, nullptr, nullptr, nullptr);
        g_host.gui_thread = GetCurrentThreadId();
        g_host.mark = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE driver = CreateThread(nullptr, 0, driver_thread, nullptr, 0, nullptr);
        INT_PTR shown = PropertySheetW(&header);
        WaitForSingleObject(driver, INFINITE);
        CloseHandle(driver);
        CloseHandle(g_host.mark);
        DestroyWindow(g_host.helper);
        printf("pagehost: sheet closed (%ld)\n", static_cast<long>(shown));
        result = shown < 0 || g_host.failures ? 1 : g_host.misfits ? kMisfitExit : 0;
    }
    for (HMODULE m : libraries)
        FreeLibrary(m);
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

} // namespace

int wmain(int argc, WCHAR** argv) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 3 && wcscmp(argv[1], L"templates") == 0)
        return check_templates(argv[2]);
    if (argc < 2) {
        printf("usage: pagehost INSTANCE_ID STEP... | pagehost templates LIBRARY\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i)
        g_host.steps.push_back(argv[i]);
    return open_device(argv[1]);
}
