// What the live page shows of a many-targets run: per target its state, the latest interval and a
// small summary of the last hour (per-minute loss and percentiles, two minutes of intervals), so
// that a thousand targets fit in a few megabytes. The fleet Aggregator writes once per tick; the
// metrics endpoint reads on its own thread.
//
// Memory per target is fixed: up to kFleetIntervals interval slots of 32 bytes (round trips,
// jitter and IPDV packed in 16 bits, within 0.025%), kFleetMinutes minute slots of 20 bytes, the
// latest interval whole, the name, host and address: about 5.5 KB at 1,000 targets (5.5 MB in
// all). The intervals of all targets share a budget of kFleetIntervalBudget, so that a larger
// fleet keeps fewer seconds of each target (never fewer than kFleetFewestIntervals): 10,000
// targets hold 2.7 KB each, 27 MB (memory_bytes() counts it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace skerrow {

enum class TargetState { not_resolved, unreachable, draining, measuring };
// "not resolved", "unreachable", "draining", "measuring"
std::string_view target_state_text(TargetState state);

// One target's interval: counts of the interval, round trips of the interval (ns, 0 without samples),
// the path's own figures of the interval (jitter and absolute IPDV percentiles in ns, re-marked
// echoes).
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
  std::uint64_t jitter = 0;
  std::uint64_t ipdv_p50 = 0;
  std::uint64_t ipdv_p99 = 0;
  std::uint64_t remarked = 0;
};

// One target's interval as a tick hands it over.
struct FleetRecord {
  std::string_view name;
  FleetPoint point;
};

struct FleetInfo {
  std::optional<std::string> tag;
  std::uint64_t interval_s = 1;
};

// The intervals kept per target for its charts, and the minutes of its hour. Up to 2,184 targets
// keep kFleetIntervals each; beyond, as many as the budget allows.
inline constexpr std::size_t kFleetIntervals = 120;
inline constexpr std::size_t kFleetFewestIntervals = 30;
inline constexpr std::size_t kFleetIntervalBudget = 8 * 1024 * 1024;
inline constexpr std::size_t kFleetMinutes = 60;
// The intervals each target of a fleet of that size keeps.
std::size_t fleet_interval_capacity(std::size_t targets);

// Thread-safe: one writer (the fleet Aggregator), readers on the endpoint's thread. Memory per
// target is fixed (no growth with the run's length); memory_bytes() says how much. A reader holds
// the lock only to copy a few dozen targets at a time and formats outside it, so the writer never
// waits for more than that copy, however many targets a page asks for.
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
  // One interval of one target (the Aggregator calls it for every target at every tick). Its
  // minute is the minute of `unix_ms` (UTC); the store's "now" is the latest interval recorded.
  void record(std::string_view name, const FleetPoint& point);
  // The same for many targets under one lock, fastest in name order (a reader waits for them all:
  // the Aggregator hands over a few hundred at a time).
  void record(std::span<const FleetRecord> records);

  // GET /api/fleet, in name order (the page sorts):
  //   {"run":{"role":"client","tag":T,"interval_s":N,"targets":N,"now_ms":MS},"targets":[
  //     {"name","host","address","state",
  //      "last":{"t":MS,"sent","received","lost","loss":PERCENT,"p50_ns","p99_ns","jitter_ns",
  //              "remarked"} or null,
  //      "hour":{"minutes":N,"sent","received","lost","loss","p50_ns","p99_ns"},
  //      "trend":[PERCENT or null, ...]}, ...]}
  // "loss" is the share of the packets decided in the span that were lost, lost / (received +
  // lost) (an interval that gives up packets sent in an earlier one stays within 100%), null when
  // none was; a round trip (and the jitter) is null without samples. The hour covers the minutes of the last 60 up
  // to "now" that hold intervals; its p50 is the median of those minutes' p50s, its p99 the
  // highest of their p99s (a minute's p50 is the mean of its intervals' p50s weighted by their
  // echoes, its p99 the highest of theirs). The trend is the loss of each minute from the oldest of
  // those up to the target's latest, null for a minute without a packet decided.
  std::string fleet_json() const;
  // GET /api/target?name=N: {"name","host","address","state","interval_s",
  //   "intervals":{"keys":["t","sent","lost","duplicated","reordered","p50_ns","p90_ns","p99_ns",
  //                "max_ns","jitter_ns","ipdv_p50_ns","ipdv_p99_ns","remarked"],"rows":[[...],...]},
  //   "minutes":{"keys":["t","sent","received","lost","p50_ns","p99_ns"],"rows":[[...],...]}}
  // oldest first; "t" in epoch milliseconds (intervals to the second, minutes at their start), a
  // round trip 0 without samples (an interval's to 12 significant bits, as its jitter and IPDV;
  // its duplicates, reorders and re-marks up to 65,535). nullopt for an unknown name.
  std::optional<std::string> target_json(std::string_view name) const;
  // How many targets, and the heap this store holds (for the benchmark).
  std::size_t size() const;
  std::size_t memory_bytes() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace skerrow
