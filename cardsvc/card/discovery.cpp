/*
 * Builds the service's card list from what each card says about itself, and takes the list down
 * again. For each card the driver counts, discovery claims a card index, follows the chain of
 * blocks in card memory and makes a channel object of each block it knows, giving it numbers from
 * pools and tables shared by the whole service. The finished card is then listed and gets its
 * event thread. Release goes the other way: a channel's numbers and threads go first, then the
 * channel, then the card's thread, object and index. Where both locks are held, discovery_lock is
 * taken before card_list_lock; the stop flag is polled between reads so that a long walk can be
 * cut short.
 */
#include "cardsvc/card/discovery.h"

#include "cardsvc/card/irq_thread.h"
// A channel's subsystem (an SPI channel's controller, chips and CAN threads) starts and
// stops with the making and freeing of the channel object, which only discovery does: the
// one place the card layer calls up into can/.
#include "cardsvc/can/can_threads.h"
#include "cardsvc/can/spi.h"
// The baud table is the COM commands' as well, and cardctl builds it from ipc/.
#include "protocol/uart_baud.h"

#include <bitset>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

const WCHAR kComEnumKey[] = TEXT("SYSTEM\\CurrentControlSet\\Enum\\RARUZOVA_ENUM\\RARUZOVA_COM");

