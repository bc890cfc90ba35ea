// Waking waiters. Every waitable object has a 32-bit futex word (see Object::wait_word);
// whoever changes an object's state in a way that may satisfy a wait calls
// signal_state_change on its word. Words may live in memory shared between processes.
#pragma once

#include "platform/decl/types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace winsim {

// Bumps the word and wakes every thread, in any process, that sleeps on it.
void signal_state_change(std::atomic<uint32_t>* word);

// The moment on the monotonic clock at which a wait gives up; never, for INFINITE.
struct Deadline {
    bool infinite = true;
    timespec at{};

    static Deadline after_ms(DWORD ms);
    bool passed() const;
};

enum class SleepResult { Woken, TimedOut, Unsupported };

// Sleeps while every words[i] still holds values[i], until a wake-up on one of them or the
// deadline; at most 64 words. It may return early: the caller tests its condition again.
// Unsupported: the kernel cannot wait on several words at once (before Linux 5.16).
SleepResult sleep_on_words(std::atomic<uint32_t>* const* words, const uint32_t* values, size_t n,
                           const Deadline& deadline);

} // namespace winsim
