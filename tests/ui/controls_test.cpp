// Dialogs from the fixture's templates and the controls' messages, as the pages send them
// and as a person's actions make the controls notify their dialog.
#include "platform/win32.h"
#include "support.h"

#include "platform/src/core/utf.h"
#include "platform/src/ui/headless.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The parameters are kept raw. A pointer in lparam may be dead once the send has returned, so the
// tests compare it and do not follow it.
struct Message {
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
};
// Shared by all dialogs that use recording_proc, in order of arrival. SetUp empties it before the
// dialogs are created, and commands() empties it on each call.
std::vector<Message> received;
// What recording_proc answers to WM_NOTIFY. SetUp does not reset it, so a test that changes it has
// to put 0 back.
LONG_PTR answer_for_notify = 0;

// The dialog procedure of the page. It records the five kinds of message that the tests check, and
// everything else passes unrecorded.
INT_PTR CALLBACK recording_proc(HWND dialog, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_INITDIALOG || msg == WM_COMMAND || msg == WM_HSCROLL || msg == WM_VSCROLL ||
        msg == WM_NOTIFY)
        received.push_back({msg, wparam, lparam});
    if (msg == WM_NOTIFY) {
        // For WM_NOTIFY the return value only says that the message was handled. The sender
        // receives DWLP_MSGRESULT, so the answer has to be stored before TRUE is returned.
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, answer_for_notify);
        return TRUE;
    }
    return msg == WM_INITDIALOG || msg == WM_USER + 1; // WM_USER + 1: handled, no answer set
}

// Gives each test a new popup (template 101) with the page (template 100) as its child. The tests
// drive the controls in two ways: with messages, as a program does, through send(), and with the
// winsim::ui functions, as a person does. What the page is told lands in received, and commands()
// reads it back.
class Controls : public testsupport::FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        // Has to come before the dialogs are created, because the variable selects the template's
        // language. An inherited 0407 would give the German page, which has only one control.
        unsetenv("WINSIM_UI_LANGUAGE");
        received.clear();
        // The page template is a child: it lives in a popup dialog, as a page in its sheet.
        top_ = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101), nullptr,
                                  nullptr, 0);
        // A fatal failure in SetUp skips the test body but TearDown still runs, which is why the
        // handles start as null.
        ASSERT_NE(top_, nullptr);
        // 1234 is an arbitrary parameter that has to come back as the lparam of WM_INITDIALOG.
        dialog_ = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(100), top_,
                                     recording_proc, 1234);
        ASSERT_NE(dialog_, nullptr);
    }
    void TearDown() override {
        // A test may have destroyed the popup itself. The page needs no call of its own, since it
        // goes with its parent.
        if (IsWindow(top_))
            DestroyWindow(top_);
        FreshRoot::TearDown();
    }
    HWND item(int id) { return GetDlgItem(dialog_, id); }
    LRESULT send(int id, UINT msg, WPARAM w = 0, LPARAM l = 0) {
        return SendDlgItemMessageW(dialog_, id, msg, w, l);
    }
    // WCHAR is char16_t here, so u"" literals and std::u16string serve as Windows strings without
    // conversion.
    LRESULT send_text(int id, UINT msg, WPARAM w, const char16_t* text) {
        return send(id, msg, w, reinterpret_cast<LPARAM>(text));
    }
    // Returns at most 63 characters, since the buffer also holds the terminator.
    std::u16string window_text(int id) {
        WCHAR buffer[64];
        GetDlgItemTextW(dialog_, id, buffer, 64);
        return buffer;
    }
    // The WM_COMMAND notifications received since the last call, as (id, code).
    std::vector<std::pair<int, int>> commands() {
        std::vector<std::pair<int, int>> out;
        for (const Message& m : received)
            if (m.msg == WM_COMMAND) {
                // The low word of wparam is the control's id and the high word its notification
                // code; lparam has to be the handle of that same control.
                out.emplace_back(LOWORD(m.wparam), HIWORD(m.wparam));
                EXPECT_EQ(reinterpret_cast<HWND>(m.lparam), item(LOWORD(m.wparam)));
            }
        // Drops the other recorded kinds too, such as the WM_INITDIALOG of SetUp, so a test that
        // needs those has to read received first.
        received.clear();
        return out;
    }
    using Commands = std::vector<std::pair<int, int>>;
    HWND top_ = nullptr;
    HWND dialog_ = nullptr;
};

