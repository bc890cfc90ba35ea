// The DIO configuration commands of family 2: codes 1 to 24 address one bank of a DIO
// channel, codes 49 to 72 one IO by its service-wide number. One handler serves them all,
// each member differing only in its register, its rule and its reply.
#pragma once

#include "cardsvc/ipc/ipc_threads.h"

#include <cstddef>
#include <cstdint>

constexpr size_t kDioFlashBlockBytes = 4096;

// The members of the family as the dispatcher takes them.
extern const ipc_cmd_entry dio_cmd_table[];
extern const size_t dio_cmd_table_size;

// The handler of every member: it finds its member by the request's cmd.
int dio_command(const uint8_t* request, IPC_API_OBJ* ipc, int slot);

// The settings block a flash save writes: the direction image, the new power-up outputs and
// the direction of the first IO of each bank.
void build_dio_flash_block(const dio_channel* dio, const bit_array& output_init_state,
                           uint8_t* block /* 4096 bytes */);
