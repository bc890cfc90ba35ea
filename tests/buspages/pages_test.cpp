// The DIO and CAN pages of the bus device against the running service and the virtual card:
// what they list and show, what Apply sends and what the card keeps, and how they look
// when the service or the cards are not there.
#include "bus_fixture.h"
#include "buspages/resource.h"
#include "cardsvc/card/flash.h"
#include "sheet.h"

#include <cstdlib>
#include <functional>

namespace {

using bustest::BusService;
using bustest::BusSheet;
using bustest::u16_list;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
namespace ui = winsim::ui;

// The index of a page is its place in the sheet, which is also the order of the tabs: DIO
// Property, then CAN Property.
constexpr int kDioPage = 0;
constexpr int kCanPage = 1;

// Builds the expected row texts in list order. For (8, {8}, 16), rows 0 to 7 are DI 1 to DI 8,
// rows 8 to 15 are DO 1 to DO 8 and rows 16 to 31 are DIO 1 to DIO 16. A count of 0 adds nothing.
std::vector<std::u16string> dio_rows(int di, const std::vector<int>& do_banks, int dio) {
    std::vector<std::u16string> rows;
    auto add = [&](const char* kind, int n) {
        for (int k = 1; k <= n; ++k) {
            std::string s = std::string(kind) + " " + std::to_string(k);
            // Widens character by character, which is enough for the plain ASCII of the row names.
            rows.emplace_back(s.begin(), s.end());
        }
    };
    add("DI", di);
    for (int n : do_banks)
        add("DO", n);
    add("DIO", dio);
    return rows;
}

// For messages only: each UTF-16 unit is cut down to one char, so text beyond ASCII would not
// survive.
std::string narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

// Adds the property sheet to a running card and service. A test prepares the card first and opens
// the sheet afterwards, because the pages show what they find when they open.
class BusPages : public BusService {
  protected:
    void SetUp() override {
        BusService::SetUp();
        // Where LoadLibraryW finds the built page library.
        setenv("WINSIM_LIBRARY_PATH", BUSPAGES_DIR, 1);
    }
    // The sheet is closed first, while the service is still there to take its disconnect. The base
    // class then closes the pipes and ends the rest.
    void TearDown() override {
        sheet_.close();
        ui::take_boxes();
        BusService::TearDown();
    }

    // Opens the sheet of the running service: the provider connects at once and the first
    // page shows no box.
    void open_connected_sheet() {
        CaptureStdout();
        bool opened = sheet_.open();
        std::string out = GetCapturedStdout();
        ASSERT_TRUE(opened);
        // Takes the boxes of the opening away, so a later check for boxes sees just those that
        // came up afterwards.
        std::vector<ui::MessageBoxRecord> boxes = ui::take_boxes();
        // A plain expectation, so that the next check can still report the box, which holds the
        // reason for the failure.
        EXPECT_TRUE(sheet_.provided) << out << service_output();
        ASSERT_TRUE(boxes.empty())
            << narrow(boxes[0].caption) << ": " << narrow(boxes[0].text) << "\n"
            << out;
    }

    // Searches the service's whole output so far. The number keeps growing during a test, so
    // callers note it beforehand and compare the difference.
    size_t count_in_output(const std::string& text) {
        std::string out = service_output();
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    }
    // How often the service has read a request of this type and cmd.
    size_t requests_seen(int type, int cmd) {
        // The log prints decimal numbers, so command 0x47 is looked for as 71. The closing space
        // keeps a command 7 from matching 71.
        return count_in_output("IPC API recv packet , type:" + std::to_string(type) +
                               " , cmd:" + std::to_string(cmd) + " ");
    }

    void expect_disabled(int page, std::initializer_list<int> ids) {
        for (int id : ids)
            EXPECT_FALSE(sheet_.control(page, id).enabled) << "control " << id;
    }

