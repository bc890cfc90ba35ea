// Faults injected through the control interface, the request counters, and requests from
// several processes at once, including one that dies holding a card's lock.
#include "cardsim_fixture.h"

#include "sim/models/flash.h"
#include "sim/models/mcp25625.h"
#include "sim/models/spi.h"
#ifndef _WIN32
#include "sim/segment/segment.h"
#endif

#include <chrono>
#include <filesystem>

namespace simsys {
namespace {

using namespace winsim;

constexpr uint32_t kFlashBase = 0x1000;
// Registers are addressed by this base, while the fault is injected by the channel number below;
// both must denote the same SPI channel of default.json.
constexpr uint32_t kSpiBase = 0x3000;
constexpr uint32_t kSpiChannel = 6;

class FaultTest : public CardsimTest {
  protected:
    void SetUp() override {
        // The base class goes first because start() writes into the root it sets up.
        CardsimTest::SetUp();
        start();
    }
};

// Reduces a request to 0 or its error, so a sequence of outcomes can be compared as plain numbers.
DWORD count_error() {
    Reply r = request(kIoctlGetCardCount, {}, 4);
    return r.ok ? 0 : r.error;
}

TEST_F(FaultTest, TheNthRequestFails) {
    // Counting begins with this call and the fault fires once: of five requests the third fails
    // and the fourth succeeds again.
    ASSERT_EQ(ctl_->fail_nth(3, ERROR_IO_DEVICE), "");
    std::vector<DWORD> errors;
    for (int i = 0; i < 5; ++i)
        errors.push_back(count_error());
    EXPECT_EQ(errors, (std::vector<DWORD>{0, 0, ERROR_IO_DEVICE, 0, 0}));
}

TEST_F(FaultTest, EveryRequestOfOneCodeFailsUntilCleared) {
    ASSERT_EQ(ctl_->fail_code(kIoctlMemoryRead, ERROR_GEN_FAILURE), "");
    for (int i = 0; i < 3; ++i) {
        Reply r = request(kIoctlMemoryRead, mem_request(1, 0, 1), kMemDataBytes);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_GEN_FAILURE));
        EXPECT_EQ(r.returned, 0u);
    }
    // A request with another code still succeeds while the fault is set.
    EXPECT_EQ(count_error(), 0u);
    ASSERT_EQ(ctl_->clear_faults(), "");
    EXPECT_TRUE(request(kIoctlMemoryRead, mem_request(1, 0, 1), kMemDataBytes).ok);
}

