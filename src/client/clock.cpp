#include "client/clock.hpp"

#include <chrono>
#include <limits>
#include <thread>

#ifdef SKERROW_CLOCK_HAS_TSC
#include <cpuid.h>
#endif

namespace skerrow {
namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

#ifdef SKERROW_CLOCK_HAS_TSC
struct PairedReading {
  std::uint64_t tsc;
  std::uint64_t ns;
};

// A cycle-counter reading matched to a monotonic one: the middle of the two counter readings around
// it, from the tightest of a few tries, so that an interrupt in between does not skew the rate.
PairedReading paired_reading() {
  PairedReading best{};
  std::uint64_t best_spread = std::numeric_limits<std::uint64_t>::max();
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t before = __rdtsc();
    const std::uint64_t ns = steady_ns();
    const std::uint64_t after = __rdtsc();
    if (after - before < best_spread) {
      best_spread = after - before;
      best = {before + (after - before) / 2, ns};
    }
  }
  return best;
}

std::uint64_t measure_tsc_rate() {
  constexpr auto kCalibration = std::chrono::milliseconds(10);
  const PairedReading start = paired_reading();
  std::this_thread::sleep_for(kCalibration);
  const PairedReading end = paired_reading();
  const std::uint64_t elapsed_ns = end.ns > start.ns ? end.ns - start.ns : 1;
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(end.tsc - start.tsc) * kNsPerSecond /
                                    elapsed_ns);
}
#endif

}  // namespace

std::uint64_t ticks_to_ns(std::uint64_t ticks, std::uint64_t ticks_per_second) {
  if (ticks_per_second == kNsPerSecond) return ticks;
  const unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * kNsPerSecond / ticks_per_second;
  return ns > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(ns);
}

bool cpu_has_invariant_tsc() {
#ifdef SKERROW_CLOCK_HAS_TSC
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 8)) != 0;
#else
  return false;
#endif
}

MeasurementClock::MeasurementClock(bool force_monotonic)
    : MeasurementClock(Source::monotonic, os_counter_frequency()) {
#ifdef SKERROW_CLOCK_HAS_TSC
  if (!force_monotonic && cpu_has_invariant_tsc()) {
    const std::uint64_t rate = measure_tsc_rate();
    if (rate > 0) *this = MeasurementClock(Source::tsc, rate);
  }
#else
  (void)force_monotonic;
#endif
}

MeasurementClock::MeasurementClock(Source source, std::uint64_t ticks_per_second)
    : source_(source), ticks_per_second_(ticks_per_second == 0 ? 1 : ticks_per_second) {
#ifndef SKERROW_CLOCK_HAS_TSC
  source_ = Source::monotonic;
#endif
  if (source_ == Source::tsc) {
    // Rounded to nearest; at 3 GHz the scale is about 1.4 x 10^9, so its rounding costs < 10^-9.
    tsc_mult_ = static_cast<std::uint64_t>(((static_cast<unsigned __int128>(kNsPerSecond) << kTscShift) +
                                            ticks_per_second_ / 2) /
                                           ticks_per_second_);
  }
}

}  // namespace skerrow
