// The controls the pages use: static, button, edit, list box, drop-down list, list view in
// report mode and trackbar, with their messages and the notifications a user's action sends.
#include "platform/src/ui/window.h"

#include "platform/src/core/utf.h"

#include <algorithm>
#include <utility>
#include <cstring>

namespace winsim::ui {

namespace {

// Answers the messages of the built-in controls from state kept in their Window objects, and plays
// a user's actions on them. control_kind maps a class name to a kind, init_control prepares the
// new window, and control_message sends each message to the handler of that kind, with
// text_or_not_implemented taking what a handler leaves. List and trackbar messages change state
// without telling the parent, so the action functions send those notifications themselves, after
// the state has changed. controls_of copies the state of a dialog's controls under the lock, and
// describe prints that copy.
std::u16string lower(std::u16string_view s) {
    std::u16string out;
    for (char16_t c : s)
        out.push_back(c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c);
    return out;
}

// An empty prefix matches any text. The length is tested first so that a shorter text is not taken
// for a match.
bool prefix_nocase(const std::u16string& text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == lower(prefix);
}

// The button type is a number in the low style bits, not a set of flags, so it is masked out and
// compared whole.
DWORD button_type(const Window& w) {
    return w.style & BS_TYPEMASK;
}

// The button types that have a check mark. Push buttons and group boxes are not among them, so
// their check state is neither set nor reported by the check messages.
bool is_check_type(DWORD type) {
    return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON ||
           type == BS_3STATE || type == BS_AUTO3STATE || type == BS_AUTORADIOBUTTON;
}

const char16_t* text_arg(LPARAM lparam) {
    return lparam ? reinterpret_cast<const char16_t*>(lparam) : u"";
}

// The caller gives no buffer size, so the buffer must hold the text and a terminator; the length
// messages tell how much that is. The returned length leaves the terminator out.
LRESULT copy_text(const std::u16string& text, LPARAM buffer) {
    if (!buffer)
        return -1;
    auto* out = reinterpret_cast<char16_t*>(buffer);
    std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
    out[text.size()] = 0;
    return static_cast<LRESULT>(text.size());
}

// Where a sorted list or combo box puts a new entry: after the entries that compare lower
// or equal, ignoring case.
size_t sorted_position(const std::vector<ListEntry>& entries, const std::u16string& text) {
    // Equal entries keep the order in which they were added: "BETA" put into "alpha", "Beta",
    // "gamma" goes to index 2. The scan relies on the entries being in order already.
    std::u16string key = lower(text);
    size_t i = 0;
    while (i < entries.size() && lower(entries[i].text) <= key)
        ++i;
    return i;
}

// Searches from the entry after start (start -1: the first), wrapping around once.
int find_entry(const std::vector<ListEntry>& entries, WPARAM start, const char16_t* text,
               bool exact) {
    int n = int(entries.size());
    if (n == 0)
        return -1;
    // Any start outside the list counts as -1, so the search then begins at the first entry.
    int from = int(static_cast<INT_PTR>(start));
    if (from < -1 || from >= n)
        from = -1;
    std::u16string_view want = text;
    // Visits each entry once and the start entry last: with 4 entries and start 2 the order is 3,
    // 0, 1, 2. From -1 it is 0, 1, 2, 3.
    for (int k = 1; k <= n; ++k) {
        int i = (from + k) % n;
        const std::u16string& t = entries[size_t(i)].text;
        if (exact ? lower(t) == lower(want) : prefix_nocase(t, want))
            return i;
    }
    return -1;
}

// The radio buttons of the group a control belongs to: from the nearest control at or
// before it with WS_GROUP up to the next control with WS_GROUP.
std::vector<HWND> group_of(const Window& control) {
    // A control without a known parent, or missing from its parent's list, forms a group of its
    // own, so a click on it still works on the control itself.
    auto parent = find_window(control.parent);
    if (!parent)
        return {control.hwnd};
    const auto& kids = parent->children;
    auto at = std::find(kids.begin(), kids.end(), control.hwnd);
    if (at == kids.end())
        return {control.hwnd};
    size_t index = size_t(at - kids.begin());
    size_t first = index;
    // The scan tests the control itself first, so one that has WS_GROUP starts its own group. With
    // no such style before it, the group begins at the first child.
    while (first > 0) {
        auto w = find_window(kids[first]);
        if (w && (w->style & WS_GROUP))
            break;
        --first;
    }
    std::vector<HWND> group;
    // The first member may have WS_GROUP itself, hence i > first. With A and D marked in A, B, C,
    // D, the group of C is A, B, C. Controls of any kind are included, so callers have to filter.
    for (size_t i = first; i < kids.size(); ++i) {
        auto w = find_window(kids[i]);
        if (i > first && w && (w->style & WS_GROUP))
            break;
        group.push_back(kids[i]);
    }
    return group;
}

LRESULT button_message(Window& w, UINT msg, WPARAM wparam, LPARAM lparam) {
    DWORD type = button_type(w);
    switch (msg) {
    case BM_GETCHECK:
        return is_check_type(type) ? w.check : 0;
    case BM_SETCHECK:
        if (is_check_type(type)) {
            bool three = type == BS_3STATE || type == BS_AUTO3STATE;
            // Any non-zero value checks a box, and indeterminate counts as such only for the
            // 3-state types: sent to a two-state box it becomes checked. No notification is sent.
            w.check = (wparam == BST_INDETERMINATE && three) ? BST_INDETERMINATE
                      : wparam                               ? BST_CHECKED
                                                             : BST_UNCHECKED;
        }
        return 0;
    case BM_GETSTATE:
        return w.check;
    case BM_SETSTYLE:
        // Only the low 16 bits, which hold the button's own styles, are replaced. WS_ bits such as
        // WS_DISABLED and WS_GROUP sit above them and stay.
        w.style = (w.style & ~0xFFFFu) | DWORD(LOWORD(wparam));
        return 0;
    case BM_CLICK: {
        // A disabled button takes no click: no state change and no notification.
        if (w.style & WS_DISABLED)
            return 0;
        HWND self = w.hwnd;
        if (type == BS_AUTOCHECKBOX)
            w.check = w.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        else if (type == BS_AUTO3STATE)
            w.check = (w.check + 1) % 3;
        else if (type == BS_AUTORADIOBUTTON) {
            // The loop covers the clicked button too, so one pass sets it and clears the others.
            // Push buttons, manual radio buttons and other controls within the group are left
            // alone.
            for (HWND other : group_of(w)) {
                auto o = find_window(other);
                if (o && o->kind == WindowKind::Button && button_type(*o) == BS_AUTORADIOBUTTON)
                    o->check = other == self ? BST_CHECKED : BST_UNCHECKED;
            }
        }
        // Sent last, so the parent's handler already sees the new check state. For push buttons
        // and the manual types it is all a click does.
        notify_parent(w, BN_CLICKED);
        return 0;
    }
    }
    return text_or_not_implemented(w, msg, wparam, lparam);
}

// List boxes and combo boxes share one body. Combo box numbers are first translated to list box
// ones; the second switch then only knows the latter and asks combo where the two differ.
LRESULT list_message(Window& w, UINT msg, WPARAM wparam, LPARAM lparam) {
    bool combo = w.kind == WindowKind::ComboBox;
    bool sorted = combo ? (w.style & CBS_SORT) != 0 : (w.style & LBS_SORT) != 0;
    int n = int(w.entries.size());
    // Goes through a signed type so that -1 and other negative indexes are refused. n is the count
    // on entry, so it is out of date once entries have been added or removed.
    auto in_range = [&](WPARAM i) {
        return static_cast<INT_PTR>(i) >= 0 && static_cast<INT_PTR>(i) < n;
    };
    const LRESULT err = -1;
    // The messages of both, with the combo box's numbers mapped to the list box's.
    switch (msg) {
    case CB_ADDSTRING:
        msg = LB_ADDSTRING;
        break;
    case CB_INSERTSTRING:
        msg = LB_INSERTSTRING;
        break;
    case CB_DELETESTRING:
        msg = LB_DELETESTRING;
        break;
    case CB_RESETCONTENT:
        msg = LB_RESETCONTENT;
        break;
    case CB_GETCOUNT:
        msg = LB_GETCOUNT;
        break;
    case CB_GETCURSEL:
        msg = LB_GETCURSEL;
        break;
    case CB_SETCURSEL:
        msg = LB_SETCURSEL;
        break;
    case CB_GETLBTEXT:
        msg = LB_GETTEXT;
        break;
    case CB_GETLBTEXTLEN:
        msg = LB_GETTEXTLEN;
        break;
    case CB_FINDSTRING:
        msg = LB_FINDSTRING;
        break;
    case CB_FINDSTRINGEXACT:
        msg = LB_FINDSTRINGEXACT;
        break;
    case CB_SELECTSTRING:
        msg = LB_SELECTSTRING;
        break;
    case CB_GETITEMDATA:
        msg = LB_GETITEMDATA;
        break;
    case CB_SETITEMDATA:
        msg = LB_SETITEMDATA;
        break;
    default:
        // Stands in the default branch, so it sees the number as it was sent and not one
        // translated above. WM_NULL matches no case below.
        if (combo && msg >= LB_ADDSTRING && msg <= LB_FINDSTRINGEXACT)
            msg = WM_NULL; // a list box message sent to a combo box
    }
    switch (msg) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING: {
        std::u16string text = text_arg(lparam);
        size_t at;
        // Only adding respects the sort style. Inserting puts the entry where it was told to, with
        // -1 for the end and the current count also accepted.
        if (msg == LB_ADDSTRING)
            at = sorted ? sorted_position(w.entries, text) : w.entries.size();
        else if (static_cast<INT_PTR>(wparam) == -1)
            at = w.entries.size();
        else if (in_range(wparam) || static_cast<INT_PTR>(wparam) == n)
            at = size_t(wparam);
        else
            return err;
        w.entries.insert(w.entries.begin() + static_cast<std::ptrdiff_t>(at), ListEntry{text, 0});
        // The selection is an index, so it moves along with its entry: with 2 selected, inserting
        // at 1 makes it 3. An empty selection of -1 is below any position and stays.
        if (w.selection >= int(at))
            ++w.selection;
        return static_cast<LRESULT>(at);
    }
    case LB_DELETESTRING:
        if (!in_range(wparam))
            return err;
        w.entries.erase(w.entries.begin() + static_cast<std::ptrdiff_t>(wparam));
        // Deleting the selected entry clears the selection; deleting one before it moves the index
        // down by one. The answer is the count that remains.
        if (w.selection == int(wparam))
            w.selection = -1;
        else if (w.selection > int(wparam))
            --w.selection;
        return static_cast<LRESULT>(w.entries.size());
    case LB_RESETCONTENT:
        w.entries.clear();
        w.selection = -1;
        if (combo)
            w.text.clear();
        return combo ? CB_OKAY : 0;
    case LB_GETCOUNT:
        return n;
    case LB_GETCURSEL:
        return w.selection;
    case LB_SETCURSEL:
        // With several selected entries a single index could not describe the state, so these
        // styles are refused for list boxes.
        if (!combo && (w.style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL))) {
            SetLastError(ERROR_CALL_NOT_IMPLEMENTED); // multiple selection is not kept
            return err;
        }
        // -1 clears the selection and answers the error value; an index out of range
        // answers it too and leaves the selection as it is.
        if (!in_range(wparam)) {
            if (static_cast<INT_PTR>(wparam) == -1) {
                w.selection = -1;
                if (combo)
                    w.text.clear();
            }
            return err;
        }
        w.selection = int(wparam);
        // A combo box shows the selected entry as its own text, so the text is updated together
        // with the selection.
        if (combo)
            w.text = w.entries[size_t(wparam)].text;
        return w.selection;
    case LB_GETSEL:
        if (!in_range(wparam))
            return err;
        return int(wparam) == w.selection ? 1 : 0;
    case LB_GETTEXT:
        if (!in_range(wparam))
            return err;
        return copy_text(w.entries[size_t(wparam)].text, lparam);
    case LB_GETTEXTLEN:
        if (!in_range(wparam))
            return err;
        return static_cast<LRESULT>(w.entries[size_t(wparam)].text.size());
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT:
        return find_entry(w.entries, wparam, text_arg(lparam), msg == LB_FINDSTRINGEXACT);
    case LB_SELECTSTRING: {
        // Searches by prefix after entry wparam and wraps. If nothing matches, the old selection
        // stays.
        int i = find_entry(w.entries, wparam, text_arg(lparam), false);
        if (i < 0)
            return err;
        w.selection = i;
        if (combo)
            w.text = w.entries[size_t(i)].text;
        return i;
    }
    case LB_GETITEMDATA:
        if (!in_range(wparam))
            return err;
        return w.entries[size_t(wparam)].data;
    case LB_SETITEMDATA:
        if (!in_range(wparam))
            return err;
        w.entries[size_t(wparam)].data = lparam;
        return 0;
    case WM_SETTEXT:
        // The low two style bits hold the combo box type, a number from 1 to 3, so they are
        // compared whole.
        if (combo && (w.style & 3) == CBS_DROPDOWNLIST) {
            // A drop-down list shows only its entries: the text selects a matching one.
            int i = find_entry(w.entries, WPARAM(-1), text_arg(lparam), false);
            if (i < 0)
                return err;
            w.selection = i;
            w.text = w.entries[size_t(i)].text;
            return TRUE;
        }
        break;
    }
    return text_or_not_implemented(w, msg, wparam, lparam);
}

