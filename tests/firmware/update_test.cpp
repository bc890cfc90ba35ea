// The firmware update command against cardsim's flash: the progress packets in order with
// their seq values, what ends up in the flash, and every way the update refuses or fails.
#include "cardsvc/can/firmware.h"
#include "cardsvc/card/flash.h"
#include "../dio/service_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <vector>

namespace {

using svctest::log_text;
using svctest::Packet;

// Starts with ", " so that it can follow the configuration channel's object in the channels array;
// card_json cuts those two characters off when this is the only channel.
const char kWithDio[] = R"(, {"type": "dio", "number": 1, "register_base": "0x2000",)"
                        R"( "banks": [{"type": "dio", "width": 8}]})";

// config_extra is spliced in just before the configuration object's closing brace, so it must be
// empty or start with a comma, as in `, "variant": 1`. It has no effect when with_config is false.
std::string card_json(const std::string& config_extra, bool with_config = true) {
    std::string channels = with_config
                               ? R"({"type": "config", "number": 0, "register_base": "0x1000")" +
                                     config_extra + "}" + kWithDio
                               : std::string(kWithDio).substr(2);
    // The 11 characters replaced are exactly `"number": 1`; a change to the spacing in kWithDio
    // would break the search.
    if (!with_config) // the DIO channel takes number 0
        channels.replace(channels.find("\"number\": 1"), 11, "\"number\": 0");
    return R"({"dib": {"id0": "0x4B", "id1": "0x01", "info": "T"}, "channels": [)" + channels +
           "]}";
}

// Lays out the request: card index at byte 0, image size at 4, path length at 8, all
// little-endian, then the path from byte 12 without a terminator. The length is separate from the
// path so that a test can send one that does not match it.
std::vector<uint8_t> update_request(uint32_t card, int32_t size, const std::string& path,
                                    int32_t length) {
    std::vector<uint8_t> b(12 + path.size(), 0);
    put_u32_le(b.data(), card);
    put_u32_le(b.data() + 4, static_cast<uint32_t>(size));
    put_u32_le(b.data() + 8, static_cast<uint32_t>(length));
    std::copy(path.begin(), path.end(), b.begin() + 12);
    return b;
}

std::vector<uint8_t> request_for(const std::string& path, int32_t size, uint32_t card = 1) {
    return update_request(card, size, path, static_cast<int32_t>(path.size()));
}

// What a packet says: progress value, seq, result and error code.
struct Progress {
    // 0 for the opening packet, 1 to 10 for the tenths, 11 for the final packet; update() puts -1
    // here when a packet has no payload.
    int value;
    int seq;
    int result;
    int error;
    // Lets a test compare whole vectors, so a missing, extra or misplaced packet fails as surely
    // as a wrong field.
    bool operator==(const Progress&) const = default;
};

// GoogleTest prints mismatches through this. std::hex stays set on the stream, hence the std::dec
// after the error code.
std::ostream& operator<<(std::ostream& o, const Progress& p) {
    return o << "{" << p.value << ", seq " << p.seq << ", " << p.result << ", 0x" << std::hex
             << p.error << std::dec << "}";
}

class FirmwareUpdate : public svctest::ServiceOnCardsim {
  protected:
    // An image file of 128 header bytes and `size` image bytes, as C:\<name>.
    std::string image_file(const std::string& name, size_t header, size_t size) {
        // Each call replaces the image kept for comparison with the flash, so only the last file's
        // bytes can be checked.
        image.resize(size);
        // Each 256-byte page runs through all byte values and starts one higher than the page
        // before (byte 256 gives 1792 + 1 = 1793, that is 0x01). The 256 pages of a 64 KiB image
        // therefore all differ, and a swapped or repeated page shows up.
        for (size_t i = 0; i < size; ++i)
            image[i] = static_cast<uint8_t>((i * 7 + i / 256) & 0xFF);
        // Binary mode keeps Windows from expanding 0x0A bytes. The stream is closed when the
        // function returns, so the file is complete before an update reads it.
        std::ofstream f(testsupport::host_path("C:\\" + name), std::ios::binary);
        std::string head(header, 'H');
        f.write(head.data(), static_cast<std::streamsize>(head.size()));
        f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(size));
        return "C:\\" + name;
    }
    std::vector<Progress> update(const std::vector<uint8_t>& payload, uint8_t seq = 0x5A) {
        std::vector<Progress> out;
        for (const Packet& p : call(card_firmware_update, IPC_TYPE_INFORMATION,
                                    IPC_CMD_CARD_FIRMWARE_UPDATE, payload, seq)) {
            EXPECT_EQ(p.header.type, IPC_TYPE_INFORMATION);
            EXPECT_EQ(p.header.cmd, IPC_CMD_CARD_FIRMWARE_UPDATE);
            EXPECT_EQ(p.payload.size(), 1u);
            // The -1 avoids reading an empty payload and can't match an expected packet.
            out.push_back({p.payload.empty() ? -1 : p.payload[0], p.header.seq, p.header.result,
                           p.header.error_code});
        }
        return out;
    }
    // Reads card 1 through the simulator's control connection rather than through the service, so
    // the check doesn't depend on the code under test.
    std::vector<uint8_t> flash(uint8_t area, uint32_t address, uint32_t length) {
        std::vector<uint8_t> bytes;
        EXPECT_EQ(ctl_->flash_read(1, area, address, length, &bytes), "");
        return bytes;
    }
    // A running total that also includes earlier writes, so tests take it just before an update
    // and compare afterwards.
    uint64_t memory_writes() { return ctl_->counters().requests[sim::req_memory_write]; }
    std::vector<uint8_t> image;
};

