// What a many-targets agent's metrics weigh: series per target, bytes of one scrape (the text
// GET /metrics answers) and of one push (the same samples with the instance label and a timestamp,
// comments left out), and the time to render and to turn a render into a push, for 1, 100 and
// 1,000 targets (or the counts given as arguments). Counters carry values of a run of days, so
// that the digits are what a long run sends.
//
//   push_size_load [TARGETS...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "metrics/exposition.hpp"
#include "metrics/metrics_push.hpp"

namespace {

using namespace skerrow;
using Clock = std::chrono::steady_clock;

std::vector<FleetMetricRow> fleet(std::size_t targets) {
  std::mt19937_64 random(11);
  std::vector<FleetMetricRow> rows;
  for (std::size_t i = 0; i < targets; ++i) {
    FleetMetricRow row;
    row.name = fmt::format("pop-{:04}.region-{}", i, i % 7);
    // Three days at 32 Glimmets per second on one session.
    row.totals.sent = 8'294'400 + random() % 1000;
    row.totals.received = row.totals.sent - random() % 5000;
    row.totals.lost = row.totals.sent - row.totals.received;
    row.totals.reordered = random() % 300;
    row.totals.duplicated = random() % 10;
    row.totals.rtt_count = row.totals.received;
    row.totals.rtt_sum_ns = static_cast<RttSum>(row.totals.received) * (5'000'000 + random() % 80'000'000);
    row.p50 = 12'345'678 + random() % 1'000'000;
    row.p90 = row.p50 + 2'000'000;
    row.p95 = row.p90 + 1'000'000;
    row.p99 = row.p95 + 3'000'000;
    row.up = true;
    row.drains = random() % 3;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::size_t count_lines(std::string_view text, std::string_view containing) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.front() != '#' && line.find(containing) != std::string_view::npos) ++n;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return n;
}

template <typename F>
double best_ms(F f, int rounds) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
  if (counts.empty()) counts = {1, 100, 1000};
  const std::string labels = label_text({"client", "site-eu", {}, {}});
  std::printf("%8s %10s %14s %14s %12s %12s %12s\n", "targets", "series/tgt", "scrape bytes", "push bytes",
              "bytes/tgt", "render ms", "push_text ms");
  for (const std::size_t n : counts) {
    const auto rows = fleet(n);
    const std::string scrape = render_fleet_metrics(labels, rows, 0);
    const std::string push = push_text(scrape, "agent-fra-01.example.net", 1'797'289'228'387);
    const std::size_t per_target = count_lines(scrape, "target=\"pop-0000.") ;
    const double render = best_ms([&] { (void)render_fleet_metrics(labels, rows, 0); }, 5);
    const double decorate = best_ms([&] { (void)push_text(scrape, "agent-fra-01.example.net", 1'797'289'228'387); }, 5);
    std::printf("%8zu %10zu %14zu %14zu %12zu %12.2f %12.2f\n", n, per_target, scrape.size(), push.size(),
                push.size() / n, render, decorate);
  }
  return 0;
}
