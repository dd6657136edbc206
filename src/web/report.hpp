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

// Reads a recording piece by piece, in the order of its bytes; the page at the end.
class ReportReader {
 public:
  // `source` names the recording on the page and in errors.
  explicit ReportReader(std::string source);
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
