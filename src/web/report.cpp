#include "web/report.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/console.hpp"
#include "web/page.hpp"

namespace skerrow {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The keys of each role's snapshot that the page draws, in the order of a row; "t" (epoch
// milliseconds) stands for the timestamp.
constexpr std::array<std::string_view, 20> kClientKeys = {
    "t",          "uptime_ms",  "sent",       "received",   "lost",       "duplicated", "too_low",
    "too_high",   "reordered",  "send_error", "recv_error", "icmp_port_unreachable",
    "icmp_host_unreachable",    "icmp_network_unreachable", "rtt_min_ns", "rtt_max_ns", "rtt_p50_ns",
    "rtt_p90_ns", "rtt_p99_ns", "rtt_avg_ns"};
constexpr std::array<std::string_view, 8> kServerKeys = {"t",           "uptime_ms",    "packets_received",
                                                         "packets_sent", "invalid_key", "decode_error",
                                                         "recv_error",  "send_error"};

enum class Role { none, client, server };

// A top-level member of a line's object: an unsigned integer, a string (its text), or anything else.
struct Field {
  std::string_view key;
  enum class Kind { unsigned_number, string, other } kind = Kind::other;
  std::uint64_t number = 0;
  std::string_view text;
};
using Fields = std::vector<Field>;

const Field* find(const Fields& fields, std::string_view key) {
  const Field* found = nullptr;
  for (const Field& f : fields) {
    if (f.key == key) found = &f;  // the last of a repeated key, as the full parser does
  }
  return found;
}

bool has_counter(const Fields& fields, std::string_view key) {
  const Field* f = find(fields, key);
  return f && f->kind == Field::Kind::unsigned_number;
}

std::string_view string_of(const Fields& fields, std::string_view key) {
  const Field* f = find(fields, key);
  return f && f->kind == Field::Kind::string ? f->text : std::string_view();
}

Role role_of(const Fields& fields) {
  if (has_counter(fields, "sent") && has_counter(fields, "received") && has_counter(fields, "rtt_p50_ns")) {
    return Role::client;
  }
  if (has_counter(fields, "packets_received") && has_counter(fields, "packets_sent")) return Role::server;
  return Role::none;
}

// The fast reader of the lines snapshots are made of: a flat object of plain strings (ASCII, no
// escapes), numbers, true, false and null. It accepts only valid JSON; anything else it leaves to
// the full parser (nothing when the line is not such an object).
class FlatReader {
 public:
  explicit FlatReader(std::string_view s) : s_(s) {}

  bool read(Fields& out) {
    out.clear();
    skip_space();
    if (!eat('{')) return false;
    skip_space();
    if (eat('}')) return at_end();
    for (;;) {
      Field f;
      if (!string(f.key)) return false;
      skip_space();
      if (!eat(':')) return false;
      skip_space();
      if (!value(f)) return false;
      out.push_back(f);
      skip_space();
      if (eat('}')) return at_end();
      if (!eat(',')) return false;
      skip_space();
    }
  }

