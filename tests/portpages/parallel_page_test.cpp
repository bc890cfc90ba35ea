// The parallel port's page: the filter resource method, the parallel port driver's legacy
// detection with the install parameters it leaves, and the LPT number with its rename.
#include "pages_fixture.h"
#include "tools/devmgr/devmgr.h"

#include <sstream>

using namespace pages;
using winsim::ui::ControlState;

namespace {

// The value lives under the driver's own key rather than a port's, so within one test it carries
// over from one opening of the page to the next.
const char16_t kParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\Parport\\Parameters";
const char16_t kParallelMap[] = u"HARDWARE\\DEVICEMAP\\PARALLEL PORTS";

class ParallelPage : public PagesTest {
  protected:
    UINT checked(int id) { return control(page_, id).checked; }
    // Reads the parameters of the last element in data_, so call it while the port under test is
    // still that element. cbSize has to be filled in first, because SetupAPI uses it to recognise
    // the structure.
    SP_DEVINSTALL_PARAMS_W install_params() {
        SP_DEVINSTALL_PARAMS_W p{};
        p.cbSize = sizeof p;
        EXPECT_TRUE(SetupDiGetDeviceInstallParamsW(set_, data_.back().get(), &p));
        return p;
    }
};

} // namespace

TEST_F(ParallelPage, MethodIsReadRepairedAndWritten) {
    struct Case {
        DWORD stored; // ~0: missing
        int radio;
        DWORD after_open; // the stored value once the page is open
        int click;        // -1: none
        DWORD after_apply;
    };
    const DWORD none = ~DWORD{0};
    const Case cases[] = {
        {0, IDC_TRY_NO_INTERRUPT, 0, -1, 0},
        {1, IDC_NEVER_INTERRUPT, 1, IDC_ANY_INTERRUPT, 2},
        {2, IDC_ANY_INTERRUPT, 2, IDC_TRY_NO_INTERRUPT, 0},
        {5, IDC_NEVER_INTERRUPT, 5, -1, 1},
        {none, IDC_NEVER_INTERRUPT, 1, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("stored " + std::to_string(c.stored));
        if (c.stored == none)
            delete_value(params(kLpt1), u"FilterResourceMethod");
        else
            set_dword(params(kLpt1), u"FilterResourceMethod", c.stored);
        ASSERT_NE(open_parallel(), nullptr);
        for (int id : {IDC_TRY_NO_INTERRUPT, IDC_NEVER_INTERRUPT, IDC_ANY_INTERRUPT})
            EXPECT_EQ(checked(id), UINT(id == c.radio ? BST_CHECKED : BST_UNCHECKED)) << id;
        EXPECT_EQ(dword_of(params(kLpt1), u"FilterResourceMethod"), c.after_open);
        if (c.click >= 0) {
            ASSERT_TRUE(winsim::ui::click(item(c.click)));
        }
        EXPECT_EQ(winsim::ui::sheet_state(sheet_).apply_enabled, c.click >= 0)
            << "a new method is a change for Apply";
        ASSERT_TRUE(winsim::ui::press_ok(sheet_));
        EXPECT_EQ(dword_of(params(kLpt1), u"FilterResourceMethod"), c.after_apply);
        close();
    }
}

TEST_F(ParallelPage, LegacyDetectionAndTheInstallParametersItLeaves) {
    EXPECT_EQ(dword_of(kParameters, u"ParEnableLegacyZip"), ~DWORD{0});
    struct Case {
        bool check;   // the box when OK is pressed
        int method;   // the radio clicked, -1 none
        DWORD zip;    // "ParEnableLegacyZip" after OK
        bool reboot;  // DI_NEEDREBOOT | DI_PROPERTIES_CHANGE
        bool pending; // DI_FLAGSEX_PROPCHANGE_PENDING
    };
    const Case cases[] = {
        {true, -1, 1, false, true},                 // off to on
        {false, -1, 0, true, false},                // on to off
        {false, IDC_ANY_INTERRUPT, 0, false, true}, // the method alone
        {false, -1, 0, false, false},               // nothing changed: nothing marked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.zip) + " " + std::to_string(c.method));
        ASSERT_NE(open_parallel(), nullptr);
        if (&c == &cases[0]) {
            EXPECT_EQ(dword_of(kParameters, u"ParEnableLegacyZip"), 0u) << "written at open";
        }
        ASSERT_TRUE(winsim::ui::set_checked(item(IDC_LEGACY_DETECTION), c.check));
        if (c.method >= 0) {
            ASSERT_TRUE(winsim::ui::click(item(c.method)));
        }
        EXPECT_EQ(winsim::ui::sheet_state(sheet_).apply_enabled, c.reboot || c.pending)
            << "a change for Apply";
        ASSERT_TRUE(winsim::ui::press_ok(sheet_));
        EXPECT_EQ(dword_of(kParameters, u"ParEnableLegacyZip"), c.zip);
        SP_DEVINSTALL_PARAMS_W p = install_params();
        EXPECT_EQ((p.Flags & (DI_NEEDREBOOT | DI_PROPERTIES_CHANGE)) ==
                      (DI_NEEDREBOOT | DI_PROPERTIES_CHANGE),
                  c.reboot);
        EXPECT_EQ((p.FlagsEx & DI_FLAGSEX_PROPCHANGE_PENDING) != 0, c.pending);
        close();
    }
}

TEST_F(ParallelPage, PortWithoutANameShowsNoNumbersAndWritesNothing) {
    delete_value(params(kLpt1), u"PortName");
    delete_value(params(kLpt1), u"FilterResourceMethod");
    // Stored as 1 so that the unchecked box below proves something: the page of a nameless port
    // does not show the driver's value.
    const DWORD on = 1;
    set_value(HKEY_LOCAL_MACHINE, kParameters, u"ParEnableLegacyZip", REG_DWORD, &on, sizeof on);
    ASSERT_NE(open_parallel(), nullptr);
    EXPECT_FALSE(control(page_, IDC_LPT_NUMBER).enabled);
    EXPECT_FALSE(control(page_, IDC_LPT_NUMBER_LABEL).enabled);
    EXPECT_TRUE(control(page_, IDC_LPT_NUMBER).items.empty());
    // With a port name, a missing method shows "never" and is written at opening; without one the
    // page shows "try" and the value must still be missing after OK.
    EXPECT_EQ(checked(IDC_TRY_NO_INTERRUPT), UINT{BST_CHECKED});
    EXPECT_EQ(checked(IDC_LEGACY_DETECTION), UINT{BST_UNCHECKED});
    ASSERT_TRUE(winsim::ui::press_ok(sheet_));
    EXPECT_EQ(dword_of(params(kLpt1), u"FilterResourceMethod"), ~DWORD{0});
    EXPECT_EQ(install_params().FlagsEx & DI_FLAGSEX_PROPCHANGE_PENDING, 0u);
}

// With no row selected, OK must leave the name alone. The method is changed as well, so its new
// value 2 shows that saving did run and did not stop at the number.
TEST_F(ParallelPage, NumberAboveNineIsShownUnselectedAndKept) {
    set_sz(params(kLpt1), u"PortName", u"LPT12");
    ASSERT_NE(open_parallel(), nullptr);
    ControlState list = control(page_, IDC_LPT_NUMBER);
    EXPECT_EQ(list.items.size(), 9u);
    EXPECT_EQ(list.selection, -1);
    ASSERT_TRUE(winsim::ui::click(item(IDC_ANY_INTERRUPT)));
    ASSERT_TRUE(winsim::ui::press_ok(sheet_));
    EXPECT_EQ(sz_of(params(kLpt1), u"PortName"), u"LPT12");
    EXPECT_EQ(dword_of(params(kLpt1), u"FilterResourceMethod"), 2u);
    EXPECT_TRUE(winsim::ui::take_boxes().empty());
}

// "\DosDevices\LPT2.1" is not LPT2; "\DosDevices\LPT2" is, but never for the port itself.
TEST_F(ParallelPage, NumbersInUseAndTheRename) {
    set_sz(kParallelMap, u"\\Device\\Other0", u"\\DosDevices\\LPT2.1");
    set_sz(kParallelMap, u"\\Device\\Other1", u"\\DosDevices\\LPT4");
    // LPT10 has no row among the nine and must leave no mark on the list.
    set_sz(kParallelMap, u"\\Device\\Other2", u"\\DosDevices\\LPT10");
    ASSERT_NE(open_parallel(), nullptr);
    ControlState list = control(page_, IDC_LPT_NUMBER);
    EXPECT_EQ(list.items,
              (std::vector<std::u16string>{u"LPT1", u"LPT2", u"LPT3", u"LPT4 (in use)", u"LPT5",
                                           u"LPT6", u"LPT7", u"LPT8", u"LPT9"}));
    EXPECT_EQ(list.selection, 0);

    // Declined: nothing renamed, no Ports value, no reboot.
    ASSERT_TRUE(winsim::ui::select_item(item(IDC_LPT_NUMBER), 3));
    // Unlike the radio buttons, a new number does enable Apply.
    EXPECT_TRUE(winsim::ui::sheet_state(sheet_).apply_enabled);
    // The answer is queued beforehand because the box opens and is answered inside press_apply.
    // Apply keeps the sheet open, so the second rename below goes on with the same page.
    winsim::ui::answer_next_box(IDNO);
    ASSERT_TRUE(winsim::ui::press_apply(sheet_));
    auto boxes = winsim::ui::take_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, u"Parallel Port Properties");
    EXPECT_EQ(boxes[0].type, UINT{MB_ICONINFORMATION | MB_YESNO});
    EXPECT_EQ(sz_of(params(kLpt1), u"PortName"), u"LPT1");
    EXPECT_EQ(sz_of(kPortsKeyPath, u"LPT4:"), u"<missing>");

    // LPT2 is free: renamed, with its Ports value and the reboot message.
    ASSERT_TRUE(winsim::ui::select_item(item(IDC_LPT_NUMBER), 1));
    ASSERT_TRUE(winsim::ui::press_ok(sheet_));
    EXPECT_EQ(sz_of(params(kLpt1), u"PortName"), u"LPT2");
    EXPECT_EQ(sz_of(enum_key(kLpt1), u"FriendlyName"), u"KARVO ECP Printer Port (LPT2)");
    EXPECT_EQ(sz_of(kPortsKeyPath, u"LPT2:"), u"");
    // One box is expected here too: the earlier call has taken the question away, and a free
    // number raises no new one.
    boxes = winsim::ui::take_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Please reboot to enable new setting.");
    EXPECT_EQ(boxes[0].type, UINT{MB_ICONINFORMATION});
}

