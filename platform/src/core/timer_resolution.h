// The resolution of the system timer as a process sees it: timed waits and Sleep end on a
// tick of the system clock. Internal.
#pragma once

#include "platform/src/core/wait.h"

#include <cstdint>

namespace winsim {

// The calling process's tick: the finest period it asked for with timeBeginPeriod and has
// not given back, or the default 15.625 ms (64 ticks a second) when it asked for none.
uint64_t timer_tick_ns();

// When a wait of `ms` milliseconds started now times out. Windows counts the time from the
// last tick and ends the wait on the first tick at or after that: a wait shorter than one
// tick lasts up to one tick, one between one and two ticks lasts one to two ticks.
Deadline timer_deadline(DWORD ms);

} // namespace winsim
