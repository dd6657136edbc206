// skerrow --report FILE: one self-contained HTML page drawn from a recording of JSON lines (the
// output of -o json, or a log file that holds it). Lines that are not JSON objects (log text) and
// objects that are not snapshots are skipped; a line that begins as an object and does not parse,
// or that is longer than kReportMaxLineBytes, ends the report with an error that names it.
//
// The recording is read as it comes and never held whole: what is kept is bounded whatever its
// length. The charts hold at most kReportMaxPoints points; a longer recording is thinned (each
// point then covers several snapshots, said on the page) while the totals stay exact, and the
// final report keeps only its flat members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace skerrow {

// A recording's lines are JSON objects of a few hundred bytes; log text lines are short too.
inline constexpr std::size_t kReportMaxLineBytes = std::size_t{1} << 20;
// Points per chart: more than a screen shows, few enough for a browser to draw at once. Reached, the
// points are merged in pairs, so a long recording is drawn with between half and all of them.
inline constexpr std::size_t kReportMaxPoints = 16384;

// A many-target recording (client snapshots that carry "target", as the many-targets mode writes
// them) is drawn as a table of its targets with each target's charts; the first snapshot decides
// which kind a recording is, and lines of the other kind are skipped. Each target's points are
// thinned like a single run's, to a share of total_points (a power of two within the per-target
// bounds, smaller as more targets come), and targets beyond max_targets are left out (counted on
// the page). With the defaults, 1,000 targets over a day draw 128 to 256 points each (a point of
// 6 to 12 minutes at one snapshot a second) and the page holds about 20 MB; 10,000 targets draw 16
// to 32 each; the data never passes total_points rows whatever the recording's length.
struct ReportLimits {
  std::size_t max_targets = 10000;
  std::size_t total_points = 262144;
  std::size_t min_points_per_target = 32;
  std::size_t max_points_per_target = 4096;
};

// Reads a recording piece by piece, in the order of its bytes; the page at the end.
class ReportReader {
 public:
  // `source` names the recording on the page and in errors.
  explicit ReportReader(std::string source, ReportLimits limits = {});
  ~ReportReader();
  ReportReader(const ReportReader&) = delete;
  ReportReader& operator=(const ReportReader&) = delete;

  // The next bytes. After an error the reader takes nothing more.
  Status feed(std::string_view bytes);
  // The page, once everything was fed. The error text comes without "Error: " and the final line
  // feed.
  Result<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The page for a recording's whole text (feed and finish).
Result<std::string> report_document(std::string_view recording, std::string_view source);

// Epoch milliseconds of an RFC 3339 timestamp with a numeric offset or Z; -1 when malformed.
std::int64_t timestamp_epoch_ms(std::string_view text);

// The command: the page on standard output, or into `out_path` (whole or not at all), and 0; or
// "Error: ..." on standard error and 1. `path` "-" reads standard input.
int run_report(const std::string& path, const std::optional<std::string>& out_path = std::nullopt);

}  // namespace skerrow