// Looks the controls up by id, so their order does not matter here. The table names ten of the
// fifteen controls; the count is checked separately.
TEST_F(Controls, TemplateGivesEveryControlItsClassIdTextAndRectangle) {
    struct Expected {
        int id;
        const char16_t* class_name;
        const char16_t* text;
        // Edges, not sizes: control 1000 starts at 7, 9 and is 40 wide and 8 high, which gives 47
        // and 17.
        RECT units;
    };
    const Expected expected[] = {
        {1000, u"Static", u"&Speed:", {7, 9, 47, 17}},
        {1001, u"ComboBox", u"", {50, 7, 130, 67}},
        {1002, u"ListBox", u"", {7, 25, 67, 75}},
        {1003, u"SysListView32", u"", {75, 25, 185, 75}},
        {1004, u"msctls_trackbar32", u"", {7, 80, 107, 95}},
        {1005, u"Button", u"Mode", {110, 78, 190, 118}},
        {1006, u"Button", u"RS-&232", {115, 88, 175, 98}},
        {1009, u"Button", u"&Termination", {7, 100, 67, 110}},
        {1012, u"Button", u"&Defaults", {140, 7, 190, 21}},
        {1013, u"Edit", u"", {140, 60, 180, 72}},
    };
    std::vector<winsim::ui::ControlState> controls = winsim::ui::controls_of(dialog_);
    ASSERT_EQ(controls.size(), 15u);
    for (const Expected& e : expected) {
        auto it = std::find_if(controls.begin(), controls.end(),
                               [&](const winsim::ui::ControlState& c) { return c.id == e.id; });
        // Fatal, because the lines below dereference the iterator.
        ASSERT_NE(it, controls.end()) << e.id;
        EXPECT_EQ(it->class_name, e.class_name) << e.id;
        EXPECT_EQ(it->text, e.text) << e.id;
        EXPECT_EQ(it->dialog_units.left, e.units.left) << e.id;
        EXPECT_EQ(it->dialog_units.top, e.units.top) << e.id;
        EXPECT_EQ(it->dialog_units.right, e.units.right) << e.id;
        EXPECT_EQ(it->dialog_units.bottom, e.units.bottom) << e.id;
        EXPECT_TRUE(GetWindowLongPtrW(it->hwnd, GWL_STYLE) & WS_CHILD) << e.id;
        EXPECT_EQ(GetParent(it->hwnd), dialog_);
    }
    EXPECT_EQ(GetParent(dialog_), top_);
    // Button types are numbers within the masked bits, not separate flags, so the masked value is
    // compared as a whole.
    EXPECT_EQ(GetWindowLongPtrW(item(1005), GWL_STYLE) & BS_TYPEMASK, BS_GROUPBOX);
    EXPECT_EQ(GetWindowLongPtrW(item(1006), GWL_STYLE) & BS_TYPEMASK, BS_AUTORADIOBUTTON);
    EXPECT_EQ(GetWindowLongPtrW(item(1010), GWL_STYLE) & BS_TYPEMASK, BS_RADIOBUTTON);
    // The combo box type sits in the low two bits, and CBS_DROPDOWNLIST has both of them set.
    EXPECT_EQ(GetWindowLongPtrW(item(1001), GWL_STYLE) & 3, CBS_DROPDOWNLIST);
    WCHAR caption[32];
    // The result counts the characters without the terminator: "Fixture Page" has 12.
    EXPECT_EQ(GetWindowTextW(dialog_, caption, 32), 12);
    EXPECT_EQ(std::u16string(caption), u"Fixture Page");

    // WM_INITDIALOG: the first control with WS_TABSTOP and the caller's parameter.
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0].msg, UINT(WM_INITDIALOG));
    // The static text 1000 comes earlier in the template but is no tab stop, so the combo box is
    // the first candidate for the focus.
    EXPECT_EQ(reinterpret_cast<HWND>(received[0].wparam), item(1001));
    EXPECT_EQ(received[0].lparam, 1234);
}

// Checks by index, so this test also fixes that controls_of lists the controls in a settled order.
TEST_F(Controls, PlainDialogTemplatesToo) {
    HWND plain =
        CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(104), top_, nullptr, 0);
    ASSERT_NE(plain, nullptr);
    auto controls = winsim::ui::controls_of(plain);
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_EQ(controls[0].text, u"Plain text");
    EXPECT_EQ(controls[0].class_name, u"Static");
    EXPECT_EQ(controls[1].id, 1401);
    EXPECT_EQ(controls[1].style & BS_TYPEMASK, DWORD(BS_CHECKBOX));
    EXPECT_EQ(controls[2].class_name, u"ComboBox");
    EXPECT_EQ(controls[2].dialog_units.left, 60);
    EXPECT_EQ(controls[2].dialog_units.bottom, 60);
    WCHAR caption[16];
    GetWindowTextW(plain, caption, 16);
    EXPECT_EQ(std::u16string(caption), u"Plain");
}

