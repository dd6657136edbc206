// The clock of the round-trip measurement: cheap, monotonic readings whose differences convert to
// nanoseconds. The invariant cycle counter when the processor has one and its calibration against
// the monotonic clock holds up (a few cycles per reading, converted by a multiply-and-shift),
// otherwise the operating system's monotonic high-resolution counter. Chosen once per run, off the
// event loops; copies are cheap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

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

  // The operating system's monotonic counter at its own rate.
  MeasurementClock();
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

// Calibration of a counter against the monotonic clock: two windows back to back, each a counter
// reading paired with a monotonic one at both ends. The counter is trusted only when it went
// forward in both, the windows give rates within kCalibrationAgreementPpm of each other, and the
// rate over both lies between kMinCounterRate and kMaxCounterRate (a conversion factor that is not
// 0, and a resolution no coarser than the monotonic clock's).
inline constexpr std::chrono::milliseconds kCalibrationWindow{20};
inline constexpr std::uint64_t kCalibrationAgreementPpm = 250;
inline constexpr std::uint64_t kMinCounterRate = 1'000'000;          // 1 MHz
inline constexpr std::uint64_t kMaxCounterRate = 100'000'000'000;    // 100 GHz

// What a calibration reads, injectable so that tests can give a counter that jumps or races.
struct CalibrationSources {
  std::function<std::uint64_t()> counter;
  std::function<std::uint64_t()> monotonic_ns;
  std::function<void(std::chrono::nanoseconds)> wait;
};
struct CounterCalibration {
  std::optional<std::uint64_t> ticks_per_second;  // nothing: not to be trusted
  std::string verdict;                            // why, for the log
};
CounterCalibration calibrate_counter(const CalibrationSources& sources);

// The cycle counter at the calibrated rate, or the monotonic clock when `calibration` found none.
MeasurementClock clock_from_calibration(const CounterCalibration& calibration);

// The run's clock: the cycle counter when the processor has an invariant one and it calibrates (up
// to three tries), otherwise the monotonic clock; logs the choice at DEBUG. Blocks for two calibration windows:
// never call it on an event loop (choose_measurement_clock_off_loop does the same on a thread of
// its own). `force_monotonic` skips the cycle counter.
MeasurementClock choose_measurement_clock(bool force_monotonic = false);
asio::awaitable<MeasurementClock> choose_measurement_clock_off_loop();

}  // namespace skerrow
