// The serial port's settings page: the settings text in the profile section "Ports" as
// the lists show and write it, the providers' choices of page, and the advanced dialog with
// its FIFO levels, COM numbers and interface requests to the port's driver.
#include "pages_fixture.h"

using namespace pages;
using winsim::ui::ControlState;

namespace {

class SerialPage : public PagesTest {
  protected:
    int selection(int id) { return control(page_, id).selection; }
};

} // namespace

TEST_F(SerialPage, StoredSettingsSelectTheListsAndChangesAreWrittenAsSuffixes) {
    struct Case {
        const char16_t* stored; // nullptr: no value
        int baud, parity, data, stop, flow;
        // The choices made on the page (-1: left as shown) and the text then stored.
        int set_stop, set_flow;
        const char16_t* written;
    };
    const Case cases[] = {
        {u"19200,e,7,2,x", 13, 0, 3, 2, 0, -1, -1, u"19200,e,7,2,x"},
        {u"9600", 11, 2, 4, 0, 2, -1, -1, u"9600"},
        {u"9600,n,8,1", 11, 2, 4, 0, 2, -1, 1, u"9600,n,8,1,p"},
        {u"9600,n,8,1", 11, 2, 4, 0, 2, 2, 2, u"9600,n,8,2  "},
        // The entry the stored baud begins; the repaired values are written on apply.
        {u" 115 , o , 5 , 1.5 , p ", 16, 1, 1, 1, 1, -1, -1, u"115200,o,5,1.5,p"},
        {u"1000000,q,9,3,z", 0, 2, 4, 0, 2, -1, -1, u"75,n,8,1 "},
        {nullptr, 11, 2, 4, 0, 2, -1, -1, u"9600,n,8,1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? narrow(c.stored) : "no value");
        WriteProfileStringW(u"Ports", u"COM4:", c.stored);
        ASSERT_NE(open_serial(), nullptr);
        EXPECT_EQ(selection(IDC_BAUD), c.baud);
        EXPECT_EQ(selection(IDC_PARITY), c.parity);
        EXPECT_EQ(selection(IDC_DATA_BITS), c.data);
        EXPECT_EQ(selection(IDC_STOP_BITS), c.stop);
        EXPECT_EQ(selection(IDC_FLOW_CONTROL), c.flow);
        if (!c.stored) { // the default is written as soon as the page opens
            EXPECT_EQ(profile(u"COM4:"), u"9600,n,8,1");
        }
        if (c.set_stop >= 0) {
            ASSERT_TRUE(winsim::ui::select_item(item(IDC_STOP_BITS), c.set_stop));
        }
        if (c.set_flow >= 0) {
            ASSERT_TRUE(winsim::ui::select_item(item(IDC_FLOW_CONTROL), c.set_flow));
        }
        winsim::ui::take_broadcasts();
        ASSERT_TRUE(winsim::ui::press_ok(sheet_));
        EXPECT_EQ(profile(u"COM4:"), c.written);
        const bool changed = !c.stored ? false : std::u16string(c.stored) != c.written;
        EXPECT_EQ(winsim::ui::take_broadcasts().size(), changed ? 1u : 0u);
        close();
    }
}

// A page that changes the settings tells every window and restarts the port; the next apply
// of the same sheet compares with what it wrote.
TEST_F(SerialPage, ApplyBroadcastsAndRestartsThePortOnce) {
    ASSERT_NE(open_serial(), nullptr);
    const DWORD restarts = winsim::device_restart_count(kCom4);
    ASSERT_TRUE(winsim::ui::select_item(item(IDC_BAUD), 16));
    EXPECT_TRUE(winsim::ui::sheet_state(sheet_).apply_enabled) << "a selection change counts";
    ASSERT_TRUE(winsim::ui::press_apply(sheet_));
    EXPECT_EQ(profile(u"COM4:"), u"115200,n,8,1 ");
    auto broadcasts = winsim::ui::take_broadcasts();
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_EQ(broadcasts[0].message, UINT{WM_WININICHANGE});
    EXPECT_EQ(broadcasts[0].text, u"Ports");
    EXPECT_EQ(winsim::device_restart_count(kCom4), restarts + 1);
    ASSERT_TRUE(winsim::ui::press_ok(sheet_));
    EXPECT_EQ(winsim::device_restart_count(kCom4), restarts + 1);
    EXPECT_TRUE(winsim::ui::take_broadcasts().empty());
}

TEST_F(SerialPage, RestoreDefaultsSelectsThemAndMarksTheSheetChanged) {
    WriteProfileStringW(u"Ports", u"COM4:", u"19200,e,7,2,x");
    ASSERT_NE(open_serial(), nullptr);
    ASSERT_TRUE(winsim::ui::click(item(IDC_RESTORE_DEFAULTS)));
    EXPECT_TRUE(winsim::ui::sheet_state(sheet_).apply_enabled);
    ASSERT_TRUE(winsim::ui::press_ok(sheet_));
    EXPECT_EQ(profile(u"COM4:"), u"9600,n,8,1 ");
}

TEST_F(SerialPage, StopBitsShowTheUsersDecimalSeparator) {
    const char16_t comma[] = u",";
    set_value(HKEY_CURRENT_USER, u"Control Panel\\International", u"sDecimal", REG_SZ, comma,
              sizeof comma);
    ASSERT_NE(open_serial(), nullptr);
    EXPECT_EQ(control(page_, IDC_STOP_BITS).items,
              (std::vector<std::u16string>{u"1", u"1,5", u"2"}));
    ASSERT_TRUE(winsim::ui::select_item(item(IDC_STOP_BITS), 1));
    ASSERT_TRUE(winsim::ui::press_ok(sheet_));
    EXPECT_EQ(profile(u"COM4:"), u"9600,n,8,1.5 ");
}

// A port whose name cannot be read shows the defaults and saves nothing: it has no key of its
// own in the section.
TEST_F(SerialPage, PortWithoutANameSavesNothing) {
    delete_value(params(kCom4), u"PortName");
    ASSERT_NE(open_serial(), nullptr);
    EXPECT_EQ(selection(IDC_BAUD), 11);
    ASSERT_TRUE(winsim::ui::select_item(item(IDC_FLOW_CONTROL), 0));
    ASSERT_TRUE(winsim::ui::press_ok(sheet_));
    EXPECT_EQ(profile(u":"), u"<missing>");
    EXPECT_EQ(profile(u"COM4:"), u"<missing>");
}

TEST_F(SerialPage, PortSubClassValuesDecideWhetherThereIsAPage) {
    const std::u16string driver =
        u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + sz_of(enum_key(kCom4), u"Driver");
    struct Case {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
        bool page;
    };
    const Case cases[] = {
        {u"PortSubClass", REG_BINARY, {0}, false},
        {u"PortSubClassOther", REG_BINARY, {1}, false},
        {u"PortSubClass", REG_BINARY, {1}, true},
        {u"PortSubClassOther", REG_BINARY, {0}, true},
        {u"PortSubClass", REG_DWORD, {0, 0, 0, 0}, true},
        {u"PortSubClass", REG_BINARY, {0, 0}, true},
        {nullptr, 0, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? narrow(c.name) + " " + std::to_string(c.data.size()) : "none");
        delete_value(driver, u"PortSubClass");
        delete_value(driver, u"PortSubClassOther");
        if (c.name)
            set_value(HKEY_LOCAL_MACHINE, driver, c.name, c.type, c.data.data(),
                      static_cast<DWORD>(c.data.size()));
        BOOL answer = FALSE;
        std::vector<HPROPSHEETPAGE> pages =
            request("SerialPortPropPageProvider", kCom4, SPPSR_ENUM_ADV_DEVICE_PROPERTIES, &answer);
        EXPECT_EQ(answer, c.page ? TRUE : FALSE);
        EXPECT_EQ(pages.size(), c.page ? 1u : 0u);
        for (HPROPSHEETPAGE p : pages)
            DestroyPropertySheetPage(p);
    }
}

TEST_F(SerialPage, OtherPageRequestsAddNothing) {
    const std::pair<const char*, const char16_t*> providers[] = {
        {"SerialPortPropPageProvider", kCom4},
        {"ParallelPortPropPageProvider", kLpt1},
        {"MultiIOCardPropPageProvider", kCardId}};
    for (auto& [name, id] : providers)
        for (DWORD kind : {DWORD{SPPSR_SELECT_DEVICE_RESOURCES},
                           DWORD{SPPSR_ENUM_BASIC_DEVICE_PROPERTIES}, DWORD{7}}) {
            BOOL answer = FALSE;
            EXPECT_TRUE(request(name, id, kind, &answer).empty()) << name << " " << kind;
            EXPECT_EQ(answer, TRUE) << name << " " << kind;
        }
}

// The page and its lists come in the user's language; what is written stays the same.
TEST_F(SerialPage, PageInTheUsersLanguage) {
    setenv("WINSIM_UI_LANGUAGE", "0407", 1);
    ASSERT_NE(open_serial(), nullptr);
    unsetenv("WINSIM_UI_LANGUAGE");
    EXPECT_EQ(control(page_, IDC_BAUD_LABEL).text, u"&Bits pro Sekunde:");
    EXPECT_EQ(control(page_, IDC_PARITY).items,
              (std::vector<std::u16string>{u"Gerade", u"Ungerade", u"Keine", u"Markierung",
                                           u"Leerzeichen"}));
    EXPECT_EQ(control(page_, IDC_FLOW_CONTROL).items[1], u"Hardware");
    ASSERT_TRUE(winsim::ui::select_item(item(IDC_PARITY), 1));
    ASSERT_TRUE(winsim::ui::press_ok(sheet_));
    EXPECT_EQ(profile(u"COM4:"), u"9600,o,8,1 ");
}