TEST_F(Controls, DialogUnitsMapWithTheBaseUnitsOfTheShellFont) {
    // 6 x 13 pixels for "MS Shell Dlg" 8 pt: x * 6 / 4, y * 13 / 8, rounded.
    struct Case {
        RECT units;
        RECT pixels;
    };
    // The first row is one base cell, 4 by 8 units. In the second, 7 gives 10.5 and becomes 11,
    // and 9 gives 14.625 and becomes 15. In the third, 130 gives 211.25 and becomes 211.
    const Case cases[] = {
        {{0, 0, 4, 8}, {0, 0, 6, 13}},
        {{7, 9, 47, 17}, {11, 15, 71, 28}},
        {{200, 130, 200, 130}, {300, 211, 300, 211}},
    };
    for (const Case& c : cases) {
        // MapDialogRect converts in place, so it works on a copy.
        RECT r = c.units;
        ASSERT_TRUE(MapDialogRect(dialog_, &r));
        EXPECT_EQ(r.left, c.pixels.left);
        EXPECT_EQ(r.top, c.pixels.top);
        EXPECT_EQ(r.right, c.pixels.right);
        EXPECT_EQ(r.bottom, c.pixels.bottom);
    }
    RECT client;
    ASSERT_TRUE(GetClientRect(dialog_, &client));
    // The page's client area is 200 by 130 units, the third case above.
    EXPECT_EQ(client.right, 300);
    EXPECT_EQ(client.bottom, 211);
}

// Each refusal has its own error code, which is read directly after the call because a later call
// may overwrite it.
TEST_F(Controls, TemplatesOfOtherFontsOrUnknownClassesAreRefused) {
    HINSTANCE self = GetModuleHandleW(nullptr);
    EXPECT_EQ(CreateDialogParamW(self, MAKEINTRESOURCEW(102), top_, recording_proc, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CALL_NOT_IMPLEMENTED));
    EXPECT_EQ(CreateDialogParamW(self, MAKEINTRESOURCEW(103), top_, recording_proc, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CANNOT_FIND_WND_CLASS));
    EXPECT_EQ(CreateDialogParamW(self, MAKEINTRESOURCEW(999), nullptr, recording_proc, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    // SetUp creates this same template successfully with top_ as parent, so the missing parent
    // alone causes the refusal.
    EXPECT_EQ(CreateDialogParamW(self, MAKEINTRESOURCEW(100), nullptr, recording_proc, 0), nullptr)
        << "a WS_CHILD template needs a parent";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_TLW_WITH_WSCHILD));
}

TEST_F(Controls, TheDialogOfTheUserLanguageIsCreated) {
    setenv("WINSIM_UI_LANGUAGE", "0407", 1);
    HWND german = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(100), top_,
                                     recording_proc, 0);
    // Restored before the first fatal assertion, which could leave the function early.
    unsetenv("WINSIM_UI_LANGUAGE");
    ASSERT_NE(german, nullptr);
    WCHAR caption[32];
    GetWindowTextW(german, caption, 32);
    EXPECT_EQ(std::u16string(caption), u"Testseite");
    // One control and no 1001 show that the whole template was exchanged, not just its texts.
    EXPECT_EQ(winsim::ui::controls_of(german).size(), 1u);
    EXPECT_EQ(GetDlgItem(german, 1001), nullptr);
    DestroyWindow(german);
}

