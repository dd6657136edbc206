#include "stats/client_stats.hpp"

#include <algorithm>
#include <optional>

namespace skerrow {
namespace {

// A counter below its baseline (which should not happen) gives 0, never a wrap-around; the sum of
// round trips is the one value that wraps, and its interval is taken modulo 2^64. `now` and `base`
// are readings of one session.
ClientSums interval_of(const ClientSums& now, const ClientSums& base) {
  return {floor_sub(now.sent, base.sent),
          floor_sub(now.received, base.received),
          floor_sub(now.lost, base.lost),
          floor_sub(now.duplicated, base.duplicated),
          floor_sub(now.too_low, base.too_low),
          floor_sub(now.too_high, base.too_high),
          floor_sub(now.reordered, base.reordered),
          floor_sub(now.icmp_port_unreachable, base.icmp_port_unreachable),
          floor_sub(now.icmp_host_unreachable, base.icmp_host_unreachable),
          floor_sub(now.icmp_network_unreachable, base.icmp_network_unreachable),
          floor_sub(now.send_error, base.send_error),
          floor_sub(now.recv_error, base.recv_error),
          floor_sub(now.rtt_count, base.rtt_count),
          wrapping_sub(static_cast<std::uint64_t>(now.rtt_sum_ns), static_cast<std::uint64_t>(base.rtt_sum_ns)),
          floor_sub(now.short_echo, base.short_echo),
          floor_sub(now.remarked, base.remarked)};
}

// The jitter of a set of sessions: the mean of the RFC 3550 estimates of those that have one.
std::optional<std::uint64_t> mean_jitter(std::uint64_t sum, std::uint64_t sessions) {
  if (sessions == 0) return std::nullopt;
  return sum / sessions;
}

template <typename H>
void set_ipdv(ClientValues& out, const H& ipdv) {
  out.ipdv_p50 = percentile(ipdv, 50);
  out.ipdv_p99 = percentile(ipdv, 99);
}

// The round-trip values of a set of samples: their count and sum, extremes and histogram.
template <typename H>
void set_round_trip(ClientValues& out, const ClientSums& sums, std::uint64_t min, std::uint64_t max, const H& h) {
  // Never above the largest sample, so the quotient fits in 64 bits.
  out.rtt_avg = sums.rtt_count == 0 ? 0 : static_cast<std::uint64_t>(sums.rtt_sum_ns / sums.rtt_count);
  out.rtt_min = min == kNoMinimum ? 0 : min;
  out.rtt_max = max;
  // A percentile is interpolated inside its bucket and may land above the largest sample (or below
  // the smallest): it never leaves the range the samples actually span.
  // (0 is an empty histogram, which has no range to keep to; extremes read apart from the histogram
  // may cross in a race, and then they are no range either.)
  const bool ranged = max != 0 && out.rtt_min <= max;
  const auto within = [&](std::uint64_t v) { return v == 0 || !ranged ? v : std::clamp(v, out.rtt_min, max); };
  out.rtt_p50 = within(percentile(h, 50));
  out.rtt_p90 = within(percentile(h, 90));
  out.rtt_p95 = within(percentile(h, 95));
  out.rtt_p99 = within(percentile(h, 99));
}

// Packets sent and neither answered nor given up as lost. Sent minus received alone also counts
// every lost packet as "in flight" (and a duplicate as one less), so that a path losing 5 % shows
// ever more packets on their way.
std::uint64_t inflight_of(std::uint64_t sent, std::uint64_t received, std::uint64_t lost, std::uint64_t duplicated) {
  const std::uint64_t answered = floor_sub(received, duplicated);
  return floor_sub(floor_sub(sent, answered), lost);
}

ClientValues counter_values(const ClientSums& s) {
  ClientValues v;
  v.sent = s.sent;
  v.received = s.received;
  v.lost = s.lost;
  v.duplicated = s.duplicated;
  v.too_low = s.too_low;
  v.too_high = s.too_high;
  v.reordered = s.reordered;
  v.icmp_port_unreachable = s.icmp_port_unreachable;
  v.icmp_host_unreachable = s.icmp_host_unreachable;
  v.icmp_network_unreachable = s.icmp_network_unreachable;
  v.send_error = s.send_error;
  v.recv_error = s.recv_error;
  v.remarked = s.remarked;
  return v;
}

void add_histogram(Histogram& into, const Histogram& h) {
  for (std::size_t i = 0; i < kHistogramBuckets; ++i) into[i] += h[i];
}

}  // namespace

ClientSums& operator+=(ClientSums& a, const ClientSums& b) {
  a.sent += b.sent;
  a.received += b.received;
  a.lost += b.lost;
  a.duplicated += b.duplicated;
  a.too_low += b.too_low;
  a.too_high += b.too_high;
  a.reordered += b.reordered;
  a.icmp_port_unreachable += b.icmp_port_unreachable;
  a.icmp_host_unreachable += b.icmp_host_unreachable;
  a.icmp_network_unreachable += b.icmp_network_unreachable;
  a.send_error += b.send_error;
  a.recv_error += b.recv_error;
  a.rtt_count += b.rtt_count;
  a.rtt_sum_ns += b.rtt_sum_ns;
  a.short_echo += b.short_echo;
  a.remarked += b.remarked;
  return a;
}

ClientSums sums_of(const ClientCounts& v) {
  return {v.sent,
          v.received,
          v.lost,
          v.duplicated,
          v.too_low,
          v.too_high,
          v.reordered,
          v.icmp_port_unreachable,
          v.icmp_host_unreachable,
          v.icmp_network_unreachable,
          v.send_error,
          v.recv_error,
          v.rtt_count,
          v.rtt_sum_ns,
          v.short_echo,
          v.remarked};
}

namespace {

// The p-th percentile of `total` counts that walk(f) visits bucket by bucket in order, calling
// f(bucket, count) until it returns true. Buckets without counts may be left out.
template <typename Walk>
std::uint64_t percentile_of(std::uint64_t total, unsigned p, Walk&& walk) {
  using u128 = unsigned __int128;
  if (total == 0) return 0;
  std::uint64_t target = static_cast<std::uint64_t>((u128{total} * p + 99) / 100);
  target = std::clamp<std::uint64_t>(target, 1, total);
  std::uint64_t before = 0;
  std::uint64_t value = kLastBucketLower;  // as it stays when the target falls in the last bucket
  walk([&](std::size_t i, std::uint64_t count) {
    if (before + count < target) {
      before += count;
      return false;
    }
    if (i == kHistogramBuckets - 1) return true;  // open-ended: it reads as its lower bound
    const std::uint64_t k = target - before;
    const auto b = static_cast<unsigned>(i);
    value = bucket_lower(b) + static_cast<std::uint64_t>(u128{k} * bucket_width(b) / count);
    return true;
  });
  return value;
}

}  // namespace

std::uint64_t percentile(const Histogram& h, unsigned p) {
  std::uint64_t total = 0;
  for (const std::uint64_t count : h) total += count;
  return percentile_of(total, p, [&](auto&& f) {
    for (std::size_t i = 0; i < kHistogramBuckets; ++i) {
      if (h[i] != 0 && f(i, h[i])) return;
    }
  });
}

std::uint64_t percentile(const BucketCounts& h, unsigned p) {
  std::uint64_t total = 0;
  h.for_each([&](std::size_t, std::uint64_t count) { total += count; });
  return percentile_of(total, p, [&](auto&& f) {
    bool done = false;
    h.for_each([&](std::size_t i, std::uint64_t count) { done = done || f(i, count); });
  });
}

void SparseHistogram::advance(const HistogramReading& now, BucketCounts& interval) {
  constexpr std::size_t kPage = PagedHistogram::kPageBuckets;
  static_assert(kPage == 32, "a page is half of a word of the used-bucket bits");
  std::array<std::uint64_t, kHistogramBuckets / 64> used{};
  std::size_t was_at = 0;  // the next of the baseline's counts
  std::size_t in_use = 0;
  for (std::size_t page = 0; page < PagedHistogram::kPages; ++page) {
    const std::uint64_t was_used = (used_[page / 2] >> (page % 2 * kPage)) & 0xFFFF'FFFFu;
    if (((now.pages >> page) & 1u) == 0) {
      // A page never goes away while its histogram lives; were it to, its buckets now read 0.
      was_at += static_cast<std::size_t>(std::popcount(was_used));
      continue;
    }
    for (std::size_t j = 0; j < kPage; ++j) {
      const std::size_t b = page * kPage + j;
      const std::uint64_t was = ((was_used >> j) & 1u) ? counts_[was_at++] : 0;
      const std::uint64_t count = now.counts[b];
      interval.add(b, floor_sub(count, was));
      if (count == 0) continue;
      used[b / 64] |= std::uint64_t{1} << (b % 64);
      ++in_use;
    }
  }
  used_ = used;
  counts_.resize(in_use);  // its capacity stays: a tick allocates only when more buckets are in use
  std::size_t k = 0;
  for (std::size_t page = 0; page < PagedHistogram::kPages; ++page) {
    if (((now.pages >> page) & 1u) == 0) continue;
    for (std::size_t b = page * kPage; b < (page + 1) * kPage; ++b) {
      if (now.counts[b] != 0) counts_[k++] = now.counts[b];
    }
  }
}

ClientTickState make_client_tick_state(std::vector<std::shared_ptr<ClientCounters>> sessions) {
  ClientTickState state;
  state.baselines.resize(sessions.size());
  state.sessions = std::move(sessions);
  return state;
}

namespace {

// Caller holds the lock. The current sessions' growth since the latest tick, modulo 2^64.
RttSum current_rtt_sum_locked(const RetiredTotals& retired) {
  RttSum sum = retired.rtt_sum_current;
  for (std::size_t i = 0; i < retired.rtt_sessions.size(); ++i) {
    sum += wrapping_sub(retired.rtt_sessions[i]->rtt_sum_ns.load(std::memory_order_relaxed), retired.rtt_seen[i]);
  }
  return sum;
}

}  // namespace

RttSum run_rtt_sum(const RetiredTotals& retired) {
  std::lock_guard lock(retired.mutex);
  return retired.sums.rtt_sum_ns + current_rtt_sum_locked(retired);
}

ClientTick client_tick(ClientTickState& state, RetiredTotals& retired) {
  ClientSums totals;
  ClientSums interval;
  IntervalExtremes extremes;
  BucketCounts interval_histogram;
  BucketCounts interval_ipdv;
  HistogramReading histogram_now;
  std::uint64_t jitter_sum = 0;
  std::uint64_t jitter_sessions = 0;
  const std::size_t n = std::min(state.sessions.size(), state.baselines.size());
  for (std::size_t i = 0; i < n; ++i) {
    const ClientCounters& session = *state.sessions[i];
    const ClientCounts now = session.load_counts();
    SessionBaseline& base = state.baselines[i];
    const ClientSums current = sums_of(now);
    interval += interval_of(current, base.sums);
    totals += current;
    // The histograms are read before the extremes are taken, as they are read with the counters.
    session.histogram.read(histogram_now);
    base.histogram.advance(histogram_now, interval_histogram);
    session.ipdv_histogram.read(histogram_now);
    base.ipdv_histogram.advance(histogram_now, interval_ipdv);
    const IntervalExtremes taken = state.sessions[i]->take_interval_extremes();
    extremes.min = std::min(extremes.min, taken.min);
    extremes.max = std::max(extremes.max, taken.max);
    if (now.jitter_samples != 0) {
      jitter_sum += now.jitter_ns;
      ++jitter_sessions;
    }
    base.sums = current;
  }
  RttSum run_rtt_sum = 0;
  {
    // The readings just taken become the tracked ones: what grew up to them is folded in 128 bits.
    // (Only the Aggregator's thread, this one, changes the retired sums: it replaces sessions.)
    std::lock_guard lock(retired.mutex);
    totals += retired.sums;
    const std::size_t tracked = std::min(n, retired.rtt_sessions.size());
    for (std::size_t i = 0; i < tracked; ++i) {
      const auto reading = static_cast<std::uint64_t>(state.baselines[i].sums.rtt_sum_ns);
      retired.rtt_sum_current += wrapping_sub(reading, retired.rtt_seen[i]);
      retired.rtt_seen[i] = reading;
    }
    run_rtt_sum = retired.sums.rtt_sum_ns + retired.rtt_sum_current;
  }

  ClientTick tick;
  tick.interval = counter_values(interval);
  set_round_trip(tick.interval, interval, extremes.min, extremes.max, interval_histogram);
  // The totals' counters, the interval's round trips (the retired round trips are not used here).
  tick.totals = counter_values(totals);
  tick.totals.rtt_avg = tick.interval.rtt_avg;
  tick.totals.rtt_min = tick.interval.rtt_min;
  tick.totals.rtt_max = tick.interval.rtt_max;
  tick.totals.rtt_p50 = tick.interval.rtt_p50;
  tick.totals.rtt_p90 = tick.interval.rtt_p90;
  tick.totals.rtt_p95 = tick.interval.rtt_p95;
  tick.totals.rtt_p99 = tick.interval.rtt_p99;
  set_ipdv(tick.interval, interval_ipdv);
  tick.interval.jitter = mean_jitter(jitter_sum, jitter_sessions).value_or(0);
  tick.totals.jitter = tick.interval.jitter;
  tick.totals.ipdv_p50 = tick.interval.ipdv_p50;
  tick.totals.ipdv_p99 = tick.interval.ipdv_p99;
  tick.inflight = inflight_of(totals.sent, totals.received, totals.lost, totals.duplicated);
  tick.sums = totals;
  tick.run_rtt_sum = run_rtt_sum;
  return tick;
}

void replace_sessions(ClientTickState& state, std::vector<std::shared_ptr<ClientCounters>> sessions,
                      RetiredTotals& retired) {
  ClientSums sums;
  Histogram histogram{};
  std::uint64_t min_run = kNoMinimum;
  std::uint64_t max_run = 0;
  Histogram ipdv{};
  std::uint64_t jitter_sum = 0;
  std::uint64_t jitter_sessions = 0;
  for (const auto& session : state.sessions) {
    const ClientCounterValues v = session->load();
    sums += sums_of(v);
    add_histogram(histogram, v.histogram);
    add_histogram(ipdv, v.ipdv_histogram);
    min_run = std::min(min_run, v.rtt_min_run);
    max_run = std::max(max_run, v.rtt_max_run);
    if (v.jitter_samples != 0) {
      jitter_sum += v.jitter_ns;
      ++jitter_sessions;
    }
  }
  {
    std::lock_guard lock(retired.mutex);
    // The old sessions' round-trip sums come from the tracked ones, whatever their u64 wraps did.
    sums.rtt_sum_ns = current_rtt_sum_locked(retired);
    retired.sums += sums;
    if (!state.sessions.empty() && !retired.histograms) retired.histograms = std::make_unique<RetiredTotals::Histograms>();
    if (retired.histograms) add_histogram(retired.histograms->rtt, histogram);
    retired.rtt_min_run = std::min(retired.rtt_min_run, min_run);
    retired.rtt_max_run = std::max(retired.rtt_max_run, max_run);
    if (retired.histograms) add_histogram(retired.histograms->ipdv, ipdv);
    if (const auto jitter = mean_jitter(jitter_sum, jitter_sessions)) retired.jitter_ns = jitter;
    retired.rtt_sessions = sessions;
    retired.rtt_seen.assign(sessions.size(), 0);
    retired.rtt_sum_current = 0;
  }
  state = make_client_tick_state(std::move(sessions));
}

ClientFinal client_final_values(std::span<const std::shared_ptr<ClientCounters>> sessions,
                                const RetiredTotals& retired) {
  ClientSums sums;
  Histogram histogram;
  std::uint64_t min_run;
  std::uint64_t max_run;
  RttSum rtt_sum;
  Histogram ipdv;
  std::optional<std::uint64_t> retired_jitter;
  {
    std::lock_guard lock(retired.mutex);
    sums = retired.sums;
    histogram = retired.histograms ? retired.histograms->rtt : Histogram{};
    ipdv = retired.histograms ? retired.histograms->ipdv : Histogram{};
    retired_jitter = retired.jitter_ns;
    min_run = retired.rtt_min_run;
    max_run = retired.rtt_max_run;
    rtt_sum = retired.sums.rtt_sum_ns + current_rtt_sum_locked(retired);
  }
  std::uint64_t jitter_sum = 0;
  std::uint64_t jitter_sessions = 0;
  for (const auto& session : sessions) {
    const ClientCounterValues v = session->load();
    sums += sums_of(v);
    add_histogram(histogram, v.histogram);
    add_histogram(ipdv, v.ipdv_histogram);
    min_run = std::min(min_run, v.rtt_min_run);
    max_run = std::max(max_run, v.rtt_max_run);
    if (v.jitter_samples != 0) {
      jitter_sum += v.jitter_ns;
      ++jitter_sessions;
    }
  }
  sums.rtt_sum_ns = rtt_sum;  // not the sessions' own u64 sums, which may have wrapped
  ClientFinal final_values;
  final_values.values = counter_values(sums);
  set_round_trip(final_values.values, sums, min_run, max_run, histogram);
  set_ipdv(final_values.values, ipdv);
  // The estimate where the run ended: the current sessions', else the last generation's that had one.
  final_values.values.jitter = mean_jitter(jitter_sum, jitter_sessions).value_or(retired_jitter.value_or(0));
  final_values.inflight = inflight_of(sums.sent, sums.received, sums.lost, sums.duplicated);
  return final_values;
}

}  // namespace skerrow
