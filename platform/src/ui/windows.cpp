// The window table, messages and the window calls, dialogs from templates and the modal
// loop of DialogBoxParamW.
#include "platform/src/ui/resources.h"
#include "platform/src/ui/window.h"

#include <algorithm>
#include <utility>
#include <cstring>
#include <map>

namespace winsim::ui {

namespace {

// Owns each live window by handle. A handle counts as a window just as long as its entry is here:
// new_window adds it and destroy_tree erases it. Access needs ui_lock().
std::map<HWND, std::shared_ptr<Window>>& table() {
    static std::map<HWND, std::shared_ptr<Window>> t;
    return t;
}

// Handles go up in steps of 2 and are not given out again after a window is destroyed, so a stale
// handle kept by a caller does not come to name a newer window.
ULONG_PTR next_handle = 0x20000;

// The running modal dialogs, outermost first. DialogBoxParamW pushes its dialog before calling the
// handler and removes it afterwards, so nested dialogs stack up here.
std::vector<HWND>& modal_stack() {
    static std::vector<HWND> v;
    return v;
}

// What drives a modal dialog in place of a user. While it is empty, DialogBoxParamW goes straight
// to sending Cancel.
std::function<void(HWND)>& modal_handler() {
    static std::function<void(HWND)> h;
    return h;
}

} // namespace

// The product is formed in 64 bits, so two ints cannot overflow it. The denominator must be
// positive. For 7 * 6 / 4, (42 + 2) / 4 gives 11; for -7 * 6 / 4, (-42 - 2) / 4 gives -11.
int mul_div(int value, int numerator, int denominator) {
    // MulDiv rounds half away from zero.
    long long p = static_cast<long long>(value) * numerator;
    long long q = denominator;
    return static_cast<int>(p >= 0 ? (p + q / 2) / q : (p - q / 2) / q);
}

std::recursive_mutex& ui_lock() {
    static std::recursive_mutex m;
    return m;
}

// Takes no lock and sets no last error; the caller holds ui_lock(). The returned shared_ptr keeps
// the Window's memory alive even if a procedure destroys the window meanwhile, so code holding one
// checks destroyed or looks the handle up again.
std::shared_ptr<Window> find_window(HWND hwnd) {
    auto it = table().find(hwnd);
    return it == table().end() ? nullptr : it->second;
}

std::shared_ptr<Window> window_or_error(HWND hwnd) {
    auto w = find_window(hwnd);
    if (!w)
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// The window is in the table and in its parent's children before its style, id and text are set;
// the caller fills those in. A dialog is listed under its owner in the same way as a control,
// which is why destroying the owner destroys the dialog too.
std::shared_ptr<Window> new_window(WindowKind kind, const std::u16string& class_name, HWND parent) {
    auto w = std::make_shared<Window>();
    w->hwnd = reinterpret_cast<HWND>(next_handle);
    next_handle += 2;
    w->kind = kind;
    w->class_name = class_name;
    w->parent = parent;
    table()[w->hwnd] = w;
    if (auto p = find_window(parent))
        p->children.push_back(w->hwnd);
    return w;
}

// The control's id goes in the low word and the code in the high word. The call returns only after
// the parent has handled the message, and the parent may have destroyed the control by then.
void notify_parent(Window& control, WORD code) {
    if (control.parent)
        SendMessageW(control.parent, WM_COMMAND, MAKEWPARAM(control.id, code),
                     reinterpret_cast<LPARAM>(control.hwnd));
}

LRESULT text_message(Window& w, UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) {
    // The flag is needed because 0 is also a real answer, for example the length of an empty text.
    handled = true;
    switch (msg) {
    case WM_SETTEXT:
        // A null pointer clears the text.
        w.text = lparam ? reinterpret_cast<const char16_t*>(lparam) : u"";
        return TRUE;
    case WM_GETTEXT: {
        auto* buffer = reinterpret_cast<char16_t*>(lparam);
        if (!buffer || wparam == 0)
            return 0;
        // wparam counts the terminating zero. With room for 4 and the text "Hello", 3 characters
        // are copied, the zero goes in the fourth place and 3 is returned.
        size_t n = std::min<size_t>(w.text.size(), wparam - 1);
        std::memcpy(buffer, w.text.data(), n * sizeof(char16_t));
        buffer[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(w.text.size());
    }
    handled = false;
    return 0;
}

LRESULT text_or_not_implemented(Window& w, UINT msg, WPARAM wparam, LPARAM lparam) {
    bool handled;
    LRESULT r = text_message(w, msg, wparam, lparam, handled);
    if (!handled)
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return r;
}

namespace {

// The procedure sees each message first, and the built-in handling runs only when it returned 0.
// The messages that answer with the return value directly never reach that handling when a
// procedure is set.
LRESULT dialog_message(const std::shared_ptr<Window>& w, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (w->dialog_proc) {
        // The answer starts at 0 for every message: a procedure that handles a message
        // without setting DWLP_MSGRESULT answers 0, not what it set for an earlier one.
        w->msg_result = 0;
        INT_PTR r = w->dialog_proc(w->hwnd, msg, wparam, lparam);
        // These messages answer with the procedure's return value itself; the others with
        // DWLP_MSGRESULT when the procedure handled them.
        if (msg == WM_INITDIALOG || msg == WM_CTLCOLORSTATIC)
            return r;
        if (r)
            return w->msg_result;
    }
    // The procedure may have destroyed its own dialog; the defaults below must not act on a window
    // that is gone.
    if (w->destroyed)
        return 0;
    bool handled = false;
    LRESULT r = text_message(*w, msg, wparam, lparam, handled);
    if (handled)
        return r;
    // Nothing is destroyed here: the dialog closes only if its procedure acts on the command. The
    // control handle passed along is null when the dialog has no Cancel button.
    if (msg == WM_CLOSE) {
        // As the Esc key and the close box do: the dialog's Cancel.
        HWND cancel = GetDlgItem(w->hwnd, IDCANCEL);
        SendMessageW(w->hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(cancel));
    }
    return 0;
}

// The font's base units as Windows measures them at 96 dots per inch: the average width of
// the 52 letters and the character height. "MS Shell Dlg" 8 pt and the faces it stands for
// give 6 by 13; the system font of a template without DS_SETFONT gives 8 by 16.
bool base_units(bool has_font, WORD points, const std::u16string& face, int& x, int& y) {
    // False means the metrics are unknown, and create_dialog then refuses the template rather than
    // placing controls by guessed units.
    if (!has_font) {
        x = 8;
        y = 16;
        return true;
    }
    std::u16string lower;
    // Only A to Z are folded, which is enough for comparing with the ASCII names below.
    for (char16_t c : face)
        lower.push_back(c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c);
    bool shell = lower == u"ms shell dlg" || lower == u"ms shell dlg 2" ||
                 lower == u"ms sans serif" || lower == u"microsoft sans serif" ||
                 lower == u"tahoma";
    if (!shell || points != 8)
        return false;
    x = 6;
    y = 13;
    return true;
}

// A bounds-checked cursor over a template. A failed read returns 0 and clears ok, and nothing sets
// ok again, so a caller can read a whole run of fields and test ok once at the end.
struct Reader {
    const BYTE* p;
    const BYTE* end;
    bool ok = true;
    WORD word() {
        if (end - p < 2) {
            ok = false;
            return 0;
        }
        WORD v = WORD(p[0] | p[1] << 8);
        p += 2;
        return v;
    }
    DWORD dword() {
        WORD lo = word();
        WORD hi = word();
        // The low word comes first: the bytes 78 56 34 12 give 0x12345678. The two reads are
        // separate statements because their order matters.
        return DWORD(lo) | DWORD(hi) << 16;
    }
    BYTE byte() {
        if (end - p < 1) {
            ok = false;
            return 0;
        }
        return *p++;
    }
    std::u16string string() {
        std::u16string s;
        // Ends at the terminating zero, which is consumed, or at the end of the data, where ok
        // turns false.
        for (WORD c = word(); ok && c; c = word())
            s.push_back(char16_t(c));
        return s;
    }
    // A string or an ordinal (0xFFFF and a WORD); ordinal 0 when there is neither.
    std::u16string string_or_ordinal(WORD& ordinal) {
        ordinal = 0;
        if (end - p < 2) {
            ok = false;
            return {};
        }
        // Only peeked at: if it is not the ordinal marker it is the first character of the string,
        // or the zero of an empty one, and string() must still read it.
        WORD first = WORD(p[0] | p[1] << 8);
        if (first == 0xFFFF) {
            word();
            ordinal = word();
            return {};
        }
        return string();
    }
    // Rounds up to a multiple of 4 counted from the template's start, not from the memory address:
    // offset 18 becomes 20 and 20 stays. If p passes the end, later reads still fail because end -
    // p is negative.
    void align(const BYTE* base) {
        size_t off = size_t(p - base);
        p = base + ((off + 3) & ~size_t(3));
        if (p > end)
            ok = false;
    }
};

// Tears a window down from the top: the dialog hears WM_DESTROY while its controls still exist,
// then the children go, then the window leaves its parent's list and the table. The caller passes
// its own shared_ptr, so the Window outlives the erased table entry.
void destroy_tree(const std::shared_ptr<Window>& w) {
    if (w->destroyed)
        return;
    // Set before any callback, so a DestroyWindow on the same handle from within WM_DESTROY
    // returns at the check above instead of recursing.
    w->destroyed = true;
    if (w->kind == WindowKind::Sheet)
        sheet_destroyed(*w);
    if (w->kind == WindowKind::Dialog && w->dialog_proc)
        w->dialog_proc(w->hwnd, WM_DESTROY, 0, 0);
    // Iterates over a copy, because each destroyed child removes itself from w->children. A child
    // that is already gone is skipped by the lookup.
    for (HWND child : std::vector<HWND>(w->children))
        if (auto c = find_window(child))
            destroy_tree(c);
    if (auto p = find_window(w->parent)) {
        auto& siblings = p->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), w->hwnd), siblings.end());
    }
    // Done last, so the handle still resolves for calls the procedure makes during WM_DESTROY.
    table().erase(w->hwnd);
}

} // namespace

const BYTE* dialog_template(HINSTANCE instance, LPCWSTR name, DWORD& size) {
    ResourceData data = find_resource_data(instance, RT_DIALOG, name);
    size = data.size;
    return data.data;
}

std::u16string template_caption(const BYTE* tmpl, DWORD size) {
    Reader r{tmpl, tmpl + size};
    // A first word of 1 followed by 0xFFFF marks the extended template; a plain one starts
    // directly with its style.
    bool extended = size >= 4 && tmpl[0] == 1 && tmpl[1] == 0 && tmpl[2] == 0xFF && tmpl[3] == 0xFF;
    // The fixed head: 26 bytes in the extended form, 18 in the plain one.
    for (int i = 0; i < (extended ? 13 : 9); ++i)
        r.word();
    // Menu and window class come before the caption and are read only to step over them. A caption
    // given as an ordinal yields an empty string.
    WORD ordinal;
    r.string_or_ordinal(ordinal);
    r.string_or_ordinal(ordinal);
    std::u16string title = r.string_or_ordinal(ordinal);
    return r.ok ? title : u"";
}

// Works in two phases. The whole template is parsed and each control class checked before the
// first window is made, so a bad template returns null and leaves the window table untouched. Then
// the dialog and its controls are created, and WM_INITDIALOG is sent last.
HWND create_dialog(HINSTANCE instance, const BYTE* tmpl, DWORD size, HWND parent, DLGPROC proc,
                   LPARAM param) {
    Reader r{tmpl, tmpl + size};
    bool extended = size >= 4 && tmpl[0] == 1 && tmpl[1] == 0 && tmpl[2] == 0xFF && tmpl[3] == 0xFF;
    DWORD style, ex_style;
    if (extended) {
        r.word();
        r.word();
        r.dword(); // help id
        // The extended form stores the extended style before the style, the plain form the other
        // way round; the items below follow the same pattern.
        ex_style = r.dword();
        style = r.dword();
    } else {
        style = r.dword();
        ex_style = r.dword();
    }
    WORD count = r.word();
    // The words are signed, so 0xFFF6 is -10 and a dialog can lie left of or above its origin.
    // Each declarator is evaluated before the next, which keeps the reads in order.
    short x = short(r.word()), y = short(r.word()), cx = short(r.word()), cy = short(r.word());
    WORD ordinal;
    r.string_or_ordinal(ordinal); // menu
    std::u16string window_class = r.string_or_ordinal(ordinal);
    // Must be worked out here, since reading the title overwrites ordinal.
    bool custom_class = !window_class.empty() || ordinal != 0;
    std::u16string title = r.string_or_ordinal(ordinal);
    WORD points = 0;
    std::u16string face;
    // The font fields are in the template only when this style bit is set. Reading them without it
    // would consume the start of the first item.
    bool has_font = (style & DS_SETFONT) != 0;
    if (has_font) {
        points = r.word();
        if (extended) {
            r.word(); // weight
            r.byte(); // italic
            r.byte(); // character set
        }
        face = r.string();
    }
    // One test covers all the reads of the header, since ok stays false after the first short
    // read.
    if (!r.ok) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    int bx = 0, by = 0;
    if (custom_class || !base_units(has_font, points, face, bx, by)) {
        // Dialog classes of their own and fonts other than the shell's are not kept.
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    if (parent && !find_window(parent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if ((style & WS_CHILD) && !parent) {
        SetLastError(ERROR_TLW_WITH_WSCHILD);
        return nullptr;
    }

    struct Item {
        DWORD style, ex_style;
        RECT units;
        int id;
        std::u16string class_name;
        WORD class_ordinal;
        std::u16string text;
        WORD text_ordinal;
    };
    std::vector<Item> items;
    // Stops at the first truncated item, so a large count on short data does not keep adding empty
    // items.
    for (WORD i = 0; i < count && r.ok; ++i) {
        // Each item starts on a 4-byte boundary. The strings and extra data before it have varying
        // lengths, so without this step the fields would be read from the wrong place.
        r.align(tmpl);
        Item it{};
        if (extended) {
            r.dword(); // help id
            it.ex_style = r.dword();
            it.style = r.dword();
        } else {
            it.style = r.dword();
            it.ex_style = r.dword();
        }
        short ix = short(r.word()), iy = short(r.word()), icx = short(r.word()),
              icy = short(r.word());
        // Kept as edges, not as a size: x 10 with width 50 is stored as left 10, right 60.
        it.units = {ix, iy, ix + icx, iy + icy};
        // The plain form has a 16-bit id, sign-extended so that 0xFFFF becomes -1, the value
        // callers pass to GetDlgItem for such a control.
        it.id = extended ? int(r.dword()) : int(short(r.word()));
        it.class_name = r.string_or_ordinal(it.class_ordinal);
        it.text = r.string_or_ordinal(it.text_ordinal);
        // The byte count of the item's creation data. The data is stepped over and not handed to
        // the control, and the count is compared with what is left before the cursor moves.
        WORD extra = r.word();
        if (r.end - r.p < extra)
            r.ok = false;
        else
            r.p += extra;
        items.push_back(std::move(it));
    }
    if (!r.ok) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    for (Item& it : items) {
        if (it.class_ordinal) {
            static const char16_t* const atoms[] = {u"Button",  u"Edit",      u"Static",
                                                    u"ListBox", u"ScrollBar", u"ComboBox"};
            // Predefined classes are given by number: 0x80 is Button, 0x82 Static, 0x85 ComboBox.
            // Any other ordinal leaves the name empty for control_kind to judge.
            if (it.class_ordinal >= 0x80 && it.class_ordinal <= 0x85)
                it.class_name = atoms[it.class_ordinal - 0x80];
        }
        WindowKind kind;
        std::u16string canonical;
        // One control of an unknown class fails the whole dialog, and no window exists yet that
        // would have to be undone.
        if (!control_kind(it.class_name, kind, canonical)) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        it.class_name = canonical;
    }

    auto dialog = new_window(WindowKind::Dialog, u"#32770", parent);
    dialog->style = style;
    dialog->ex_style = ex_style;
    dialog->text = title;
    dialog->instance = instance;
    dialog->dialog_units = {x, y, x + cx, y + cy};
    dialog->base_x = bx;
    dialog->base_y = by;
    // Horizontal units are quarters of the base width, vertical ones eighths of the base height.
    // With base 6 by 13, x 7 and width 50 give left 11 (from 10.5) and right 86 (from 85.5).
    // Converting edges rather than sizes makes neighbours that share an edge in units share it in
    // pixels.
    dialog->pixels = {mul_div(x, bx, 4), mul_div(y, by, 8), mul_div(x + cx, bx, 4),
                      mul_div(y + cy, by, 8)};
    HWND first_tab = nullptr;
    for (Item& it : items) {
        WindowKind kind;
        std::u16string canonical;
        control_kind(it.class_name, kind, canonical);
        auto c = new_window(kind, canonical, dialog->hwnd);
        // Forced on whatever the template says, because IsWindowVisible and the owner search in
        // DialogBoxParamW climb to the parent only through windows with WS_CHILD.
        c->style = it.style | WS_CHILD;
        c->ex_style = it.ex_style;
        c->id = it.id;
        c->text = it.text;
        c->instance = instance;
        c->dialog_units = it.units;
        c->pixels = {mul_div(it.units.left, bx, 4), mul_div(it.units.top, by, 8),
                     mul_div(it.units.right, bx, 4), mul_div(it.units.bottom, by, 8)};
        init_control(*c);
        // The first enabled tab stop in template order; it is offered to the procedure in the
        // wParam of WM_INITDIALOG.
        if (!first_tab && (c->style & WS_TABSTOP) && !(c->style & WS_DISABLED))
            first_tab = c->hwnd;
    }
    // Set only now, so messages that reach the dialog while its controls are being set up do not
    // call the procedure before WM_INITDIALOG.
    dialog->dialog_proc = proc;
    HWND hwnd = dialog->hwnd;
    if (proc) {
        // For this message dialog_message passes on the procedure's own return value: nonzero
        // accepts the default focus, 0 means the procedure chose for itself.
        LRESULT focus_default =
            SendMessageW(hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(first_tab), param);
        if (!find_window(hwnd))
            return nullptr; // the procedure destroyed its dialog
        if (focus_default && first_tab)
            dialog->focus = first_tab;
    }
    return hwnd;
}

// Passing an empty function removes the handler.
void set_modal_handler(std::function<void(HWND dialog)> handler) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    modal_handler() = std::move(handler);
}

// Returns a copy taken under the lock; the innermost dialog is the last element.
std::vector<HWND> modal_dialogs() {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    return modal_stack();
}

} // namespace winsim::ui

using namespace winsim::ui;

// The way into a window for all the calls below. It runs the handler on the calling thread and
// holds the lock until the handler returns. The local shared_ptr keeps the Window alive if the
// handler destroys it. A broadcast is only recorded and reaches no window here.
LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    if (hWnd == HWND_BROADCAST) {
        record_broadcast(Msg, wParam, lParam);
        return 0;
    }
    auto w = window_or_error(hWnd);
    if (!w)
        return 0;
    switch (w->kind) {
    case WindowKind::Dialog:
        return dialog_message(w, Msg, wParam, lParam);
    case WindowKind::Sheet:
        return sheet_message(*w, Msg, wParam, lParam);
    default:
        return control_message(*w, Msg, wParam, lParam);
    }
}

// A missing control also gives 0, so the result alone does not tell it from a control that
// answered 0; GetDlgItem sets the last error.
LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam,
                                   LPARAM lParam) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item ? SendMessageW(item, Msg, wParam, lParam) : 0;
}

