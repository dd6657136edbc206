// The client's statistics arithmetic, apart from any I/O: the tick that turns the sessions' counters
// into interval values and totals, the percentiles of the round-trip histogram, the retired totals
// that keep what replaced sessions counted, and the final report's values.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "client/counters.hpp"
#include "stats/stats_output.hpp"

namespace skerrow {

// The fourteen counters that are summed across sessions.
struct ClientSums {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t too_low = 0;
  std::uint64_t too_high = 0;
  std::uint64_t reordered = 0;
  std::uint64_t icmp_port_unreachable = 0;
  std::uint64_t icmp_host_unreachable = 0;
  std::uint64_t icmp_network_unreachable = 0;
  std::uint64_t send_error = 0;
  std::uint64_t recv_error = 0;
  std::uint64_t rtt_count = 0;
  std::uint64_t rtt_sum_ns = 0;
};
ClientSums sums_of(const ClientCounterValues& v);
ClientSums& operator+=(ClientSums& a, const ClientSums& b);

// The p-th percentile (p in 1..100) of a histogram, interpolated inside its bucket; 0 when empty,
// the lower bound of the last bucket (16,106,127,360) when it falls there.
std::uint64_t percentile(const Histogram& h, unsigned p);

// `a - b` for counters, or 0 when `a` is below `b` (which should not happen): an interval never
// wraps around.
constexpr std::uint64_t floor_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// What the sessions of earlier generations counted, so that the run's totals survive a restart.
// Shared by the client run and its Aggregator.
struct RetiredTotals {
  mutable std::mutex mutex;
  Histogram histogram{};
  ClientSums sums;
  std::uint64_t rtt_min_run = kNoMinimum;
  std::uint64_t rtt_max_run = 0;
};

// The Aggregator's view of the current sessions: their records and, per session, the values seen
// at the previous tick.
struct SessionBaseline {
  ClientSums sums;
  Histogram histogram{};
};
struct ClientTickState {
  std::vector<std::shared_ptr<ClientCounters>> sessions;
  std::vector<SessionBaseline> baselines;  // one per session, zero at the start
};
ClientTickState make_client_tick_state(std::vector<std::shared_ptr<ClientCounters>> sessions);

struct ClientTick {
  ClientValues interval;  // interval counts and the interval's round-trip values (pretty line)
  ClientValues totals;    // run totals with the same round-trip values (JSON snapshot)
  std::uint64_t inflight = 0;  // total sent minus total received, floored at 0
};

// One tick: takes the sessions' interval extremes and moves the baselines to the current values.
ClientTick client_tick(ClientTickState& state, const RetiredTotals& retired);

// A new generation of sessions: the current records are folded into the retired totals, the new
// ones start from zero baselines. What the old sessions counted since the last tick reaches the
// totals but no interval.
void replace_sessions(ClientTickState& state, std::vector<std::shared_ptr<ClientCounters>> sessions,
                      RetiredTotals& retired);

struct ClientFinal {
  ClientValues values;  // totals, with round-trip values over the whole run
  std::uint64_t inflight = 0;
};
// The sessions that are not yet retired, plus the retired totals: every record must be in exactly
// one of the two.
ClientFinal client_final_values(std::span<const std::shared_ptr<ClientCounters>> sessions,
                                const RetiredTotals& retired);

}  // namespace skerrow
