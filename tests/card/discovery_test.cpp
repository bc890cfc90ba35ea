// Discovery against cards described in JSON: channels of every type, the service-wide
// numbering, the registry's COM numbers, failing reads, broken chains and the release.
#include "cardsvc/card/discovery.h"

#include "cardsvc/card/irq_thread.h"
#include "card_fixture.h"
#include "fake_driver.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testsupport::wait_until;

// A UART whose registers hold 8 data bits, 2 stop bits, even parity, 115200 baud and the
// RS-422 wiring with two mode bits.
const char kUartCard[] = R"({
  "dib": { "id0": "0x4B", "id1": "0x02", "info": "uart card" },
  "channels": [
    { "type": "uart", "number": 1, "io_base": "0x40", "clock_hz": 14745600,
      "interfaces": ["rs232", "rs422"], "lcr": "0x1F", "divisor": 8,
      "interface_register": "0x2A" },
    { "type": "uart", "number": 0, "io_base": "0x50" }
  ]
})";

// Two SPI channels; the second has one MCP25625, one CAN controller of another make and
// one device of another type.
const char kTwoSpiCard[] = R"({
  "dib": { "id0": "0x4B", "id1": "0x03", "info": "two spi" },
  "channels": [
    { "type": "spi", "number": 1, "register_base": "0x3000", "clock_hz": 40000000,
      "devices": [ { "type": 3, "name": "MCP25625" }, { "type": 3, "name": "mcp25625" } ] },
    { "type": "spi", "number": 2, "register_base": "0x3400", "clock_hz": 40000000,
      "devices": [ { "type": 3, "name": "OTHERCAN" }, { "type": 3, "name": "MCP25625" },
                   { "type": 2, "name": "MCP25625" } ] }
  ]
})";

// A raw block chain: a DIB announcing `channels` channels, then the given blocks (each its
// words from the header on), linked in order.
std::string raw_chain_card(int channels, const std::vector<std::vector<uint32_t>>& blocks) {
    // The first block is the DIB, six words long. The announced count goes into bits 16 to 23, so
    // it is cut to one byte and 255 is the largest a card can announce, however many blocks
    // follow.
    std::vector<std::vector<uint32_t>> all = {
        {0x06000000u | 0x4Bu | 0x0100u | static_cast<uint32_t>(channels & 0xFF) << 16, 0, 0, 0, 0,
         0}};
    all.insert(all.end(), blocks.begin(), blocks.end());
    std::string json = R"({ "raw_chain": [)";
    uint32_t offset = 0;
    for (size_t b = 0; b < all.size(); ++b) {
        std::vector<uint32_t> words = all[b];
        // The top byte of a block's first word is its length in words, filled in here, so callers
        // leave it zero. The length must stay below 256: a block with 16 device descriptors has 6
        // + 48 = 54 words.
        words[0] = (words[0] & 0x00FFFFFFu) | static_cast<uint32_t>(words.size()) << 24;
        // The link is the byte offset of the next block, and 0 ends the chain. After the six-word
        // DIB it is 0 + 4 * 6 = 24. It shares its word with other data and has 16 bits, so a chain
        // must stay under 64 KiB.
        uint32_t next = b + 1 < all.size() ? offset + 4 * static_cast<uint32_t>(words.size()) : 0;
        words[1] = (words[1] & 0xFFFF0000u) | next;
        offset += 4 * static_cast<uint32_t>(words.size());
        // The comma is left out right after the opening bracket, which is how the first number is
        // recognised.
        for (uint32_t w : words)
            json += (json.back() == '[' ? "" : ", ") + std::to_string(w);
    }
    return json + "] }";
}

// An SPI channel block: its number, then `mcp` MCP25625 descriptors.
std::vector<uint32_t> spi_block(int number, int mcp) {
    // The low byte is the channel number and the next byte the type, 3 for SPI. The length and the
    // link stay zero for raw_chain_card to fill in. The fifth word packs 4 with the exponent 7,
    // the pair that clock_from_field turns into 40000000, and the sixth is the number of
    // descriptors that follow.
    std::vector<uint32_t> w = {static_cast<uint32_t>(number) | 3u << 8,
                               0,
                               0x3000,
                               0,
                               4 | 7u << 24,
                               static_cast<uint32_t>(mcp)};
    // A descriptor is three words: the type, then the eight characters of the name, four to a word
    // with the first character in the lowest byte. 0x3250434D is stored as 4D 43 50 32, which
    // reads "MCP2".
    for (int k = 0; k < mcp; ++k)
        w.insert(w.end(), {3, 0x3250434Du /* "MCP2" */, 0x35323635u /* "5625" */});
    return w;
}

// Writes one port of the bus enumerator into the registry. A null text leaves that value out
// altogether, which is how a test gets a port without LocationInformation.
void set_port(const std::u16string& name, const char16_t* friendly, const char16_t* location) {
    std::u16string path = std::u16string(kComEnumKey) + u"\\" + name;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A failed assertion in here leaves the lambda and not set_port, so the key is still closed
    // below.
    auto put = [&](const char16_t* value, const char16_t* text) {
        if (!text)
            return;
        // The registry takes the size of a REG_SZ value in bytes with the terminator counted,
        // hence one more character and two bytes for each.
        DWORD bytes = static_cast<DWORD>((std::char_traits<char16_t>::length(text) + 1) * 2);
        ASSERT_EQ(RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes),
                  ERROR_SUCCESS);
    };
    put(u"FriendlyName", friendly);
    put(u"LocationInformation", location);
    RegCloseKey(key);
}