// Goes from the program's side, where messages change the list silently, to a person's pick, which
// notifies the dialog once.
TEST_F(Controls, DropDownListFindsByPrefixSelectsAndNotifiesOnAPick) {
    for (const char16_t* s : {u"COM1", u"COM10", u"COM2", u"LPT1"})
        send_text(1001, CB_ADDSTRING, 0, s);
    EXPECT_EQ(send(1001, CB_GETCOUNT), 4);
    EXPECT_EQ(send(1001, CB_GETCURSEL), CB_ERR);
    struct Find {
        UINT msg;
        int start;
        const char16_t* text;
        LRESULT found;
    };
    // The search starts at the entry after start, so -1 begins with entry 0, and case is ignored.
    // "COM1" after entry 0 finds COM10 at 1; after entry 1 it passes 2 and 3 and comes round to 0.
    // The exact search wants the whole text, so "COM" finds nothing.
    const Find finds[] = {
        {CB_FINDSTRING, -1, u"com1", 0},       {CB_FINDSTRING, 0, u"COM1", 1},
        {CB_FINDSTRING, 1, u"COM1", 0}, // wraps around past the end
        {CB_FINDSTRING, -1, u"lpt", 3},        {CB_FINDSTRING, -1, u"COM3", CB_ERR},
        {CB_FINDSTRINGEXACT, -1, u"com10", 1}, {CB_FINDSTRINGEXACT, -1, u"COM", CB_ERR},
    };
    for (const Find& f : finds)
        EXPECT_EQ(send_text(1001, f.msg, WPARAM(f.start), f.text), f.found)
            << winsim::utf16_to_utf8(f.text);
    EXPECT_EQ(send(1001, CB_SETCURSEL, 2), 2);
    EXPECT_EQ(window_text(1001), u"COM2");
    WCHAR text[16];
    // Returns the length without the terminator, 5 for "COM10".
    EXPECT_EQ(send(1001, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(text)), 5);
    EXPECT_EQ(std::u16string(text), u"COM10");
    EXPECT_EQ(send(1001, CB_GETLBTEXTLEN, 3), 4);
    EXPECT_EQ(send(1001, CB_GETLBTEXT, 9, reinterpret_cast<LPARAM>(text)), CB_ERR);
    EXPECT_EQ(send(1001, CB_SETCURSEL, 9), CB_ERR);
    EXPECT_EQ(send(1001, CB_GETCURSEL), 2) << "an index out of range leaves the selection";
    // Index -1 clears the selection. It returns CB_ERR just as the out-of-range 9 did, so only
    // CB_GETCURSEL tells the two apart.
    EXPECT_EQ(send(1001, CB_SETCURSEL, WPARAM(-1)), CB_ERR);
    EXPECT_EQ(send(1001, CB_GETCURSEL), CB_ERR);
    EXPECT_EQ(window_text(1001), u"");
    EXPECT_EQ(commands(), Commands{}) << "the program's own changes notify nothing";

    // A pick as a person makes it: it selects the entry and also sends CBN_SELCHANGE.
    ASSERT_TRUE(winsim::ui::select_item(item(1001), 3));
    EXPECT_EQ(send(1001, CB_GETCURSEL), 3);
    EXPECT_EQ(commands(), (Commands{{1001, CBN_SELCHANGE}}));
    send(1001, CB_RESETCONTENT);
    EXPECT_EQ(send(1001, CB_GETCOUNT), 0);
    EXPECT_EQ(send(1001, CB_GETCURSEL), CB_ERR);
    EXPECT_EQ(window_text(1001), u"");
    // The list is empty now, so there is no entry 0 to pick.
    EXPECT_FALSE(winsim::ui::select_item(item(1001), 0));
}

// 1014 is the sorted list box without LBS_NOTIFY; 1002 keeps the order of insertion and notifies.
TEST_F(Controls, ListBoxesSortKeepTheSelectionAndNotifyOnlyWithLbsNotify) {
    for (const char16_t* s : {u"b", u"C", u"a"})
        send_text(1014, LB_ADDSTRING, 0, s);
    WCHAR text[8];
    std::vector<std::u16string> order;
    for (int i = 0; i < 3; ++i) {
        send(1014, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text));
        order.push_back(text);
    }
    // The sorting ignores case: by character code "C" would come before "a".
    EXPECT_EQ(order, (std::vector<std::u16string>{u"a", u"b", u"C"}));

    for (const char16_t* s : {u"DI 1", u"DO 1", u"DO 2"})
        send_text(1002, LB_ADDSTRING, 0, s);
    EXPECT_EQ(send_text(1002, LB_INSERTSTRING, 0, u"first"), 0);
    // The list is now first, DI 1, DO 1, DO 2, so this selects DO 1.
    EXPECT_EQ(send(1002, LB_SETCURSEL, 2), 2);
    // Returns the number of entries left. DO 1 moves from 2 to 1, and the selection has to move
    // with it.
    EXPECT_EQ(send(1002, LB_DELETESTRING, 0), 3);
    EXPECT_EQ(send(1002, LB_GETCURSEL), 1) << "the selection follows its entry";
    EXPECT_EQ(send(1002, LB_SETITEMDATA, 1, 77), 0);
    EXPECT_EQ(send(1002, LB_GETITEMDATA, 1), 77);
    EXPECT_EQ(send_text(1002, LB_FINDSTRING, WPARAM(-1), u"do"), 1);
    // Starts after entry 1, so it passes over DO 1, finds DO 2 at 2 and selects it.
    EXPECT_EQ(send_text(1002, LB_SELECTSTRING, 1, u"DO"), 2);
    EXPECT_EQ(send(1002, LB_GETSEL, 2), 1);
    EXPECT_EQ(send(1002, LB_GETTEXTLEN, 7), LB_ERR);
    EXPECT_EQ(send(1002, LB_SETCURSEL, 7), LB_ERR);
    EXPECT_EQ(send(1002, LB_GETCURSEL), 2) << "a list box keeps its selection";
    // As with the combo box, -1 clears the selection and returns LB_ERR although nothing went
    // wrong.
    EXPECT_EQ(send(1002, LB_SETCURSEL, WPARAM(-1)), LB_ERR);
    EXPECT_EQ(send(1002, LB_GETCURSEL), LB_ERR);
    EXPECT_EQ(commands(), Commands{});

    ASSERT_TRUE(winsim::ui::select_item(item(1002), 0));
    ASSERT_TRUE(winsim::ui::select_item(item(1014), 1));
    EXPECT_EQ(commands(), (Commands{{1002, LBN_SELCHANGE}})) << "1014 has no LBS_NOTIFY";
    // The pick did take effect in 1014; only the notification is missing.
    EXPECT_EQ(send(1014, LB_GETCURSEL), 1);
}

