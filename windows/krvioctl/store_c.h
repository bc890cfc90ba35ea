/* The card store of card_store.h for the driver's C code (the kernel headers are C):
 * the store is an opaque block of krv_store_bytes() bytes. Results are Win32 codes. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* (*krv_alloc_fn)(void* context, size_t bytes);
typedef uint64_t (*krv_clock_fn)(void* context);

size_t krv_store_bytes(void);
void krv_store_init(void* store);

enum krv_add_result {
    krv_add_ok = 0,
    krv_add_bad_image = 1, /* not a card image of this version */
    krv_add_refused = 2,   /* the card cannot be built: its description is not a card */
    krv_add_no_memory = 3,
};
/* Decodes a card image and builds the card at the next index. `scratch` holds
 * krv_description_bytes() bytes for the decoded description. */
enum krv_add_result krv_store_add_image(void* store, const uint8_t* image, size_t size,
                                        void* scratch, krv_alloc_fn alloc, void* alloc_context);
size_t krv_description_bytes(void);

uint32_t krv_store_request(void* store, uint32_t code, const uint8_t* in, uint32_t in_size,
                           uint8_t* out, uint32_t out_size, uint32_t* done, krv_clock_fn clock,
                           void* clock_context);
/* How long every request of the eight waits before it runs (a fault the control interface
 * sets); the driver waits outside its lock. */
uint32_t krv_store_delay_us(const void* store);
/* The control interface's private request: the reply is the operation's result (a u32,
 * 0 for success) and then its data, so a refusal still reaches the caller. */
uint32_t krv_store_control(void* store, const uint8_t* in, uint32_t in_size, uint8_t* out,
                           uint32_t out_size, uint32_t* done, krv_clock_fn clock,
                           void* clock_context);
uint32_t krv_store_port_count(const void* store);
uint32_t krv_store_serial_request(void* store, uint32_t port, uint32_t code, const uint8_t* in,
                                  uint32_t in_size, uint8_t* out, uint32_t out_size, uint32_t* done,
                                  krv_clock_fn clock, void* clock_context);

#ifdef __cplusplus
}
#endif
