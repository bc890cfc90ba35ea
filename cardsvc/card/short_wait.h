#pragma once
// Waits shorter than the system's timer tick, for the threads that must look at the hardware
// again sooner than a millisecond (a CAN controller's two receive buffers, a flash page that
// programs in under a millisecond).
#include "platform/win32.h"

// A high-resolution waitable timer where the system has one, else an ordinary one (which
// comes due on the timer tick); nullptr when neither can be made.
HANDLE create_short_wait_timer();

// Waits at most `hundred_ns` (100 ns units) for `hd`, never longer than `limit_ms`; with no
// timer, `limit_ms` is the wait. A null `hd` waits the time only. True when `hd` was signalled.
bool short_wait(HANDLE timer, HANDLE hd, LONGLONG hundred_ns, DWORD limit_ms);
