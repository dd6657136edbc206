// The clock of the round-trip measurement: cheap, monotonic readings whose differences convert to
// nanoseconds. The invariant cycle counter when the processor has one (a few cycles per reading,
// converted by a multiply-and-shift calibrated at construction), otherwise the operating system's
// monotonic high-resolution counter. One clock per generation of sessions; copies are cheap.
#pragma once

#include <cstdint>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define SKERROW_CLOCK_HAS_TSC 1
#endif

namespace skerrow {

// ticks x 10^9 / ticks_per_second, rounded down, with a 128-bit product (an integer factor
// 10^9 / frequency would be 1.2 % off at 14.318 MHz and 0 above 1 GHz); saturates at the u64 limit.
std::uint64_t ticks_to_ns(std::uint64_t ticks, std::uint64_t ticks_per_second);

// The operating system's monotonic counter and its rate (CLOCK_MONOTONIC in nanoseconds on Linux,
// QueryPerformanceCounter on Windows).
std::uint64_t os_counter_now();
std::uint64_t os_counter_frequency();

// CPUID leaf 0x80000007, EDX bit 8: the cycle counter runs at a constant rate in every power state.
bool cpu_has_invariant_tsc();

class MeasurementClock {
 public:
  enum class Source { tsc, monotonic };

  // Chooses the source, and for the cycle counter measures its rate against the OS monotonic
  // clock for about 10 ms. `force_monotonic` skips the cycle counter.
  explicit MeasurementClock(bool force_monotonic = false);
  // A clock over `source` with a known rate, no measurement (tests and benchmarks; a rate of 10^9
  // over the monotonic source converts readings as they are).
  MeasurementClock(Source source, std::uint64_t ticks_per_second);

  std::uint64_t now() const {
#ifdef SKERROW_CLOCK_HAS_TSC
    if (source_ == Source::tsc) return __rdtsc();
#endif
    return os_counter_now();
  }

  // A difference of two readings, in nanoseconds.
  std::uint64_t to_ns(std::uint64_t ticks) const {
    if (source_ == Source::tsc) {
      return static_cast<std::uint64_t>((static_cast<unsigned __int128>(ticks) * tsc_mult_) >> kTscShift);
    }
    return ticks_to_ns(ticks, ticks_per_second_);
  }

  Source source() const { return source_; }
  std::string_view name() const { return source_ == Source::tsc ? "tsc" : "monotonic"; }
  std::uint64_t ticks_per_second() const { return ticks_per_second_; }

 private:
  static constexpr unsigned kTscShift = 32;

  Source source_;
  std::uint64_t ticks_per_second_;
  std::uint64_t tsc_mult_ = 0;  // nanoseconds per tick, scaled by 2^kTscShift
};

}  // namespace skerrow
