// skerrow --report FILE: one self-contained HTML page drawn from a recording of JSON lines (the
// output of -o json, or a log file that holds it). Lines that are not JSON objects (log text) and
// objects that are not snapshots are skipped; a line that begins as an object and does not parse
// ends the report with an error that names it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace skerrow {

// The page for a recording's text; `source` names it on the page and in errors. The error text
// comes without "Error: " and the final line feed.
Result<std::string> report_document(std::string_view recording, std::string_view source);

// Epoch milliseconds of an RFC 3339 timestamp with a numeric offset or Z; -1 when malformed.
std::int64_t timestamp_epoch_ms(std::string_view text);

// The command: the page on standard output and 0, or "Error: ..." on standard error and 1.
// `path` "-" reads standard input.
int run_report(const std::string& path);

}  // namespace skerrow
