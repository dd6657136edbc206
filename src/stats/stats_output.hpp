// How statistics leave the program: the JSON object (snapshots, final reports, POST bodies) and
// the human-readable lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/server_counters.hpp"

namespace skerrow {

// Compact JSON, keys sorted; event is "stats" or "final"; no tag key without a tag.
std::string server_json(const ServerValues& totals, std::string_view event,
                        const std::optional<std::string>& tag, std::uint64_t uptime_ms,
                        std::chrono::system_clock::time_point now);

// The text after the time prefix. `pending` appears only when positive.
std::string pretty_server_snapshot_line(const ServerValues& interval, std::uint64_t pending,
                                        const std::optional<std::string>& tag);
std::string pretty_server_final_line(const ServerValues& totals, std::uint64_t pending,
                                     const std::optional<std::string>& tag);

// The client counters, as totals or interval values, with the round-trip values (nanoseconds) of
// the interval (snapshot) or of the whole run (final report).
struct ClientValues {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t too_low = 0;
  std::uint64_t too_high = 0;
  std::uint64_t reordered = 0;
  std::uint64_t icmp_port_unreachable = 0;
  std::uint64_t icmp_host_unreachable = 0;
  std::uint64_t icmp_network_unreachable = 0;
  std::uint64_t send_error = 0;
  std::uint64_t recv_error = 0;
  std::uint64_t rtt_avg = 0;
  std::uint64_t rtt_min = 0;
  std::uint64_t rtt_max = 0;
  std::uint64_t rtt_p50 = 0;
  std::uint64_t rtt_p90 = 0;
  std::uint64_t rtt_p95 = 0;
  std::uint64_t rtt_p99 = 0;
  // The path's own figures, always in the metrics and on the page, in the JSON and pretty outputs
  // only with --extended-stats. Nanoseconds: the RFC 3550 jitter of consecutive round trips (the
  // sessions' mean) and the 50th and 99th percentiles of the absolute IPDV (RFC 5481), of the
  // interval (snapshot) or of the whole run (final report); `remarked` is a count like the others.
  std::uint64_t jitter = 0;
  std::uint64_t ipdv_p50 = 0;
  std::uint64_t ipdv_p99 = 0;
  std::uint64_t remarked = 0;
};

// Which keys and fields the client outputs carry: the standard ones, or those and the path's own
// figures (--extended-stats).
enum class ClientDetail { standard, extended };

// The client object: counter totals with the round-trip values as `rtt_*_ns`.
// With ClientDetail::extended also `ipdv_p50_ns`, `ipdv_p99_ns`, `jitter_ns` and `remarked`.
std::string client_json(const ClientValues& totals_and_rtt, std::string_view event,
                        const std::optional<std::string>& tag, std::uint64_t uptime_ms,
                        std::chrono::system_clock::time_point now, ClientDetail detail = ClientDetail::standard);

// The same with a "target" key (a many-targets run's line); none when `target` is empty.
std::string client_target_json(const ClientValues& totals_and_rtt, std::string_view event,
                               const std::optional<std::string>& tag, std::string_view target,
                               std::uint64_t uptime_ms, std::chrono::system_clock::time_point now,
                               ClientDetail detail = ClientDetail::standard);
// And with the time as json_timestamp wrote it (a tick's lines share one).
std::string client_target_json(const ClientValues& totals_and_rtt, std::string_view event,
                               const std::optional<std::string>& tag, std::string_view target,
                               std::uint64_t uptime_ms, std::string_view timestamp, ClientDetail detail);

// Interval counts; `inflight` (a run total) appears only when positive, the ICMP counts in
// parentheses only when one of them is non-zero. Extended: " jitter= ipdv_p50= ipdv_p99=" after the
// round trips and " remarked=" after "duplicated=".
std::string pretty_client_snapshot_line(const ClientValues& interval, std::uint64_t inflight,
                                        const std::optional<std::string>& tag,
                                        ClientDetail detail = ClientDetail::standard);
// Every field, always, with `inflight` right after `received`; extended as the snapshot line.
std::string pretty_client_final_line(const ClientValues& totals, std::uint64_t inflight,
                                     const std::optional<std::string>& tag,
                                     ClientDetail detail = ClientDetail::standard);

// "0", "5.00ns", "1.50µs", "1.00ms", "1.00s".
std::string duration_text(std::uint64_t ns);

// RFC 3339 UTC, nine fractional digits, "+00:00".
std::string json_timestamp(std::chrono::system_clock::time_point t);
// Local time "%H:%M:%S.mmm" (snapshots) or "%Y-%m-%d %H:%M:%S.mmm" (final reports).
std::string local_time_prefix(std::chrono::system_clock::time_point t, bool with_date);

// Writes a statistics line to standard output with one write: in pretty mode the time prefix,
// one space, the line and "\n"; in JSON mode the JSON text and "\n".
void write_stats_pretty(std::string_view line, bool final_report);
void write_stats_json(std::string_view json);

// Statistics lines of one moment (a many-targets tick: a line per target) gathered into texts of
// about 64 KiB, each handed to standard output at once, so that the output thread wakes and
// writes once per text rather than once per line. The lines are those write_stats_pretty and
// write_stats_json write; the rest goes out at flush() or when the gathering ends.
class StatsLines {
 public:
  StatsLines() = default;
  StatsLines(const StatsLines&) = delete;
  StatsLines& operator=(const StatsLines&) = delete;
  ~StatsLines() { flush(); }
  void pretty(std::string_view line, bool final_report);
  void json(std::string_view json);
  void flush();

 private:
  void added();
  std::string text_;
  std::uint64_t lines_ = 0;
};

}  // namespace skerrow