TEST_F(Controls, AutoRadioButtonsClearTheirGroupOnlyAndManualOnesOnlyNotify) {
    // Checks 1006 first, so that the click on 1008 has something to clear.
    ASSERT_TRUE(winsim::ui::click(item(1006)));
    // Checked by program in the next group: it has to survive the click on 1008 and must not
    // appear among the notifications.
    CheckDlgButton(dialog_, 1009, BST_CHECKED);
    ASSERT_TRUE(winsim::ui::click(item(1008)));
    // The group runs from 1006 (WS_GROUP) to the control before 1009 (WS_GROUP).
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 1006), BST_UNCHECKED);
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 1007), BST_UNCHECKED);
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 1008), BST_CHECKED);
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 1009), BST_CHECKED);
    ASSERT_TRUE(winsim::ui::click(item(1010)));
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 1010), BST_UNCHECKED)
        << "BS_RADIOBUTTON is the program's to check";
    // set_checked works by clicking and reports whether the wanted state was reached. This click
    // is the second 1010 entry in the list below.
    EXPECT_FALSE(winsim::ui::set_checked(item(1010), true)) << "the dialog did not check it";
    EXPECT_EQ(
        commands(),
        (Commands{{1006, BN_CLICKED}, {1008, BN_CLICKED}, {1010, BN_CLICKED}, {1010, BN_CLICKED}}));

    // CheckRadioButton sets every control of the id range, and only those.
    ASSERT_TRUE(CheckRadioButton(dialog_, 1010, 1011, 1011));
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 1011), BST_CHECKED);
    // Now 1010 and 1011 are both checked, so the next call has one button to clear inside its
    // range and one to leave alone outside it.
    CheckDlgButton(dialog_, 1010, BST_CHECKED);
    // The call goes by id range and not by group: it clears 1009 although that starts a group of
    // its own and is a check box.
    ASSERT_TRUE(CheckRadioButton(dialog_, 1007, 1010, 1007));
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 1007), BST_CHECKED);
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 1008), BST_UNCHECKED);
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 1009), BST_UNCHECKED) << "1009 is inside the range";
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 1010), BST_UNCHECKED);
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 1011), BST_CHECKED) << "1011 is outside it";
    EXPECT_EQ(commands(), Commands{}) << "checking by program notifies nothing";
}

TEST_F(Controls, CheckBoxesToggleAndDisabledButtonsIgnoreClicks) {
    ASSERT_TRUE(winsim::ui::set_checked(item(1009), true));
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 1009), BST_CHECKED);
    // Already checked, so no click is made. The two notifications below come from the first
    // set_checked and from the click that unchecks the box.
    ASSERT_TRUE(winsim::ui::set_checked(item(1009), true));
    ASSERT_TRUE(winsim::ui::click(item(1009)));
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 1009), BST_UNCHECKED);
    EXPECT_EQ(commands(), (Commands{{1009, BN_CLICKED}, {1009, BN_CLICKED}}));

    // EnableWindow returns whether the window was disabled before the call, not whether the call
    // succeeded.
    EXPECT_FALSE(EnableWindow(item(1012), FALSE)) << "it was enabled";
    EXPECT_TRUE(EnableWindow(item(1012), FALSE)) << "it was disabled";
    EXPECT_FALSE(IsWindowEnabled(item(1012)));
    EXPECT_FALSE(winsim::ui::click(item(1012)));
    EXPECT_FALSE(winsim::ui::click(item(1005))) << "a group box is no button to press";
    // A person's input is blocked by a disabled ancestor too, while IsWindowEnabled looks only at
    // the control's own state.
    EnableWindow(top_, FALSE);
    EXPECT_FALSE(winsim::ui::click(item(1009))) << "nothing inside a disabled window is reached";
    EXPECT_FALSE(winsim::ui::select_item(item(1002), 0));
    EXPECT_TRUE(IsWindowEnabled(item(1009))) << "though the control itself is enabled";
    EnableWindow(top_, TRUE);
    EXPECT_EQ(commands(), Commands{});

    EXPECT_FALSE(CheckDlgButton(dialog_, 4242, BST_CHECKED));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CONTROL_ID_NOT_FOUND));
    // A missing control reads as unchecked, so the result alone does not show that the id is
    // wrong.
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 4242), 0u);
}

