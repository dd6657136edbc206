// The client's per-packet work and the Aggregator's per-tick work: a ring-buffer store and echo, a
// round-trip sample, a percentile scan, a tick over a generation of sessions, and a clock reading
// and conversion for each clock source.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/clock.hpp"
#include "client/counters.hpp"
#include "client/ring_buffer.hpp"
#include "stats/client_stats.hpp"

namespace {

using skerrow::ClientCounters;
using skerrow::MeasurementClock;

// Round trips spread over a few hundred buckets, as a real network gives them, so that the
// histogram is not one hot counter.
std::vector<std::uint64_t> spread_rtts() {
  std::vector<std::uint64_t> rtts(1024);
  std::uint64_t x = 0x9E3779B97F4A7C15;
  for (auto& v : rtts) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = 20'000 + x % 2'000'000;  // 20 us to 2 ms
  }
  return rtts;
}

// One sent packet and its echo, the session's whole ring-buffer work per packet. The argument is
// the capacity: 32 (the default timeout x rate, PoT2), 1000 (modulo), 2^20 (beyond the caches).
void store_and_echo(benchmark::State& state) {
  const auto capacity = static_cast<std::uint64_t>(state.range(0));
  const MeasurementClock clock(MeasurementClock::Source::monotonic, 1'000'000'000);
  auto made = skerrow::RingBuffer::create(capacity, std::make_shared<ClientCounters>(), clock);
  skerrow::RingBuffer rb = std::move(made).value();
  const std::vector<std::uint64_t> rtts = spread_rtts();
  std::uint64_t sequence = 1;
  std::uint64_t now = 1'000'000;
  for (auto _ : state) {
    rb.store(sequence, now);
    rb.record_echo(sequence, now + rtts[sequence % rtts.size()]);
    ++sequence;
    now += 1000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(store_and_echo)->Arg(32)->Arg(1000)->Arg(1 << 20);

void record_sample(benchmark::State& state) {
  ClientCounters counters;
  const std::vector<std::uint64_t> rtts = spread_rtts();
  std::size_t i = 0;
  for (auto _ : state) counters.record_sample(rtts[i++ % rtts.size()]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(record_sample);

void percentile_scan(benchmark::State& state) {
  skerrow::Histogram h{};
  for (const std::uint64_t v : spread_rtts()) ++h[skerrow::histogram_bucket(v)];
  unsigned p = 50;
  for (auto _ : state) {
    benchmark::DoNotOptimize(skerrow::percentile(h, p));
    p = p == 50 ? 99 : 50;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(percentile_scan);

// One Aggregator tick over a generation of sessions (the argument), each with a filled histogram.
void client_tick(benchmark::State& state) {
  std::vector<std::shared_ptr<ClientCounters>> sessions;
  const std::vector<std::uint64_t> rtts = spread_rtts();
  for (int i = 0; i < state.range(0); ++i) {
    sessions.push_back(std::make_shared<ClientCounters>());
    for (const std::uint64_t v : rtts) sessions.back()->record_sample(v);
  }
  skerrow::ClientTickState tick_state;
  skerrow::RetiredTotals retired;
  skerrow::replace_sessions(tick_state, sessions, retired);
  for (auto _ : state) {
    sessions[0]->record_sample(rtts[0]);  // so that the interval is never empty
    benchmark::DoNotOptimize(skerrow::client_tick(tick_state, retired));
  }
}
BENCHMARK(client_tick)->Arg(32);

void clock_now(benchmark::State& state, bool force_monotonic) {
  const MeasurementClock clock = skerrow::choose_measurement_clock(force_monotonic);
  if (!force_monotonic && clock.source() != MeasurementClock::Source::tsc) {
    state.SkipWithError("no invariant cycle counter");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(clock.now());
  state.SetLabel(std::string(clock.name()));
}
BENCHMARK_CAPTURE(clock_now, tsc, false);
BENCHMARK_CAPTURE(clock_now, monotonic, true);

// A reading difference to nanoseconds: the multiply-and-shift, and the 128-bit division that a
// counter of another rate than 10^9 needs (QueryPerformanceCounter at 10 MHz).
void clock_to_ns(benchmark::State& state, MeasurementClock::Source source, std::uint64_t rate) {
  const MeasurementClock clock(source, rate);
  std::uint64_t ticks = 123'456;
  for (auto _ : state) {
    benchmark::DoNotOptimize(clock.to_ns(ticks));
    ticks += 7;
  }
}
BENCHMARK_CAPTURE(clock_to_ns, tsc_3GHz, MeasurementClock::Source::tsc, 3'000'000'000);
BENCHMARK_CAPTURE(clock_to_ns, counter_10MHz, MeasurementClock::Source::monotonic, 10'000'000);

}  // namespace