// Columns and rows are kept apart: a row stores its cells by column number and may have fewer
// cells than there are columns. Missing cells read as empty text. The selection is a state bit of
// each row, not an index in the window.
LRESULT list_view_message(Window& w, UINT msg, WPARAM wparam, LPARAM lparam) {
    int n = int(w.rows.size());
    auto in_range = [&](WPARAM i) {
        return static_cast<INT_PTR>(i) >= 0 && static_cast<INT_PTR>(i) < n;
    };
    switch (msg) {
    case LVM_INSERTCOLUMNW: {
        auto* c = reinterpret_cast<const LVCOLUMNW*>(lparam);
        if (!c)
            return -1;
        // An index past the end appends, and the answer tells the index really used.
        size_t at = std::min<size_t>(size_t(wparam), w.columns.size());
        ListViewColumn col;
        if ((c->mask & LVCF_TEXT) && c->pszText)
            col.text = c->pszText;
        if (c->mask & LVCF_WIDTH)
            col.width = c->cx;
        w.columns.insert(w.columns.begin() + static_cast<std::ptrdiff_t>(at), col);
        // Cells from this column on move right by one to stay under their headings. Rows too short
        // to reach the column need no change.
        for (auto& row : w.rows)
            if (at > 0 && at <= row.cells.size())
                row.cells.insert(row.cells.begin() + static_cast<std::ptrdiff_t>(at), u"");
        return static_cast<LRESULT>(at);
    }
    case LVM_DELETECOLUMN:
        if (wparam >= w.columns.size())
            return FALSE;
        w.columns.erase(w.columns.begin() + static_cast<std::ptrdiff_t>(wparam));
        // A row keeps at least one cell even when its column goes, because sorted insertion reads
        // cells[0] of every row.
        for (auto& row : w.rows)
            if (wparam < row.cells.size() && row.cells.size() > 1)
                row.cells.erase(row.cells.begin() + static_cast<std::ptrdiff_t>(wparam));
        return TRUE;
    case LVM_GETCOLUMNWIDTH:
        return wparam < w.columns.size() ? w.columns[wparam].width : 0;
    case LVM_SETCOLUMNWIDTH:
        if (wparam >= w.columns.size())
            return FALSE;
        w.columns[wparam].width = int(static_cast<short>(LOWORD(lparam)));
        return TRUE;
    case LVM_INSERTITEMW: {
        auto* item = reinterpret_cast<const LVITEMW*>(lparam);
        // A row is created by its main item; texts for the other columns are set afterwards with a
        // sub-item index.
        if (!item || item->iSubItem != 0)
            return -1;
        ListViewRow row;
        row.cells.push_back((item->mask & LVIF_TEXT) && item->pszText ? item->pszText : u"");
        if (item->mask & LVIF_PARAM)
            row.data = item->lParam;
        if (item->mask & LVIF_STATE)
            row.state = item->state & item->stateMask;
        size_t at = item->iItem < 0 ? 0 : std::min<size_t>(size_t(item->iItem), w.rows.size());
        // A sort style overrides the requested index. Rows that compare equal stay in front of the
        // new one in both directions, and if both styles are set, ascending wins.
        if (w.style & (LVS_SORTASCENDING | LVS_SORTDESCENDING)) {
            bool up = (w.style & LVS_SORTASCENDING) != 0;
            std::u16string key = lower(row.cells[0]);
            at = 0;
            while (at < w.rows.size() &&
                   (up ? lower(w.rows[at].cells[0]) <= key : lower(w.rows[at].cells[0]) >= key))
                ++at;
        }
        w.rows.insert(w.rows.begin() + static_cast<std::ptrdiff_t>(at), std::move(row));
        return static_cast<LRESULT>(at);
    }
    case LVM_SETITEMW:
    case LVM_SETITEMTEXTW: {
        auto* item = reinterpret_cast<const LVITEMW*>(lparam);
        // LVM_SETITEMW carries the row in the structure, LVM_SETITEMTEXTW in wparam. A missing
        // structure gives -1 here and is refused by the next test.
        WPARAM index = msg == LVM_SETITEMW ? WPARAM(item ? item->iItem : -1) : wparam;
        if (!item || !in_range(index) || item->iSubItem < 0)
            return FALSE;
        ListViewRow& row = w.rows[index];
        size_t sub = size_t(item->iSubItem);
        // LVM_SETITEMTEXTW sets the text whatever the mask says; LVM_SETITEMW only with LVIF_TEXT.
        if (msg == LVM_SETITEMTEXTW || (item->mask & LVIF_TEXT)) {
            // The row grows up to the cell to be set: with one cell and sub-item 3 it gets four,
            // and cells 1 and 2 are empty.
            if (row.cells.size() <= sub)
                row.cells.resize(sub + 1);
            row.cells[sub] = item->pszText ? item->pszText : u"";
        }
        // Data and state belong to the row as a whole, so they are taken only from the main item.
        if (msg == LVM_SETITEMW && sub == 0) {
            if (item->mask & LVIF_PARAM)
                row.data = item->lParam;
            if (item->mask & LVIF_STATE)
                row.state = (row.state & ~item->stateMask) | (item->state & item->stateMask);
        }
        return TRUE;
    }
    case LVM_GETITEMTEXTW: {
        auto* item = reinterpret_cast<LVITEMW*>(lparam);
        if (!item || !in_range(wparam) || !item->pszText || item->cchTextMax <= 0)
            return 0;
        const auto& cells = w.rows[wparam].cells;
        std::u16string text =
            size_t(item->iSubItem) < cells.size() ? cells[size_t(item->iSubItem)] : u"";
        // One character of cchTextMax is kept for the terminator: with 4, "abcdef" is copied as
        // "abc" and the answer is 3.
        size_t k = std::min<size_t>(text.size(), size_t(item->cchTextMax - 1));
        std::memcpy(item->pszText, text.data(), k * sizeof(char16_t));
        item->pszText[k] = 0;
        return static_cast<LRESULT>(k);
    }
    case LVM_GETITEMW: {
        auto* item = reinterpret_cast<LVITEMW*>(lparam);
        if (!item || !in_range(WPARAM(item->iItem)))
            return FALSE;
        const ListViewRow& row = w.rows[size_t(item->iItem)];
        // The mask says which members the caller wants, and the others are left untouched. Text is
        // cut to the buffer as in LVM_GETITEMTEXTW, but the call still answers TRUE.
        if ((item->mask & LVIF_TEXT) && item->pszText && item->cchTextMax > 0) {
            std::u16string text =
                size_t(item->iSubItem) < row.cells.size() ? row.cells[size_t(item->iSubItem)] : u"";
            size_t k = std::min<size_t>(text.size(), size_t(item->cchTextMax - 1));
            std::memcpy(item->pszText, text.data(), k * sizeof(char16_t));
            item->pszText[k] = 0;
        }
        if (item->mask & LVIF_PARAM)
            item->lParam = row.data;
        if (item->mask & LVIF_STATE)
            item->state = row.state & item->stateMask;
        return TRUE;
    }
    case LVM_GETITEMCOUNT:
        return n;
    case LVM_DELETEITEM:
        if (!in_range(wparam))
            return FALSE;
        // Selection and focus are stored in the rows, so unlike in the list box no index has to be
        // adjusted.
        w.rows.erase(w.rows.begin() + static_cast<std::ptrdiff_t>(wparam));
        return TRUE;
    case LVM_DELETEALLITEMS:
        w.rows.clear();
        return TRUE;
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
        // A mask of 0 means all style bits. With old styles 0x21, mask 0x20 and value 0, only that
        // bit is cleared: 0x01 is stored and 0x21 returned.
        DWORD mask = wparam ? DWORD(wparam) : ~DWORD(0);
        DWORD previous = w.list_ex_style;
        w.list_ex_style = (w.list_ex_style & ~mask) | (DWORD(lparam) & mask);
        return LRESULT(previous);
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
        return LRESULT(w.list_ex_style);
    case LVM_SETITEMSTATE: {
        auto* item = reinterpret_cast<const LVITEMW*>(lparam);
        if (!item)
            return FALSE;
        // Changes only the bits in stateMask. A row that is focused and selected (3), given mask 2
        // and state 0, keeps the focus bit (1).
        auto apply = [&](ListViewRow& row) {
            row.state = (row.state & ~item->stateMask) | (item->state & item->stateMask);
        };
        if (static_cast<INT_PTR>(wparam) == -1) {
            for (auto& row : w.rows)
                apply(row);
            return TRUE;
        }
        if (!in_range(wparam))
            return FALSE;
        // Only a call that really turns selection on clears the other rows, and it does so before
        // apply, which would otherwise have its own bit removed again.
        if ((w.style & LVS_SINGLESEL) && (item->stateMask & item->state & LVIS_SELECTED))
            for (auto& row : w.rows)
                row.state &= ~UINT(LVIS_SELECTED);
        apply(w.rows[wparam]);
        return TRUE;
    }
    case LVM_GETITEMSTATE:
        return in_range(wparam) ? LRESULT(w.rows[wparam].state & UINT(lparam)) : 0;
    case LVM_GETNEXTITEM: {
        UINT want = UINT(LOWORD(lparam)) & (LVNI_SELECTED | LVNI_FOCUSED);
        // The search flags and the state bits are separate sets of constants, so one is translated
        // to the other. With neither flag given need is 0, every row matches and the next row is
        // returned.
        UINT need =
            (want & LVNI_SELECTED ? LVIS_SELECTED : 0) | (want & LVNI_FOCUSED ? LVIS_FOCUSED : 0);
        // Starts after the given row, so -1 starts at row 0 and passing the last result back finds
        // the following match. It does not wrap.
        for (int i = static_cast<int>(static_cast<INT_PTR>(wparam)) + 1; i < n; ++i)
            if ((w.rows[size_t(i)].state & need) == need)
                return i;
        return -1;
    }
    }
    return text_or_not_implemented(w, msg, wparam, lparam);
}

