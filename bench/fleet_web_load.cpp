// The many-targets page and report by the numbers:
// - the fleet store's heap at 1,000 and 10,000 targets (malloc's count and the store's own), the
//   cost of one tick of record() over every target, and the time and size of GET /api/fleet and
//   GET /api/target at each size (the median of a few answers);
// - --report of a many-target recording: 1,000 targets x `--ticks` snapshots (default 2,000) read
//   in-process as it is made (never held whole), the time, the page's size and the reader's heap.
//
//   fleet_web_load [--ticks N] [--targets N]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "web/fleet_store.hpp"
#include "web/report.hpp"

namespace {

using namespace skerrow;
using Clock = std::chrono::steady_clock;

std::size_t heap_in_use() { return mallinfo2().uordblks; }
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    times.push_back(ms_since(t0));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

constexpr std::uint64_t kStartMs = 1772323200000;  // 2026-03-01T00:00:00Z

FleetPoint point(std::uint64_t unix_ms, std::uint64_t i) {
  FleetPoint p;
  p.unix_ms = unix_ms;
  p.sent = 320;
  p.lost = i % 17 == 0 ? 1 : 0;
  p.received = p.sent - p.lost;
  p.p50 = 8'123'456 + i % 977;
  p.p90 = 9'876'543;
  p.p99 = 14'567'890 + i % 1301;
  p.rtt_max = 21'000'000;
  return p;
}

void store_figures(std::size_t targets) {
  const std::size_t before = heap_in_use();
  FleetStore store(FleetInfo{std::string(64, 't'), 1});
  std::vector<std::string> names;
  for (std::size_t i = 0; i < targets; ++i) {
    names.push_back(fmt::format("edge-{:05}", i));
    store.add_target(names.back(), fmt::format("edge-{:05}.region-{}.example.net", i, i % 7));
    store.set_state(names.back(), TargetState::measuring, fmt::format("2001:db8:{:x}::1", i));
  }
  // An hour: one interval a minute for 58 minutes, then two minutes of one a second.
  for (std::uint64_t m = 0; m < 58; ++m) {
    for (const std::string& n : names) store.record(n, point(kStartMs + m * 60'000, m));
  }
  double tick_ms = 0;
  for (std::uint64_t s = 0; s < 120; ++s) {
    const auto t0 = Clock::now();
    for (const std::string& n : names) store.record(n, point(kStartMs + 58 * 60'000 + s * 1000, s));
    tick_ms += ms_since(t0);
  }
  const std::size_t heap = heap_in_use() - before;
  std::string fleet;
  const double fleet_ms = median_ms(9, [&] { fleet = store.fleet_json(); });
  std::string one;
  const double target_ms = median_ms(9, [&] { one = *store.target_json(names[targets / 2]); });
  fmt::print("store: {} targets: {:.2f} MB of heap (malloc's count), {:.2f} MB by the store's own count, {} bytes a "
             "target; one tick of record() over all of them {:.2f} ms\n",
             targets, static_cast<double>(heap) / 1e6, static_cast<double>(store.memory_bytes()) / 1e6,
             store.memory_bytes() / targets, tick_ms / 120);
  fmt::print("store: {} targets: GET /api/fleet {:.1f} ms, {:.2f} MB; GET /api/target {:.3f} ms, {} bytes\n", targets,
             fleet_ms, static_cast<double>(fleet.size()) / 1e6, target_ms, one.size());
}

// A snapshot line of the many-targets mode.
void append_line(std::string& out, std::size_t target, std::uint64_t i) {
  const std::uint64_t s = i + 1;
  const std::uint64_t sec = i % 86400;
  fmt::format_to(std::back_inserter(out),
                 R"({{"duplicated":0,"event":"stats","icmp_host_unreachable":0,"icmp_network_unreachable":0,)"
                 R"("icmp_port_unreachable":0,"lost":{},"received":{},"recv_error":0,"reordered":0,"rtt_avg_ns":8300000,)"
                 R"("rtt_max_ns":21000000,"rtt_min_ns":7000000,"rtt_p50_ns":{},"rtt_p90_ns":9900000,"rtt_p95_ns":11000000,)"
                 R"("rtt_p99_ns":{},"send_error":0,"sent":{},"tag":"fleet","target":"edge-{:05}",)"
                 R"("timestamp":"2026-03-{:02}T{:02}:{:02}:{:02}.048123900+00:00","too_high":0,"too_low":0,"uptime_ms":{}}})"
                 "\n",
                 s / 50, 32 * s - s / 50, 8'100'000 + (i * 7919 + target) % 5000, 14'000'000 + (i * 104729 + target) % 9000,
                 32 * s, target, 1 + i / 86400, sec / 3600, sec / 60 % 60, sec % 60, s * 1000);
}

void report_figures(std::size_t targets, std::uint64_t ticks) {
  const std::size_t before = heap_in_use();
  std::size_t peak = 0;
  std::uint64_t bytes = 0;
  const auto t0 = Clock::now();
  ReportReader reader("fleet.jsonl");
  std::string piece;
  for (std::uint64_t i = 0; i < ticks; ++i) {
    piece.clear();
    for (std::size_t t = 0; t < targets; ++t) append_line(piece, t, i);
    bytes += piece.size();
    if (!reader.feed(piece)) {
      fmt::print("report: refused\n");
      return;
    }
    if (i % 64 == 0) peak = std::max(peak, heap_in_use() - before);
  }
  auto page = reader.finish();
  const double seconds = ms_since(t0) / 1000;
  fmt::print("report: {} targets x {} snapshots ({:.1f} M lines, {:.2f} GB) in {:.1f} s ({:.2f} us a line): a page of "
             "{:.2f} MB; the reader's heap at most {:.1f} MB\n",
             targets, ticks, static_cast<double>(targets * ticks) / 1e6, static_cast<double>(bytes) / 1e9, seconds,
             seconds * 1e6 / static_cast<double>(targets * ticks), static_cast<double>(page.value().size()) / 1e6,
             static_cast<double>(peak) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t ticks = 2000;
  std::size_t targets = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--ticks") == 0) ticks = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--targets") == 0) targets = std::strtoull(argv[i + 1], nullptr, 10);
  }
  store_figures(1000);
  store_figures(10000);
  report_figures(targets, ticks);
  return 0;
}
