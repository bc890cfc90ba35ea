// Linked into the programs that are 32-bit on Windows (cardsvc): from its start the
// process sees the registry as a 32-bit program on 64-bit Windows does.
#include "platform/src/registry/registry.h"

namespace {

struct Program32 {
    Program32() { winsim::registry::set_program_32bit(true); }
};

const Program32 program32;

} // namespace
