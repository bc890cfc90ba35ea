// The multi-I/O card of a description as Windows sees it while cardsim runs: the card's
// PCI device, the port devices of its bus enumerator with their keys and page providers,
// the device maps, names and claims of the ports, and the serial port driver's interface
// requests on each port.
#include "pages_fixture.h"
#include "sim/config/card_config.h"

using namespace simsys;
using pages::dos_target;
using pages::enum_key;
using pages::open_port;
using pages::params;
using pages::read_dword;
using pages::set_dword;
using pages::set_sz;
using pages::sz_of;

namespace {

// The first port spells out its capabilities, mode and FIFO values. The other two give only a
// type, so that the tests can see the defaults and the values that stay missing.
constexpr char kCard[] = R"({
  "dib": { "id0": "0x4B", "id1": "0x01", "info": "PCIE-IO 1S" },
  "channels": [
    { "type": "uart", "number": 1, "io_base": "0x00", "clock_hz": 14745600, "interfaces": ["rs232"] }
  ],
  "multiio": {
    "vendor": "0x4B52", "device": "0x3253", "subsystem": "0x00024B52", "revision": "0x02",
    "enable_aspm": 1, "io_base": "0xD000", "irq": 19,
    "ports": [
      { "type": "serial", "interface_caps": "0x96", "interface_mode": "0x2C",
        "fifo_rx_max": 64, "fifo_tx_max": 64, "rx_fifo": 8, "tx_fifo": 16, "max_large_fifo": 128 },
      { "type": "serial" },
      { "type": "parallel" }
    ]
  }
})";

// The IDs repeat the vendor, device, subsystem and revision of kCard and have to change with them.
// The fixture's namespace has a kCard and a kCardId of its own for another card, so importing all
// of pages here would make these names ambiguous.
constexpr char16_t kCardId[] = u"PCI\\VEN_4B52&DEV_3253&SUBSYS_00024B52&REV_02\\4&2A6C0001&0&00E0";
// PORT0 to PORT2 count the ports in the order of the description, serial and parallel together.
constexpr char16_t kSerial0[] = u"KRVPCARD_ENUM\\KRVPCARD_SERP&4B52&3253&00024B52\\00E0&PORT0";
constexpr char16_t kSerial1[] = u"KRVPCARD_ENUM\\KRVPCARD_SERP&4B52&3253&00024B52\\00E0&PORT1";
constexpr char16_t kParallel[] = u"KRVPCARD_ENUM\\KRVPCARD_PARPECP&4B52&3253&00024B52\\00E0&PORT2";

// The device's "Driver" value is the path of its driver key below the Class key. If it is missing,
// the path ends in "<missing>" and a read through it gives "<no key>".
std::u16string driver_key(const std::u16string& id) {
    return u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + sz_of(enum_key(id), u"Driver");
}

class CardsimMultiIo : public CardsimTest {
  protected:
    // May be called again after stop(); the registry then still holds what the earlier run and the
    // test wrote.
    void start_card() { start({write_file("multiio.json", kCard)}); }
};

} // namespace

