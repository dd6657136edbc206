// The Prometheus text exposition (format 0.0.4) of a run's counters: the server's six counters, or
// the client's counters summed and per session index, its round-trip histogram merged to a fixed
// set of `le` bounds, and the latest interval's percentiles. Pure text, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/counters.hpp"
#include "stats/client_stats.hpp"
#include "stats/stats_output.hpp"

namespace skerrow {

// The labels on every series of a run: `role`, then `tag` when given, then for the client the
// target as given and the base port.
struct MetricLabels {
  std::string role;
  std::optional<std::string> tag;
  std::optional<std::string> target;
  std::optional<std::uint16_t> port;
};
// role="client",tag="...",...: the values escaped, ready to go between braces.
std::string label_text(const MetricLabels& labels);
// A label value in the exposition's escaping: backslash, double quote and line feed.
std::string escape_label_value(std::string_view value);

// The round-trip histogram as Prometheus buckets: the 256 buckets merged into kMergedBuckets,
// two per power of two from 8.192 us to 4.29 s. Bounds never change, so that series stay stable
// across scrapes and runs.
inline constexpr std::size_t kMergedBuckets = 40;
using MergedHistogram = std::array<std::uint64_t, kMergedBuckets>;  // counts per bucket, not cumulative
// The `le` of each merged bucket in nanoseconds: the largest round-trip time it can hold (round
// trips are whole nanoseconds), kNoMinimum for the last one (+Inf).
const std::array<std::uint64_t, kMergedBuckets>& merged_upper_bounds_ns();
MergedHistogram merge_buckets(const Histogram& h);

struct ClientMetricValues {
  ClientSums totals;               // all sessions, every generation
  std::vector<ClientSums> sessions;  // per session index, every generation
  Histogram histogram{};           // the whole run
  std::uint64_t p50 = 0, p90 = 0, p95 = 0, p99 = 0;  // the latest interval, nanoseconds
  std::uint64_t jitter = 0, ipdv_p50 = 0, ipdv_p99 = 0;  // the latest interval, nanoseconds
  std::uint64_t receive_timestamp_fallbacks = 0;      // datagrams timed without a kernel stamp
  std::uint64_t send_timestamp_fallbacks = 0;         // Glimmets timed without a kernel send stamp
  std::uint64_t dscp_unmarked_sessions = 0;           // sessions whose --dscp the system refused
  bool up = false;                                    // the sessions run (not probing, not draining)
  std::uint64_t drains = 0;                           // drains of the server that the run saw
};

// `labels` is label_text() of the run. Both end with skerrow_up and skerrow_build_info.
std::string render_server_metrics(std::string_view labels, const ServerValues& totals);
std::string render_client_metrics(std::string_view labels, const ClientMetricValues& values);

// One target of a many-targets run, as its latest tick left it.
struct FleetMetricRow {
  std::string name;
  ClientSums totals;  // every generation; rtt_sum_ns exact in 128 bits
  std::uint64_t p50 = 0, p90 = 0, p95 = 0, p99 = 0;  // the latest interval, nanoseconds
  std::uint64_t jitter = 0, ipdv_p50 = 0, ipdv_p99 = 0;  // the latest interval, nanoseconds
  bool up = false;                                   // measuring
  std::uint64_t drains = 0;
};
// `labels` is label_text() of the run without a target; every per-target series adds
// target="name". Per target: the fourteen counters, the four percentiles, the jitter and the two
// IPDV percentiles, the round trips' sum and count, up and drains (kFleetSeriesPerTarget); then the
// agent's series once.
inline constexpr std::size_t kFleetSeriesPerTarget = 25;
std::string render_fleet_metrics(std::string_view labels, const std::vector<FleetMetricRow>& rows,
                                 std::uint64_t receive_timestamp_fallbacks,
                                 std::uint64_t send_timestamp_fallbacks = 0, std::uint64_t dscp_unmarked_sessions = 0);

// The same text in pieces of one family each (at 10,000 targets the text is 15 MB, a piece of it
// about 1 MB), for an endpoint that writes each piece before it makes the next. The counts and
// the agent's series are taken when it is made, so the pieces give the same bytes however often
// they are made, and add up to size().
class FleetMetricsText {
 public:
  FleetMetricsText(std::string labels, std::shared_ptr<const std::vector<FleetMetricRow>> rows,
                   std::uint64_t receive_timestamp_fallbacks, std::uint64_t send_timestamp_fallbacks,
                   std::uint64_t dscp_unmarked_sessions);
  std::size_t pieces() const;
  void append_piece(std::size_t i, std::string& out) const;
  // Made by making every piece once, keeping none.
  std::size_t size() const;

 private:
  std::string labels_;
  std::shared_ptr<const std::vector<FleetMetricRow>> rows_;
  std::vector<std::string> target_labels_;
  std::string agent_;
};

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace skerrow