// Builds a table of two columns and two rows, reads it back through messages and through
// controls_of, and then deletes the rows.
TEST_F(Controls, ListViewKeepsColumnsRowsAndCells) {
    HWND list = item(1003);
    LVCOLUMNW column = {};
    // The mask says which fields of the structure are filled in.
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.cx = 80;
    // The field is not const because the same structure also serves for reading text back;
    // inserting only reads it.
    column.pszText = const_cast<LPWSTR>(u"Direction");
    EXPECT_EQ(SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column)), 0);
    column.pszText = const_cast<LPWSTR>(u"State");
    column.cx = 60;
    EXPECT_EQ(SendMessageW(list, LVM_INSERTCOLUMNW, 1, reinterpret_cast<LPARAM>(&column)), 1);
    EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0), 60);

    LVITEMW row = {};
    row.mask = LVIF_TEXT | LVIF_PARAM;
    row.iItem = 5; // past the end: appended
    row.pszText = const_cast<LPWSTR>(u"Output");
    row.lParam = 9;
    // Returns the index the row really got: 0, since the list was empty.
    EXPECT_EQ(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&row)), 0);
    // Inserted in front, so "Output" moves down to row 1.
    row.iItem = 0;
    row.pszText = const_cast<LPWSTR>(u"Input");
    EXPECT_EQ(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&row)), 0);
    LVITEMW cell = {};
    cell.iSubItem = 1;
    cell.pszText = const_cast<LPWSTR>(u"High");
    // The row is wparam and the column is iSubItem, so "High" lands beside "Output".
    EXPECT_TRUE(SendMessageW(list, LVM_SETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&cell)));
    row.iSubItem = 1;
    EXPECT_EQ(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&row)), -1)
        << "a sub-item is no row";
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 2);

    WCHAR text[8];
    LVITEMW get = {};
    get.iSubItem = 1;
    get.pszText = text;
    // The size includes the terminator: 3 leaves room for "Hi", and the result 2 counts only the
    // characters copied.
    get.cchTextMax = 3;
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&get)), 2);
    EXPECT_EQ(std::u16string(text), u"Hi");
    // 1003 is the fourth control of the template, hence index 3.
    auto state = winsim::ui::controls_of(dialog_)[3];
    // The cells of a row are joined with " | ". The first row has no text in its second column and
    // so shows no separator.
    EXPECT_EQ(state.items, (std::vector<std::u16string>{u"Input", u"Output | High"}));
    ASSERT_EQ(state.columns.size(), 2u);
    EXPECT_EQ(state.columns[0].text, u"Direction");

    EXPECT_TRUE(SendMessageW(list, LVM_DELETEALLITEMS, 0, 0));
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 0);
    EXPECT_EQ(winsim::ui::controls_of(dialog_)[3].columns.size(), 2u) << "the columns stay";
}

TEST_F(Controls, TrackbarClampsCountsTicksAndScrollsItsDialog) {
    EXPECT_EQ(send(1004, TBM_GETRANGEMIN), 0);
    EXPECT_EQ(send(1004, TBM_GETRANGEMAX), 100);
    // Valid in the initial range 0..100, but above the range that is set next.
    send(1004, TBM_SETPOS, TRUE, 50);
    // The low word is the minimum and the high word the maximum. Position 50 is pulled down to 16.
    send(1004, TBM_SETRANGE, TRUE, MAKELPARAM(1, 16));
    EXPECT_EQ(send(1004, TBM_GETPOS), 16) << "the position stays inside the new range";
    send(1004, TBM_SETPOS, TRUE, -3);
    EXPECT_EQ(send(1004, TBM_GETPOS), 1);
    EXPECT_TRUE(send(1004, TBM_SETTIC, 0, 6));
    EXPECT_TRUE(send(1004, TBM_SETTIC, 0, 11));
    // 17 lies outside 1..16, so no tick is set and the result is FALSE.
    EXPECT_FALSE(send(1004, TBM_SETTIC, 0, 17));
    // Counts from 0 over the ticks set above, without the two ends: 6 is tick 0 and 11 is tick 1.
    EXPECT_EQ(send(1004, TBM_GETTIC, 1), 11);
    // TBS_AUTOTICKS: one tick per frequency step of the range 1..16, and the two ends.
    EXPECT_EQ(send(1004, TBM_GETNUMTICS), 15 + 2);
    send(1004, TBM_SETTICFREQ, 5);
    // The range spans 15, so a frequency of 5 gives 15 / 5 = 3 ticks, and the two ends are added.
    EXPECT_EQ(send(1004, TBM_GETNUMTICS), 3 + 2);
    send(1004, TBM_CLEARTICS, TRUE);
    EXPECT_EQ(send(1004, TBM_GETTIC, 0), -1);
    // 15 / 5 = 3 here. Setting the page size returns this previous value.
    EXPECT_EQ(send(1004, TBM_GETPAGESIZE), 3) << "a fifth of the range until it is set";
    EXPECT_EQ(send(1004, TBM_SETPAGESIZE, 0, 4), 3);
    EXPECT_EQ(send(1004, TBM_GETPAGESIZE), 4);

    // The WM_INITDIALOG of SetUp is still recorded, and the loop below accepts nothing but
    // WM_HSCROLL.
    received.clear();
    ASSERT_TRUE(winsim::ui::move_trackbar(item(1004), 12));
    // Out of range: refused without a message, so the three entries below all come from the move
    // to 12.
    EXPECT_FALSE(winsim::ui::move_trackbar(item(1004), 17));
    std::vector<std::pair<int, int>> scrolls;
    for (const Message& m : received) {
        ASSERT_EQ(m.msg, UINT(WM_HSCROLL));
        EXPECT_EQ(reinterpret_cast<HWND>(m.lparam), item(1004));
        // The high word carries the position with the two thumb codes; TB_ENDTRACK carries 0.
        scrolls.emplace_back(LOWORD(m.wparam), HIWORD(m.wparam));
    }
    EXPECT_EQ(scrolls, (std::vector<std::pair<int, int>>{
                           {TB_THUMBTRACK, 12}, {TB_THUMBPOSITION, 12}, {TB_ENDTRACK, 0}}));
    EXPECT_EQ(send(1004, TBM_GETPOS), 12);
}