// Delivers at once, like SendMessageW, but reports only whether there was a window to deliver to.
// The handle is checked first because the handler's answer is dropped.
BOOL WINAPI SendNotifyMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    if (hWnd == HWND_BROADCAST) {
        record_broadcast(Msg, wParam, lParam);
        return TRUE;
    }
    if (!window_or_error(hWnd))
        return FALSE;
    SendMessageW(hWnd, Msg, wParam, lParam);
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    return find_window(hWnd) != nullptr;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = window_or_error(hWnd);
    if (!w)
        return FALSE;
    destroy_tree(w);
    return TRUE;
}

HWND WINAPI GetParent(HWND hWnd) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = window_or_error(hWnd);
    if (!w)
        return nullptr;
    // A top-level window and a bad handle both return null; clearing the last error lets the
    // caller tell them apart.
    if (!w->parent)
        SetLastError(ERROR_SUCCESS);
    return w->parent;
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = window_or_error(hDlg);
    if (!w)
        return nullptr;
    // Looks at direct children only, in creation order, so with duplicate ids the first one
    // created is found.
    for (HWND child : w->children)
        if (auto c = find_window(child); c && c->id == nIDDlgItem)
            return child;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int WINAPI GetDlgCtrlID(HWND hWnd) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = window_or_error(hWnd);
    return w ? w->id : 0;
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = window_or_error(hWnd);
    if (!w)
        return FALSE;
    BOOL was_disabled = (w->style & WS_DISABLED) != 0;
    if (bEnable)
        w->style &= ~DWORD(WS_DISABLED);
    else
        w->style |= WS_DISABLED;
    // Sent only when the state changes, and after the style is updated, so the handler already
    // sees the new state. Enabling a disabled window compares 1 with 0 and sends; enabling an
    // enabled one compares 0 with 0 and does not.
    if (was_disabled != !bEnable)
        SendMessageW(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    // The result is the earlier disabled state, not success: FALSE may mean that the window was
    // enabled or that the handle was bad.
    return was_disabled;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = window_or_error(hWnd);
    return w && !(w->style & WS_DISABLED);
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = window_or_error(hWnd);
    if (!w)
        return FALSE;
    BOOL was_visible = (w->style & WS_VISIBLE) != 0;
    // Any command other than SW_HIDE just sets the visible bit; the result is the state before the
    // call.
    if (nCmdShow == SW_HIDE)
        w->style &= ~DWORD(WS_VISIBLE);
    else
        w->style |= WS_VISIBLE;
    return was_visible;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    // A child is visible only if each window above it is too, up to and including the first one
    // without WS_CHILD. The climb stops there, so a hidden owner does not hide a dialog it owns.
    for (auto w = find_window(hWnd); w; w = find_window(w->parent)) {
        if (!(w->style & WS_VISIBLE))
            return FALSE;
        if (!(w->style & WS_CHILD))
            return TRUE;
    }
    return FALSE;
}