TEST_F(CardsimMultiIo, CardAndPortsWithTheirKeysProvidersAndResources) {
    start_card();
    // A failure message takes the first 40 characters of the ID, so an ID in this list must not be
    // shorter.
    for (const char16_t* id : {kCardId, kSerial0, kSerial1, kParallel})
        EXPECT_TRUE(winsim::device_present(id)) << std::string(id, id + 40);

    DWORD aspm = 0;
    EXPECT_TRUE(read_dword(params(kCardId), u"EnableASPM", &aspm));
    EXPECT_EQ(aspm, 1u);
    EXPECT_EQ(sz_of(driver_key(kCardId), u"EnumPropPages32"),
              u"portpages64.dll,MultiIOCardPropPageProvider");

    // The I/O card's port is COM3; the multi-I/O card's follow.
    struct Expect {
        const char16_t* id;
        const char16_t* name;
        const char16_t* friendly;
        const char16_t* provider;
        // An ext_start of 0 stands for a port that must have no extended range value.
        DWORD start, ext_start;
    };
    // The ports follow each other in steps of eight from io_base: 0xD000, 0xD008, 0xD010. The
    // parallel port's extended range is 0xD010 + 0x400 = 0xD410.
    const Expect ports[] = {
        {kSerial0, u"COM4", u"KARVO COM Port (COM4)", u"portpages64.dll,SerialPortPropPageProvider",
         0xD000, 0},
        {kSerial1, u"COM5", u"KARVO COM Port (COM5)", u"portpages64.dll,SerialPortPropPageProvider",
         0xD008, 0},
        {kParallel, u"LPT1", u"KARVO ECP Printer Port (LPT1)",
         u"portpages64.dll,ParallelPortPropPageProvider", 0xD010, 0xD410},
    };
    for (const Expect& p : ports) {
        // The pointer range relies on names of exactly four characters.
        SCOPED_TRACE(std::string(p.name, p.name + 4));
        EXPECT_EQ(sz_of(params(p.id), u"PortName"), p.name);
        EXPECT_EQ(sz_of(enum_key(p.id), u"FriendlyName"), p.friendly);
        // This is the Windows setup class for COM and LPT ports, the same for both kinds.
        EXPECT_EQ(sz_of(enum_key(p.id), u"ClassGUID"), u"{4D36E978-E325-11CE-BFC1-08002BE10318}");
        EXPECT_EQ(sz_of(driver_key(p.id), u"EnumPropPages32"), p.provider);
        DWORD v = 0;
        EXPECT_TRUE(read_dword(params(p.id), u"Start Address", &v) && v == p.start) << v;
        // The end address is inclusive: the first port covers 0xD000 to 0xD007.
        EXPECT_TRUE(read_dword(params(p.id), u"End Address", &v) && v == p.start + 7) << v;
        // All ports share the card's one interrupt.
        EXPECT_TRUE(read_dword(params(p.id), u"IRQ", &v) && v == 19) << v;
        // The read has to fail for a serial port. v then still holds the IRQ from the line above,
        // so it is compared only where a range is expected.
        EXPECT_EQ(read_dword(params(p.id), u"Ext Start Address", &v), p.ext_start != 0);
        if (p.ext_start) {
            EXPECT_EQ(v, p.ext_start);
        }
    }
    // FIFO values only where the description gives them.
    DWORD v = 0;
    EXPECT_TRUE(read_dword(params(kSerial0), u"FifoRxMax", &v) && v == 64);
    EXPECT_TRUE(read_dword(params(kSerial0), u"RxFIFO", &v) && v == 8);
    EXPECT_TRUE(read_dword(params(kSerial0), u"MaxLargeFifo", &v) && v == 128);
    EXPECT_FALSE(read_dword(params(kSerial1), u"RxFIFO", &v));
    EXPECT_FALSE(read_dword(params(kSerial1), u"MaxLargeFifo", &v));

    // Driver devices are numbered within their kind: the parallel port is the card's third port
    // but KRVPParallel0. The parallel map stores the full "\DosDevices\LPT1", the serial map the
    // bare port name.
    EXPECT_EQ(sz_of(u"HARDWARE\\DEVICEMAP\\SERIALCOMM", u"\\Device\\KRVPSerial0"), u"COM4");
    EXPECT_EQ(sz_of(u"HARDWARE\\DEVICEMAP\\SERIALCOMM", u"\\Device\\KRVPSerial1"), u"COM5");
    EXPECT_EQ(sz_of(u"HARDWARE\\DEVICEMAP\\PARALLEL PORTS", u"\\Device\\KRVPParallel0"),
              u"\\DosDevices\\LPT1");
    EXPECT_EQ(dos_target(u"COM4"), u"\\Device\\KRVPSerial0");
    EXPECT_EQ(dos_target(u"LPT1"), u"\\Device\\KRVPParallel0");
    // Only the key's existence is tested. The value "x" need not exist: it would read as
    // "<missing>", which still differs from "<no key>".
    EXPECT_NE(sz_of(u"SYSTEM\\CurrentControlSet\\Services\\Parport\\Parameters", u"x"),
              u"<no key>");
    BYTE usage[256] = {};
    HCOMDB db = nullptr;
    ASSERT_EQ(ComDBOpen(&db), ERROR_SUCCESS);
    ASSERT_EQ(ComDBGetCurrentPortUsage(db, usage, 256, CDB_REPORT_BYTES, nullptr), ERROR_SUCCESS);
    ComDBClose(db);
    // Byte n stands for COM(n + 1): 3 and 4 are COM4 and COM5, and byte 5 is COM6, which must stay
    // free.
    EXPECT_TRUE(usage[3] && usage[4]);
    EXPECT_FALSE(usage[5]);
}

