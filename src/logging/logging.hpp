// Structured diagnostic logging: levels, targets, named fields, one line per event on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "logging/output_format.hpp"

namespace skerrow {

enum class Level { trace, debug, info, warn, error };

inline constexpr std::string_view kTargetMain = "skerrow";
inline constexpr std::string_view kTargetClient = "skerrow::client";
inline constexpr std::string_view kTargetServer = "skerrow::server";
inline constexpr std::string_view kTargetSocket = "skerrow::socket";

using FieldValue = std::variant<std::string, std::uint64_t, std::int64_t, bool>;

struct LogField {
  std::string_view name;
  FieldValue value;

  LogField(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  LogField(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  LogField(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  LogField(std::string_view n, bool v) : name(n), value(v) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  LogField(std::string_view n, I v)
      : name(n), value(std::is_signed_v<I> ? FieldValue(static_cast<std::int64_t>(v))
                                           : FieldValue(static_cast<std::uint64_t>(v))) {}
};

// The level filter: comma-separated directives "level" (the default for every target) and
// "target=level" (that target and the modules below it, "skerrow::server" for example).
// Levels: trace, debug, info, warn, error, off. Unparsable directives are ignored.
class LogFilter {
 public:
  static LogFilter parse(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: default
    int max_level;       // -1 off; otherwise the most verbose level that passes (0 error .. 4 trace)
  };
  std::vector<Directive> directives_;
  int default_max_ = 2;  // info
};

struct LogEvent {
  Level level;
  std::string_view target;
  std::string_view message;
  std::initializer_list<LogField> fields;
};

// RFC 3339 UTC with microseconds and "Z", as the log lines show it.
std::string log_timestamp(std::chrono::system_clock::time_point t);
// One complete line (ending in "\n") in each format.
std::string format_pretty(const LogEvent& e, std::chrono::system_clock::time_point t, bool colour);
std::string format_json(const LogEvent& e, std::chrono::system_clock::time_point t);

// Installs the process-wide logger: filter from SKERROW_LOG ("info" when unset), writer standard
// error, the given format, colours when standard error is a terminal (a console on Windows) and
// NO_COLOR is not set to a non-empty value. Once per process.
void init_logging(OutputFormat format);

// False until init_logging has run, so that events before it are dropped.
bool log_enabled(Level level, std::string_view target);
void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// Formats the message only when the event passes the filter (keeps the per-packet path cheap).
template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!log_enabled(level, target)) return;
  log_event(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace skerrow
