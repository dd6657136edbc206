// The counters of one client session and its round-trip histogram. The session (through its ring
// buffer) is the only writer; the Aggregator reads at every interval without stopping it, and its
// one write is taking the interval extremes. Single relaxed atomic operations only: no lock on the
// per-packet path, no allocation but a histogram's first count in a page, and no ordering between
// fields (a snapshot is not a cut).
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>

namespace skerrow {

inline constexpr std::size_t kHistogramBuckets = 256;
// The "no sample yet" value of the two minimum fields.
inline constexpr std::uint64_t kNoMinimum = std::numeric_limits<std::uint64_t>::max();
// Lower bound of the last, open-ended bucket: 15 x 2^30 ns, about 16.1 s.
inline constexpr std::uint64_t kLastBucketLower = 15ull << 30;

using Histogram = std::array<std::uint64_t, kHistogramBuckets>;

// Round-trip nanoseconds to a bucket: exact below 8, then eight linear sub-buckets per power of two,
// everything from 2^34 ns on in bucket 255.
constexpr unsigned histogram_bucket(std::uint64_t v) {
  if (v < 8) return static_cast<unsigned>(v);
  const unsigned m = 63u - static_cast<unsigned>(std::countl_zero(v));
  if (m >= 34) return 255;
  return 8 * (m - 2) + static_cast<unsigned>((v >> (m - 3)) & 7);
}

// Bucket bounds for reading percentiles back. Width 0 means "no interpolation": bucket 0 never holds
// a sample and bucket 255 is open-ended, so both read as their lower bound.
constexpr std::uint64_t bucket_lower(unsigned i) {
  if (i < 8) return i;
  return std::uint64_t{8 + i % 8} << (i / 8 - 1);
}
constexpr std::uint64_t bucket_width(unsigned i) {
  if (i == 0 || i >= kHistogramBuckets - 1) return 0;
  if (i < 8) return 1;
  return std::uint64_t{1} << (i / 8 - 1);
}

// Plain values of every counter, as one load() or load_counts() saw them.
struct ClientCounts {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t rtt_count = 0;
  std::uint64_t rtt_sum_ns = 0;
  std::uint64_t rtt_min_interval = kNoMinimum;
  std::uint64_t rtt_max_interval = 0;
  std::uint64_t rtt_min_run = kNoMinimum;
  std::uint64_t rtt_max_run = 0;
  std::uint64_t too_low = 0;
  std::uint64_t too_high = 0;
  std::uint64_t icmp_port_unreachable = 0;
  std::uint64_t icmp_host_unreachable = 0;
  std::uint64_t icmp_network_unreachable = 0;
  std::uint64_t send_error = 0;
  std::uint64_t recv_error = 0;
  std::uint64_t short_echo = 0;
  std::uint64_t remarked = 0;
  std::uint64_t jitter_ns = 0;
  std::uint64_t jitter_samples = 0;
};
// And the histograms.
struct ClientCounterValues : ClientCounts {
  Histogram histogram{};
  Histogram ipdv_histogram{};
};

// A histogram read page by page, as a tick reads it: bit i of `pages` set for each page in use.
// Only those pages' buckets of `counts` are written; the others are 0 and are left as they were.
struct HistogramReading {
  std::uint8_t pages = 0;
  Histogram counts;
};

struct IntervalExtremes {
  std::uint64_t min = kNoMinimum;  // kNoMinimum: no sample in the interval
  std::uint64_t max = 0;           // 0: no sample in the interval
};

inline void increment(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
inline void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

// A histogram's 256 counts in eight pages of 32 buckets, each page taken at the first count that
// falls in it. A path's round trips fall in a few neighbouring buckets, so most sessions hold one
// or two pages (256 bytes each) of their round trips where a flat array holds 2 KiB: what lets a
// fleet of 10,000 targets fit its memory. Any thread may add and read; a page is installed by
// compare-and-swap and published with it, so a reader sees it whole or not at all (and reads its
// buckets as 0). The only allocations are those first counts of a page, at most eight a histogram.
class PagedHistogram {
 public:
  static constexpr std::size_t kPageBuckets = 32;
  static constexpr std::size_t kPages = kHistogramBuckets / kPageBuckets;

  PagedHistogram() = default;
  PagedHistogram(const PagedHistogram&) = delete;
  PagedHistogram& operator=(const PagedHistogram&) = delete;
  ~PagedHistogram() {
    for (auto& page : pages_) delete page.load(std::memory_order_relaxed);
  }

  void add(std::size_t bucket, std::uint64_t n = 1) {
    page(bucket / kPageBuckets).counts[bucket % kPageBuckets].fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t operator[](std::size_t bucket) const {
    const Page* p = pages_[bucket / kPageBuckets].load(std::memory_order_acquire);
    return p ? p->counts[bucket % kPageBuckets].load(std::memory_order_relaxed) : 0;
  }
  void load_into(Histogram& out) const {
    out.fill(0);
    read_pages(out);
  }
  void read(HistogramReading& out) const { out.pages = read_pages(out.counts); }
  // Pages taken so far (for the memory figures).
  std::size_t pages() const {
    std::size_t n = 0;
    for (const auto& page : pages_) n += page.load(std::memory_order_relaxed) != nullptr;
    return n;
  }

 private:
  struct Page {
    std::array<std::atomic<std::uint64_t>, kPageBuckets> counts{};
  };
  // Writes the buckets of the pages in use into `out`, leaving the others; gives which pages.
  std::uint8_t read_pages(Histogram& out) const {
    std::uint8_t in_use = 0;
    for (std::size_t i = 0; i < kPages; ++i) {
      const Page* p = pages_[i].load(std::memory_order_acquire);
      if (!p) continue;
      in_use |= static_cast<std::uint8_t>(1u << i);
      for (std::size_t j = 0; j < kPageBuckets; ++j) {
        out[i * kPageBuckets + j] = p->counts[j].load(std::memory_order_relaxed);
      }
    }
    return in_use;
  }
  Page& page(std::size_t i) {
    if (Page* p = pages_[i].load(std::memory_order_acquire)) return *p;
    auto* fresh = new Page();
    Page* seen = nullptr;
    if (pages_[i].compare_exchange_strong(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return *fresh;
    }
    delete fresh;  // another writer installed it first
    return *seen;
  }
  std::array<std::atomic<Page*>, kPages> pages_{};
};

// Blocks on separate cache lines: the per-packet counters, the extremes that the Aggregator
// exchanges, the rarely written error counters, and the histogram.
struct ClientCounters {
  alignas(64) std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> duplicated{0};
  std::atomic<std::uint64_t> reordered{0};
  std::atomic<std::uint64_t> rtt_count{0};
  std::atomic<std::uint64_t> rtt_sum_ns{0};

  alignas(64) std::atomic<std::uint64_t> rtt_min_interval{kNoMinimum};
  std::atomic<std::uint64_t> rtt_max_interval{0};
  std::atomic<std::uint64_t> rtt_min_run{kNoMinimum};
  std::atomic<std::uint64_t> rtt_max_run{0};

  alignas(64) std::atomic<std::uint64_t> too_low{0};
  std::atomic<std::uint64_t> too_high{0};
  std::atomic<std::uint64_t> icmp_port_unreachable{0};
  std::atomic<std::uint64_t> icmp_host_unreachable{0};
  std::atomic<std::uint64_t> icmp_network_unreachable{0};
  std::atomic<std::uint64_t> send_error{0};
  std::atomic<std::uint64_t> recv_error{0};
  // Datagrams shorter than a Glimmet: a server or middlebox that truncates, or a foreign sender.
  // Not a key of the snapshots; the metrics and the live page show it.
  std::atomic<std::uint64_t> short_echo{0};

  alignas(64) PagedHistogram histogram;

  // What the path does to the packets beside delaying them. `remarked`: echoes that came back in
  // another class of service than the session sent (a path that re-marks or bleaches DSCP).
  // `jitter_ns`: the session's RFC 3550 jitter estimate now, a level rather than a count, valid once
  // `jitter_samples` (consecutive round-trip differences seen) is not 0. `ipdv_histogram`: the
  // absolute differences between consecutive packets' round trips (RFC 5481 IPDV, by sequence), in
  // the round-trip histogram's buckets.
  alignas(64) std::atomic<std::uint64_t> remarked{0};
  std::atomic<std::uint64_t> jitter_ns{0};
  std::atomic<std::uint64_t> jitter_samples{0};
  alignas(64) PagedHistogram ipdv_histogram;

  // One round-trip sample, v > 0 nanoseconds.
  void record_sample(std::uint64_t v) {
    increment(rtt_count);
    add(rtt_sum_ns, v);
    lower_to(rtt_min_interval, v);
    raise_to(rtt_max_interval, v);
    lower_to(rtt_min_run, v);
    raise_to(rtt_max_run, v);
    histogram.add(histogram_bucket(v));
  }

  // The Aggregator's tick: the interval extremes so far, leaving "none" behind. An exchange, so a
  // sample racing with it lands either in the values returned or in the next interval.
  IntervalExtremes take_interval_extremes() {
    return {rtt_min_interval.exchange(kNoMinimum, std::memory_order_relaxed),
            rtt_max_interval.exchange(0, std::memory_order_relaxed)};
  }

  ClientCounterValues load() const;
  ClientCounts load_counts() const;  // without the histograms

 private:
  // Compare-and-swap loops that never write a value that is not better than the stored one, so a
  // reset by the Aggregator is never overwritten by a stale extreme.
  static void lower_to(std::atomic<std::uint64_t>& field, std::uint64_t v) {
    std::uint64_t current = field.load(std::memory_order_relaxed);
    while (v < current && !field.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
    }
  }
  static void raise_to(std::atomic<std::uint64_t>& field, std::uint64_t v) {
    std::uint64_t current = field.load(std::memory_order_relaxed);
    while (v > current && !field.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
    }
  }
};

static_assert(sizeof(ClientCounters) <= 7 * 64);  // the pages of the histograms aside

}  // namespace skerrow