int clamp_position(const Window& w, int pos) {
    // With a range whose minimum is above its maximum the minimum wins: 7 in 10..5 gives 10.
    // std::clamp is undefined for such a range, and one can exist for a moment while the two ends
    // are set one after the other.
    return std::max(w.range_min, std::min(w.range_max, pos));
}

// Each range change clamps the position again, so it stays within the ends as just described. None
// of these messages notifies the parent; move_trackbar does that.
LRESULT trackbar_message(Window& w, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
    case TBM_GETPOS:
        return w.position;
    case TBM_SETPOS:
        w.position = clamp_position(w, int(lparam));
        return 0;
    case TBM_GETRANGEMIN:
        return w.range_min;
    case TBM_GETRANGEMAX:
        return w.range_max;
    case TBM_SETRANGE:
        // Both ends travel in one LPARAM as signed 16-bit values, low word first. Larger ranges
        // need the separate minimum and maximum messages.
        w.range_min = static_cast<short>(LOWORD(lparam));
        w.range_max = static_cast<short>(HIWORD(lparam));
        w.position = clamp_position(w, w.position);
        return 0;
    case TBM_SETRANGEMIN:
        w.range_min = int(lparam);
        w.position = clamp_position(w, w.position);
        return 0;
    case TBM_SETRANGEMAX:
        w.range_max = int(lparam);
        w.position = clamp_position(w, w.position);
        return 0;
    case TBM_SETTIC:
        // Ticks lie inside the range; the two ends have theirs already.
        if (int(lparam) < w.range_min || int(lparam) > w.range_max || (w.style & TBS_NOTICKS))
            return FALSE;
        w.ticks.push_back(int(lparam));
        // Kept sorted, so the index in TBM_GETTIC counts ticks from the low end and not in the
        // order they were set.
        std::sort(w.ticks.begin(), w.ticks.end());
        return TRUE;
    case TBM_GETTIC:
        return wparam < w.ticks.size() ? w.ticks[wparam] : -1;
    case TBM_CLEARTICS:
        w.ticks.clear();
        return 0;
    case TBM_GETNUMTICS:
        // Every tick including the two ends: with TBS_AUTOTICKS one per frequency step of
        // the range, otherwise the ends and the ticks set.
        if (w.style & TBS_NOTICKS)
            return 0;
        if ((w.style & TBS_AUTOTICKS) && w.tick_frequency > 0)
            return (w.range_max - w.range_min) / w.tick_frequency + 2;
        return 2 + LRESULT(w.ticks.size());
    case TBM_SETTICFREQ:
        if (w.style & TBS_AUTOTICKS)
            w.tick_frequency = int(wparam);
        return 0;
    case TBM_SETPAGESIZE: {
        // Until it is set, the page is a fifth of the range.
        int previous = w.page_size >= 0 ? w.page_size : (w.range_max - w.range_min) / 5;
        w.page_size = int(lparam);
        return previous;
    }
    case TBM_GETPAGESIZE:
        return w.page_size >= 0 ? w.page_size : (w.range_max - w.range_min) / 5;
    case TBM_SETLINESIZE:
        return std::exchange(w.line_size, int(lparam));
    case TBM_GETLINESIZE:
        return w.line_size;
    }
    return text_or_not_implemented(w, msg, wparam, lparam);
}

} // namespace

