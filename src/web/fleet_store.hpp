// What the live page shows of a many-targets run: per target its state, the latest interval and a
// small summary of the last hour (per-minute loss and percentiles, a few minutes of intervals), so
// that a thousand targets fit in a few megabytes. The fleet Aggregator writes once per tick; the
// metrics endpoint reads on its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skerrow {

enum class TargetState { not_resolved, unreachable, draining, measuring };
// "not resolved", "unreachable", "draining", "measuring"
std::string_view target_state_text(TargetState state);

// One target's interval: counts of the interval, round trips of the interval (ns, 0 without samples).
struct FleetPoint {
  std::uint64_t unix_ms = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t p50 = 0;
  std::uint64_t p90 = 0;
  std::uint64_t p99 = 0;
  std::uint64_t rtt_max = 0;
};

struct FleetInfo {
  std::optional<std::string> tag;
  std::uint64_t interval_s = 1;
};

// Thread-safe: one writer (the fleet Aggregator), readers on the endpoint's thread. Memory per
// target is fixed (no growth with the run's length); memory_bytes() says how much.
class FleetStore {
 public:
  explicit FleetStore(FleetInfo info);
  ~FleetStore();
  FleetStore(const FleetStore&) = delete;
  FleetStore& operator=(const FleetStore&) = delete;

  // A target that starts (or restarts after its settings changed: its history begins again).
  void add_target(std::string_view name, std::string_view host);
  // A target removed from the file: it disappears from the page.
  void remove_target(std::string_view name);
  // The state and, once resolved, the address being measured ("" while not resolved).
  void set_state(std::string_view name, TargetState state, std::string_view address);
  // One interval of one target (the Aggregator calls it for every target at every tick).
  void record(std::string_view name, const FleetPoint& point);

  // GET /api/fleet: {"run":{...},"targets":[{"name","host","address","state","last":{...},
  // "hour":{...},"trend":[...]}...]} (the page sorts; this answer is in name order).
  std::string fleet_json() const;
  // GET /api/target?name=N: one target's intervals and minutes; nullopt for an unknown name.
  std::optional<std::string> target_json(std::string_view name) const;
  // How many targets, and the heap this store holds (for the benchmark).
  std::size_t size() const;
  std::size_t memory_bytes() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace skerrow