    // Reads what the card has kept in flash, not the live register that reg() reads. The power-up
    // state is the second little-endian word of the eight bytes. A short read gives 0xDEADBEEF,
    // which no test expects, so polling goes on.
    uint32_t flash_power_up_state() {
        std::vector<uint8_t> page;
        EXPECT_EQ(ctl_->flash_read(1, FLASH_AREA_SETTINGS, kFlashSettingsAddress, 8, &page), "");
        return page.size() == 8 ? get_u32_le(page.data() + 4) : 0xDEADBEEF;
    }

    // before_open runs when the service has finished its discovery and before the sheet exists,
    // which is the moment to change registers the pages will read.
    void expect_pages_of(const std::string& json, const std::vector<std::u16string>& dio,
                         const std::vector<std::u16string>& can,
                         const std::function<void()>& before_open = nullptr);

    BusSheet sheet_;
};

TEST_F(BusPages, TheDioPageListsEveryLineByBankAndEachOutputsPowerUpState) {
    boot();
    // DO 2 and DO 5 come up high: bits 9 and 12 of the channel's power-up state.
    ASSERT_EQ(ctl_->memory_write(1, bustest::kDioBase + bustest::kDioPowerUpState, {0x1200}), "");
    // Opened after the register write, so the page finds 0x1200 when it reads the states.
    open_connected_sheet();
    EXPECT_EQ(sheet_.pages, 2);

    ui::ControlState rows = sheet_.control(kDioPage, IDC_DIO_ROWS);
    // The default card has one DIO channel, so a row's index is also its bit in the power-up
    // state: row 9 is DO 2 and bit 9.
    EXPECT_EQ(rows.items, dio_rows(8, {8}, 16));
    EXPECT_TRUE(rows.enabled);
    EXPECT_EQ(rows.selection, 0);
    ui::ControlState details = sheet_.control(kDioPage, IDC_DIO_DETAILS);
    ASSERT_EQ(details.columns.size(), 1u);
    EXPECT_EQ(details.columns[0].text, u"Direction");
    EXPECT_EQ(details.columns[0].width, 80);

    // The rows stand at the edges of the banks: 8 and 15 are the first and last output, 16 and 31
    // the first and last DIO line. 9 and 12 are the two outputs set high.
    struct Case {
        int row;
        const char* direction;
        bool radios_enabled;
        int checked; // the radio button on, for outputs
    } cases[] = {
        {0, "Input", false, 0},
        {8, "Output", true, IDC_DIO_LOW},
        {9, "Output", true, IDC_DIO_HIGH},
        {12, "Output", true, IDC_DIO_HIGH},
        {15, "Output", true, IDC_DIO_LOW},
        {16, "Input & Output", false, 0},
        {31, "Input & Output", false, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(ui::select_item(sheet_.item(kDioPage, IDC_DIO_ROWS), c.row));
        std::string row = narrow(rows.items[static_cast<size_t>(c.row)]);
        EXPECT_EQ(sheet_.control(kDioPage, IDC_DIO_DETAILS).items, u16_list({c.direction})) << row;
        ui::ControlState high = sheet_.control(kDioPage, IDC_DIO_HIGH);
        ui::ControlState low = sheet_.control(kDioPage, IDC_DIO_LOW);
        EXPECT_EQ(high.enabled, c.radios_enabled) << row;
        EXPECT_EQ(low.enabled, c.radios_enabled) << row;
        // Inputs and DIO lines carry 0 here; their radio buttons are disabled, and what they show
        // is not checked.
        if (c.checked) {
            // Both buttons are compared, so a row that leaves the previous row's button on as well
            // would fail.
            EXPECT_EQ(high.checked, c.checked == IDC_DIO_HIGH ? BST_CHECKED : BST_UNCHECKED) << row;
            EXPECT_EQ(low.checked, c.checked == IDC_DIO_LOW ? BST_CHECKED : BST_UNCHECKED) << row;
        }
        EXPECT_EQ(sheet_.control(kDioPage, IDC_DIO_ROWS).selection, c.row);
    }
    EXPECT_TRUE(ui::take_boxes().empty());
}

TEST_F(BusPages, ApplyingSendsOneRequestForTheOutputThatChangedAndTheFlashKeepsIt) {
    boot();
    ASSERT_EQ(ctl_->memory_write(1, bustest::kDioBase + bustest::kDioPowerUpState, {0x1200}), "");
    open_connected_sheet();
    size_t sets_before =
        requests_seen(IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX);

    // Low for DO 2, then another row before applying.
    ASSERT_TRUE(ui::select_item(sheet_.item(kDioPage, IDC_DIO_ROWS), 9));
    ASSERT_TRUE(ui::set_checked(sheet_.item(kDioPage, IDC_DIO_LOW), true));
    ASSERT_TRUE(ui::select_item(sheet_.item(kDioPage, IDC_DIO_ROWS), 3));
    ASSERT_TRUE(ui::select_item(sheet_.item(kDioPage, IDC_DIO_ROWS), 9));
    EXPECT_EQ(sheet_.control(kDioPage, IDC_DIO_LOW).checked, static_cast<UINT>(BST_CHECKED))
        << "the choice of a row was lost when another row was shown";
    ASSERT_TRUE(ui::select_item(sheet_.item(kDioPage, IDC_DIO_ROWS), 0));
    ASSERT_TRUE(ui::press_apply(sheet_.sheet));

    ASSERT_TRUE(testsupport::wait_until([&] { return flash_power_up_state() == 0x1000; }, 10000))
        << std::hex << flash_power_up_state();
    EXPECT_EQ(reg(bustest::kDioBase + bustest::kDioPowerUpState), 0x1000u);
    EXPECT_EQ(requests_seen(IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX),
              sets_before + 1)
        << service_output();

    // OK applies again: the page does not take what it wrote for the state it read, so the
    // same request goes out once more.
    ASSERT_TRUE(ui::press_ok(sheet_.sheet));
    sheet_.sheet = nullptr;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            return requests_seen(IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX) ==
                   sets_before + 2;
        },
        10000))
        << service_output();
    EXPECT_EQ(flash_power_up_state(), 0x1000u);
}