namespace {
// May still hold the handle of a destroyed window, so SetFocus and GetFocus look it up before
// returning it.
HWND focus_window = nullptr;
}

HWND WINAPI SetFocus(HWND hWnd) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    // Null is accepted and clears the focus; a bad handle leaves it as it was.
    if (hWnd && !window_or_error(hWnd))
        return nullptr;
    HWND previous = find_window(focus_window) ? focus_window : nullptr;
    focus_window = hWnd;
    return previous;
}

HWND WINAPI GetFocus(void) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    return find_window(focus_window) ? focus_window : nullptr;
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    if (!window_or_error(hWnd))
        return FALSE;
    // Goes through a message, so a dialog procedure can see or answer the change before the stored
    // text is touched.
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    if (!window_or_error(hWnd)) {
        // Leaves the caller with an empty string rather than an unset buffer.
        if (lpString && nMaxCount > 0)
            lpString[0] = 0;
        return 0;
    }
    // A negative count would turn into a huge WPARAM and lift the limit on the copy.
    if (nMaxCount <= 0)
        return 0;
    return int(
        SendMessageW(hWnd, WM_GETTEXT, WPARAM(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

int WINAPI GetWindowTextLengthW(HWND hWnd) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    if (!window_or_error(hWnd))
        return 0;
    return int(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item ? SetWindowTextW(item, lpString) : FALSE;
}

UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    if (!item) {
        if (lpString && cchMax > 0)
            lpString[0] = 0;
        return 0;
    }
    return UINT(GetWindowTextW(item, lpString, cchMax));
}

BOOL WINAPI SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned) {
    // The same bits print differently: 0xFFFFFFFF is "-1" when signed and "4294967295" when not.
    std::string digits =
        bSigned ? std::to_string(static_cast<int>(uValue)) : std::to_string(uValue);
    std::u16string text(digits.begin(), digits.end());
    return SetDlgItemTextW(hDlg, nIDDlgItem, text.c_str());
}

// Parses at most the first 31 characters of the control's text. Signed, "  -12ab" gives -12 with
// *lpTranslated TRUE. The flag is cleared first and set only on success, which separates a real 0
// from a failure.
UINT WINAPI GetDlgItemInt(HWND hDlg, int nIDDlgItem, BOOL* lpTranslated, BOOL bSigned) {
    WCHAR buffer[32];
    if (lpTranslated)
        *lpTranslated = FALSE;
    // An empty text also has length 0, so a second lookup tells it from a missing control. The
    // empty buffer then fails at the digit test below.
    if (!GetDlgItemTextW(hDlg, nIDDlgItem, buffer, 32) && !GetDlgItem(hDlg, nIDDlgItem))
        return 0;
    // Leading spaces, a sign, then decimal digits up to the first other character.
    const char16_t* p = buffer;
    while (*p == u' ')
        ++p;
    bool negative = false;
    // In an unsigned read a minus is not a digit, so "-5" fails.
    if (bSigned && *p == u'-') {
        negative = true;
        ++p;
    }
    if (*p < u'0' || *p > u'9')
        return 0;
    unsigned long long v = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        v = v * 10 + unsigned(*p - u'0');
        // Checked after each digit, so v stays far below the 64-bit limit however many digits
        // follow.
        if (v > 0xFFFFFFFFull)
            return 0;
    }
    // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
    if (bSigned && v > (negative ? 0x80000000ull : 0x7FFFFFFFull))
        return 0;
    if (lpTranslated)
        *lpTranslated = TRUE;
    // A negative value comes back as its 32-bit pattern: -5 is 0xFFFFFFFB, which the caller casts
    // to int.
    return negative ? UINT(-static_cast<long long>(v)) : UINT(v);
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = window_or_error(hWnd);
    if (!w)
        return 0;
    LONG_PTR previous = 0;
    bool dialog = w->kind == WindowKind::Dialog;
    // The previous value may itself be 0, so the last error is cleared to let the caller tell that
    // from a failure.
    SetLastError(ERROR_SUCCESS);
    if (nIndex == GWLP_USERDATA) {
        previous = std::exchange(w->user_data, dwNewLong);
    } else if (nIndex == GWL_STYLE) {
        // Only the stored bits change: setting WS_DISABLED this way sends no WM_ENABLE, unlike
        // EnableWindow.
        previous = LONG_PTR(std::exchange(w->style, DWORD(dwNewLong)));
    } else if (nIndex == GWL_EXSTYLE) {
        previous = LONG_PTR(std::exchange(w->ex_style, DWORD(dwNewLong)));
    } else if (nIndex == GWLP_ID) {
        previous = std::exchange(w->id, int(dwNewLong));
    } else if (dialog && nIndex == int(DWLP_MSGRESULT)) {
        // This is how a dialog procedure gives its answer: it sets the slot while handling a
        // message and returns nonzero, and dialog_message then returns the slot. A message sent to
        // the same dialog in between resets it to 0, so it should be set last.
        previous = std::exchange(w->msg_result, dwNewLong);
    } else if (dialog && nIndex == int(DWLP_USER)) {
        previous = std::exchange(w->dialog_user, dwNewLong);
    } else if (dialog && nIndex == int(DWLP_DLGPROC)) {
        // Takes effect from the next message; a call already running finishes in the old
        // procedure.
        previous = reinterpret_cast<LONG_PTR>(
            std::exchange(w->dialog_proc, reinterpret_cast<DLGPROC>(dwNewLong)));
    } else {
        SetLastError(ERROR_INVALID_INDEX);
    }
    return previous;
}

