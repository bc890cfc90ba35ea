// The window table and the state of each headless window. Internal to the ui area.
//
// All windows are guarded by one recursive lock, held while a message is handled, so a
// dialog procedure may send messages to its own controls and a message from another thread
// waits until the window is free.
#pragma once

#include "platform/src/ui/headless.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace winsim::ui {

enum class WindowKind {
    Dialog,
    Sheet,
    Button,
    Static,
    Edit,
    ListBox,
    ComboBox,
    ListView,
    Trackbar
};

struct ListEntry {
    std::u16string text;
    LPARAM data = 0;
};

struct ListViewRow {
    std::vector<std::u16string> cells;
    LPARAM data = 0;
    UINT state = 0;
};

struct Sheet;

struct Window {
    HWND hwnd = nullptr;
    WindowKind kind = WindowKind::Static;
    std::u16string class_name;
    HWND parent = nullptr;
    std::vector<HWND> children; // in creation (template) order
    int id = 0;
    DWORD style = 0;
    DWORD ex_style = 0;
    std::u16string text;
    RECT dialog_units{};
    RECT pixels{};
    HINSTANCE instance = nullptr;
    LONG_PTR user_data = 0;
    bool destroyed = false;

    // Dialogs.
    DLGPROC dialog_proc = nullptr;
    LONG_PTR msg_result = 0;
    LONG_PTR dialog_user = 0;
    int base_x = 0, base_y = 0;
    bool ended = false;
    INT_PTR end_result = 0;
    HWND focus = nullptr;

    // Buttons.
    UINT check = 0;

    // List and combo boxes.
    std::vector<ListEntry> entries;
    int selection = -1;

    // List views.
    std::vector<ListViewColumn> columns;
    std::vector<ListViewRow> rows;
    DWORD list_ex_style = 0;

    // Trackbars.
    int range_min = 0, range_max = 100, position = 0;
    int page_size = -1, line_size = 1, tick_frequency = 1; // page -1: a fifth of the range
    std::vector<int> ticks;

    // Property sheets.
    std::shared_ptr<Sheet> sheet;
};

std::recursive_mutex& ui_lock();

std::shared_ptr<Window> find_window(HWND hwnd);
// NULL (ERROR_INVALID_WINDOW_HANDLE) for a handle that is no window.
std::shared_ptr<Window> window_or_error(HWND hwnd);
std::shared_ptr<Window> new_window(WindowKind kind, const std::u16string& class_name, HWND parent);

// The class of a control name from a template ("Button", "button", the ordinal 0x80...);
// false for classes that are not kept.
bool control_kind(const std::u16string& class_name, WindowKind& kind, std::u16string& canonical);
void init_control(Window& w);
LRESULT control_message(Window& w, UINT msg, WPARAM wparam, LPARAM lparam);
LRESULT sheet_message(Window& w, UINT msg, WPARAM wparam, LPARAM lparam);
// A sheet window going away destroys and releases its pages.
void sheet_destroyed(Window& w);
LRESULT text_message(Window& w, UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
// The text messages, and 0 with ERROR_CALL_NOT_IMPLEMENTED for any message a window
// class here does not keep.
LRESULT text_or_not_implemented(Window& w, UINT msg, WPARAM wparam, LPARAM lparam);

// MulDiv: value * numerator / denominator, rounded.
int mul_div(int value, int numerator, int denominator);

// Sends WM_COMMAND with a notification code to the control's parent.
void notify_parent(Window& control, WORD code);

// Creates a dialog from its template as CreateDialogIndirectParamW does.
HWND create_dialog(HINSTANCE instance, const BYTE* tmpl, DWORD size, HWND parent, DLGPROC proc,
                   LPARAM param);
// The caption of a dialog template; "" when it has none or cannot be read.
std::u16string template_caption(const BYTE* tmpl, DWORD size);
const BYTE* dialog_template(HINSTANCE instance, LPCWSTR name, DWORD& size);

} // namespace winsim::ui