TEST_F(BusPages, ApplyingAPowerUpStateTheFlashCannotKeepSaysWhatFailed) {
    // The settings area ends where the power-up settings are kept, so the flash refuses
    // their sector's erase.
    boot({card_json("card.json", R"({
      "dib": { "id0": "0x4B", "id1": "0x01", "info": "PCIE-IO 1DO" },
      "channels": [
        { "type": "config", "number": 0, "register_base": "0x1000",
          "flash": { "image_bytes": 16384, "settings_bytes": 4096 } },
        { "type": "dio", "number": 1, "register_base": "0x2000", "bank_wide_direction": false,
          "flash_supported": true, "banks": [ { "type": "do", "width": 8 } ] }
      ]
    })")});
    open_connected_sheet();
    ASSERT_TRUE(ui::select_item(sheet_.item(kDioPage, IDC_DIO_ROWS), 0));
    ASSERT_TRUE(ui::set_checked(sheet_.item(kDioPage, IDC_DIO_HIGH), true));
    ASSERT_TRUE(ui::press_apply(sheet_.sheet));
    std::vector<ui::MessageBoxRecord> boxes = ui::take_boxes();
    ASSERT_EQ(boxes.size(), 1u) << service_output();
    EXPECT_EQ(boxes[0].caption, u"set_dio_one_io_output_init_state_by_index( ) FAIL !");
    EXPECT_EQ(boxes[0].text, u"-217");
}

// The choice on the row still selected counts as much as one kept by moving away.
TEST_F(BusPages, ApplyTakesTheChoiceOnTheRowStillSelected) {
    boot();
    ASSERT_EQ(ctl_->memory_write(1, bustest::kDioBase + bustest::kDioPowerUpState, {0x1200}), "");
    open_connected_sheet();
    size_t sets_before =
        requests_seen(IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX);
    ASSERT_TRUE(ui::select_item(sheet_.item(kDioPage, IDC_DIO_ROWS), 12));
    ASSERT_TRUE(ui::set_checked(sheet_.item(kDioPage, IDC_DIO_LOW), true));
    ASSERT_TRUE(ui::press_apply(sheet_.sheet));
    ASSERT_TRUE(testsupport::wait_until([&] { return flash_power_up_state() == 0x0200; }, 10000))
        << std::hex << flash_power_up_state();
    EXPECT_EQ(requests_seen(IPC_TYPE_DIO, IPC_CMD_SET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX),
              sets_before + 1)
        << service_output();
}

// A controller that is not error-active shows its state in its row: CAN 1 taken bus-off
// by a send on a bus held dominant.
TEST_F(BusPages, TheCanPageShowsABusOffController) {
    boot();
    ASSERT_EQ(ctl_->bus_hold_dominant(0, true), "");
    cardclient::Client c;
    ASSERT_EQ(c.open(simsys::patient_client()), 0) << service_output();
    std::optional<cardclient::Packet> sent = c.request(IPC_TYPE_SPI, IPC_CMD_SEND_CAN_DATA_BY_INDEX,
                                                       {1, 8, 1, 2, 3, 4, 5, 6, 7, 8}, 3000);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->header.error_code, 0x9F);
    // The service has read the state once it shows it.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            auto all = c.request(IPC_TYPE_SPI, IPC_CMD_GET_CAN_ALL_BY_INDEX, {1}, 3000);
            return all && all->payload.size() == kCanAllSize &&
                   (all->payload[kCanAllEflgOffset] & kCanEflgBusOff);
        },
        10000));
    open_connected_sheet();
    EXPECT_EQ(sheet_.control(kCanPage, IDC_CAN_ROWS).items, u16_list({"CAN 1 (bus-off)", "CAN 2"}));
    sheet_.close();
    c.close();
    ASSERT_EQ(ctl_->bus_hold_dominant(0, false), "");
}

