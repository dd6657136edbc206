#include "client/arrival.hpp"

namespace skerrow {
namespace {

// On a line of its own: sessions on every worker may count at once where stamps are missing.
struct alignas(64) FallbackCount {
  std::atomic<std::uint64_t> value{0};
};
FallbackCount fallbacks;
FallbackCount send_fallbacks;

}  // namespace

ArrivalConverter::ArrivalConverter(const MeasurementClock& clock)
    : ticks_per_ns_q32_(static_cast<std::uint64_t>((static_cast<unsigned __int128>(clock.ticks_per_second()) << 32) /
                                                   1'000'000'000u)) {}

ArrivalReading ArrivalConverter::arrival(std::uint64_t measurement_now, std::int64_t stamp_clock_now_ns,
                                         std::optional<std::int64_t> stamp_ns) const {
  if (!stamp_ns) return {measurement_now, StampUse::missing};
  std::int64_t age_ns = stamp_clock_now_ns - *stamp_ns;
  if (age_ns > kMaxStampAgeNs || age_ns < -kStampLeadToleranceNs) return {measurement_now, StampUse::implausible};
  if (age_ns < 0) age_ns = 0;
  const auto age_ticks = static_cast<std::uint64_t>(
      (static_cast<unsigned __int128>(static_cast<std::uint64_t>(age_ns)) * ticks_per_ns_q32_) >> 32);
  // A reading of 0 means "not answered" to the ring buffer; a clock that young has no history.
  if (age_ticks >= measurement_now) return {measurement_now, StampUse::implausible};
  return {measurement_now - age_ticks, StampUse::kernel};
}

std::uint64_t receive_stamp_fallbacks() { return fallbacks.value.load(std::memory_order_relaxed); }
void count_receive_stamp_fallback() { fallbacks.value.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t send_stamp_fallbacks() { return send_fallbacks.value.load(std::memory_order_relaxed); }
void count_send_stamp_fallback() { send_fallbacks.value.fetch_add(1, std::memory_order_relaxed); }

}  // namespace skerrow
