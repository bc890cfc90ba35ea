// Message boxes: recorded with their text, caption and type, and answered by the driving
// script or with their default button.
#include "platform/src/ui/window.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace winsim::ui {

namespace {

std::deque<int>& answers() {
    static std::deque<int> q;
    return q;
}

std::vector<MessageBoxRecord>& boxes() {
    static std::vector<MessageBoxRecord> v;
    return v;
}

// The buttons of a box type, left to right.
bool buttons_of(UINT type, std::vector<int>& buttons) {
    switch (type & MB_TYPEMASK) {
    case MB_OK:
        buttons = {IDOK};
        return true;
    case MB_OKCANCEL:
        buttons = {IDOK, IDCANCEL};
        return true;
    case MB_ABORTRETRYIGNORE:
        buttons = {IDABORT, IDRETRY, IDIGNORE};
        return true;
    case MB_YESNOCANCEL:
        buttons = {IDYES, IDNO, IDCANCEL};
        return true;
    case MB_YESNO:
        buttons = {IDYES, IDNO};
        return true;
    case MB_RETRYCANCEL:
        buttons = {IDRETRY, IDCANCEL};
        return true;
    case MB_CANCELTRYCONTINUE:
        buttons = {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
        return true;
    }
    return false;
}

} // namespace

void answer_next_box(int button) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    answers().push_back(button);
}

std::vector<MessageBoxRecord> take_boxes() {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    return std::exchange(boxes(), {});
}

} // namespace winsim::ui

using namespace winsim::ui;

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    std::lock_guard<std::recursive_mutex> g(ui_lock());
    MessageBoxRecord record;
    record.owner = hWnd;
    record.text = lpText ? lpText : u"";
    record.caption = lpCaption ? lpCaption : u"Error";
    record.type = uType;
    std::vector<int> buttons;
    if (hWnd && !find_window(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    } else if (!buttons_of(uType, buttons)) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if (!answers().empty()) {
        int answer = answers().front();
        answers().pop_front();
        if (std::find(buttons.begin(), buttons.end(), answer) != buttons.end())
            record.answer = answer;
        else
            SetLastError(ERROR_INVALID_PARAMETER); // the script answered a button not there
    } else {
        // The default button; one beyond the box's buttons is the first.
        size_t index = (uType & MB_DEFMASK) >> 8;
        record.answer = buttons[index < buttons.size() ? index : 0];
    }
    boxes().push_back(record);
    return record.answer;
}