// Follows one setting all the way: from the check box to the controller's line, then back into a
// page opened on a new connection.
TEST_F(BusPages, TheCanPageListsTheControllersAndTerminationReachesTheirLines) {
    boot();
    open_connected_sheet();
    ui::ControlState rows = sheet_.control(kCanPage, IDC_CAN_ROWS);
    EXPECT_EQ(rows.items, u16_list({"CAN 1", "CAN 2"}));
    EXPECT_TRUE(rows.enabled);
    EXPECT_TRUE(sheet_.control(kCanPage, IDC_CAN_TERMINATION).enabled);
    EXPECT_EQ(sheet_.control(kCanPage, IDC_CAN_TERMINATION).checked,
              static_cast<UINT>(BST_UNCHECKED));

    ASSERT_TRUE(ui::select_item(sheet_.item(kCanPage, IDC_CAN_ROWS), 1));
    ASSERT_TRUE(ui::set_checked(sheet_.item(kCanPage, IDC_CAN_TERMINATION), true));
    // CAN 1 must show its own state again, which proves that the check mark is kept per row. It
    // also stays selected during Apply, so CAN 2 is sent without being shown.
    ASSERT_TRUE(ui::select_item(sheet_.item(kCanPage, IDC_CAN_ROWS), 0));
    EXPECT_EQ(sheet_.control(kCanPage, IDC_CAN_TERMINATION).checked,
              static_cast<UINT>(BST_UNCHECKED));
    ASSERT_TRUE(ui::press_apply(sheet_.sheet));

    // Asks the card itself about the line, past the service and the page. Slots 0 and 1 belong to
    // the rows CAN 1 and CAN 2.
    auto line = [&](uint32_t slot) {
        bool on = false;
        EXPECT_EQ(ctl_->termination(1, 6, slot, &on), "");
        return on;
    };
    ASSERT_TRUE(testsupport::wait_until([&] { return line(1); }, 10000));
    // Checked after the other line has come on; before that, an off line would prove nothing.
    EXPECT_FALSE(line(0));

    // Closing the sheet ends its connection; opened again, the page reads the termination
    // back.
    size_t left = count_in_output("IPC_API_OBJ/shutdown_dll/disconnect API[");
    sheet_.close();
    // Waiting for the service to log the disconnect makes sure that the next sheet starts on a
    // connection of its own.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return count_in_output("IPC_API_OBJ/shutdown_dll/disconnect API[") == left + 1; },
        10000));
    open_connected_sheet();
    // The page opens with CAN 1, so CAN 2 must be selected before the check box shows its
    // termination.
    ASSERT_TRUE(ui::select_item(sheet_.item(kCanPage, IDC_CAN_ROWS), 1));
    EXPECT_EQ(sheet_.control(kCanPage, IDC_CAN_TERMINATION).checked,
              static_cast<UINT>(BST_CHECKED));
}

