/*
 * Turns diagnostic events into single lines of text or JSON for standard error. init_logging reads
 * the environment once, builds an immutable Logger and publishes it through the atomic g_logger;
 * until that has happened, log_enabled answers false and log_event drops its event. An event that
 * passes LogFilter::enabled is stamped with the current time, rendered by format_pretty or
 * format_json on the calling thread, and handed to write_stderr as one finished line.
 */
#include "logging/logging.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "logging/console.hpp"

namespace skerrow {

namespace {

// Must stay a string literal: init_logging passes data() to getenv, which needs the terminating
// NUL that a string_view alone does not promise.
constexpr std::string_view kFilterVariable = "SKERROW_LOG";
// Lies below the lowest rank, so the test rank(level) <= max fails even for error (0 <= -1).
constexpr int kOff = -1;

// Verbosity rank of a level: 0 error .. 4 trace, the scale of LogFilter's max_level.
int rank(Level level) { return 4 - static_cast<int>(level); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Case is folded by hand for ASCII only, so the result does not depend on the locale. The numbers
// must agree with rank(): "WARN" gives 1, and rank(Level::warn) is 4 - 3 = 1.
std::optional<int> parse_level(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "off") return kOff;
  if (lower == "error") return 0;
  if (lower == "warn") return 1;
  if (lower == "info") return 2;
  if (lower == "debug") return 3;
  if (lower == "trace") return 4;
  return std::nullopt;
}

// Rejecting the empty string keeps an item such as "=debug" from becoming a directive without a
// target.
bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "skerrow" covers "skerrow" and "skerrow::server", never "skerrowd".
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  // Reached only by a value that is no enumerator; the switch has no default, so a compiler can
  // warn when a new level is not handled.
  return "INFO";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Control characters are escaped so that an event stays one line and cannot drive the terminal.
void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20; as
    // unsigned they are left alone, which keeps UTF-8 sequences whole.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
}

bool needs_quotes(std::string_view s) {
  // An empty value is shown as "" so that name= does not look cut off.
  if (s.empty()) return true;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // The bound includes 0x20, the space, because fields are separated by spaces; '=' would look
    // like the start of another field.
    if (u <= 0x20 || u == 0x7f || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

// Strings stay bare unless needs_quotes asks for quotes: the value a "b" is written as "a \"b\"".
// Numbers and booleans need no quoting.
void append_pretty_value(std::string& out, const FieldValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (!needs_quotes(*s)) {
      out += *s;
      return;
    }
    out += '"';
    for (char c : *s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else {
        // One byte at a time is enough, since append_escaped looks at each byte on its own.
        append_escaped(out, std::string_view(&c, 1));
      }
    }
    out += '"';
  } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    out += fmt::format("{}", *u);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    out += fmt::format("{}", *i);
  } else {
    // Only bool is left of the four alternatives; a new one in FieldValue needs its own branch
    // above, or std::get throws.
    out += std::get<bool>(value) ? "true" : "false";
  }
}

struct Logger {
  LogFilter filter;
  OutputFormat format;
  bool colour;
};

// Published once by init_logging and never freed: readers on any thread need no lock.
std::atomic<const Logger*> g_logger{nullptr};

}  // namespace

LogFilter LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  while (!directives.empty()) {
    std::size_t comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    // The item is cut off before any check can skip it, so each pass shortens the input and the
    // loop ends.
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;

    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A level word wins over a target of the same name: a bare "debug" sets the default, and the
      // last such item counts.
      if (auto level = parse_level(item)) {
        filter.default_max_ = *level;
      } else if (valid_target(item)) {
        filter.directives_.push_back({std::string(item), 4});  // a bare target enables everything
      }
      continue;
    }
    std::string_view target = trim(item.substr(0, eq));
    auto level = parse_level(trim(item.substr(eq + 1)));
    if (!level || !valid_target(target)) continue;
    filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