namespace {

// block_words is one byte, so a block never holds more than 255 words.
constexpr int kBlockBufferBytes = 1024;
constexpr int kMaxCards = 256;
// Bounds one release_card_list call, so that a damaged list cannot keep the caller in its loop for
// ever. It matches the number of cards a single discovery can list.
constexpr int kReleaseRounds = 256;
// Every SPI channel runs two threads and every CAN controller is polled by them: a card
// holds at most this many channel blocks and CAN controllers, whatever its chain says.
constexpr int kMaxCardBlocks = 64;
constexpr int kMaxCardCanDevices = 32;

bool stop_requested(const SERVICE_CTRL_OBJ* ctrl) {
    return ctrl->stop_requested.load() != 0;
}

// A card description beyond one of the limits: the console line and the record name it.
void report_card_limit(Card_OBJ* card, const char* call, int limit, const char* what) {
    printf("SERVICE_CTRL_OBJ/Get_Multiple_Card_info/more than %d %s\n", limit, what);
    char message[kLogMessageSize] = {};
    format_log_message(message, "more than %d %s", limit, what);
    write_log_record(call, message, &card->obj_header, "Get_Multiple_Card_info");
}

// Card memory is little-endian: the bytes 34 12 (hex) give 0x1234. There is no bounds check, so
// `o` plus the field's width must stay inside the block buffer.
uint32_t u16_at(const uint8_t* b, int o) {
    return static_cast<uint32_t>(b[o]) | static_cast<uint32_t>(b[o + 1]) << 8;
}
uint32_t u24_at(const uint8_t* b, int o) {
    return u16_at(b, o) | static_cast<uint32_t>(b[o + 2]) << 16;
}
// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not run
// into the sign bit of an int.
uint32_t u32_at(const uint8_t* b, int o) {
    return u24_at(b, o) | static_cast<uint32_t>(b[o + 3]) << 24;
}

// An exhausted pool gives -1, which fails this test. Callers can therefore store a number
// unchecked and test it only before using it as an index.
bool valid_number(int n) {
    return n >= 0 && n < kNumberTableSize;
}

// Takes the lowest free index and marks it used. The search starts at 1, so index 0 is not given
// out here, unlike in take_free_number, which starts at 0.
int take_card_index(SERVICE_CTRL_OBJ* ctrl) {
    for (int i = 1; i < kNumberTableSize; ++i) {
        if (ctrl->card_index_pool[i] == 0) {
            ctrl->card_index_pool[i] = 1;
            return i;
        }
    }
    return -1;
}

// Null stands for a bank type without a number table. Numbering and release both test for it, so
// such a bank neither takes numbers nor gives any back.
line_entry* line_table(SERVICE_CTRL_OBJ* ctrl, int bank_type) {
    switch (bank_type) {
    case DIO_BANK_DI:
        return ctrl->di_table;
    case DIO_BANK_DO:
        return ctrl->do_table;
    case DIO_BANK_DIO:
        return ctrl->dio_table;
    default:
        return nullptr;
    }
}

// Gives back the service-wide numbers of a channel: its lines, its channel number, and for
// an SPI channel the numbers of its CAN controllers.
void free_channel_numbers(SERVICE_CTRL_OBJ* ctrl, Chl_OBJ* channel) {
    if (channel->channel_type == CHANNEL_DIO) {
        dio_channel& dio = channel->dio.dio_channel;
        int banks = dio.bank_count < kDioMaxBanks ? dio.bank_count : kDioMaxBanks;
        for (int b = 0; b < banks; ++b) {
            const dio_bank_record& record = dio.bank_io_numbers[b];
            line_entry* table = line_table(ctrl, record.bank_type);
            if (!table)
                continue;
            const char* format = record.bank_type == DIO_BANK_DI   ? "Release DI#%d \n"
                                 : record.bank_type == DIO_BANK_DO ? "Release DO#%d \n"
                                                                   : "Release DIO#%d \n";
            for (int j = 0; j < record.io_count && j < kDioMaxLines; ++j) {
                int number = record.io_numbers[j];
                // A line that found no free entry still has its unusable number in the record, so
                // the number is checked again before it indexes the table.
                if (valid_number(number))
                    table[number] = {-1, -1, -1, -1};
                printf(format, number);
            }
        }
        free_number(ctrl->dio_channel_pool, channel->dio.dio_channel_no);
    } else if (SPI_OBJ* spi = as_spi(channel)) {
        // The threads use the channel's devices: they end before the devices go.
        int closed = CloseCANSendThd(spi);
        if (closed == 0)
            printf("Chl(SPI):%d CloseCANSendThd Success\n", channel->channel_number);
        else
            printf("Chl(SPI):%d CloseCANSendThd Fail:%d\n", channel->channel_number, closed);
        closed = CloseCANRecvThd(spi);
        if (closed == 0)
            printf("Chl(SPI):%d CloseCANRecvThd Success\n", channel->channel_number);
        else
            printf("Chl(SPI):%d CloseCANRecvThd Fail:%d\n", channel->channel_number, closed);
        for (int k = 0; k < kSpiDeviceSlots; ++k) {
            SPI_Device_OBJ* device = find_device(spi, k);
            if (device)
                release_device(device, spi);
            const spi_device_entry& entry = spi->device_table[k];
            // Release goes by the table entry, not by the device object: process_spi takes both
            // numbers before it looks at the chip name, so a CAN entry can own numbers without
            // having an object. Entries dropped at the card's limit have type -1 and are skipped
            // here.
            if (entry.device_type != DEVICE_TYPE_CAN)
                continue;
            free_number(ctrl->spi_device_pool, entry.spi_device_no);
            free_number(ctrl->can_index_pool, entry.can_index);
        }
        free_number(ctrl->spi_channel_pool, spi->spi_channel_no);
    }
}

// Gives back the use the caller holds (if any), waits for every other user, and frees
// the channel.
void close_and_destroy_channel(SERVICE_CTRL_OBJ* ctrl, Card_OBJ* card, Chl_OBJ* channel,
                               bool holding_use) {
    // The numbers go first because for an SPI channel this also closes the two CAN threads, which
    // are themselves users of the channel. `holding_use` has to be true exactly when the channel
    // came from a lookup that took a use; the wait below would otherwise count the caller among
    // the users it waits for.
    free_channel_numbers(ctrl, channel);
    if (holding_use)
        release_channel(channel, card);
    obj_close_wait(&channel->node_lock, &channel->use_state, &channel->use_count, nullptr);
    unlink_channel(card, channel);
}

// Releases every channel of a card: first those the lookups reach, by number, then any the
// bounded walks cannot reach (a chain with more blocks than the DIB announces, or two
// channels with one number), so that none is left behind.
void release_card_channels(SERVICE_CTRL_OBJ* ctrl, Card_OBJ* card) {
    for (int j = 0; j < card->channel_count; ++j) {
        Chl_OBJ* channel = find_channel(card, j);
        if (channel)
            close_and_destroy_channel(ctrl, card, channel, true);
    }
    // The head is read afresh each round because the round before unlinked it. No use was taken on
    // it, hence the false, and the fixed number of rounds ends the loop even if the list should
    // not empty.
    for (int i = 0; i < 65536; ++i) {
        EnterCriticalSection(&card->channel_lock);
        Chl_OBJ* channel = card->channel_head;
        LeaveCriticalSection(&card->channel_lock);
        if (!channel)
            break;
        close_and_destroy_channel(ctrl, card, channel, false);
    }
}

// What one card's walk carries from block to block. `position` is the card's place in the driver's
// count, from 0, and selects its group in the port table; `card_index` comes from the pool, from
// 1, and addresses the card. `uart_counter` points to a counter shared by all cards of the
// discovery, so UART numbers run on from card to card, while `can_devices` starts at 0 for each
// card.
struct walk_state {
    SERVICE_CTRL_OBJ* ctrl;
    DRIVER_OBJ* drv;
    Card_OBJ* card;
    int card_index;
    int position;
    const port_table* ports;
    int* uart_counter;
    int can_devices; // CAN controller descriptors of the card so far
};

// Takes the fields that have the same place in every block type. Bytes 3 to 5, the block's length
// and its link, belong to walk_chain and are not kept in the channel.
void fill_common(Chl_OBJ* channel, const uint8_t* b, int card_index) {
    channel->channel_number = b[0];
    channel->channel_type = b[1];
    channel->variant = b[2];
    channel->card_index = card_index;
    channel->register_base = u32_at(b, 8);
    channel->cib_word12 = u32_at(b, 12);
}

void process_uart(walk_state& w, Chl_OBJ* channel, const uint8_t* b) {
    uart_channel& u = channel->uart;
    u.io_base = u24_at(b, 8);
    u.uart_byte11 = b[11];
    u.uart_word12 = u32_at(b, 12);
    u.uart_word16 = u32_at(b, 16);
    u.uart_value20 = static_cast<uint16_t>(u16_at(b, 20));
    u.uart_value22 = static_cast<uint16_t>(u16_at(b, 22));
    u.uart_clock_hz = static_cast<uint32_t>(clock_from_field(u24_at(b, 24), b[27]));
    for (int n = 0; n < 8; ++n)
        u.uart_option_bits[n] = (b[28] >> n) & 1;
    for (int n = 0; n < 4; ++n)
        u.uart_option_bits[8 + n] = (b[29] >> n) & 1;
    u.uart_no = (*w.uart_counter)++;
    // The registry scan sorted the ports into groups, and the card's position selects one. Inside
    // it the port whose location equals the channel number supplies the COM number; if two match,
    // the later one wins. Without a match com_number stays as the object was created, and the
    // range check below decides whether com_table gets an entry.
    if (w.position < w.ports->group_count) {
        const port_group& g = w.ports->groups[w.position];
        for (int pos = 0; pos < g.port_count; ++pos)
            if (g.location[pos] == channel->channel_number)
                u.com_number = g.com_number[pos];
    }
    if (valid_number(u.com_number))
        w.ctrl->com_table[u.com_number] = {w.card_index, channel->channel_number};
    // The result is not used: a port whose registers cannot be read is still listed, with its
    // settings incomplete.
    read_uart_settings(channel, w.card_index, w.drv);
}

void process_dio(walk_state& w, Chl_OBJ* channel, const uint8_t* b) {
    dio_channel& dio = channel->dio.dio_channel;
    dio.register_base = channel->register_base;
    dio.variant = channel->variant;
    // The bank records hold 32 banks of 32 lines; banks and lines beyond get no numbers.
    dio.bank_count = b[16] < kDioMaxBanks ? b[16] : kDioMaxBanks;
    dio.bank_wide_direction = b[17] & 1;
    dio.flash_supported = (b[17] >> 1) & 1;
    for (int bank = 0; bank < dio.bank_count; ++bank) {
        // Bank descriptors are four bytes each from byte 20, so bank 2 is at byte 28. Byte 0 is
        // the width; byte 1 holds the type in bits 0-1 and two flags in bits 2 and 3, which are
        // unpacked into separate bytes for dio_set_bank_width.
        const uint8_t* d = b + 20 + 4 * bank;
        int bank_type = d[1] & 3;
        const uint8_t descriptor[4] = {d[0], static_cast<uint8_t>(bank_type),
                                       static_cast<uint8_t>((d[1] >> 2) & 1),
                                       static_cast<uint8_t>((d[1] >> 3) & 1)};
        dio_set_bank_width(&dio, bank, descriptor);
        // The width is read as a signed byte: 0xF0 is -16 and gives no lines, while 40 is cut to
        // the 32 lines a record holds.
        int width = static_cast<int8_t>(d[0]);
        int lines = width < 0 ? 0 : width > kDioMaxLines ? kDioMaxLines : width;
        int numbers[kDioMaxLines] = {};
        line_entry* table = line_table(w.ctrl, bank_type);
        for (int j = 0; j < lines; ++j) {
            if (!table)
                continue;
            // The entry is filled before the next search, so the next line is given a different
            // one. An unusable number is recorded all the same, and release skips it by the same
            // range check.
            int number = find_free_entry(table);
            if (valid_number(number))
                table[number] = {w.card_index, channel->channel_number, bank, j};
            numbers[j] = number;
        }
        dio_set_bank_record(&dio, bank, lines, bank_type, numbers);
    }
    // This number is unique across the service and goes back to its pool on release; dio_seq below
    // only counts the DIO channels of this card, from 0.
    channel->dio.dio_channel_no = take_free_number(w.ctrl->dio_channel_pool);
    channel->dio.dio_seq = w.card->dio_seq++;
    dio_channel_init(&dio, w.card_index, w.drv);
}

// The name fills its eight bytes with no room for a terminator, so it is compared as memory. Mixed
// case does not match. Both spellings get a device object, but spi_channel_init sets up only the
// chips named in upper case.
bool is_mcp25625(const char* name) {
    return std::memcmp(name, "MCP25625", 8) == 0 || std::memcmp(name, "mcp25625", 8) == 0;
}

// The order matters: the device objects are appended first because spi_channel_init walks them,
// and the threads start last, once the controller and chips have been set up. A failure to start a
// thread is logged and the channel is kept.
void process_spi(walk_state& w, SPI_OBJ* spi, const uint8_t* b) {
    Chl_OBJ* channel = &spi->chl;
    spi->spi_clock_hz = clock_from_field(u24_at(b, 16), b[19]);
    // The device table has 16 slots; further descriptors are not read.
    int descriptors = b[20] < kSpiDeviceSlots ? b[20] : kSpiDeviceSlots;
    for (int k = 0; k < descriptors; ++k) {
        const uint8_t* d = b + 24 + 12 * k;
        spi_device_entry& slot = spi->device_table[k];
        slot.device_type = d[0];
        slot.dev_param_lo = d[1] & 0x0F;
        slot.dev_param_hi = d[1] >> 4;
        std::memcpy(slot.device_name, d + 4, 8);
        if (slot.device_type != DEVICE_TYPE_CAN)
            continue;
        // The count goes up even for dropped devices, so the limit is reported once. At the 33rd
        // device the old count is 32, which reports, and the new count of 33 drops the device; the
        // 34th compares 33 with 32 and is dropped silently.
        if (w.can_devices++ == kMaxCardCanDevices)
            report_card_limit(w.card, "SPI_OBJ/device_table", kMaxCardCanDevices,
                              "CAN devices, the rest is not used");
        if (w.can_devices > kMaxCardCanDevices) {
            slot.device_type = -1; // an empty slot: no numbers, no object
            continue;
        }
        // Numbers are taken before the name is checked, so a CAN device with another chip name
        // also has its place in can_table, without an object behind it.
        slot.can_index = take_free_number(w.ctrl->can_index_pool);
        slot.spi_device_no = take_free_number(w.ctrl->spi_device_pool);
        set_table_entry(w.ctrl->can_table, slot.can_index,
                        can_entry{w.card_index, channel->channel_number, k});
        if (!is_mcp25625(slot.device_name))
            continue;
        Device_CAN_OBJ* can = create_can_device_obj();
        if (!can)
            continue;
        can->dev.spi_device_no = slot.spi_device_no;
        can->dev.spi_seq = w.card->spi_seq++;
        // The slot is the index into device_table, so the object and its table entry can be found
        // from one another.
        can->dev.device_slot = k;
        can->can_index = slot.can_index;
        can->can_seq = w.card->can_seq++;
        can->dev_param_lo = slot.dev_param_lo;
        can->dev_param_hi = slot.dev_param_hi;
        std::memcpy(can->device_name, slot.device_name, 8);
        append_device(spi, &can->dev);
    }
    spi->spi_channel_no = take_free_number(w.ctrl->spi_channel_pool);
    // Device objects and the channel draw on the same card counter. On a card's first SPI channel
    // with two device objects, the devices get 0 and 1 and the channel gets 2.
    spi->spi_seq = w.card->spi_seq++;
    spi_channel_init(spi, w.card_index, w.drv, &w.ctrl->stop_requested);
    // Stopped during the set-up: the card is taken down at the walk's next step, and
    // threads started now would only be stopped again.
    if (stop_requested(w.ctrl))
        return;
    int started = CreateCANRecvThd(spi);
    if (started != 0) {
        char message[kLogMessageSize] = {};
        format_log_message(message, "Create fail:%d", started);
        write_log_record("SPI_OBJ/CreateCANRecvThd", message, &channel->obj_header,
                         "Get_Multiple_Card_info");
    }
    started = CreateCANSendThd(spi);
    if (started != 0) {
        char message[kLogMessageSize] = {};
        format_log_message(message, "Create fail:%d", started);
        write_log_record("SPI_OBJ/CreateCANSendThd", message, &channel->obj_header,
                         "Get_Multiple_Card_info");
    }
}

void process_cib(walk_state& w, const uint8_t* b) {
    int type = b[1];
    // A block of a higher type, or one whose object cannot be made, is passed over without ending
    // the walk: the link to the next block is read from the buffer, not from the channel.
    if (type > CHANNEL_SPI)
        return;
    Chl_OBJ* channel = create_channel_obj(type);
    if (!channel)
        return;
    // This has to come before the switch, since process_dio copies register_base and variant from
    // the channel and process_uart matches ports by its number.
    fill_common(channel, b, w.card_index);
    switch (type) {
    case CHANNEL_CONFIG:
        channel->config.config_byte16 = b[16];
        break;
    case CHANNEL_UART:
        channel->cib_byte6 = b[6];
        channel->cib_byte7 = b[7];
        process_uart(w, channel, b);
        break;
    case CHANNEL_DIO:
        channel->cib_byte6 = b[6];
        channel->cib_byte7 = b[7];
        process_dio(w, channel, b);
        break;
    case CHANNEL_SPI:
        channel->cib_byte6 = b[6];
        channel->cib_byte7 = b[7];
        process_spi(w, as_spi(channel), b);
        break;
    }
    // Linked once its fields are filled. An SPI channel's threads are already running by now, so
    // they cannot rely on the card's list to reach their channel.
    append_channel(w.card, channel);
}

// `complete` also covers a chain cut off at a loop or at the block limit, and the card is listed
// with what was read. `read_failed` drops this card and discovery goes on to the next; `stopped`
// ends the whole discovery.
enum class walk_result { complete, read_failed, stopped };

// Walks the card's block chain, giving up at a stop of the service. A chain that leads
// back to a block already read ends there, so a looping chain can neither hang discovery
// nor list its channels twice; a chain longer than a card can hold ends at the limit.
walk_result walk_chain(walk_state& w) {
    // One bit for each offset a 16-bit link can name. That is 8 KB, kept on the heap rather than
    // on the stack.
    auto visited = std::make_unique<std::bitset<65536>>();
    uint8_t block[kBlockBufferBytes];
    uint32_t offset = 0;
    bool first = true;
    for (int blocks = 0;; ++blocks) {
        // Block 0 is the card's own description and does not count against the limit: channel
        // blocks are read while `blocks` is 1 to 64, and the walk ends at 65.
        if (blocks > kMaxCardBlocks) {
            report_card_limit(w.card, "read dib & cib", kMaxCardBlocks,
                              "channel blocks, the rest is not read");
            return walk_result::complete;
        }
        // A block may be shorter than the fields read from it. Clearing the buffer makes the
        // absent bytes 0 instead of what the previous block left there, and a block too short to
        // hold a link ends the chain.
        std::memset(block, 0, sizeof block);
        if (stop_requested(w.ctrl))
            return walk_result::stopped;
        int result = PCIEIO_MemoryRead(w.drv, w.card_index, offset, 4, block);
        if (result != 0) {
            printf("SERVICE_CTRL_OBJ/Get_Multiple_Card_info/read dib & cib header fail:%d\n",
                   result);
            return walk_result::read_failed;
        }
        // The length counts 32-bit words and includes the header just read. A length of 7 reads
        // words 1 to 6, bytes 4 to 27; 0 or 1 reads nothing more. The largest, 255, ends at byte
        // 1020, inside the buffer.
        int words = block[3];
        for (int k = 1; k < words; ++k) {
            if (stop_requested(w.ctrl))
                return walk_result::stopped;
            result = PCIEIO_MemoryRead(w.drv, w.card_index, offset + 4 * k, 4, block + 4 * k);
            if (result != 0) {
                printf("SERVICE_CTRL_OBJ/Get_Multiple_Card_info/read dib & cib fail:%d\n", result);
                return walk_result::read_failed;
            }
        }
        // The first block describes the card and makes no channel. Its channel count is used on
        // release as the range of channel numbers to look up, not as a bound on this walk.
        if (first) {
            w.card->dib_id0 = block[0];
            w.card->dib_id1 = block[1];
            w.card->channel_count = block[2];
            std::memcpy(w.card->dib_info, block + 8, 16);
            first = false;
        } else {
            process_cib(w, block);
        }
        // Marked before the link is tested, so a block that links to itself is caught as well. A
        // link of 0 means the end, which is why no link can lead back to the first block.
        visited->set(offset & 0xFFFF);
        uint32_t next = u16_at(block, 4);
        if (next == 0)
            return walk_result::complete;
        if (visited->test(next)) {
            printf("SERVICE_CTRL_OBJ/Get_Multiple_Card_info/block chain loops at :%d\n",
                   static_cast<int>(next));
            return walk_result::complete;
        }
        offset = next;
    }
}

// Characters other than digits are skipped, not taken as the end: "12)" gives 12, but "3 (7)"
// gives 37. Text without a digit gives 0.
int parse_digits(const WCHAR* text) {
    int value = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9')
            continue;
        int digit = *text - '0';
        // A name with more digits than an int holds is no COM port; it saturates.
        value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
    }
    return value;
}