// A state the service could not read in time is not shown as off: the row's control is
// disabled and empty, and the page says once what failed.
TEST_F(BusPages, AStateThatCannotBeReadIsShownUnknown) {
    boot();
    auto expect_one_box = [](const char16_t* caption) {
        std::vector<ui::MessageBoxRecord> boxes = ui::take_boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, caption);
        EXPECT_EQ(boxes[0].text, u"258") << "the reply's time-out";
        EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONWARNING));
    };
    // Once the DIO page has been filled, the card answers the service later than the pages
    // wait for a reply.
    open_connected_sheet();
    ASSERT_EQ(ctl_->delay_requests(1200 * 1000), "");
    CaptureStdout();
    ASSERT_NE(sheet_.page(kCanPage), nullptr);
    GetCapturedStdout();
    expect_one_box(u"get_can_termination_by_index( ) FAIL !");
    EXPECT_TRUE(sheet_.control(kCanPage, IDC_CAN_ROWS).enabled);
    ui::ControlState termination = sheet_.control(kCanPage, IDC_CAN_TERMINATION);
    EXPECT_FALSE(termination.enabled);
    EXPECT_EQ(termination.checked, static_cast<UINT>(BST_UNCHECKED));

    ASSERT_EQ(ctl_->clear_faults(), "");
    sheet_.close();
    // The service done with what the slow card held up, as a patient client sees it.
    cardclient::Client patient;
    ASSERT_EQ(patient.open(simsys::patient_client()), 0) << service_output();
    ASSERT_TRUE(patient.request(IPC_TYPE_SPI, 0x3E, {1}, 20000)) << service_output();
    patient.close();

    // The same for the outputs, the card being slow from the start.
    ASSERT_EQ(ctl_->delay_requests(1200 * 1000), "");
    CaptureStdout();
    ASSERT_TRUE(sheet_.open());
    GetCapturedStdout();
    expect_one_box(u"get_dio_one_io_output_init_state_by_index( ) FAIL !");
    ASSERT_TRUE(ui::select_item(sheet_.item(kDioPage, IDC_DIO_ROWS), 8));
    EXPECT_EQ(sheet_.control(kDioPage, IDC_DIO_DETAILS).items, u16_list({"Output"}));
    for (int id : {IDC_DIO_HIGH, IDC_DIO_LOW}) {
        ui::ControlState radio = sheet_.control(kDioPage, id);
        EXPECT_FALSE(radio.enabled) << id;
        EXPECT_EQ(radio.checked, static_cast<UINT>(BST_UNCHECKED)) << id;
    }
    ASSERT_EQ(ctl_->clear_faults(), "");
}

// A card whose channels give the pages nothing, or something else to list: the rows of
// each page, each page's controls enabled only when it has rows, and no box.
void BusPages::expect_pages_of(const std::string& json, const std::vector<std::u16string>& dio,
                               const std::vector<std::u16string>& can,
                               const std::function<void()>& before_open) {
    // The JSON goes to a file first, because boot takes the paths of card files.
    boot({card_json("card.json", json)});
    if (before_open)
        before_open();
    open_connected_sheet();
    EXPECT_EQ(sheet_.control(kDioPage, IDC_DIO_ROWS).items, dio);
    EXPECT_EQ(sheet_.control(kCanPage, IDC_CAN_ROWS).items, can);
    // Compares with whether rows are expected, so an empty page must be disabled and a filled one
    // enabled.
    for (int id : {IDC_DIO_ROWS, IDC_DIO_DETAILS})
        EXPECT_EQ(sheet_.control(kDioPage, id).enabled, !dio.empty()) << id;
    for (int id : {IDC_CAN_ROWS, IDC_CAN_TERMINATION})
        EXPECT_EQ(sheet_.control(kCanPage, id).enabled, !can.empty()) << id;
    EXPECT_TRUE(ui::take_boxes().empty());
}

