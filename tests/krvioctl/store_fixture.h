// The stand-in Windows driver's card store beside the virtual card daemon, built from the
// same card descriptions the way the driver builds them (through their card images).
#pragma once

#include "../simsys/cardsim_fixture.h"

#include "platform/src/kdriver/serial_port.h"
#include "sim/config/card_config.h"
#include "sim/models/card_image.h"
#include "sim/models/dio.h"
#include "sim/models/flash.h"
#include "sim/models/mcp25625.h"
#include "sim/models/spi.h"
#include "sim/models/uart.h"
#include "sim/segment/segment.h"
#include "windows/krvioctl/card_store.h"
#include "windows/krvioctl/store_c.h"

#include <cstdlib>
#include <functional>
#include <random>

namespace simsys {

using namespace winsim;

constexpr uint32_t kFlashBase = 0x1000;
constexpr uint32_t kDioBase = 0x2000;
constexpr uint32_t kSpiBase = 0x3000;

// Memory the store keeps until the test ends, as the driver's pool does.
struct Pool {
    std::vector<void*> blocks;
    ~Pool() {
        for (void* b : blocks)
            std::free(b);
    }
    static void* take(void* self, size_t bytes) {
        void* b = std::aligned_alloc(16, (bytes + 15) / 16 * 16);
        std::memset(b, 0, bytes);
        static_cast<Pool*>(self)->blocks.push_back(b);
        return b;
    }
};

inline uint64_t clock_us(void*) {
    return sim::segment_now_us();
}

class StoreTest : public CardsimTest {
  protected:
    // The daemon and the store on the same descriptions.
    void start_both(const std::vector<std::string>& files) {
        start(files);
        store_ = std::make_unique<krv::Store>();
        krv::store_init(*store_);
        auto desc = std::make_unique<sim::CardDescription>();
        std::vector<uint8_t> image(sim::kCardImageMaxBytes);
        for (const std::string& f : files) {
            ASSERT_EQ(sim::load_card_file(f, *desc), "");
            size_t n = sim::card_image_encode(*desc, image.data(), image.size());
            ASSERT_GT(n, 0u);
            ASSERT_EQ(
                krv_store_add_image(store_.get(), image.data(), n, desc.get(), Pool::take, &pool_),
                krv_add_ok)
                << f;
        }
    }

    Reply store_call(DWORD code, const std::vector<uint8_t>& in, DWORD out_size) {
        Reply r;
        r.out.assign(out_size, 0xEE);
        uint32_t done = 0;
        r.error = krv::store_request(
            *store_, code, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()),
            out_size ? r.out.data() : nullptr, out_size, &done, clock_us, nullptr);
        r.ok = r.error == 0;
        r.returned = r.ok ? done : 0;
        return r;
    }

    // The request on both; they must agree in everything the caller sees.
    Reply both(DWORD code, const std::vector<uint8_t>& in, DWORD out_size,
               const std::string& what) {
        Reply daemon = request(code, in, out_size);
        Reply store = store_call(code, in, out_size);
        EXPECT_EQ(daemon.ok, store.ok) << what;
        EXPECT_EQ(daemon.error, store.error) << what;
        EXPECT_EQ(daemon.returned, store.returned) << what;
        if (daemon.ok && store.ok && daemon.returned == store.returned) {
            bool same = std::equal(daemon.out.begin(), daemon.out.begin() + daemon.returned,
                                   store.out.begin());
            EXPECT_TRUE(same) << what;
        }
        return daemon;
    }

    void mem_write(uint32_t offset, const std::vector<uint32_t>& words, const std::string& what) {
        both(kIoctlMemoryWrite, mem_request(1, offset, static_cast<uint32_t>(words.size()), words),
             0, what);
    }
    uint32_t mem_read(uint32_t offset, uint32_t words, const std::string& what) {
        Reply r = both(kIoctlMemoryRead, mem_request(1, offset, words), kMemDataBytes, what);
        return r.ok ? get32(r.out, 0) : 0;
    }

    // One SPI transaction on the chips of `select`: `mosi` out, `read` bytes back.
    void spi_transaction(uint8_t select, const std::vector<uint8_t>& mosi, uint32_t read,
                         const std::string& what) {
        std::vector<uint32_t> words((mosi.size() + 3) / 4, 0);
        for (size_t i = 0; i < mosi.size(); ++i)
            words[i / 4] |= uint32_t{mosi[i]} << (8 * (i % 4));
        mem_write(kSpiBase + sim::spi::BUFFER, words, what + ": buffer");
        uint8_t op = read ? sim::spi::OP_START_READ : sim::spi::OP_START_WRITE;
        mem_write(kSpiBase + sim::spi::DATA_LEN, {read}, what + ": length");
        mem_write(kSpiBase + sim::spi::CMD_CTRL,
                  {op | static_cast<uint32_t>(mosi.size()) << 8 | uint32_t{select} << 16},
                  what + ": start");
        // A transaction takes its bytes' time at the serial clock: each side is waited for
        // on its own clock before the two are compared.
        EXPECT_TRUE(testsupport::wait_until([] {
            return (mem_read32(1, kSpiBase + sim::spi::STATUS) & sim::spi::STATUS_DONE) != 0;
        })) << what
            << ": the daemon's transaction";
        EXPECT_TRUE(testsupport::wait_until([&] {
            Reply r = store_call(kIoctlMemoryRead, mem_request(1, kSpiBase + sim::spi::STATUS, 1),
                                 kMemDataBytes);
            return r.ok && (get32(r.out, 0) & sim::spi::STATUS_DONE) != 0;
        })) << what
            << ": the store's transaction";
        mem_read(kSpiBase + sim::spi::STATUS, 1, what + ": status");
        mem_read(kSpiBase + sim::spi::BUFFER, 64, what + ": reply");
    }

    // A control operation on the store, as the driver's private request carries it.
    krv::ControlResult control(uint32_t op, std::vector<uint32_t> args,
                               const std::vector<uint8_t>& bytes = {},
                               std::vector<uint8_t>* reply = nullptr) {
        std::vector<uint8_t> in(4 * (1 + args.size()));
        put32(in, 0, op);
        for (size_t i = 0; i < args.size(); ++i)
            put32(in, 4 * (1 + i), args[i]);
        in.insert(in.end(), bytes.begin(), bytes.end());
        std::vector<uint8_t> out(krv::kControlReplyBytes);
        uint32_t done = 0;
        krv::ControlResult r =
            krv::store_control(*store_, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                               static_cast<uint32_t>(out.size()), &done, clock_us, nullptr);
        out.resize(done);
        if (reply)
            *reply = out;
        return r;
    }

    std::unique_ptr<krv::Store> store_;
    Pool pool_;
};

} // namespace simsys
