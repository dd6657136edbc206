// The exposition text against the format (Debian's promtool must find nothing to say about it),
// the merging of the 256-bucket histogram into fixed Prometheus buckets, and label escaping.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_info.hpp"
#include "metrics/metrics_push.hpp"
#include "metrics/exposition.hpp"
#include "metrics/metrics_source.hpp"

namespace skerrow {
namespace {

// The -1 default counts as a failure: a run whose pipe never opened, or whose shell was killed by
// a signal, can't be mistaken for exit code 0.
struct ToolRun {
  int exit_code = -1;
  std::string output;
};

// `promtool check metrics` over the text: exit code and everything it printed. The tool comes with
// Debian's prometheus package, which the install script installs; without it the test fails.
ToolRun promtool_check(const std::string& text) {
  // A writable array, because mkstemp replaces the X characters in place and the rest of the
  // function uses the resulting name.
  char path[] = "/tmp/skerrow-metrics-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it.
  // With a named stream the text could still sit in its buffer when promtool reads the file.
  std::ofstream(path) << text;
  ::close(fd);
  // Standard error is folded into the pipe, so a caller that expects empty output rejects warnings
  // as well as errors. A missing promtool shows up here as the shell's own message and exit code
  // 127.
  const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  ToolRun run;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[512];
    // Reads until end of file before pclose, so a long report neither blocks the child on a full
    // pipe nor gets cut off.
    for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) run.output.append(chunk, n);
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::remove(path);
  return run;
}

// Sample lines by their series text (name and labels), values as written.
std::map<std::string, std::string> samples_of(const std::string& text) {
  // Keyed by the whole series text, so a series printed twice collapses into one entry with the
  // later value; tests that count entries would then come up short.
  std::map<std::string, std::string> samples;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The last space is the separator, since a label value may itself contain spaces. This relies
    // on sample lines ending in the value, with no timestamp after it.
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

// Goes through histogram_bucket, the same mapping the tests use elsewhere, so callers state
// samples in nanoseconds and never bucket numbers. Equal samples add up in one bucket.
Histogram histogram_of(std::initializer_list<std::uint64_t> samples) {
  Histogram h{};
  for (const auto v : samples) ++h[histogram_bucket(v)];
  return h;
}

// A fixed set of client values whose parts agree with each other. Totals are the two sessions
// added by hand (sent 100 + 50 = 150, received 97 + 50 = 147), so a change to a session needs the
// same change in the totals, the histogram and the expected strings of the test that renders it.
ClientMetricValues known_client_values() {
  ClientMetricValues v;
  v.sessions.resize(2);
  // The first session balances: 97 received, 2 lost and 1 port unreachable make the 100 sent.
  v.sessions[0] = {.sent = 100, .received = 97, .lost = 2, .duplicated = 1, .too_low = 0, .too_high = 0,
                   .reordered = 3, .icmp_port_unreachable = 1, .rtt_count = 97, .rtt_sum_ns = 97 * 50'000};
  v.sessions[1] = {.sent = 50, .received = 50, .send_error = 4, .rtt_count = 50, .rtt_sum_ns = 50 * 40'000,
                   .remarked = 5};
  // The round-trip sum is 97 * 50'000 + 50 * 40'000 = 6'850'000 ns, which the text must show as
  // 0.00685 seconds.
  v.totals = {.sent = 150, .received = 147, .lost = 2, .duplicated = 1, .reordered = 3, .icmp_port_unreachable = 1,
              .send_error = 4, .rtt_count = 147, .rtt_sum_ns = 97 * 50'000 + 50 * 40'000, .remarked = 5};
  // The two counts add up to the 147 of rtt_count, so the +Inf bucket and the histogram's count
  // agree.
  v.histogram[histogram_bucket(50'000)] = 97;
  v.histogram[histogram_bucket(40'000)] = 50;
  // The percentiles are set by hand and not computed from the histogram above; the renderer only
  // has to convert them from nanoseconds to seconds.
  v.p50 = 45'056;
  v.p90 = 51'200;
  v.p95 = 51'200;
  v.p99 = 51'200;
  v.jitter = 1'500;
  v.ipdv_p50 = 2'048;
  v.ipdv_p99 = 12'288;
  v.receive_timestamp_fallbacks = 6;
  v.send_timestamp_fallbacks = 8;
  v.dscp_unmarked_sessions = 2;
  return v;
}

// Compares the whole text, so a change to a help string, the order of families or a label breaks
// it on purpose. The six counters have different values, so two swapped ones can't cancel out. The
// promtool run at the end also requires that nothing is printed.
TEST(Exposition, ServerTextIsExactlyTheSixCountersAndTheProcessSeries) {
  const ServerValues totals{10, 9, 1, 2, 3, 4};
  const std::string text = render_server_metrics(label_text({"server", "lab-1", {}, {}}), totals);
  const std::string labels = "{role=\"server\",tag=\"lab-1\"}";
  const std::string expected =
      "# HELP skerrow_packets_received_total Datagrams received on all ports.\n"
      "# TYPE skerrow_packets_received_total counter\n"
      "skerrow_packets_received_total" + labels + " 10\n"
      "# HELP skerrow_packets_sent_total Echoes sent on all ports.\n"
      "# TYPE skerrow_packets_sent_total counter\n"
      "skerrow_packets_sent_total" + labels + " 9\n"
      "# HELP skerrow_invalid_key_total Glimmets rejected for a wrong validation key.\n"
      "# TYPE skerrow_invalid_key_total counter\n"
      "skerrow_invalid_key_total" + labels + " 1\n"
      "# HELP skerrow_decode_error_total Datagrams shorter than a Glimmet.\n"
      "# TYPE skerrow_decode_error_total counter\n"
      "skerrow_decode_error_total" + labels + " 2\n"
      "# HELP skerrow_recv_error_total Failed receives.\n"
      "# TYPE skerrow_recv_error_total counter\n"
      "skerrow_recv_error_total" + labels + " 3\n"
      "# HELP skerrow_send_error_total Failed echo sends.\n"
      "# TYPE skerrow_send_error_total counter\n"
      "skerrow_send_error_total" + labels + " 4\n"
      "# HELP skerrow_up 1 while the run serves this endpoint.\n"
      "# TYPE skerrow_up gauge\n"
      "skerrow_up" + labels + " 1\n"
      "# HELP skerrow_build_info Version and revision of the running program, always 1.\n"
      "# TYPE skerrow_build_info gauge\n"
      "skerrow_build_info{role=\"server\",tag=\"lab-1\",version=\"" + build_info::kVersionNumber +
      "\",revision=\"" + build_info::kRevision + "\"} 1\n"
      "# HELP skerrow_output_lines_dropped_total Output lines never written: dropped while the output was blocked, "
      "or whose write failed.\n"
      "# TYPE skerrow_output_lines_dropped_total counter\n"
      "skerrow_output_lines_dropped_total{role=\"server\",tag=\"lab-1\",class=\"statistics\"} 0\n"
      "skerrow_output_lines_dropped_total{role=\"server\",tag=\"lab-1\",class=\"diagnostic\"} 0\n";
  // A push started earlier in this process adds its own three families after these.
  if (metrics_push_counts()) {
    // Only the beginning can be compared here, because whether a push has already started depends
    // on which tests ran earlier in the same process.
    EXPECT_TRUE(text.starts_with(expected)) << text;
  } else {
    EXPECT_EQ(text, expected);
  }
  const ToolRun lint = promtool_check(text);
  EXPECT_EQ(lint.exit_code, 0) << lint.output;
  EXPECT_EQ(lint.output, "");
}

TEST(Exposition, ClientTextPassesPromtoolAndCarriesTheKnownValues) {
  const std::string labels = label_text({"client", "wan-1", "10.0.0.5", 9000});
  const std::string text = render_client_metrics(labels, known_client_values());
  const ToolRun lint = promtool_check(text);
  EXPECT_EQ(lint.exit_code, 0) << lint.output;
  EXPECT_EQ(lint.output, "");

  const auto samples = samples_of(text);
  // Left without its closing brace so that each row can either close it or first add a session or
  // le label, as the renderer does.
  const std::string l = "{" + labels;
  // Values are compared as strings, so the number format is checked too: 45'056 ns must read
  // 4.5056e-05. Session labels count from 1, so sessions[0] is session="1". Histogram buckets are
  // cumulative: the 50 samples of 40 us appear first, and the next bound shows 50 + 97 = 147.
  const struct {
    std::string series;
    std::string value;
  } expected[] = {
      {"skerrow_sent_total" + l + "}", "150"},
      {"skerrow_received_total" + l + "}", "147"},
      {"skerrow_lost_total" + l + "}", "2"},
      {"skerrow_icmp_port_unreachable_total" + l + "}", "1"},
      {"skerrow_send_error_total" + l + "}", "4"},
      {"skerrow_session_sent_total" + l + ",session=\"1\"}", "100"},
      {"skerrow_session_sent_total" + l + ",session=\"2\"}", "50"},
      {"skerrow_session_reordered_total" + l + ",session=\"1\"}", "3"},
      {"skerrow_session_send_error_total" + l + ",session=\"2\"}", "4"},
      // 40 us lies in [32768, 49151] ns, 50 us in [49152, 65535] ns.
      {"skerrow_rtt_seconds_bucket" + l + ",le=\"3.2767e-05\"}", "0"},
      {"skerrow_rtt_seconds_bucket" + l + ",le=\"4.9151e-05\"}", "50"},
      {"skerrow_rtt_seconds_bucket" + l + ",le=\"6.5535e-05\"}", "147"},
      {"skerrow_rtt_seconds_bucket" + l + ",le=\"+Inf\"}", "147"},
      {"skerrow_rtt_seconds_count" + l + "}", "147"},
      {"skerrow_rtt_seconds_sum" + l + "}", "0.00685"},
      {"skerrow_rtt_p50_seconds" + l + "}", "4.5056e-05"},
      {"skerrow_rtt_p99_seconds" + l + "}", "5.12e-05"},
      {"skerrow_jitter_seconds" + l + "}", "1.5e-06"},
      {"skerrow_ipdv_p50_seconds" + l + "}", "2.048e-06"},
      {"skerrow_ipdv_p99_seconds" + l + "}", "1.2288e-05"},
      {"skerrow_remarked_total" + l + "}", "5"},
      {"skerrow_session_remarked_total" + l + ",session=\"1\"}", "0"},
      {"skerrow_session_remarked_total" + l + ",session=\"2\"}", "5"},
      {"skerrow_receive_timestamp_fallbacks_total" + l + "}", "6"},
      {"skerrow_send_timestamp_fallbacks_total" + l + "}", "8"},
      {"skerrow_dscp_unmarked_sessions_total" + l + "}", "2"},
      {"skerrow_up" + l + "}", "1"},
  };
  for (const auto& e : expected) {
    const auto found = samples.find(e.series);
    // ASSERT and not EXPECT, because the next line dereferences the iterator, which must not be
    // end().
    ASSERT_NE(found, samples.end()) << e.series;
    EXPECT_EQ(found->second, e.value) << e.series;
  }
  std::size_t buckets = 0;
  // Each comparison adds 0 or 1. Every merged bucket must have its line, empty ones and +Inf
  // included, so the set of series doesn't change with the data.
  for (const auto& [series, value] : samples) buckets += series.starts_with("skerrow_rtt_seconds_bucket");
  EXPECT_EQ(buckets, kMergedBuckets);
}

// A many-targets run: every per-target series carries its target, each target has the stated
// number of series, and the text passes promtool with a thousand targets.
TEST(Exposition, FleetTextHasAFixedSetOfSeriesPerTarget) {
  std::vector<FleetMetricRow> rows;
  for (int i = 0; i < 1000; ++i) {
    FleetMetricRow row;
    row.name = "t-" + std::to_string(i) + ".rack_1";
    // Most fields are the same for all targets, while sent, remarked and up vary with i so that a
    // value printed under the wrong target is noticed. Row 7 gives sent 107, remarked 7 % 3 = 1
    // and up 0, since 7 is odd. The casts avoid a narrowing conversion from int inside the braces.
    row.totals = {.sent = 100u + static_cast<std::uint64_t>(i), .received = 99, .lost = 1, .rtt_count = 99,
                  .rtt_sum_ns = 99 * 50'000, .remarked = static_cast<std::uint64_t>(i % 3)};
    row.p50 = 45'056;
    row.p99 = 51'200;
    row.jitter = 1'500;
    row.ipdv_p50 = 2'048;
    row.ipdv_p99 = 12'288;
    row.up = i % 2 == 0;
    row.drains = 3;
    rows.push_back(row);
  }
  const std::string labels = label_text({"client", "edge", std::nullopt, std::nullopt});
  // The three trailing numbers belong to the whole agent: receive timestamp fallbacks, send
  // timestamp fallbacks and unmarked sessions. They appear below without a target label.
  const std::string text = render_fleet_metrics(labels, rows, 6, 8, 3);
  const ToolRun lint = promtool_check(text);
  EXPECT_EQ(lint.exit_code, 0) << lint.output;

  const auto samples = samples_of(text);
  const std::string t7 = "{" + labels + ",target=\"t-7.rack_1\"}";
  const struct {
    std::string series;
    std::string value;
  } expected[] = {
      {"skerrow_sent_total" + t7, "107"},
      {"skerrow_lost_total" + t7, "1"},
      {"skerrow_rtt_p50_seconds" + t7, "4.5056e-05"},
      {"skerrow_jitter_seconds" + t7, "1.5e-06"},
      {"skerrow_ipdv_p50_seconds" + t7, "2.048e-06"},
      {"skerrow_ipdv_p99_seconds" + t7, "1.2288e-05"},
      {"skerrow_remarked_total" + t7, "1"},
      {"skerrow_rtt_seconds_count" + t7, "99"},
      {"skerrow_rtt_seconds_sum" + t7, "0.00495"},
      {"skerrow_target_up" + t7, "0"},
      {"skerrow_target_drains_total" + t7, "3"},
      {"skerrow_targets{" + labels + "}", "1000"},
      {"skerrow_receive_timestamp_fallbacks_total{" + labels + "}", "6"},
      {"skerrow_send_timestamp_fallbacks_total{" + labels + "}", "8"},
      {"skerrow_dscp_unmarked_sessions_total{" + labels + "}", "3"},
      {"skerrow_up{" + labels + "}", "1"},
  };
  for (const auto& e : expected) {
    const auto found = samples.find(e.series);
    ASSERT_NE(found, samples.end()) << e.series;
    EXPECT_EQ(found->second, e.value) << e.series;
  }
  // The agent's own labels were built without a target, so a target label can only come from a
  // per-target series. Checking the total as well as target 7 shows that the other targets
  // together have the expected number.
  std::size_t of_t7 = 0, with_target = 0;
  for (const auto& [series, value] : samples) {
    of_t7 += series.find("target=\"t-7.rack_1\"") != std::string::npos;
    with_target += series.find(",target=") != std::string::npos;
  }
  EXPECT_EQ(of_t7, kFleetSeriesPerTarget);
  EXPECT_EQ(with_target, kFleetSeriesPerTarget * rows.size());

  // The endpoint writes the same text a family at a time: the pieces make it byte for byte, each
  // holds one family (the last the agent's series), and size() is what they add up to.
  const FleetMetricsText pieces(labels, std::make_shared<const std::vector<FleetMetricRow>>(rows), 6, 8, 3);
  std::string joined;
  for (std::size_t i = 0; i < pieces.pieces(); ++i) {
    std::string piece;
    pieces.append_piece(i, piece);
    std::size_t families = 0;
    for (std::size_t at = piece.find("# TYPE "); at != std::string::npos; at = piece.find("# TYPE ", at + 1)) {
      ++families;
    }
    // Written as i + 1 < pieces() to leave out the last piece, which may hold several families.
    if (i + 1 < pieces.pieces()) EXPECT_EQ(families, 1u) << "piece " << i;
    joined += piece;
  }
  EXPECT_EQ(joined, text);
  // Compared with the real length because size() has to be right without joining the pieces first.
  EXPECT_EQ(pieces.size(), text.size());
}

// The histogram's sum is the run's 128-bit round-trip sum, not the sessions' own u64 sums: one of
// them has wrapped, and with the other the run has passed 2^64 ns.
TEST(Exposition, RoundTripSumOfMonthsDoesNotWrap) {
  auto a = std::make_shared<ClientCounters>();
  auto b = std::make_shared<ClientCounters>();
  auto retired = std::make_shared<RetiredTotals>();
  ClientTickState aggregator;
  replace_sessions(aggregator, {a, b}, *retired);
  auto source = std::make_shared<ClientMetricsSource>(nullptr, retired);
  source->replace_sessions({a, b});
  a->rtt_sum_ns.store(~std::uint64_t{0} - 999);  // 1000 ns below 2^64
  b->rtt_sum_ns.store(std::uint64_t{1} << 63);
  client_tick(aggregator, *retired);
  a->record_sample(3000);  // wraps to 2000; no tick since
  const ClientMetricValues values = source->read();
  // a stands for 2^64 + 2000 and b for 2^63, together 3 * 2^63 + 2000, which needs more than 64
  // bits.
  EXPECT_TRUE(values.totals.rtt_sum_ns == (RttSum{3} << 63) + 2000);
  const auto samples = samples_of(render_client_metrics("role=\"client\"", values));
  // The exact sum is 27670116110.564329424 seconds. The expected text differs from it by about 2
  // microseconds, less than the step of about 3.8 microseconds between neighbouring doubles of
  // this size.
  EXPECT_EQ(samples.at("skerrow_rtt_seconds_sum{role=\"client\"}"), "27670116110.564327");
}

// Backslash, double quote and line feed are escaped; braces, UTF-8 text and the empty string pass
// unchanged. The case of all three in a row turns 3 characters into 6, and would come out wrong if
// the backslashes added for a quote were escaped again.
TEST(Exposition, OddTagsAreEscapedAndStillPassPromtool) {
  const struct {
    std::string raw;
    std::string escaped;
  } cases[] = {
      {"plain", "plain"},
      {"quo\"te", "quo\\\"te"},
      {"back\\slash", "back\\\\slash"},
      {"line\nfeed", "line\\nfeed"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"brace} {le=\"x\"}", "brace} {le=\\\"x\\\"}"},
      {"ünïcødé 東京", "ünïcødé 東京"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_label_value(c.raw), c.escaped) << c.raw;
    // The target holds a quote as well, so escaping is exercised beyond the tag. The empty braces
    // render a client with no sessions and no samples, which must also be valid text.
    const std::string text = render_client_metrics(label_text({"client", c.raw, "host\"name", 9000}), {});
    const ToolRun lint = promtool_check(text);
    EXPECT_EQ(lint.exit_code, 0) << c.raw << ": " << lint.output;
  }
  // A label given as nullopt is left out altogether, and an IPv6 address is written without
  // brackets because the port has its own label.
  EXPECT_EQ(label_text({"client", std::nullopt, "::1", 7000}), "role=\"client\",target=\"::1\",port=\"7000\"");
  EXPECT_EQ(label_text({"server", std::nullopt, {}, {}}), "role=\"server\"");
}

// The merged bucket a sample lands in is the one whose `le` is the first at or above it.
std::size_t merged_index_of(std::uint64_t v) {
  // The histogram holds one sample, so exactly one merged count should be 1. A return of
  // kMergedBuckets, one past the last index, means that the sample was lost.
  const MergedHistogram merged = merge_buckets(histogram_of({v}));
  for (std::size_t k = 0; k < kMergedBuckets; ++k) {
    if (merged[k] == 1) return k;
  }
  return kMergedBuckets;
}

TEST(Exposition, MergedBucketsHoldExactlyTheSamplesUpToTheirBound) {
  const auto& bounds = merged_upper_bounds_ns();
  EXPECT_EQ(bounds.front(), 8191u);
  EXPECT_EQ(bounds[kMergedBuckets - 2], (1ull << 32) - 1);
  EXPECT_EQ(bounds.back(), kNoMinimum);  // +Inf
  // Strictly rising bounds make the first bound at or above a value unique, which the checks below
  // depend on.
  for (std::size_t k = 1; k < kMergedBuckets; ++k) EXPECT_LT(bounds[k - 1], bounds[k]);

  // The values sit on both sides of a bound: 8191 still belongs to bucket 0 and 8192 starts bucket
  // 1. Bounds are inclusive, as Prometheus defines le. 1'000'000 lies between 786'431 and
  // 1'048'575, the bounds of buckets 13 and 14, so it lands in 14. From 2^32 up, everything goes
  // to the last bucket.
  const struct {
    std::uint64_t v;
    std::size_t bucket;
  } cases[] = {
      {1, 0},           {8191, 0},        {8192, 1},         {12287, 1},        {12288, 2},  {16383, 2},
      {16384, 3},       {1'000'000, 14},  {(1ull << 32) - 1, 38}, {1ull << 32, 39}, {20'000'000'000, 39},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merged_index_of(c.v), c.bucket) << c.v;
  }
  // Both edges of every original bucket obey the same rule.
  for (unsigned i = 1; i < kHistogramBuckets - 1; ++i) {
    // Both values fall into the same original bucket and so get the same k. The lower edge must be
    // above the previous bound and the upper edge no higher than this one, which shows that no
    // original bucket in the loop straddles a merged bound.
    for (const std::uint64_t v : {bucket_lower(i), bucket_lower(i) + bucket_width(i) - 1}) {
      const std::size_t k = merged_index_of(v);
      EXPECT_LE(v, bounds[k]) << "bucket " << i << " value " << v;
      // Bucket 0 has no bound before it, and k - 1 would wrap around.
      if (k > 0) {
        EXPECT_GT(v, bounds[k - 1]) << "bucket " << i << " value " << v;
      }
    }
  }
}

// Merging only moves counts, so the total must stay the same. It also shows that merged counts are
// per bucket and not yet cumulative, since cumulative ones would add up to more.
TEST(Exposition, MergingKeepsEverySample) {
  Histogram h{};
  std::uint64_t total = 0;
  for (unsigned i = 1; i < kHistogramBuckets; ++i) {
    // Each bucket gets a different nonzero count (4, 7, 10 and so on), so dropping one or counting
    // it twice changes the sum.
    h[i] = i * 3 + 1;
    total += h[i];
  }
  const MergedHistogram merged = merge_buckets(h);
  std::uint64_t sum = 0;
  for (const auto c : merged) sum += c;
  EXPECT_EQ(sum, total);
  EXPECT_EQ(merge_buckets(Histogram{}), MergedHistogram{});
}

}  // namespace
}  // namespace skerrow