// Channels that neither page lists are no error: both pages stay empty and disabled, and no box
// appears.
TEST_F(BusPages, ACardWithOnlyUartChannelsGivesNoRows) {
    expect_pages_of(bustest::kUartOnlyCard, {}, {});
}

// Gives sixteen rows, DO 1 to DO 8 twice over. Row 8 is the first line of the second bank and is
// called DO 1 again, so a name alone does not identify a line.
TEST_F(BusPages, TwoOutputBanksOfOneChannelAreNumberedEachFromOne) {
    expect_pages_of(R"({
      "dib": { "id0": "0x4B", "id1": "0x01", "info": "PCIE-IO 2DO" },
      "channels": [
        { "type": "config", "number": 0, "register_base": "0x1000" },
        { "type": "dio", "number": 1, "register_base": "0x2000", "bank_wide_direction": false,
          "flash_supported": true,
          "banks": [ { "type": "do", "width": 8 }, { "type": "do", "width": 8 } ] }
      ]
    })",
                    dio_rows(0, {8, 8}, 0), {});
}

// More lines than 32 and more controllers than 16: every one has its row, and the last
// output shows its own power-up state.
TEST_F(BusPages, EveryLineAndControllerHasARowBeyondThirtyTwoAndSixteen) {
    // Nine controllers, separated by commas from the second one on. The text goes into both SPI
    // channels below, which makes 18.
    std::string controllers;
    for (int k = 0; k < 9; ++k)
        controllers += std::string(k ? ", " : "") +
                       R"({ "type": 3, "name": "MCP25625", "osc_hz": 20000000, "can_bus": 0 })";
    // The two DIO channels have 32 lines each. Rows 0 to 31 are the inputs of channel 1 and rows
    // 32 to 63 the outputs of channel 4.
    std::string json = R"({
      "dib": { "id0": "0x4B", "id1": "0x01", "info": "PCIE-IO BIG" },
      "channels": [
        { "type": "config", "number": 0, "register_base": "0x1000" },
        { "type": "dio", "number": 1, "register_base": "0x2000", "bank_wide_direction": false,
          "flash_supported": true,
          "banks": [ { "type": "di", "width": 32 } ] },
        { "type": "dio", "number": 4, "register_base": "0x5000", "bank_wide_direction": false,
          "flash_supported": true, "banks": [ { "type": "do", "width": 32 } ] },
        { "type": "spi", "number": 2, "register_base": "0x3000", "clock_hz": 40000000,
          "devices": [ )" +
                       controllers + R"( ] },
        { "type": "spi", "number": 3, "register_base": "0x4000", "clock_hz": 40000000,
          "devices": [ )" +
                       controllers + R"( ] }
      ]
    })";
    // The numbering of the controllers runs on across the channels: the second SPI channel begins
    // with CAN 10.
    std::vector<std::u16string> can_rows;
    for (int k = 1; k <= 18; ++k) {
        std::string row = "CAN " + std::to_string(k);
        can_rows.emplace_back(row.begin(), row.end());
    }
    // DO 32 comes up high: the last line of the second DIO channel.
    expect_pages_of(json, dio_rows(32, {32}, 0), can_rows, [&] {
        // 0x5000 is the register base of channel 4. Bit 31 is its 32nd line and so row 32 + 31 =
        // 63: the bit counts within the channel, not within the list.
        ASSERT_EQ(ctl_->memory_write(1, 0x5000 + bustest::kDioPowerUpState, {0x80000000u}), "");
    });
    // Row 62 is DO 31 and must stay low, so a state applied to the wrong line or to the whole bank
    // would show.
    for (int row : {62, 63}) {
        ASSERT_TRUE(ui::select_item(sheet_.item(kDioPage, IDC_DIO_ROWS), row));
        EXPECT_EQ(sheet_.control(kDioPage, IDC_DIO_HIGH).checked,
                  row == 63 ? static_cast<UINT>(BST_CHECKED) : static_cast<UINT>(BST_UNCHECKED))
            << row;
    }
}

