// The 1 ms timer period the service asks for at start, held for a scope by a benchmark
// that runs the service's code in this process or whose own waits would otherwise end on
// the default 15.625 ms tick and hide the figure it measures.
#pragma once

#include "platform/win32.h"

class TimerPeriod {
  public:
    TimerPeriod() : asked_(timeBeginPeriod(1) == TIMERR_NOERROR) {}
    ~TimerPeriod() {
        if (asked_)
            timeEndPeriod(1);
    }
    TimerPeriod(const TimerPeriod&) = delete;
    TimerPeriod& operator=(const TimerPeriod&) = delete;

  private:
    bool asked_;
};