// Runs discovery on a driver replaced by fakecard::Driver. A test adds cards to the fake, may set
// faults or a request hook, calls discover() and then looks at the list, the pools and the line
// tables under ctrl, at the kept console output or at the log.
class Discovery : public CardModel {
  protected:
    // The fake has to be installed before the driver object is created, so that the object is made
    // on the fake and its requests reach the cards added there.
    void SetUp() override {
        CardModel::SetUp();
        fake = fakecard::Driver::install();
        ctrl->driver_obj = create_driver_obj();
    }
    // The base class goes first: it releases the cards and destroys the driver object, and the
    // threads of a listed card may make driver requests until they are stopped. The fake must
    // still be there to answer them.
    void TearDown() override {
        CardModel::TearDown();
        fakecard::Driver::uninstall();
    }
    // Discovery with its console output kept.
    int discover() {
        // The output replaces what an earlier discover() or release() left in out, so a test has
        // to check its lines before it calls either again.
        CaptureStdout();
        int result = Get_Multiple_Card_info();
        out = GetCapturedStdout();
        return result;
    }
    // Stops the threads of the listed cards and frees their records, so pointers got from
    // channel() before this call must not be used after it.
    int release() {
        CaptureStdout();
        int result = release_card_list();
        out = GetCapturedStdout();
        return result;
    }
    bool printed(const std::string& line) const { return out.find(line) != std::string::npos; }
    // The log is read afresh on each call, in binary mode so that the \r\n line ends the tests
    // search for stay as written. A log that does not exist gives an empty text.
    std::string log_text() const {
        std::ifstream f(log_dir() + "/pcie_io_card_log.txt", std::ios::binary);
        std::stringstream text;
        text << f.rdbuf();
        return text.str();
    }
    // The log's directory inside the test's own root. The tests that read the log create it before
    // they run discovery.
    std::string log_dir() const {
        return root_ + "/drive_c/Program Files (x86)/KARVO/IoExpansionCard";
    }
    // The search goes on one character after the last hit, so overlapping matches count too: "aa"
    // is found twice in "aaa".
    static size_t occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    // A channel's record, looked up and given back at once.
    Chl_OBJ* channel(int card_index, int number) {
        // The record is returned after its holds are given back, so nothing keeps it alive for the
        // caller. It may be read as long as no release or rescan runs. Null means that either the
        // card or the channel was not found.
        Card_OBJ* card = find_card(card_index);
        if (!card)
            return nullptr;
        Chl_OBJ* c = find_channel(card, number);
        if (c)
            release_channel(c, card);
        release_card(card);
        return c;
    }
    // Walks the list itself instead of looking channels up. It therefore also shows a channel that
    // find_channel refuses, such as one numbered beyond the count its card announces.
    std::vector<int> channel_numbers(int card_index) {
        std::vector<int> numbers;
        Card_OBJ* card = find_card(card_index);
        if (!card)
            return numbers;
        for (Chl_OBJ* c = card->channel_head; c; c = c->next)
            numbers.push_back(c->channel_number);
        release_card(card);
        return numbers;
    }
    // A pool is indexed by the number itself, and a nonzero entry means the number is taken. The
    // result is therefore in ascending order, whatever order the numbers were handed out in.
    std::vector<int> used(const int* pool) {
        std::vector<int> numbers;
        for (int i = 0; i < kNumberTableSize; ++i)
            if (pool[i])
                numbers.push_back(i);
        return numbers;
    }
    // A line table marks a free entry with card index -1, not with 0 as the pools do.
    int used_entries(const line_entry* table) {
        int n = 0;
        for (int i = 0; i < kNumberTableSize; ++i)
            n += table[i].card_index != -1;
        return n;
    }

    std::shared_ptr<fakecard::Driver> fake;
    std::string out;
};

// The card has channels 0 to 6: one configuration channel, four UARTs, one DIO and one SPI
// channel. As the first card it takes the start of each numbering, so the expected numbers can be
// written as plain loop counters.
TEST_F(Discovery, DefaultCardGivesEveryChannelType) {
    ASSERT_EQ(fake->add_card_file("default.json"), "");
    ASSERT_EQ(discover(), 0);
    ASSERT_EQ(ctrl->card_count, 1);
    Card_OBJ* card = ctrl->card_head;
    EXPECT_EQ(card->card_index, 1);
    EXPECT_EQ(card->dib_id0, 0x4B);
    EXPECT_EQ(card->channel_count, 7);
    EXPECT_STREQ(reinterpret_cast<const char*>(card->dib_info), "PCIE-IO 4S1D2C");
    EXPECT_EQ(card->irq_thd_state.load(), THD_RUNNING);
    EXPECT_EQ(fake->count(IOCTL_PCIEIO_INIT_CARD_EVENT), 1);

    const int types[] = {CHANNEL_CONFIG, CHANNEL_UART, CHANNEL_UART, CHANNEL_UART,
                         CHANNEL_UART,   CHANNEL_DIO,  CHANNEL_SPI};
    for (int n = 0; n < 7; ++n) {
        Chl_OBJ* c = channel(1, n);
        ASSERT_NE(c, nullptr) << n;
        EXPECT_EQ(c->channel_type, types[n]) << n;
        EXPECT_EQ(c->card_index, 1) << n;
    }
    EXPECT_EQ(channel(1, 0)->register_base, 0x1000u);
    for (int n = 1; n <= 4; ++n) {
        const uart_channel& u = channel(1, n)->uart;
        EXPECT_EQ(u.uart_no, n);
        EXPECT_EQ(u.io_base, static_cast<uint32_t>(0x10 * (n - 1)));
        EXPECT_EQ(u.uart_clock_hz, 14745600u);
        EXPECT_EQ(u.uart_option_bits[0] + u.uart_option_bits[1] + u.uart_option_bits[2], 3);
        // With the usual division by 16 the rate is 14745600 / (16 * 96) = 9600 baud, which has
        // code 12.
        EXPECT_EQ(u.settings.uart_baud_code, 12); // the card's power-up divisor 96
        EXPECT_EQ(u.settings.word_length_code, 3);
    }

    const dio_part& dio = channel(1, 5)->dio;
    EXPECT_EQ(dio.dio_channel_no, 0);
    EXPECT_EQ(dio.dio_seq, 0);
    EXPECT_EQ(dio.dio_channel.bank_count, 3);
    EXPECT_EQ(dio.dio_channel.io_count, 32);
    EXPECT_EQ(dio.dio_channel.register_base, 0x2000u);
    EXPECT_EQ(dio.dio_channel.flash_supported, 1);
    struct Bank {
        const line_entry* table;
        int type;
        int width;
    };
    // DI, DO and DIO lines are numbered in separate tables, so each bank's numbers start at 0. The
    // widths 8 + 8 + 16 add up to the channel's 32 lines.
    const Bank banks[] = {{ctrl->di_table, DIO_BANK_DI, 8},
                          {ctrl->do_table, DIO_BANK_DO, 8},
                          {ctrl->dio_table, DIO_BANK_DIO, 16}};
    for (int b = 0; b < 3; ++b) {
        const dio_bank_record& record = dio.dio_channel.bank_io_numbers[b];
        EXPECT_EQ(record.bank_type, banks[b].type);
        ASSERT_EQ(record.io_count, banks[b].width);
        EXPECT_EQ(used_entries(banks[b].table), banks[b].width);
        for (int j = 0; j < banks[b].width; ++j) {
            // The numbering is checked both ways: the bank's record leads to the service-wide
            // number, and the table entry at that number leads back to the card, channel, bank and
            // line.
            EXPECT_EQ(record.io_numbers[j], j);
            const line_entry& e = banks[b].table[j];
            EXPECT_EQ(e.card_index, 1);
            EXPECT_EQ(e.channel_number, 5);
            EXPECT_EQ(e.bank, b);
            EXPECT_EQ(e.io_in_bank, j);
        }
    }

    SPI_OBJ* spi = as_spi(channel(1, 6));
    ASSERT_NE(spi, nullptr);
    EXPECT_EQ(spi->spi_clock_hz, 40000000);
    EXPECT_EQ(spi->spi_channel_no, 0);
    // The channel's own spi_seq is the sequence value after its devices. They took 0 and 1, so it
    // stands at 2.
    EXPECT_EQ(spi->spi_seq, 2);
    ASSERT_EQ(spi->device_count, 2);
    for (int k = 0; k < 2; ++k) {
        SPI_Device_OBJ* dev = find_device(spi, k);
        ASSERT_NE(dev, nullptr);
        Device_CAN_OBJ* can = as_can(dev);
        EXPECT_EQ(can->dev.spi_seq, k);
        EXPECT_EQ(can->can_seq, k);
        EXPECT_EQ(can->can_index, k);
        EXPECT_EQ(can->dev.spi_device_no, k);
        // The length is given because the eight characters fill the name, so no terminator is
        // relied on.
        EXPECT_EQ(std::string(can->device_name, 8), "MCP25625");
        EXPECT_EQ(ctrl->can_table[k].card_index, 1);
        EXPECT_EQ(ctrl->can_table[k].channel_number, 6);
        EXPECT_EQ(ctrl->can_table[k].device_slot, k);
        release_device(dev, spi);
    }
    EXPECT_TRUE(printed("spi_device:0 add spi_device:1 node\n")) << out;
}

