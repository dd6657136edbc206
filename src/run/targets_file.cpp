#include "run/targets_file.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/dscp.hpp"
#include "net/host_name.hpp"
#include "net/port_range.hpp"
#include "run/run_config.hpp"
#include "runtime/json_position.hpp"
#include "runtime/text_file.hpp"

namespace skerrow {
namespace {

using json = nlohmann::json;

// A target's members. A new one is a line here, a field of TargetEntry and a case in `store`.
enum class Field : std::size_t { name, host, base_port, num_sessions, rate, key, dscp, count };

struct FieldRule {
  std::string_view name;
  bool text;  // a string; else a whole number from min to max
  std::uint64_t min = 0;
  std::uint64_t max = 0;
};

constexpr std::array<FieldRule, static_cast<std::size_t>(Field::count)> kFields = {{
    {"name", true},
    {"host", true},
    {"base_port", false, 1, std::numeric_limits<std::uint16_t>::max()},
    {"num_sessions", false, 1, std::numeric_limits<std::uint16_t>::max()},
    {"rate", false, 1, kMaxRate},
    {"key", false, 0, std::numeric_limits<std::uint64_t>::max()},
    {"dscp", false, 0, kMaxDscp},
}};

const FieldRule& rule(Field f) { return kFields[static_cast<std::size_t>(f)]; }

std::optional<Field> field_named(std::string_view name) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].name == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

std::string expected(Field f) {
  const FieldRule& r = rule(f);
  if (r.text) return "a string";
  return fmt::format("a whole number from {} to {}", r.min, r.max);
}

// The length of the UTF-8 sequence that starts with this byte (the text is known to be UTF-8).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// A text as a one-line message may show it: control characters as \xNN, at most 64 bytes of it.
std::string shown(std::string_view text) {
  constexpr std::size_t kMaxShown = 64;
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && i < kMaxShown) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
      ++i;
      continue;
    }
    const std::size_t length = std::min(sequence_length(u), text.size() - i);
    out.append(text.substr(i, length));
    i += length;
  }
  if (i < text.size()) out += "...";
  return out;
}

bool name_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
         c == '-';
}

std::optional<std::string> name_problem(std::string_view name) {
  if (name.empty()) return "`name` must not be empty";
  if (name.size() > kMaxTargetNameLength) {
    return fmt::format("`name` is longer than {} characters (got {})", kMaxTargetNameLength, name.size());
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name_character(name[i])) continue;
    const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(name[i])), name.size() - i);
    return fmt::format("`name` contains invalid character '{}'; only letters, digits, '.', '_' and '-' allowed",
                       shown(name.substr(i, length)));
  }
  return std::nullopt;
}

// The SAX handler that maps {"targets": [{...}, ...]} onto TargetEntries. A problem inside a target
// is kept until the target's closing brace, so that its message can name the target even when the
// name comes after the bad member; a problem outside any target ends the reading at once.
class TargetsReader {
 public:
  TargetsReader(std::string_view text, const std::size_t& consumed, const TargetDefaults& defaults)
      : text_(text), consumed_(consumed), defaults_(defaults) {}

  std::vector<TargetEntry> targets;
  std::string error;

  bool null() { return scalar("null", {}, [](Field) { return false; }); }
  bool boolean(bool) { return scalar("boolean", {}, [](Field) { return false; }); }
  bool number_unsigned(json::number_unsigned_t value) {
    return scalar("integer", std::to_string(value), [&](Field f) { return store_number(f, value); });
  }
  bool number_integer(json::number_integer_t value) {
    // Only negative numbers come here; "-0" too, whose value no longer shows the sign.
    return scalar("integer", value == 0 ? std::string("-0") : std::to_string(value), [](Field) { return false; });
  }
  bool number_float(json::number_float_t, const json::string_t& text) {
    return scalar("number", text, [](Field) { return false; });
  }
  bool string(json::string_t& value) {
    return scalar("string", {}, [&](Field f) { return store_text(f, std::move(value)); });
  }
  bool binary(json::binary_t&) { return scalar("binary", {}, [](Field) { return false; }); }

