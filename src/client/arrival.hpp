// When an echo arrived, on the session's measurement clock, from the kernel's receive timestamp.
// The kernel stamps a datagram on its own clock (the realtime clock on Linux, the performance
// counter on Windows) as it arrives; the session measures with another clock (cycle counter or
// monotonic). The two are joined by age: at the receive both clocks are read, the datagram's age
// is stamp-clock-now minus the stamp, and its arrival reading is measurement-now minus that age.
// A round trip then ends when the datagram reached this host, not when the event loop woke up.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "client/clock.hpp"

namespace skerrow {

// An older stamp is not believed: no datagram waits a second in a socket being read.
inline constexpr std::int64_t kMaxStampAgeNs = 1'000'000'000;
// A stamp this far ahead of the clock read after it means the clock was stepped in between; a
// smaller lead reads as age 0.
inline constexpr std::int64_t kStampLeadToleranceNs = 1'000'000;

// How an arrival reading was made: from the kernel's stamp, or at the receive for want of one.
enum class StampUse { kernel, missing, implausible };

struct ArrivalReading {
  std::uint64_t reading;  // on the measurement clock
  StampUse use;
};

class ArrivalConverter {
 public:
  explicit ArrivalConverter(const MeasurementClock& clock);

  // `measurement_now` and `stamp_clock_now_ns` are read together right after the receive;
  // `stamp_ns` is the kernel's stamp on the stamp clock, absent when the datagram carried none.
  // Without a usable stamp the reading is `measurement_now` itself.
  ArrivalReading arrival(std::uint64_t measurement_now, std::int64_t stamp_clock_now_ns,
                         std::optional<std::int64_t> stamp_ns) const;

 private:
  std::uint64_t ticks_per_ns_q32_;  // measurement ticks per nanosecond, scaled by 2^32
};

// Receives of every client session of this process that were timed at the receive instead of by
// a kernel stamp (the metrics endpoint shows it; 0 where stamps work).
std::uint64_t receive_stamp_fallbacks();
void count_receive_stamp_fallback();

// Sends of every client session of this process timed by the reading before the send, for want of
// the kernel's send stamp (the metrics endpoint shows it; 0 where send stamps work).
std::uint64_t send_stamp_fallbacks();
void count_send_stamp_fallback();

}  // namespace skerrow
