// The driver object against the control device: absent, and served by a stand-in that
// checks the request layouts.
#include "cardsvc/card/driver.h"

#include "fake_driver.h"
#include "support.h"

#include <functional>
#include <string>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Joins four bytes, lowest first, so 00 40 00 00 reads as 0x4000. The top byte is widened to
// unsigned before the shift, because shifting a promoted int by 24 could reach its sign bit. The
// caller must leave four bytes from o on.
uint32_t u32(const std::vector<uint8_t>& b, size_t o) {
    return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | static_cast<uint32_t>(b[o + 3]) << 24;
}

class DriverAbsent : public testsupport::FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        // Removes the device name before the driver object exists, so the opens in this fixture
        // find nothing to connect to.
        fakecard::Driver::uninstall();
        drv = create_driver_obj();
    }
    void TearDown() override {
        destroy_driver_obj(drv);
        FreshRoot::TearDown();
    }
    DRIVER_OBJ* drv = nullptr;
};

TEST_F(DriverAbsent, EveryRequestFailsToOpenWithMinusFour) {
    uint8_t buffer[16384] = {};
    // The text is a marker: it must still be there after the version request, which shows that a
    // failed open leaves the caller's buffer alone.
    char version[64] = "untouched";
    event_header header{};
    // The lambdas capture by reference, so all operations share one driver object, and each has to
    // leave it closed for the next.
    const std::pair<const char*, std::function<int()>> ops[] = {
        {"GetCardCount", [&] { return PCIEIO_GetCardCount(drv); }},
        {"GetDriverVersion", [&] { return PCIEIO_GetDriverVersion(drv, version); }},
        {"PopEventHeader", [&] { return PCIEIO_PopEventHeader(drv, 1, &header); }},
        {"InitCardEvent", [&] { return PCIEIO_InitCardEvent(drv, 1); }},
        {"IORead", [&] { return PCIEIO_IORead(drv, 1, 0, 4, buffer); }},
        {"IOWrite", [&] { return PCIEIO_IOWrite(drv, 1, 0, 4, buffer); }},
        {"MemoryRead", [&] { return PCIEIO_MemoryRead(drv, 1, 0, 4, buffer); }},
        {"MemoryWrite", [&] { return PCIEIO_MemoryWrite(drv, 1, 0, 4, buffer); }},
    };
    for (const auto& [name, op] : ops) {
        // Each operation gets its own capture, so a message printed by one cannot satisfy the
        // check of another.
        CaptureStdout();
        EXPECT_EQ(op(), DRIVER_OPEN_FAILED) << name;
        // Only the open failure is printed, the count's "result : fail" line is not.
        EXPECT_EQ(GetCapturedStdout(), "DRIVER_OBJ/OpenDriverHandle/driver_hd err:2\n") << name;
        EXPECT_EQ(drv->driver_hd, INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(drv->driver_hd_open, 0) << name;
    }
    EXPECT_STREQ(version, "untouched");
    // Called directly, the open returns the Win32 code itself, the 2 seen in the printed text; the
    // requests above turn it into DRIVER_OPEN_FAILED.
    EXPECT_EQ(OpenDriverHandle(drv), ERROR_FILE_NOT_FOUND);
}

class DriverRequests : public testsupport::FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        fake = fakecard::Driver::install();
        // An empty string means the card was loaded. It is the first card, so the requests below
        // address it as number 1.
        ASSERT_EQ(fake->add_card_file("default.json"), "");
        drv = create_driver_obj();
    }
    void TearDown() override {
        destroy_driver_obj(drv);
        fakecard::Driver::uninstall();
        FreshRoot::TearDown();
    }
    std::shared_ptr<fakecard::Driver> fake;
    DRIVER_OBJ* drv = nullptr;
};