// Also reads the instance and the parent, which the setter above does not accept. The dialog slots
// exist only for dialogs; on other kinds they end in ERROR_INVALID_INDEX.
LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = window_or_error(hWnd);
    if (!w)
        return 0;
    bool dialog = w->kind == WindowKind::Dialog;
    switch (nIndex) {
    case GWLP_USERDATA:
        return w->user_data;
    case GWL_STYLE:
        return LONG_PTR(w->style);
    case GWL_EXSTYLE:
        return LONG_PTR(w->ex_style);
    case GWLP_ID:
        return w->id;
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT:
        return reinterpret_cast<LONG_PTR>(w->parent);
    }
    if (dialog && nIndex == int(DWLP_MSGRESULT))
        return w->msg_result;
    if (dialog && nIndex == int(DWLP_USER))
        return w->dialog_user;
    if (dialog && nIndex == int(DWLP_DLGPROC))
        return reinterpret_cast<LONG_PTR>(w->dialog_proc);
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    HWND item = GetDlgItem(hDlg, nIDButton);
    if (!item)
        return FALSE;
    SendMessageW(item, BM_SETCHECK, uCheck, 0);
    return TRUE;
}

UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    HWND item = GetDlgItem(hDlg, nIDButton);
    // A missing control reads the same as an unchecked one.
    return item ? UINT(SendMessageW(item, BM_GETCHECK, 0, 0)) : 0;
}

