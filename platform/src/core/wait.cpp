#include "platform/src/core/wait.h"

#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace winsim {

void signal_state_change(std::atomic<uint32_t>* word) {
    word->fetch_add(1, std::memory_order_acq_rel);
    // Not FUTEX_PRIVATE: the word may be in a segment that other processes map.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace winsim
