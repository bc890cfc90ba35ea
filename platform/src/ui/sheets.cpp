// Property sheet pages and the headless property sheet: page creation and release with
// their callbacks, activation, PSM_CHANGED, and Apply, OK and Cancel.
#include "platform/src/ui/window.h"

#include <algorithm>
#include <utility>
#include <cstring>
#include <set>

namespace winsim::ui {

// Runs property sheets without a screen: pages are real dialogs whose visibility is just a style
// bit. CreatePropertySheetPageW makes a Page, open_sheet hands pages to a Sheet, and the press_
// and select_ functions act as the user's clicks. Dialogs are created on first activation, or at
// opening for premature pages, and learn of events through notify_page. Destroying the sheet
// window leads to sheet_destroyed, which releases its pages. The public functions take the
// recursive ui_lock, which lets page callbacks call back in on the same thread.
struct Page {
    std::vector<BYTE> copy; // the caller's structure and whatever it appended
    HWND hwnd = nullptr;
    HWND sheet = nullptr;
    bool refused = false; // PSPCB_CREATE said no
    PROPSHEETPAGEW* psp() { return reinterpret_cast<PROPSHEETPAGEW*>(copy.data()); }
};

struct Sheet {
    // In tab order; current indexes this list and is -1 when no page is active. Removing a page
    // must therefore adjust current as well.
    std::vector<Page*> pages;
    int current = -1;
    // Keyed by page window, so repeated PSM_CHANGED messages from one page count once and a single
    // PSM_UNCHANGED clears them.
    std::set<HWND> changed;
    bool cancel_to_close = false;
    bool restart = false, reboot = false;
    bool open = true;
};

namespace {

// Every page from its creation to its release. It is what makes a handle from a caller checkable.
std::set<Page*>& live_pages() {
    static std::set<Page*> s;
    return s;
}

// The pointer is looked up in the set before it is dereferenced, so a released or foreign handle
// gives nullptr.
Page* page_of(HPROPSHEETPAGE h) {
    auto* p = reinterpret_cast<Page*>(h);
    return live_pages().count(p) ? p : nullptr;
}

bool uses_callback(Page& p) {
    return (p.psp()->dwFlags & PSP_USECALLBACK) && p.psp()->pfnCallback;
}

// The smallest structure a page may give: up to and including pcRefParent.
constexpr DWORD kMinimumSize = offsetof(PROPSHEETPAGEW, pcRefParent) + sizeof(UINT*);
constexpr DWORD kKnownFlags = PSP_DLGINDIRECT | PSP_USEHICON | PSP_USEICONID | PSP_USETITLE |
                              PSP_RTLREADING | PSP_HASHELP | PSP_USEREFPARENT | PSP_USECALLBACK |
                              PSP_PREMATURE;

// Undoes creation in a fixed order: the dialog goes first, while the structure it was given still
// exists, then the callback hears PSPCB_RELEASE, then the caller's reference count drops. The
// structure is freed last because each earlier step reads it.
void release(Page* p) {
    if (p->hwnd && find_window(p->hwnd))
        DestroyWindow(p->hwnd);
    p->hwnd = nullptr;
    if (uses_callback(*p))
        p->psp()->pfnCallback(nullptr, PSPCB_RELEASE, p->psp());
    if ((p->psp()->dwFlags & PSP_USEREFPARENT) && p->psp()->pcRefParent)
        --*p->psp()->pcRefParent;
    live_pages().erase(p);
    delete p;
}

// Tries the explicit title, as text or string resource, then the text of the existing window, then
// the caption in the dialog template. A title resource that fails to load falls through to the
// next source.
std::u16string page_title(Page& p) {
    PROPSHEETPAGEW* psp = p.psp();
    if ((psp->dwFlags & PSP_USETITLE) && psp->pszTitle) {
        if (!IS_INTRESOURCE(psp->pszTitle))
            return psp->pszTitle;
        WCHAR buffer[256];
        if (LoadStringW(psp->hInstance, UINT(reinterpret_cast<ULONG_PTR>(psp->pszTitle)), buffer,
                        256))
            return buffer;
    }
    if (p.hwnd) {
        auto w = find_window(p.hwnd);
        return w ? w->text : u"";
    }
    // The caption of the template, which the tab shows before the page exists.
    DWORD size = 0;
    const BYTE* t = (psp->dwFlags & PSP_DLGINDIRECT)
                        ? reinterpret_cast<const BYTE*>(psp->pResource)
                        : dialog_template(psp->hInstance, psp->pszTemplate, size);
    return t ? template_caption(t, (psp->dwFlags & PSP_DLGINDIRECT) ? 0x10000 : size) : u"";
}

// Creates the page's dialog when it is first shown; false when the callback refuses or
// the template cannot be made.
bool create_page(Sheet& sheet, HWND sheet_hwnd, Page* p) {
    (void)sheet;
    // Creation happens at most once per page. A refusal is remembered too, so a page that said no
    // is not asked again by later activations.
    if (p->hwnd)
        return true;
    if (p->refused)
        return false;
    PROPSHEETPAGEW* psp = p->psp();
    if (uses_callback(*p) && !psp->pfnCallback(nullptr, PSPCB_CREATE, psp)) {
        p->refused = true;
        return false;
    }
    DWORD size = 0;
    const BYTE* tmpl;
    if (psp->dwFlags & PSP_DLGINDIRECT) {
        tmpl = reinterpret_cast<const BYTE*>(psp->pResource);
        size = 0x10000; // an in-memory template is read up to its own end
    } else {
        tmpl = dialog_template(psp->hInstance, psp->pszTemplate, size);
    }
    if (!tmpl) {
        p->refused = true;
        return false;
    }
    HWND page = create_dialog(psp->hInstance, tmpl, size, sheet_hwnd, psp->pfnDlgProc,
                              reinterpret_cast<LPARAM>(psp));
    if (!page) {
        p->refused = true;
        return false;
    }
    p->hwnd = page;
    // A new page starts hidden and activate() shows it. Premature pages thus exist, and can be
    // sent notifications, without being visible.
    if (auto w = find_window(page))
        w->style &= ~DWORD(WS_VISIBLE);
    return true;
}

// Sends a property sheet notification to a page and gives its answer (DWLP_MSGRESULT).
LRESULT notify_page(HWND sheet_hwnd, Page* p, UINT code, LPARAM lparam) {
    // A page without a window answers 0, which the callers take as consent.
    if (!p->hwnd)
        return 0;
    PSHNOTIFY n{};
    n.hdr.hwndFrom = sheet_hwnd;
    n.hdr.idFrom = 0;
    n.hdr.code = code;
    n.lParam = lparam;
    return SendMessageW(p->hwnd, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
}

// The shared pointer lets a caller go on using the Sheet after DestroyWindow has dropped the
// window.
std::shared_ptr<Sheet> sheet_of(HWND sheet) {
    auto w = find_window(sheet);
    return w && w->kind == WindowKind::Sheet ? w->sheet : nullptr;
}

bool activate(HWND sheet_hwnd, Sheet& s, int index) {
    if (index < 0 || index >= int(s.pages.size()))
        return false;
    Page* p = s.pages[size_t(index)];
    // The new page is created before the old one is hidden, so a refusal leaves the sheet showing
    // what it showed.
    if (!create_page(s, sheet_hwnd, p))
        return false;
    if (s.current >= 0 && s.current != index)
        if (auto old = find_window(s.pages[size_t(s.current)]->hwnd))
            old->style &= ~DWORD(WS_VISIBLE);
    s.current = index;
    if (auto w = find_window(p->hwnd))
        w->style |= WS_VISIBLE;
    // 0 accepts; -1 or another page's resource id would move on, which pages here never ask.
    notify_page(sheet_hwnd, p, PSN_SETACTIVE, 0);
    return true;
}

// Apply as the Apply and OK buttons do it; false when a page refused.
bool apply(HWND sheet_hwnd, Sheet& s, bool ok) {
    // A nonzero answer to PSN_KILLACTIVE vetoes the whole apply before any page has received
    // PSN_APPLY.
    if (s.current >= 0 && notify_page(sheet_hwnd, s.pages[size_t(s.current)], PSN_KILLACTIVE, 0))
        return false; // the page's data is not valid: it stays
    for (size_t i = 0; i < s.pages.size(); ++i) {
        Page* p = s.pages[i];
        if (!p->hwnd)
            continue; // pages never shown get no PSN_APPLY
        LRESULT r = notify_page(sheet_hwnd, p, PSN_APPLY, ok ? TRUE : FALSE);
        // A refusal stops the loop at this page. Earlier pages have already applied and are not
        // rolled back, and the changed set is left as it was.
        if (r == PSNRET_INVALID || r == PSNRET_INVALID_NOCHANGEPAGE) {
            if (r == PSNRET_INVALID && int(i) != s.current)
                activate(sheet_hwnd, s, int(i)); // the refusing page comes to the front
            return false;
        }
    }
    s.changed.clear();
    // After Apply the page shown is active again; OK closes the sheet instead.
    if (!ok && s.current >= 0)
        notify_page(sheet_hwnd, s.pages[size_t(s.current)], PSN_SETACTIVE, 0);
    return true;
}

} // namespace

void sheet_destroyed(Window& w) {
    Sheet& s = *w.sheet;
    s.open = false;
    s.current = -1;
    // Page by page in order: its window goes, then the page is released, shown or not.
    std::vector<Page*> pages = std::exchange(s.pages, {});
    for (Page* p : pages)
        release(p);
}

LRESULT sheet_message(Window& w, UINT msg, WPARAM wparam, LPARAM lparam) {
    // Holds a share of the Sheet for the whole call, since page handlers run by the messages below
    // may destroy the window.
    std::shared_ptr<Sheet> s = w.sheet;
    switch (msg) {
    case PSM_CHANGED:
        s->changed.insert(reinterpret_cast<HWND>(wparam));
        return 0;
    case PSM_UNCHANGED:
        s->changed.erase(reinterpret_cast<HWND>(wparam));
        return 0;
    case PSM_CANCELTOCLOSE:
        s->cancel_to_close = true;
        return 0;
    case PSM_RESTARTWINDOWS:
        s->restart = true;
        return 0;
    case PSM_REBOOTSYSTEM:
        s->reboot = true;
        return 0;
    case PSM_QUERYSIBLINGS:
        // Walks a copy because a handler may change the page list. The first nonzero answer ends
        // the query and is returned.
        for (Page* p : std::vector<Page*>(s->pages))
            if (p->hwnd)
                if (LRESULT r = SendMessageW(p->hwnd, PSM_QUERYSIBLINGS, wparam, lparam))
                    return r;
        return 0;
    case PSM_GETCURRENTPAGEHWND:
        return s->current >= 0 ? reinterpret_cast<LRESULT>(s->pages[size_t(s->current)]->hwnd) : 0;
    case PSM_SETCURSEL: {
        int index = int(wparam);
        // A page handle in lparam takes precedence over the index in wparam. A handle not in this
        // sheet leaves the index in force.
        if (lparam)
            for (size_t i = 0; i < s->pages.size(); ++i)
                if (reinterpret_cast<HPROPSHEETPAGE>(s->pages[i]) ==
                    reinterpret_cast<HPROPSHEETPAGE>(lparam))
                    index = int(i);
        return select_page(w.hwnd, index);
    }
    case PSM_APPLY:
        return apply(w.hwnd, *s, false);
    }
    return text_or_not_implemented(w, msg, wparam, lparam);
}

HWND open_sheet(const std::u16string& caption, const std::vector<HPROPSHEETPAGE>& pages) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = new_window(WindowKind::Sheet, u"#32770", nullptr);
    w->style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
    w->text = caption;
    w->sheet = std::make_shared<Sheet>();
    HWND hwnd = w->hwnd;
    for (HPROPSHEETPAGE h : pages)
        if (Page* p = page_of(h)) {
            // Handles that are not live pages are dropped silently. From here on the page is
            // released together with the sheet.
            p->sheet = hwnd;
            w->sheet->pages.push_back(p);
        }
    // Premature pages get their dialogs before any page is activated, and remain hidden.
    for (Page* p : std::vector<Page*>(w->sheet->pages))
        if (p->psp()->dwFlags & PSP_PREMATURE)
            create_page(*w->sheet, hwnd, p);
    // The first page that can be created becomes current: if page 0 refuses, page 1 is tried. If
    // none can, there is no sheet to show.
    for (int i = 0; i < int(w->sheet->pages.size()); ++i)
        if (activate(hwnd, *w->sheet, i))
            return hwnd;
    DestroyWindow(hwnd); // releases the pages (sheet_destroyed)
    return nullptr;
}

SheetState sheet_state(HWND sheet) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    SheetState st;
    auto s = sheet_of(sheet);
    if (!s)
        return st;
    st.open = s->open;
    st.current = s->current;
    for (Page* p : s->pages) {
        st.tabs.push_back(page_title(*p));
        st.page_windows.push_back(p->hwnd);
    }
    // Apply is enabled as long as at least one page window is marked as changed.
    st.apply_enabled = !s->changed.empty();
    st.cancel_to_close = s->cancel_to_close;
    st.restart = s->restart;
    st.reboot = s->reboot;
    return st;
}

