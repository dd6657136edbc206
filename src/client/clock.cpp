#include "client/clock.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "runtime/blocking_worker.hpp"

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

struct PairedReading {
  std::uint64_t counter;
  std::uint64_t ns;
};

// A counter reading matched to a monotonic one: the middle of the two counter readings around it,
// from the tightest of a few tries, so that an interrupt in between does not skew the rate.
// Nothing when the counter went back between two readings.
std::optional<PairedReading> paired_reading(const CalibrationSources& sources) {
  PairedReading best{};
  std::uint64_t best_spread = std::numeric_limits<std::uint64_t>::max();
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t before = sources.counter();
    const std::uint64_t ns = sources.monotonic_ns();
    const std::uint64_t after = sources.counter();
    if (after < before) return std::nullopt;
    if (after - before < best_spread) {
      best_spread = after - before;
      best = {before + (after - before) / 2, ns};
    }
  }
  return best;
}

// Ticks per second over a window, or nothing when the counter or the clock did not go forward.
std::optional<std::uint64_t> window_rate(const PairedReading& start, const PairedReading& end) {
  if (end.counter <= start.counter || end.ns <= start.ns) return std::nullopt;
  const unsigned __int128 rate =
      static_cast<unsigned __int128>(end.counter - start.counter) * kNsPerSecond / (end.ns - start.ns);
  if (rate > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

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

MeasurementClock::MeasurementClock() : MeasurementClock(Source::monotonic, os_counter_frequency()) {}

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

CounterCalibration calibrate_counter(const CalibrationSources& sources) {
  const auto r0 = paired_reading(sources);
  sources.wait(kCalibrationWindow);
  const auto r1 = paired_reading(sources);
  sources.wait(kCalibrationWindow);
  const auto r2 = paired_reading(sources);
  if (!r0 || !r1 || !r2) return {std::nullopt, "the cycle counter went back"};
  if (r1->ns <= r0->ns || r2->ns <= r1->ns) return {std::nullopt, "the monotonic clock did not advance"};
  const auto first = window_rate(*r0, *r1);
  const auto second = window_rate(*r1, *r2);
  if (!first || !second) return {std::nullopt, "the cycle counter went back or stood still"};
  const std::uint64_t low = std::min(*first, *second);
  const std::uint64_t high = std::max(*first, *second);
  const auto ppm = static_cast<std::uint64_t>(static_cast<unsigned __int128>(high - low) * 1'000'000 / high);
  if (ppm > kCalibrationAgreementPpm) {
    return {std::nullopt, fmt::format("two calibration windows disagree: {} and {} ticks/s", *first, *second)};
  }
  const std::uint64_t rate = *window_rate(*r0, *r2);
  if (rate < kMinCounterRate || rate > kMaxCounterRate) {
    return {std::nullopt, fmt::format("implausible cycle counter rate of {} ticks/s", rate)};
  }
  return {rate, fmt::format("{} ticks/s, two calibration windows within {} ppm", rate, ppm)};
}

MeasurementClock clock_from_calibration(const CounterCalibration& calibration) {
  if (!calibration.ticks_per_second) return MeasurementClock();
  const MeasurementClock clock(MeasurementClock::Source::tsc, *calibration.ticks_per_second);
  // The multiply-and-shift factor must turn a second of ticks into a second: a factor of 0 would
  // read every round trip as 0 and drop it, a factor rounded from below 1 would overstate it.
  const std::uint64_t second = clock.to_ns(*calibration.ticks_per_second);
  if (second < 999'000'000 || second > 1'001'000'000) return MeasurementClock();
  return clock;
}

MeasurementClock choose_measurement_clock(bool force_monotonic) {
  std::string why = force_monotonic ? "forced" : "no invariant cycle counter";
  MeasurementClock clock;
#ifdef SKERROW_CLOCK_HAS_TSC
  if (!force_monotonic && cpu_has_invariant_tsc()) {
    const CalibrationSources sources{[] { return static_cast<std::uint64_t>(__rdtsc()); }, steady_ns,
                                     [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
    // A busy machine can spoil one calibration (a preemption inside a paired reading): a few tries.
    for (int attempt = 0; attempt < 3 && clock.source() != MeasurementClock::Source::tsc; ++attempt) {
      const CounterCalibration calibration = calibrate_counter(sources);
      clock = clock_from_calibration(calibration);
      why = calibration.verdict;
    }
  }
#endif
  logf(Level::debug, kTargetClient, "measurement clock: {} ({})", clock.name(), why);
  return clock;
}

asio::awaitable<MeasurementClock> choose_measurement_clock_off_loop() {
  BlockingWorker worker("clock-calibrate");
  co_return co_await worker.async_run<MeasurementClock>(
      co_await asio::this_coro::executor, [] { return choose_measurement_clock(); }, asio::use_awaitable);
}

}  // namespace skerrow
