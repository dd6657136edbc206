// The many-targets page's store and routes: what a target's last interval, hour and trend say,
// the fixed window it keeps however long the run, targets that come, change and go, texts from
// outside that stay inside their JSON strings, and a bounded stress of the hand-off between the
// fleet Aggregator and the endpoint's thread (run it under ThreadSanitizer and AddressSanitizer).
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/fleet_store.hpp"
#include "web/page.hpp"

namespace skerrow {
namespace {

using Json = nlohmann::json;

// 2026-03-01T00:00:00Z, a minute's start.
constexpr std::uint64_t kStartMs = 1772323200000;

FleetPoint point(std::uint64_t unix_ms, std::uint64_t received, std::uint64_t lost, std::uint64_t p50,
                 std::uint64_t p99) {
  FleetPoint p;
  p.unix_ms = unix_ms;
  p.sent = received + lost;
  p.received = received;
  p.lost = lost;
  p.p50 = p50;
  p.p90 = (p50 + p99) / 2;
  p.p99 = p99;
  p.rtt_max = p99 + 1000;
  return p;
}

Json fleet(const FleetStore& store) { return Json::parse(store.fleet_json()); }

Json entry(const FleetStore& store, const std::string& name) {
  const Json body = fleet(store);
  for (const Json& t : body["targets"]) {
    if (t["name"] == name) return t;
  }
  return nullptr;
}

// Minute 0 holds three intervals (received, lost, p50): (200, 0, 1 ms), (100, 10, 3 ms), (50, 0,
// 2 ms); weighted by their echoes, its p50 is 600/350 ms (the plain mean would be 2 ms). Minute 1
// is empty, minute 2 has one interval, all lost.
TEST(FleetStore, LastIntervalHourAndTrend) {
  FleetStore store(FleetInfo{"edge", 20});
  store.add_target("fra-1", "fra-1.example.net");
  EXPECT_EQ(entry(store, "fra-1")["last"], nullptr);
  EXPECT_EQ(entry(store, "fra-1")["trend"], Json::array());
  store.record("fra-1", point(kStartMs + 0, 200, 0, 1'000'000, 4'000'000));
  // The path's own figures of an interval travel with it.
  FleetPoint path = point(kStartMs + 20'000, 100, 10, 3'000'000, 9'000'000);
  path.jitter = 250'000;
  path.ipdv_p50 = 100'000;
  path.ipdv_p99 = 700'000;
  path.remarked = 7;
  store.record("fra-1", path);
  store.record("fra-1", point(kStartMs + 40'000, 50, 0, 2'000'000, 5'000'000));
  const Json minute0 = entry(store, "fra-1");
  EXPECT_EQ(minute0["hour"], Json::parse(R"({"minutes":1,"sent":360,"received":350,"lost":10,"loss":2.77778,)"
                                         R"("p50_ns":1714286,"p99_ns":9000000})"));
  store.record("fra-1", point(kStartMs + 120'000, 0, 40, 0, 0));

  const Json body = fleet(store);
  EXPECT_EQ(body["run"], Json::parse(R"({"role":"client","tag":"edge","interval_s":20,"targets":1,)"
                                     R"("now_ms":1772323320000})"));
  const Json t = body["targets"][0];
  EXPECT_EQ(t["host"], "fra-1.example.net");
  EXPECT_EQ(t["address"], "");
  EXPECT_EQ(t["state"], "not resolved");
  EXPECT_EQ(t["last"], Json::parse(R"({"t":1772323320000,"sent":40,"received":0,"lost":40,"loss":100,)"
                                   R"("p50_ns":null,"p99_ns":null,"jitter_ns":null,"remarked":0})"));
  // The hour: both minutes; its p50 the median of the minutes' p50s (minute 2 has none), its p99
  // the highest.
  EXPECT_EQ(t["hour"], Json::parse(R"({"minutes":2,"sent":400,"received":350,"lost":50,"loss":12.5,)"
                                   R"("p50_ns":1714286,"p99_ns":9000000})"));
  EXPECT_EQ(t["trend"], Json::parse("[2.778,null,100]"));

  const Json detail = Json::parse(store.target_json("fra-1").value());
  EXPECT_EQ(detail["interval_s"], 20);
  EXPECT_EQ(detail["intervals"]["rows"].size(), 4u);
  // Round trips as kept for the charts: to 12 significant bits.
  EXPECT_EQ(detail["intervals"]["rows"][1],
            Json::parse("[1772323220000,110,10,0,0,3000320,6000640,8998912,9003008,249984,100000,699904,7]"));
  EXPECT_EQ(detail["intervals"]["rows"][0][12], 0);
  EXPECT_EQ(detail["minutes"]["keys"], Json::parse(R"(["t","sent","received","lost","p50_ns","p99_ns"])"));
  EXPECT_EQ(detail["minutes"]["rows"], Json::parse("[[1772323200000,360,350,10,1714286,9000000],"
                                                   "[1772323320000,40,0,40,0,0]]"));
}

// The hour is the last 60 minutes up to the latest interval of any target: a target recorded no
// more shows only what is left of its hour, and nothing once the hour has passed.
TEST(FleetStore, TheHourMovesWithTheFleet) {
  FleetStore store(FleetInfo{std::nullopt, 60});
  store.add_target("a", "a.example");
  store.add_target("b", "b.example");
  for (std::uint64_t m = 0; m < 90; ++m) {
    store.record("a", point(kStartMs + m * 60'000, 99, m % 3 == 0 ? 1 : 0, 1000 + m, 5000 + m));
    if (m < 40) store.record("b", point(kStartMs + m * 60'000, 100, 0, 2000, 3000));
  }
  const Json a = entry(store, "a"), b = entry(store, "b");
  EXPECT_EQ(a["hour"]["minutes"], 60);
  EXPECT_EQ(a["hour"]["lost"], 20);  // minutes 30..89
  EXPECT_EQ(a["hour"]["p99_ns"], 5089);
  EXPECT_EQ(a["hour"]["p50_ns"], 1060);  // the median of 1030..1089: the upper of the two middle ones
  ASSERT_EQ(a["trend"].size(), 60u);
  EXPECT_EQ(a["trend"][0], 1);
  EXPECT_EQ(a["trend"][1], 0);
  EXPECT_EQ(b["hour"]["minutes"], 10);  // minutes 30..39
  EXPECT_EQ(b["trend"].size(), 10u);
  EXPECT_EQ(Json::parse(store.target_json("b").value())["minutes"]["rows"].size(), 10u);
  store.add_target("c", "c.example");
  store.record("c", point(kStartMs, 1, 0, 1, 1));  // older than the hour: kept as its last interval only
  EXPECT_EQ(entry(store, "c")["hour"]["minutes"], 0);
  EXPECT_EQ(entry(store, "c")["hour"]["loss"], nullptr);
  EXPECT_EQ(entry(store, "c")["trend"], Json::array());
}

// A target whose intervals come minutes apart (a long --interval) shows only the minutes of its
// last hour, never a slot left from an earlier hour; an interval that comes late still counts in
// its minute while that minute is within the hour, and not once it is older.
TEST(FleetStore, MinutesAMinuteApartOrLateKeepToTheHour) {
  FleetStore store(FleetInfo{std::nullopt, 420});
  store.add_target("a", "a.example");
  for (std::uint64_t m = 0; m <= 175; m += 7) store.record("a", point(kStartMs + m * 60'000, 10, 1, 1000 + m, 2000));
  Json a = entry(store, "a");
  EXPECT_EQ(a["hour"]["minutes"], 9);  // 119, 126, ..., 175
  EXPECT_EQ(a["hour"]["lost"], 9);
  EXPECT_EQ(a["trend"].size(), 57u);  // from 119 to 175, null between the intervals
  EXPECT_EQ(a["trend"][0], 9.091);  // 1 lost of 11, to four digits
  EXPECT_EQ(a["trend"][1], nullptr);
  EXPECT_EQ(Json::parse(store.target_json("a").value())["minutes"]["rows"].size(), 9u);

  store.record("a", point(kStartMs + 120 * 60'000 + 5'000, 10, 0, 500, 900));  // late, within the hour
  store.record("a", point(kStartMs + 100 * 60'000, 10, 5, 500, 900));          // late, older than the hour
  a = entry(store, "a");
  EXPECT_EQ(a["hour"]["minutes"], 10);
  EXPECT_EQ(a["hour"]["lost"], 9);
  EXPECT_EQ(a["trend"][1], 0);
  const Json rows = Json::parse(store.target_json("a").value())["minutes"]["rows"];
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[1], Json::parse("[1772330400000,10,10,0,500,900]"));
}

// An interval's round trips are kept in 16 bits for the charts: exact below 4,096 ns, within
// 0.025% above, the largest beyond 73 minutes.
TEST(FleetStore, KeepsRoundTripsWithinAQuarterPerMille) {
  constexpr std::uint64_t kLargest = 4'396'972'769'280;  // 4,095 << 30
  const struct {
    std::uint64_t ns;
    std::uint64_t kept;
  } cases[] = {
      {0, 0},         {1, 1},         {2047, 2047},           {2048, 2048},         {4095, 4095},
      {4096, 4096},   {4097, 4098},   {8190, 8190},           {8191, 8192},         {123'456, 123'456},
      {3'000'000, 3'000'320},         {16'777'215, 16'777'216}, {999'999'999, 1'000'079'360},
      {kLargest, kLargest},           {kLargest + (kLargest >> 13), kLargest},  {UINT64_MAX, kLargest},
  };
  FleetStore store(FleetInfo{});
  store.add_target("a", "a");
  for (std::size_t i = 0; i < std::size(cases); ++i) store.record("a", point(kStartMs + i * 1000, 1, 0, cases[i].ns, 0));
  const Json rows = Json::parse(store.target_json("a").value())["intervals"]["rows"];
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rows[i][5], cases[i].kept) << cases[i].ns;
    if (cases[i].ns >= 4096 && cases[i].ns <= kLargest) {
      EXPECT_LE(std::abs(rows[i][5].get<double>() / static_cast<double>(cases[i].ns) - 1), 1.0 / 4096) << cases[i].ns;
    }
  }
  EXPECT_EQ(entry(store, "a")["last"]["p50_ns"], UINT64_MAX);  // the latest interval itself is kept whole
}

// However long the run, a target keeps kFleetIntervals intervals and an hour of minutes, and its
// memory does not grow.
TEST(FleetStore, KeepsAFixedWindowInFixedMemory) {
  FleetStore store(FleetInfo{std::nullopt, 1});
  const std::string name(64, 'n'), host(64, 'h');
  store.add_target(name, host);
  store.set_state(name, TargetState::measuring, "2001:db8::1");
  store.record(name, point(kStartMs, 10, 0, 100, 200));
  const std::size_t one = store.memory_bytes();
  for (std::uint64_t s = 1; s < 3 * 3600; ++s) store.record(name, point(kStartMs + s * 1000, 10, s % 10 == 0, 100, 200 + s));
  EXPECT_EQ(store.memory_bytes(), one);
  EXPECT_LT(one, 6u * 1024);
  const Json detail = Json::parse(store.target_json(name).value());
  const Json& rows = detail["intervals"]["rows"];
  ASSERT_EQ(rows.size(), kFleetIntervals);
  EXPECT_EQ(rows.front()[0], kStartMs + (3 * 3600 - kFleetIntervals) * 1000);  // oldest first, the newest kept
  EXPECT_EQ(rows.back()[0], kStartMs + (3 * 3600 - 1) * 1000);
  EXPECT_EQ(detail["minutes"]["rows"].size(), kFleetMinutes);
  const Json t = entry(store, name);
  EXPECT_EQ(t["hour"]["sent"], 36000 + 360);
  EXPECT_EQ(t["trend"].size(), kFleetMinutes);
  EXPECT_EQ(t["state"], "measuring");
  EXPECT_EQ(t["address"], "2001:db8::1");
}

// A large fleet keeps fewer seconds of each target, within one budget for all; when the fleet
// shrinks again, its targets keep more, and what they kept stays in order.
TEST(FleetStore, ALargerFleetKeepsFewerIntervalsOfEachTarget) {
  const struct {
    std::size_t targets, intervals;
  } sizes[] = {{1, kFleetIntervals}, {2184, kFleetIntervals}, {2185, 119}, {5000, 52}, {10000, kFleetFewestIntervals},
               {100000, kFleetFewestIntervals}};
  for (const auto& c : sizes) EXPECT_EQ(fleet_interval_capacity(c.targets), c.intervals) << c.targets;

  FleetStore store(FleetInfo{std::nullopt, 1});
  auto name = [](std::size_t i) { return fmt::format("t{:05}", i); };
  auto intervals = [&](const std::string& n) { return Json::parse(store.target_json(n).value())["intervals"]["rows"]; };
  for (std::size_t i = 0; i < 10000; ++i) store.add_target(name(i), "192.0.2.1");
  std::uint64_t s = 0;
  for (; s < 200; ++s) store.record(name(7), point(kStartMs + s * 1000, 10, 0, 100, 200));
  Json rows = intervals(name(7));
  ASSERT_EQ(rows.size(), kFleetFewestIntervals);
  EXPECT_EQ(rows.front()[0], kStartMs + (200 - kFleetFewestIntervals) * 1000);  // the newest kept
  EXPECT_EQ(rows.back()[0], kStartMs + 199 * 1000);
  for (std::size_t i = 0; i < 10000; ++i) store.record(name(i), point(kStartMs + s * 1000, 10, 0, 100, 200));
  EXPECT_LT(store.memory_bytes(), 10000u * 3000);

  for (std::size_t i = 1000; i < 10000; ++i) store.remove_target(name(i));
  for (++s; s < 260; ++s) store.record(name(7), point(kStartMs + s * 1000, 10, 0, 100, 200));
  rows = intervals(name(7));
  ASSERT_EQ(rows.size(), kFleetFewestIntervals + 59);  // the ring grew around what it held
  for (std::size_t k = 1; k < rows.size(); ++k) EXPECT_EQ(rows[k][0].get<std::uint64_t>(), rows[k - 1][0].get<std::uint64_t>() + 1000);
  EXPECT_EQ(rows.back()[0], kStartMs + 259 * 1000);
}

// A tick's records handed over at once land as one by one: in name order, out of order, twice for
// one target, and for names the store does not hold.
TEST(FleetStore, ATicksRecordsAtOnceLandAsOneByOne) {
  FleetStore batched(FleetInfo{std::nullopt, 1});
  FleetStore single(FleetInfo{std::nullopt, 1});
  auto name = [](std::size_t i) { return fmt::format("t{:04}", i); };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 700; ++i) {
    names.push_back(name(i));
    batched.add_target(names.back(), "192.0.2.1");
    single.add_target(names.back(), "192.0.2.1");
  }
  for (std::uint64_t s = 0; s < 3; ++s) {
    std::vector<FleetRecord> tick;
    for (std::size_t i = 0; i < names.size(); ++i) {
      tick.push_back({names[i], point(kStartMs + s * 1000, 10 + i % 7, i % 5, 100 + i, 200 + i + s)});
    }
    const std::string unknown = "zzz", early = "t";
    tick.insert(tick.begin() + 300, {unknown, point(kStartMs + s * 1000, 1, 1, 1, 1)});
    tick.insert(tick.begin() + 10, {names[600], point(kStartMs + s * 1000 + 500, 3, 3, 3, 3)});
    tick.push_back({early, point(kStartMs, 1, 1, 1, 1)});
    tick.push_back({names[0], point(kStartMs + s * 1000 + 900, 4, 0, 50, 60)});
    batched.record(tick);
    for (const FleetRecord& r : tick) single.record(r.name, r.point);
  }
  EXPECT_EQ(batched.fleet_json(), single.fleet_json());
  for (const std::size_t i : {0u, 255u, 256u, 600u, 699u}) EXPECT_EQ(batched.target_json(names[i]), single.target_json(names[i])) << i;
  EXPECT_FALSE(batched.target_json("zzz"));
}

TEST(FleetStore, TargetsComeChangeAndGo) {
  FleetStore store(FleetInfo{});
  const struct {
    const char* name;
    const char* host;
  } targets[] = {{"b-2", "192.0.2.7"}, {"a.1", "<img src=x onerror=alert(1)>"}, {"c_3", "q\"\\\x01\xC3\xA9\xFF"}};
  for (const auto& t : targets) store.add_target(t.name, t.host);
  EXPECT_EQ(store.size(), 3u);
  const Json body = fleet(store);  // parses: every text stays inside its string
  ASSERT_EQ(body["targets"].size(), 3u);
  EXPECT_EQ(body["targets"][0]["name"], "a.1");  // in name order
  EXPECT_EQ(body["targets"][0]["host"], "<img src=x onerror=alert(1)>");
  EXPECT_EQ(body["targets"][2]["host"], "q\"\\\x01\xC3\xA9\xEF\xBF\xBD");  // a byte that is not UTF-8 replaced
  EXPECT_EQ(body["run"].contains("tag"), false);

  const struct {
    TargetState state;
    const char* text;
  } states[] = {{TargetState::not_resolved, "not resolved"},
                {TargetState::unreachable, "unreachable"},
                {TargetState::draining, "draining"},
                {TargetState::measuring, "measuring"}};
  for (const auto& s : states) {
    store.set_state("b-2", s.state, "192.0.2.7");
    EXPECT_EQ(entry(store, "b-2")["state"], s.text);
    EXPECT_EQ(Json::parse(store.target_json("b-2").value())["state"], s.text);
  }
  store.record("b-2", point(kStartMs, 5, 5, 10, 20));
  EXPECT_EQ(entry(store, "b-2")["last"]["loss"], 50);
  // Added again (its settings changed): its history begins again.
  store.add_target("b-2", "192.0.2.8");
  const Json again = entry(store, "b-2");
  EXPECT_EQ(again["host"], "192.0.2.8");
  EXPECT_EQ(again["state"], "not resolved");
  EXPECT_EQ(again["last"], nullptr);
  EXPECT_EQ(Json::parse(store.target_json("b-2").value())["intervals"]["rows"], Json::array());

  store.remove_target("a.1");
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.target_json("a.1"), std::nullopt);
  EXPECT_EQ(entry(store, "a.1"), nullptr);
  // Names it does not hold change nothing.
  store.record("nobody", point(kStartMs + 3'600'000, 1, 0, 1, 1));
  store.set_state("nobody", TargetState::measuring, "x");
  store.remove_target("nobody");
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(fleet(store)["run"]["now_ms"], kStartMs);
}

// More targets than one copy under the lock takes: every target once, in name order.
TEST(FleetStore, ManyTargetsInNameOrder) {
  FleetStore store(FleetInfo{});
  for (int i = 999; i >= 0; --i) store.add_target(fmt::format("t{:04}", i), "h");
  const Json body = fleet(store);
  ASSERT_EQ(body["targets"].size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(body["targets"][static_cast<std::size_t>(i)]["name"], fmt::format("t{:04}", i));
}

// The page's routes over a store: the page told it is a fleet, the two answers, and the errors.
TEST(FleetPages, Routes) {
  auto store = std::make_shared<FleetStore>(FleetInfo{});
  store->add_target("fra-1", "fra-1.example.net");
  store->add_target("a%b", "odd");
  const PageRoutes routes = fleet_pages(store);
  const struct {
    std::string target;
    std::string status;  // "" for a target it does not serve
    std::string type;
    std::string body;  // the start of the body
  } cases[] = {
      {"/", "200 OK", "text/html; charset=utf-8", "<!DOCTYPE html>"},
      {"/api/fleet", "200 OK", "application/json", "{\"run\":{\"role\":\"client\""},
      {"/api/fleet?x=1", "200 OK", "application/json", "{\"run\":"},
      {"/api/target?name=fra-1", "200 OK", "application/json", "{\"name\":\"fra-1\""},
      {"/api/target?x=y&name=fra%2D1", "200 OK", "application/json", "{\"name\":\"fra-1\""},
      {"/api/target?name=a%25b", "200 OK", "application/json", "{\"name\":\"a%b\""},
      {"/api/target?name=fra-2", "404 Not Found", "text/plain; charset=utf-8", "Not found: no such target\n"},
      {"/api/target?name=", "404 Not Found", "text/plain; charset=utf-8", "Not found"},
      {"/api/target", "400 Bad Request", "text/plain; charset=utf-8", "Bad request: name must name a target\n"},
      {"/api/target?name=fra%2", "400 Bad Request", "text/plain; charset=utf-8", "Bad request"},
      {"/api/target?name=%zz", "400 Bad Request", "text/plain; charset=utf-8", "Bad request"},
      {"/api/snapshots", "", "", ""},
      {"/metrics", "", "", ""},
      {"/api/fleetx", "", "", ""},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> answer = routes(c.target);
    if (c.status.empty()) {
      EXPECT_EQ(answer, std::nullopt) << c.target;
      continue;
    }
    ASSERT_TRUE(answer) << c.target;
    const std::size_t split = answer->find("\r\n\r\n");
    const std::string head = answer->substr(0, split), body = answer->substr(split + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.target << "\n" << head;
    EXPECT_NE(head.find("\r\nContent-Type: " + c.type + "\r\n"), std::string::npos) << c.target;
    EXPECT_NE(head.find(fmt::format("\r\nContent-Length: {}\r\n", body.size())), std::string::npos) << c.target;
    for (const char* field : {"Cache-Control: no-store", "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer"}) {
      EXPECT_NE(head.find(field), std::string::npos) << c.target << " " << field;
    }
    EXPECT_NE(head.find("Content-Security-Policy: " + page_policy(true) + "; frame-ancestors 'none'\r\n"),
              std::string::npos)
        << c.target;
    EXPECT_TRUE(body.starts_with(c.body)) << c.target << "\n" << body.substr(0, 200);
  }
  // The page starts from the fleet's data block.
  const std::string page = *routes("/");
  EXPECT_NE(page.find(R"(id="skerrow-data">{"live":true,"fleet":true}</script>)"), std::string::npos);
}

// The fleet Aggregator records every target at every tick, and a reload adds, re-adds and removes
// targets, while the endpoint's thread reads the fleet and single targets: every answer is JSON,
// the targets in name order once each, every target that is never removed in every answer (an
// answer is copied a few targets at a time, so it is no snapshot of the whole fleet), and a
// target's intervals never go back in time.
TEST(FleetStoreStress, RecordsAndReadsFromTwoThreads) {
  FleetStore store(FleetInfo{"stress", 1});
  constexpr int kTargets = 80;
  constexpr int kTicks = 600;
  auto name = [](int i) { return fmt::format("t{:03}", i); };
  for (int i = 0; i < kTargets; ++i) store.add_target(name(i), "h");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread writer([&] {
    for (int tick = 0; tick < kTicks; ++tick) {
      if (tick == 0 || tick == kTicks / 2) {  // reads and records overlap however the threads run
        const int seen = reads.load();
        while (reads.load() == seen) std::this_thread::yield();
      }
      for (int i = 0; i < kTargets; ++i) {
        store.record(name(i), point(kStartMs + static_cast<std::uint64_t>(tick) * 1000, 10, tick % 7 == i % 7, 100, 200));
      }
      // Only the names that are multiples of 5 are ever removed (and added again a tick later).
      const int changed = tick % kTargets;
      if (tick % 5 == 0) store.remove_target(name(changed));
      if (tick % 5 == 1) store.add_target(name((changed + kTargets - 1) % kTargets), "again");
      if (tick % 5 == 2) store.set_state(name(changed), TargetState::measuring, fmt::format("192.0.2.{}", tick % 250));
    }
    done = true;
  });
  // The first fault an answer shows ("" for none); the reader goes on until the writer is done.
  auto fault = [&](int answer) -> std::string {
    const Json body = Json::parse(store.fleet_json());
    std::vector<std::string> names;
    for (const Json& t : body["targets"]) names.push_back(t["name"]);
    if (!std::is_sorted(names.begin(), names.end()) || std::adjacent_find(names.begin(), names.end()) != names.end()) {
      return "targets out of order or repeated";
    }
    for (int i = 0; i < kTargets; ++i) {
      if (i % 5 != 0 && !std::binary_search(names.begin(), names.end(), name(i))) return name(i) + " missing";
    }
    if (const auto detail = store.target_json(name(answer % kTargets))) {
      const Json rows = Json::parse(*detail)["intervals"]["rows"];
      for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i - 1][0] >= rows[i][0]) return "intervals out of order";
      }
    }
    return "";
  };
  int answers = 0;
  std::string first_fault;
  while (!done || answers < 10) {
    if (first_fault.empty()) first_fault = fault(answers);
    ++answers;
    reads.fetch_add(1);
  }
  writer.join();
  EXPECT_EQ(first_fault, "");
  EXPECT_GE(answers, 10);
}

}  // namespace
}  // namespace skerrow