// The line control value 0x1F carries the expected codes: its two low bits give word length 3, bit
// 2 the second stop bit, and bits 3 and 4 parity that is enabled and even. The five expected mode
// bits equal bits 3 to 7 of the interface register's 0x2A, lowest first.
TEST_F(Discovery, UartSettingsAreReadFromItsRegisters) {
    ASSERT_EQ(fake->add_card_json(kUartCard), "");
    const uint8_t dtr_rts = 0x03;
    // Register 4 is the modem control register, at 0x44 for this base. DTR and RTS are raised
    // before discovery so that the checks on 0x44 would notice a write that clears them; with the
    // register at zero such a write would not show.
    sim::uart_write(fake->cards[0].uarts[0].state, 4, &dtr_rts, 1, 0);
    ASSERT_EQ(discover(), 0);
    const uart_channel& u = channel(1, 1)->uart;
    EXPECT_EQ(u.io_base, 0x40u);
    EXPECT_EQ(u.uart_option_bits[0], 1);
    EXPECT_EQ(u.uart_option_bits[1], 1);
    EXPECT_EQ(u.uart_option_bits[2], 0);
    const uart_settings& s = u.settings;
    EXPECT_EQ(s.interface_mode, 1);
    EXPECT_EQ(std::vector<int>(s.mode_bits, s.mode_bits + 5), (std::vector<int>{1, 0, 1, 0, 0}));
    EXPECT_EQ(s.word_length_code, 3);
    EXPECT_EQ(s.stop_bits_flag, 1);
    EXPECT_EQ(s.parity_code, 2);
    EXPECT_EQ(s.divisor_low, 8);
    EXPECT_EQ(s.divisor_high, 0);
    // Divisor 8 gives 14745600 / (16 * 8) = 115200 baud, which has code 17.
    EXPECT_EQ(s.uart_baud_code, 17);
    // The line control register is given back as it was, divisor latch closed, and the
    // modem control register beside it keeps DTR and RTS.
    EXPECT_EQ(fake->io_byte(0, 0x43), 0x1F);
    EXPECT_EQ(fake->io_byte(0, 0x44), 0x03);

    Chl_OBJ* c = channel(1, 1);
    // A card index of 256 is refused as a parameter, and a missing channel has a code of its own.
    // Neither call may disturb the registers that the loop below checks.
    EXPECT_EQ(read_uart_settings(c, 256, ctrl->driver_obj), PARAMETER_ERROR);
    EXPECT_EQ(read_uart_settings(nullptr, 1, ctrl->driver_obj), CHANNEL_NOT_FOUND);
    // A read that fails while the divisor latch is open still closes it.
    for (long offset : {0x40L, 0x41L, 0x43L, 0x4EL}) {
        SCOPED_TRACE(offset);
        // The offsets are absolute, the base 0x40 plus the register. 0x40 and 0x41 are the two
        // divisor bytes while the latch is open, and 0x43 is the line control register. The fault
        // hits one read, so the next round starts with a working driver.
        fake->fail({IOCTL_PCIEIO_IO_READ, 0, 1, ERROR_GEN_FAILURE, offset});
        EXPECT_EQ(read_uart_settings(c, 1, ctrl->driver_obj), ERROR_GEN_FAILURE);
        EXPECT_EQ(fake->io_byte(0, 0x43), 0x1F);
        EXPECT_EQ(fake->io_byte(0, 0x44), 0x03);
    }
}

