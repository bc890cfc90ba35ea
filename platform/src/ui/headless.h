// Driving the headless windows: what a test or the Device Manager stand-in does in place of
// a person at the screen (open a property sheet, pick, check, click, apply, answer message
// boxes) and what it reads back (controls, recorded boxes, broadcasts; debug output goes
// to debug.log of the machine root).
// Every action goes through the same messages and notifications a real control sends.
#pragma once

#include "platform/win32.h"

#include <functional>
#include <string>
#include <vector>

namespace winsim::ui {

// --- Controls as a person uses them. False (with nothing done) when the window is not
// such a control, is disabled, or the index/position is not one of the control's.

// A button click (BM_CLICK): auto check boxes and radio buttons change state first, then
// the parent gets WM_COMMAND BN_CLICKED.
bool click(HWND control);
// Checks or unchecks a check box or radio button by clicking it when its state differs.
bool set_checked(HWND control, bool checked);
// Picks an item of a list box or drop-down list; the parent gets LBN_SELCHANGE (list boxes
// with LBS_NOTIFY) or CBN_SELCHANGE.
bool select_item(HWND control, int index);
// Moves a trackbar's thumb; the parent gets WM_HSCROLL (WM_VSCROLL for TBS_VERT) with
// TB_THUMBTRACK, TB_THUMBPOSITION and TB_ENDTRACK.
bool move_trackbar(HWND control, int position);
// Types a text into an edit control (WM_SETTEXT, then EN_CHANGE to the parent).
bool type_text(HWND control, const std::u16string& text);

// --- Reading windows.
struct ListViewColumn {
    std::u16string text;
    int width = 0;
};
struct ControlState {
    HWND hwnd = nullptr;
    int id = 0;
    std::u16string class_name; // "Button", "ComboBox", "SysListView32", ...
    DWORD style = 0;
    std::u16string text;
    RECT dialog_units{}; // from the template
    bool enabled = true;
    bool visible = true;
    UINT checked = 0;                    // buttons
    int selection = -1;                  // list and combo boxes, trackbar position
    std::vector<std::u16string> items;   // list/combo box entries, list view rows
    std::vector<ListViewColumn> columns; // list views
    int range_min = 0, range_max = 0;    // trackbars
    std::vector<int> ticks;              // trackbars: the ticks set with TBM_SETTIC
};
// The dialog's controls in template order.
std::vector<ControlState> controls_of(HWND dialog);
// The dialog's state as text for a person at a terminal: one control a line (its id, what
// it is, text, check, selection, enabled, and its class in parentheses), then the entries
// of lists, the selected one marked '>'.
std::string describe(HWND dialog);

// --- Property sheets.
// Opens a sheet with the pages (ownership passes to the sheet) and shows the first one:
// it is created (PSPCB_CREATE, WM_INITDIALOG) and gets PSN_SETACTIVE. Pages whose
// PSPCB_CREATE refuses are left out of the tabs. NULL when no page can be shown; the pages
// are then released.
HWND open_sheet(const std::u16string& caption, const std::vector<HPROPSHEETPAGE>& pages);
struct SheetState {
    bool open = false;
    int current = -1;                 // index of the page shown
    std::vector<std::u16string> tabs; // page titles
    std::vector<HWND> page_windows;   // NULL for pages not yet created
    bool apply_enabled = false;       // some page sent PSM_CHANGED since the last apply
    bool cancel_to_close = false;     // PSM_CANCELTOCLOSE
    bool restart = false, reboot = false;
};
SheetState sheet_state(HWND sheet);
// Shows another page: PSN_KILLACTIVE to the current one (which may refuse), then the new
// page is created if needed and gets PSN_SETACTIVE.
bool select_page(HWND sheet, int index);
// The Apply button (false when it is disabled or a page refused), OK (applies, then
// closes), Cancel (PSN_QUERYCANCEL, PSN_RESET, then closes). Closing destroys the page
// windows and releases every page (PSPCB_RELEASE), shown or not.
bool press_apply(HWND sheet);
bool press_ok(HWND sheet);
bool press_cancel(HWND sheet);

// --- Modal dialogs. While DialogBoxParamW runs, the handler (when set) acts on the dialog;
// when it returns without EndDialog, the dialog is cancelled (WM_COMMAND IDCANCEL) as the
// Esc key does, and DialogBoxParamW fails (-1) if even that does not end it.
void set_modal_handler(std::function<void(HWND dialog)> handler);
// The dialogs DialogBoxParamW is running, innermost last.
std::vector<HWND> modal_dialogs();

// --- Message boxes.
struct MessageBoxRecord {
    HWND owner = nullptr;
    std::u16string text;
    std::u16string caption;
    UINT type = 0;
    int answer = 0; // the button returned; 0 when the box failed
};
// The answer of the next box (IDYES, IDNO, IDOK...). A box that has no such button fails
// (0, ERROR_INVALID_PARAMETER). Without a queued answer a box returns its default button.
void answer_next_box(int button);
std::vector<MessageBoxRecord> take_boxes();

// --- Other recorded output.
struct Broadcast {
    UINT message = 0;
    WPARAM wparam = 0;
    std::u16string text; // WM_WININICHANGE: the section named in lParam
};
std::vector<Broadcast> take_broadcasts();
void record_broadcast(UINT message, WPARAM wparam, LPARAM lparam);
HCURSOR cursor();

} // namespace winsim::ui