TEST_F(FirmwareUpdate, A64KiBImageIsProgrammedWithTenProgressSteps) {
    // A fatal failure inside boot_with only leaves that function; the macro makes it end the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json("")));
    std::string path = image_file("fw.bin", 128, 65536);
    // The seq of the tenths counts on from the request's and wraps.
    std::vector<Progress> expected{{0, 0xFA, 1, 0}};
    // The first tenth repeats the request's seq: k = 0 gives 0xFA, k = 5 gives 0xFF, k = 6 wraps
    // to 0x00 and k = 9 gives 0x03. The final packet goes back to 0xFA.
    for (int k = 0; k < 10; ++k)
        expected.push_back({k + 1, (0xFA + k) & 0xFF, 1, 0});
    expected.push_back({11, 0xFA, 1, 0});
    EXPECT_EQ(update(request_for(path, 65536), 0xFA), expected);
    EXPECT_EQ(flash(FLASH_AREA_IMAGE, 0, 65536), image);
    // The bytes just past the image still read as erased flash, so nothing was programmed beyond
    // its end.
    EXPECT_EQ(flash(FLASH_AREA_IMAGE, 65536, 16), std::vector<uint8_t>(16, 0xFF));
    EXPECT_NE(console.find("IPC_API_OBJ/card_firmware_update/card_index = 1 , firmware_size = "
                           "0x10000 , rom_path_length = 9\n"),
              std::string::npos);
    EXPECT_NE(console.find("ROM File path(9) :C:\\fw.bin\n"), std::string::npos);
    EXPECT_NE(console.find("IPC_API_OBJ/static Card_Firmware_update/API[0] finish "
                           "percentage:100% \n"),
              std::string::npos);
    EXPECT_NE(console.find("IPC_API_OBJ/card_firmware_update/API[0] Finish\n"), std::string::npos);
}

TEST_F(FirmwareUpdate, SizeZeroProgramsNothing) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json("")));
    std::string path = image_file("fw.bin", 128, 512);
    uint64_t writes = memory_writes();
    EXPECT_EQ(update(request_for(path, 0)),
              (std::vector<Progress>{{0, 0x5A, 1, 0}, {11, 0x5A, 1, 0}}));
    EXPECT_EQ(memory_writes(), writes);
}

