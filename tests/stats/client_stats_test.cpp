// The client's statistics arithmetic: percentiles of the round-trip histogram, the tick's interval
// values and totals, the retired totals across a restart, and the final report's values.
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "stats/client_stats.hpp"

namespace skerrow {
namespace {

constexpr std::uint64_t kLastBucket = 16'106'127'360;

Histogram samples_histogram(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> ns_times_count) {
  Histogram h{};
  for (const auto& [ns, count] : ns_times_count) h[histogram_bucket(ns)] += count;
  return h;
}

TEST(Percentile, InterpolatesInsideTheBucket) {
  struct Case {
    const char* name;
    Histogram h;
    std::uint64_t p50, p90, p95, p99;
  } cases[] = {
      {"empty", {}, 0, 0, 0, 0},
      {"one 5 ns sample: bucket 5 up to its upper edge", samples_histogram({{5, 1}}), 6, 6, 6, 6},
      {"two 1000 ns samples in bucket 63 (960, width 64)", samples_histogram({{1000, 2}}), 992, 1024, 1024, 1024},
      {"a 20 s sample: the open-ended last bucket", samples_histogram({{20'000'000'000, 1}}), kLastBucket,
       kLastBucket, kLastBucket, kLastBucket},
      {"one fast sample, 99 in bucket 63", samples_histogram({{1, 1}, {1000, 99}}), 991, 1017, 1020, 1023},
      {"98 at 1 us, 2 beyond 16 s", samples_histogram({{1000, 98}, {20'000'000'000, 2}}), 992, 1018, 1022,
       kLastBucket},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentile(c.h, 50), c.p50) << c.name;
    EXPECT_EQ(percentile(c.h, 90), c.p90) << c.name;
    EXPECT_EQ(percentile(c.h, 95), c.p95) << c.name;
    EXPECT_EQ(percentile(c.h, 99), c.p99) << c.name;
    // The same histogram as an interval's buckets in use.
    BucketCounts sparse;
    for (std::size_t b = 0; b < kHistogramBuckets; ++b) sparse.add(b, c.h[b]);
    for (const unsigned p : {1u, 50u, 90u, 95u, 99u, 100u}) EXPECT_EQ(percentile(sparse, p), percentile(c.h, p)) << c.name;
  }
}

TEST(Percentile, TargetAndInterpolationDoNotOverflow) {
  Histogram h{};
  h[10] = 1ull << 62;  // lower 10, width 1
  h[20] = 1ull << 62;  // lower 24, width 2
  EXPECT_EQ(percentile(h, 50), 11u);  // the target is exactly bucket 10's last sample
  EXPECT_EQ(percentile(h, 99), 25u);
}

// Counts as a session would: `sent` packets, `received` echoes and the round-trip samples.
void count(ClientCounters& c, std::uint64_t sent, std::uint64_t received, std::initializer_list<std::uint64_t> rtts) {
  add(c.sent, sent);
  add(c.received, received);
  for (const std::uint64_t ns : rtts) c.record_sample(ns);
}

class ClientStatsTest : public ::testing::Test {
 protected:
  std::shared_ptr<ClientCounters> a = std::make_shared<ClientCounters>();
  std::shared_ptr<ClientCounters> b = std::make_shared<ClientCounters>();
  RetiredTotals retired;
  ClientTickState state;
  // As the Aggregator starts them: the retired totals track their round-trip sums from here.
  void SetUp() override { replace_sessions(state, {a, b}, retired); }
};

// A baseline advanced through later readings of a histogram gives each bucket's growth since the
// previous reading: across page and word edges, the first and last buckets, buckets that start to
// be used, and pages taken in between.
TEST(SparseHistogram, AdvanceGivesEachBucketsGrowthSinceTheLastReading) {
  PagedHistogram live;
  SparseHistogram baseline;
  Histogram seen{};
  const std::vector<std::vector<std::pair<std::size_t, std::uint64_t>>> steps = {
      {},
      {{40, 3}},
      {{40, 1}, {31, 2}, {32, 5}},
      {{0, 1}, {255, ~std::uint64_t{0} >> 1}, {63, 4}, {64, 6}},
      {},
      {{127, 7}, {128, 8}, {40, 2}, {200, 1}},
  };
  for (std::size_t step = 0; step < steps.size(); ++step) {
    Histogram grew{};
    for (const auto& [b, n] : steps[step]) {
      live.add(b, n);
      grew[b] += n;
      seen[b] += n;
    }
    HistogramReading reading;
    reading.counts.fill(999);  // what a reading leaves as it was outside its pages must not count
    live.read(reading);
    BucketCounts interval;
    baseline.advance(reading, interval);
    Histogram got{};
    interval.for_each([&](std::size_t b, std::uint64_t n) { got[b] = n; });
    EXPECT_EQ(got, grew) << "step " << step;
  }
  // And a reading with nothing new gives an empty interval.
  HistogramReading again;
  live.read(again);
  BucketCounts none;
  baseline.advance(again, none);
  std::size_t used = 0;
  none.for_each([&](std::size_t, std::uint64_t) { ++used; });
  EXPECT_EQ(used, 0u);
}

TEST_F(ClientStatsTest, TickGivesIntervalValuesAndRunTotals) {
  count(*a, 10, 8, {100, 300});
  count(*b, 5, 5, {50, 200});
  add(a->lost, 1);
  add(b->too_low, 2);
  add(b->icmp_host_unreachable, 1);
  ClientTick t1 = client_tick(state, retired);
  EXPECT_EQ(t1.interval.sent, 15u);
  EXPECT_EQ(t1.interval.received, 13u);
  EXPECT_EQ(t1.interval.lost, 1u);
  EXPECT_EQ(t1.interval.too_low, 2u);
  EXPECT_EQ(t1.interval.icmp_host_unreachable, 1u);
  EXPECT_EQ(t1.interval.rtt_avg, 162u);  // 650 / 4, rounded down
  EXPECT_EQ(t1.interval.rtt_min, 50u);   // smallest over the sessions
  EXPECT_EQ(t1.interval.rtt_max, 300u);
  EXPECT_EQ(t1.interval.rtt_p50, 104u);  // second of four: 100 in bucket 36 (96, width 8)
  EXPECT_EQ(t1.interval.rtt_p99, 300u);  // 300 in bucket 49 (288, width 32): its edge 320, held to the max
  EXPECT_EQ(t1.totals.sent, 15u);
  EXPECT_EQ(t1.inflight, 1u);  // 15 sent, 13 answered, 1 lost: the lost one is not on its way
  // The sessions' interval extremes were taken.
  EXPECT_EQ(a->load().rtt_min_interval, kNoMinimum);
  EXPECT_EQ(b->load().rtt_max_interval, 0u);

  count(*a, 4, 4, {1000});
  ClientTick t2 = client_tick(state, retired);
  EXPECT_EQ(t2.interval.sent, 4u);
  EXPECT_EQ(t2.interval.received, 4u);
  EXPECT_EQ(t2.interval.lost, 0u);
  EXPECT_EQ(t2.interval.too_low, 0u);
  EXPECT_EQ(t2.interval.rtt_avg, 1000u);
  EXPECT_EQ(t2.interval.rtt_min, 1000u);
  EXPECT_EQ(t2.interval.rtt_max, 1000u);
  EXPECT_EQ(t2.interval.rtt_p50, 1000u);  // one sample: min = max = every percentile
  EXPECT_EQ(t2.totals.sent, 19u);
  EXPECT_EQ(t2.totals.received, 17u);
  EXPECT_EQ(t2.totals.lost, 1u);
  EXPECT_EQ(t2.totals.too_low, 2u);
  // The JSON snapshot carries the interval's round trips beside the totals.
  EXPECT_EQ(t2.totals.rtt_avg, 1000u);
  EXPECT_EQ(t2.totals.rtt_min, 1000u);
  EXPECT_EQ(t2.totals.rtt_p99, 1000u);
  EXPECT_EQ(t2.inflight, 1u);
}

// Each of the twelve counters keeps its own place through a tick, the retirement of its session
// and the final report.
TEST_F(ClientStatsTest, EveryCounterKeepsItsPlace) {
  std::atomic<std::uint64_t>* fields[] = {&a->sent,       &a->received,  &a->lost,
                                          &a->duplicated, &a->too_low,   &a->too_high,
                                          &a->reordered,  &a->icmp_port_unreachable,
                                          &a->icmp_host_unreachable,     &a->icmp_network_unreachable,
                                          &a->send_error, &a->recv_error};
  std::array<std::uint64_t, 12> expected{};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expected[i] = 100 + i;
    fields[i]->store(expected[i]);
  }
  auto twelve = [](const ClientValues& v) {
    return std::array<std::uint64_t, 12>{v.sent,      v.received,   v.lost,
                                         v.duplicated, v.too_low,   v.too_high,
                                         v.reordered, v.icmp_port_unreachable,
                                         v.icmp_host_unreachable,  v.icmp_network_unreachable,
                                         v.send_error, v.recv_error};
  };
  const ClientTick t = client_tick(state, retired);
  EXPECT_EQ(twelve(t.interval), expected);
  EXPECT_EQ(twelve(t.totals), expected);

  replace_sessions(state, {}, retired);
  EXPECT_EQ(twelve(client_final_values(state.sessions, retired).values), expected);
  const ClientTick after = client_tick(state, retired);
  EXPECT_EQ(twelve(after.totals), expected);
  EXPECT_EQ(twelve(after.interval), (std::array<std::uint64_t, 12>{}));
}

TEST_F(ClientStatsTest, IntervalWithoutEchoesHasCountsButNoRoundTrips) {
  count(*a, 3, 3, {500});
  client_tick(state, retired);
  count(*a, 7, 0, {});
  const ClientTick t = client_tick(state, retired);
  EXPECT_EQ(t.interval.sent, 7u);
  EXPECT_EQ(t.interval.received, 0u);
  for (const std::uint64_t rtt : {t.interval.rtt_avg, t.interval.rtt_min, t.interval.rtt_max, t.interval.rtt_p50,
                                  t.interval.rtt_p90, t.interval.rtt_p95, t.interval.rtt_p99}) {
    EXPECT_EQ(rtt, 0u);
  }
  EXPECT_EQ(t.inflight, 7u);
}

TEST_F(ClientStatsTest, CounterBelowItsBaselineGivesZeroNotAWrap) {
  count(*a, 5, 5, {100});
  state.baselines[0].sums.sent = 100;
  HistogramReading baseline;
  baseline.counts.fill(0);
  baseline.pages = static_cast<std::uint8_t>(1u << (histogram_bucket(100) / PagedHistogram::kPageBuckets));
  baseline.counts[histogram_bucket(100)] = 9;
  BucketCounts ignored;
  state.baselines[0].histogram.advance(baseline, ignored);
  const ClientTick t = client_tick(state, retired);
  EXPECT_EQ(t.interval.sent, 0u);
  EXPECT_EQ(t.interval.received, 5u);
  EXPECT_EQ(t.interval.rtt_p50, 0u);  // the only bucket fell below its baseline
  EXPECT_EQ(t.totals.sent, 5u);
}

TEST_F(ClientStatsTest, TickTotalsStartFromTheRetiredCountersButNotTheirRoundTrips) {
  {
    std::lock_guard lock(retired.mutex);
    retired.sums.sent = 100;
    retired.sums.received = 90;
    retired.sums.recv_error = 4;
    retired.sums.rtt_count = 1;
    retired.sums.rtt_sum_ns = 7000;
    retired.histograms = std::make_unique<RetiredTotals::Histograms>();
    retired.histograms->rtt[histogram_bucket(7000)] = 1;
    retired.rtt_min_run = retired.rtt_max_run = 7000;
  }
  count(*b, 1, 1, {});
  const ClientTick t = client_tick(state, retired);
  EXPECT_EQ(t.totals.sent, 101u);
  EXPECT_EQ(t.totals.received, 91u);
  EXPECT_EQ(t.totals.recv_error, 4u);
  EXPECT_EQ(t.totals.rtt_avg, 0u);
  EXPECT_EQ(t.totals.rtt_max, 0u);
  EXPECT_EQ(t.totals.rtt_p50, 0u);
  EXPECT_EQ(t.interval.sent, 1u);
  EXPECT_EQ(t.inflight, 10u);
}

// A drain replaces the sessions between two ticks: totals keep growing, the next interval counts
// only the new sessions, and what the old ones counted after their last tick reaches the totals
// and the final report but no interval.
TEST_F(ClientStatsTest, RestartBetweenTicks) {
  count(*a, 10, 10, {100});
  count(*b, 10, 9, {200});
  client_tick(state, retired);
  count(*a, 5, 5, {2000});  // after the last tick of the old generation
  add(b->send_error, 1);

  auto c = std::make_shared<ClientCounters>();
  replace_sessions(state, {c}, retired);
  ASSERT_EQ(state.sessions.size(), 1u);
  ASSERT_EQ(state.baselines.size(), 1u);
  {
    std::lock_guard lock(retired.mutex);
    EXPECT_EQ(retired.sums.sent, 25u);
    EXPECT_EQ(retired.sums.received, 24u);
    EXPECT_EQ(retired.sums.send_error, 1u);
    EXPECT_EQ(retired.sums.rtt_count, 3u);
    EXPECT_EQ(retired.sums.rtt_sum_ns, 2300u);
    EXPECT_EQ(retired.rtt_min_run, 100u);
    EXPECT_EQ(retired.rtt_max_run, 2000u);
    EXPECT_EQ(retired.histograms->rtt[histogram_bucket(2000)], 1u);
  }

  count(*c, 3, 3, {40});
  const ClientTick t = client_tick(state, retired);
  EXPECT_EQ(t.interval.sent, 3u);
  EXPECT_EQ(t.interval.received, 3u);
  EXPECT_EQ(t.interval.send_error, 0u);
  EXPECT_EQ(t.interval.rtt_max, 40u);  // the old session's 2000 belongs to no interval
  EXPECT_EQ(t.totals.sent, 28u);
  EXPECT_EQ(t.totals.received, 27u);
  EXPECT_EQ(t.totals.send_error, 1u);
  EXPECT_EQ(t.inflight, 1u);

  const ClientFinal f = client_final_values(state.sessions, retired);
  EXPECT_EQ(f.values.sent, 28u);
  EXPECT_EQ(f.values.received, 27u);
  EXPECT_EQ(f.values.rtt_min, 40u);
  EXPECT_EQ(f.values.rtt_max, 2000u);
  EXPECT_EQ(f.values.rtt_avg, 585u);  // (100 + 200 + 2000 + 40) / 4
  EXPECT_EQ(f.inflight, 1u);
}

// A session's u64 round-trip sum wraps after months (100 days at 10,000 samples/s of 200 ms), and
// the sum over sessions passes 2^64 sooner: the interval that crosses 2^64, the final average and
// the endpoint's sum stay exact, across a restart too.
TEST_F(ClientStatsTest, RoundTripSumsThatPass2To64) {
  constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;
  add(a->rtt_count, 100'000'000'000);
  a->rtt_sum_ns.store(~std::uint64_t{0} - 999);  // 1000 ns below 2^64
  add(b->rtt_count, 50'000'000'000);
  b->rtt_sum_ns.store(kTwoTo63);
  const ClientTick t1 = client_tick(state, retired);
  EXPECT_EQ(t1.interval.rtt_avg, 184'467'440u);  // (2^64 - 1000 + 2^63) / 1.5 x 10^11

  a->record_sample(3000);  // its sum wraps to 2000
  b->record_sample(5000);
  ASSERT_EQ(a->load().rtt_sum_ns, 2000u);
  const ClientTick t2 = client_tick(state, retired);
  EXPECT_EQ(t2.interval.rtt_avg, 4000u);  // not 0 for a difference "below zero"
  EXPECT_EQ(t2.totals.rtt_avg, 4000u);
  EXPECT_TRUE(t2.run_rtt_sum == RttSum{3} * kTwoTo63 + 7000);  // the tick's own reading of the run's sum

  a->record_sample(1000);  // after the last tick of this generation
  auto c = std::make_shared<ClientCounters>();
  replace_sessions(state, {c}, retired);
  c->record_sample(2000);
  const RttSum whole = RttSum{3} * kTwoTo63 + 10'000;
  EXPECT_TRUE(run_rtt_sum(retired) == whole);
  const ClientFinal f = client_final_values(state.sessions, retired);
  EXPECT_EQ(f.values.rtt_avg, 184'467'440u);  // (3 x 2^63 + 10,000) / (1.5 x 10^11 + 4)
  const ClientTick t3 = client_tick(state, retired);
  EXPECT_EQ(t3.interval.rtt_avg, 2000u);
  EXPECT_TRUE(run_rtt_sum(retired) == whole);
  EXPECT_TRUE(t3.run_rtt_sum == whole);
}

// The run computes the final report from the records not yet retired: before the Aggregator folds
// a drained generation that is the old list, afterwards the new one. Either way it counts once.
TEST_F(ClientStatsTest, DrainedGenerationCountsOnceInTheFinalReport) {
  count(*a, 6, 5, {300, 500});
  count(*b, 4, 4, {100});
  const std::vector<std::shared_ptr<ClientCounters>> old_generation = {a, b};
  const ClientFinal before = client_final_values(old_generation, retired);

  const std::vector<std::shared_ptr<ClientCounters>> new_generation = {std::make_shared<ClientCounters>(),
                                                                       std::make_shared<ClientCounters>()};
  replace_sessions(state, new_generation, retired);
  const ClientFinal after = client_final_values(new_generation, retired);

  for (const ClientFinal& f : {before, after}) {
    EXPECT_EQ(f.values.sent, 10u);
    EXPECT_EQ(f.values.received, 9u);
    EXPECT_EQ(f.values.rtt_avg, 300u);
    EXPECT_EQ(f.values.rtt_min, 100u);
    EXPECT_EQ(f.values.rtt_max, 500u);
    EXPECT_EQ(f.values.rtt_p99, 500u);  // bucket 500 reaches beyond it
    EXPECT_EQ(f.inflight, 1u);
  }
}

TEST_F(ClientStatsTest, FinalValuesCoverTheWholeRunNotTheLastInterval) {
  count(*a, 2, 2, {7, 9});
  client_tick(state, retired);  // takes the interval extremes, which the final report must not need
  count(*b, 1, 1, {3});
  const ClientFinal f = client_final_values(state.sessions, retired);
  EXPECT_EQ(f.values.rtt_min, 3u);
  EXPECT_EQ(f.values.rtt_max, 9u);
  EXPECT_EQ(f.values.rtt_avg, 6u);  // 19 / 3
  EXPECT_EQ(f.values.rtt_p50, 8u);  // second of 3, 7, 9: bucket 7 up to its edge
  EXPECT_EQ(f.values.rtt_p99, 9u);  // bucket 9's edge 10 is above the largest sample
}

TEST_F(ClientStatsTest, FinalValuesWithoutSamplesReadZeroNotTheNoneMarker) {
  count(*a, 4, 0, {});
  const ClientFinal f = client_final_values(state.sessions, retired);
  EXPECT_EQ(f.values.sent, 4u);
  EXPECT_EQ(f.values.rtt_min, 0u);
  EXPECT_EQ(f.values.rtt_max, 0u);
  EXPECT_EQ(f.values.rtt_avg, 0u);
  EXPECT_EQ(f.values.rtt_p50, 0u);
  EXPECT_EQ(f.inflight, 4u);
}

// A percentile interpolated up to its bucket's edge never passes the interval's extremes: p99 above
// max (or p50 below min) would be two numbers of one snapshot that contradict each other.
TEST_F(ClientStatsTest, PercentilesStayWithinTheSamplesRange) {
  struct Case {
    std::vector<std::uint64_t> rtts;
  };
  const Case cases[] = {{{4'750'000}}, {{1'499'000'000, 1'400'000'000}}, {{5'000, 5'001, 5'002, 5'003}}, {{1, 2}}};
  for (const Case& c : cases) {
    count(*a, c.rtts.size(), c.rtts.size(), {});
    for (const std::uint64_t ns : c.rtts) a->record_sample(ns);
    const ClientTick t = client_tick(state, retired);
    const ClientFinal f = client_final_values(state.sessions, retired);
    for (const ClientValues* v : {&t.interval, &f.values}) {
      for (const std::uint64_t p : {v->rtt_p50, v->rtt_p90, v->rtt_p95, v->rtt_p99}) {
        EXPECT_GE(p, v->rtt_min) << c.rtts.front();
        EXPECT_LE(p, v->rtt_max) << c.rtts.front();
      }
    }
  }
}

// In flight is what was sent and neither answered nor given up: a lost packet is not on its way,
// and a duplicate answers nothing twice.
TEST_F(ClientStatsTest, InFlightLeavesOutLostPacketsAndDuplicates) {
  struct Case {
    std::uint64_t sent, received, lost, duplicated, inflight;
  } cases[] = {
      {150, 0, 150, 0, 0},  // a dead path, settled at the end
      {100, 90, 5, 0, 5},
      {100, 102, 0, 2, 0},  // every packet answered, two of them twice
      {10, 12, 0, 1, 0},    // more echoes than packets (a foreign duplicate): never below zero
  };
  for (const Case& c : cases) {
    const auto session = std::make_shared<ClientCounters>();
    add(session->sent, c.sent);
    add(session->received, c.received);
    add(session->lost, c.lost);
    add(session->duplicated, c.duplicated);
    RetiredTotals fresh;
    ClientTickState tick_state;
    replace_sessions(tick_state, {session}, fresh);
    EXPECT_EQ(client_tick(tick_state, fresh).inflight, c.inflight) << c.sent << "/" << c.received;
    const std::vector<std::shared_ptr<ClientCounters>> sessions = {session};
    EXPECT_EQ(client_final_values(sessions, fresh).inflight, c.inflight) << c.sent << "/" << c.received;
  }
}

// The path's figures: the jitter is the mean of the sessions that have an estimate, the IPDV
// percentiles come from the interval's (then the run's) IPDV histogram, `remarked` is a counter;
// the final report keeps the last generation's jitter when the current one has none yet.
TEST_F(ClientStatsTest, JitterIpdvAndRemarkedThroughTicksRestartsAndTheFinalReport) {
  a->jitter_ns = 100;
  a->jitter_samples = 4;
  b->jitter_ns = 999;  // no sample behind it: not an estimate
  add(a->remarked, 3);
  for (int i = 0; i < 99; ++i) a->ipdv_histogram.add(histogram_bucket(1000));
  b->ipdv_histogram.add(histogram_bucket(50'000));
  ClientTick t1 = client_tick(state, retired);
  EXPECT_EQ(t1.interval.jitter, 100u);
  EXPECT_EQ(t1.totals.jitter, 100u);
  EXPECT_EQ(t1.interval.ipdv_p50, 992u);  // the 50th of 100, 50 of the 99 in bucket 63 (960, width 64)
  EXPECT_EQ(t1.interval.ipdv_p99, percentile(samples_histogram({{1000, 99}, {50'000, 1}}), 99));
  EXPECT_EQ(t1.interval.remarked, 3u);

  b->jitter_ns = 300;
  b->jitter_samples = 1;
  add(b->remarked, 2);
  b->ipdv_histogram.add(histogram_bucket(7));
  ClientTick t2 = client_tick(state, retired);
  EXPECT_EQ(t2.interval.jitter, 200u);  // (100 + 300) / 2
  EXPECT_EQ(t2.interval.ipdv_p50, 8u);  // this interval's one difference only: bucket 7 read at its edge
  EXPECT_EQ(t2.interval.remarked, 2u);
  EXPECT_EQ(t2.totals.remarked, 5u);

  auto c = std::make_shared<ClientCounters>();
  replace_sessions(state, {c}, retired);
  add(c->remarked, 1);
  const ClientFinal final_values = client_final_values(state.sessions, retired);
  EXPECT_EQ(final_values.values.remarked, 6u);
  EXPECT_EQ(final_values.values.jitter, 200u);  // the replaced generation's: the new one has none
  EXPECT_EQ(final_values.values.ipdv_p99,
            percentile(samples_histogram({{1000, 99}, {50'000, 1}, {7, 1}}), 99));
  c->jitter_ns = 40;
  c->jitter_samples = 1;
  EXPECT_EQ(client_final_values(state.sessions, retired).values.jitter, 40u);
}

}  // namespace
}  // namespace skerrow