// Two kinds of number are told apart here. Service-wide ones run on over the cards: UART 1 of card
// two is number 5, its first DI line is 8 and its second CAN controller has index 3. The sequences
// within a card, dio_seq, spi_seq and can_seq, start again at 0.
TEST_F(Discovery, SecondCardContinuesUartNumbersAndRestartsItsSequences) {
    ASSERT_EQ(fake->add_card_file("default.json"), "");
    ASSERT_EQ(fake->add_card_file("default.json"), "");
    ASSERT_EQ(discover(), 0);
    ASSERT_EQ(ctrl->card_count, 2);
    EXPECT_TRUE(printed("card:1 add card:2 node\n")) << out;
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(channel(1, n)->uart.uart_no, n);
        EXPECT_EQ(channel(2, n)->uart.uart_no, n + 4);
    }
    EXPECT_EQ(channel(2, 5)->dio.dio_seq, 0);
    EXPECT_EQ(channel(2, 5)->dio.dio_channel_no, 1);
    EXPECT_EQ(channel(2, 5)->dio.dio_channel.bank_io_numbers[0].io_numbers[0], 8);
    EXPECT_EQ(ctrl->di_table[8].card_index, 2);
    SPI_OBJ* spi = as_spi(channel(2, 6));
    EXPECT_EQ(spi->spi_seq, 2);
    EXPECT_EQ(spi->spi_channel_no, 1);
    SPI_Device_OBJ* dev = find_device(spi, 1);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->spi_seq, 1);
    EXPECT_EQ(as_can(dev)->can_seq, 1);
    EXPECT_EQ(as_can(dev)->can_index, 3);
    release_device(dev, spi);
    EXPECT_EQ(used(ctrl->card_index_pool), (std::vector<int>{1, 2}));
}

// Trace of the card: the first channel's controllers take sequence values 0 and 1. On the second
// channel OTHERCAN takes 2, the MCP25625 takes 3 and the type 2 device takes none, so that channel
// ends at 4.
TEST_F(Discovery, SpiSequencesRunOnAcrossChannelsOfOneCard) {
    ASSERT_EQ(fake->add_card_json(kTwoSpiCard), "");
    ASSERT_EQ(discover(), 0);
    SPI_OBJ* first = as_spi(channel(1, 1));
    SPI_OBJ* second = as_spi(channel(1, 2));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->spi_seq, 2);
    // The controller of another make takes its numbers but gets no device; the device of
    // another type takes nothing.
    ASSERT_EQ(second->device_count, 1);
    // The lookup goes by the slot in the channel's device table, not by the sequence value: slot 1
    // here has spi_seq 3.
    SPI_Device_OBJ* dev = find_device(second, 1);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->spi_seq, 3);
    EXPECT_EQ(as_can(dev)->can_index, 3);
    // can_seq is 2 although can_index is 3, because OTHERCAN took an index but did not move this
    // sequence.
    EXPECT_EQ(as_can(dev)->can_seq, 2);
    release_device(dev, second);
    // Slot 0 is described in device_table and has its entry in can_table, but no object was made
    // for it, so the lookup finds nothing.
    EXPECT_EQ(find_device(second, 0), nullptr);
    EXPECT_EQ(second->spi_seq, 4);
    EXPECT_EQ(second->device_table[0].device_type, 3);
    EXPECT_EQ(second->device_table[2].device_type, 2);
    EXPECT_EQ(used(ctrl->can_index_pool), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(ctrl->can_table[2].device_slot, 0);
    EXPECT_EQ(ctrl->can_table[4].card_index, -1);

    // The release gives back every number, that of the controller without a device too.
    ASSERT_EQ(release(), 0);
    EXPECT_TRUE(used(ctrl->can_index_pool).empty());
    EXPECT_TRUE(used(ctrl->spi_device_pool).empty());
    EXPECT_TRUE(used(ctrl->spi_channel_pool).empty());
}

// Checks that a release returns the numbers completely: an entry left taken would shift the
// numbers of the second discovery, and the two snapshots would differ.
TEST_F(Discovery, RescanAssignsTheSameNumbersAgain) {
    ASSERT_EQ(fake->add_card_file("default.json"), "");
    ASSERT_EQ(discover(), 0);
    // Flattens the three line tables and five number pools into one list of integers, so that a
    // single comparison covers them. The tables are copied field by field.
    auto snapshot = [&] {
        std::vector<int> v;
        for (const line_entry* t : {ctrl->di_table, ctrl->do_table, ctrl->dio_table})
            for (int i = 0; i < kNumberTableSize; ++i)
                v.insert(v.end(),
                         {t[i].card_index, t[i].channel_number, t[i].bank, t[i].io_in_bank});
        for (const int* p : {ctrl->card_index_pool, ctrl->dio_channel_pool, ctrl->spi_channel_pool,
                             ctrl->spi_device_pool, ctrl->can_index_pool})
            v.insert(v.end(), p, p + kNumberTableSize);
        return v;
    };
    std::vector<int> before = snapshot();
    ASSERT_EQ(release(), 0);
    EXPECT_TRUE(printed("Release DI#0 \n")) << out;
    EXPECT_TRUE(printed("Release DO#7 \n")) << out;
    EXPECT_TRUE(printed("Release DIO#15 \n")) << out;
    EXPECT_EQ(ctrl->card_count, 0);
    EXPECT_EQ(used_entries(ctrl->di_table) + used_entries(ctrl->do_table) +
                  used_entries(ctrl->dio_table),
              0);
    EXPECT_TRUE(used(ctrl->card_index_pool).empty());
    // With the list already empty a release reports CARD_NOT_FOUND, and the discovery after it
    // works as usual.
    EXPECT_EQ(release(), CARD_NOT_FOUND);
    ASSERT_EQ(discover(), 0);
    EXPECT_EQ(snapshot(), before);
}

