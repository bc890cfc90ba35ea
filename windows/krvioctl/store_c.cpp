/*
 * Gives the C driver plain functions over the C++ card store, casting the caller's opaque block
 * back to krv::Store on each call. The driver allocates krv_store_bytes(), zeroes and initialises
 * the block, adds the cards, and only then sends requests. Nothing here locks: the driver holds
 * its mutex around the request calls.
 */
#include "windows/krvioctl/store_c.h"

#include "sim/models/card_image.h"
#include "sim/models/le.h"
#include "windows/krvioctl/card_store.h"

namespace {

krv::Store& as_store(void* p) {
    return *static_cast<krv::Store*>(p);
}

} // namespace

extern "C" {

size_t krv_store_bytes(void) {
    return sizeof(krv::Store);
}

void krv_store_init(void* store) {
    krv::store_init(as_store(store));
}

size_t krv_description_bytes(void) {
    return sizeof(sim::CardDescription);
}

krv_add_result krv_store_add_image(void* store, const uint8_t* image, size_t size, void* scratch,
                                   krv_alloc_fn alloc, void* alloc_context) {
    auto& desc = *static_cast<sim::CardDescription*>(scratch);
    if (sim::card_image_decode(image, size, desc) != sim::CardImageResult::ok)
        return krv_add_bad_image;
    // Only a lack of memory keeps its own code, which load_cards turns into
    // STATUS_INSUFFICIENT_RESOURCES; other build failures end as STATUS_INVALID_PARAMETER.
    switch (krv::store_add_card(as_store(store), desc, alloc, alloc_context)) {
    case krv::BuildResult::ok:
        return krv_add_ok;
    case krv::BuildResult::out_of_memory:
        return krv_add_no_memory;
    default:
        return krv_add_refused;
    }
}

uint32_t krv_store_request(void* store, uint32_t code, const uint8_t* in, uint32_t in_size,
                           uint8_t* out, uint32_t out_size, uint32_t* done, krv_clock_fn clock,
                           void* clock_context) {
    return krv::store_request(as_store(store), code, in, in_size, out, out_size, done, clock,
                              clock_context);
}

uint32_t krv_store_delay_us(const void* store) {
    return static_cast<const krv::Store*>(store)->faults.delay_us;
}

uint32_t krv_store_control(void* store, const uint8_t* in, uint32_t in_size, uint8_t* out,
                           uint32_t out_size, uint32_t* done, krv_clock_fn clock,
                           void* clock_context) {
    *done = 0;
    if (out_size < 4 || !out)
        return krv::kInsufficientBuffer;
    uint32_t data = 0;
    // The first four reply bytes are kept for the result, so an out_size of 12 leaves 8 for data:
    // success with 8 bytes sets done to 12, a refusal to 4.
    krv::ControlResult r = krv::store_control(as_store(store), in, in_size, out + 4, out_size - 4,
                                              &data, clock, clock_context);
    // Written after the call because the driver passes one buffer as both in and out; earlier, it
    // would overwrite the start of the input.
    sim::store_le(out, static_cast<uint32_t>(r));
    *done = 4 + (r == krv::ControlResult::ok ? data : 0);
    // A refusal returns kOk too, since the driver's complete() reports zero bytes for a failing
    // status.
    return krv::kOk;
}

uint32_t krv_store_port_count(const void* store) {
    return krv::store_port_count(*static_cast<const krv::Store*>(store));
}

uint32_t krv_store_serial_request(void* store, uint32_t port, uint32_t code, const uint8_t* in,
                                  uint32_t in_size, uint8_t* out, uint32_t out_size, uint32_t* done,
                                  krv_clock_fn clock, void* clock_context) {
    return krv::store_serial_request(as_store(store), port, code, in, in_size, out, out_size, done,
                                     clock, clock_context);
}

} // extern "C"
