// A page provider library loaded as Windows loads it, its pages in a property sheet: the
// order of the callbacks and notifications for show, apply, OK and cancel, message boxes
// and a modal dialog driven by the test.
#include "platform/win32.h"
#include "support.h"

#include "platform/src/ui/headless.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// These types must match the exports exactly, since a cast from GetProcAddress checks nothing.
typedef const char* (*LogFn)();
typedef void (*ResetFn)(int, int);
typedef BOOL(WINAPI* ProviderFn)(PSP_PROPSHEETPAGE_REQUEST, LPFNADDPROPSHEETPAGE, LPARAM);

// An export as the function type it has.
template <class F> F export_of(HMODULE module, const char* name) {
    // The step through void (*)() is the usual way to cast between function types without a
    // compiler warning. A missing export stays null, which SetUp tests for.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Returning TRUE takes the page over: whoever holds the vector must put it in a sheet or destroy
// it.
BOOL CALLBACK collect(HPROPSHEETPAGE page, LPARAM param) {
    reinterpret_cast<std::vector<HPROPSHEETPAGE>*>(param)->push_back(page);
    return TRUE;
}
// FALSE leaves the page with the provider, which then has to release it.
BOOL CALLBACK refuse(HPROPSHEETPAGE, LPARAM) {
    return FALSE;
}

// Tests act on the sheet through winsim::ui and then compare the lines the library logged. The
// function pointers belong to one load of the library and must be fetched again after a reload.
class Sheet : public testsupport::FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        setenv("WINSIM_LIBRARY_PATH", UI_FIXTURE_DIR, 1);
        unsetenv("WINSIM_UI_LANGUAGE");
        library_ = LoadLibraryW(u"uifixture64.dll");
        ASSERT_NE(library_, nullptr);
        log_ = export_of<LogFn>(library_, "FixtureLog");
        reset_ = export_of<ResetFn>(library_, "FixtureReset");
        provider_ = export_of<ProviderFn>(library_, "FixturePropSheet");
        ASSERT_TRUE(log_ && reset_ && provider_);
        // Drops message boxes recorded earlier, so that a test counts its own.
        winsim::ui::take_boxes();
    }
    void TearDown() override {
        // The sheet has to go before the library, because its pages call back into the library's
        // code. The check for an open sheet covers tests that closed it themselves.
        if (sheet_ && winsim::ui::sheet_state(sheet_).open)
            winsim::ui::press_cancel(sheet_);
        // A handler may hold references to locals of the finished test.
        winsim::ui::set_modal_handler(nullptr);
        if (library_)
            FreeLibrary(library_);
        FreshRoot::TearDown();
    }
    // The log lines since the last call.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        std::istringstream in(log_());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        // The log is copied into the stream before this clears it. The call also hands over the
        // two refusal settings, so a change to them takes effect only at the next events().
        reset_(refuse_create_, refuse_apply_);
        return out;
    }
    std::vector<HPROPSHEETPAGE> request(DWORD kind = SPPSR_ENUM_ADV_DEVICE_PROPERTIES) {
        SP_PROPSHEETPAGE_REQUEST r = {sizeof(r), kind, nullptr, nullptr};
        std::vector<HPROPSHEETPAGE> pages;
        EXPECT_TRUE(provider_(&r, collect, reinterpret_cast<LPARAM>(&pages)));
        return pages;
    }
    void open() {
        // Both pages exist from here on, but only the first gets a window when the sheet opens.
        auto pages = request();
        ASSERT_EQ(pages.size(), 2u);
        sheet_ = winsim::ui::open_sheet(u"Fixture Properties", pages);
        ASSERT_NE(sheet_, nullptr);
    }
    // Null for a page that has not been shown yet. A sheet must be open.
    HWND page(int index) { return winsim::ui::sheet_state(sheet_).page_windows[size_t(index)]; }
    using Lines = std::vector<std::string>;
    HMODULE library_ = nullptr;
    LogFn log_ = nullptr;
    ResetFn reset_ = nullptr;
    ProviderFn provider_ = nullptr;
    HWND sheet_ = nullptr;
    // refuse_create_ is the index of the page whose creation is refused, and -1 matches neither
    // page.
    int refuse_create_ = -1, refuse_apply_ = 0;
};