// The length is set whether or not the prefix matches. Callers join two tests with ||, which stops
// at the first match, so the length they go on to use is that of the prefix that matched.
bool starts_with(const WCHAR* text, const WCHAR* prefix, size_t* prefix_len) {
    size_t n = wcslen(prefix);
    *prefix_len = n;
    return wcsncmp(text, prefix, n) == 0;
}

// A REG_SZ value of at most 1024 bytes, always terminated.
LSTATUS read_text(HKEY key, const WCHAR* name, WCHAR (&text)[513]) {
    // The size passed is one character less than the buffer, and the registry does not promise a
    // terminator: the last character stays 0 from the clearing. A longer value makes the query
    // fail, which the scan treats as an unreadable port.
    DWORD size = 1024;
    DWORD type = 0;
    std::memset(text, 0, sizeof text);
    return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
}

void print_wide(const char* format, const WCHAR* text) {
    char line[1200];
    sprintf_s(line, format, text);
    printf("%s", line);
}

} // namespace

// Mantissa times ten to the exponent: 20 and 6 give 20000000. A result beyond int32 becomes 0, as
// 3 and 9 would (3000000000). The test inside the loop also keeps the 64-bit product from
// overflowing at large exponents; the last one covers an exponent of 0.
int32_t clock_from_field(uint32_t mantissa, uint8_t exponent) {
    uint64_t value = mantissa;
    for (int i = 0; i < exponent; ++i) {
        value *= 10;
        if (value > INT32_MAX)
            return 0;
    }
    return value > INT32_MAX ? 0 : static_cast<int32_t>(value);
}

