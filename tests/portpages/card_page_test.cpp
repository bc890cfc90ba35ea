// The multi-I/O card's page: its ports found among the bus enumerator's devices, their
// resources and FIFO use, Set to All and Apply with the card's restart, and the renames of
// the selected port.
#include "pages_fixture.h"

#include <functional>

using namespace pages;
using winsim::ui::ControlState;

namespace {

// Short forms for reading and driving the page opened last. `page_` belongs to the fixture and
// follows the latest open call, so after `open_parallel()` the same helpers act on the parallel
// port's page instead of the card's.
class CardPage : public PagesTest {
  protected:
    std::u16string text(int id) { return control(page_, id).text; }
    // `entry` is the zero-based place in the list as shown, not the port's index on the card; the
    // two differ once a port is missing. A failed ASSERT here leaves only this helper, and the
    // calling test runs on.
    void pick_port(int entry) { ASSERT_TRUE(winsim::ui::select_item(item(IDC_PORT_LIST), entry)); }
};

} // namespace

// One open page is walked through all three ports without Apply or OK, so every value seen after
// an edit comes from what the page holds in memory.
TEST_F(CardPage, ListsThePortsWithTheirResourcesAndFifoUse) {
    ASSERT_NE(open_card(), nullptr);
    ControlState list = control(page_, IDC_PORT_LIST);
    EXPECT_EQ(list.items,
              (std::vector<std::u16string>{u"COM4 (port1)", u"COM5 (port2)", u"LPT1 (port3)"}));
    EXPECT_EQ(list.selection, 0);
    ControlState resources = control(page_, IDC_RESOURCES);
    ASSERT_EQ(resources.columns.size(), 2u);
    EXPECT_EQ(resources.columns[0].text, u"Resource Type");
    EXPECT_EQ(resources.columns[1].width, 120);
    EXPECT_EQ(resources.items,
              (std::vector<std::u16string>{u"I/O Range | 0xE000 - 0xE007", u"IRQ | 17"}));

    // "MaxLargeFifo" 128: the factor 8 applies to every level above the first.
    EXPECT_EQ(text(IDC_LARGE_FIFO), u"&Enable 128 Byte FIFO buffers");
    EXPECT_EQ(control(page_, IDC_LARGE_FIFO).checked, UINT{BST_CHECKED});
    // Receive positions 1 to 4 stand for the levels 1, 4, 8 and 14. Position 4 with the large FIFO
    // on is therefore 14 * 8 = 112, the number in the label checked next.
    EXPECT_EQ(control(page_, IDC_RX_TRACKBAR).selection, 4);
    EXPECT_EQ(text(IDC_RX_HIGH), u"High (112)");
    EXPECT_EQ(text(IDC_TX_HIGH), u"High (128)");
    EXPECT_EQ(text(IDC_RX_LOW), u"Low (1)");
    EXPECT_EQ(control(page_, IDC_TX_TRACKBAR).ticks, (std::vector<int>{6, 11}));
    // Position 1 is the level the factor leaves alone, so the label reads 1 and not 8. Transmit
    // position 2 is scaled, 2 * 8 = 16.
    ASSERT_TRUE(winsim::ui::move_trackbar(item(IDC_RX_TRACKBAR), 1));
    EXPECT_EQ(text(IDC_RX_HIGH), u"High (1)");
    ASSERT_TRUE(winsim::ui::move_trackbar(item(IDC_TX_TRACKBAR), 2));
    EXPECT_EQ(text(IDC_TX_HIGH), u"High (16)");
    // Clearing the box must relabel at once without moving a trackbar: transmit stays at position
    // 2 and its label drops from 16 to 2. Receive position 4 then reads 14 where it read 112
    // before.
    ASSERT_TRUE(winsim::ui::set_checked(item(IDC_LARGE_FIFO), false));
    EXPECT_EQ(text(IDC_TX_HIGH), u"High (2)");
    ASSERT_TRUE(winsim::ui::move_trackbar(item(IDC_RX_TRACKBAR), 4));
    EXPECT_EQ(text(IDC_RX_HIGH), u"High (14)");
    ControlState numbers = control(page_, IDC_PORT_NUMBER);
    ASSERT_EQ(numbers.items.size(), 256u);
    // The list starts at COM1, so the selected index is the port number less one. COM4 is claimed
    // too, but it is this port's own number and carries no "(in use)", unlike COM5.
    EXPECT_EQ(numbers.selection, 3);
    EXPECT_EQ(numbers.items[3], u"COM4");
    EXPECT_EQ(numbers.items[4], u"COM5 (in use)");

    // The second port has no "MaxLargeFifo"; the parallel port no FIFO.
    pick_port(1);
    EXPECT_EQ(text(IDC_LARGE_FIFO), u"&Enable 16 Byte FIFO buffers");
    EXPECT_EQ(control(page_, IDC_PORT_NUMBER).selection, 4);
    pick_port(2);
    EXPECT_EQ(control(page_, IDC_RESOURCES).items,
              (std::vector<std::u16string>{u"I/O Range | 0xE010 - 0xE017",
                                           u"Ext. I/O Range | 0xE410 - 0xE417", u"IRQ | 17"}));
    EXPECT_FALSE(control(page_, IDC_LARGE_FIFO).enabled);
    EXPECT_FALSE(control(page_, IDC_RX_TRACKBAR).enabled);
    // Set to All stays available on the parallel port although the FIFO controls it copies from
    // are off.
    EXPECT_TRUE(control(page_, IDC_SET_TO_ALL).enabled);
    numbers = control(page_, IDC_PORT_NUMBER);
    // A parallel port is offered LPT1 to LPT9 in place of the 256 COM numbers, again with index 0
    // for number 1.
    EXPECT_EQ(numbers.items.size(), 9u);
    EXPECT_EQ(numbers.selection, 0);
    pick_port(0);
    EXPECT_EQ(control(page_, IDC_RX_TRACKBAR).selection, 4) << "kept in the port's record";
    // The box was checked when the page opened, so finding it cleared after visiting two other
    // ports shows that the edit survived in the record and was not read again from the registry.
    EXPECT_EQ(control(page_, IDC_LARGE_FIFO).checked, UINT{BST_UNCHECKED});
}