 private:
  bool at_end() {
    skip_space();
    return i_ == s_.size();
  }
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  bool string(std::string_view& text) {
    if (!eat('"')) return false;
    const std::size_t from = i_;
    for (; i_ < s_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        text = s_.substr(from, i_++ - from);
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool value(Field& f) {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') {
      f.kind = Field::Kind::string;
      return string(f.text);
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    const bool negative = eat('-');
    if (!digit()) return false;
    std::uint64_t v = 0;
    bool fits = true;
    const bool leading_zero = s_[i_] == '0';
    const std::size_t first = i_;
    for (; digit(); ++i_) {
      const std::uint64_t d = static_cast<std::uint64_t>(s_[i_] - '0');
      if (v > (UINT64_MAX - d) / 10) fits = false;
      v = v * 10 + d;
    }
    if (leading_zero && i_ - first > 1) return false;
    bool plain = true;
    if (eat('.')) {
      plain = false;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      plain = false;
      if (!eat('+')) eat('-');
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (plain && !negative && fits) {
      f.kind = Field::Kind::unsigned_number;
      f.number = v;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The full parser's reading of a line, for what the fast reader left: the fields point into `o`.
void fields_of(const Json& o, Fields& out) {
  out.clear();
  for (auto it = o.begin(); it != o.end(); ++it) {
    Field f;
    f.key = it.key();
    if (it->is_number_unsigned()) {
      f.kind = Field::Kind::unsigned_number;
      f.number = it->get<std::uint64_t>();
    } else if (it->is_string()) {
      f.kind = Field::Kind::string;
      f.text = it->get_ref<const std::string&>();
    }
    out.push_back(f);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\xEF' || s.front() == '\xBB' ||
                        s.front() == '\xBF')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

}  // namespace

std::int64_t timestamp_epoch_ms(std::string_view s) {
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':' ||
      year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return -1;
  }
  std::size_t at = 19;
  int millis = 0;
  if (s[at] == '.') {
    std::size_t n = 0;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++n) {
      if (n < 3) millis = millis * 10 + (s[at] - '0');
    }
    if (n == 0) return -1;
    for (; n < 3; ++n) millis *= 10;
  }
  std::int64_t offset_min = 0;
  const std::string_view zone = s.substr(at);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && digits(zone, 1, 2) >= 0 &&
             digits(zone, 4, 2) >= 0) {
    offset_min = digits(zone, 1, 2) * 60 + digits(zone, 4, 2);
    if (zone[0] == '-') offset_min = -offset_min;
  } else {
    return -1;
  }
  const std::int64_t seconds =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_min * 60;
  return seconds * 1000 + millis;
}

Result<std::string> report_document(std::string_view recording, std::string_view source) {
  Role role = Role::none;
  std::optional<std::string> tag;
  std::optional<Json> final_report;
  std::string rows;
  rows.reserve(recording.size() / 3);
  std::size_t snapshots = 0;
  std::size_t skipped = 0;
  std::size_t line_number = 0;
  Fields fields;
  while (!recording.empty()) {
    const std::size_t end = recording.find('\n');
    const std::string_view line = trim(recording.substr(0, end));
    recording = end == std::string_view::npos ? std::string_view() : recording.substr(end + 1);
    ++line_number;
    if (line.empty()) continue;
    if (line.front() != '{') {  // log text
      ++skipped;
      continue;
    }
    Json full;
    if (!FlatReader(line).read(fields)) {
      full = Json::parse(line, nullptr, false);
      if (full.is_discarded()) {
        return Error{fmt::format("{}: line {} begins as a JSON object but does not parse", source, line_number)};
      }
      if (!full.is_object()) {
        ++skipped;
        continue;
      }
      fields_of(full, fields);
    }
    const Role r = role_of(fields);
    const std::string_view event = string_of(fields, "event");
    const bool stats = event == "stats";
    const std::int64_t t = timestamp_epoch_ms(string_of(fields, "timestamp"));
    if (r == Role::none || (!stats && event != "final") || (role != Role::none && r != role) || t < 0 ||
        !has_counter(fields, "uptime_ms")) {
      ++skipped;
      continue;
    }
    role = r;
    if (!stats) {
      final_report = full.is_object() ? std::move(full) : Json::parse(line);
      continue;
    }
    if (!tag) {
      if (const Field* f = find(fields, "tag"); f && f->kind == Field::Kind::string) tag = std::string(f->text);
    }
    rows += snapshots ? ",[" : "[";
    rows += std::to_string(t);
    auto add_keys = [&](const auto& keys) {
      for (std::size_t k = 1; k < keys.size(); ++k) {
        const Field* f = find(fields, keys[k]);
        rows += ',';
        rows += f && f->kind == Field::Kind::unsigned_number ? std::to_string(f->number) : "0";
      }
    };
    if (role == Role::client) {
      add_keys(kClientKeys);
    } else {
      add_keys(kServerKeys);
    }
    rows += ']';
    ++snapshots;
  }
  if (snapshots == 0) return Error{fmt::format("{}: no snapshot found (record one with -o json)", source)};

  Json head = Json::object();
  head["report"] = true;
  head["source"] = std::string(source);
  head["role"] = role == Role::client ? "client" : "server";
  if (tag) head["tag"] = *tag;
  head["skipped"] = skipped;
  head["final"] = final_report ? *final_report : Json(nullptr);
  Json keys = Json::array();
  if (role == Role::client) {
    for (const auto k : kClientKeys) keys.push_back(k);
  } else {
    for (const auto k : kServerKeys) keys.push_back(k);
  }
  head["keys"] = std::move(keys);
  std::string data = head.dump(-1, ' ', false, Json::error_handler_t::replace);
  data.pop_back();  // the closing brace: the rows go in before it
  data.reserve(data.size() + rows.size() + 16);
  data += ",\"rows\":[";
  data += rows;
  data += "]}";
  return page_document(data, false);
}

int run_report(const std::string& path) {
  std::string text;
  if (path == "-") {
    std::array<char, 64 * 1024> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), stdin)) > 0) text.append(chunk.data(), n);
    if (std::ferror(stdin)) {
      write_stderr("Error: cannot read standard input\n");
      return 1;
    }
  } else {
    const fs::path p(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      write_stderr(fmt::format("Error: cannot read '{}': {}\n", path,
                               os_error_text(std::make_error_code(std::errc::is_a_directory))));
      return 1;
    }
    errno = 0;
    std::ifstream in(p, std::ios::binary);
    if (in) {
      std::array<char, 64 * 1024> chunk{};
      while (in) {
        in.read(chunk.data(), chunk.size());
        text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
      }
    }
    if (!in.is_open() || in.bad()) {
      const int e = errno != 0 ? errno : EIO;
      write_stderr(
          fmt::format("Error: cannot read '{}': {}\n", path, os_error_text(std::error_code(e, std::generic_category()))));
      return 1;
    }
  }
  auto page = report_document(text, path == "-" ? "standard input" : path);
  if (!page) {
    write_stderr(fmt::format("Error: {}\n", page.error()));
    return 1;
  }
  write_stdout(page.value());
  return 0;
}

}  // namespace skerrow