// Gives the lowest free number, so a released one is soon used again, or -1 when all are taken. It
// takes no lock itself; the calls made here run under discovery_lock.
int take_free_number(int* pool) {
    for (int i = 0; i < kNumberTableSize; ++i) {
        if (pool[i] == 0) {
            pool[i] = 1;
            return i;
        }
    }
    return -1;
}

int free_number(int* pool, int number) {
    if (!valid_number(number))
        return PARAMETER_ERROR;
    pool[number] = 0;
    return 0;
}

// Sorts the enumerated ports into groups, one for each run of neighbouring key names that agree in
// all but their last eight characters. The names ab_00000001, ab_00000002 and cd_00000001 give
// group 0 with positions 0 and 1, then group 1 with position 0. A failure ends the scan with its
// code, but the entries read so far stay in the table.
int scan_com_registry(port_table* table) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kComEnumKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return COM_REGISTRY_MISSING;
    WCHAR prefix[129] = {};
    int group = -1;
    int position = 0;
    int result = 0;
    for (DWORD index = 0;; ++index) {
        WCHAR name[129] = {};
        DWORD name_len = 129;
        if (RegEnumKeyExW(key, index, name, &name_len, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        size_t len = wcslen(name);
        size_t stem = len > 8 ? len - 8 : 0;
        // The prefix starts out empty, so a name of eight characters or fewer would match it
        // before any group exists; the test on `group` makes the first name open group 0.
        bool same = group >= 0 && wcslen(prefix) == stem && wcsncmp(name, prefix, stem) == 0;
        if (!same) {
            ++group;
            position = 0;
            wcsncpy_s(prefix, name, stem);
            if (group < kPortGroups) {
                table->groups[group].group_number = group;
                table->group_count = group + 1;
            }
        }
        // Ports beyond the table's 256 groups of 256 positions are not read.
        if (group >= kPortGroups || position >= kPortsPerGroup)
            continue;
        port_group& g = table->groups[group];
        int pos = position++;
        g.port_count = position;
        HKEY sub = nullptr;
        LSTATUS opened = RegOpenKeyExW(key, name, 0, KEY_READ, &sub);
        if (opened != ERROR_SUCCESS) {
            printf("LocationInformation get fail:%d\n", static_cast<int>(opened));
            result = COM_REGISTRY_VALUE_FAIL;
            break;
        }
        WCHAR text[513];
        LSTATUS got = read_text(sub, TEXT("FriendlyName"), text);
        if (got != ERROR_SUCCESS) {
            printf("FriendlyName get fail:%d\n", static_cast<int>(got));
            RegCloseKey(sub);
            result = COM_REGISTRY_VALUE_FAIL;
            break;
        }
        size_t skip = 0;
        if (starts_with(text, TEXT("KARVO COM Port (COM"), &skip) ||
            starts_with(text, TEXT("KARVO I/O COM Port (COM"), &skip))
            g.com_number[pos] = parse_digits(text + skip);
        else
            print_wide("FriendlyName Incorrect :%S\n", text);
        got = read_text(sub, TEXT("LocationInformation"), text);
        if (got != ERROR_SUCCESS) {
            printf("LocationInformation get fail:%d\n", static_cast<int>(got));
            RegCloseKey(sub);
            result = COM_REGISTRY_VALUE_FAIL;
            break;
        }
        if (starts_with(text, TEXT("KARVO I/O COM Port "), &skip) ||
            starts_with(text, TEXT("KARVO COM Port "), &skip))
            g.location[pos] = parse_digits(text + skip);
        else
            print_wide("LocationInformation Incorrect :%S\n", text);
        RegCloseKey(sub);
    }
    RegCloseKey(key);
    return result;
}

// Reads the port's present configuration without changing it: the line control register is altered
// only to reach the divisor, then put back. Each request reads four bytes, of which the first is
// used.
int read_uart_settings(Chl_OBJ* channel, int card_index, DRIVER_OBJ* drv) {
    if (card_index > 255)
        return PARAMETER_ERROR;
    if (!channel)
        return CHANNEL_NOT_FOUND;
    uart_channel& u = channel->uart;
    uart_settings& s = u.settings;
    uint8_t reply[kIoDataBytes] = {};
    int result = PCIEIO_IORead(drv, card_index, u.io_base + 14, 4, reply);
    if (result != 0)
        return result;
    uint8_t iface = reply[0];
    // The lowest set bit decides, so a value of 6 gives mode 1. With none of the three set,
    // interface_mode keeps its earlier value.
    if (iface & 1)
        s.interface_mode = 0;
    else if (iface & 2)
        s.interface_mode = 1;
    else if (iface & 4)
        s.interface_mode = 2;
    for (int n = 0; n < 5; ++n)
        s.mode_bits[n] = (iface >> (3 + n)) & 1;

    result = PCIEIO_IORead(drv, card_index, u.io_base + 3, 4, reply);
    if (result != 0)
        return result;
    uint8_t lcr = reply[0];
    s.word_length_code = lcr & 3;
    s.stop_bits_flag = (lcr >> 2) & 1;
    // Indexed by the parity bits of a 16550 line control register: enable, even, stick. Without
    // enable the code is 0; otherwise 1 is odd, 2 even, 3 mark and 4 space. A register of 0x1B
    // means 8 data bits, one stop bit and index 3, so even parity.
    static const int kParity[8] = {0, 1, 0, 2, 0, 3, 0, 4};
    s.parity_code = kParity[(lcr >> 3) & 7];

    // Only the line control register is written (the modem control register beside it
    // keeps DTR and RTS), and the divisor latch is closed again whatever the reads gave.
    const uint8_t latch = static_cast<uint8_t>(lcr | 0x80);
    // With bit 7 set, offsets 0 and 1 show the divisor instead of the receive data and interrupt
    // enable registers. Until it is cleared, the port cannot be used for data.
    result = PCIEIO_IOWrite(drv, card_index, u.io_base + 3, 1, &latch);
    if (result != 0)
        return result;
    result = PCIEIO_IORead(drv, card_index, u.io_base + 0, 4, reply);
    if (result == 0) {
        s.divisor_low = reply[0];
        result = PCIEIO_IORead(drv, card_index, u.io_base + 1, 4, reply);
    }
    if (result == 0) {
        s.divisor_high = reply[0];
        s.uart_baud_code =
            uart_baud_to_code(uart_divisor_to_baud(s.divisor_high * 256 + s.divisor_low));
    }
    int restored = PCIEIO_IOWrite(drv, card_index, u.io_base + 3, 1, &lcr);
    // A failed divisor read is reported ahead of a failed restore, as it came first.
    if (result != 0)
        return result;
    if (restored != 0)
        return restored;
    s.reserved_a = 0;
    s.reserved_b = 0;
    return 0;
}

namespace {

// For a card that was not listed: it has no event thread and no users from the list, so neither is
// waited for. The index is passed in because card->card_index is set only on listing.
void discard_card(SERVICE_CTRL_OBJ* ctrl, Card_OBJ* card, int card_index) {
    release_card_channels(ctrl, card);
    destroy_card_obj(card);
    ctrl->card_index_pool[card_index] = 0;
}

int discover_cards(SERVICE_CTRL_OBJ* ctrl) {
    if (stop_requested(ctrl))
        return 0;
    DRIVER_OBJ* drv = ctrl->driver_obj;
    int n = PCIEIO_GetCardCount(drv);
    std::unique_ptr<port_table> ports(new (std::nothrow) port_table{});
    if (!ports)
        return 0;
    int r = scan_com_registry(ports.get());
    // The scan's code is returned only when there is no card. With cards present, discovery goes
    // on with the ports that were read, and a UART without an entry gets no COM number.
    if (n < 1)
        return r;
    if (n > kMaxCards)
        n = kMaxCards;
    int uart_counter = 1;
    for (int p = 0; p < n; ++p) {
        int card_index = take_card_index(ctrl);
        // With every card index in use there is nothing more a card could be addressed by.
        if (card_index < 0)
            break;
        Card_OBJ* card = create_card_obj();
        if (!card) {
            ctrl->card_index_pool[card_index] = 0;
            continue;
        }
        card->dio_seq = 0;
        card->spi_seq = 0;
        card->can_seq = 0;
        walk_state w{ctrl, drv, card, card_index, p, ports.get(), &uart_counter, 0};
        walk_result walked = walk_chain(w);
        if (walked == walk_result::read_failed) {
            discard_card(ctrl, card, card_index);
            continue;
        }
        // Listed and given its event thread in one step under the list lock, which the
        // release of all cards holds, and only while no stop has been asked for: a card
        // is either released with the others or never listed.
        EnterCriticalSection(&ctrl->card_list_lock);
        if (walked == walk_result::stopped || stop_requested(ctrl)) {
            LeaveCriticalSection(&ctrl->card_list_lock);
            discard_card(ctrl, card, card_index);
            // Cards listed earlier in this run stay listed; the release that follows the stop
            // takes them down.
            return 0;
        }
        card->card_index = card_index;
        append_card(card);
        PCIEIO_InitCardEvent(drv, card_index);
        int started = CreateIRQThd(card);
        LeaveCriticalSection(&ctrl->card_list_lock);
        // A card without its event thread stays listed, but discovery ends here with the code and
        // the cards after it are not looked at.
        if (started == THREAD_ALREADY_RUNNING || started == THREAD_CREATE_FAILED) {
            char message[kLogMessageSize] = {};
            format_log_message(message, "Create fail:%d", started);
            write_log_record("Card_OBJ/CreateIRQThd", message, &card->obj_header,
                             "Get_Multiple_Card_info");
            return started;
        }
    }
    return 0;
}

} // namespace

// Adds the cards it finds to the list and does not clear it first, so repeating a discovery takes
// a release before it, as in rescan_card_list.
int Get_Multiple_Card_info() {
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    if (!ctrl || !ctrl->driver_obj) {
        printf("Get_Multiple_Card_info , driver handel is null\n");
        return DRIVER_NOT_READY;
    }
    EnterCriticalSection(&ctrl->discovery_lock);
    int result = discover_cards(ctrl);
    LeaveCriticalSection(&ctrl->discovery_lock);
    return result;
}

int rescan_card_list() {
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    if (!ctrl)
        return CARD_NOT_FOUND;
    // Held across both steps, so that no other discovery comes between the release and the new
    // walk. Get_Multiple_Card_info enters the same lock again, which a critical section allows its
    // owning thread. Success is judged by the number of cards listed, not by the discovery's code.
    EnterCriticalSection(&ctrl->discovery_lock);
    release_card_list();
    Get_Multiple_Card_info();
    int listed = ctrl->card_count;
    LeaveCriticalSection(&ctrl->discovery_lock);
    return listed > 0 ? 0 : CARD_NOT_FOUND;
}

void stop_card_discovery() {
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    if (!ctrl)
        return;
    // Set before waiting for the lock; the other way round, the wait would last until a running
    // discovery had finished all its cards. While the flag stays set, a later discovery ends
    // before it reads a card.
    ctrl->stop_requested.store(1);
    // A discovery under way notices the stop at its next read and takes down what it
    // started; it is over once the lock is free.
    EnterCriticalSection(&ctrl->discovery_lock);
    release_card_list();
    LeaveCriticalSection(&ctrl->discovery_lock);
}

int release_card_list() {
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    if (!ctrl)
        return CARD_NOT_FOUND;
    EnterCriticalSection(&ctrl->card_list_lock);
    if (!ctrl->card_head) {
        LeaveCriticalSection(&ctrl->card_list_lock);
        return CARD_NOT_FOUND;
    }
    for (int round = 0; round < kReleaseRounds && ctrl->card_head; ++round) {
        Card_OBJ* card = ctrl->card_head;
        // The channels go while the card is still whole, since releasing them uses its list and
        // lock. The card then leaves the list before its users are waited for, so no new user can
        // find it there.
        release_card_channels(ctrl, card);
        CloseIRQThd(card);
        ctrl->card_head = card->next;
        if (card->next) {
            EnterCriticalSection(&card->next->node_lock);
            card->next->prev = nullptr;
            LeaveCriticalSection(&card->next->node_lock);
        }
        card->next = nullptr;
        obj_close_wait(&card->node_lock, &card->use_state, &card->use_count, &ctrl->card_list_lock);
        // Read before the card is destroyed, and given back only afterwards, so the index is not
        // free while the old object still exists.
        int index = card->card_index;
        destroy_card_obj(card);
        free_number(ctrl->card_index_pool, index);
        --ctrl->card_count;
    }
    LeaveCriticalSection(&ctrl->card_list_lock);
    return 0;
}
