/*
 * Drives the flash model through its registers and checks status, cell contents and counters. A
 * test fills the data page, then writes command, address and start; each register access carries
 * the simulated time, and no clock runs by itself. A finished operation reaches the cells once a
 * status read or flash_advance passes a time at or beyond its end. The content functions take no
 * time and see the cells as the last such call left them, so tests read status before content.
 */
#include "sim/models/flash.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace sim;

constexpr uint32_t kEraseUs = 1000;
constexpr uint32_t kProgramUs = 300;

// The flash as the card software drives it: data page, command, address, start.
class Flash : public ::testing::Test {
  protected:
    void SetUp() override {
        // Later tests lean on these sizes: valid addresses end at 0xFFFF in the image area and
        // 0x1FFF in the settings area, which holds just two sectors.
        ASSERT_TRUE(flash_init(*f, FlashConfig{64 * 1024, 8 * 1024, kEraseUs, kProgramUs}));
    }
    void w(uint32_t off, uint32_t v, uint64_t now) {
        // A fatal assertion in a helper leaves only the helper, so after a failed write the test
        // still runs on.
        ASSERT_EQ(flash_write(*f, off, 4, v, now), RegStatus::ok);
    }
    uint32_t r(uint32_t off, uint64_t now) {
        // The preset makes a read that stores nothing stand out from a register that reads 0.
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(flash_read(*f, off, 4, &v, now), RegStatus::ok);
        return v;
    }
    // Keeps byte 0 only. A refusal shows in byte 1 and is lost here, so the refusal tests call r
    // directly.
    uint8_t status(uint64_t now) { return static_cast<uint8_t>(r(flash_status, now)); }
    void page(uint8_t fill) {
        // The words are written at time 0 even when a test has already used later times, so the
        // model must accept a time that goes backwards.
        for (uint32_t i = 0; i < kFlashPageBytes; i += 4)
            w(flash_data + i, fill * 0x01010101u, 0);
    }
    // Packs operation, area and length into one word: 256 bytes in area 1 gives 0x01000100 plus
    // the operation in the low byte. Length counts bytes for a program and sectors for an erase.
    // The start write must come last, because it acts on the command and address already in the
    // registers.
    void start(uint8_t op, uint8_t area, uint16_t length, uint32_t addr, uint64_t now) {
        w(flash_cmd, op | area << 8 | uint32_t(length) << 16, now);
        w(flash_addr, addr, now);
        w(flash_start, 0x00001001, now); // byte 0 = 1; the rest is what the buffer held
    }
    void program(uint8_t area, uint32_t addr, uint64_t now) {
        start(flash_op_program, area, 256, addr, now);
    }
    void erase(uint8_t area, uint32_t addr, uint64_t now) {
        start(flash_op_erase, area, 1, addr, now);
    }
    std::vector<uint8_t> content(uint8_t area, uint32_t addr, uint32_t n) {
        std::vector<uint8_t> out(n);
        EXPECT_TRUE(flash_content_read(*f, area, addr, out.data(), n));
        return out;
    }
    std::unique_ptr<FlashState> f = std::make_unique<FlashState>();
};