// The stored levels lie partly between the trackbar's steps, which separates the position shown
// from the value written: Apply must not round a stored level to the nearest step.
TEST_F(CardPage, LevelsMapToPositionsAndApplyWritesEveryRecord) {
    set_dword(params(kCom4), u"RxFIFO", 6);
    set_dword(params(kCom4), u"TxFIFO", 9);
    set_dword(params(kCom4), u"EnableLargeFifo", 0);
    ASSERT_NE(open_card(), nullptr);
    // 6 is no receive step; it shows at position 3, whose level is 8, the first one not below it.
    // Transmit has a position for each level from 1 to 16, so 9 is position 9.
    EXPECT_EQ(control(page_, IDC_RX_TRACKBAR).selection, 3);
    EXPECT_EQ(control(page_, IDC_TX_TRACKBAR).selection, 9);
    EXPECT_EQ(control(page_, IDC_LARGE_FIFO).checked, UINT{BST_UNCHECKED});
    // `~DWORD{0}` is what `dword_of` gives for a missing value. The card has no "EnableASPM"
    // before Apply and gets 0 from it; a value already there is kept, as the Set to All test
    // shows.
    EXPECT_EQ(dword_of(params(kCardId), u"EnableASPM"), ~DWORD{0});
    // Restarts are compared with a count taken just before the click, so earlier ones don't
    // matter. Apply writes several records but must restart the card exactly once.
    const DWORD restarts = winsim::device_restart_count(kCardId);
    ASSERT_TRUE(winsim::ui::click(item(IDC_APPLY)));
    EXPECT_EQ(dword_of(params(kCom4), u"RxFIFO"), 6u) << "a level nobody touched is kept";
    EXPECT_EQ(dword_of(params(kCom4), u"TxFIFO"), 9u);
    EXPECT_EQ(dword_of(params(kCom4), u"EnableLargeFifo"), 0u);
    EXPECT_EQ(dword_of(params(kCom4), u"EnableLegacyPnPDetection"), 1u);
    EXPECT_EQ(dword_of(params(kCom5), u"RxFIFO"), 14u) << "the defaults of a port without values";
    EXPECT_EQ(dword_of(params(kCom5), u"TxFIFO"), 16u);
    EXPECT_EQ(dword_of(params(kCom5), u"Clock Rate"), ~DWORD{0}) << "no clock rate to write";
    EXPECT_EQ(dword_of(params(kLpt1), u"RxFIFO"), ~DWORD{0}) << "not a serial port";
    EXPECT_EQ(dword_of(params(kCardId), u"EnableASPM"), 0u);
    EXPECT_EQ(winsim::device_restart_count(kCardId), restarts + 1);
    EXPECT_EQ(control(page_, IDC_PORT_LIST).selection, 0);
}