// With "skerrow=warn,skerrow::server=trace" and the target "skerrow::server", the first directive
// sets best to 7 and max to 1, the second (15 characters) raises max to 4, and a debug event (rank
// 3) passes. A target that no directive covers uses default_max_.
bool LogFilter::enabled(Level level, std::string_view target) const {
  int max = default_max_;
  std::size_t best = 0;
  // The most specific directive decides; of equally specific ones the later.
  for (const Directive& d : directives_) {
    if (d.target.size() >= best && covers(d.target, target)) {
      best = d.target.size();
      max = d.max_level;
    }
  }
  return rank(level) <= max;
}

std::string log_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day left after subtracting the
  // day is never negative.
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss hms{us - day};
  // The fraction is a count of microseconds padded to six digits: 42 is printed as .000042.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::string format_pretty(const LogEvent& e, std::chrono::system_clock::time_point t, bool colour) {
  std::string out;
  out.reserve(96 + e.message.size());
  std::string ts = log_timestamp(t);
  // Padded to five characters before the colour codes go in; padding afterwards would count the
  // codes as width and break the column.
  std::string level = fmt::format("{:>5}", level_name(e.level));
  if (colour) {
    out += kDim;
    out += ts;
    out += kReset;
    out += ' ';
    out += level_colour(e.level);
    out += level;
    out += kReset;
    out += ' ';
    out += kDim;
    out += e.target;
    out += ':';
    out += kReset;
  } else {
    out += ts;
    out += ' ';
    out += level;
    out += ' ';
    out += e.target;
    out += ':';
  }
  if (!e.message.empty()) {
    out += ' ';
    append_escaped(out, e.message);
  }
  for (const LogField& f : e.fields) {
    out += ' ';
    if (colour) {
      out += kItalic;
      out += f.name;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += f.name;
      out += '=';
    }
    append_pretty_value(out, f.value);
  }
  out += '\n';
  return out;
}

// ordered_json keeps the keys in the order of insertion, so the message comes first among the
// fields. A repeated field name overwrites the earlier value, and a field called "message"
// replaces the event's text.
std::string format_json(const LogEvent& e, std::chrono::system_clock::time_point t) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["message"] = std::string(e.message);
  for (const LogField& f : e.fields) {
    // Assigning the held type itself keeps numbers and booleans as JSON numbers and booleans
    // instead of strings.
    std::visit([&](const auto& v) { fields[std::string(f.name)] = v; }, f.value);
  }
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["timestamp"] = log_timestamp(t);
  line["level"] = level_name(e.level);
  line["fields"] = std::move(fields);
  line["target"] = std::string(e.target);
  // Invalid UTF-8 (an OS message in a legacy code page, say) is replaced, never thrown.
  std::string out = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  out += '\n';
  return out;
}

void init_logging(OutputFormat format) {
  const char* directives = std::getenv(kFilterVariable.data());
  const char* no_colour = std::getenv("NO_COLOR");
  // Colour codes belong on a terminal only: in a file or a pipe (`2> err.txt`) they are noise.
  const bool colour = !(no_colour && *no_colour) && stderr_is_terminal();
  auto* logger = new Logger{directives ? LogFilter::parse(directives) : LogFilter::parse("info"), format, colour};
  const Logger* expected = nullptr;
  // The exchange succeeds for one caller only, even if two race; the loser frees its own
  // unpublished Logger and the first stays in force. The release half makes the Logger's contents
  // visible to the acquire loads below.
  if (!g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel)) {
    delete logger;
    throw std::logic_error("the diagnostic logger is already installed");
  }
}

bool log_enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger && logger->filter.enabled(level, target);
}

void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  // Checked here as well as in logf, because log_event can be called directly.
  if (!logger || !logger->filter.enabled(level, target)) return;
  // The event only borrows the caller's views and field list, so it must be rendered before this
  // call returns.
  LogEvent e{level, target, message, fields};
  auto now = std::chrono::system_clock::now();
  write_stderr(logger->format == OutputFormat::json ? format_json(e, now)
                                                    : format_pretty(e, now, logger->colour));
}

}  // namespace skerrow