TEST_F(Flash, StartsErasedAndFree) {
    EXPECT_EQ(status(0), flash_status_idle);
    EXPECT_EQ(content(flash_area_image, 0, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(content(flash_area_settings, 8 * 1024 - 1, 1), std::vector<uint8_t>(1, 0xFF));
}

TEST_F(Flash, BusyUntilTheOperationTimeHasPassed) {
    struct Case {
        uint8_t op;
        uint32_t duration;
    };
    for (Case c : {Case{flash_op_erase, kEraseUs}, Case{flash_op_program, kProgramUs}}) {
        SCOPED_TRACE(int(c.op));
        const uint64_t t0 = 5000000;
        start(c.op, flash_area_image, c.op == flash_op_erase ? 1 : 256, 0, t0);
        EXPECT_EQ(status(t0), flash_status_busy);
        // The end is exact: for the erase, 5000999 is still busy and 5001000 is done. Done then
        // stays and does not fall back to idle.
        EXPECT_EQ(status(t0 + c.duration - 1), flash_status_busy);
        EXPECT_EQ(status(t0 + c.duration), flash_status_done);
        EXPECT_EQ(status(t0 + 10 * c.duration), flash_status_done);
    }
}

TEST_F(Flash, FlashChangesOnlyWhenTheOperationCompletes) {
    page(0x00);
    program(flash_area_image, 0, 0);
    // Starting from 0 means the 0xFF below must have come from the cells.
    uint8_t b = 0;
    ASSERT_TRUE(flash_content_read(*f, flash_area_image, 0, &b, 1));
    EXPECT_EQ(b, 0xFF);
    // Completes the program without any register access.
    flash_advance(*f, kProgramUs);
    ASSERT_TRUE(flash_content_read(*f, flash_area_image, 0, &b, 1));
    EXPECT_EQ(b, 0x00);
}

TEST_F(Flash, ProgramOnlyClearsBits) {
    page(0xF0);
    program(flash_area_image, 0x100, 0);
    EXPECT_EQ(status(kProgramUs), flash_status_done);
    page(0x3C);
    program(flash_area_image, 0x100, kProgramUs);
    EXPECT_EQ(status(2 * kProgramUs), flash_status_done);
    // Programming ANDs into the cells: 0xFF & 0xF0 is 0xF0, and 0xF0 & 0x3C leaves 0x30.
    EXPECT_EQ(content(flash_area_image, 0x100, 256), std::vector<uint8_t>(256, 0x30));
    EXPECT_EQ(content(flash_area_image, 0x0FF, 1)[0], 0xFF); // neighbours untouched
    EXPECT_EQ(content(flash_area_image, 0x200, 1)[0], 0xFF);
}

TEST_F(Flash, EraseSetsOneSectorToFF) {
    std::vector<uint8_t> zeros(3 * kFlashSectorBytes, 0);
    // Writes the cells directly, with no operation or time, so a zeroed sector lies on each side
    // of the erased one.
    ASSERT_TRUE(flash_content_write(*f, flash_area_image, 0, zeros.data(), zeros.size()));
    erase(flash_area_image, 0x1000 + 0x234, 0); // any address inside the sector
    EXPECT_EQ(status(kEraseUs), flash_status_done);
    EXPECT_EQ(content(flash_area_image, 0x0FFF, 1)[0], 0x00);
    EXPECT_EQ(content(flash_area_image, 0x1000, kFlashSectorBytes),
              std::vector<uint8_t>(kFlashSectorBytes, 0xFF));
    EXPECT_EQ(content(flash_area_image, 0x2000, 1)[0], 0x00);
}

TEST_F(Flash, UnalignedProgramWrapsWithinItsPage) {
    for (uint32_t i = 0; i < kFlashPageBytes; i += 4)
        w(flash_data + i, 0, 0);
    w(flash_data, 0x00000011, 0); // data byte 0 is 0x11, the rest 0x00
    // Two bytes from 0x1FF: byte 0 lands there, and byte 1 goes to 0x100 instead of 0x200. Since
    // the rest of the data page is 0x00, a third byte programmed by mistake would show at 0x101,
    // which must stay 0xFF.
    start(flash_op_program, flash_area_image, 2, 0x1FF, 0);
    EXPECT_EQ(status(kProgramUs), flash_status_done);
    EXPECT_EQ(content(flash_area_image, 0x1FF, 1)[0], 0x11);
    EXPECT_EQ(content(flash_area_image, 0x100, 1)[0], 0x00); // wrapped to the page start
    EXPECT_EQ(content(flash_area_image, 0x200, 1)[0], 0xFF); // next page untouched
    EXPECT_EQ(content(flash_area_image, 0x101, 1)[0], 0xFF);
}

TEST_F(Flash, AreasAreSeparate) {
    page(0x00);
    program(flash_area_settings, 0x1000, 0);
    EXPECT_EQ(status(kProgramUs), flash_status_done);
    EXPECT_EQ(content(flash_area_settings, 0x1000, 1)[0], 0x00);
    EXPECT_EQ(content(flash_area_image, 0x1000, 1)[0], 0xFF);
}

TEST_F(Flash, StartsOutsideWhatTheFlashTakesAreRefused) {
    struct Case {
        const char* name;
        uint8_t op;
        uint8_t area;
        uint16_t length;
        uint32_t addr;
    };
    const Case cases[] = {
        {"unknown operation", 1, flash_area_image, 256, 0},
        {"unknown area", flash_op_program, 2, 256, 0},
        {"program past the image", flash_op_program, flash_area_image, 256, 64 * 1024},
        {"program past the settings", flash_op_program, flash_area_settings, 256, 0x2000},
        {"erase past the area", flash_op_erase, flash_area_image, 1, 0xFFFFFFFF},
        {"erase of more sectors than remain", flash_op_erase, flash_area_settings, 3, 0},
        {"program of no bytes", flash_op_program, flash_area_image, 0, 0},
        {"program longer than a page", flash_op_program, flash_area_image, 257, 0},
        {"erase of no sectors", flash_op_erase, flash_area_image, 0, 0},
    };
    page(0x00);
    constexpr uint32_t kRefused = flash_fault_refused << 8;
    // Time and controller state carry over between cases, so byte 0 is idle before the first
    // refusal and done before the later ones.
    uint64_t now = 0;
    for (const Case& c : cases) {
        // The controller stays free, byte 0 as the last completed operation left it.
        uint32_t before = r(flash_status, now) & 0xFF;
        start(c.op, c.area, c.length, c.addr, now);
        EXPECT_EQ(r(flash_status, now), before | kRefused) << c.name;
        // The fault does not expire with time.
        EXPECT_EQ(r(flash_status, now + 1000000), before | kRefused) << c.name;
        now += 1000000;
        // The next start the controller takes clears the fault.
        program(flash_area_image, 0, now);
        EXPECT_EQ(r(flash_status, now), uint32_t{flash_status_busy}) << c.name;
        now += kProgramUs;
        EXPECT_EQ(r(flash_status, now), uint32_t{flash_status_done}) << c.name;
    }
    EXPECT_EQ(content(flash_area_image, 0, 1)[0], 0x00); // the good programs only
    EXPECT_EQ(content(flash_area_settings, 0, 1)[0], 0xFF);
    // One refusal and one accepted program for each of the nine cases.
    EXPECT_EQ(f->refused, 9u);
    EXPECT_EQ(f->programs, 9u);
}

TEST_F(Flash, ARefusalRightAfterPowerUpLeavesTheControllerIdle) {
    erase(flash_area_image, 64 * 1024, 0);
    EXPECT_EQ(r(flash_status, 0), uint32_t{flash_status_idle} | flash_fault_refused << 8);
}

TEST_F(Flash, ABusyControllerIgnoresStartsAndKeepsItsLatchedPage) {
    page(0x0F);
    program(flash_area_image, 0, 0);
    page(0x00); // rewritten while busy: the running program keeps its page
    // This start is neither run nor allowed to disturb the program, although it overwrites the
    // command register. The 0x0F expected below tells the failures apart: a page fetched at
    // completion would give 0x00, an erase 0xFF.
    erase(flash_area_image, 0, 10);
    EXPECT_EQ(status(kProgramUs), flash_status_done);
    EXPECT_EQ(content(flash_area_image, 0, 2), std::vector<uint8_t>(2, 0x0F));
    EXPECT_EQ(f->erases, 0u);
}

TEST_F(Flash, KeepBusyHoldsTheOperationUntilReleased) {
    flash_set_keep_busy(*f, true, 0);
    page(0x00);
    program(flash_area_image, 0, 0);
    EXPECT_EQ(status(100 * kProgramUs), flash_status_busy);
    EXPECT_EQ(content(flash_area_image, 0, 1)[0], 0xFF);
    // The program's own time ran out long before, so it completes at the moment of release.
    flash_set_keep_busy(*f, false, 100 * kProgramUs);
    EXPECT_EQ(status(100 * kProgramUs), flash_status_done);
    EXPECT_EQ(content(flash_area_image, 0, 1)[0], 0x00);
}

TEST_F(Flash, RegistersReadBackAndAccessesOutsideAreAnswered) {
    // Writing a command does not begin anything; the status below is still idle.
    w(flash_cmd, 0x01000102, 0);
    w(flash_addr, 0x00012300, 0);
    w(flash_data + 0xFC, 0xA1B2C3D4, 0);
    w(flash_status, 0xFF, 0); // read-only
    EXPECT_EQ(r(flash_cmd, 0), 0x01000102u);
    EXPECT_EQ(r(flash_addr, 0), 0x00012300u);
    EXPECT_EQ(r(flash_data + 0xFC, 0), 0xA1B2C3D4u);
    EXPECT_EQ(r(flash_start, 0), 0u);
    EXPECT_EQ(status(0), flash_status_idle);
    uint32_t v = 0;
    EXPECT_EQ(flash_read(*f, flash_cmd, 2, &v, 0), RegStatus::bad_width);
    EXPECT_EQ(flash_write(*f, flash_cmd, 1, 0, 0), RegStatus::bad_width);
    EXPECT_EQ(flash_read(*f, 0x10, 4, &v, 0), RegStatus::no_such_register);
    EXPECT_EQ(flash_read(*f, 0x0A, 4, &v, 0), RegStatus::no_such_register);
    EXPECT_EQ(flash_write(*f, kFlashBlockBytes, 4, 0, 0), RegStatus::no_such_register);
    // Offset plus width wraps to 0 in 32 bits, so a bounds check on that sum would let it through.
    // The content read at 0xFFFFFFFF below is the same trap.
    EXPECT_EQ(flash_write(*f, 0xFFFFFFFC, 4, 0, 0), RegStatus::no_such_register);
    uint8_t b = 0;
    EXPECT_FALSE(flash_content_read(*f, flash_area_image, 64 * 1024, &b, 1));
    EXPECT_FALSE(flash_content_read(*f, flash_area_settings, 0xFFFFFFFF, &b, 2));
    EXPECT_FALSE(flash_content_write(*f, 7, 0, &b, 1));
}

TEST(FlashConfigCheck, AreasMustBeWholeSectorsWithinTheMaximum) {
    auto f = std::make_unique<FlashState>();
    // Both areas together may fill the maximum exactly; one sector more is refused, and so is 4352
    // bytes, which is not a whole number of sectors.
    EXPECT_TRUE(flash_init(*f, FlashConfig{kFlashMaxBytes - 4096, 4096, 1, 1}));
    EXPECT_FALSE(flash_init(*f, FlashConfig{kFlashMaxBytes, 4096, 1, 1}));
    EXPECT_FALSE(flash_init(*f, FlashConfig{4096 + 256, 4096, 1, 1}));
    // A refused configuration leaves a flash with no room, which refuses every start.
    uint32_t v = 0;
    // Asks for one sector of area 1. The address is left unwritten, as none could fit.
    flash_write(*f, flash_cmd, 4, flash_op_erase | 1 << 8 | 1 << 16, 0);
    flash_write(*f, flash_start, 4, 1, 0);
    flash_read(*f, flash_status, 4, &v, 0);
    EXPECT_EQ(v, uint32_t{flash_status_idle} | flash_fault_refused << 8);
}

} // namespace