TEST_F(DriverRequests, MemoryLengthLimitIsCheckedBeforeTheDeviceIsOpened) {
    // One byte more than the largest accepted length, so both the limit and the first refused
    // value can be passed with a real buffer.
    static uint8_t buffer[8193];
    EXPECT_EQ(PCIEIO_MemoryRead(drv, 1, 0, 8192, buffer), 0);
    // The length travels as a count of 32-bit words: 8192 / 4 = 2048.
    EXPECT_EQ(u32(fake->last_input[IOCTL_PCIEIO_MEMORY_READ], 8), 2048u);
    // Taken after the accepted read, so an unchanged count below proves that the refused calls
    // never reached the open.
    long opens = fake->opens;
    EXPECT_EQ(PCIEIO_MemoryRead(drv, 1, 0, 8193, buffer), PARAMETER_ERROR);
    EXPECT_EQ(PCIEIO_MemoryWrite(drv, 1, 0, 8193, buffer), PARAMETER_ERROR);
    EXPECT_EQ(fake->opens, opens);
    EXPECT_EQ(fake->count(IOCTL_PCIEIO_MEMORY_READ), 1);
    EXPECT_EQ(fake->count(IOCTL_PCIEIO_MEMORY_WRITE), 0);
}

TEST_F(DriverRequests, MemoryWriteSendsWholeBufferWithRoundedWordCount) {
    // The two 0xEE bytes lie beyond the length of 6 passed below and must not appear in the
    // request.
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE};
    ASSERT_EQ(PCIEIO_MemoryWrite(drv, 1, 0x4000, 6, data), 0);
    const std::vector<uint8_t>& in = fake->last_input[IOCTL_PCIEIO_MEMORY_WRITE];
    // Three 4-byte fields, card, offset and word count, then a fixed data area of 16384 bytes: 12
    // + 16384 = 16396.
    ASSERT_EQ(in.size(), 16396u);
    EXPECT_EQ(u32(in, 0), 1u);
    EXPECT_EQ(u32(in, 4), 0x4000u);
    // Six bytes need two words, as the count is rounded up.
    EXPECT_EQ(u32(in, 8), 2u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(in[12 + i], data[i]);
    // Data starts at byte 12, so byte 18 is the first after the six sent. Bytes 18 and 19 still
    // fall inside the second word and have to be zero, not 0xEE.
    for (size_t i = 18; i < in.size(); ++i)
        ASSERT_EQ(in[i], 0) << i;
    // A zero length sends no words.
    ASSERT_EQ(PCIEIO_MemoryWrite(drv, 1, 0x4000, 0, data), 0);
    EXPECT_EQ(u32(fake->last_input[IOCTL_PCIEIO_MEMORY_WRITE], 8), 0u);
}