// Class names are compared without regard to case. canonical gets the spelling of the table; on
// false both outputs are left as they were, so the caller must test the result.
bool control_kind(const std::u16string& class_name, WindowKind& kind, std::u16string& canonical) {
    static const struct {
        const char16_t* name;
        WindowKind kind;
    } classes[] = {
        {u"Button", WindowKind::Button},
        {u"Static", WindowKind::Static},
        {u"Edit", WindowKind::Edit},
        {u"ListBox", WindowKind::ListBox},
        {u"ComboBox", WindowKind::ComboBox},
        {u"SysListView32", WindowKind::ListView},
        {u"msctls_trackbar32", WindowKind::Trackbar},
    };
    std::u16string want = lower(class_name);
    for (const auto& c : classes)
        if (lower(c.name) == want) {
            kind = c.kind;
            canonical = c.name;
            return true;
        }
    return false;
}

// These kinds do not show the window text they were created with. For a combo box, text is the
// selected entry, and nothing is selected yet.
void init_control(Window& w) {
    if (w.kind == WindowKind::ComboBox || w.kind == WindowKind::ListBox ||
        w.kind == WindowKind::ListView)
        w.text.clear();
}

LRESULT control_message(Window& w, UINT msg, WPARAM wparam, LPARAM lparam) {
    // These are accepted for all kinds with nothing to do, and would otherwise reach the handlers'
    // fallback for messages they do not know.
    if (msg == WM_ENABLE || msg == WM_SETFONT || msg == WM_DESTROY)
        return 0;
    switch (w.kind) {
    case WindowKind::Button:
        return button_message(w, msg, wparam, lparam);
    case WindowKind::ListBox:
    case WindowKind::ComboBox:
        return list_message(w, msg, wparam, lparam);
    case WindowKind::ListView:
        return list_view_message(w, msg, wparam, lparam);
    case WindowKind::Trackbar:
        return trackbar_message(w, msg, wparam, lparam);
    case WindowKind::Edit:
        if (msg == WM_SETTEXT) {
            // A single-line edit control tells its parent about a new text.
            LRESULT r = text_or_not_implemented(w, msg, wparam, lparam);
            notify_parent(w, EN_UPDATE);
            notify_parent(w, EN_CHANGE);
            return r;
        }
        return text_or_not_implemented(w, msg, wparam, lparam);
    default:
        return text_or_not_implemented(w, msg, wparam, lparam);
    }
}

