// The serial port's advanced dialog: FIFO values repaired and written, the COM number list
// and the renames with their questions and roll-back, and the interface requests.
#include "pages_fixture.h"

using namespace pages;
using winsim::ui::ControlState;

namespace {

class Advanced : public PagesTest {
  protected:
    // Opens the serial page of the port and runs the advanced dialog with `act` on it;
    // `act` ends with the dialog's OK unless it ends the dialog itself.
    void run(const std::function<void(HWND)>& act, const std::u16string& id = kCom4) {
        ASSERT_NE(open_serial(id), nullptr);
        bool ran = false;
        winsim::ui::set_modal_handler([&](HWND dialog) {
            ran = true;
            dialog_ = dialog;
            act(dialog);
        });
        ASSERT_TRUE(winsim::ui::click(item(IDC_ADVANCED)));
        winsim::ui::set_modal_handler(nullptr);
        ASSERT_TRUE(ran);
    }
    static void ok(HWND dialog) { ASSERT_TRUE(winsim::ui::click(GetDlgItem(dialog, IDOK))); }

    HWND dialog_ = nullptr;
};

} // namespace

TEST_F(Advanced, FifoValuesAreRepairedOnOpeningAndWrittenOnOk) {
    struct Case {
        DWORD rx_max, tx_max, rx, tx;   // ~0: missing
        DWORD repaired_rx, repaired_tx; // after opening, before OK
        int rx_steps, rx_position, tx_range;
        DWORD written_rx, written_tx; // after OK without touching anything
    };
    const DWORD none = ~DWORD{0};
    const Case cases[] = {
        {112, 128, 14, 16, 14, 16, 4, 2, 128, 32, 16},
        {112, 64, none, none, 112, 64, 4, 4, 64, 112, 64},
        {200, 300, 500, 129, 112, 128, 4, 4, 128, 112, 128},
        {64, 128, 64, 100, 64, 100, 3, 3, 128, 64, 100},
        {112, 128, 0, 1, 0, 1, 4, 1, 128, 1, 1},
        // The port's maximum bounds what is offered: no step above 5, a FIFO of one byte.
        {5, 0, 14, 16, 14, 16, 1, 1, 1, 1, 1},
        {40, 128, 64, 16, 64, 16, 2, 2, 128, 32, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("rx " + std::to_string(c.rx) + " tx " + std::to_string(c.tx));
        const std::pair<const char16_t*, DWORD> values[] = {{u"FifoRxMax", c.rx_max},
                                                            {u"FifoTxMax", c.tx_max},
                                                            {u"RxFIFO", c.rx},
                                                            {u"TxFIFO", c.tx}};
        for (auto& [name, v] : values) {
            if (v == none)
                delete_value(params(kCom4), name);
            else
                set_dword(params(kCom4), name, v);
        }
        const DWORD restarts = winsim::device_restart_count(kCom4);
        run([&](HWND dialog) {
            EXPECT_EQ(dword_of(params(kCom4), u"RxFIFO"), c.repaired_rx);
            EXPECT_EQ(dword_of(params(kCom4), u"TxFIFO"), c.repaired_tx);
            ControlState rx = control(dialog, IDC_RX_TRACKBAR);
            ControlState tx = control(dialog, IDC_TX_TRACKBAR);
            EXPECT_EQ(rx.range_min, 1);
            EXPECT_EQ(rx.range_max, c.rx_steps);
            EXPECT_EQ(rx.selection, c.rx_position);
            EXPECT_EQ(tx.range_min, 1);
            EXPECT_EQ(tx.range_max, c.tx_range);
            // Ticks beyond the range are refused, as a trackbar refuses them.
            const std::vector<int> ticks = tx.range_max < 43   ? std::vector<int>{}
                                           : tx.range_max < 86 ? std::vector<int>{43}
                                                               : std::vector<int>{43, 86};
            EXPECT_EQ(tx.ticks, ticks);
            EXPECT_EQ(control(dialog, IDC_RX_LOW).text, u"Low (1)");
            EXPECT_EQ(control(dialog, IDC_TX_LOW).text, u"Low (1)");
            static const char16_t* const steps[] = {u"High (1)", u"High (32)", u"High (64)",
                                                    u"High (112)"};
            EXPECT_EQ(control(dialog, IDC_RX_HIGH).text, steps[c.rx_position - 1]);
            const std::string high = "High (" + std::to_string(tx.selection) + ")";
            EXPECT_EQ(control(dialog, IDC_TX_HIGH).text, std::u16string(high.begin(), high.end()));
            EXPECT_LE(tx.selection, c.tx_range);
            ok(dialog);
        });
        EXPECT_EQ(dword_of(params(kCom4), u"RxFIFO"), c.written_rx);
        EXPECT_EQ(dword_of(params(kCom4), u"TxFIFO"), c.written_tx);
        const bool changed = c.written_rx != c.repaired_rx || c.written_tx != c.repaired_tx;
        EXPECT_EQ(winsim::device_restart_count(kCom4), restarts + (changed ? 1 : 0));
        close();
    }
}

TEST_F(Advanced, TrackbarsLabelsAndDefaults) {
    set_dword(params(kCom4), u"RxFIFO", 1);
    set_dword(params(kCom4), u"TxFIFO", 5);
    run([&](HWND dialog) {
        EXPECT_EQ(control(dialog, IDC_TX_HIGH).text, u"High (5)");
        ASSERT_TRUE(winsim::ui::move_trackbar(GetDlgItem(dialog, IDC_RX_TRACKBAR), 3));
        EXPECT_EQ(control(dialog, IDC_RX_HIGH).text, u"High (64)");
        ASSERT_TRUE(winsim::ui::move_trackbar(GetDlgItem(dialog, IDC_TX_TRACKBAR), 99));
        EXPECT_EQ(control(dialog, IDC_TX_HIGH).text, u"High (99)");
        ASSERT_TRUE(winsim::ui::click(GetDlgItem(dialog, IDC_DEFAULTS)));
        EXPECT_EQ(control(dialog, IDC_RX_TRACKBAR).selection, 4);
        EXPECT_EQ(control(dialog, IDC_TX_TRACKBAR).selection, 128);
        EXPECT_EQ(control(dialog, IDC_RX_HIGH).text, u"High (112)");
        // RS-232 is not fitted: RS-485 with carrier sense, no termination.
        EXPECT_EQ(control(dialog, IDC_INTERFACE).selection, 1);
        EXPECT_EQ(control(dialog, IDC_CARRIER_SENSE).checked, UINT{BST_CHECKED});
        EXPECT_EQ(control(dialog, IDC_TERMINATION).checked, UINT{BST_UNCHECKED});
        EXPECT_EQ(control(dialog, IDC_PORT_NUMBER).selection, 3);
        EXPECT_EQ(std::u16string(u"Advanced Settings for COM4"), [&] {
            char16_t title[64] = {};
            GetWindowTextW(dialog, title, 64);
            return std::u16string(title);
        }());
        ASSERT_TRUE(winsim::ui::click(GetDlgItem(dialog, IDCANCEL)));
    });
    EXPECT_EQ(dword_of(params(kCom4), u"RxFIFO"), 1u) << "Cancel writes nothing";
    EXPECT_EQ(dword_of(params(kCom4), u"TxFIFO"), 5u);
    EXPECT_EQ(driver_mode(u"COM4"), 0x22);
}

// Capabilities 0x96: RS-422 and RS-485 with carrier sense and RS-485 termination; the
// driver's mode 0x22 is RS-422 with its own bit 0x20, which every mode set keeps.
TEST_F(Advanced, InterfaceOfAPortWithRs422AndRs485) {
    run([&](HWND dialog) {
        ControlState list = control(dialog, IDC_INTERFACE);
        EXPECT_EQ(list.items, (std::vector<std::u16string>{u"RS-422", u"RS-485"}));
        EXPECT_EQ(list.selection, 0);
        EXPECT_TRUE(control(dialog, IDC_TERMINATION).enabled);
        EXPECT_FALSE(control(dialog, IDC_CARRIER_SENSE).enabled) << "RS-422";
        ASSERT_TRUE(winsim::ui::select_item(GetDlgItem(dialog, IDC_INTERFACE), 1));
        EXPECT_TRUE(control(dialog, IDC_CARRIER_SENSE).enabled) << "RS-485";
        ASSERT_TRUE(winsim::ui::set_checked(GetDlgItem(dialog, IDC_TERMINATION), true));
        ASSERT_TRUE(winsim::ui::set_checked(GetDlgItem(dialog, IDC_CARRIER_SENSE), true));
        ok(dialog);
    });
    EXPECT_EQ(driver_mode(u"COM4"), 0x9C | 0x20);
    close();

    // Read back: RS-485 with both boxes; OK without a change sends nothing.
    HANDLE h = open_port(u"COM4");
    BYTE odd = 0xAC; // RS-485 bits with termination, without carrier sense
    DWORD n = 0;
    ASSERT_TRUE(
        DeviceIoControl(h, winsim::kIoctlSerialSetInterfaceMode, &odd, 1, nullptr, 0, &n, nullptr));
    CloseHandle(h);
    run([&](HWND dialog) {
        EXPECT_EQ(control(dialog, IDC_INTERFACE).selection, 1);
        EXPECT_EQ(control(dialog, IDC_TERMINATION).checked, UINT{BST_CHECKED});
        EXPECT_EQ(control(dialog, IDC_CARRIER_SENSE).checked, UINT{BST_UNCHECKED});
        ok(dialog);
    });
    EXPECT_EQ(driver_mode(u"COM4"), 0xAC) << "nothing changed, nothing sent";
}

TEST_F(Advanced, InterfaceControlsOffWhenTheDriverReportsNoModeOrThePortIsHeld) {
    // COM5's driver reports mode 0x00.
    run(
        [&](HWND dialog) {
            for (int id : {IDC_INTERFACE_LABEL, IDC_INTERFACE, IDC_TERMINATION, IDC_CARRIER_SENSE})
                EXPECT_FALSE(control(dialog, id).enabled) << id;
            ok(dialog);
        },
        kCom5);
    EXPECT_EQ(driver_mode(u"COM5"), 0x00) << "no interface request on OK";
    close();

    HANDLE held = open_port(u"COM4");
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    run([&](HWND dialog) {
        EXPECT_FALSE(control(dialog, IDC_INTERFACE).enabled);
        EXPECT_TRUE(control(dialog, IDC_INTERFACE).items.empty());
        ok(dialog);
    });
    CloseHandle(held);
    EXPECT_EQ(driver_mode(u"COM4"), 0x22);
}

TEST_F(Advanced, NumberListMarksClaimedNumbersButThePortsOwn) {
    // COM12 is the port's name, and its own claim is in the database.
    set_sz(params(kCom4), u"PortName", u"COM12");
    claim(12);
    claim(200);
    run([&](HWND dialog) {
        ControlState list = control(dialog, IDC_PORT_NUMBER);
        ASSERT_EQ(list.items.size(), 256u);
        EXPECT_EQ(list.selection, 11);
        EXPECT_EQ(list.items[11], u"COM12");
        EXPECT_EQ(list.items[2], u"COM3 (in use)");
        EXPECT_EQ(list.items[4], u"COM5 (in use)");
        EXPECT_EQ(list.items[5], u"COM6");
        EXPECT_EQ(list.items[199], u"COM200 (in use)");
        EXPECT_EQ(list.items[255], u"COM256");
        ASSERT_TRUE(winsim::ui::click(GetDlgItem(dialog, IDCANCEL)));
    });
}

TEST_F(Advanced, UnreadableDatabaseLeavesTheListEmpty) {
    delete_value(u"SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter", u"ComDB");
    const struct {
        const char* language; // nullptr: the machine's (English)
        const char16_t *text, *caption;
    } cases[] = {
        {nullptr, u"cannot load COM db !", u"fill port name"},
        {"0407", u"Die COM-Datenbank kann nicht geladen werden!", u"Anschlussname eintragen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language ? c.language : "English");
        if (c.language)
            setenv("WINSIM_UI_LANGUAGE", c.language, 1);
        run([&](HWND dialog) {
            EXPECT_TRUE(control(dialog, IDC_PORT_NUMBER).items.empty());
            ok(dialog);
        });
        unsetenv("WINSIM_UI_LANGUAGE");
        auto boxes = winsim::ui::take_boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].caption, c.caption);
        EXPECT_EQ(sz_of(params(kCom4), u"PortName"), u"COM4");
        close();
    }
}

