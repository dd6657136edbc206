// The measurement clock: exact conversion of counter ticks at a given rate, the cycle counter's
// multiply-and-shift, the calibration that decides whether the cycle counter is trusted (with
// scripted counters that jump or race), and both real sources against the steady clock over a
// short sleep.
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "client/clock.hpp"

namespace skerrow {
namespace {

using Source = MeasurementClock::Source;
constexpr std::uint64_t kU64Max = 18'446'744'073'709'551'615u;

TEST(TicksToNs, ExactAtTheCountersRate) {
  struct Case {
    std::uint64_t ticks;
    std::uint64_t ticks_per_second;
    std::uint64_t ns;
  } cases[] = {
      {14'318'180, 14'318'180, 1'000'000'000},  // an integer factor of 69 would give 987,954,420
      {1'431'818, 14'318'180, 100'000'000},
      {1, 14'318'180, 69},
      {3, 14'318'180, 209},
      {3'000'000'000, 3'000'000'000, 1'000'000'000},  // an integer factor would be 0
      {1, 3'000'000'000, 0},
      {7, 3'000'000'000, 2},
      {kU64Max, 3'000'000'000, 6'148'914'691'236'517'205},  // needs the 128-bit product
      {kU64Max, 1'000'000'000, kU64Max},
      {1ull << 62, 14'318'180, kU64Max},  // saturates rather than wrapping
      {10'000'000, 10'000'000, 1'000'000'000},  // the usual Windows counter rate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ticks_to_ns(c.ticks, c.ticks_per_second), c.ns) << c.ticks << " at " << c.ticks_per_second;
    EXPECT_EQ(MeasurementClock(Source::monotonic, c.ticks_per_second).to_ns(c.ticks), c.ns);
  }
}

TEST(TscConversion, MultiplyAndShiftIsWithinRounding) {
  struct Case {
    std::uint64_t ticks_per_second;
    std::uint64_t ticks;
    std::uint64_t ns;
  } cases[] = {
      {3'000'000'000, 3'000'000'000, 1'000'000'000},
      {3'000'000'000, 3'000, 1'000},
      {2'495'000'000, 2'495'000'000ull * 60, 60'000'000'000},  // a minute at 2.495 GHz
      {1'000'000'000, 123'456'789, 123'456'789},
  };
  for (const auto& c : cases) {
    const MeasurementClock clock(Source::tsc, c.ticks_per_second);
    EXPECT_EQ(clock.source(), Source::tsc);
    EXPECT_EQ(clock.name(), "tsc");
    // The scale is rounded to within 2^-33 ns per tick: under 1 ns per second of ticks below
    // 8 GHz, plus 1 for rounding down.
    const std::uint64_t got = clock.to_ns(c.ticks);
    EXPECT_LE(got > c.ns ? got - c.ns : c.ns - got, 1 + c.ns / 1'000'000'000) << c.ticks_per_second;
  }
  EXPECT_EQ(MeasurementClock(Source::tsc, 3'000'000'000).to_ns(0), 0u);
  EXPECT_EQ(MeasurementClock(Source::tsc, 3'000'000'000).to_ns(2), 0u);
}

// A scripted counter against a scripted monotonic clock, which advances only when the calibration
// waits; `counter_at` gives the counter at a monotonic time.
CounterCalibration calibrate_scripted(const std::function<std::uint64_t(std::uint64_t)>& counter_at,
                                      bool time_advances = true) {
  std::uint64_t now_ns = 1'000'000'000;
  return calibrate_counter({[&] { return counter_at(now_ns); }, [&] { return now_ns; },
                            [&](std::chrono::nanoseconds d) {
                              if (time_advances) now_ns += static_cast<std::uint64_t>(d.count());
                            }});
}

TEST(ClockCalibration, OnlyACounterThatAgreesWithTheMonotonicClockIsTrusted) {
  // The second window begins at 1.02 s of monotonic time, and ends at 1.04 s.
  const std::uint64_t second_window = 1'030'000'000;
  struct Case {
    const char* name;
    std::function<std::uint64_t(std::uint64_t)> counter_at;
    std::uint64_t rate;  // 0: the monotonic clock is chosen
    bool time_advances = true;
  } cases[] = {
      {"3 GHz", [](std::uint64_t ns) { return 3 * ns; }, 3'000'000'000},
      {"14.318 MHz", [](std::uint64_t ns) { return ns / 1'000'000 * 14'318; }, 14'318'000},
      {"jumps back 2/3 s (a core whose counter is behind)",
       [=](std::uint64_t ns) { return ns < second_window ? 3 * ns : 3 * ns - 2'000'000'000; }, 0},
      {"10 us behind in the second window: 500 ppm apart",
       [=](std::uint64_t ns) { return ns < second_window ? 3 * ns : 3 * ns - 30'000; }, 0},
      {"10 us ahead in the second window",
       [=](std::uint64_t ns) { return ns < second_window ? 3 * ns : 3 * ns + 30'000; }, 0},
      {"10^15 ticks/s", [](std::uint64_t ns) { return ns * 1'000'000; }, 0},
      {"5 x 10^18 ticks/s: a conversion factor of 0", [](std::uint64_t ns) { return ns * 5'000'000'000; }, 0},
      {"wraps past 2^64 between the windows",
       [](std::uint64_t ns) { return 3 * ns + (~std::uint64_t{0} - 3'090'000'000); }, 0},
      {"stands still", [](std::uint64_t) { return std::uint64_t{42}; }, 0},
      {"100 kHz: coarser than the monotonic clock", [](std::uint64_t ns) { return ns / 10'000; }, 0},
      {"the monotonic clock does not advance", [](std::uint64_t ns) { return 3 * ns; }, 0, false},
  };
  for (const auto& c : cases) {
    const CounterCalibration calibration = calibrate_scripted(c.counter_at, c.time_advances);
    EXPECT_FALSE(calibration.verdict.empty()) << c.name;
    const MeasurementClock clock = clock_from_calibration(calibration);
    if (c.rate == 0) {
      EXPECT_FALSE(calibration.ticks_per_second) << c.name << ": " << calibration.verdict;
      EXPECT_EQ(clock.source(), Source::monotonic) << c.name;
      EXPECT_EQ(clock.ticks_per_second(), os_counter_frequency()) << c.name;
    } else {
      ASSERT_TRUE(calibration.ticks_per_second) << c.name << ": " << calibration.verdict;
      EXPECT_EQ(*calibration.ticks_per_second, c.rate) << c.name;
#ifdef SKERROW_CLOCK_HAS_TSC
      EXPECT_EQ(clock.source(), Source::tsc) << c.name;
#endif
    }
  }
  // Rates whose multiply-and-shift factor would be 0 or far off fall back, whatever calibrated them.
  for (const std::uint64_t rate : {5'000'000'000'000'000'000u, 10'000'000'000'000'000'000u}) {
    EXPECT_EQ(clock_from_calibration({rate, ""}).source(), Source::monotonic) << rate;
  }
}

// Both real sources measure a short sleep as the steady clock does, to within a loose 5 %.
void expect_agrees_with_steady_clock(const MeasurementClock& clock) {
  using namespace std::chrono;
  const auto steady_start = steady_clock::now();
  const std::uint64_t start = clock.now();
  std::this_thread::sleep_for(50ms);
  const std::uint64_t end = clock.now();
  const auto steady_ns = duration_cast<nanoseconds>(steady_clock::now() - steady_start).count();
  ASSERT_GT(end, start);
  const double measured = static_cast<double>(clock.to_ns(end - start));
  EXPECT_NEAR(measured, static_cast<double>(steady_ns), 0.05 * static_cast<double>(steady_ns)) << clock.name();
}

void expect_monotonic(const MeasurementClock& clock) {
  std::uint64_t previous = clock.now();
  for (int i = 0; i < 100'000; ++i) {
    const std::uint64_t reading = clock.now();
    ASSERT_GE(reading, previous) << clock.name() << " at reading " << i;
    previous = reading;
  }
}

TEST(MeasurementClock, ForcedMonotonicSource) {
  const MeasurementClock clock = choose_measurement_clock(/*force_monotonic=*/true);
  EXPECT_EQ(clock.source(), Source::monotonic);
  EXPECT_EQ(clock.name(), "monotonic");
  EXPECT_EQ(clock.ticks_per_second(), os_counter_frequency());
  expect_monotonic(clock);
  expect_agrees_with_steady_clock(clock);
}

TEST(MeasurementClock, CycleCounterWhenInvariant) {
  const MeasurementClock clock = choose_measurement_clock();
  if (!cpu_has_invariant_tsc()) {
    EXPECT_EQ(clock.source(), Source::monotonic);
    GTEST_SKIP() << "this processor has no invariant cycle counter";
  }
  EXPECT_EQ(clock.source(), Source::tsc);
  EXPECT_GT(clock.ticks_per_second(), 100'000'000u);  // the calibration found a plausible rate
  expect_monotonic(clock);
  expect_agrees_with_steady_clock(clock);
}

}  // namespace
}  // namespace skerrow
