#pragma once
// Waits shorter than the system's timer tick, for the threads that must look at the hardware
// again sooner than a millisecond (a CAN controller's two receive buffers, a flash page that
// programs in under a millisecond).
#include "platform/win32.h"

// A high-resolution waitable timer where the system has one, else an ordinary one (which
// comes due on the timer tick); with neither, every wait lasts its limit.
class short_wait_timer {
  public:
    short_wait_timer();
    ~short_wait_timer();
    short_wait_timer(const short_wait_timer&) = delete;
    short_wait_timer& operator=(const short_wait_timer&) = delete;

    // Waits at most `hundred_ns` (100 ns units) for `hd`, never longer than `limit_ms`. A
    // null `hd` waits the time only. True when `hd` was signalled.
    bool wait(HANDLE hd, LONGLONG hundred_ns, DWORD limit_ms);

  private:
    HANDLE timer_;
};
