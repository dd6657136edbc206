#pragma once

#include <string_view>

namespace skerrow {

// The rendering of statistics (--output) and of diagnostic logs (--log-format).
enum class OutputFormat { pretty, json };

inline std::string_view to_string(OutputFormat f) { return f == OutputFormat::json ? "json" : "pretty"; }

}  // namespace skerrow
