// Echo arrival readings from kernel receive stamps: the age conversion, its guards, and the scale
// between the stamp clock's nanoseconds and the measurement clock's ticks.
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "client/arrival.hpp"

namespace skerrow {
namespace {

using Source = MeasurementClock::Source;
constexpr std::int64_t kRealtimeNow = 1'797'000'000'123'456'789;  // an instant in 2026, ns since 1970
constexpr std::uint64_t kMeasureNow = 50'000'000'000;             // 50 s after boot

TEST(ArrivalConverter, AgeOfTheStampTable) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> stamp;
    std::uint64_t reading;
    StampUse use;
  } cases[] = {
      {"fresh stamp", kRealtimeNow - 7'250, kMeasureNow - 7'250, StampUse::kernel},
      {"stamp at the same instant", kRealtimeNow, kMeasureNow, StampUse::kernel},
      {"stamp ahead by a little reads as age 0", kRealtimeNow + 3'000, kMeasureNow, StampUse::kernel},
      {"stamp ahead by the tolerance", kRealtimeNow + kStampLeadToleranceNs, kMeasureNow, StampUse::kernel},
      {"stamp further ahead: the clock was stepped", kRealtimeNow + kStampLeadToleranceNs + 1, kMeasureNow,
       StampUse::implausible},
      {"just under the age limit", kRealtimeNow - kMaxStampAgeNs, kMeasureNow - kMaxStampAgeNs, StampUse::kernel},
      {"absurdly old stamp", kRealtimeNow - kMaxStampAgeNs - 1, kMeasureNow, StampUse::implausible},
      {"a stamp of 0 (an unset field)", 0, kMeasureNow, StampUse::implausible},
      {"no stamp", std::nullopt, kMeasureNow, StampUse::missing},
  };
  const ArrivalConverter converter(MeasurementClock(Source::monotonic, 1'000'000'000));
  for (const auto& c : cases) {
    const ArrivalReading got = converter.arrival(kMeasureNow, kRealtimeNow, c.stamp);
    EXPECT_EQ(got.reading, c.reading) << c.what;
    EXPECT_EQ(got.use, c.use) << c.what;
  }
}

TEST(ArrivalConverter, AgeIsScaledToTheMeasurementClocksTicks) {
  struct Case {
    Source source;
    std::uint64_t ticks_per_second;
    std::int64_t age_ns;
    std::uint64_t age_ticks;
  } cases[] = {
      {Source::tsc, 3'000'000'000, 10'000, 30'000},
      {Source::tsc, 2'495'000'000, 1'000'000, 2'495'000},
      {Source::tsc, 5'200'000'000, 999'000'000, 5'194'800'000},  // above 2^32 ticks per second
      {Source::monotonic, 10'000'000, 12'345'600, 123'456},      // the usual Windows counter
  };
  for (const auto& c : cases) {
    const ArrivalConverter converter(MeasurementClock(c.source, c.ticks_per_second));
    const ArrivalReading got = converter.arrival(kMeasureNow, kRealtimeNow, kRealtimeNow - c.age_ns);
    ASSERT_EQ(got.use, StampUse::kernel);
    const std::uint64_t ticks = kMeasureNow - got.reading;
    // The scale is rounded down to 2^-32 ticks per ns: at most a tick short below a second of age.
    EXPECT_LE(ticks, c.age_ticks) << c.ticks_per_second;
    EXPECT_GE(ticks + 2, c.age_ticks) << c.ticks_per_second;
  }
}

TEST(ArrivalConverter, AnAgeBeyondTheClocksHistoryIsNotUsed) {
  // A reading of 0 would mean "not answered" to the ring buffer.
  const ArrivalConverter converter(MeasurementClock(Source::monotonic, 1'000'000'000));
  EXPECT_EQ(converter.arrival(5'000, kRealtimeNow, kRealtimeNow - 5'000).use, StampUse::implausible);
  EXPECT_EQ(converter.arrival(5'000, kRealtimeNow, kRealtimeNow - 5'000).reading, 5'000u);
  EXPECT_EQ(converter.arrival(5'001, kRealtimeNow, kRealtimeNow - 5'000).reading, 1u);
}

}  // namespace
}  // namespace skerrow