// 300 bytes are one full page of 256 and a rest of 44: the page is programmed, the rest stays
// 0xFF. The -215 in the console and the log is the packet's 0x29 seen as a signed byte-sized
// remainder: 256 - 215 = 41 = 0x29.
TEST_F(FirmwareUpdate, ASizeOffThePageProgramsToTheEndOfTheFileAndFails) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json("")));
    std::string path = image_file("fw.bin", 128, 300);
    EXPECT_EQ(update(request_for(path, 300)),
              (std::vector<Progress>{{0, 0x5A, 1, 0}, {11, 0x5A, 0, 0x29}}));
    EXPECT_EQ(flash(FLASH_AREA_IMAGE, 0, 256),
              std::vector<uint8_t>(image.begin(), image.begin() + 256));
    EXPECT_EQ(flash(FLASH_AREA_IMAGE, 256, 44), std::vector<uint8_t>(44, 0xFF));
    EXPECT_NE(console.find("IPC_API_OBJ/card_firmware_update/Card_Firmware_update Err:-215\n"),
              std::string::npos);
    EXPECT_NE(log_text().find("Firmware update fail:-215"), std::string::npos);
}

TEST_F(FirmwareUpdate, RefusalsAndFailuresEndInTheFinalPacket) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json("")));
    std::string good = image_file("fw.bin", 128, 256);
    std::string short_header = image_file("short.bin", 100, 0);
    // 3 + 509 = 512 characters, one more than the longest path accepted; the end of this test cuts
    // it to 511.
    const std::string long_path = "C:\\" + std::string(509, 'a');
    struct Case {
        const char* what;
        std::vector<uint8_t> request;
        std::vector<Progress> packets;
    };
    // A refusal before the update starts sends the final packet alone; a later one sends the 0
    // packet first. Index 256 and index 9 give different errors, which separates the range check
    // from the search for the card.
    std::vector<Case> cases = {
        {"a path that does not exist",
         request_for("C:\\missing.bin", 256),
         {{0, 0x5A, 1, 0}, {11, 0x5A, 0, 0x2B}}},
        {"a negative path length counts as an empty path",
         update_request(1, 256, good, -5),
         {{0, 0x5A, 1, 0}, {11, 0x5A, 0, 0x2B}}},
        {"a header shorter than 128 bytes",
         request_for(short_header, 256),
         {{0, 0x5A, 1, 0}, {11, 0x5A, 0, 0x2A}}},
        {"a negative image size", request_for(good, -256), {{0, 0x5A, 1, 0}, {11, 0x5A, 0, 0x2F}}},
        {"a path with no room for its terminator",
         request_for(long_path, 256),
         {{11, 0x5A, 0, 0x28}}},
        {"a card index above 255", request_for(good, 256, 256), {{11, 0x5A, 0, 0x2F}}},
        {"no such card", request_for(good, 256, 9), {{11, 0x5A, 0, 0x32}}},
        // Never opened: a folder, the driver's device.
        {"a folder", request_for("C:\\", 256), {{0, 0x5A, 1, 0}, {11, 0x5A, 0, 0x2F}}},
        {"a device path",
         request_for("\\\\.\\KRVioCtl", 256),
         {{0, 0x5A, 1, 0}, {11, 0x5A, 0, 0x2F}}},
    };
#ifndef _WIN32
    // A FIFO nobody writes to, on a drive of the Linux stand-in (Windows has no such file).
    ASSERT_EQ(mkfifo(testsupport::host_path("C:\\fw.fifo").c_str(), 0600), 0);
    // Opening a FIFO to read normally blocks until a writer appears, so an update that opened this
    // one would hang instead of failing.
    cases.push_back(
        {"a FIFO", request_for("C:\\fw.fifo", 256), {{0, 0x5A, 1, 0}, {11, 0x5A, 0, 0x2F}}});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t writes = memory_writes();
        EXPECT_EQ(update(c.request), c.packets);
        EXPECT_EQ(memory_writes(), writes);
    }
    // The pointer is put back before the next update. The check in between is an EXPECT, which
    // doesn't return on failure, so the restore is still reached.
    DRIVER_OBJ* drv = ctrl->driver_obj;
    ctrl->driver_obj = nullptr;
    EXPECT_EQ(update(request_for(good, 256)), (std::vector<Progress>{{11, 0x5A, 0, 0x34}}));
    ctrl->driver_obj = drv;
    // The last 511-byte path is still taken.
    EXPECT_EQ(update(request_for(long_path.substr(0, 511), 256)),
              (std::vector<Progress>{{0, 0x5A, 1, 0}, {11, 0x5A, 0, 0x2B}}));
}