// The advanced dialog of a port writes the same values on its own scale (receive steps 1,
// 32, 64, 112; transmit 1 to 128): the card page shows them at the matching positions and
// keeps them unless its trackbar is moved, which writes the page's own levels.
TEST_F(CardPage, LevelsTheAdvancedDialogSetAreKeptUntilTheUserMovesThem) {
    // Stored transmit levels show at an eighth, rounded up: 100 / 8 = 12.5 gives position 13, and
    // 17 / 8 gives 3. In the case moving receive to 3, 32 becomes 8, the unscaled level of that
    // position, while the untouched 100 is written back. Positions start at 1, which leaves 0 free
    // to mean untouched.
    struct Case {
        DWORD rx, tx;
        int rx_position, tx_position;
        int move_rx, move_tx; // 0: untouched
        DWORD written_rx, written_tx;
    } cases[] = {
        {32, 100, 2, 13, 0, 0, 32, 100}, {64, 128, 3, 16, 0, 0, 64, 128},
        {112, 17, 4, 3, 0, 0, 112, 17},  {1, 1, 1, 1, 0, 0, 1, 1},
        {32, 100, 2, 13, 3, 0, 8, 100},  {112, 128, 4, 16, 0, 5, 112, 5},
        {64, 64, 3, 8, 2, 16, 4, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("rx " + std::to_string(c.rx) + " tx " + std::to_string(c.tx) + " moved " +
                     std::to_string(c.move_rx) + "/" + std::to_string(c.move_tx));
        // Both levels are set again for each case, because OK in the case before has written its
        // own results to the same port.
        set_dword(params(kCom4), u"RxFIFO", c.rx);
        set_dword(params(kCom4), u"TxFIFO", c.tx);
        ASSERT_NE(open_card(), nullptr);
        EXPECT_EQ(control(page_, IDC_RX_TRACKBAR).selection, c.rx_position);
        EXPECT_EQ(control(page_, IDC_TX_TRACKBAR).selection, c.tx_position);
        if (c.move_rx) {
            ASSERT_TRUE(winsim::ui::move_trackbar(item(IDC_RX_TRACKBAR), c.move_rx));
        }
        if (c.move_tx) {
            ASSERT_TRUE(winsim::ui::move_trackbar(item(IDC_TX_TRACKBAR), c.move_tx));
        }
        // Another port and back keeps the levels in the record as they were.
        pick_port(1);
        pick_port(0);
        ASSERT_TRUE(winsim::ui::press_ok(sheet_));
        EXPECT_EQ(dword_of(params(kCom4), u"RxFIFO"), c.written_rx);
        EXPECT_EQ(dword_of(params(kCom4), u"TxFIFO"), c.written_tx);
        close();
    }
}

// Every change the page can hold enables the sheet's Apply; looking at another port does not.
TEST_F(CardPage, ChangesEnableTheSheetsApply) {
    // `make` performs one change on a freshly opened sheet. The lambdas return void because a
    // gtest ASSERT needs that, and a failure in one ends the lambda, not the loop.
    struct Case {
        const char* change;
        std::function<void()> make;
        bool changed;
    } cases[] = {
        {"receive level",
         [this] { ASSERT_TRUE(winsim::ui::move_trackbar(item(IDC_RX_TRACKBAR), 2)); }, true},
        {"transmit level",
         [this] { ASSERT_TRUE(winsim::ui::move_trackbar(item(IDC_TX_TRACKBAR), 3)); }, true},
        {"large FIFO",
         [this] { ASSERT_TRUE(winsim::ui::set_checked(item(IDC_LARGE_FIFO), false)); }, true},
        {"number", [this] { ASSERT_TRUE(winsim::ui::select_item(item(IDC_PORT_NUMBER), 6)); },
         true},
        {"defaults", [this] { ASSERT_TRUE(winsim::ui::click(item(IDC_DEFAULTS))); }, true},
        {"set to all", [this] { ASSERT_TRUE(winsim::ui::click(item(IDC_SET_TO_ALL))); }, true},
        {"another port", [this] { pick_port(1); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        ASSERT_NE(open_card(), nullptr);
        // Without this check a sheet whose Apply was enabled from the start would pass every case
        // that expects a change.
        EXPECT_FALSE(winsim::ui::sheet_state(sheet_).apply_enabled);
        c.make();
        EXPECT_EQ(winsim::ui::sheet_state(sheet_).apply_enabled, c.changed);
        close();
    }
}

// Follows the levels from the first port's controls into the second port's record, then to the
// registry on OK, and checks that values the page has no control for come through unchanged.
TEST_F(CardPage, SetToAllChangesTheRecordsAndApplyWritesThem) {
    set_dword(params(kCom4), u"Clock Rate", 14745600);
    set_dword(params(kCardId), u"EnableASPM", 1);
    ASSERT_NE(open_card(), nullptr);
    ASSERT_TRUE(winsim::ui::move_trackbar(item(IDC_RX_TRACKBAR), 2));
    ASSERT_TRUE(winsim::ui::move_trackbar(item(IDC_TX_TRACKBAR), 5));
    ASSERT_TRUE(winsim::ui::set_checked(item(IDC_LARGE_FIFO), false));
    ASSERT_TRUE(winsim::ui::click(item(IDC_SET_TO_ALL)));
    EXPECT_EQ(dword_of(params(kCom5), u"RxFIFO"), ~DWORD{0}) << "nothing on disk yet";
    pick_port(1);
    EXPECT_EQ(control(page_, IDC_RX_TRACKBAR).selection, 2);
    EXPECT_EQ(control(page_, IDC_TX_TRACKBAR).selection, 5);
    ASSERT_TRUE(winsim::ui::press_ok(sheet_));
    for (const char16_t* id : {kCom4, kCom5}) {
        // Receive position 2 is level 4 and transmit position 5 is level 5. With the large FIFO
        // off both ports get "EnableLargeFifo" 0.
        EXPECT_EQ(dword_of(params(id), u"RxFIFO"), 4u);
        EXPECT_EQ(dword_of(params(id), u"TxFIFO"), 5u);
        EXPECT_EQ(dword_of(params(id), u"EnableLargeFifo"), 0u);
    }
    EXPECT_EQ(dword_of(params(kCom4), u"Clock Rate"), 14745600u);
    EXPECT_EQ(dword_of(params(kCardId), u"EnableASPM"), 1u);

    // Restore Defaults shows the defaults of the selected port only.
    ASSERT_NE(open_card(), nullptr);
    ASSERT_TRUE(winsim::ui::click(item(IDC_DEFAULTS)));
    // The defaults are receive 14, transmit 16 and the large FIFO on, hence positions 4 and 16.
    // The second port still shows position 2, from the 4 that OK wrote.
    EXPECT_EQ(control(page_, IDC_RX_TRACKBAR).selection, 4);
    EXPECT_EQ(control(page_, IDC_TX_TRACKBAR).selection, 16);
    EXPECT_EQ(control(page_, IDC_LARGE_FIFO).checked, UINT{BST_CHECKED});
    pick_port(1);
    EXPECT_EQ(control(page_, IDC_RX_TRACKBAR).selection, 2);
}

TEST_F(CardPage, RenameOfASerialPortThroughTheDatabaseImage) {
    claim(9); // a modem
    // No has to come first: it leaves the port as COM4, so the Yes pass starts from the same
    // state. After a Yes the port would already be COM9.
    for (int answer : {IDNO, IDYES}) {
        ASSERT_NE(open_card(), nullptr);
        ASSERT_TRUE(winsim::ui::select_item(item(IDC_PORT_NUMBER), 8));
        // The answer is queued before the click, since the question comes up while Apply is still
        // running.
        winsim::ui::answer_next_box(answer);
        ASSERT_TRUE(winsim::ui::click(item(IDC_APPLY)));
        auto boxes = winsim::ui::take_boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, u"Communications Port Properties");
        EXPECT_EQ(boxes[0].type, UINT{MB_ICONINFORMATION | MB_YESNO});
        EXPECT_NE(boxes[0].text.find(u"another com port or modem"), std::u16string::npos);
        const bool renamed = answer == IDYES;
        const std::u16string name = renamed ? u"COM9" : u"COM4";
        EXPECT_EQ(sz_of(params(kCom4), u"PortName"), name);
        EXPECT_EQ(sz_of(enum_key(kCom4), u"FriendlyName"), u"KARVO COM Port (" + name + u")");
        EXPECT_EQ(dos_target(name), u"\\Device\\KRVPSerial0");
        EXPECT_EQ(sz_of(u"HARDWARE\\DEVICEMAP\\SERIALCOMM", u"\\Device\\KRVPSerial0"), name);
        EXPECT_EQ(claimed(),
                  renamed ? (std::vector<uint32_t>{3, 5, 9}) : (std::vector<uint32_t>{3, 4, 5, 9}));
        // `sz_of` gives "<missing>" for a value that isn't there, which keeps it apart from one
        // that exists but is empty. The declined rename must not leave a COM9 entry behind.
        EXPECT_EQ(sz_of(kPortsKeyPath, u"COM9:"), renamed ? u"9600,n,8,1" : u"<missing>");
        EXPECT_EQ(control(page_, IDC_PORT_LIST).items[0], name + u" (port1)");
        close();
    }
}

// A free number: no question, and the database image moves the port's claim.
TEST_F(CardPage, RenameToAFreeNumberMovesTheClaimInTheDatabase) {
    ASSERT_NE(open_card(), nullptr);
    ASSERT_EQ(claimed(), (std::vector<uint32_t>{3, 4, 5}));
    // Index 6 is COM7, which nobody has claimed. The claims go from 3, 4, 5 to 3, 5, 7: the old
    // number is released in the same step.
    ASSERT_TRUE(winsim::ui::select_item(item(IDC_PORT_NUMBER), 6));
    ASSERT_TRUE(winsim::ui::press_ok(sheet_));
    EXPECT_TRUE(winsim::ui::take_boxes().empty());
    EXPECT_EQ(sz_of(params(kCom4), u"PortName"), u"COM7");
    EXPECT_EQ(claimed(), (std::vector<uint32_t>{3, 5, 7}));
    EXPECT_EQ(dos_target(u"COM7"), u"\\Device\\KRVPSerial0");
}

TEST_F(CardPage, RenameOfTheParallelPortCreatesItsPortsValue) {
    ASSERT_NE(open_card(), nullptr);
    pick_port(2);
    ASSERT_TRUE(winsim::ui::select_item(item(IDC_PORT_NUMBER), 2));
    ASSERT_TRUE(winsim::ui::press_ok(sheet_));
    EXPECT_EQ(sz_of(params(kLpt1), u"PortName"), u"LPT3");
    EXPECT_EQ(sz_of(enum_key(kLpt1), u"FriendlyName"), u"KARVO ECP Printer Port (LPT3)");
    // An empty string means the value exists without data; a value never created would read
    // "<missing>".
    EXPECT_EQ(sz_of(kPortsKeyPath, u"LPT3:"), u"");
    auto boxes = winsim::ui::take_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Please reboot to enable new setting.");
    EXPECT_EQ(boxes[0].caption, u"Setting success");

    // The card's restart starts the port again under its new name: the driver's DOS device
    // name and device map entry follow, and the port's page sees LPT1 free.
    const std::u16string map = u"HARDWARE\\DEVICEMAP\\PARALLEL PORTS";
    // The daemon writes the map entry first, then the name.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            return sz_of(map, u"\\Device\\KRVPParallel0") == u"\\DosDevices\\LPT3" &&
                   dos_target(u"LPT3") == u"\\Device\\KRVPParallel0";
        },
        10000))
        << narrow(sz_of(map, u"\\Device\\KRVPParallel0")) << " " << narrow(dos_target(u"LPT3"));
    // Read only after the wait, when the new name is in place. An empty target means that LPT1 no
    // longer leads to any device.
    EXPECT_EQ(dos_target(u"LPT1"), u"");
    ASSERT_NE(open_parallel(), nullptr);
    ControlState numbers = control(page_, IDC_LPT_NUMBER);
    ASSERT_EQ(numbers.items.size(), 9u);
    // Neither entry carries "(in use)": LPT1 has been given up, and LPT3 is the port's own number.
    EXPECT_EQ(numbers.items[0], u"LPT1");
    EXPECT_EQ(numbers.items[2], u"LPT3");
    EXPECT_EQ(numbers.selection, 2);
}

