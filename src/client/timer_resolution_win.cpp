/*
 * Requests a 1 ms timer tick on construction and withdraws it on destruction only if it was
 * granted.
 */
#include "client/timer_resolution.hpp"

#include <windows.h>
#include <timeapi.h>

namespace skerrow {

TimerResolutionScope::TimerResolutionScope() : raised_(timeBeginPeriod(1) == TIMERR_NOERROR) {}

TimerResolutionScope::~TimerResolutionScope() {
  if (raised_) timeEndPeriod(1);
}

}  // namespace skerrow