// The short header still gives 0x2A on this card, not the variant's 0x2C, which shows that the
// header is checked first.
TEST_F(FirmwareUpdate, AConfigurationChannelVariantIsRefusedAfterTheHeader) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json(R"(, "variant": 1)")));
    std::string good = image_file("fw.bin", 128, 256);
    std::string short_header = image_file("short.bin", 100, 0);
    EXPECT_EQ(update(request_for(good, 256)),
              (std::vector<Progress>{{0, 0x5A, 1, 0}, {11, 0x5A, 0, 0x2C}}));
    EXPECT_EQ(update(request_for(short_header, 256)),
              (std::vector<Progress>{{0, 0x5A, 1, 0}, {11, 0x5A, 0, 0x2A}}));
}

TEST_F(FirmwareUpdate, ACardWithoutAConfigurationChannel) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json("", false)));
    std::string good = image_file("fw.bin", 128, 256);
    EXPECT_EQ(update(request_for(good, 256)), (std::vector<Progress>{{11, 0x5A, 1, 0}}));
    EXPECT_NE(log_text().find("Firmware update fail."), std::string::npos);
    EXPECT_NE(log_text().find("Can't find Config channel"), std::string::npos);
}

// The card's image area is 16 KiB here.
const char kSmallFlash[] = R"(, "flash": {"image_bytes": 16384, "settings_bytes": 8192})";

TEST_F(FirmwareUpdate, AnImageLargerThanTheFlashIsRefusedBeforeAnythingIsErased) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json(kSmallFlash)));
    std::string fits = image_file("fits.bin", 128, 16384);
    const std::vector<uint8_t> whole_flash = image;
    ASSERT_EQ(update(request_for(fits, 16384)).back(), (Progress{11, 0x5A, 1, 0}));
    ASSERT_EQ(flash(FLASH_AREA_IMAGE, 0, 16384), whole_flash);
    struct Case {
        const char* what;
        int size;
    };
    const Case cases[] = {{"one page too large", 16384 + 256},
                          {"one byte too large", 16384 + 1},
                          {"far too large", 1 << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = image_file("big.bin", 128, static_cast<size_t>(c.size));
        EXPECT_EQ(update(request_for(path, c.size)),
                  (std::vector<Progress>{{0, 0x5A, 1, 0}, {11, 0x5A, 0, 0x26}}));
        std::string named = "Firmware image of " + std::to_string(c.size) +
                            " bytes larger than the card's flash of 16384 bytes";
        EXPECT_NE(log_text().find(named), std::string::npos) << log_text();
        // Not a sector erased: the last image is whole.
        EXPECT_EQ(flash(FLASH_AREA_IMAGE, 0, 16384), whole_flash);
    }
    // The controller is free and takes the next update at once.
    std::string next = image_file("next.bin", 128, 4096);
    EXPECT_EQ(update(request_for(next, 4096)).back(), (Progress{11, 0x5A, 1, 0}));
    EXPECT_EQ(flash(FLASH_AREA_IMAGE, 0, 4096), image);
}

TEST_F(FirmwareUpdate, ABusyControllerTimesOut) {
    ASSERT_NO_FATAL_FAILURE(boot_with(card_json("")));
    std::string good = image_file("fw.bin", 128, 4096);
    // Stays set for both updates: the first leaves the controller busy in its erase, which is the
    // state the second one needs to start from.
    ASSERT_EQ(ctl_->flash_keep_busy(1, true), "");
    // The first erase never completes.
    EXPECT_EQ(update(request_for(good, 4096)),
              (std::vector<Progress>{{0, 0x5A, 1, 0}, {11, 0x5A, 0, 0x9D}}));
    // And now the controller is not free to begin with.
    EXPECT_EQ(update(request_for(good, 4096)),
              (std::vector<Progress>{{0, 0x5A, 1, 0}, {11, 0x5A, 0, 0x9D}}));
    // Both updates end in 0x9D, so the packets can't tell the two waits apart; this message names
    // the wait for a free controller.
    EXPECT_NE(console.find("wait Controller is free timeout\n"), std::string::npos);
}

} // namespace
