// Waking waiters. Every waitable object has a 32-bit futex word (see Object::wait_word);
// whoever changes an object's state in a way that may satisfy a wait calls
// signal_state_change on its word. Words may live in memory shared between processes.
#pragma once

#include <atomic>
#include <cstdint>

namespace winsim {

// Bumps the word and wakes every thread, in any process, that sleeps on it.
void signal_state_change(std::atomic<uint32_t>* word);

} // namespace winsim
