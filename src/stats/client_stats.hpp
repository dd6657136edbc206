// The client's statistics arithmetic, apart from any I/O: the tick that turns the sessions' counters
// into interval values and totals, the percentiles of the round-trip histogram, the retired totals
// that keep what replaced sessions counted, and the final report's values.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "client/counters.hpp"
#include "stats/stats_output.hpp"

namespace skerrow {

// A round-trip sum over sessions and generations: one session's `rtt_sum_ns` is a u64 that wraps
// (after about 100 days at 10,000 samples/s of 200 ms), what is summed across them is kept in 128
// bits, which no run can fill.
using RttSum = unsigned __int128;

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
  RttSum rtt_sum_ns = 0;
  std::uint64_t short_echo = 0;  // shown by the metrics and the page, not in the snapshots
  std::uint64_t remarked = 0;    // in the snapshots with --extended-stats only
};
ClientSums sums_of(const ClientCounts& v);
ClientSums& operator+=(ClientSums& a, const ClientSums& b);

// The p-th percentile (p in 1..100) of a histogram, interpolated inside its bucket; 0 when empty,
// the lower bound of the last bucket (16,106,127,360) when it falls there.
std::uint64_t percentile(const Histogram& h, unsigned p);

// `a - b` for counters, or 0 when `a` is below `b` (which should not happen): an interval never
// wraps around.
constexpr std::uint64_t floor_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The growth of a session's `rtt_sum_ns` between two readings, modulo 2^64: the sum may wrap in
// between, and it never goes back. (An interval adds far less than 2^64 ns: 584 years.)
constexpr std::uint64_t wrapping_sub(std::uint64_t now, std::uint64_t before) { return now - before; }

// What the sessions of earlier generations counted, so that the run's totals survive a restart.
// Shared by the client run, its Aggregator and the metrics endpoint.
//
// It also keeps the run's round-trip sum in 128 bits. A session's own `rtt_sum_ns` may wrap, so
// its value alone says nothing once it has; the Aggregator therefore tracks the current sessions:
// at every tick it adds each one's growth since its previous reading (modulo 2^64) to
// `rtt_sum_current`, and it adds the current sessions' whole sums to `sums.rtt_sum_ns` when it
// retires them. Exact as long as no session adds 2^64 ns (584 years) of round trips in one interval.
struct RetiredTotals {
  mutable std::mutex mutex;
  // The retired sessions' round-trip and IPDV histograms, made when the first generation retires:
  // many targets mostly never restart, and 4 KiB each of zeros add up.
  struct Histograms {
    Histogram rtt{};
    Histogram ipdv{};
  };
  std::unique_ptr<Histograms> histograms;
  ClientSums sums;  // the retired sessions; `rtt_sum_ns` their exact whole sums
  std::uint64_t rtt_min_run = kNoMinimum;
  std::uint64_t rtt_max_run = 0;
  // The jitter of the last generation replaced that had one (the mean of its sessions'), which the
  // final report shows when the current sessions have none yet.
  std::optional<std::uint64_t> jitter_ns;

  // The Aggregator's current sessions, each one's `rtt_sum_ns` at the latest tick (0 at the start),
  // and what they summed up to those readings.
  std::vector<std::shared_ptr<ClientCounters>> rtt_sessions;
  std::vector<std::uint64_t> rtt_seen;
  RttSum rtt_sum_current = 0;
};

// The run's round-trip sum now, retired and current sessions: the sum behind the final report's
// `rtt_avg` and the exposition's `_sum`. Takes the lock.
RttSum run_rtt_sum(const RetiredTotals& retired);

// The buckets of a histogram that hold counts: an interval's, which a few sessions fill in a few
// dozen of the 256. Only those buckets are written and walked.
class BucketCounts {
 public:
  void add(std::size_t bucket, std::uint64_t n) {
    if (n == 0) return;
    std::uint64_t& word = used_[bucket / 64];
    const std::uint64_t bit = std::uint64_t{1} << (bucket % 64);
    counts_[bucket] = (word & bit) ? counts_[bucket] + n : n;
    word |= bit;
  }
  // Calls f(bucket, count) for every bucket that holds counts, in order.
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t w = 0; w < used_.size(); ++w) {
      for (std::uint64_t bits = used_[w]; bits != 0; bits &= bits - 1) {
        const std::size_t b = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        f(b, counts_[b]);
      }
    }
  }

 private:
  std::array<std::uint64_t, kHistogramBuckets / 64> used_{};
  Histogram counts_;  // written where used_ says, never read elsewhere
};
std::uint64_t percentile(const BucketCounts& h, unsigned p);

// A histogram as a session's baseline keeps it: the buckets in use and their counts, in bucket
// order. A path fills a few dozen of the 256 buckets, so that a baseline takes a few hundred bytes
// where the whole array takes 2 KiB, and a fleet keeps two per session.
class SparseHistogram {
 public:
  // Moves the baseline to `now`, a later reading of the same histogram, and adds what each bucket
  // grew by since the baseline to `interval`. Walks only the pages in use.
  void advance(const HistogramReading& now, BucketCounts& interval);

 private:
  std::array<std::uint64_t, kHistogramBuckets / 64> used_{};
  std::vector<std::uint64_t> counts_;
};

// The Aggregator's view of the current sessions: their records and, per session, the values seen
// at the previous tick.
struct SessionBaseline {
  ClientSums sums;
  SparseHistogram histogram;
  SparseHistogram ipdv_histogram;
};
struct ClientTickState {
  std::vector<std::shared_ptr<ClientCounters>> sessions;
  std::vector<SessionBaseline> baselines;  // one per session, zero at the start
};
// Sessions start through replace_sessions, which also has the retired totals track their sums.
ClientTickState make_client_tick_state(std::vector<std::shared_ptr<ClientCounters>> sessions);

struct ClientTick {
  ClientValues interval;  // interval counts and the interval's round-trip values (pretty line)
  ClientValues totals;    // run totals with the same round-trip values (JSON snapshot)
  std::uint64_t inflight = 0;  // total sent, neither answered nor lost
  ClientSums sums;             // the run totals as summed (short echoes included)
  RttSum run_rtt_sum = 0;      // the run's round-trip sum at these readings, as run_rtt_sum gives it
};

// One tick: takes the sessions' interval extremes and moves the baselines to the current values,
// and the round-trip sums of the retired totals with them. Called on the thread that replaces the
// sessions.
ClientTick client_tick(ClientTickState& state, RetiredTotals& retired);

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
// one of the two, and `sessions` are the Aggregator's current ones (whose sums the retired totals
// track: the run waits for the Aggregator's acknowledgement of a new generation).
ClientFinal client_final_values(std::span<const std::shared_ptr<ClientCounters>> sessions,
                                const RetiredTotals& retired);

}  // namespace skerrow