// --- A person's actions.

namespace {

// Finds a control that a user could operate: it exists, is of the expected kind and is enabled
// along with its containers. The shared pointer keeps the object alive even if a handler called
// later destroys the window.
std::shared_ptr<Window> usable(HWND control, WindowKind kind) {
    auto w = find_window(control);
    if (!w || w->kind != kind)
        return nullptr;
    // A person reaches no control of a disabled window, nor of a window inside one (the
    // sheet behind a modal dialog).
    // The walk ends at the top-level window: above it is its owner, not a container.
    for (auto a = w; a; a = (a->style & WS_CHILD) ? find_window(a->parent) : nullptr)
        if (a->style & WS_DISABLED)
            return nullptr;
    return w;
}

} // namespace

// Sends the message a program would send, so state change and notification come from the BM_CLICK
// code. The lock is recursive, so handlers running on this thread can take it again. True means
// the click was sent, not that the state changed.
bool click(HWND control) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = usable(control, WindowKind::Button);
    if (!w || button_type(*w) == BS_GROUPBOX)
        return false;
    SendMessageW(control, BM_CLICK, 0, 0);
    return true;
}

bool set_checked(HWND control, bool checked) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = usable(control, WindowKind::Button);
    if (!w || !is_check_type(button_type(*w)))
        return false;
    // Nothing is clicked if the state is already right, so the parent gets no notification.
    // Indeterminate counts as not checked.
    if ((w->check == BST_CHECKED) == checked)
        return true;
    if (!checked && (button_type(*w) == BS_AUTORADIOBUTTON))
        return false; // a radio button is cleared by choosing another one
    SendMessageW(control, BM_CLICK, 0, 0);
    // A manual check box or radio button changes only if its dialog sets it.
    auto after = find_window(control);
    return after && (after->check == BST_CHECKED) == checked;
}