bool select_page(HWND sheet, int index) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto s = sheet_of(sheet);
    if (!s || index < 0 || index >= int(s->pages.size()))
        return false;
    // Choosing the page already shown succeeds without sending it any notification.
    if (index == s->current)
        return true;
    if (s->current >= 0 && notify_page(sheet, s->pages[size_t(s->current)], PSN_KILLACTIVE, 0))
        return false;
    return activate(sheet, *s, index);
}

bool press_apply(HWND sheet) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto s = sheet_of(sheet);
    // With nothing changed the button is disabled and the press fails. The PSM_APPLY message goes
    // to apply() without this test.
    if (!s || s->changed.empty())
        return false;
    return apply(sheet, *s, false);
}

bool press_ok(HWND sheet) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto s = sheet_of(sheet);
    // OK applies even when no page is marked as changed. A refusal keeps the sheet open.
    if (!s || !apply(sheet, *s, true))
        return false;
    DestroyWindow(sheet); // releases the pages (sheet_destroyed)
    return true;
}

bool press_cancel(HWND sheet) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto s = sheet_of(sheet);
    // After PSM_CANCELTOCLOSE a press of Cancel is refused.
    if (!s || s->cancel_to_close)
        return false;
    // Only the page shown may veto the cancel. Once it agrees, each page that has a window gets
    // PSN_RESET before the sheet is destroyed.
    if (s->current >= 0 && notify_page(sheet, s->pages[size_t(s->current)], PSN_QUERYCANCEL, 0))
        return false;
    for (Page* p : std::vector<Page*>(s->pages))
        notify_page(sheet, p, PSN_RESET, FALSE);
    DestroyWindow(sheet); // releases the pages (sheet_destroyed)
    return true;
}

} // namespace winsim::ui