// The full rename: device key, friendly name, DOS name, device map, database, the settings
// in the profile section and the sheet's title.
TEST_F(Advanced, RenameMovesEveryPlaceOfTheName) {
    WriteProfileStringW(u"Ports", u"COM4:", u"19200,e,7,1");
    claim(9); // a modem
    struct Case {
        int answer; // to "is being used by another device"
        bool renamed;
    };
    for (Case c : {Case{IDNO, false}, Case{IDYES, true}}) {
        SCOPED_TRACE(c.renamed ? "yes" : "no");
        winsim::ui::answer_next_box(c.answer);
        run([&](HWND dialog) {
            ASSERT_TRUE(winsim::ui::select_item(GetDlgItem(dialog, IDC_PORT_NUMBER), 8));
            ok(dialog);
        });
        auto boxes = winsim::ui::take_boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, u"Communications Port Properties");
        EXPECT_EQ(boxes[0].type, UINT{MB_ICONINFORMATION | MB_YESNO});
        EXPECT_NE(boxes[0].text.find(u"another COM port or modem"), std::u16string::npos);
        const std::u16string name = c.renamed ? u"COM9" : u"COM4";
        EXPECT_EQ(sz_of(params(kCom4), u"PortName"), name);
        EXPECT_EQ(sz_of(enum_key(kCom4), u"FriendlyName"), u"KARVO COM Port (" + name + u")");
        EXPECT_EQ(dos_target(name), u"\\Device\\KRVPSerial0");
        EXPECT_EQ(sz_of(u"HARDWARE\\DEVICEMAP\\SERIALCOMM", u"\\Device\\KRVPSerial0"), name);
        EXPECT_EQ(profile(name + u":"), u"19200,e,7,1");
        char16_t title[128] = {};
        GetWindowTextW(sheet_, title, 128);
        EXPECT_EQ(std::u16string(title), u"KARVO COM Port (" + name + u") Properties");
        if (c.renamed) {
            EXPECT_EQ(claimed(), (std::vector<uint32_t>{3, 5, 9}));
            EXPECT_EQ(dos_target(u"COM4"), u"");
            EXPECT_EQ(profile(u"COM4:"), u"<missing>");
            // The page saves under the new name from now on.
            ASSERT_TRUE(winsim::ui::select_item(item(IDC_FLOW_CONTROL), 1));
            ASSERT_TRUE(winsim::ui::press_ok(sheet_));
            EXPECT_EQ(profile(u"COM9:"), u"19200,e,7,1,p");
        } else {
            EXPECT_EQ(claimed(), (std::vector<uint32_t>{3, 4, 5, 9}));
        }
        close();
    }
}