// LPT3 is not in use by another device, so the question can only come from the open handle, which
// must stay open through both rounds.
TEST_F(ParallelPage, RenameOfAPortAnotherProgramHoldsAsksFirst) {
    HANDLE held = open_port(u"LPT1");
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // IDNO comes first because it leaves the port at LPT1, giving the IDYES round the same
    // starting point.
    for (int answer : {IDNO, IDYES}) {
        ASSERT_NE(open_parallel(), nullptr);
        ASSERT_TRUE(winsim::ui::select_item(item(IDC_LPT_NUMBER), 2));
        winsim::ui::answer_next_box(answer);
        ASSERT_TRUE(winsim::ui::press_ok(sheet_));
        auto boxes = winsim::ui::take_boxes();
        // At least one, not exactly one: further messages may follow once the rename is accepted.
        // Only the first has to be the question.
        ASSERT_GE(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].type, UINT{MB_ICONINFORMATION | MB_YESNO});
        EXPECT_NE(boxes[0].text.find(u"opened by another application"), std::u16string::npos);
        EXPECT_EQ(sz_of(params(kLpt1), u"PortName"), answer == IDYES ? u"LPT3" : u"LPT1");
        close();
    }
    CloseHandle(held);
}

// Device Manager, once the sheet has closed, restarts the port for the change the page left
// pending: after the rename the driver's DOS device name and its parallel device map entry
// follow, so that the port is LPT2 and LPT1 is free. A sheet closed without a change
// restarts nothing, and turning legacy detection off asks for the computer's restart instead.
TEST_F(ParallelPage, DeviceManagerRestartsThePortForAPendingChange) {
    const std::string legacy = "check " + std::to_string(IDC_LEGACY_DETECTION);
    struct Case {
        std::vector<std::string> script;
        DWORD restarts;   // of the port, counted from the first case
        bool says_reboot; // "The change takes effect when the computer restarts"
    };
    const Case cases[] = {
        {{"ok"}, 0, false},
        {{legacy + " on", "ok"}, 1, false},
        {{legacy + " off", "ok"}, 1, true},
        {{"select " + std::to_string(IDC_LPT_NUMBER) + " 1", "ok"}, 2, false},
    };
    const DWORD before = winsim::device_restart_count(kLpt1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script.front());
        std::ostringstream out;
        ASSERT_EQ(devmgr::run(narrow(kLpt1), c.script, out), 0) << out.str();
        EXPECT_EQ(winsim::device_restart_count(kLpt1) - before, c.restarts) << out.str();
        EXPECT_EQ(out.str().find("Device restarted for the changed properties") !=
                      std::string::npos,
                  &c != &cases[0] && c.restarts != (&c)[-1].restarts)
            << out.str();
        EXPECT_EQ(out.str().find("The change takes effect when the computer restarts") !=
                      std::string::npos,
                  c.says_reboot)
            << out.str();
    }
    EXPECT_EQ(sz_of(params(kLpt1), u"PortName"), u"LPT2");
    // The card's daemon takes up the restart on its next round: the map entry, then the name.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            return sz_of(kParallelMap, u"\\Device\\KRVPParallel0") == u"\\DosDevices\\LPT2" &&
                   dos_target(u"LPT2") == u"\\Device\\KRVPParallel0";
        },
        10000))
        << narrow(sz_of(kParallelMap, u"\\Device\\KRVPParallel0")) << " "
        << narrow(dos_target(u"LPT2"));
    EXPECT_EQ(dos_target(u"LPT1"), u"");
}