TEST_F(Sheet, LibraryGetsItsAttachWithItsOwnResourcesAndDetachOnFree) {
    // The text after "attach" comes from the library's own string table, so it also shows that
    // resources can be read during the attach.
    EXPECT_EQ(events(), Lines{"attach Fixture provider"});
    EXPECT_EQ(GetModuleHandleW(u"uifixture64.dll"), library_);
    EXPECT_EQ(GetProcAddress(library_, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    WCHAR text[64];
    // Id 1 exists in both modules with different texts, so a lookup in the wrong module would
    // show.
    ASSERT_GT(LoadStringW(library_, 1, text, 64), 0);
    EXPECT_EQ(std::u16string(text), u"Proceed with the change?");
    ASSERT_GT(LoadStringW(nullptr, 1, text, 64), 0);
    EXPECT_EQ(std::u16string(text), u"One") << "the executable has its own table";

    // A second load counts; the library stays until the last FreeLibrary.
    EXPECT_EQ(LoadLibraryW(u"uifixture64"), library_);
    // The count goes from 2 to 1, so no detach line may appear and log_ remains valid for the next
    // check.
    EXPECT_TRUE(FreeLibrary(library_));
    EXPECT_EQ(events(), Lines{});
    EXPECT_EQ(LoadLibraryW(u"nosuchlibrary.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));

    setenv("WINSIM_UI_LANGUAGE", "0407", 1);
    // This drops the last reference and the code is unloaded. The old log_ and reset_ must not be
    // called any more, and library_ takes the new handle so that TearDown frees the right load.
    EXPECT_TRUE(FreeLibrary(library_));
    library_ = LoadLibraryW(u"uifixture64.dll");
    ASSERT_NE(library_, nullptr);
    log_ = export_of<LogFn>(library_, "FixtureLog");
    reset_ = export_of<ResetFn>(library_, "FixtureReset");
    EXPECT_EQ(events(), Lines{"attach Testanbieter"}) << "a fresh load of the library";
}

TEST_F(Sheet, ShowingAPageCreatesItAndApplyReachesOnlyCreatedPages) {
    // Throws away the attach line, so that the next list starts with the sheet.
    events();
    open();
    // Both pages get addref when they are made, while create, init and setactive come only for the
    // page on show.
    EXPECT_EQ(events(), (Lines{"callback 0 addref", "callback 1 addref", "callback 0 create",
                               "init 0", "setactive 0"}));
    auto state = winsim::ui::sheet_state(sheet_);
    EXPECT_EQ(state.tabs, (std::vector<std::u16string>{u"Settings", u"Options"}));
    EXPECT_EQ(state.page_windows[1], nullptr);
    EXPECT_EQ(GetParent(page(0)), sheet_);
    EXPECT_FALSE(state.apply_enabled);
    EXPECT_FALSE(winsim::ui::press_apply(sheet_)) << "Apply is disabled until a page changes";

    // The change in the control makes the page report itself changed, and that enables Apply.
    ASSERT_TRUE(winsim::ui::select_item(GetDlgItem(page(0), 3001), 2));
    EXPECT_TRUE(winsim::ui::sheet_state(sheet_).apply_enabled);
    ASSERT_TRUE(winsim::ui::press_apply(sheet_));
    EXPECT_FALSE(winsim::ui::sheet_state(sheet_).apply_enabled);
    // Apply first asks the active page to give up activity, then applies, then activates it again
    // because the sheet stays. Page 1 has no window yet and hears nothing.
    EXPECT_EQ(events(), (Lines{"speed changed", "killactive 0", "apply 0", "setactive 0"}));

    ASSERT_TRUE(winsim::ui::select_page(sheet_, 1));
    EXPECT_EQ(events(), (Lines{"killactive 0", "callback 1 create", "init 1", "setactive 1"}));
    ASSERT_TRUE(winsim::ui::press_ok(sheet_));
    // Only the active page gets killactive, but both created pages apply. The "ok" marks an apply
    // that came from the OK button; the Apply button above logged plain "apply 0".
    EXPECT_EQ(events(), (Lines{"killactive 1", "apply 0 ok", "apply 1 ok", "destroy 0",
                               "callback 0 release", "destroy 1", "callback 1 release"}));
    EXPECT_FALSE(IsWindow(sheet_));
}

TEST_F(Sheet, CancelResetsCreatedPagesAndReleasesPagesNeverShown) {
    open();
    events();
    ASSERT_TRUE(winsim::ui::press_cancel(sheet_));
    // Page 1 was never created, so it gets neither reset nor destroy, only the release that
    // balances its addref.
    EXPECT_EQ(events(), (Lines{"querycancel 0", "reset 0", "destroy 0", "callback 0 release",
                               "callback 1 release"}));
}

TEST_F(Sheet, DestroyingTheSheetWindowReleasesItsPagesWithoutReset) {
    open();
    events();
    // This message disables Cancel, so press_cancel has to fail and leave the sheet open for the
    // DestroyWindow below.
    SendMessageW(sheet_, PSM_CANCELTOCLOSE, 0, 0);
    EXPECT_FALSE(winsim::ui::press_cancel(sheet_)) << "Cancel is disabled";
    ASSERT_TRUE(DestroyWindow(sheet_));
    EXPECT_EQ(events(), (Lines{"destroy 0", "callback 0 release", "callback 1 release"}));
    // The handle is stale by now, and asking about it must still work: TearDown does the same.
    EXPECT_FALSE(winsim::ui::sheet_state(sheet_).open);
}

TEST_F(Sheet, RefusedCreateAndRefusedApply) {
    // Both settings must be in place before events(), which passes them to the library.
    refuse_create_ = 1;
    refuse_apply_ = 1;
    events();
    open();
    events();
    EXPECT_FALSE(winsim::ui::select_page(sheet_, 1));
    // Page 0 is asked to step back before page 1 is created. The refusal then ends the switch, so
    // there is no init 1.
    EXPECT_EQ(events(), (Lines{"killactive 0", "callback 1 create"}));
    EXPECT_FALSE(winsim::ui::press_ok(sheet_)) << "PSNRET_INVALID keeps the sheet open";
    EXPECT_TRUE(winsim::ui::sheet_state(sheet_).open);
    // Page 0 is still the active one after the failed switch. Its refusal stops OK before anything
    // is destroyed, and page 1 again counts as never created.
    EXPECT_EQ(events(), (Lines{"killactive 0", "apply 0 ok"}));
    ASSERT_TRUE(winsim::ui::press_cancel(sheet_));
    EXPECT_EQ(events(), (Lines{"querycancel 0", "reset 0", "destroy 0", "callback 0 release",
                               "callback 1 release"}));
}

TEST_F(Sheet, PagesOutsideASheetAreReleasedWhenDestroyed) {
    // For this kind the provider succeeds without adding a page; request() itself checks the
    // success.
    EXPECT_EQ(request(SPPSR_ENUM_BASIC_DEVICE_PROPERTIES).size(), 0u);
    events();
    SP_PROPSHEETPAGE_REQUEST r = {sizeof(r), SPPSR_ENUM_ADV_DEVICE_PROPERTIES, nullptr, nullptr};
    EXPECT_FALSE(provider_(&r, refuse, 0));
    // The provider stops at the first refusal: page 1 is never made, and page 0 is released again.
    EXPECT_EQ(events(), (Lines{"callback 0 addref", "callback 0 release"}));
    auto pages = request();
    events();
    for (HPROPSHEETPAGE p : pages)
        EXPECT_TRUE(DestroyPropertySheetPage(p));
    EXPECT_EQ(events(), (Lines{"callback 0 release", "callback 1 release"}));
    // A page can be destroyed once; its handle is invalid afterwards.
    EXPECT_FALSE(DestroyPropertySheetPage(pages[0]));
    PROPSHEETPAGEW bad = {};
    // A size too small for the structure must be rejected.
    bad.dwSize = 8;
    EXPECT_EQ(CreatePropertySheetPageW(&bad), nullptr);
}

TEST_F(Sheet, MessageBoxesAreRecordedAndAnsweredByTheScriptOrTheirDefault) {
    open();
    events();
    HWND ask = GetDlgItem(page(0), 3004);
    // A scripted answer serves one box. The first click gets No, the second has no script and
    // takes the default Yes, and the third is given OK, which a Yes/No box lacks, so the call
    // returns 0.
    winsim::ui::answer_next_box(IDNO);
    ASSERT_TRUE(winsim::ui::click(ask));
    ASSERT_TRUE(winsim::ui::click(ask));
    winsim::ui::answer_next_box(IDOK);
    ASSERT_TRUE(winsim::ui::click(ask));
    EXPECT_EQ(events(), (Lines{"asked no", "asked yes", "asked failed"}));
    auto boxes = winsim::ui::take_boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, u"Proceed with the change?");
    EXPECT_EQ(boxes[0].caption, u"Fixture");
    EXPECT_EQ(boxes[0].type, UINT(MB_YESNO | MB_ICONINFORMATION));
    EXPECT_EQ(boxes[0].owner, page(0));
    EXPECT_EQ(boxes[0].answer, IDNO);
    EXPECT_EQ(boxes[2].answer, 0) << "a Yes/No box has no OK";

    struct Default {
        UINT type;
        int answer;
    };
    // The default button is chosen by position, so the second of Abort, Retry and Ignore is Retry.
    // MB_YESNO has no third button and falls back to the first, Yes. 7 is no known set of buttons
    // and gives 0.
    const Default defaults[] = {
        {MB_OK, IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
        {MB_YESNO | MB_DEFBUTTON3, IDYES},
        {MB_RETRYCANCEL | MB_ICONERROR, IDRETRY},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
        {7, 0},
    };
    for (const Default& d : defaults)
        EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", d.type), d.answer) << d.type;
}

TEST_F(Sheet, ModalDialogRunsTheHandlerAndEndsWithItsResult) {
    open();
    ASSERT_TRUE(winsim::ui::select_page(sheet_, 1));
    events();
    HWND more = GetDlgItem(page(1), 3101);
    // The handler runs inside click(more), which does not return until the dialog has ended, so
    // capturing by reference works here.
    winsim::ui::set_modal_handler([&](HWND dialog) {
        EXPECT_FALSE(IsWindowEnabled(sheet_)) << "the page's sheet is the owner, disabled";
        // Only the top-level owner is disabled; the page is its child and keeps its own enabled
        // state.
        EXPECT_TRUE(IsWindowEnabled(page(1)));
        EXPECT_EQ(winsim::ui::modal_dialogs(), std::vector<HWND>{dialog});
        winsim::ui::set_checked(GetDlgItem(dialog, 3200), true);
        winsim::ui::click(GetDlgItem(dialog, IDOK));
    });
    ASSERT_TRUE(winsim::ui::click(more));
    winsim::ui::set_modal_handler(nullptr);
    ASSERT_TRUE(winsim::ui::click(more)); // nobody acts: the dialog is cancelled
    // The checked box gives "fast" and its absence "slow". The results 1 and 2 are IDOK and
    // IDCANCEL.
    EXPECT_EQ(events(), (Lines{"more init", "more fast", "more ended 1", "more init", "more slow",
                               "more ended 2"}));
    EXPECT_TRUE(IsWindowEnabled(sheet_));
    EXPECT_TRUE(winsim::ui::modal_dialogs().empty());
}

TEST_F(Sheet, TrackbarAndCheckBoxOfAPage) {
    open();
    events();
    // Moving the thumb has to notify the page as a user's drag would: the log line and the label
    // checked below both come from the page's reaction.
    ASSERT_TRUE(winsim::ui::move_trackbar(GetDlgItem(page(0), 3002), 3));
    ASSERT_TRUE(winsim::ui::set_checked(GetDlgItem(page(0), 3003), true));
    ASSERT_TRUE(winsim::ui::select_item(GetDlgItem(page(0), 3005), 1));
    EXPECT_EQ(events(), (Lines{"level 3", "enable on", "row 1"}));
    WCHAR label[16];
    GetDlgItemTextW(page(0), 3000, label, 16);
    EXPECT_EQ(std::u16string(label), u"Level 3");
    std::string text = winsim::ui::describe(page(0));
    // The description is searched for fragments, so other controls may change without breaking
    // this. The whole text is printed on failure.
    EXPECT_NE(text.find("3002 trackbar 1..4 at 3 ticks 2"), std::string::npos) << text;
    EXPECT_NE(text.find("3003 check box \"&Enable\" [x]"), std::string::npos) << text;
    EXPECT_NE(text.find("> 1 \"DO 1\""), std::string::npos) << text;
}

} // namespace
