// What one scrape of /metrics costs a client with 32 sessions: reading the records (every counter
// and 256 buckets each, under the endpoint's own lock), rendering the text, and both together as
// the endpoint does per GET. Target: well under 1 ms per scrape.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "metrics/exposition.hpp"
#include "metrics/metrics_source.hpp"

namespace {

using namespace skerrow;

// 32 sessions with a spread of round trips from 20 us to 2 ms, a retired generation behind them,
// so that every series and every bucket has something to say.
std::shared_ptr<ClientMetricsSource> busy_source() {
  auto source = std::make_shared<ClientMetricsSource>(std::make_shared<PublishedPercentiles>());
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::uint64_t> rtt(20'000, 2'000'000);
  for (int generation = 0; generation < 2; ++generation) {
    std::vector<std::shared_ptr<ClientCounters>> sessions;
    for (int i = 0; i < 32; ++i) {
      auto c = std::make_shared<ClientCounters>();
      for (int k = 0; k < 2000; ++k) {
        increment(c->sent);
        increment(c->received);
        c->record_sample(rtt(random));
      }
      add(c->lost, 3);
      add(c->reordered, 5);
      sessions.push_back(std::move(c));
    }
    source->replace_sessions(std::move(sessions));
  }
  return source;
}

const std::string kLabels = label_text({"client", "bench", "192.0.2.10", 9000});

void BM_ReadCounters32Sessions(benchmark::State& state) {
  const auto source = busy_source();
  for (auto _ : state) benchmark::DoNotOptimize(source->read());
}
BENCHMARK(BM_ReadCounters32Sessions);

void BM_RenderText32Sessions(benchmark::State& state) {
  const ClientMetricValues values = busy_source()->read();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = render_client_metrics(kLabels, values);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderText32Sessions);

// The endpoint's work for one GET /metrics, without the socket.
void BM_Scrape32Sessions(benchmark::State& state) {
  const auto source = busy_source();
  for (auto _ : state) {
    const std::string text = render_client_metrics(kLabels, source->read());
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Scrape32Sessions)->Unit(benchmark::kMicrosecond);

// A many-targets scrape: the rows of N targets (names like the targets file's "fra-00042"), each
// with counts and percentiles, rendered as GET /metrics does.
void BM_RenderFleetText(benchmark::State& state) {
  std::vector<FleetMetricRow> rows(static_cast<std::size_t>(state.range(0)));
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    FleetMetricRow& r = rows[i];
    r.name = "fra-" + std::to_string(100000 + i).substr(1);
    r.totals.sent = 3600 + random() % 100;
    r.totals.received = r.totals.sent - random() % 3;
    r.totals.lost = r.totals.sent - r.totals.received;
    r.totals.rtt_count = r.totals.received;
    r.totals.rtt_sum_ns = r.totals.received * (20'000 + random() % 2'000'000);
    r.p50 = 20'000 + random() % 1'000'000;
    r.p90 = r.p50 + random() % 100'000;
    r.p95 = r.p90 + random() % 100'000;
    r.p99 = r.p95 + random() % 100'000;
    r.jitter = random() % 50'000;
    r.ipdv_p50 = random() % 20'000;
    r.ipdv_p99 = r.ipdv_p50 + random() % 200'000;
    r.up = true;
  }
  const std::string labels = label_text({"client", "bench", std::nullopt, std::nullopt});
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = render_fleet_metrics(labels, rows, 0);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderFleetText)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_MergeBuckets(benchmark::State& state) {
  const Histogram h = busy_source()->read().histogram;
  for (auto _ : state) benchmark::DoNotOptimize(merge_buckets(h));
}
BENCHMARK(BM_MergeBuckets);

}  // namespace