BOOL WINAPI CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = window_or_error(hDlg);
    if (!w)
        return FALSE;
    // Every control whose id lies in the range gets BM_SETCHECK: the one named checked,
    // the others cleared; controls outside the range are left alone.
    for (HWND child : std::vector<HWND>(w->children)) {
        // The loop runs over a copy and looks each child up again, since handling BM_SETCHECK may
        // run code that destroys controls.
        auto c = find_window(child);
        if (c && c->id >= nIDFirstButton && c->id <= nIDLastButton)
            SendMessageW(child, BM_SETCHECK, c->id == nIDCheckButton ? BST_CHECKED : BST_UNCHECKED,
                         0);
    }
    return TRUE;
}

BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = window_or_error(hDlg);
    if (!w || !lpRect)
        return FALSE;
    // Only dialogs carry base units, so there is nothing to convert with for other windows.
    if (w->kind != WindowKind::Dialog) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The same conversion create_dialog uses, so results line up with its controls: with base 6 by
    // 13, the rectangle 0, 0, 100, 8 becomes 0, 0, 150, 13.
    lpRect->left = mul_div(lpRect->left, w->base_x, 4);
    lpRect->right = mul_div(lpRect->right, w->base_x, 4);
    lpRect->top = mul_div(lpRect->top, w->base_y, 8);
    lpRect->bottom = mul_div(lpRect->bottom, w->base_y, 8);
    return TRUE;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = window_or_error(hWnd);
    if (!w || !lpRect)
        return FALSE;
    // Children are placed in their parent's client area; the top window at its origin.
    RECT r = w->pixels;
    // Adds the left and top of each window up the parent chain to both edges, so the size is
    // unchanged. A button at 10, 20 in a top-level dialog at 100, 50 starts at 110, 70.
    for (auto p = find_window(w->parent); p; p = find_window(p->parent)) {
        r.left += p->pixels.left;
        r.right += p->pixels.left;
        r.top += p->pixels.top;
        r.bottom += p->pixels.top;
    }
    *lpRect = r;
    return TRUE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = window_or_error(hWnd);
    if (!w || !lpRect)
        return FALSE;
    *lpRect = {0, 0, w->pixels.right - w->pixels.left, w->pixels.bottom - w->pixels.top};
    return TRUE;
}

