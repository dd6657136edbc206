/*
 * Gives the monotonic clock as one nanosecond count, so its rate is 10^9 and ticks_to_ns() returns
 * differences unchanged.
 */
#include <time.h>

#include "client/clock.hpp"

namespace skerrow {

std::uint64_t os_counter_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t os_counter_frequency() { return 1'000'000'000; }

}  // namespace skerrow