// A port index without a port: the entries stand for the ports they show.
TEST_F(CardPage, EntriesFollowTheirPortsAcrossAGap) {
    delete_value(params(kCom5), u"PortName");
    ASSERT_NE(open_card(), nullptr);
    // The number in brackets is the port's index on the card, so the parallel port stays port3
    // although it is now the second entry.
    EXPECT_EQ(control(page_, IDC_PORT_LIST).items,
              (std::vector<std::u16string>{u"COM4 (port1)", u"LPT1 (port3)"}));
    // Entry 1 must lead to the third port. Its I/O range and the nine LPT numbers prove it; taking
    // the entry for the port index would land on the port without a name.
    pick_port(1);
    EXPECT_EQ(control(page_, IDC_RESOURCES).items[0], u"I/O Range | 0xE010 - 0xE017");
    EXPECT_EQ(control(page_, IDC_PORT_NUMBER).items.size(), 9u);
}

TEST_F(CardPage, ACardWithoutPortsHasItsControlsOff) {
    // The names go before the page opens, because a port without "PortName" is left out when the
    // list is filled.
    for (const char16_t* id : {kCom4, kCom5, kLpt1})
        delete_value(params(id), u"PortName");
    ASSERT_NE(open_card(), nullptr);
    EXPECT_TRUE(control(page_, IDC_PORT_LIST).items.empty());
    for (int id : {IDC_LARGE_FIFO, IDC_RX_TRACKBAR, IDC_APPLY, IDC_SET_TO_ALL, IDC_ADVANCED,
                   IDC_PORT_NUMBER, IDC_DEFAULTS})
        EXPECT_FALSE(control(page_, id).enabled) << id;
    // With no record to write, OK must still succeed but must not restart the card, so the count
    // stays equal here where an Apply with ports adds one.
    const DWORD restarts = winsim::device_restart_count(kCardId);
    ASSERT_TRUE(winsim::ui::press_ok(sheet_));
    EXPECT_EQ(winsim::device_restart_count(kCardId), restarts) << "nothing to apply";
}