// Only the card is started. The provider reports failure, yet both pages are still added and can
// be shown, disabled.
TEST_F(BusPages, WithoutTheServiceThePagesWarnAndDisableTheirControls) {
    start();
    ASSERT_TRUE(sheet_.open());
    EXPECT_FALSE(sheet_.provided);
    EXPECT_EQ(sheet_.pages, 2);
    expect_disabled(kDioPage, {IDC_DIO_ROWS, IDC_DIO_DETAILS, IDC_DIO_HIGH, IDC_DIO_LOW});
    expect_disabled(kCanPage, {IDC_CAN_ROWS, IDC_CAN_TERMINATION});
    std::vector<ui::MessageBoxRecord> boxes = ui::take_boxes();
    ASSERT_EQ(boxes.size(), 2u) << "one box for each page's first request";
    // The caption names the call that failed and the text is its return value in decimal. Both
    // pages report the same call.
    for (const ui::MessageBoxRecord& b : boxes) {
        EXPECT_EQ(b.caption, u"get_service_state( ) FAIL !");
        EXPECT_EQ(b.text, u"-42");
        EXPECT_EQ(b.type, static_cast<UINT>(MB_OK | MB_ICONWARNING));
    }
    EXPECT_TRUE(sheet_.control(kDioPage, IDC_DIO_ROWS).items.empty());
}

// Here the service runs but finds no card, because boot makes the card count request fail. The
// pages treat that as an empty result, not as an error worth a box.
TEST_F(BusPages, WithoutCardsBothPagesAreEmptyAndDisabledWithoutABox) {
    boot({simsys::card_file("default.json")}, true);
    open_connected_sheet();
    EXPECT_TRUE(sheet_.control(kDioPage, IDC_DIO_ROWS).items.empty());
    EXPECT_TRUE(sheet_.control(kCanPage, IDC_CAN_ROWS).items.empty());
    // The radio buttons are included: with no rows there is no output they could apply to.
    expect_disabled(kDioPage, {IDC_DIO_ROWS, IDC_DIO_DETAILS, IDC_DIO_HIGH, IDC_DIO_LOW});
    expect_disabled(kCanPage, {IDC_CAN_ROWS, IDC_CAN_TERMINATION});
    EXPECT_TRUE(sheet_.control(kDioPage, IDC_DIO_DETAILS).items.empty());
    EXPECT_TRUE(ui::take_boxes().empty());
}

