// Client session counters: the histogram's bucket rule and bounds, the sample update with its
// compare-and-swap extremes, and the interval take racing with a recording session.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/counters.hpp"

namespace skerrow {
namespace {

constexpr std::uint64_t kU64Max = 18'446'744'073'709'551'615u;

TEST(Histogram, BucketOfASample) {
  struct Case {
    std::uint64_t ns;
    unsigned bucket;
  } cases[] = {
      {1, 1},       {7, 7},     {8, 8},         {15, 15},       {16, 16},
      {17, 16},     {18, 17},   {1000, 63},     {(15ull << 30) - 1, 254},
      {15ull << 30, 255},       {(1ull << 34) - 1, 255},        {1ull << 34, 255},
      {20'000'000'000, 255},    {kU64Max, 255},
  };
  for (const auto& c : cases) EXPECT_EQ(histogram_bucket(c.ns), c.bucket) << c.ns;
}

TEST(Histogram, BucketBounds) {
  struct Case {
    unsigned bucket;
    std::uint64_t lower;
    std::uint64_t width;
  } cases[] = {
      {0, 0, 0},     {1, 1, 1},     {7, 7, 1},    {8, 8, 1},       {15, 15, 1},
      {16, 16, 2},   {63, 960, 64}, {254, 14ull << 30, 1ull << 30},
      {255, 16'106'127'360, 0},  // open-ended
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bucket_lower(c.bucket), c.lower) << c.bucket;
    EXPECT_EQ(bucket_width(c.bucket), c.width) << c.bucket;
  }
}

// The bounds table and the bucket rule describe the same buckets: each bounded bucket holds exactly
// the values from its lower bound up to the next bucket's.
TEST(Histogram, BoundsAgreeWithTheBucketRule) {
  for (unsigned i = 1; i < kHistogramBuckets - 1; ++i) {
    const std::uint64_t first = bucket_lower(i);
    const std::uint64_t end = first + bucket_width(i);
    EXPECT_EQ(histogram_bucket(first), i);
    EXPECT_EQ(histogram_bucket(end - 1), i);
    EXPECT_EQ(histogram_bucket(end), i + 1);
    EXPECT_EQ(end, bucket_lower(i + 1));
  }
}

TEST(ClientCounters, FreshRecordIsZeroButTheMinimumsAreNone) {
  const ClientCounterValues v = ClientCounters{}.load();
  const std::uint64_t zero[] = {v.sent,         v.received,
                                v.lost,         v.duplicated,
                                v.reordered,    v.rtt_count,
                                v.rtt_sum_ns,   v.rtt_max_interval,
                                v.rtt_max_run,  v.too_low,
                                v.too_high,     v.icmp_port_unreachable,
                                v.send_error,   v.icmp_host_unreachable,
                                v.recv_error,   v.icmp_network_unreachable};
  for (const std::uint64_t c : zero) EXPECT_EQ(c, 0u);
  EXPECT_EQ(v.rtt_min_interval, kU64Max);
  EXPECT_EQ(v.rtt_min_run, kU64Max);
  for (const std::uint64_t b : v.histogram) EXPECT_EQ(b, 0u);
}

// Every field is read into its own place: a distinct value per field comes back where it was put.
TEST(ClientCounters, LoadReadsEveryField) {
  ClientCounters c;
  std::atomic<std::uint64_t>* fields[] = {
      &c.sent,        &c.received,    &c.lost,    &c.duplicated,           &c.reordered,
      &c.rtt_count,   &c.rtt_sum_ns,  &c.rtt_min_interval,                 &c.rtt_max_interval,
      &c.rtt_min_run, &c.rtt_max_run, &c.too_low, &c.too_high,             &c.icmp_port_unreachable,
      &c.icmp_host_unreachable,       &c.icmp_network_unreachable,         &c.send_error,
      &c.recv_error};
  for (std::uint64_t i = 0; i < std::size(fields); ++i) fields[i]->store(i + 1);
  for (std::size_t b = 0; b < kHistogramBuckets; ++b) c.histogram.add(b, 1000 + b);

  const ClientCounterValues v = c.load();
  const std::uint64_t loaded[] = {v.sent,        v.received,    v.lost,    v.duplicated, v.reordered,
                                  v.rtt_count,   v.rtt_sum_ns,  v.rtt_min_interval,       v.rtt_max_interval,
                                  v.rtt_min_run, v.rtt_max_run, v.too_low, v.too_high,   v.icmp_port_unreachable,
                                  v.icmp_host_unreachable,      v.icmp_network_unreachable, v.send_error,
                                  v.recv_error};
  static_assert(std::size(loaded) == std::size(fields));
  for (std::uint64_t i = 0; i < std::size(loaded); ++i) EXPECT_EQ(loaded[i], i + 1) << "field " << i;
  for (std::size_t b = 0; b < kHistogramBuckets; ++b) EXPECT_EQ(v.histogram[b], 1000 + b) << "bucket " << b;
}

TEST(ClientCounters, LayoutKeepsTheBlocksOnTheirOwnCacheLines) {
  EXPECT_EQ(offsetof(ClientCounters, sent), 0u);
  EXPECT_EQ(offsetof(ClientCounters, rtt_min_interval), 64u);
  EXPECT_EQ(offsetof(ClientCounters, too_low), 128u);
  EXPECT_EQ(offsetof(ClientCounters, histogram), 192u);
}

TEST(ClientCounters, SamplesAddUpAndOnlyBetterExtremesAreWritten) {
  ClientCounters c;
  struct Step {
    std::uint64_t sample;
    std::uint64_t min, max;  // interval and run alike: no take in between
  } steps[] = {{300, 300, 300}, {100, 100, 300}, {200, 100, 300}, {900, 100, 900}, {100, 100, 900}};
  std::uint64_t sum = 0;
  for (const auto& s : steps) {
    c.record_sample(s.sample);
    sum += s.sample;
    const ClientCounterValues v = c.load();
    EXPECT_EQ(v.rtt_min_interval, s.min) << s.sample;
    EXPECT_EQ(v.rtt_max_interval, s.max) << s.sample;
    EXPECT_EQ(v.rtt_min_run, s.min) << s.sample;
    EXPECT_EQ(v.rtt_max_run, s.max) << s.sample;
  }
  const ClientCounterValues v = c.load();
  EXPECT_EQ(v.rtt_count, 5u);
  EXPECT_EQ(v.rtt_sum_ns, sum);
  EXPECT_EQ(v.histogram[histogram_bucket(100)], 2u);
  EXPECT_EQ(v.histogram[histogram_bucket(900)], 1u);
}

TEST(ClientCounters, TakeReturnsTheIntervalAndLeavesNoneWhileRunExtremesStay) {
  ClientCounters c;
  c.record_sample(50);
  c.record_sample(80);
  const IntervalExtremes first = c.take_interval_extremes();
  EXPECT_EQ(first.min, 50u);
  EXPECT_EQ(first.max, 80u);
  const IntervalExtremes empty = c.take_interval_extremes();
  EXPECT_EQ(empty.min, kU64Max);
  EXPECT_EQ(empty.max, 0u);

  // After a take, a sample that is worse than the run's extremes still starts the new interval.
  c.record_sample(60);
  const ClientCounterValues v = c.load();
  EXPECT_EQ(v.rtt_min_interval, 60u);
  EXPECT_EQ(v.rtt_max_interval, 60u);
  EXPECT_EQ(v.rtt_min_run, 50u);
  EXPECT_EQ(v.rtt_max_run, 80u);
}

// A session records bursts of two samples while the Aggregator keeps taking the interval
// extremes. After each burst the writer waits for one complete take, so an interval holds at most
// one burst and every burst's low value must be taken as a minimum and its high value as a maximum
// exactly once: a reset that is not an exchange loses samples, and a compare-and-swap that retries
// with a stale extreme writes an old value into the next interval, showing it twice.
TEST(ClientCountersConcurrency, EverySampleReachesExactlyOneIntervalAndRunExtremesAreExact) {
  constexpr std::uint64_t kBursts = 100'003;
  // Distinct values: lows are a permutation of 1..kBursts, highs the same plus kBursts, so the
  // run's extremes come in the middle of the run.
  auto low = [](std::uint64_t j) { return 1 + (j * 7919) % kBursts; };
  auto high = [&](std::uint64_t j) { return low(j) + kBursts; };

  ClientCounters c;
  std::atomic<std::uint64_t> recorded{0};  // bursts the writer has finished
  std::atomic<std::uint64_t> taken{0};     // bursts known finished before a complete take
  std::atomic<bool> done{false};
  std::vector<std::uint64_t> mins, maxes;
  mins.reserve(2 * kBursts);
  maxes.reserve(2 * kBursts);
  auto keep = [&](IntervalExtremes e) {
    if (e.min != kNoMinimum) mins.push_back(e.min);
    if (e.max != 0) maxes.push_back(e.max);
  };

  std::thread aggregator([&] {
    for (unsigned spin = 0; !done.load(std::memory_order_acquire); ++spin) {
      const std::uint64_t seen = recorded.load(std::memory_order_acquire);
      keep(c.take_interval_extremes());
      taken.store(seen, std::memory_order_release);
      if (spin % 16 == 0) std::this_thread::yield();  // the machine may have a single free core
    }
  });
  for (std::uint64_t j = 0; j < kBursts; ++j) {
    // Alternate the order so that both the minimum and the maximum see a worse value after a better.
    if (j % 2 == 0) {
      c.record_sample(low(j));
      c.record_sample(high(j));
    } else {
      c.record_sample(high(j));
      c.record_sample(low(j));
    }
    recorded.store(j + 1, std::memory_order_release);
    while (taken.load(std::memory_order_acquire) < j + 1) std::this_thread::yield();
  }
  done.store(true, std::memory_order_release);
  aggregator.join();
  keep(c.take_interval_extremes());

  // Either a burst's two samples share an interval (min = low, max = high) or they were split by a
  // take (each alone: min = max). Every value appears at most once per field.
  std::sort(mins.begin(), mins.end());
  std::sort(maxes.begin(), maxes.end());
  EXPECT_EQ(std::adjacent_find(mins.begin(), mins.end()), mins.end()) << "a value taken twice as a minimum";
  EXPECT_EQ(std::adjacent_find(maxes.begin(), maxes.end()), maxes.end()) << "a value taken twice as a maximum";
  std::uint64_t missing = 0;
  for (std::uint64_t j = 0; j < kBursts; ++j) {
    missing += !std::binary_search(mins.begin(), mins.end(), low(j));
    missing += !std::binary_search(maxes.begin(), maxes.end(), high(j));
  }
  EXPECT_EQ(missing, 0u);

  const ClientCounterValues v = c.load();
  EXPECT_EQ(v.rtt_min_run, 1u);
  EXPECT_EQ(v.rtt_max_run, 2 * kBursts);
  EXPECT_EQ(v.rtt_count, 2 * kBursts);
  EXPECT_EQ(v.rtt_sum_ns, kBursts * (kBursts + 1) + kBursts * kBursts);  // 2 x (1..N) + N x N
}

// A histogram takes a page only where its counts fall, and reads every other bucket as 0.
TEST(PagedHistogram, TakesAPageOnlyWhereCountsFall) {
  PagedHistogram h;
  EXPECT_EQ(h.pages(), 0u);
  const std::size_t at_250 = histogram_bucket(250), at_300 = histogram_bucket(300);  // 47 and 49: page 1
  h.add(at_250);
  h.add(at_300, 4);
  h.add(255);  // page 7
  EXPECT_EQ(h.pages(), 2u);
  Histogram all{};
  all.fill(99);
  h.load_into(all);
  for (std::size_t b = 0; b < kHistogramBuckets; ++b) {
    const std::uint64_t want = b == at_250 ? 1 : b == at_300 ? 4 : b == 255 ? 1 : 0;
    EXPECT_EQ(all[b], want) << b;
    EXPECT_EQ(h[b], want) << b;
  }
}

// Two writers add into every page at once, each page first touched by both together, while a
// reader loads the whole histogram: each bucket it reads never goes back, and at the end every
// count is there once (a page installed twice would lose the counts of the one that lost).
TEST(PagedHistogramStress, WritersRaceToInstallPagesWhileAReaderLoads) {
  constexpr std::uint64_t kRounds = 200;
  for (int repeat = 0; repeat < 20; ++repeat) {
    PagedHistogram h;
    std::atomic<int> ready{0};
    std::atomic<bool> done{false};
    auto writer = [&](std::size_t first) {
      ready.fetch_add(1);
      while (ready.load() < 3) {
      }
      for (std::uint64_t r = 0; r < kRounds; ++r) {
        for (std::size_t k = 0; k < kHistogramBuckets; ++k) h.add((first + k * 37) % kHistogramBuckets);
      }
    };
    bool ordered = true;
    std::thread reader([&] {
      Histogram before{}, now{};
      ready.fetch_add(1);
      while (!done.load()) {
        h.load_into(now);
        for (std::size_t b = 0; b < kHistogramBuckets; ++b) ordered = ordered && now[b] >= before[b];
        before = now;
      }
    });
    std::thread a(writer, 0), b(writer, 128);
    a.join();
    b.join();
    done.store(true);
    reader.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(h.pages(), PagedHistogram::kPages);
    for (std::size_t k = 0; k < kHistogramBuckets; ++k) ASSERT_EQ(h[k], 2 * kRounds) << k;
  }
}

}  // namespace
}  // namespace skerrow