TEST_F(CardsimMultiIo, SerialDriverAnswersFromThePortsDescription) {
    start_card();
    struct Case {
        const char16_t* port;
        BYTE caps;
        BYTE mode;
    };
    // The second port takes the defaults: the three transceivers, starting in RS-232.
    for (const Case& c : {Case{u"COM4", 0x96, 0x2C}, Case{u"COM5", 0x07, 0x01}}) {
        HANDLE h = open_port(c.port);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        // The last argument is the size of the output buffer; both requests answer with a single
        // byte.
        Reply caps = call(h, winsim::kIoctlSerialGetCaps, {}, 1);
        Reply mode = call(h, winsim::kIoctlSerialGetInterfaceMode, {}, 1);
        EXPECT_TRUE(caps.ok && mode.ok);
        EXPECT_EQ(caps.out[0], c.caps);
        EXPECT_EQ(mode.out[0], c.mode);
        CloseHandle(h);
    }
    // A mode set stays until the next start; the port is held by one opener.
    HANDLE h = open_port(u"COM4");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The second open must fail while h is still held, and the error is read before another call
    // can change it.
    EXPECT_EQ(open_port(u"COM4"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED});
    EXPECT_TRUE(call(h, winsim::kIoctlSerialSetInterfaceMode, {0x92}, 0).ok);
    // With no room for the one-byte answer the request fails instead of succeeding with nothing
    // returned.
    Reply short_buffer = call(h, winsim::kIoctlSerialGetInterfaceMode, {}, 0);
    EXPECT_EQ(short_buffer.error, DWORD{ERROR_INSUFFICIENT_BUFFER});
    CloseHandle(h);
    // A new handle still sees 0x92, so the mode belongs to the port and not to the opener.
    h = open_port(u"COM4");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(call(h, winsim::kIoctlSerialGetInterfaceMode, {}, 1).out[0], 0x92);
    CloseHandle(h);

    // The parallel port opens exclusively and answers no request.
    HANDLE lpt = open_port(u"LPT1");
    ASSERT_NE(lpt, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(open_port(u"LPT1"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(call(lpt, winsim::kIoctlSerialGetCaps, {}, 1).error, DWORD{ERROR_INVALID_FUNCTION});
    CloseHandle(lpt);

    // The handles are closed by now. Stopping removes the DOS names, the devices' presence and the
    // map entries, while the parameters in the registry stay, as the next test needs.
    ASSERT_EQ(stop(), 0);
    EXPECT_EQ(open_port(u"COM4"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_NOT_FOUND});
    EXPECT_FALSE(winsim::device_present(kSerial0));
    EXPECT_FALSE(winsim::device_present(kCardId));
    EXPECT_EQ(sz_of(u"HARDWARE\\DEVICEMAP\\SERIALCOMM", u"\\Device\\KRVPSerial0"), u"<missing>");
    EXPECT_EQ(sz_of(u"HARDWARE\\DEVICEMAP\\PARALLEL PORTS", u"\\Device\\KRVPParallel0"),
              u"<missing>");
}

// What the pages changed survives a restart, as Windows keeps a device's parameters; the
// resources and the driver's interface mode come anew.
TEST_F(CardsimMultiIo, RestartKeepsNamesAndSettingsThePagesWrote) {
    start_card();
    HANDLE h = open_port(u"COM4");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Differs from the described 0x2C, so the last check can tell that a new start sets the mode
    // again.
    EXPECT_TRUE(call(h, winsim::kIoctlSerialSetInterfaceMode, {0x01}, 0).ok);
    CloseHandle(h);
    ASSERT_EQ(stop(), 0);
    // Written while the card is stopped. RxFIFO replaces the described 8 and must survive the
    // start; the wrong Start Address must give way to 0xD000.
    set_dword(params(kSerial0), u"RxFIFO", 32);
    set_dword(params(kSerial0), u"Start Address", 0x1234);
    // Only PortName is changed here. The next start has to build the DOS name and the device map
    // entry from it.
    set_sz(params(kSerial1), u"PortName", u"COM9");

    start_card();
    DWORD v = 0;
    EXPECT_TRUE(read_dword(params(kSerial0), u"RxFIFO", &v) && v == 32) << v;
    EXPECT_TRUE(read_dword(params(kSerial0), u"Start Address", &v) && v == 0xD000) << v;
    EXPECT_EQ(sz_of(params(kSerial1), u"PortName"), u"COM9");
    EXPECT_EQ(dos_target(u"COM9"), u"\\Device\\KRVPSerial1");
    EXPECT_EQ(sz_of(u"HARDWARE\\DEVICEMAP\\SERIALCOMM", u"\\Device\\KRVPSerial1"), u"COM9");
    h = open_port(u"COM4");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(call(h, winsim::kIoctlSerialGetInterfaceMode, {}, 1).out[0], 0x2C);
    CloseHandle(h);
}

// Port names that devices of the tree hold are not handed out again, though the COM name
// database holds no claim of theirs (Wine's database does not open, so the setup tool
// there numbers from the tree alone): a port of each bus enumerator keeps its name.
TEST_F(CardsimMultiIo, NamesTheDeviceTreeHoldsAreNotHandedOutAgain) {
    // set_sz creates the missing keys, so these two ports exist only as registry entries before
    // the card starts.
    set_sz(params(u"RARUZOVA_ENUM\\RARUZOVA_COM\\5&00000009&0&PORT0001"), u"PortName", u"COM4");
    set_sz(params(u"KRVPCARD_ENUM\\KRVPCARD_PARPECP&4B52&3253&00094B52\\00E8&PORT0"), u"PortName",
           u"LPT1");
    start_card();
    // COM3 belongs to the I/O card and COM4 to the entry above, so numbering goes on with COM5 and
    // COM6. LPT1 is held as well, which leaves LPT2.
    EXPECT_EQ(sz_of(params(kSerial0), u"PortName"), u"COM5");
    EXPECT_EQ(sz_of(params(kSerial1), u"PortName"), u"COM6");
    EXPECT_EQ(sz_of(params(kParallel), u"PortName"), u"LPT2");
    // The driver's device number does not follow the port name: LPT2 is still the first parallel
    // device.
    EXPECT_EQ(dos_target(u"LPT2"), u"\\Device\\KRVPParallel0");
}

TEST(MultiIoDescription, FieldsAndTheirProblems) {
    struct Case {
        const char* multiio;
        const char* error; // "" when the description loads
    };
    // Each failing case breaks one rule, and the message starts with the path of the field. 0x08
    // is a bit that 0xD7 lacks; 0x10000 is 65536, one above the range. Numbers may be JSON numbers
    // or hexadecimal strings.
    const Case cases[] = {
        {R"({"vendor": 1, "device": 2, "subsystem": 3, "ports": [{"type": "serial"}]})", ""},
        {R"({"device": 2, "subsystem": 3, "ports": [{"type": "serial"}]})",
         "multiio.vendor: missing"},
        {R"({"vendor": 1, "device": 2, "subsystem": 3, "ports": []})",
         "multiio.ports: expected at least one port"},
        {R"({"vendor": 1, "device": 2, "subsystem": 3, "ports": [{"type": "modem"}]})",
         "multiio.ports[0].type: expected \"serial\" or \"parallel\""},
        {R"({"vendor": 1, "device": 2, "subsystem": 3,
             "ports": [{"type": "parallel", "interface_caps": 7}]})",
         "multiio.ports[0].interface_caps: only for a serial port"},
        {R"({"vendor": 1, "device": 2, "subsystem": 3,
             "ports": [{"type": "serial", "interface_caps": "0x08"}]})",
         "multiio.ports[0].interface_caps: expected bits of 0xD7"},
        {R"({"vendor": 1, "device": 2, "subsystem": 3, "ports": [{"type": "serial", "baud": 1}]})",
         "multiio.ports[0].baud: unknown field"},
        {R"({"vendor": "0x10000", "device": 2, "subsystem": 3, "ports": [{"type": "serial"}]})",
         "multiio.vendor: expected a number from 0 to 65535"},
    };
    for (const Case& c : cases) {
        // The case is put into a description that is otherwise valid, so an error can only come
        // from the multiio part.
        const std::string text = std::string(R"({"channels": [{"type": "uart", "number": 1,
            "io_base": "0x00", "clock_hz": 14745600, "interfaces": ["rs232"]}], "multiio": )") +
                                 c.multiio + "}";
        sim::CardDescription card;
        // Both loaders must give the same answer for the same text, so that neither accepts a
        // section the other refuses.
        EXPECT_EQ(sim::load_card_description(text, card), c.error) << c.multiio;
        sim::MultiIoCardDescription multiio;
        bool present = false;
        EXPECT_EQ(sim::load_multiio_description(text, multiio, &present), c.error) << c.multiio;
        // Set for the failing cases too: it says that the section is there, not that it is valid.
        EXPECT_TRUE(present);
    }
    sim::MultiIoCardDescription multiio;
    // Starts as true so that the check sees the loader clear it. A description without the section
    // is no error.
    bool present = true;
    EXPECT_EQ(sim::load_multiio_description(R"({"channels": []})", multiio, &present), "");
    EXPECT_FALSE(present);
}