bool select_item(HWND control, int index) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    // Takes either list kind. Any other control, or an unknown handle, is looked up as a list box
    // and refused by usable.
    auto kind = find_window(control) ? find_window(control)->kind : WindowKind::Static;
    auto w =
        kind == WindowKind::ComboBox ? usable(control, kind) : usable(control, WindowKind::ListBox);
    if (!w || index < 0 || index >= int(w->entries.size()))
        return false;
    bool combo = w->kind == WindowKind::ComboBox;
    // Setting the selection by message is silent, so the notification a user's choice would cause
    // follows separately. A list box sends it only with LBS_NOTIFY.
    SendMessageW(control, combo ? CB_SETCURSEL : LB_SETCURSEL, WPARAM(index), 0);
    if (combo)
        notify_parent(*w, CBN_SELCHANGE);
    else if (w->style & LBS_NOTIFY)
        notify_parent(*w, LBN_SELCHANGE);
    return true;
}

bool move_trackbar(HWND control, int position) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = usable(control, WindowKind::Trackbar);
    // A position outside the range is refused, not clamped as TBM_SETPOS does.
    if (!w || position < w->range_min || position > w->range_max)
        return false;
    // Stored before the messages go out, since handlers may ask for it with TBM_GETPOS. The
    // message has only 16 bits for the position: 70000 would arrive as 4464.
    w->position = position;
    UINT msg = (w->style & TBS_VERT) ? WM_VSCROLL : WM_HSCROLL;
    LPARAM self = reinterpret_cast<LPARAM>(control);
    // Plays a whole drag: moving, letting go at the position, and the end of tracking, which
    // carries no position. The orientation style decides between the vertical and the horizontal
    // scroll message.
    for (WORD code : {WORD(TB_THUMBTRACK), WORD(TB_THUMBPOSITION)})
        SendMessageW(w->parent, msg, MAKEWPARAM(code, position), self);
    SendMessageW(w->parent, msg, MAKEWPARAM(TB_ENDTRACK, 0), self);
    return true;
}

