#include "stats/stats_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace skerrow {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Means that there is no tag at all. An empty string is a different input: it still gives a "tag"
// key in the JSON.
const std::optional<std::string> kNoTag;

// 2025-03-01 09:15:27.048123900 UTC.
system_clock::time_point utc(sys_days day, nanoseconds since_midnight) {
  // The sum is in nanoseconds, which do not convert implicitly to a clock duration with coarser
  // ticks, hence the cast.
  return system_clock::time_point(
      duration_cast<system_clock::duration>(day.time_since_epoch() + since_midnight));
}

// The fraction 48'123'900 ns has eight digits and ends in zeros, so a renderer that drops leading
// or trailing zeros cannot produce the expected .048123900.
system_clock::time_point fixed_time() {
  return utc(sys_days{2025y / 3 / 1}, 9h + 15min + 27s + 48'123'900ns);
}

// Every field distinct, so that a swapped field shows.
ClientValues distinct_client_values() {
  // The values need not fit together as one measurement (p99 is above the maximum), because the
  // renderers only print them. The round trips sit on both sides of the unit limits: 999 stays in
  // nanoseconds, 1'000 becomes microseconds, and 999'999 is the last value before milliseconds.
  return {.sent = 1,
          .received = 2,
          .lost = 3,
          .duplicated = 4,
          .too_low = 5,
          .too_high = 6,
          .reordered = 7,
          .icmp_port_unreachable = 8,
          .icmp_host_unreachable = 9,
          .icmp_network_unreachable = 10,
          .send_error = 11,
          .recv_error = 12,
          .rtt_avg = 1'500,
          .rtt_min = 5,
          .rtt_max = 2'000'000,
          .rtt_p50 = 999,
          .rtt_p90 = 1'000,
          .rtt_p95 = 999'999,
          .rtt_p99 = 3'000'000'000};
}

// Collects the keys in the order they appear. Only a quoted name directly followed by a colon
// matches, so string values, which a comma or brace follows, are left out, as are the colons
// inside the timestamp.
std::vector<std::string> keys_in_order(const std::string& json) {
  static const std::regex kKey(R"re("([a-z0-9_]+)":)re");
  std::vector<std::string> keys;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), kKey); it != std::sregex_iterator();
       ++it) {
    // Group 1 is the name without its quotes.
    keys.push_back((*it)[1]);
  }
  return keys;
}