// A port reaches its channel in two steps: the key name's stem, CARD_A or CARD_B, picks the card
// in discovery order, and the number that ends LocationInformation picks the channel. The COM
// number itself comes from the parentheses in FriendlyName.
TEST_F(Discovery, ComNumbersComeFromTheBusEnumeratorsPorts) {
    // Card one's group: COM12 at location 1, COM3 at location 2, a name without a known
    // prefix at location 3, and location 4 twice (the later one wins). Card two's group
    // gives its channel 1 COM20.
    set_port(u"CARD_A__00000001", u"KARVO COM Port (COM12)", u"KARVO I/O COM Port 1");
    set_port(u"CARD_A__00000002", u"KARVO I/O COM Port (COM3)", u"KARVO COM Port 2");
    set_port(u"CARD_A__00000003", u"Serial Port (COM7)", u"KARVO COM Port 3");
    set_port(u"CARD_A__00000004", u"KARVO COM Port (COM30)", u"KARVO COM Port 4");
    set_port(u"CARD_A__00000005", u"KARVO COM Port (COM31)", u"KARVO COM Port 4");
    set_port(u"CARD_B__00000001", u"KARVO COM Port (COM20)", u"KARVO COM Port 1");
    ASSERT_EQ(fake->add_card_file("default.json"), "");
    ASSERT_EQ(fake->add_card_json(kUartCard), "");
    ASSERT_EQ(discover(), 0);
    EXPECT_TRUE(printed("FriendlyName Incorrect :Serial Port (COM7)\n")) << out;
    // Channel 3 gets 0, meaning no COM number: its port has a friendly name that is not accepted,
    // so COM7 is not used.
    const int expected[] = {12, 3, 0, 31};
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(channel(1, n)->uart.com_number, expected[n - 1]) << n;
    EXPECT_EQ(ctrl->com_table[12].card_index, 1);
    EXPECT_EQ(ctrl->com_table[12].channel_number, 1);
    EXPECT_EQ(ctrl->com_table[31].channel_number, 4);
    // COM30 was replaced by COM31 at the same location before numbers were given to channels, so
    // its table entry stays free.
    EXPECT_EQ(ctrl->com_table[30].card_index, -1);
    EXPECT_EQ(channel(2, 1)->uart.com_number, 20);
    // Channel 0 of card two matches no port: the group's unfilled positions are no ports.
    EXPECT_EQ(channel(2, 0)->uart.com_number, 0);
    EXPECT_EQ(ctrl->com_table[20].card_index, 2);
}

// A missing or faulty registry shows in discovery's result here when no card is found. With a card
// present discovery returns 0 and the channels go without the COM numbers that could not be read.
TEST_F(Discovery, RegistryFailuresAreReported) {
    // No enumerator key and no card.
    EXPECT_EQ(discover(), COM_REGISTRY_MISSING);
    EXPECT_EQ(ctrl->card_count, 0);

    // A port without LocationInformation: the ports before it keep their numbers, the
    // cards are still discovered.
    set_port(u"CARD_A__00000001", u"KARVO COM Port (COM12)", u"KARVO COM Port 1");
    set_port(u"CARD_A__00000002", u"KARVO COM Port (COM13)", nullptr);
    auto table = std::make_unique<port_table>();
    CaptureStdout();
    EXPECT_EQ(scan_com_registry(table.get()), COM_REGISTRY_VALUE_FAIL);
    out = GetCapturedStdout();
    EXPECT_TRUE(printed("LocationInformation get fail:2\n")) << out;
    EXPECT_EQ(table->groups[0].com_number[0], 12);
    EXPECT_EQ(table->groups[0].location[0], 1);
    // The friendly name is read before the location, so COM13 is already in the table when the
    // scan stops. Without a location it belongs to no channel.
    EXPECT_EQ(table->groups[0].com_number[1], 13);
    ASSERT_EQ(fake->add_card_file("default.json"), "");
    EXPECT_EQ(discover(), 0);
    EXPECT_EQ(channel(1, 1)->uart.com_number, 12);
}

// The first card's first read fails with code 31, ERROR_GEN_FAILURE, before any of its channels is
// read.
TEST_F(Discovery, FailedHeaderReadDiscardsOnlyThatCard) {
    ASSERT_EQ(fake->add_card_file("default.json"), "");
    ASSERT_EQ(fake->add_card_file("default.json"), "");
    fake->fail({IOCTL_PCIEIO_MEMORY_READ, 0, 1, ERROR_GEN_FAILURE});
    ASSERT_EQ(discover(), 0);
    EXPECT_TRUE(printed("SERVICE_CTRL_OBJ/Get_Multiple_Card_info/read dib & cib header fail:31\n"))
        << out;
    ASSERT_EQ(ctrl->card_count, 1);
    // The failed card gave index 1 back and the next position took it again, so the listed card
    // has index 1 and not 2, and its UART numbers start at 1.
    EXPECT_EQ(ctrl->card_head->card_index, 1);
    EXPECT_EQ(used(ctrl->card_index_pool), (std::vector<int>{1}));
    EXPECT_EQ(channel(1, 1)->uart.uart_no, 1);
}

// Lets one card take nearly every kind of number before it fails, so that a number not given back
// shows up as an entry still in use.
TEST_F(Discovery, FailedBodyReadGivesBackEveryNumberTheCardTook) {
    ASSERT_EQ(fake->add_card_file("default.json"), "");
    // Fail the read of the SPI channel block's last word, the last block of the chain:
    // every other channel has been read and numbered by then.
    const std::vector<uint8_t>& memory = fake->cards.at(0).memory;
    long last_word = -1;
    // Walks the chain in the fake's memory as discovery would. Byte 3 of a block is its length in
    // words and bytes 4 and 5 hold the link, low byte first. The step limit ends the walk should
    // the chain loop.
    for (uint32_t at = 0, steps = 0; steps < 64; ++steps) {
        uint32_t words = memory[at + 3];
        // The DIB at step 0 is passed over because its second byte is an identifier and not a
        // channel type. For a block of n words the last one starts 4 * (n - 1) bytes after the
        // block.
        if (steps > 0 && memory[at + 1] == 3)
            last_word = static_cast<long>(at + 4 * (words - 1));
        uint32_t next = memory[at + 4] | memory[at + 5] << 8;
        if (next == 0)
            break;
        at = next;
    }
    ASSERT_GE(last_word, 0);
    // The fault is tied to this offset, so the reads before it succeed and the card fails at its
    // very last word.
    fake->fail({IOCTL_PCIEIO_MEMORY_READ, 0, 1, ERROR_GEN_FAILURE, last_word});
    ASSERT_EQ(discover(), 0);
    EXPECT_TRUE(printed("SERVICE_CTRL_OBJ/Get_Multiple_Card_info/read dib & cib fail:31\n")) << out;
    EXPECT_EQ(ctrl->card_count, 0);
    EXPECT_EQ(used_entries(ctrl->di_table) + used_entries(ctrl->dio_table), 0);
    EXPECT_TRUE(used(ctrl->card_index_pool).empty());
    EXPECT_TRUE(used(ctrl->dio_channel_pool).empty());
    EXPECT_TRUE(used(ctrl->can_index_pool).empty());
}