bool type_text(HWND control, const std::u16string& text) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    auto w = usable(control, WindowKind::Edit);
    if (!w || (w->style & ES_READONLY))
        return false;
    // Replaces the whole text, as if the old one had been selected and typed over. It is set
    // directly, so no WM_SETTEXT is sent, but the parent gets the same two notifications in the
    // same order.
    w->text = text;
    notify_parent(*w, EN_UPDATE);
    notify_parent(*w, EN_CHANGE);
    return true;
}

// Returns copies, so the result stays valid after the lock is released and the dialog is gone. An
// unknown dialog gives an empty list.
std::vector<ControlState> controls_of(HWND dialog) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    std::vector<ControlState> out;
    auto d = find_window(dialog);
    if (!d)
        return out;
    for (HWND child : d->children) {
        auto w = find_window(child);
        // Nested dialogs are left out here, and their controls are not listed with the parent's;
        // ask for them with their own handle.
        if (!w || w->kind == WindowKind::Dialog)
            continue;
        ControlState s;
        s.hwnd = child;
        s.id = w->id;
        s.class_name = w->class_name;
        s.style = w->style;
        s.text = w->text;
        s.dialog_units = w->dialog_units;
        s.enabled = !(w->style & WS_DISABLED);
        s.visible = (w->style & WS_VISIBLE) != 0;
        s.checked = w->check;
        // One field serves all kinds: for a trackbar it holds the position, for lists the index.
        s.selection = w->kind == WindowKind::Trackbar ? w->position : w->selection;
        for (const auto& e : w->entries)
            s.items.push_back(e.text);
        for (const auto& row : w->rows) {
            std::u16string line;
            // A row becomes one item with its cells joined, so "a" and "b" give "a | b". Item
            // numbers thus match row numbers.
            for (size_t i = 0; i < row.cells.size(); ++i)
                line += (i ? u" | " : u"") + row.cells[i];
            s.items.push_back(line);
        }
        // A list view marks selection in its rows, so the index is worked out here. If several
        // rows are selected, the last one is reported.
        if (w->kind == WindowKind::ListView)
            for (size_t i = 0; i < w->rows.size(); ++i)
                if (w->rows[i].state & LVIS_SELECTED)
                    s.selection = int(i);
        s.columns = w->columns;
        s.range_min = w->range_min;
        s.range_max = w->range_max;
        s.ticks = w->ticks;
        out.push_back(std::move(s));
    }
    return out;
}