TEST_F(FaultTest, RequestsAreDelayed) {
    // The delay is in microseconds, 50000 being the 50 ms checked below. Only a lower bound is
    // tested, since a busy machine may take longer.
    ASSERT_EQ(ctl_->delay_requests(50000), "");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(count_error(), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

uint32_t flash_status_byte() {
    return mem_read32(1, kFlashBase + sim::flash_status) & 0xFF;
}

TEST_F(FaultTest, FlashKeptBusy) {
    // Set before the erase is started, which could otherwise finish before the fault took hold.
    ASSERT_EQ(ctl_->flash_keep_busy(1, true), "");
    mem_write32(1, kFlashBase + sim::flash_cmd, sim::flash_op_erase | 1u << 16);
    mem_write32(1, kFlashBase + sim::flash_addr, 0);
    mem_write32(1, kFlashBase + sim::flash_start, 1);
    // Far longer than the erase takes (1 ms).
    EXPECT_FALSE(
        testsupport::wait_until([] { return flash_status_byte() != sim::flash_status_busy; }, 200));
    ASSERT_EQ(ctl_->clear_faults(), "");
    // No new start is written: the erase begun above completes once the fault is cleared.
    EXPECT_TRUE(
        testsupport::wait_until([] { return flash_status_byte() == sim::flash_status_done; }));
}

TEST_F(FaultTest, SpiTransactionsNeverComplete) {
    mem_write32(1, kSpiBase + sim::spi::CONTROL, sim::spi::CONTROL_ENABLE);
    mem_write32(1, kSpiBase + sim::spi::BUFFER, sim::mcp::INSTR_READ | sim::mcp::CANSTAT << 8);
    mem_write32(1, kSpiBase + sim::spi::DATA_LEN, 1);
    auto start_read = [] { mem_write32(1, kSpiBase + sim::spi::CMD_CTRL, 1 | 2 << 8 | 1 << 16); };
    auto done = [] {
        return (mem_read32(1, kSpiBase + sim::spi::STATUS) & sim::spi::STATUS_DONE) != 0;
    };
    ASSERT_EQ(ctl_->spi_never_complete(1, kSpiChannel, true), "");
    start_read();
    EXPECT_FALSE(testsupport::wait_until(done, 200));
    ASSERT_EQ(ctl_->clear_faults(), "");
    // Unlike the flash erase, the transaction is started anew after clearing, and it must be done
    // at the first look, without polling.
    start_read();
    EXPECT_TRUE(done());
    // The top three bits of CANSTAT hold the controller's mode; 0x80 is configuration mode, where
    // the chip stands after a reset.
    EXPECT_EQ(mem_read32(1, kSpiBase + sim::spi::BUFFER) & 0xE0, 0x80u);
}

TEST_F(FaultTest, CountersByKind) {
    ctl_->reset_counters();
    request(kIoctlGetCardCount, {}, 4);
    request(kIoctlMemoryRead, mem_request(1, 0, 1), kMemDataBytes);
    // A failed request counts under both requests and failed, hence 2 and 1 for memory reads
    // below.
    request(kIoctlMemoryRead, mem_request(1, 1, 1), kMemDataBytes); // unaligned
    request(0x9C402808, card_arg(1), 8);
    sim::RequestCounters c = ctl_->counters();
    EXPECT_EQ(c.requests[sim::req_card_count], 1u);
    EXPECT_EQ(c.requests[sim::req_memory_read], 2u);
    EXPECT_EQ(c.failed[sim::req_memory_read], 1u);
    EXPECT_EQ(c.requests[sim::req_other], 1u);
    EXPECT_EQ(c.failed[sim::req_other], 1u);
    EXPECT_EQ(c.requests[sim::req_io_read], 0u);
}

// Read-modify-write of a UART scratch register of its own, many times, checking each
// read: the requests of two processes interleave without disturbing each other.
TEST_CHILD(scratch_worker) {
#ifndef _WIN32
    // The fixture's SetUp does not run in this child process, so it must register the device
    // itself.
    winsim::register_control_device();
#endif
    uint32_t port = static_cast<uint32_t>(std::stoul(args.at(0)));
    for (int i = 0; i < 2000; ++i) {
        // Wraps at a byte. Successive values differ by 7 and the two workers by 16 at the same
        // step, so a stale or foreign value shows.
        uint8_t v = static_cast<uint8_t>(i * 7 + port);
        Reply w = request(kIoctlIoWrite, io_request(1, port + 7, 1, {v}), 0);
        Reply r = request(kIoctlIoRead, io_request(1, port + 7, 1), kIoDataBytes);
        if (!w.ok || !r.ok || r.out[0] != v)
            return 1;
    }
    return 0;
}

TEST_F(FaultTest, TwoProcessesAtOnce) {
    ctl_->reset_counters();
    // Both are started before either is waited for, so their runs can overlap. The counters add up
    // both processes: twice 2000 writes and 2000 reads.
    pid_t a = testsupport::spawn_child("scratch_worker", {"0"});
    pid_t b = testsupport::spawn_child("scratch_worker", {"16"});
    EXPECT_EQ(testsupport::wait_child(a, 60000), 0);
    EXPECT_EQ(testsupport::wait_child(b, 60000), 0);
    sim::RequestCounters c = ctl_->counters();
    EXPECT_EQ(c.requests[sim::req_io_write], 4000u);
    EXPECT_EQ(c.requests[sim::req_io_read], 4000u);
}

#ifndef _WIN32
// A card's lock is the daemon's shared segment's, which requests take in the calling
// process; the stand-in Windows driver takes its own inside the kernel, where no process
// can die holding it.
TEST_CHILD(hold_card_lock) {
    std::string error;
    auto seg = sim::segment_map(args.at(0), &error);
    if (!seg)
        return 2;
    sim::SegCard& card = seg->header().cards[0];
    // The lock must be held before the marker file appears, since the test kills this process on
    // seeing it. The endless pause keeps the lock from being released by its destructor.
    sim::SegLock lock(card.lock, card.lock_recoveries);
    std::ofstream(args.at(0) + "/lock-held") << "1";
    for (;;)
        pause();
}

TEST_F(FaultTest, AProcessDyingWithACardLockDoesNotWedgeTheCard) {
    pid_t holder = testsupport::spawn_child("hold_card_lock", {root_});
    ASSERT_TRUE(
        testsupport::wait_until([&] { return std::filesystem::exists(root_ + "/lock-held"); }));
    kill(holder, SIGKILL);
    // Waiting makes sure the holder is dead before the next request meets its lock.
    EXPECT_EQ(testsupport::wait_child(holder), 128 + SIGKILL);
    Reply r = request(kIoctlPopEventHeader, card_arg(1), 8);
    EXPECT_TRUE(r.ok) << r.error;
    ASSERT_EQ(ctl_->list().size(), 1u);
    // One recovery proves that the lock really was found abandoned, not merely free.
    EXPECT_EQ(ctl_->list()[0].lock_recoveries, 1u);
}
#endif

} // namespace
} // namespace simsys