HWND WINAPI CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                               DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    DWORD size = 0;
    const BYTE* tmpl = dialog_template(hInstance, lpTemplateName, size);
    if (!tmpl)
        return nullptr;
    return create_dialog(hInstance, tmpl, size, hWndParent, lpDialogFunc, dwInitParam);
}

// There is no message loop: the modal handler works the dialog on this thread, and once it returns
// the dialog is cancelled if still open. The lock is held throughout, so window calls from other
// threads wait until the dialog is over.
INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                               DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    HWND dialog =
        CreateDialogParamW(hInstance, lpTemplateName, hWndParent, lpDialogFunc, dwInitParam);
    if (!dialog)
        return -1;
    // Held to the end, so the result can be read even if the dialog is destroyed while it runs.
    auto w = find_window(dialog);
    w->style |= WS_VISIBLE; // shown whatever its template says
    // The owner, the top-level window of the parent given, is disabled while it runs.
    HWND owner = hWndParent;
    for (auto o = find_window(owner); o && (o->style & WS_CHILD) && o->parent;
         o = find_window(owner))
        owner = o->parent;
    // Remembered so that a nested dialog with the same owner does not enable it while the outer
    // one still runs.
    bool owner_was_enabled = owner && IsWindowEnabled(owner);
    if (owner_was_enabled)
        EnableWindow(owner, FALSE);
    modal_stack().push_back(dialog);
    // The procedure may already have called EndDialog during WM_INITDIALOG, in which case the
    // handler is not called.
    if (!w->ended && modal_handler()) {
        // Called through a copy, so the handler may install another one while it runs.
        auto handler = modal_handler();
        handler(dialog);
    }
    // With no handler, or one that left the dialog open, Cancel is sent as if pressed; the dialog
    // ends only if its procedure then calls EndDialog.
    if (!w->ended && find_window(dialog))
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
    modal_stack().erase(std::remove(modal_stack().begin(), modal_stack().end(), dialog),
                        modal_stack().end());
    if (owner_was_enabled)
        EnableWindow(owner, TRUE);
    bool ended = w->ended;
    INT_PTR result = w->end_result;
    if (find_window(dialog))
        DestroyWindow(dialog);
    // Reached when the procedure ignored Cancel, or when the dialog was destroyed without
    // EndDialog.
    if (!ended) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return -1;
    }
    return result;
}

BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = window_or_error(hDlg);
    if (!w)
        return FALSE;
    // Only records the outcome: the procedure goes on running and the window still exists. A
    // second call replaces the result.
    w->ended = true;
    w->end_result = nResult;
    // A modeless dialog is hidden; DialogBoxParamW destroys its dialog when it returns.
    w->style &= ~DWORD(WS_VISIBLE);
    return TRUE;
}