TEST_F(Controls, WindowCallsTextLongsAndErrors) {
    ASSERT_TRUE(SetDlgItemTextW(dialog_, 1000, u"Low (1)"));
    WCHAR small[4];
    // Four characters of buffer hold three of text and the terminator. The full length is still 7.
    EXPECT_EQ(GetWindowTextW(item(1000), small, 4), 3);
    EXPECT_EQ(std::u16string(small), u"Low");
    EXPECT_EQ(GetWindowTextLengthW(item(1000)), 7);
    // Called only to drop what has been recorded so far, so that the next comparison sees the edit
    // control alone.
    commands();
    // The parameter is unsigned; TRUE has it read as the signed -42.
    ASSERT_TRUE(SetDlgItemInt(dialog_, 1013, UINT(-42), TRUE));
    EXPECT_EQ(commands(), (Commands{{1013, EN_UPDATE}, {1013, EN_CHANGE}}))
        << "an edit control tells its dialog about a new text";
    struct Number {
        const char16_t* text;
        BOOL is_signed;
        int value;
        BOOL translated;
    };
    // Leading blanks are skipped and trailing letters end the number, but a text without leading
    // digits fails. So does a minus sign when unsigned is asked for, and a value just past the
    // range: 4294967296 is 2^32, and 2147483648 is one above the largest signed value.
    const Number numbers[] = {
        {u"-42", TRUE, -42, TRUE}, {u"  17 ", FALSE, 17, TRUE},
        {u"12x", FALSE, 12, TRUE}, {u"x12", FALSE, 0, FALSE},
        {u"-5", FALSE, 0, FALSE},  {u"4294967296", FALSE, 0, FALSE},
        {u"", FALSE, 0, FALSE},    {u"2147483648", TRUE, 0, FALSE},
    };
    for (const Number& n : numbers) {
        SetDlgItemTextW(dialog_, 1013, n.text);
        // Neither TRUE nor FALSE, so a call that leaves the flag unwritten fails the comparison
        // below.
        BOOL ok = 7;
        EXPECT_EQ(int(GetDlgItemInt(dialog_, 1013, &ok, n.is_signed)), n.value)
            << winsim::utf16_to_utf8(n.text);
        EXPECT_EQ(ok, n.translated) << winsim::utf16_to_utf8(n.text);
    }

    // Returns the previous value, which is 0 in a new dialog.
    EXPECT_EQ(SetWindowLongPtrW(dialog_, GWLP_USERDATA, 0x1234), 0);
    EXPECT_EQ(GetWindowLongPtrW(dialog_, GWLP_USERDATA), 0x1234);
    // 0 is also a valid value of a window long, so only the error code shows the failure, and it
    // has to be cleared first.
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtrW(item(1000), DWLP_MSGRESULT), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_INDEX)) << "a control has no dialog longs";

    // A dialog procedure's answer to WM_NOTIFY is its DWLP_MSGRESULT.
    answer_for_notify = PSNRET_INVALID_NOCHANGEPAGE;
    // The test sends the notification itself, in the place of a property sheet that asks the page
    // to apply.
    NMHDR hdr = {item(1003), 1003, PSN_APPLY};
    EXPECT_EQ(SendMessageW(dialog_, WM_NOTIFY, 1003, reinterpret_cast<LPARAM>(&hdr)),
              PSNRET_INVALID_NOCHANGEPAGE);
    answer_for_notify = 0;
    // recording_proc handles this message without storing an answer, so a 0 here shows that the
    // earlier answer is not carried over to another message.
    EXPECT_EQ(SendMessageW(dialog_, WM_USER + 1, 0, 0), 0) << "no answer left from WM_NOTIFY";

    EXPECT_EQ(GetParent(top_), nullptr);
    EXPECT_EQ(GetDlgCtrlID(item(1012)), 1012);
    EXPECT_EQ(GetDlgItem(dialog_, 4242), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CONTROL_ID_NOT_FOUND));
    // The focus is put on a control that is destroyed below, to see that it is given up with the
    // window.
    HWND focus = item(1002);
    SetFocus(focus);
    EXPECT_EQ(GetFocus(), focus);
    // Fetched while the dialog exists, because item() cannot look it up afterwards.
    HWND gone = item(1000);
    DestroyWindow(top_);
    EXPECT_FALSE(IsWindow(dialog_)) << "children go with their parent";
    EXPECT_FALSE(IsWindow(gone));
    // 0 could also be the length of an empty text; the error code read next tells the difference.
    EXPECT_EQ(SendMessageW(gone, WM_GETTEXTLENGTH, 0, 0), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(SetWindowTextW(gone, u"x"));
    EXPECT_EQ(GetFocus(), nullptr);
}