TEST_F(DriverRequests, IoLengthIsClampedAtTheEndOfIoSpace) {
    struct Case {
        DWORD offset;
        int result;
        uint32_t sent_length; // 0xFFFFFFFF: nothing sent
        const char* printed;
    };
    // The sent length is what remains up to 256: 254 leaves 2, and 256 leaves 0 but is still sent.
    // At 252 the four bytes fit exactly, yet the message is printed. Only an offset above 256 is
    // refused.
    const Case cases[] = {
        {250, 0, 4, ""},
        {252, 0, 4,
         "DRIVER_OBJ/PCIEIO_IOWrite/Offset :252 , Size :4 over 256byte , set size = 4\n"},
        {254, 0, 2,
         "DRIVER_OBJ/PCIEIO_IOWrite/Offset :254 , Size :4 over 256byte , set size = 2\n"},
        {256, 0, 0,
         "DRIVER_OBJ/PCIEIO_IOWrite/Offset :256 , Size :4 over 256byte , set size = 0\n"},
        {257, PARAMETER_ERROR, 0xFFFFFFFF, ""},
    };
    const uint8_t data[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    for (const Case& c : cases) {
        long before = fake->count(IOCTL_PCIEIO_IO_WRITE);
        CaptureStdout();
        EXPECT_EQ(PCIEIO_IOWrite(drv, 1, c.offset, 4, data), c.result) << c.offset;
        EXPECT_EQ(GetCapturedStdout(), c.printed) << c.offset;
        // With nothing sent, last_input still holds the previous row's request, so the layout
        // checks have to be skipped.
        if (c.sent_length == 0xFFFFFFFF) {
            EXPECT_EQ(fake->count(IOCTL_PCIEIO_IO_WRITE), before) << c.offset;
            continue;
        }
        const std::vector<uint8_t>& in = fake->last_input[IOCTL_PCIEIO_IO_WRITE];
        ASSERT_EQ(in.size(), 268u);
        EXPECT_EQ(u32(in, 4), c.offset);
        EXPECT_EQ(u32(in, 8), c.sent_length) << c.offset;
        // Bytes cut off by the clamp must be zero too: at offset 254 only 0xA1 and 0xA2 are sent,
        // not 0xA3 and 0xA4.
        for (uint32_t i = 0; i < 256; ++i)
            ASSERT_EQ(in[12 + i], i < c.sent_length ? data[i] : 0) << c.offset << " " << i;
    }
    uint8_t out[256];
    CaptureStdout();
    // The read clamps by the same rule and names itself in the message.
    EXPECT_EQ(PCIEIO_IORead(drv, 1, 254, 4, out), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "DRIVER_OBJ/PCIEIO_IORead/Offset :254 , Size :4 over 256byte , set size = 2\n");
    EXPECT_EQ(PCIEIO_IORead(drv, 1, 257, 4, out), PARAMETER_ERROR);
}

TEST_F(DriverRequests, RepliesAreCopiedAsTheOperationSays) {
    // The channel byte keeps only its low 8 bits.
    fake->push_event(0, 0x105, 0);
    // Nonzero start values show that both fields are really written; an expected event of 0 would
    // otherwise prove nothing.
    event_header header{77, 77};
    ASSERT_EQ(PCIEIO_PopEventHeader(drv, 1, &header), 0);
    EXPECT_EQ(header.channel, 5u);
    EXPECT_EQ(header.event, 0u);

    // A memory reply longer than asked is cut to the asked length.
    fake->write_memory(0, 0x8000, {0x11111111, 0x22222222, 0x33333333, 0x44444444});
    fake->memory_reply_bytes = 16;
    uint8_t out[16];
    // The fill differs from all four words in card memory, so any byte copied past the asked four
    // would show.
    std::memset(out, 0xCC, sizeof out);
    ASSERT_EQ(PCIEIO_MemoryRead(drv, 1, 0x8000, 4, out), 0);
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[3], 0x11);
    for (int i = 4; i < 16; ++i)
        EXPECT_EQ(out[i], 0xCC) << i;
    fake->memory_reply_bytes = 0;
    EXPECT_EQ(PCIEIO_GetCardCount(drv), 1);
    char version[64] = {};
    CaptureStdout();
    EXPECT_EQ(PCIEIO_GetDriverVersion(drv, version), 0);
    EXPECT_EQ(GetCapturedStdout(), "DRIVER_OBJ/PCIEIO_GetDriverVersion/driver version 1.2.3.4\n");
    EXPECT_STREQ(version, "1.2.3.4");
    // Every request opened and closed its own handle.
    EXPECT_EQ(drv->driver_hd, INVALID_HANDLE_VALUE);
    EXPECT_EQ(drv->driver_hd_open, 0);
}

TEST_F(DriverRequests, FailedRequestsReturnTheWin32Error) {
    // Code 0 matches any request, 0 lets none through first, and -1 repeats the failure for ever.
    // Opens are not affected, so the results below come from the requests themselves.
    fake->fail({0, 0, -1, ERROR_GEN_FAILURE});
    uint8_t buffer[256] = {};
    EXPECT_EQ(PCIEIO_MemoryRead(drv, 1, 0, 4, buffer), ERROR_GEN_FAILURE);
    EXPECT_EQ(PCIEIO_IOWrite(drv, 1, 0, 4, buffer), ERROR_GEN_FAILURE);
    event_header header{};
    EXPECT_EQ(PCIEIO_PopEventHeader(drv, 1, &header), ERROR_GEN_FAILURE);
    // The count and the version report a failed request only on the console.
    CaptureStdout();
    // A failed count looks the same as a system without cards; only the printed line tells them
    // apart.
    EXPECT_EQ(PCIEIO_GetCardCount(drv), 0);
    char version[64] = "kept";
    EXPECT_EQ(PCIEIO_GetDriverVersion(drv, version), 0);
    // One capture spans both calls, so the text holds one failure line from each, in call order.
    EXPECT_EQ(GetCapturedStdout(), "\n result : fail !\n result : fail !");
    EXPECT_STREQ(version, "kept");
    EXPECT_EQ(drv->driver_hd, INVALID_HANDLE_VALUE);
}

} // namespace
