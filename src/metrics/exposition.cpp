/*
 * Turns counter values the caller has already collected into Prometheus text by appending to one
 * growing string. Label text made once by label_text() goes unchanged into the lines, so values
 * are escaped there and not again. Tables of names and member pointers drive the loops that write
 * the counters, and their row order is the order in the text. All three texts close with
 * process_series(), which reads counts kept elsewhere in the process rather than values passed in.
 * For many targets, FleetMetricsText freezes those counts in its constructor and then makes the
 * text family by family; render_fleet_metrics() joins the same pieces into one string.
 */
#include "metrics/exposition.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "build_info.hpp"
#include "logging/output_writer.hpp"
#include "metrics/metrics_push.hpp"
#include "post/post_metrics.hpp"

namespace skerrow {
namespace {

// Rendered straight into the string that is served: a 10,000-target text is 15 MB, and a copy
// of it at every scrape would double what the scrape holds.
using Buffer = std::string;

// Where each merged bucket starts, as an index of the 256-bucket histogram: the first merged
// bucket takes everything below 2^13 ns, then the edges lie at 2^m and 1.5 x 2^m for m = 13..31
// (sub-buckets 0 and 4 of each power of two), and the last bucket takes everything from 2^32 ns.
constexpr std::array<unsigned, kMergedBuckets - 1> merged_edges() {
  // 19 powers of two give 38 edges, and the one at 2^32 ns makes 39: one fewer than the merged
  // buckets, since the first bucket has no lower edge.
  std::array<unsigned, kMergedBuckets - 1> edges{};
  std::size_t k = 0;
  for (unsigned m = 13; m <= 31; ++m) {
    // Eight fine buckets per power of two: m = 13 gives index 88 (8192 ns) and, four further on,
    // 92 (12288 ns, 1.5 x 2^13).
    edges[k++] = 8 * (m - 2);
    edges[k++] = 8 * (m - 2) + 4;
  }
  // k is 38 here, the last slot; the index is 240.
  edges[k] = 8 * (32 - 2);
  return edges;
}
// Evaluated by the compiler, so an edge written past the array would fail the build instead of
// corrupting memory.
constexpr auto kEdges = merged_edges();
// Ties the index arithmetic above to bucket_lower(): a change of the fine buckets' layout that
// moves the first or last edge stops the build.
static_assert(kEdges.back() == 240 && bucket_lower(kEdges.front()) == 8192);
static_assert(bucket_lower(kEdges.back()) == std::uint64_t{1} << 32);

// Nanoseconds to the seconds Prometheus expects. A double holds whole nanoseconds exactly up to
// 2^53, about 104 days of summed round trips; a larger sum is rounded.
double seconds(RttSum ns) { return static_cast<double>(ns) / 1e9; }

// Opens a metric family. Call it once per name and directly before that name's samples, because
// the format wants the lines of a family in one group. The help text goes out unescaped, so it
// must hold no backslash or line feed.
void family(Buffer& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Appended piece by piece, not formatted: a 10,000-target text is 250,000 of these lines.
void sample_line(Buffer& out, std::string_view name, std::string_view labels, std::string_view value) {
  // The labels must already be escaped and joined by commas; only the braces are added here.
  out.append(name).append(1, '{').append(labels).append("} ").append(value).append(1, '\n');
}

void sample(Buffer& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so to_chars() cannot run out of room and its error
  // code needs no look.
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  sample_line(out, name, labels, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void sample_seconds(Buffer& out, std::string_view name, std::string_view labels, RttSum ns) {
  // "{}" gives the shortest decimal that reads back as the same double, at most 24 characters, so
  // format_to_n() never cuts a number short here.
  char number[40];
  const char* end = fmt::format_to_n(number, sizeof number, "{}", seconds(ns)).out;
  sample_line(out, name, labels, std::string_view(number, static_cast<std::size_t>(end - number)));
}

// The series about the process itself, the same for server, client and fleet. The values are read
// during the call, so two calls may differ, even in which families they hold.
void process_series(Buffer& out, std::string_view labels) {
  family(out, "skerrow_up", "gauge", "1 while the run serves this endpoint.");
  sample(out, "skerrow_up", labels, 1);
  family(out, "skerrow_build_info", "gauge", "Version and revision of the running program, always 1.");
  // Doubled braces print as one. The two build labels are escaped here because `labels` arrives
  // escaped and they do not.
  fmt::format_to(std::back_inserter(out), "skerrow_build_info{{{},version=\"{}\",revision=\"{}\"}} 1\n", labels,
                 escape_label_value(build_info::kVersionNumber), escape_label_value(build_info::kRevision));
  // Tests whether there is a count, not whether it is above zero: a count of 0 is still written,
  // while no count leaves the family out altogether.
  if (const auto undelivered = post_texts_undelivered()) {
    family(out, "skerrow_post_texts_undelivered_total", "counter",
           "JSON texts the POST actor gave up on: rejected by the collector (4xx) or left undelivered at the end.");
    sample(out, "skerrow_post_texts_undelivered_total", labels, *undelivered);
  }
  // Read once, so that both classes below come from the same reading.
  const OutputWriter::Lost lost = output_lines_lost();
  family(out, "skerrow_output_lines_dropped_total", "counter",
         "Output lines never written: dropped while the output was blocked, or whose write failed.");
  fmt::format_to(std::back_inserter(out), "skerrow_output_lines_dropped_total{{{},class=\"statistics\"}} {}\n", labels,
                 lost.statistics);
  fmt::format_to(std::back_inserter(out), "skerrow_output_lines_dropped_total{{{},class=\"diagnostic\"}} {}\n", labels,
                 lost.diagnostic);
  // One optional guards all three push families: they appear together or not at all.
  if (const auto push = metrics_push_counts()) {
    family(out, "skerrow_metrics_pushes_total", "counter", "Metrics texts the push receiver accepted.");
    sample(out, "skerrow_metrics_pushes_total", labels, push->delivered);
    family(out, "skerrow_metrics_push_dropped_total", "counter",
           "Metrics texts pushed out of the push queue while the receiver stayed away.");
    sample(out, "skerrow_metrics_push_dropped_total", labels, push->dropped);
    family(out, "skerrow_metrics_push_failed_total", "counter",
           "Metrics texts the receiver rejected (4xx) or that were left unpushed at the end.");
    sample(out, "skerrow_metrics_push_failed_total", labels, push->failed);
  }
}

// One row per server series. The member pointer lets a single loop read any of the counters from a
// ServerValues.
struct ServerCounter {
  std::string_view name;
  std::string_view help;
  std::uint64_t ServerValues::*field;
};
constexpr ServerCounter kServerCounters[] = {
    {"skerrow_packets_received_total", "Datagrams received on all ports.", &ServerValues::packets_received},
    {"skerrow_packets_sent_total", "Echoes sent on all ports.", &ServerValues::packets_sent},
    {"skerrow_invalid_key_total", "Glimmets rejected for a wrong validation key.", &ServerValues::invalid_key},
    {"skerrow_decode_error_total", "Datagrams shorter than a Glimmet.", &ServerValues::decode_error},
    {"skerrow_recv_error_total", "Failed receives.", &ServerValues::recv_error},
    {"skerrow_send_error_total", "Failed echo sends.", &ServerValues::send_error},
};

// One row serves three families: a run's total, a session's and, in the fleet text, a target's.
// The help is a full sentence because each caller appends another that names the scope.
struct ClientCounter {
  std::string_view name;  // after skerrow_ and skerrow_session_, before _total
  std::string_view help;
  std::uint64_t ClientSums::*field;
};
// The number of rows also fixes the piece numbers of the fleet text. A row added here adds a
// series per target, so kFleetSeriesPerTarget (14 of its 25 are these) has to grow with it.
constexpr ClientCounter kClientCounters[] = {
    {"sent", "Glimmets sent and tracked.", &ClientSums::sent},
    {"received", "Echoes that matched a tracked Glimmet, duplicates included.", &ClientSums::received},
    {"lost", "Tracked Glimmets never answered before their slot was reused.", &ClientSums::lost},
    {"duplicated", "Echoes of a Glimmet that was already answered.", &ClientSums::duplicated},
    {"reordered", "First echoes that arrived after the echo of a later Glimmet.", &ClientSums::reordered},
    {"too_low", "Echoes older than the tracked window, or of a probe.", &ClientSums::too_low},
    {"too_high", "Echoes of Glimmets never sent.", &ClientSums::too_high},
    {"icmp_port_unreachable", "Sends or receives failed as port unreachable.", &ClientSums::icmp_port_unreachable},
    {"icmp_host_unreachable", "Sends or receives failed as host unreachable.", &ClientSums::icmp_host_unreachable},
    {"icmp_network_unreachable", "Sends or receives failed as network unreachable.",
     &ClientSums::icmp_network_unreachable},
    {"send_error", "Other failed sends.", &ClientSums::send_error},
    {"recv_error", "Other failed receives.", &ClientSums::recv_error},
    {"short_echo", "Datagrams received shorter than a Glimmet (a truncating server or path, or a foreign sender).",
     &ClientSums::short_echo},
    {"remarked", "Echoes whose class of service (DSCP) differs from the one their Glimmet was sent with.",
     &ClientSums::remarked},
};

// The agent's count of round trips timed without one of the kernel's stamps, at either end, and of
// sessions that send unmarked because the system refused their class of service.
void stamp_fallback_series(Buffer& out, std::string_view labels, std::uint64_t receive, std::uint64_t send,
                           std::uint64_t unmarked) {
  // These three families are written even at zero, so a scraper sees the series before the first
  // fallback happens.
  family(out, "skerrow_receive_timestamp_fallbacks_total", "counter",
         "Datagrams timed when the client read them, for want of a usable kernel receive timestamp.");
  sample(out, "skerrow_receive_timestamp_fallbacks_total", labels, receive);
  family(out, "skerrow_send_timestamp_fallbacks_total", "counter",
         "Glimmets timed before their send, for want of the kernel's send timestamp.");
  sample(out, "skerrow_send_timestamp_fallbacks_total", labels, send);
  family(out, "skerrow_dscp_unmarked_sessions_total", "counter",
         "Sessions whose Glimmets went out unmarked because the system refused their --dscp.");
  sample(out, "skerrow_dscp_unmarked_sessions_total", labels, unmarked);
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // A single pass over the input, so a backslash added for one character is never escaped again:
  // a"b becomes a\"b. Other bytes, UTF-8 sequences included, pass through unchanged.
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string label_text(const MetricLabels& labels) {
  // The role comes first and is always there, so the text is never empty and callers can append
  // ",name=..." to it without looking.
  std::string out = fmt::format("role=\"{}\"", escape_label_value(labels.role));
  if (labels.tag) out += fmt::format(",tag=\"{}\"", escape_label_value(*labels.tag));
  if (labels.target) out += fmt::format(",target=\"{}\"", escape_label_value(*labels.target));
  if (labels.port) out += fmt::format(",port=\"{}\"", *labels.port);
  return out;
}

const std::array<std::uint64_t, kMergedBuckets>& merged_upper_bounds_ns() {
  // Built at the first call and shared from then on; the language makes that first initialisation
  // safe between threads.
  static const auto bounds = [] {
    std::array<std::uint64_t, kMergedBuckets> b{};
    // `le` is inclusive, so a bound lies one below the next bucket's start: 8191 for the first
    // bucket, 12287 for the second.
    for (std::size_t k = 0; k < kEdges.size(); ++k) b[k] = bucket_lower(kEdges[k]) - 1;
    b.back() = kNoMinimum;
    return b;
  }();
  return bounds;
}

// Walks the fine buckets once while k follows the edges. Each fine count lands in exactly one
// merged bucket, so the total is kept.
MergedHistogram merge_buckets(const Histogram& h) {
  MergedHistogram merged{};
  std::size_t k = 0;
  for (unsigned i = 0; i < kHistogramBuckets; ++i) {
    // Step before adding: the fine bucket at an edge belongs to the merged bucket it opens. h[87]
    // goes to merged[0], h[88] to merged[1] and h[92] to merged[2]. One step per round is enough
    // because the edges strictly rise, and the size test stops the look-up once k reaches the last
    // bucket, 39.
    if (k < kEdges.size() && i == kEdges[k]) ++k;
    merged[k] += h[i];
  }
  return merged;
}

std::string render_server_metrics(std::string_view labels, const ServerValues& totals) {
  Buffer out;
  // The table holds full names, so unlike the client's they need no formatting.
  for (const auto& c : kServerCounters) {
    family(out, c.name, "counter", c.help);
    sample(out, c.name, labels, totals.*c.field);
  }
  process_series(out, labels);
  return out;
}

// `rows` must not be null. The shared pointer keeps the rows alive as long as this text. The
// parameters are moved from here, so the body has to use the members instead.
FleetMetricsText::FleetMetricsText(std::string labels, std::shared_ptr<const std::vector<FleetMetricRow>> rows,
                                   std::uint64_t receive_timestamp_fallbacks, std::uint64_t send_timestamp_fallbacks,
                                   std::uint64_t dscp_unmarked_sessions)
    : labels_(std::move(labels)), rows_(std::move(rows)) {
  // A name holds only letters, digits, '.', '_' and '-': nothing to escape.
  target_labels_.reserve(rows_->size());
  // Entry k belongs to row k, and append_piece() relies on that pairing. Made once, since 24 of
  // the 25 pieces need these labels.
  for (const auto& row : *rows_) target_labels_.push_back(fmt::format("{},target=\"{}\"", labels_, row.name));
  // The agent's series, taken once: every rendering of the pieces gives the same bytes.
  family(agent_, "skerrow_targets", "gauge", "Targets in the targets file that the run watches.");
  sample(agent_, "skerrow_targets", labels_, rows_->size());
  stamp_fallback_series(agent_, labels_, receive_timestamp_fallbacks, send_timestamp_fallbacks,
                        dscp_unmarked_sessions);
  // process_series() reads counts that may move between two calls. Storing its output keeps size()
  // equal to the bytes the pieces later add up to.
  process_series(agent_, labels_);
}

namespace {

// Like ClientCounter, but with the full name and for values in nanoseconds that are printed as
// seconds.
struct FleetGauge {
  std::string_view name;
  std::string_view help;
  std::uint64_t FleetMetricRow::*field;
};
// Jitter and IPDV sit here too, as they are written in the same way; each row is one piece.
constexpr FleetGauge kFleetPercentiles[] = {
    {"skerrow_rtt_p50_seconds", "50th percentile round-trip time of the target's latest interval.",
     &FleetMetricRow::p50},
    {"skerrow_rtt_p90_seconds", "90th percentile round-trip time of the target's latest interval.",
     &FleetMetricRow::p90},
    {"skerrow_rtt_p95_seconds", "95th percentile round-trip time of the target's latest interval.",
     &FleetMetricRow::p95},
    {"skerrow_rtt_p99_seconds", "99th percentile round-trip time of the target's latest interval.",
     &FleetMetricRow::p99},
    {"skerrow_jitter_seconds", "Interarrival jitter (RFC 3550) of the target's round trips, latest interval.",
     &FleetMetricRow::jitter},
    {"skerrow_ipdv_p50_seconds", "50th percentile absolute IPDV (RFC 5481) of the target's latest interval.",
     &FleetMetricRow::ipdv_p50},
    {"skerrow_ipdv_p99_seconds", "99th percentile absolute IPDV (RFC 5481) of the target's latest interval.",
     &FleetMetricRow::ipdv_p99},
};
// Taken from the tables, so pieces() and the index arithmetic of append_piece() follow when a row
// is added.
constexpr std::size_t kFleetCounterPieces = std::size(kClientCounters);
constexpr std::size_t kFleetPercentilePieces = std::size(kFleetPercentiles);

}  // namespace

// The counters, the percentiles, then the round trips' summary, up, drains, and the agent's series.
std::size_t FleetMetricsText::pieces() const { return kFleetCounterPieces + kFleetPercentilePieces + 4; }

// Piece numbers run through the families in order: 0 to 13 the counters, 14 to 20 the gauges, 21
// the summary, 22 up, 23 drains, 24 the agent's series. It only appends, so clearing `out` is up
// to the caller, and i must be below pieces().
void FleetMetricsText::append_piece(std::size_t i, std::string& out) const {
  const std::vector<FleetMetricRow>& rows = *rows_;
  if (i < kFleetCounterPieces) {
    const ClientCounter& c = kClientCounters[i];
    const auto name = fmt::format("skerrow_{}_total", c.name);
    // Written before the loop, so a run with no targets still gets the family's HELP and TYPE
    // lines.
    family(out, name, "counter", fmt::format("{} One target, all its sessions.", c.help));
    for (std::size_t k = 0; k < rows.size(); ++k) sample(out, name, target_labels_[k], rows[k].totals.*c.field);
    return;
  }
  // The return above guarantees i is large enough, so the unsigned subtraction cannot wrap. Piece
  // 22 becomes 8 here, and 8 - 7 = 1 picks the target's up series below.
  i -= kFleetCounterPieces;
  if (i < kFleetPercentilePieces) {
    const FleetGauge& p = kFleetPercentiles[i];
    family(out, p.name, "gauge", p.help);
    for (std::size_t k = 0; k < rows.size(); ++k) sample_seconds(out, p.name, target_labels_[k], rows[k].*p.field);
    return;
  }
  switch (i - kFleetPercentilePieces) {
    case 0:
      // A summary with only a sum and a count and no quantiles: those would cover the whole run,
      // while the percentile gauges cover the latest interval.
      family(out, "skerrow_rtt_seconds", "summary", "Round-trip times of the target over the whole run.");
      for (std::size_t k = 0; k < rows.size(); ++k) {
        sample_seconds(out, "skerrow_rtt_seconds_sum", target_labels_[k], rows[k].totals.rtt_sum_ns);
        sample(out, "skerrow_rtt_seconds_count", target_labels_[k], rows[k].totals.rtt_count);
      }
      return;
    case 1:
      family(out, "skerrow_target_up", "gauge",
             "1 while the target is measured; 0 while it is not resolved, unreachable or draining.");
      for (std::size_t k = 0; k < rows.size(); ++k) {
        sample(out, "skerrow_target_up", target_labels_[k], rows[k].up ? 1 : 0);
      }
      return;
    case 2:
      family(out, "skerrow_target_drains_total", "counter", "Drains of the target's server that its sessions saw.");
      for (std::size_t k = 0; k < rows.size(); ++k) {
        sample(out, "skerrow_target_drains_total", target_labels_[k], rows[k].drains);
      }
      return;
    default:
      out += agent_;
  }
}

std::size_t FleetMetricsText::size() const {
  std::size_t total = 0;
  std::string piece;
  for (std::size_t i = 0; i < pieces(); ++i) {
    // append_piece() adds to what is there, so without this the earlier pieces would be counted
    // again. Reusing the string also holds the memory near the size of the largest piece.
    piece.clear();
    append_piece(i, piece);
    total += piece.size();
  }
  return total;
}

std::string render_fleet_metrics(std::string_view labels, const std::vector<FleetMetricRow>& rows,
                                 std::uint64_t receive_timestamp_fallbacks, std::uint64_t send_timestamp_fallbacks,
                                 std::uint64_t dscp_unmarked_sessions) {
  // The text lives within this call: it borrows the rows (a pointer that owns nothing).
  const std::shared_ptr<const std::vector<FleetMetricRow>> borrowed(std::shared_ptr<void>(), &rows);
  // `rows` must outlive `text`, which it does as both end with this call; the returned string
  // holds its own bytes.
  const FleetMetricsText text(std::string(labels), borrowed, receive_timestamp_fallbacks, send_timestamp_fallbacks,
                              dscp_unmarked_sessions);
  Buffer out;
  // About what the text takes: each target's series with its labels, and some room for the
  // families' comments and the agent's series.
  std::size_t per_target = 0;
  // First the longest name, which is an upper bound for every row; 0 when there are no rows.
  for (const auto& row : rows) per_target = std::max(per_target, row.name.size());
  // Now bytes per target: with 13 characters of labels and a longest name of 12, 25 x (48 + 13 +
  // 12) = 1825, about 18 MB for 10,000 targets. It only sizes the reservation; a poor estimate
  // costs a regrowth or spare memory, never text.
  per_target = kFleetSeriesPerTarget * (48 + labels.size() + per_target);
  out.reserve(rows.size() * per_target + 16 * 1024);
  for (std::size_t i = 0; i < text.pieces(); ++i) text.append_piece(i, out);
  return out;
}

std::string render_client_metrics(std::string_view labels, const ClientMetricValues& values) {
  Buffer out;
  out.reserve(64 * 1024);
  for (const auto& c : kClientCounters) {
    // The run's totals come ready in values.totals; they are not added up from the sessions here.
    const auto name = fmt::format("skerrow_{}_total", c.name);
    family(out, name, "counter", fmt::format("{} All sessions of the run.", c.help));
    sample(out, name, labels, values.totals.*c.field);
  }
  // Per session index: a restarted session carries on the counts of the one it replaced.
  for (const auto& c : kClientCounters) {
    // Counters outside, sessions inside: the other nesting would scatter the lines of one family
    // over the text.
    const auto name = fmt::format("skerrow_session_{}_total", c.name);
    family(out, name, "counter", fmt::format("{} One session index of the run.", c.help));
    for (std::size_t i = 0; i < values.sessions.size(); ++i) {
      // Session labels count from 1, so sessions[0] is session="1".
      fmt::format_to(std::back_inserter(out), "{}{{{},session=\"{}\"}} {}\n", name, labels, i + 1,
                     values.sessions[i].*c.field);
    }
  }

  // The fleet text uses this same name for a summary, so the two must not be joined into one
  // exposition.
  family(out, "skerrow_rtt_seconds", "histogram", "Round-trip times of the whole run.");
  const MergedHistogram merged = merge_buckets(values.histogram);
  const auto& bounds = merged_upper_bounds_ns();
  std::uint64_t cumulative = 0;
  for (std::size_t k = 0; k < kMergedBuckets; ++k) {
    // Prometheus buckets are cumulative: merged counts of 5, 3 and 0 are written as 5, 8 and 8.
    cumulative += merged[k];
    // The last bound is a marker, not a time, so that bucket is written as +Inf, which the format
    // requires of a histogram.
    if (k + 1 < kMergedBuckets) {
      // The first bound, 8191 ns, prints as le="8.191e-06". The text of `le` is part of the
      // series' identity, so a change in how it is formatted would start new series.
      fmt::format_to(std::back_inserter(out), "skerrow_rtt_seconds_bucket{{{},le=\"{}\"}} {}\n", labels,
                     seconds(bounds[k]), cumulative);
    } else {
      fmt::format_to(std::back_inserter(out), "skerrow_rtt_seconds_bucket{{{},le=\"+Inf\"}} {}\n", labels,
                     cumulative);
    }
  }
  sample_seconds(out, "skerrow_rtt_seconds_sum", labels, values.totals.rtt_sum_ns);
  // The count is the buckets' total, so that it always equals the +Inf bucket.
  sample(out, "skerrow_rtt_seconds_count", labels, cumulative);
  stamp_fallback_series(out, labels, values.receive_timestamp_fallbacks, values.send_timestamp_fallbacks,
                        values.dscp_unmarked_sessions);
  family(out, "skerrow_target_up", "gauge", "1 while the sessions run; 0 while the client probes or the server drains.");
  sample(out, "skerrow_target_up", labels, values.up ? 1 : 0);
  family(out, "skerrow_target_drains_total", "counter", "Drains of the server that the sessions saw.");
  sample(out, "skerrow_target_drains_total", labels, values.drains);

  // Holds the values themselves rather than member pointers, since each is read just once. All are
  // nanoseconds until sample_seconds() converts them.
  const struct {
    std::string_view name;
    std::string_view help;
    std::uint64_t value;
  } percentiles[] = {
      {"skerrow_rtt_p50_seconds", "50th percentile round-trip time of the latest interval.", values.p50},
      {"skerrow_rtt_p90_seconds", "90th percentile round-trip time of the latest interval.", values.p90},
      {"skerrow_rtt_p95_seconds", "95th percentile round-trip time of the latest interval.", values.p95},
      {"skerrow_rtt_p99_seconds", "99th percentile round-trip time of the latest interval.", values.p99},
      {"skerrow_jitter_seconds", "Interarrival jitter (RFC 3550) of the round trips, latest interval.", values.jitter},
      {"skerrow_ipdv_p50_seconds", "50th percentile absolute IPDV (RFC 5481) of the latest interval.", values.ipdv_p50},
      {"skerrow_ipdv_p99_seconds", "99th percentile absolute IPDV (RFC 5481) of the latest interval.", values.ipdv_p99},
  };
  for (const auto& p : percentiles) {
    family(out, p.name, "gauge", p.help);
    sample_seconds(out, p.name, labels, p.value);
  }
  process_series(out, labels);
  return out;
}

}  // namespace skerrow