using namespace winsim::ui;

HPROPSHEETPAGE WINAPI CreatePropertySheetPageW(LPCPROPSHEETPAGEW constPropSheetPagePointer) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    const PROPSHEETPAGEW* in = constPropSheetPagePointer;
    // dwSize must reach through pcRefParent, so the members read below are present even in the
    // smallest structure accepted.
    if (!in || in->dwSize < kMinimumSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (in->dwFlags & ~kKnownFlags) {
        // Wizard headers and activation contexts are not kept.
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    auto* p = new Page;
    // The buffer is zero-filled and at least as large as the full structure. Members missing from
    // a shorter one read as zero, and bytes a caller appended beyond the structure are kept.
    p->copy.resize(std::max<size_t>(in->dwSize, sizeof(PROPSHEETPAGEW)));
    std::memcpy(p->copy.data(), in, in->dwSize);
    live_pages().insert(p);
    // Paired with the decrement in release(), so the caller's counter shows how many of its pages
    // are still alive.
    if ((in->dwFlags & PSP_USEREFPARENT) && in->pcRefParent)
        ++*in->pcRefParent;
    if (uses_callback(*p))
        p->psp()->pfnCallback(nullptr, PSPCB_ADDREF, p->psp());
    return reinterpret_cast<HPROPSHEETPAGE>(p);
}

BOOL WINAPI DestroyPropertySheetPage(HPROPSHEETPAGE hPSPage) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    Page* p = page_of(hPSPage);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A page still in a sheet is taken out of the list first, so the sheet does not keep a pointer
    // to freed memory.
    if (auto s = sheet_of(p->sheet)) {
        auto& v = s->pages;
        auto at = std::find(v.begin(), v.end(), p);
        if (at != v.end()) {
            int index = int(at - v.begin());
            v.erase(at);
            // Keeps current on the same page: with page 2 shown, removing page 0 makes it 1.
            // Removing the page shown leaves none active, and no other is activated in its place.
            if (index < s->current)
                --s->current;
            else if (index == s->current)
                s->current = -1;
        }
    }
    release(p);
    return TRUE;
}
