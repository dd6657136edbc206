/*
 * Does nothing on construction or destruction: no timer setting is touched here.
 */
#include "client/timer_resolution.hpp"

namespace skerrow {

TimerResolutionScope::TimerResolutionScope() = default;
TimerResolutionScope::~TimerResolutionScope() = default;

}  // namespace skerrow