// The two templates as the pages are laid out, and the texts of the error box within the
// buffers the library reads them into.
TEST_F(BusPages, TheTemplatesAndTheTexts) {
    // The service is left out, since layout and texts do not depend on it. The boxes this causes
    // are thrown away below.
    start();
    CaptureStdout();
    ASSERT_TRUE(sheet_.open());
    GetCapturedStdout();
    ui::take_boxes();
    EXPECT_EQ(ui::sheet_state(sheet_.sheet).tabs, u16_list({"DIO Property", "CAN Property"}));
    // Positions are in dialog units, as in the template, so they do not change with the font or
    // the screen. The id -1 belongs to the frame around the two radio buttons, which is a Button
    // too.
    struct Case {
        int page, id;
        const char* class_name;
        const char* text;
        RECT units; // left, top, right, bottom
    } cases[] = {
        {kDioPage, IDC_DIO_ROWS, "ListBox", "", {7, 7, 87, 188}},
        {kDioPage, IDC_DIO_DETAILS, "SysListView32", "", {107, 7, 307, 188}},
        {kDioPage, -1, "Button", "Output Initial State", {7, 200, 97, 240}},
        {kDioPage, IDC_DIO_HIGH, "Button", "High", {15, 218, 51, 228}},
        {kDioPage, IDC_DIO_LOW, "Button", "Low", {56, 218, 92, 228}},
        {kCanPage, IDC_CAN_ROWS, "ListBox", "", {7, 7, 87, 188}},
        {kCanPage, IDC_CAN_TERMINATION, "Button", "Termination Enable", {7, 200, 87, 210}},
    };
    for (const Case& c : cases) {
        ui::ControlState s = sheet_.control(c.page, c.id);
        std::string name(c.class_name), text(c.text);
        EXPECT_EQ(s.class_name, std::u16string(name.begin(), name.end())) << c.id;
        EXPECT_EQ(s.text, std::u16string(text.begin(), text.end())) << c.id;
        EXPECT_EQ(s.dialog_units.left, c.units.left) << c.id;
        EXPECT_EQ(s.dialog_units.top, c.units.top) << c.id;
        EXPECT_EQ(s.dialog_units.right, c.units.right) << c.id;
        EXPECT_EQ(s.dialog_units.bottom, c.units.bottom) << c.id;
    }
    const struct {
        UINT id;
        int buffer;
    } texts[] = {{IDS_ERROR_TEXT, 200}, {IDS_ERROR_CAPTION, 30}, {IDS_BUS_NAME, 40}};
    for (const auto& t : texts) {
        // Larger than each of the buffers listed, so a text that is too long is measured and not
        // cut to fit.
        WCHAR text[512] = {};
        int n = LoadStringW(sheet_.module(), t.id, text, 512);
        EXPECT_GT(n, 0) << t.id;
        // LoadStringW returns the length without the terminating zero, so the length must stay
        // below the buffer size: 199 characters at most for 200.
        EXPECT_LT(n, t.buffer) << "string " << t.id << " does not fit its buffer";
    }
}

DWORD open_handles() {
    DWORD n = 0;
    EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &n));
    return n;
}

// Every load of the library and every sheet gives back what it took, whether the sheet
// reached the service or not. (A connected sheet takes seconds to open, so fewer of them.)
TEST_F(BusPages, ASheetOpenedFortyTimesLeavesTheProcessAsItWas) {
    boot();
    const DWORD handles = open_handles();
    for (int i = 0; i < 4; ++i) {
        open_connected_sheet();
        sheet_.close();
        ASSERT_EQ(open_handles(), handles) << "after sheet " << i + 1;
    }
    control(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(reaches(SERVICE_STOPPED)) << service_output();
    for (int i = 0; i < 40; ++i) {
        CaptureStdout();
        ASSERT_TRUE(sheet_.open());
        GetCapturedStdout();
        EXPECT_FALSE(sheet_.provided);
        ui::take_boxes();
        sheet_.close();
        ASSERT_EQ(open_handles(), handles) << "after unconnected sheet " << i + 1;
    }
}

// The device installer refuses the CAN page: its release must leave the DIO page its data.
TEST_F(BusPages, ARefusedCanPageLeavesTheDioPageWorking) {
    start();
    // The argument limits the sheet to one page, so the DIO page is accepted and the CAN page is
    // turned away.
    ASSERT_TRUE(sheet_.open(1));
    EXPECT_FALSE(sheet_.provided);
    ASSERT_EQ(sheet_.pages, 1);
    ASSERT_NE(sheet_.page(kDioPage), nullptr);
    expect_disabled(kDioPage, {IDC_DIO_ROWS, IDC_DIO_HIGH, IDC_DIO_LOW});
    // One box, from the DIO page's first request; the refused page never gets as far as asking.
    EXPECT_EQ(ui::take_boxes().size(), 1u);
    // OK makes the DIO page apply and close after the other page has been released, which would
    // fail if that release had taken the data they share.
    ASSERT_TRUE(ui::press_ok(sheet_.sheet));
    sheet_.sheet = nullptr;
}

} // namespace
