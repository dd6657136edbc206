#include <windows.h>

#include "client/clock.hpp"

namespace skerrow {

std::uint64_t os_counter_now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);  // cannot fail on Windows XP and later
  return static_cast<std::uint64_t>(now.QuadPart);
}

std::uint64_t os_counter_frequency() {
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::uint64_t>(f.QuadPart);
  }();
  return frequency;
}

}  // namespace skerrow