TEST_F(Advanced, RenameOfAPortAnotherProgramHoldsAsksFirst) {
    HANDLE held = open_port(u"COM4");
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    for (int answer : {IDNO, IDYES}) {
        winsim::ui::answer_next_box(answer);
        run([&](HWND dialog) {
            ASSERT_TRUE(winsim::ui::select_item(GetDlgItem(dialog, IDC_PORT_NUMBER), 6));
            ok(dialog);
        });
        auto boxes = winsim::ui::take_boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].type, UINT{MB_ICONERROR | MB_YESNO});
        EXPECT_EQ(boxes[0].text, u"The port has been opened by another application.  Renaming "
                                 u"the port may have an unpredictable effect on the other "
                                 u"application.  Do you wish to continue?");
        EXPECT_EQ(sz_of(params(kCom4), u"PortName"), answer == IDYES ? u"COM7" : u"COM4");
        close();
    }
    // The holder keeps its handle; the port is now reached as COM7.
    EXPECT_EQ(dos_target(u"COM7"), u"\\Device\\KRVPSerial0");
    EXPECT_EQ(claimed(), (std::vector<uint32_t>{3, 5, 7}));
    CloseHandle(held);
}

// The device key names the port otherwise than the rename expects: the DOS name and the
// settings have moved, the database and the device map are put back, and the page keeps
// the name it had.
TEST_F(Advanced, RenameRollsBackWhenThePortNameChangedMeanwhile) {
    WriteProfileStringW(u"Ports", u"COM4:", u"2400,n,8,1");
    run([&](HWND dialog) {
        ASSERT_TRUE(winsim::ui::select_item(GetDlgItem(dialog, IDC_PORT_NUMBER), 9));
        set_sz(params(kCom4), u"PortName", u"COM30");
        ok(dialog);
    });
    EXPECT_TRUE(winsim::ui::take_boxes().empty());
    EXPECT_EQ(sz_of(params(kCom4), u"PortName"), u"COM30");
    EXPECT_EQ(dos_target(u"COM10"), u"\\Device\\KRVPSerial0");
    EXPECT_EQ(profile(u"COM10:"), u"2400,n,8,1");
    EXPECT_EQ(claimed(), (std::vector<uint32_t>{3, 4, 5}));
    EXPECT_EQ(sz_of(u"HARDWARE\\DEVICEMAP\\SERIALCOMM", u"\\Device\\KRVPSerial0"), u"COM4");
    char16_t title[128] = {};
    GetWindowTextW(sheet_, title, 128);
    EXPECT_EQ(std::u16string(title), u"KARVO COM Port (COM4) Properties");
}

// Without a device map entry the port would be known under the new name to no one: the
// rename puts the DOS name back and changes nothing else.
TEST_F(Advanced, RenameWithoutADeviceMapEntryKeepsTheOldName) {
    delete_value(u"HARDWARE\\DEVICEMAP\\SERIALCOMM", u"\\Device\\KRVPSerial0");
    run([&](HWND dialog) {
        ASSERT_TRUE(winsim::ui::select_item(GetDlgItem(dialog, IDC_PORT_NUMBER), 9));
        ok(dialog);
    });
    EXPECT_EQ(dos_target(u"COM4"), u"\\Device\\KRVPSerial0");
    EXPECT_EQ(dos_target(u"COM10"), u"");
    EXPECT_EQ(sz_of(params(kCom4), u"PortName"), u"COM4");
    EXPECT_EQ(claimed(), (std::vector<uint32_t>{3, 4, 5}));
}
