// The measurement clock: exact conversion of counter ticks at a given rate, the cycle counter's
// multiply-and-shift, and both real sources against the steady clock over a short sleep.
#include <chrono>
#include <cstdint>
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
  const MeasurementClock clock(/*force_monotonic=*/true);
  EXPECT_EQ(clock.source(), Source::monotonic);
  EXPECT_EQ(clock.name(), "monotonic");
  EXPECT_EQ(clock.ticks_per_second(), os_counter_frequency());
  expect_monotonic(clock);
  expect_agrees_with_steady_clock(clock);
}

TEST(MeasurementClock, CycleCounterWhenInvariant) {
  const MeasurementClock clock;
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