  bool start_object(std::size_t) { return open("object"); }
  bool start_array(std::size_t) { return open("array"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (skip_ > 0) return true;
    const std::size_t at = json_token_start(text_, consumed_ - 1);
    if (depth_ == 1) {
      if (name != "targets") {
        return fail(fmt::format("unknown field `{}` at the top level, expected `targets`", shown(name)), at);
      }
      if (targets_seen_) return fail("duplicate field `targets`", at);
      targets_seen_ = true;
      return true;
    }
    // depth 3: a member of a target
    member_ = field_named(name);
    if (!member_) {
      std::string known;
      for (const FieldRule& r : kFields) known += fmt::format("{}`{}`", known.empty() ? "" : ", ", r.name);
      return hold(fmt::format("unknown field `{}`, expected one of {}", shown(name), known), at);
    }
    const auto index = static_cast<std::size_t>(*member_);
    if (element_.seen[index]) {
      member_.reset();
      return hold(fmt::format("duplicate field `{}`", name), at);
    }
    element_.seen.set(index);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token, const json::exception& ex) {
    // A problem already found in the current target came first.
    if (element_.held) return fail_target(element_.held->first, element_.held->second);
    if (dynamic_cast<const json::parse_error*>(&ex) == nullptr) {
      // A number too large even for a double: the reader's text names neither line nor column.
      const std::size_t last = json_number_end(text_, std::max<std::size_t>(position, 1));
      return depth_ == 3 ? fail_target("number out of range", json_token_start(text_, last))
                         : fail("number out of range", json_token_start(text_, last));
    }
    error = json_reader_message(ex.what(), last_token);
    return false;
  }

  // Lines and columns count from 1, columns in bytes, as in the reader's own messages.
  bool fail(std::string_view message, std::size_t offset) {
    error = fmt::format("{} {}", message, line_and_column(text_, offset));
    return false;
  }

 private:
  // What a target holds while its members are read.
  struct Element {
    TargetEntry listing;
    std::bitset<static_cast<std::size_t>(Field::count)> seen;
    std::array<std::size_t, static_cast<std::size_t>(Field::count)> at{};  // where each value starts
    std::size_t open_at = 0;                                               // its opening brace
    bool name_known = false;
    std::optional<std::pair<std::string, std::size_t>> held;  // the first problem and where
  };

  template <typename Store>
  bool scalar(std::string_view kind, const std::string& number_text, Store store) {
    if (skip_ > 0) return true;
    const std::size_t last = number_text.empty() ? consumed_ - 1 : json_number_end(text_, consumed_);
    const std::size_t at = json_token_start(text_, last);
    switch (depth_) {
      case 0:
        return fail(fmt::format("invalid type: {} for the top level, expected a JSON object", kind), at);
      case 1:
        return fail(fmt::format("invalid type: {} for `targets`, expected an array of objects", kind), at);
      case 2:
        return fail(fmt::format("invalid type: {} for targets[{}], expected an object", kind, targets.size()), at);
      default:
        break;
    }
    if (!member_) return true;  // after an unknown or repeated member: already held
    const Field f = *member_;
    member_.reset();
    element_.at[static_cast<std::size_t>(f)] = at;
    if (store(f)) return true;
    // A number is shown as written, except the key's.
    const bool show = !number_text.empty() && f != Field::key;
    return hold(fmt::format("invalid type: {} for `{}`, expected {}", show ? fmt::format("{} `{}`", kind, number_text)
                                                                           : std::string(kind),
                            rule(f).name, expected(f)),
                at);
  }

  bool open(std::string_view kind) {
    const bool object = kind == "object";
    const std::size_t at = consumed_ - 1;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (depth_) {
      case 0:
        if (!object) return fail("invalid type: array for the top level, expected a JSON object", at);
        break;
      case 1:
        if (object) return fail("invalid type: object for `targets`, expected an array of objects", at);
        array_at_ = at;
        break;
      case 2:
        if (!object) {
          return fail(fmt::format("invalid type: array for targets[{}], expected an object", targets.size()), at);
        }
        element_ = Element{};
        element_.listing.base_port = defaults_.base_port;
        element_.listing.num_sessions = defaults_.num_sessions;
        element_.listing.rate = defaults_.rate;
        element_.listing.key = defaults_.key;
        element_.listing.dscp = defaults_.dscp;
        element_.open_at = at;
        break;
      default: {
        // An object or array as a member's value: wrong for every member; its contents are skipped.
        skip_ = 1;
        if (!member_) return true;
        const Field f = *member_;
        member_.reset();
        return hold(fmt::format("invalid type: {} for `{}`, expected {}", kind, rule(f).name, expected(f)), at);
      }
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    const std::size_t at = consumed_ - 1;
    --depth_;
    switch (depth_) {
      case 0:
        if (!targets_seen_) return fail("missing field `targets`", at);
        return true;
      case 1:
        if (targets.empty()) return fail("`targets` must not be empty", array_at_);
        return true;
      default:
        return finish_target(at);
    }
  }

  bool store_text(Field f, std::string value) {
    if (!rule(f).text) return false;
    if (f == Field::name) {
      element_.listing.name = std::move(value);
      element_.name_known = true;
    } else {
      element_.listing.host = std::move(value);
    }
    return true;
  }

  // A value out of its range is held as the target's problem (every key is in range).
  bool store_number(Field f, std::uint64_t value) {
    if (rule(f).text) return false;
    if (value < rule(f).min || value > rule(f).max) {
      return hold(fmt::format("`{}` must be from {} to {} (got {})", rule(f).name, rule(f).min, rule(f).max, value),
                  element_.at[static_cast<std::size_t>(f)]);
    }
    switch (f) {
      case Field::base_port:
        element_.listing.base_port = static_cast<std::uint16_t>(value);
        break;
      case Field::num_sessions:
        element_.listing.num_sessions = static_cast<std::uint16_t>(value);
        break;
      case Field::rate:
        element_.listing.rate = value;
        break;
      case Field::dscp:
        element_.listing.dscp = static_cast<std::uint8_t>(value);
        break;
      default:
        element_.listing.key = value;
        break;
    }
    return true;
  }

  // Keeps the first problem of the current target; the reading goes on to its closing brace.
  bool hold(std::string message, std::size_t at) {
    if (!element_.held) element_.held.emplace(std::move(message), at);
    return true;
  }

  // "targets[2] ("ams-2"): " and the problem, with where it is. A name that cannot be a label is
  // left out of it.
  bool fail_target(std::string_view message, std::size_t at) {
    std::string label = fmt::format("targets[{}]", targets.size());
    const std::string& name = element_.listing.name;
    if (element_.name_known && !name.empty() && name.size() <= kMaxTargetNameLength) {
      label += fmt::format(" (\"{}\")", shown(name));
    }
    return fail(fmt::format("{}: {}", label, message), at);
  }

  bool finish_target(std::size_t close_at) {
    if (element_.held) return fail_target(element_.held->first, element_.held->second);
    const TargetEntry& listing = element_.listing;
    auto at = [&](Field f) { return element_.at[static_cast<std::size_t>(f)]; };
    auto given = [&](Field f) { return element_.seen[static_cast<std::size_t>(f)]; };
    for (const Field f : {Field::name, Field::host}) {
      if (!given(f)) return fail_target(fmt::format("missing field `{}`", rule(f).name), close_at);
    }
    if (auto problem = name_problem(listing.name)) return fail_target(*problem, at(Field::name));
    if (const auto first = names_.find(listing.name); first != names_.end()) {
      return fail_target(fmt::format("`name` \"{}\" is already used by targets[{}]", listing.name, first->second),
                         at(Field::name));
    }
    if (const auto problem = host_syntax_problem(listing.host)) {
      return fail_target(
          fmt::format("`host` '{}' is not a valid IP address or hostname ({})", shown(listing.host), *problem),
          at(Field::host));
    }
    const unsigned __int128 capacity = static_cast<unsigned __int128>(defaults_.timeout) * listing.rate;
    if (capacity > kMaxRingCapacity) {
      return fail_target(fmt::format("ringbuffer capacity too large (timeout={} × rate={} = {} slots, max 2^24)",
                                     defaults_.timeout, listing.rate, capacity),
                         given(Field::rate) ? at(Field::rate) : element_.open_at);
    }
    if (defaults_.no_probe) {
      if (Result<PortRange> range = check_port_range(listing.base_port, listing.num_sessions); !range) {
        const std::size_t where = std::max(given(Field::base_port) ? at(Field::base_port) : element_.open_at,
                                           given(Field::num_sessions) ? at(Field::num_sessions) : element_.open_at);
        return fail_target(fmt::format("port range overflow: base_port {} + num_sessions {} exceeds {}",
                                       listing.base_port, listing.num_sessions, std::numeric_limits<std::uint16_t>::max()),
                           where);
      }
    }
    names_.emplace(listing.name, targets.size());
    targets.push_back(listing);
    return true;
  }

  std::string_view text_;
  const std::size_t& consumed_;
  const TargetDefaults& defaults_;
  int depth_ = 0;  // 1 in the top-level object, 2 in the targets array, 3 in a target
  int skip_ = 0;   // the nesting of a member's value that is being skipped
  bool targets_seen_ = false;
  std::size_t array_at_ = 0;
  std::optional<Field> member_;  // the known member whose value comes next
  Element element_;
  std::unordered_map<std::string, std::size_t> names_;  // name -> index
};

}  // namespace

Result<std::vector<TargetEntry>> parse_targets(const std::string& path, const std::string& text,
                                              const TargetDefaults& defaults) {
  std::size_t consumed = 0;
  TargetsReader reader(text, consumed, defaults);
  const char* begin = text.data();
  const bool parsed = json::sax_parse(CountingIterator(begin, begin, &consumed),
                                      CountingIterator(begin + text.size(), begin, &consumed), &reader);
  // The reader takes a NUL byte for the end of the text, so one after the object would hide
  // whatever follows it. A NUL is never valid JSON, and when the parse succeeded it came after.
  const std::size_t nul = text.find('\0');
  if (parsed && nul != std::string::npos) reader.fail("trailing characters after the object", nul);
  if (!parsed || nul != std::string::npos) {
    return Error{fmt::format("invalid targets file '{}': {}", path,
                             reader.error.empty() ? std::string("invalid JSON") : reader.error)};
  }
  return std::move(reader.targets);
}

Result<std::vector<TargetEntry>> read_targets_file(const std::string& path, const TargetDefaults& defaults) {
  Result<std::string> text = read_text_file(path, kMaxTargetsFileBytes);
  if (!text) return Error{fmt::format("failed to read targets file '{}': {}", path, text.error())};
  return parse_targets(path, text.value(), defaults);
}

std::uint64_t session_sockets(const std::vector<TargetEntry>& targets) {
  std::uint64_t sockets = 0;
  for (const TargetEntry& target : targets) sockets += target.num_sessions;
  return sockets;
}

std::uint64_t sockets_needed(const std::vector<TargetEntry>& targets) {
  return session_sockets(targets) + std::min<std::uint64_t>(targets.size(), kFewestProbeSockets);
}

std::optional<std::string> sockets_shortfall(const std::vector<TargetEntry>& targets, std::uint64_t open_files) {
  const std::uint64_t needed = sockets_needed(targets);
  if (needed <= open_files && open_files - needed >= kReservedFiles) return std::nullopt;
  return fmt::format("need {} sockets, but only {} files can be open at once ({} of them kept for the log, the "
                     "metrics endpoint and pipes)",
                     needed, open_files, kReservedFiles);
}

}  // namespace skerrow