TEST_F(Controls, BroadcastsCursorsLocaleAndLocalMemory) {
    // Throws away earlier broadcasts, so that the count of 1 below covers only this test's own.
    winsim::ui::take_broadcasts();
    EXPECT_TRUE(
        SendNotifyMessageW(HWND_BROADCAST, WM_WININICHANGE, 0, reinterpret_cast<LPARAM>(u"Ports")));
    auto sent = winsim::ui::take_broadcasts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, UINT(WM_WININICHANGE));
    EXPECT_EQ(sent[0].text, u"Ports");

    HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT);
    ASSERT_NE(wait, nullptr);
    HCURSOR before = SetCursor(wait);
    // SetCursor returns the cursor it replaces, so putting the old one back has to yield the wait
    // cursor.
    EXPECT_EQ(SetCursor(before), wait);
    EXPECT_EQ(LoadCursorW(nullptr, MAKEINTRESOURCEW(5)), nullptr);

    // GetLocaleInfoW returns 0 on failure; the marker text keeps a failed call from looking like
    // an empty setting.
    auto decimal = [](LCTYPE type) {
        WCHAR buffer[8] = {};
        int n = GetLocaleInfoW(LOCALE_USER_DEFAULT, type, buffer, 8);
        return n ? std::u16string(buffer) : std::u16string(u"<failed>");
    };
    EXPECT_EQ(decimal(LOCALE_SDECIMAL), u".");
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Control Panel\\International", 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char16_t german[] = u"00000407";
    // The size is in bytes and includes the terminator, as REG_SZ wants it; sizeof of the array
    // gives just that.
    RegSetValueExW(key, u"Locale", 0, REG_SZ, reinterpret_cast<const BYTE*>(german),
                   sizeof(german));
    // The new locale counts at once, although the key is still open and nothing was announced.
    EXPECT_EQ(decimal(LOCALE_SDECIMAL), u",");
    EXPECT_EQ(decimal(LOCALE_STHOUSAND), u".");
    const char16_t custom[] = u"#";
    RegSetValueExW(key, u"sDecimal", 0, REG_SZ, reinterpret_cast<const BYTE*>(custom),
                   sizeof(custom));
    RegCloseKey(key);
    // The user's own sDecimal goes before the value of the locale, and LOCALE_NOUSEROVERRIDE asks
    // for the latter, still the German comma.
    EXPECT_EQ(decimal(LOCALE_SDECIMAL), u"#");
    EXPECT_EQ(decimal(LOCALE_SDECIMAL | LOCALE_NOUSEROVERRIDE), u",");
    // Without a buffer the call returns the size needed, here "#" and the terminator.
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, nullptr, 0), 2);
    WCHAR one[1];
    // One character has no room for a name and its terminator, so the call fails instead of
    // cutting the text.
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SNAME, one, 1), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

    // LPTR asks for fixed memory filled with zeros, which the count below confirms for all 136
    // bytes.
    auto* block = static_cast<unsigned char*>(LocalAlloc(LPTR, 136));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::count(block, block + 136, 0), 136);
    // LocalFree returns null on success and the handle itself on failure.
    EXPECT_EQ(LocalFree(block), nullptr);
    // Only the refusal of movable memory is checked, so there is no block to free.
    EXPECT_EQ(LocalAlloc(LMEM_MOVEABLE, 8), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CALL_NOT_IMPLEMENTED));
}

} // namespace