namespace {

// describe looks for "check box" and "radio button" in this text to decide whether to print a
// check mark, so the words must change in both places.
std::string button_kind(DWORD style) {
    switch (style & BS_TYPEMASK) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE:
        return "check box";
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
        return "radio button";
    case BS_GROUPBOX:
        return "group box";
    default:
        return "push button";
    }
}

// Converts to UTF-8 for the report. Quotes and line breaks inside the text are not escaped.
std::string quoted(const std::u16string& s) {
    return "\"" + utf16_to_utf8(s) + "\"";
}

} // namespace

// Prints one line per control and an indented line per item. A checked and disabled check box with
// id 12 and text "Wrap" reads: 12 check box "Wrap" [x] disabled (Button).
std::string describe(HWND dialog) {
    std::string out;
    for (const ControlState& c : controls_of(dialog)) {
        std::string line = "  " + std::to_string(c.id) + " ";
        WindowKind kind;
        std::u16string canonical;
        control_kind(c.class_name, kind, canonical);
        bool check_kind = false;
        switch (kind) {
        case WindowKind::Button:
            line += button_kind(c.style);
            // Tested before the caption is added; otherwise a push button whose caption contains
            // these words would get a check mark.
            check_kind = line.find("check box") != std::string::npos ||
                         line.find("radio button") != std::string::npos;
            line += " " + quoted(c.text);
            break;
        case WindowKind::Static:
            line += "text " + quoted(c.text);
            break;
        case WindowKind::Edit:
            line += "edit " + quoted(c.text);
            break;
        case WindowKind::ListBox:
        case WindowKind::ComboBox:
            line += kind == WindowKind::ListBox ? "list box" : "drop-down list";
            line += " selected " + std::to_string(c.selection);
            break;
        case WindowKind::ListView:
            line += "list view selected " + std::to_string(c.selection) + " columns";
            for (const auto& col : c.columns)
                line += " " + quoted(col.text) + "(" + std::to_string(col.width) + ")";
            break;
        case WindowKind::Trackbar:
            line += "trackbar " + std::to_string(c.range_min) + ".." + std::to_string(c.range_max) +
                    " at " + std::to_string(c.selection);
            if (!c.ticks.empty()) {
                line += " ticks";
                for (int t : c.ticks)
                    line += " " + std::to_string(t);
            }
            break;
        default:
            line += "control " + quoted(c.text);
        }
        // The mark comes after the caption: x for checked, a dash for indeterminate, a space for
        // unchecked.
        if (check_kind)
            line += c.checked == BST_CHECKED         ? " [x]"
                    : c.checked == BST_INDETERMINATE ? " [-]"
                                                     : " [ ]";
        if (!c.enabled)
            line += " disabled";
        if (!c.visible)
            line += " hidden";
        out += line + "  (" + utf16_to_utf8(c.class_name) + ")\n";
        // Items are numbered from 0 as in the index messages, and the selected one has a > in
        // front. With a selection of -1 no item is marked.
        for (size_t i = 0; i < c.items.size(); ++i)
            out += "      " + std::string(int(i) == c.selection ? "> " : "  ") + std::to_string(i) +
                   " " + quoted(c.items[i]) + "\n";
    }
    return out;
}

} // namespace winsim::ui