// A card with a broken chain is still listed with its event thread running, and keeps the channels
// read before the break. In broken-count.json three channels are listed but two can be looked up,
// as number 2 lies beyond the announced count.
TEST_F(Discovery, BrokenChainsNeverBreakTheService) {
    struct Case {
        const char* file;
        std::vector<int> channels; // in list order
        int reachable;             // channels the lookups find
        const char* printed;
    };
    const Case cases[] = {
        {"broken-type5.json", {0, 2}, 2, ""},
        {"broken-empty-block.json", {}, 0, ""},
        {"broken-short.json", {}, 0, ""},
        {"broken-loop.json", {0, 1}, 2, "block chain loops at :24\n"},
        {"broken-count.json", {0, 1, 2}, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // One card per round, and the release at the end frees its index, so that the lookups
        // below can use card 1 throughout.
        fake->cards.clear();
        ASSERT_EQ(fake->add_card_file(c.file), "");
        ASSERT_EQ(discover(), 0);
        ASSERT_EQ(ctrl->card_count, 1);
        EXPECT_EQ(ctrl->card_head->irq_thd_state.load(), THD_RUNNING);
        EXPECT_EQ(channel_numbers(1), c.channels);
        int reachable = 0;
        for (int n : c.channels)
            reachable += channel(1, n) != nullptr;
        EXPECT_EQ(reachable, c.reachable);
        EXPECT_TRUE(printed(c.printed)) << out;
        ASSERT_EQ(release(), 0);
        EXPECT_EQ(ctrl->card_count, 0);
    }
}

// A holder of a card must be able to finish with it while the list is being released. The test
// keeps a hold, starts the release on another thread and gives the card back once the release is
// waiting for it.
TEST_F(Discovery, ReleaseWaitsForAHeldCard) {
    ASSERT_EQ(fake->add_card_file("default.json"), "");
    ASSERT_EQ(discover(), 0);
    Card_OBJ* held = find_card(1);
    ASSERT_NE(held, nullptr);
    std::atomic<bool> done{false};
    std::thread releaser([&] {
        release_card_list();
        done = true;
    });
    ASSERT_TRUE(wait_until([&] {
        // The state is read under the card's own lock because the releasing thread changes it at
        // the same time. Once it is USE_CLOSING the release has reached this card.
        EnterCriticalSection(&held->node_lock);
        bool closing = held->use_state == USE_CLOSING;
        LeaveCriticalSection(&held->node_lock);
        return closing;
    }));
    // With the hold still out the release may not have finished, or held would point to a freed
    // record in the next call.
    EXPECT_FALSE(done.load());
    // The holder can still give the card back through the list lock the release holds.
    EXPECT_EQ(release_card(held), 0);
    EXPECT_TRUE(wait_until([&] { return done.load(); }, 20000));
    releaser.join();
    EXPECT_EQ(ctrl->card_count, 0);
    EXPECT_EQ(ctrl->card_head, nullptr);
}

TEST_F(Discovery, WithoutDriverObjectNothingIsDiscovered) {
    destroy_driver_obj(ctrl->driver_obj);
    // The pointer is cleared because TearDown destroys whatever driver object it still finds here.
    ctrl->driver_obj = nullptr;
    ASSERT_EQ(fake->add_card_file("default.json"), "");
    EXPECT_EQ(discover(), DRIVER_NOT_READY);
    EXPECT_EQ(out, "Get_Multiple_Card_info , driver handel is null\n");
    EXPECT_EQ(ctrl->card_count, 0);
}

// The number helpers on plain arrays, without a card. A pool hands out its lowest free number and
// returns -1 when full, and indexes outside 0 to 255 are refused before an entry is touched.
TEST(Numbering, PoolsAndTablesStayInsideTheirEntries) {
    int pool[kNumberTableSize] = {};
    for (int i = 0; i < kNumberTableSize; ++i)
        ASSERT_EQ(take_free_number(pool), i);
    EXPECT_EQ(take_free_number(pool), -1);
    EXPECT_EQ(free_number(pool, 256), PARAMETER_ERROR);
    EXPECT_EQ(free_number(pool, -1), PARAMETER_ERROR);
    EXPECT_EQ(free_number(pool, 9), 0);
    // With the pool full apart from the 9 just freed, 9 is what must come next.
    EXPECT_EQ(take_free_number(pool), 9);

    std::vector<line_entry> table(kNumberTableSize, line_entry{-1, -1, -1, -1});
    EXPECT_EQ(find_free_entry(table.data()), 0);
    for (int i = 0; i < kNumberTableSize; ++i)
        table[i].card_index = 1;
    EXPECT_EQ(find_free_entry(table.data()), -1);
    EXPECT_EQ(set_table_entry(table.data(), 256, line_entry{}), PARAMETER_ERROR);
    line_entry e{};
    EXPECT_EQ(get_table_entry(table.data(), -1, &e), PARAMETER_ERROR);

    // The field is a value and a power of ten: 4 with 7 gives 4 * 10^7 = 40000000. A result that
    // does not fit gives 0 instead of a wrapped number: 1 * 10^10 and 16777215 * 1000 are both
    // beyond 32 bits.
    EXPECT_EQ(clock_from_field(14745600, 0), 14745600);
    EXPECT_EQ(clock_from_field(4, 7), 40000000);
    EXPECT_EQ(clock_from_field(1, 10), 0);
    EXPECT_EQ(clock_from_field(0xFFFFFF, 3), 0);
}

// The offsets of a fake card's blocks in chain order, the DIB first.
std::vector<long> block_offsets(const fakecard::Card& card) {
    std::vector<long> offsets;
    for (uint32_t at = 0, steps = 0; steps < 256; ++steps) {
        offsets.push_back(at);
        // A block shorter than two words has no link word of its own, so the walk ends there, just
        // as it does at link 0.
        uint32_t next = card.memory[at + 4] | card.memory[at + 5] << 8;
        if (next == 0 || card.memory[at + 3] < 2)
            break;
        at = next;
    }
    return offsets;
}

// A stop that comes while discovery runs: discovery ends at its next step, nothing it made
// is left listed, and every thread it started has ended once the stop returns.
TEST_F(Discovery, StopDuringDiscoveryTakesDownEverythingItStarted) {
    std::filesystem::create_directories(log_dir());
    ASSERT_EQ(fake->add_card_json(kTwoSpiCard), "");
    ASSERT_EQ(fake->add_card_file("default.json"), "");
    // Entry 0 is the DIB and entry 1 the first SPI channel, so entry 2 is where the second one
    // starts.
    const long second_spi_block = block_offsets(fake->cards[0]).at(2);
    // A case names the request during which the stop arrives. An offset of -1 matches any offset;
    // the last case waits for the second read at offset 0, which is the second card's DIB. The
    // final two fields say which threads must have run by then.
    struct Case {
        const char* what;
        DWORD code;
        long offset;
        int occurrence; // the n-th request of that code (and offset)
        int event_threads;
        bool can_threads;
    } cases[] = {
        {"before the card count", IOCTL_PCIEIO_GET_CARD_COUNT, -1, 1, 0, false},
        {"a card's first SPI channel running, its second being read", IOCTL_PCIEIO_MEMORY_READ,
         second_spi_block, 1, 0, true},
        {"between a card's listing and its event thread", IOCTL_PCIEIO_INIT_CARD_EVENT, -1, 1, 1,
         true},
        {"at the second card", IOCTL_PCIEIO_MEMORY_READ, 0, 2, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting with no log makes the counts below belong to this round alone.
        std::filesystem::remove(log_dir() + "/pcie_io_card_log.txt");
        // The stop flag stays set after a stop, and discovery would return at once without this
        // reset.
        ctrl->stop_requested.store(0);
        std::atomic<int> seen{0};
        std::thread stopper;
        fake->on_request = [&](DWORD code, long offset) {
            // The order of the tests matters: the counter moves for matching requests and for no
            // others. It is atomic because the cards' threads make requests beside the discovery.
            if (code != c.code || (c.offset >= 0 && offset != c.offset) || ++seen != c.occurrence)
                return;
            // The stop runs on a thread of its own while this request is held back until the flag
            // is set. Discovery thus cannot get past the chosen point before the stop is visible
            // to it.
            stopper = std::thread([] { stop_card_discovery(); });
            ASSERT_TRUE(wait_until([&] { return ctrl->stop_requested.load() != 0; }));
        };
        EXPECT_EQ(discover(), 0);
        // If the chosen request never came, no stopper was started, and joining it would throw.
        ASSERT_TRUE(stopper.joinable());
        stopper.join();
        // The hook refers to this round's counter and thread, so it is removed before they go out
        // of scope.
        fake->on_request = nullptr;
        EXPECT_EQ(ctrl->card_count, 0);
        EXPECT_EQ(ctrl->card_head, nullptr);
        for (const int* pool :
             {ctrl->card_index_pool, ctrl->dio_channel_pool, ctrl->spi_channel_pool,
              ctrl->spi_device_pool, ctrl->can_index_pool})
            EXPECT_TRUE(used(pool).empty());
        std::string log = log_text();
        // How many CAN threads had started depends on the point of the stop, so no fixed number is
        // expected. What must hold is that the log has as many _can_data_ records as successful
        // starts.
        size_t can_started = occurrences(log, " thread create success\r\n");
        EXPECT_EQ(can_started > 0, c.can_threads) << log;
        EXPECT_EQ(occurrences(log, "Section:\tDevice_CAN_OBJ\r\nCall:\t\t_can_data_"), can_started)
            << log;
        EXPECT_EQ(occurrences(log, "Call:\t\t_card_irq_thd\r\nMessage:\tThread exit\r\n"),
                  static_cast<size_t>(c.event_threads))
            << log;
        // After the stop no discovery starts.
        long requests = fake->total;
        // The flag is still set, so this call returns 0 without a single driver request, which the
        // unchanged total shows.
        EXPECT_EQ(discover(), 0);
        EXPECT_EQ(fake->total, requests);
        EXPECT_EQ(ctrl->card_count, 0);
    }
}

// A rescan finds whatever the driver reports now: also a card that start-up missed, and a
// card that a rescan while the driver was gone lost.
TEST_F(Discovery, RescanFindsTheCardsThereNow) {
    // The rounds reach an empty list in two ways: the first discovery fails, or a good one is
    // followed by a rescan that finds no driver. The rescan after the fault is lifted must find
    // the same card in both.
    ASSERT_EQ(fake->add_card_file("default.json"), "");
    struct Case {
        const char* what;
        bool found_first;
        fakecard::Fault fault;
    } cases[] = {
        {"the card count failed", false, {IOCTL_PCIEIO_GET_CARD_COUNT, 0, 1, ERROR_GEN_FAILURE}},
        {"every block read failed", false, {IOCTL_PCIEIO_MEMORY_READ, 0, -1, ERROR_GEN_FAILURE}},
        {"the driver was gone", true, {0, 0, -1, ERROR_FILE_NOT_FOUND}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.found_first) {
            ASSERT_EQ(discover(), 0);
            ASSERT_EQ(ctrl->card_count, 1);
            fake->fail(c.fault);
            CaptureStdout();
            // The rescan releases the old card before it asks the driver again, so when that fails
            // the list is left empty and does not keep a stale card.
            EXPECT_EQ(rescan_card_list(), CARD_NOT_FOUND);
            GetCapturedStdout();
        } else {
            fake->fail(c.fault);
            discover();
        }
        EXPECT_EQ(ctrl->card_count, 0);
        {
            // Faults with the count -1 do not wear off and have to be removed by hand, under the
            // lock that guards the fake's state.
            std::lock_guard<std::mutex> g(fake->lock);
            fake->faults.clear();
        }
        CaptureStdout();
        EXPECT_EQ(rescan_card_list(), 0);
        GetCapturedStdout();
        ASSERT_EQ(ctrl->card_count, 1);
        EXPECT_NE(channel(1, 6), nullptr);
        ASSERT_EQ(release(), 0);
    }
}

// A block chain may describe far more than a card holds: the walk ends after 64 channel
// blocks and a card has at most 32 CAN controllers, each limit named on the console and in
// the log.
TEST_F(Discovery, ACardHoldsABoundedNumberOfBlocksAndDevices) {
    std::filesystem::create_directories(log_dir());
    std::vector<std::vector<uint32_t>> many_blocks, many_devices;
    // Numbers repeat after 255 because they have one byte. The card announces 255 channels, well
    // above 64, so the block limit is what ends the walk. At 8 bytes a block the chain ends near
    // offset 8024, which still fits the 16-bit link.
    for (int n = 0; n < 1000; ++n) // 8 bytes each: an SPI channel without a body
        many_blocks.push_back({static_cast<uint32_t>(n & 0xFF) | 3u << 8, 0});
    // Three channels with 16 controllers make 48. The first two use up the limit of 32, and the
    // third is still listed but gets no device.
    for (int n = 0; n < 3; ++n)
        many_devices.push_back(spi_block(n, 16));
    struct Case {
        const char* what;
        std::string card;
        int channels;     // listed
        int can_devices;  // with numbers and objects
        const char* line; // on the console and, without the line break, in the log
    } cases[] = {
        {"1000 small SPI blocks", raw_chain_card(255, many_blocks), 64, 0,
         "SERVICE_CTRL_OBJ/Get_Multiple_Card_info/more than 64 channel blocks, the rest is not "
         "read\n"},
        {"three SPI blocks of 16 MCP25625", raw_chain_card(3, many_devices), 3, 32,
         "SERVICE_CTRL_OBJ/Get_Multiple_Card_info/more than 32 CAN devices, the rest is not "
         "used\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(log_dir() + "/pcie_io_card_log.txt");
        fake->cards.clear();
        ASSERT_EQ(fake->add_card_json(c.card), "");
        ASSERT_EQ(discover(), 0);
        ASSERT_EQ(ctrl->card_count, 1);
        EXPECT_EQ(static_cast<int>(channel_numbers(1).size()), c.channels);
        EXPECT_EQ(static_cast<int>(used(ctrl->spi_channel_pool).size()), c.channels);
        EXPECT_EQ(static_cast<int>(used(ctrl->can_index_pool).size()), c.can_devices);
        EXPECT_EQ(static_cast<int>(used(ctrl->spi_device_pool).size()), c.can_devices);
        int objects = 0;
        // Both cards hold nothing but SPI channels, so as_spi can be used without a null check.
        // Counting objects next to numbers shows that neither is made beyond the limit.
        for (Chl_OBJ* ch = ctrl->card_head->channel_head; ch; ch = ch->next)
            objects += as_spi(ch)->device_count;
        EXPECT_EQ(objects, c.can_devices);
        // The limit is reported once per card, not once for each block or controller left out.
        EXPECT_EQ(occurrences(out, c.line), 1u) << out;
        // The console line begins with the class and method, which the log keeps in separate
        // fields. The log is therefore searched for the bare message, without that prefix and
        // without the line break.
        std::string message(c.line + std::strlen("SERVICE_CTRL_OBJ/Get_Multiple_Card_info/"));
        message.pop_back();
        EXPECT_EQ(occurrences(log_text(), "Message:\t" + message + "\r\n"), 1u) << log_text();
        ASSERT_EQ(release(), 0);
        EXPECT_TRUE(used(ctrl->can_index_pool).empty());
    }
}

// A card whose event thread cannot be started (here: its thread state says one runs) ends
// discovery with the code and a record; the card stays listed, later cards are not read.
TEST_F(Discovery, AnEventThreadThatCannotStartEndsDiscovery) {
    std::filesystem::create_directories(log_dir());
    ASSERT_EQ(fake->add_card_file("default.json"), "");
    ASSERT_EQ(fake->add_card_file("default.json"), "");
    // The hook runs inside the request that comes just before the thread is created. Setting the
    // state there makes the creation find a thread that seems to run and fail with
    // THREAD_ALREADY_RUNNING.
    fake->on_request = [&](DWORD code, long) {
        if (code != IOCTL_PCIEIO_INIT_CARD_EVENT)
            return;
        // The card being started is the last listed; the list lock is the discovery's own.
        Card_OBJ* card = ctrl->card_head;
        while (card->next)
            card = card->next;
        card->irq_thd_state.store(THD_RUNNING);
    };
    EXPECT_EQ(discover(), THREAD_ALREADY_RUNNING);
    fake->on_request = nullptr;
    ASSERT_EQ(ctrl->card_count, 1);
    // One such request means that the second card did not get as far as its event thread. The
    // index pool below shows that it holds no number either.
    EXPECT_EQ(fake->count(IOCTL_PCIEIO_INIT_CARD_EVENT), 1);
    EXPECT_EQ(used(ctrl->card_index_pool), std::vector<int>{1});
    EXPECT_EQ(occurrences(log_text(),
                          "File Name:\tCard_OBJ\r\nSection:\tGet_Multiple_Card_info\r\n"
                          "Call:\t\tCard_OBJ/CreateIRQThd\r\nMessage:\tCreate fail:-222\r\n"),
              1u)
        << log_text();
    // TearDown releases the card that is still listed, so the invented state has to be taken back
    // first.
    ctrl->card_head->irq_thd_state.store(THD_STOPPED); // no thread to stop
}

} // namespace