// The unit follows from the whole nanosecond count, before rounding to two decimals. So 999'999 is
// still microseconds and reads 1000.00 rather than 1.00ms, and 12'345 gives 12.35, rounded and not
// cut off. Zero is the one value without a unit.
TEST(DurationText, UnitsAndRounding) {
  const struct {
    std::uint64_t ns;
    std::string text;
  } cases[] = {
      {0, "0"},
      {1, "1.00ns"},
      {5, "5.00ns"},
      {999, "999.00ns"},
      {1'000, "1.00\u00b5s"},
      {1'500, "1.50\u00b5s"},
      {12'345, "12.35\u00b5s"},
      {999'999, "1000.00\u00b5s"},
      {1'000'000, "1.00ms"},
      {1'234'567, "1.23ms"},
      {999'999'999, "1000.00ms"},
      {1'000'000'000, "1.00s"},
      {16'106'127'360, "16.11s"},
      {UINT64_MAX, "18446744073.71s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration_text(c.ns), c.text) << c.ns;
  }
  // The micro sign is U+00B5 as two UTF-8 bytes, not a Greek mu or a Latin-1 byte.
  EXPECT_EQ(duration_text(1'000), "1.00\xC2\xB5s");
}

// Covers the epoch, the last nanosecond of a leap day and a time whose every part needs padding.
// The 6 ns case passes only where system_clock can hold single nanoseconds, since utc() casts to
// the clock's own tick.
TEST(JsonTimestamp, NineFractionalDigitsAndNumericOffset) {
  const struct {
    system_clock::time_point t;
    std::string text;
  } cases[] = {
      {fixed_time(), "2025-03-01T09:15:27.048123900+00:00"},
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000000+00:00"},
      {utc(sys_days{2025y / 12 / 31}, 0ns), "2025-12-31T00:00:00.000000000+00:00"},
      {utc(sys_days{2024y / 2 / 29}, 24h - 1ns), "2024-02-29T23:59:59.999999999+00:00"},
      {utc(sys_days{2001y / 1 / 2}, 3h + 4min + 5s + 6ns), "2001-01-02T03:04:05.000000006+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_timestamp(c.t), c.text);
  }
}

// Without a tag the key is missing altogether, not null or empty. With one, it takes its
// alphabetical place between "send_error" and "timestamp".
TEST(ServerJson, SortedCompactKeysWithTotals) {
  const ServerValues totals{.packets_received = 1,
                            .packets_sent = 2,
                            .invalid_key = 3,
                            .decode_error = 4,
                            .recv_error = 5,
                            .send_error = 6};
  EXPECT_EQ(server_json(totals, "stats", kNoTag, 7, fixed_time()),
            R"({"decode_error":4,"event":"stats","invalid_key":3,"packets_received":1,)"
            R"("packets_sent":2,"recv_error":5,"send_error":6,)"
            R"("timestamp":"2025-03-01T09:15:27.048123900+00:00","uptime_ms":7})");
  EXPECT_EQ(server_json(totals, "final", std::string("lab-1"), 7, fixed_time()),
            R"({"decode_error":4,"event":"final","invalid_key":3,"packets_received":1,)"
            R"("packets_sent":2,"recv_error":5,"send_error":6,"tag":"lab-1",)"
            R"("timestamp":"2025-03-01T09:15:27.048123900+00:00","uptime_ms":7})");
}

// A signed conversion would print the largest value as -1, and a trip through double would change
// its last digits. The comma and the closing brace in the search texts make sure that the number
// ends there.
TEST(ServerJson, FullRangeCountersStayUnsigned) {
  const ServerValues totals{.packets_received = UINT64_MAX};
  const std::string json = server_json(totals, "stats", kNoTag, UINT64_MAX, fixed_time());
  EXPECT_NE(json.find(R"("packets_received":18446744073709551615,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("uptime_ms":18446744073709551615})"), std::string::npos) << json;
}

// The order is by bytes, so "send_error" comes before "sent", and the round-trip keys carry the
// suffix _ns that the field names lack.
TEST(ClientJson, SortedCompactKeysWithTotalsAndRoundTrips) {
  EXPECT_EQ(client_json(distinct_client_values(), "stats", kNoTag, 42, fixed_time()),
            R"({"duplicated":4,"event":"stats","icmp_host_unreachable":9,)"
            R"("icmp_network_unreachable":10,"icmp_port_unreachable":8,"lost":3,"received":2,)"
            R"("recv_error":12,"reordered":7,"rtt_avg_ns":1500,"rtt_max_ns":2000000,)"
            R"("rtt_min_ns":5,"rtt_p50_ns":999,"rtt_p90_ns":1000,"rtt_p95_ns":999999,)"
            R"("rtt_p99_ns":3000000000,"send_error":11,"sent":1,)"
            R"("timestamp":"2025-03-01T09:15:27.048123900+00:00","too_high":6,"too_low":5,)"
            R"("uptime_ms":42})");

  const std::string tagged =
      client_json(ClientValues{}, "final", std::string("t"), 0, fixed_time());
  const auto keys = keys_in_order(tagged);
  // 19 values plus event, tag, timestamp and uptime_ms. This must be an ASSERT: front() and back()
  // below are undefined on an empty list.
  ASSERT_EQ(keys.size(), 23u) << tagged;
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << tagged;
  EXPECT_EQ(keys.front(), "duplicated");
  EXPECT_EQ(keys.back(), "uptime_ms");
  EXPECT_NE(tagged.find(R"("event":"final")"), std::string::npos);
  EXPECT_NE(tagged.find(R"("tag":"t")"), std::string::npos);
}

// --extended-stats adds four keys in their sorted places and four fields to the pretty lines; the
// standard outputs above stay as they are.
TEST(ClientJson, ExtendedDetailAddsThePathFiguresInSortedOrder) {
  ClientValues v = distinct_client_values();
  v.jitter = 2'500;
  v.ipdv_p50 = 800;
  v.ipdv_p99 = 12'000;
  v.remarked = 13;
  const std::string json = client_json(v, "stats", kNoTag, 42, fixed_time(), ClientDetail::extended);
  const auto keys = keys_in_order(json);
  EXPECT_EQ(keys.size(), 26u) << json;
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << json;
  EXPECT_NE(json.find(R"("icmp_port_unreachable":8,"ipdv_p50_ns":800,"ipdv_p99_ns":12000,"jitter_ns":2500,"lost":3)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("recv_error":12,"remarked":13,"reordered":7)"), std::string::npos) << json;
  EXPECT_EQ(client_json(v, "stats", kNoTag, 42, fixed_time()),
            client_json(distinct_client_values(), "stats", kNoTag, 42, fixed_time()));

  EXPECT_EQ(pretty_client_snapshot_line(v, 0, kNoTag, ClientDetail::extended),
            "rtt_avg=1.50µs rtt_max=2.00ms rtt_min=5.00ns rtt_p50=999.00ns rtt_p90=1.00µs rtt_p95=1000.00µs "
            "rtt_p99=3.00s jitter=2.50µs ipdv_p50=800.00ns ipdv_p99=12.00µs sent=1 received=2 lost=3 reordered=7 "
            "duplicated=4 remarked=13 too_low=5 too_high=6 send_error=11 recv_error=12 (icmp_port_unreachable=8 "
            "icmp_host_unreachable=9 icmp_network_unreachable=10)");
  const std::string final_line = pretty_client_final_line(v, 1, kNoTag, ClientDetail::extended);
  EXPECT_NE(final_line.find(" rtt_p99=3.00s jitter=2.50µs ipdv_p50=800.00ns ipdv_p99=12.00µs sent=1 received=2 "
                            "inflight=1 lost=3 reordered=7 duplicated=4 remarked=13 too_low=5"),
            std::string::npos)
      << final_line;
  EXPECT_EQ(pretty_client_final_line(v, 1, kNoTag), pretty_client_final_line(distinct_client_values(), 1, kNoTag));
}

TEST(StatsJson, TagUsesStandardStringEscaping) {
  const struct {
    std::string tag;
    std::string escaped;
  } cases[] = {
      {R"(a"b)", R"("tag":"a\"b")"},
      {R"(back\slash)", R"("tag":"back\\slash")"},
      {"line\nbreak\ttab\r", R"("tag":"line\nbreak\ttab\r")"},
      {std::string("ctl\x01\x1f", 5), R"("tag":"ctl\u0001\u001f")"},
      {"caf\xC3\xA9 / \xC2\xB5", "\"tag\":\"caf\xC3\xA9 / \xC2\xB5\""},  // UTF-8 and '/' unchanged
      {"", R"("tag":"")"},
      {"del\x7F", "\"tag\":\"del\x7F\""},
      // Rendering cannot fail, whatever bytes the tag holds: what is not UTF-8 becomes U+FFFD.
      {"bad\xFF", "\"tag\":\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    // The server's object and the client's line (written key by key) escape alike.
    const std::string json = server_json(ServerValues{}, "stats", c.tag, 0, fixed_time());
    EXPECT_NE(json.find(c.escaped), std::string::npos) << json;
    const std::string line = client_target_json(ClientValues{}, "stats", c.tag, "fra-1", 0, fixed_time());
    EXPECT_NE(line.find(c.escaped + R"(,"target":"fra-1","timestamp")"), std::string::npos) << line;
  }
}

// The pending count is an argument of its own and is printed as given: the last case passes 5
// although 9 received less 8 sent would be 1. The two packet counters appear even when zero, and a
// tag goes in brackets in front.
TEST(PrettyServerLine, SnapshotShowsPendingAndErrorsOnlyWhenNonZero) {
  const struct {
    ServerValues interval;
    std::uint64_t pending;
    std::optional<std::string> tag;
    std::string line;
  } cases[] = {
      {{}, 0, kNoTag, "packets_received=0 packets_sent=0"},
      {{.packets_received = 10, .packets_sent = 10},
       0,
       "edge",
       "[edge] packets_received=10 packets_sent=10"},
      {{.packets_received = 10, .packets_sent = 7},
       3,
       kNoTag,
       "packets_received=10 packets_sent=7 pending=3"},
      {{.invalid_key = 1}, 0, kNoTag, "packets_received=0 packets_sent=0 invalid_key=1"},
      {{.send_error = 2}, 0, kNoTag, "packets_received=0 packets_sent=0 send_error=2"},
      {{.packets_received = 9,
        .packets_sent = 8,
        .invalid_key = 1,
        .decode_error = 2,
        .recv_error = 3,
        .send_error = 4},
       5,
       "t",
       "[t] packets_received=9 packets_sent=8 pending=5 invalid_key=1 decode_error=2 recv_error=3"
       " send_error=4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pretty_server_snapshot_line(c.interval, c.pending, c.tag), c.line);
  }
}

// Unlike the snapshot, the final line keeps zero fields, so its set of fields is the same for
// every run. The tag moves behind the word "final".
TEST(PrettyServerLine, FinalShowsEveryField) {
  EXPECT_EQ(pretty_server_final_line(ServerValues{}, 0, kNoTag),
            "final: packets_received=0 packets_sent=0 pending=0 invalid_key=0 decode_error=0"
            " recv_error=0 send_error=0");
  const ServerValues totals{.packets_received = 1,
                            .packets_sent = 2,
                            .invalid_key = 3,
                            .decode_error = 4,
                            .recv_error = 5,
                            .send_error = 6};
  EXPECT_EQ(pretty_server_final_line(totals, 7, "lab"),
            "final [lab]: packets_received=1 packets_sent=2 pending=7 invalid_key=3 decode_error=4"
            " recv_error=5 send_error=6");
}

TEST(PrettyClientLine, SnapshotOptionalFieldsAndIcmpParenthesis) {
  // What a snapshot prints even when everything is zero. The cases below append to it, so each
  // shows just the text that its own field adds.
  const std::string quiet =
      "rtt_avg=0 rtt_max=0 rtt_min=0 rtt_p50=0 rtt_p90=0 rtt_p95=0 rtt_p99=0 sent=0 received=0"
      " lost=0 reordered=0 duplicated=0";
  const struct {
    ClientValues interval;
    std::uint64_t inflight;
    std::optional<std::string> tag;
    std::string line;
  } cases[] = {
      {{}, 0, kNoTag, quiet},
      {{}, 0, "a b", "[a b] " + quiet},
      {{}, 4, kNoTag, quiet + " inflight=4"},
      {{.too_low = 1}, 0, kNoTag, quiet + " too_low=1"},
      {{.recv_error = 2}, 0, kNoTag, quiet + " recv_error=2"},
      {{.icmp_network_unreachable = 3}, 0, kNoTag, quiet + " (icmp_network_unreachable=3)"},
      {{.icmp_port_unreachable = 1, .icmp_network_unreachable = 3},
       0,
       kNoTag,
       quiet + " (icmp_port_unreachable=1 icmp_network_unreachable=3)"},
      {{.icmp_host_unreachable = 2}, 5, kNoTag, quiet + " inflight=5 (icmp_host_unreachable=2)"},
      {distinct_client_values(), 13, "t",
       "[t] rtt_avg=1.50\u00b5s rtt_max=2.00ms rtt_min=5.00ns rtt_p50=999.00ns"
       " rtt_p90=1.00\u00b5s rtt_p95=1000.00\u00b5s rtt_p99=3.00s sent=1 received=2 lost=3 "
       "reordered=7 duplicated=4"
       " inflight=13 too_low=5 too_high=6 send_error=11 recv_error=12 (icmp_port_unreachable=8"
       " icmp_host_unreachable=9 icmp_network_unreachable=10)"},
  };
  // The ICMP counters share one parenthesis, which is absent when all three are zero. With port 1,
  // host 0 and network 3, host is skipped and a single space separates the other two.
  for (const auto& c : cases) {
    EXPECT_EQ(pretty_client_snapshot_line(c.interval, c.inflight, c.tag), c.line);
  }
}

// Here the in-flight count stands between received and lost, while the snapshot puts it after
// duplicated. The ICMP counters lose their parenthesis and, like the rest, are printed even when
// zero.
TEST(PrettyClientLine, FinalShowsEveryFieldWithInflightAfterReceived) {
  EXPECT_EQ(
      pretty_client_final_line(distinct_client_values(), 13, "t"),
      "final [t]: rtt_avg=1.50\u00b5s rtt_max=2.00ms rtt_min=5.00ns rtt_p50=999.00ns"
      " rtt_p90=1.00\u00b5s rtt_p95=1000.00\u00b5s rtt_p99=3.00s sent=1 received=2 inflight=13"
      " lost=3 reordered=7 duplicated=4 too_low=5 too_high=6 send_error=11 recv_error=12"
      " icmp_port_unreachable=8 icmp_host_unreachable=9 icmp_network_unreachable=10");
  EXPECT_EQ(pretty_client_final_line(ClientValues{}, 0, kNoTag),
            "final: rtt_avg=0 rtt_max=0 rtt_min=0 rtt_p50=0 rtt_p90=0 rtt_p95=0 rtt_p99=0 sent=0"
            " received=0 inflight=0 lost=0 reordered=0 duplicated=0 too_low=0 too_high=0"
            " send_error=0 recv_error=0 icmp_port_unreachable=0 icmp_host_unreachable=0"
            " icmp_network_unreachable=0");
}

// The machine's zone is unknown here, so hours and date are checked by shape only; FixedLocalZone
// below checks their values. 999'999'999 ns must stay .999 and not carry into the next second.
TEST(LocalTimePrefix, ShapesAndTruncatedMilliseconds) {
  const std::regex time_only(R"(\d{2}:\d{2}:\d{2}\.\d{3})");
  const std::regex with_date(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");
  const auto base = utc(sys_days{2025y / 3 / 1}, 9h + 15min + 27s);
  const struct {
    nanoseconds fraction;
    std::string millis;
  } cases[] = {{0ns, ".000"}, {48'999'999ns, ".048"}, {999'999'999ns, ".999"}};
  for (const auto& c : cases) {
    const auto t = base + duration_cast<system_clock::duration>(c.fraction);
    const std::string short_prefix = local_time_prefix(t, false);
    // The date takes ten characters and the space after it one, which is why substr(11) below
    // leaves the time alone.
    const std::string long_prefix = local_time_prefix(t, true);
    EXPECT_TRUE(std::regex_match(short_prefix, time_only)) << short_prefix;
    EXPECT_TRUE(std::regex_match(long_prefix, with_date)) << long_prefix;
    // Zones differ from UTC by whole minutes, so the milliseconds are the UTC ones.
    EXPECT_TRUE(short_prefix.ends_with(c.millis)) << short_prefix;
    // The final report's prefix is the snapshot's with the date in front.
    EXPECT_EQ(long_prefix.substr(11), short_prefix);
  }
}

// A POSIX zone string needs no zone database: "XST-05:30" is 5 h 30 min ahead of UTC.
class FixedLocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied at once, because setenv may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "XST-05:30", 1);
    // The C library keeps the zone it has parsed; tzset makes it read TZ again.
    tzset();
  }
  // A variable that was not set must be removed again, since an empty TZ is not the same as none.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(FixedLocalZone, PrefixIsLocalTime) {
  // 2025-03-01 21:15:27.048 UTC is already the next day in this zone.
  const auto t = fixed_time() + 12h;
  // 21:15:27 plus 5 h 30 min is 26:45:27, that is 02:45:27 on 2 March.
  EXPECT_EQ(local_time_prefix(t, false), "02:45:27.048");
  EXPECT_EQ(local_time_prefix(t, true), "2025-03-02 02:45:27.048");
}

// Each capture must be ended by GetCapturedStdout before the next one starts. The JSON line goes
// out without a time prefix, as the object carries its own timestamp.
TEST(WriteStats, OneLineFeedEndedLinePerCall) {
  ::testing::internal::CaptureStdout();
  write_stats_json(R"({"a":1})");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\"a\":1}\n");

  ::testing::internal::CaptureStdout();
  write_stats_pretty("packets_received=0 packets_sent=0", false);
  const std::string snapshot = ::testing::internal::GetCapturedStdout();
  // regex_match has to cover the whole output, so a second line or a missing line feed fails.
  EXPECT_TRUE(std::regex_match(
      snapshot, std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{3} packets_received=0 packets_sent=0\n)")))
      << snapshot;

  ::testing::internal::CaptureStdout();
  write_stats_pretty("final: x=1", true);
  const std::string final_line = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(
      final_line, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} final: x=1\n)")))
      << final_line;
}

}  // namespace
}  // namespace skerrow
