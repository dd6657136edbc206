// The many-targets page served on loopback from a store of made-up targets, for the browser test
// and the screenshot: an hour of one-second intervals recorded at start, one more per target every
// second after. Each target's last interval is the same every second, so that the worst-first
// order is known: par-5 and sin-6 (nothing measured), ams-2 (2.5% lost), evil-1 (0.5%, p99 26 ms),
// tok-8 (0.5%, p99 12 ms), then by p99 syd-7, lon-3, nyc-4, fra-1. evil-1's host is markup. A
// target's jitter in its last interval is an eighth of its p99 - p50 (fra-1: 300 us); ams-2's
// echoes come back re-marked, 3 an interval.
// Prints "port N" once it listens and ends by itself after --seconds (default 60).
//
//   fleet_page_fixture [--seconds N] [--extra N]   (--extra: that many more healthy targets)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "metrics/http_endpoint.hpp"
#include "web/fleet_store.hpp"
#include "web/page.hpp"

namespace {

using namespace skerrow;
using namespace std::chrono_literals;

struct MadeUp {
  std::string name;
  std::string host;
  TargetState state;
  std::string address;
  bool records;
  std::uint64_t lost;  // of 200 sent per interval
  double p50_ms;
  double p99_ms;
  int silent_minutes = 0;  // the last minutes of its hour recorded with nothing sent
  int burst_minutes_ago = -1;  // a few minutes of loss this long before the start
  std::uint64_t remarked = 0;  // per interval
};

std::vector<MadeUp> made_up(int extra) {
  std::vector<MadeUp> targets = {
      {"fra-1", "fra-1.example.net", TargetState::measuring, "192.0.2.10", true, 0, 11.8, 14.2},
      {"ams-2", "192.0.2.7", TargetState::measuring, "192.0.2.7", true, 5, 8.1, 31.0, 0, 12, 3},
      {"lon-3", "lon-3.example.net", TargetState::measuring, "2001:db8::3", true, 0, 14.0, 122.0, 0, 40},
      {"nyc-4", "nyc-4.example.net", TargetState::measuring, "198.51.100.4", true, 0, 74.0, 81.0},
      {"evil-1", "<img src=x onerror=alert(1)>", TargetState::measuring, "203.0.113.9", true, 1, 20.0, 26.0},
      {"par-5", "par-5.example.invalid", TargetState::not_resolved, "", false, 0, 0, 0},
      {"sin-6", "sin-6.example.net", TargetState::unreachable, "203.0.113.60", true, 0, 92.0, 104.0, 20},
      {"syd-7", "syd-7.example.net", TargetState::draining, "192.0.2.77", true, 0, 160.0, 170.0},
      {"tok-8", "tok-8.example.net", TargetState::measuring, "198.51.100.8", true, 1, 9.5, 12.0},
  };
  for (int i = 0; i < extra; ++i) {
    targets.push_back({fmt::format("edge-{:04}", i), fmt::format("edge-{:04}.example.net", i), TargetState::measuring,
                       fmt::format("10.{}.{}.1", i / 256, i % 256), true, 0, 5.0 + i % 50, 9.0 + i % 70});
  }
  return targets;
}

std::uint64_t next_random(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state >> 33;
}

// Interval `age` seconds before the last one (age 0 is the last).
FleetPoint interval(const MadeUp& t, std::uint64_t unix_ms, int age, std::uint64_t& random) {
  FleetPoint p;
  p.unix_ms = unix_ms;
  if (age < t.silent_minutes * 60) return p;
  const double jitter = 0.95 + static_cast<double>(next_random(random) % 1000) / 10000.0;  // within 5%
  p.sent = 200;
  p.lost = t.lost;
  if (age > 0 && t.burst_minutes_ago >= 0 && age / 60 >= t.burst_minutes_ago && age / 60 < t.burst_minutes_ago + 4) {
    p.lost += next_random(random) % 12;
  }
  p.received = p.sent - p.lost;
  p.duplicated = next_random(random) % 97 == 0 ? 1 : 0;
  p.reordered = next_random(random) % 61 == 0 ? 1 : 0;
  p.p50 = static_cast<std::uint64_t>(t.p50_ms * 1e6 * jitter);
  p.p90 = static_cast<std::uint64_t>((t.p50_ms + 0.6 * (t.p99_ms - t.p50_ms)) * 1e6 * jitter);
  p.p99 = age == 0 ? static_cast<std::uint64_t>(t.p99_ms * 1e6) : static_cast<std::uint64_t>(t.p99_ms * 1e6 * jitter);
  p.rtt_max = static_cast<std::uint64_t>(t.p99_ms * 1e6 * 1.3 * jitter);
  const double spread_ns = (t.p99_ms - t.p50_ms) * 1e6;
  p.jitter = static_cast<std::uint64_t>(spread_ns / 8 * (age == 0 ? 1.0 : jitter));
  p.ipdv_p50 = static_cast<std::uint64_t>(spread_ns / 12 * jitter);
  p.ipdv_p99 = static_cast<std::uint64_t>(spread_ns / 2 * jitter);
  p.remarked = t.remarked;
  return p;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, extra = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--extra") == 0) extra = std::atoi(argv[i + 1]);
  }
  const std::vector<MadeUp> targets = made_up(extra);
  auto store = std::make_shared<FleetStore>(FleetInfo{"lab", 1});
  std::uint64_t random = 42;
  const std::uint64_t start = now_ms();
  for (const MadeUp& t : targets) {
    store->add_target(t.name, t.host);
    store->set_state(t.name, t.state, t.address);
    if (!t.records) continue;
    for (int age = 3599; age >= 0; --age) {
      store->record(t.name, interval(t, start - static_cast<std::uint64_t>(age) * 1000, age, random));
    }
  }

  auto listener = listen_metrics({"127.0.0.1", 0});
  if (!listener) {
    std::fprintf(stderr, "cannot listen: %s\n", listener.error().c_str());
    return 1;
  }
  const PageRoutes routes = fleet_pages(store);
  const MetricsServer server = serve_metrics(
      listener.value(), [] { return std::string("# a test fixture: no metrics\n"); },
      [routes](std::string_view target) -> std::optional<HttpAnswer> {
        std::optional<std::string> answer = routes(target);
        if (!answer) return std::nullopt;
        return HttpAnswer{std::move(*answer), nullptr};
      });
  std::printf("port %u\n", static_cast<unsigned>(listener_port(*listener.value())));
  std::fflush(stdout);

  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(start + s * 1000ULL)));
    for (const MadeUp& t : targets) {
      if (t.records) store->record(t.name, interval(t, start + static_cast<std::uint64_t>(s) * 1000, 0, random));
    }
  }
  server.stop();
  return 0;
}
