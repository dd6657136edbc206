#include "web/report.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/console.hpp"
#include "runtime/random.hpp"
#include "runtime/utf16.hpp"
#include "web/page.hpp"
#include "web/report_io.hpp"

namespace skerrow {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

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

// The top-level members of a line that the fast reader left, through the JSON reader's event
// interface: no tree is built, so a line nested deep costs neither recursion nor memory beyond its
// own strings, and a nested member is only a member of kind `other`.
class TopLevelFields final : public nlohmann::json_sax<Json> {
 public:
  TopLevelFields(Fields& out, std::deque<std::string>& texts) : out_(out), texts_(texts) {
    out_.clear();
    texts_.clear();
  }

  bool null() override { return add(Field::Kind::other); }
  bool boolean(bool) override { return add(Field::Kind::other); }
  bool number_integer(number_integer_t) override { return add(Field::Kind::other); }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1) {
      add(Field::Kind::unsigned_number);
      out_.back().number = v;
    }
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return add(Field::Kind::other); }
  bool string(string_t& s) override {
    if (depth_ == 1) {
      add(Field::Kind::string);
      out_.back().text = texts_.emplace_back(std::move(s));
    }
    return true;
  }
  bool binary(binary_t&) override { return add(Field::Kind::other); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = texts_.emplace_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool add(Field::Kind kind) {
    if (depth_ == 1) {
      Field f;
      f.key = key_;
      f.kind = kind;
      out_.push_back(f);
    }
    return true;
  }
  bool open() {
    add(Field::Kind::other);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Fields& out_;
  std::deque<std::string>& texts_;  // what the fields' views point at; a deque never moves them
  std::string_view key_;
  std::size_t depth_ = 0;
};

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


namespace {

// How the points of a thinned chart are made from the snapshots they cover.
enum class Merge {
  last,      // a total since the start: the last snapshot's, exact
  lowest,    // the smallest round trip: the lowest of those with a sample
  highest,   // the largest round trip
  weighted,  // a percentile or mean of an interval: averaged, weighted by the interval's echoes
};
struct Column {
  std::string_view key;
  Merge merge = Merge::last;
};

constexpr std::size_t kMaxColumns = 23;
constexpr std::size_t kMaxIntervals = 5;

// What a role's rows hold after "t" (epoch milliseconds of the timestamp), in order: its columns
// (those from `extended_from` on only when the recording carries them: --extended-stats),
// "covers" (the snapshots a point stands for), then the interval sums that the bars draw. An
// interval sum adds the named totals' growth since the snapshot before (all of a total after a
// restart, where the uptime goes back), so that the bars stay exact however the points are merged.
struct Layout {
  std::array<Column, kMaxColumns> columns;
  std::size_t column_count;
  std::array<std::string_view, kMaxIntervals> interval_keys;
  std::array<std::array<std::string_view, 5>, kMaxIntervals> interval_of;
  std::size_t interval_count;
  std::string_view weight;  // the total whose growth weighs the averaged columns ("" for none)
  std::size_t extended_from;
};

const Layout kClientLayout = {
    {{{"uptime_ms"},
      {"sent"},
      {"received"},
      {"lost"},
      {"duplicated"},
      {"too_low"},
      {"too_high"},
      {"reordered"},
      {"send_error"},
      {"recv_error"},
      {"icmp_port_unreachable"},
      {"icmp_host_unreachable"},
      {"icmp_network_unreachable"},
      {"rtt_min_ns", Merge::lowest},
      {"rtt_max_ns", Merge::highest},
      {"rtt_p50_ns", Merge::weighted},
      {"rtt_p90_ns", Merge::weighted},
      {"rtt_p99_ns", Merge::weighted},
      {"rtt_avg_ns", Merge::weighted},
      {"jitter_ns", Merge::weighted},
      {"ipdv_p50_ns", Merge::weighted},
      {"ipdv_p99_ns", Merge::weighted},
      {"remarked"}}},
    23,
    {"interval_lost", "interval_errors"},
    {{{"lost"},
      {"send_error", "recv_error", "icmp_port_unreachable", "icmp_host_unreachable", "icmp_network_unreachable"}}},
    2,
    "received",
    19,
};

const Layout kServerLayout = {
    {{{"uptime_ms"},
      {"packets_received"},
      {"packets_sent"},
      {"invalid_key"},
      {"decode_error"},
      {"recv_error"},
      {"send_error"}}},
    7,
    {"interval_ms", "interval_echoes", "interval_invalid_key", "interval_decode_error", "interval_errors"},
    {{{"uptime_ms"}, {"packets_sent"}, {"invalid_key"}, {"decode_error"}, {"recv_error", "send_error"}}},
    5,
    "",
    7,
};

std::size_t column_index(const Layout& layout, std::string_view key) {
  for (std::size_t c = 0; c < layout.column_count; ++c) {
    if (layout.columns[c].key == key) return c;
  }
  return kMaxColumns;
}

// One point of the charts: one snapshot, or the merge of several in a row.
struct Point {
  std::int64_t t = 0;           // of its last snapshot
  std::uint64_t covers = 0;     // snapshots
  std::uint64_t samples = 0;    // the weight of its averaged columns
  std::array<std::uint64_t, kMaxColumns> value{};
  std::array<std::uint64_t, kMaxIntervals> interval{};
};

// `later` into `p`, which comes right before it.
void merge_into(const Layout& layout, Point& p, const Point& later) {
  for (std::size_t c = 0; c < layout.column_count; ++c) {
    std::uint64_t& v = p.value[c];
    const std::uint64_t w = later.value[c];
    switch (layout.columns[c].merge) {
      case Merge::last:
        v = w;
        break;
      case Merge::lowest:
        v = v == 0 ? w : w == 0 ? v : std::min(v, w);  // 0: no sample
        break;
      case Merge::highest:
        v = std::max(v, w);
        break;
      case Merge::weighted:
        if (p.samples + later.samples > 0) {
          const long double sum = static_cast<long double>(v) * p.samples + static_cast<long double>(w) * later.samples;
          v = static_cast<std::uint64_t>(std::llround(sum / (p.samples + later.samples)));
        } else if (w != 0) {
          v = w;
        }
        break;
    }
  }
  for (std::size_t i = 0; i < layout.interval_count; ++i) p.interval[i] += later.interval[i];
  p.t = later.t;
  p.covers += later.covers;
  p.samples += later.samples;
}

// A member's flat value: counters and texts. Anything nested is no part of a final report.
Json flat_members(const Fields& fields) {
  Json flat = Json::object();
  for (const Field& f : fields) {
    if (f.kind == Field::Kind::unsigned_number) {
      flat[std::string(f.key)] = f.number;
    } else if (f.kind == Field::Kind::string) {
      flat[std::string(f.key)] = std::string(f.text);
    } else {
      flat.erase(std::string(f.key));  // a repeated key: the last one counts, as in a full reading
    }
  }
  return flat;
}

// ---- A many-target recording: its lines carry "target". Each target is drawn thinner than a
// single run, so that the page stays bounded however many targets and however long: see
// ReportLimits.

// The totals whose growth a target's points sum, the uptime first (it going back is a restart).
constexpr std::array<std::string_view, 8> kFleetTotals = {
    "uptime_ms", "received", "lost", "send_error", "recv_error",
    "icmp_port_unreachable", "icmp_host_unreachable", "icmp_network_unreachable"};

// One point of a target: one snapshot or several in a row, merged as a single run's points are.
struct SeriesPoint {
  std::int64_t t = 0;
  std::uint64_t covers = 0;
  std::uint64_t received = 0, lost = 0, errors = 0;  // summed growth; `received` also weighs the averages
  std::uint64_t p50 = 0, p90 = 0, p99 = 0, min = 0, max = 0;
  std::uint64_t jitter = 0, ipdv_p50 = 0, ipdv_p99 = 0;  // 0 in a recording without them

  void merge(const SeriesPoint& later) {
    auto weighted = [&](std::uint64_t& v, std::uint64_t w) {
      if (received + later.received > 0) {
        const long double sum = static_cast<long double>(v) * received + static_cast<long double>(w) * later.received;
        v = static_cast<std::uint64_t>(std::llround(sum / (received + later.received)));
      } else if (w != 0) {
        v = w;
      }
    };
    weighted(p50, later.p50);
    weighted(p90, later.p90);
    weighted(p99, later.p99);
    weighted(jitter, later.jitter);
    weighted(ipdv_p50, later.ipdv_p50);
    weighted(ipdv_p99, later.ipdv_p99);
    min = min == 0 ? later.min : later.min == 0 ? min : std::min(min, later.min);
    max = std::max(max, later.max);
    received += later.received;
    lost += later.lost;
    errors += later.errors;
    t = later.t;
    covers += later.covers;
  }
};

// The path's three columns close the keys (and the rows) only when the recording carries them.
constexpr std::string_view kSeriesKeys =
    R"(["t","covers","interval_received","interval_lost","interval_errors","rtt_p50_ns","rtt_p90_ns","rtt_p99_ns",)"
    R"("rtt_min_ns","rtt_max_ns"])";
constexpr std::string_view kSeriesPathKeys = R"(,"jitter_ns","ipdv_p50_ns","ipdv_p99_ns"])";

void append_row(std::string& out, const SeriesPoint& p, bool path) {
  fmt::format_to(std::back_inserter(out), "[{},{},{},{},{},{},{},{},{},{}", p.t, p.covers, p.received, p.lost, p.errors,
                 p.p50, p.p90, p.p99, p.min, p.max);
  if (path) fmt::format_to(std::back_inserter(out), ",{},{},{}", p.jitter, p.ipdv_p50, p.ipdv_p99);
  out += ']';
}

struct TargetSeries {
  std::uint64_t snapshots = 0;
  std::int64_t first_t = 0;
  std::uint64_t p99_max = 0;  // the highest p99 of its snapshots, which merged points average away
  std::optional<std::array<std::uint64_t, kFleetTotals.size()>> previous;
  std::vector<SeriesPoint> points;
  std::optional<SeriesPoint> bucket;
  std::uint64_t per_point = 1;
  // The last snapshot in which packets were answered or given up, alone: a run's last snapshots
  // (its final wait, a target found unreachable) often decide none.
  std::optional<SeriesPoint> last;
  std::optional<Json> final_report;

  // Every two points become one until at most `cap` are left; each point from then on covers twice
  // as many snapshots.
  void thin_to(std::size_t cap) {
    while (points.size() > cap) {
      for (std::size_t i = 0; i < points.size() / 2; ++i) {
        SeriesPoint merged = points[2 * i];
        merged.merge(points[2 * i + 1]);
        points[i] = merged;
      }
      if (points.size() % 2) points[points.size() / 2] = points.back();
      points.resize((points.size() + 1) / 2);
      per_point *= 2;
    }
  }

  void add(const Fields& fields, std::int64_t t, std::size_t cap) {
    std::array<std::uint64_t, kFleetTotals.size()> totals{};
    for (std::size_t i = 0; i < kFleetTotals.size(); ++i) {
      const Field* f = find(fields, kFleetTotals[i]);
      totals[i] = f && f->kind == Field::Kind::unsigned_number ? f->number : 0;
    }
    auto counter = [&](std::string_view key) {
      const Field* f = find(fields, key);
      return f && f->kind == Field::Kind::unsigned_number ? f->number : std::uint64_t{0};
    };
    // Growth since the snapshot before; from zero at the first and after a restart.
    std::array<std::uint64_t, kFleetTotals.size()> zero{};
    const auto& before = previous && (*previous)[0] <= totals[0] ? *previous : zero;
    auto growth = [&](std::size_t i) { return totals[i] >= before[i] ? totals[i] - before[i] : totals[i]; };
    SeriesPoint p;
    p.t = t;
    p.covers = 1;
    p.received = growth(1);
    p.lost = growth(2);
    for (std::size_t i = 3; i < kFleetTotals.size(); ++i) p.errors += growth(i);
    p.p50 = counter("rtt_p50_ns");
    p.p90 = counter("rtt_p90_ns");
    p.p99 = counter("rtt_p99_ns");
    p.min = counter("rtt_min_ns");
    p.max = counter("rtt_max_ns");
    p.jitter = counter("jitter_ns");
    p.ipdv_p50 = counter("ipdv_p50_ns");
    p.ipdv_p99 = counter("ipdv_p99_ns");
    previous = totals;
    p99_max = std::max(p99_max, p.p99);
    if (snapshots++ == 0) first_t = t;
    if (p.received + p.lost > 0) last = p;
    if (bucket) {
      bucket->merge(p);
    } else {
      bucket = p;
    }
    if (bucket->covers < per_point) return;
    points.push_back(*bucket);
    bucket.reset();
    if (points.size() >= cap) thin_to(cap / 2);
  }
};

}  // namespace

struct ReportReader::State {
  std::string source;
  bool failed = false;

  // A recording in UTF-16 (Windows PowerShell 5.1 writes `>` so) says so with its first two bytes.
  bool decided = false;
  std::string head;  // those two bytes, until they are there
  std::optional<Utf16Decoder> utf16;
  std::string decoded;  // the UTF-8 of the piece being read

  // The line being read, when it did not end in the bytes fed so far.
  std::string partial;
  std::size_t line_number = 0;

  Role role = Role::none;
  const Layout* layout = nullptr;
  std::optional<std::string> tag;
  std::optional<Json> final_report;  // its flat members only
  std::uint64_t skipped = 0;
  std::uint64_t snapshots = 0;
  std::int64_t first_t = 0;  // of the first snapshot, which a thinned first point does not show
  bool path = false;         // a snapshot carried the path's figures (--extended-stats)

  Fields fields;
  std::deque<std::string> texts;  // the strings of a line read by the full parser

  // The snapshot before, for the interval sums.
  std::optional<std::array<std::uint64_t, kMaxColumns>> previous;
  std::vector<Point> points;
  std::optional<Point> bucket;  // the point being filled
  std::uint64_t per_point = 1;  // snapshots per full point

  // Decided by the first snapshot or final report: a many-target recording when it is a client's
  // and names its target. Lines of the other kind are skipped from then on.
  enum class Mode { undecided, single, fleet } mode = Mode::undecided;
  ReportLimits limits;
  std::map<std::string, TargetSeries, std::less<>> targets;
  std::uint64_t left_out = 0;  // snapshots and final reports of targets beyond limits.max_targets
  std::int64_t last_t = 0;

  // Points per target with this many targets: a power of two within the limits.
  std::size_t points_per_target() const {
    const std::size_t share = limits.total_points / std::max<std::size_t>(targets.size(), 1);
    std::size_t cap = limits.min_points_per_target;
    while (cap * 2 <= share && cap * 2 <= limits.max_points_per_target) cap *= 2;
    return cap;
  }
  Status fleet_line(std::string_view target, bool stats, std::int64_t t);
  std::string fleet_document();

  Status fail(std::string text) {
    failed = true;
    return Error{fmt::format("{}: {}", source, text)};
  }

  Status begin(std::string_view rest);
  Status text(std::string_view bytes);
  Status lines(std::string_view text);
  Status line(std::string_view raw);
  void add_snapshot(std::int64_t t);
  std::string document();
};

Status ReportReader::State::line(std::string_view raw) {
  ++line_number;
  const std::string_view line = trim(raw);
  if (line.empty()) return ok_status();
  if (line.front() != '{') {  // log text
    ++skipped;
    return ok_status();
  }
  if (!FlatReader(line).read(fields)) {
    TopLevelFields top(fields, texts);
    if (!Json::sax_parse(line, &top)) {
      return fail(fmt::format("line {} begins as a JSON object but does not parse", line_number));
    }
  }
  const Role r = role_of(fields);
  const std::string_view event = string_of(fields, "event");
  const bool stats = event == "stats";
  const std::int64_t t = timestamp_epoch_ms(string_of(fields, "timestamp"));
  if (r == Role::none || (!stats && event != "final") || (role != Role::none && r != role) || t < 0 ||
      !has_counter(fields, "uptime_ms")) {
    ++skipped;
    return ok_status();
  }
  const Field* target = find(fields, "target");
  const bool names_target = target && target->kind == Field::Kind::string;
  if (mode == Mode::undecided) mode = r == Role::client && names_target ? Mode::fleet : Mode::single;
  if (names_target != (mode == Mode::fleet)) {
    ++skipped;
    return ok_status();
  }
  role = r;
  layout = role == Role::client ? &kClientLayout : &kServerLayout;
  if (mode == Mode::fleet) return fleet_line(target->text, stats, t);
  if (!stats) {
    final_report = flat_members(fields);
    return ok_status();
  }
  if (!tag) {
    if (const Field* f = find(fields, "tag"); f && f->kind == Field::Kind::string) tag = std::string(f->text);
  }
  add_snapshot(t);
  return ok_status();
}

void ReportReader::State::add_snapshot(std::int64_t t) {
  const Layout& l = *layout;
  if (has_counter(fields, "jitter_ns")) path = true;
  Point p;
  p.t = t;
  p.covers = 1;
  for (std::size_t c = 0; c < l.column_count; ++c) {
    const Field* f = find(fields, l.columns[c].key);
    p.value[c] = f && f->kind == Field::Kind::unsigned_number ? f->number : 0;
  }
  // The growth of each total since the snapshot before; a recording's first snapshot, and the first
  // of a later run (its uptime went back), count from zero.
  std::array<std::uint64_t, kMaxColumns> zero{};
  const std::size_t uptime = column_index(l, "uptime_ms");
  const auto& before = previous && (*previous)[uptime] <= p.value[uptime] ? *previous : zero;
  auto growth = [&](std::string_view key) -> std::uint64_t {
    const std::size_t c = column_index(l, key);
    return p.value[c] >= before[c] ? p.value[c] - before[c] : p.value[c];
  };
  for (std::size_t i = 0; i < l.interval_count; ++i) {
    for (const std::string_view key : l.interval_of[i]) {
      if (!key.empty()) p.interval[i] += growth(key);
    }
  }
  if (!l.weight.empty()) p.samples = growth(l.weight);
  previous = p.value;
  if (snapshots++ == 0) first_t = t;

  if (bucket) {
    merge_into(l, *bucket, p);
  } else {
    bucket = p;
  }
  if (bucket->covers < per_point) return;
  points.push_back(*bucket);
  bucket.reset();
  if (points.size() < kReportMaxPoints) return;
  // Full: every two points become one, and each point from now on covers twice as many snapshots.
  for (std::size_t i = 0; i < points.size() / 2; ++i) {
    Point merged = points[2 * i];
    merge_into(l, merged, points[2 * i + 1]);
    points[i] = merged;
  }
  points.resize(points.size() / 2);
  per_point *= 2;
}

Status ReportReader::State::fleet_line(std::string_view name, bool stats, std::int64_t t) {
  auto it = targets.find(name);
  if (it == targets.end()) {
    if (targets.size() >= limits.max_targets) {
      ++left_out;
      return ok_status();
    }
    const std::size_t cap_before = points_per_target();
    it = targets.emplace(std::string(name), TargetSeries{}).first;
    // One target more may leave each a smaller share.
    if (const std::size_t cap = points_per_target(); cap < cap_before) {
      for (auto& [n, series] : targets) series.thin_to(cap - 1);
    }
  }
  TargetSeries& series = it->second;
  if (!stats) {
    series.final_report = flat_members(fields);
    return ok_status();
  }
  if (!tag) {
    if (const Field* f = find(fields, "tag"); f && f->kind == Field::Kind::string) tag = std::string(f->text);
  }
  if (has_counter(fields, "jitter_ns")) path = true;
  if (snapshots++ == 0) first_t = t;
  last_t = std::max(last_t, t);
  series.add(fields, t, points_per_target());
  return ok_status();
}

std::string ReportReader::State::fleet_document() {
  Json head = Json::object();
  head["report"] = true;
  head["fleet"] = true;
  head["source"] = source;
  head["role"] = "client";
  if (tag) head["tag"] = *tag;
  head["skipped"] = skipped;
  head["snapshots"] = snapshots;
  head["first"] = first_t;
  head["last"] = last_t;
  head["max_points"] = points_per_target();
  head["max_targets"] = limits.max_targets;
  head["targets_left_out"] = left_out;
  std::uint64_t per_point_max = 1;
  for (const auto& [name, series] : targets) per_point_max = std::max(per_point_max, series.per_point);
  head["per_point_max"] = per_point_max;
  std::string data = head.dump(-1, ' ', true, Json::error_handler_t::replace);
  data.pop_back();  // the closing brace: the targets go in before it
  data += ",\"keys\":";
  if (path) {
    data += kSeriesKeys.substr(0, kSeriesKeys.size() - 1);
    data += kSeriesPathKeys;
  } else {
    data += kSeriesKeys;
  }
  data += ",\"targets\":[";
  bool comma = false;
  for (auto& [name, series] : targets) {
    if (series.bucket) {
      series.points.push_back(*series.bucket);
      series.bucket.reset();
    }
    if (comma) data += ',';
    comma = true;
    fmt::format_to(std::back_inserter(data), "{{\"name\":{},\"snapshots\":{},\"per_point\":{},\"first\":{},\"p99_max\":{},",
                   Json(name).dump(-1, ' ', true, Json::error_handler_t::replace), series.snapshots, series.per_point,
                   series.first_t, series.p99_max);
    data += "\"final\":";
    data += series.final_report ? series.final_report->dump(-1, ' ', true, Json::error_handler_t::replace) : "null";
    data += ",\"last\":";
    if (series.last) {
      append_row(data, *series.last, path);
    } else {
      data += "null";
    }
    data += ",\"rows\":[";
    for (std::size_t n = 0; n < series.points.size(); ++n) {
      if (n) data += ',';
      append_row(data, series.points[n], path);
    }
    data += "]}";
  }
  data += "]}";
  return page_document(data, false);
}

std::string ReportReader::State::document() {
  if (mode == Mode::fleet) return fleet_document();
  if (bucket) {
    points.push_back(*bucket);
    bucket.reset();
  }
  const Layout& l = *layout;
  Json head = Json::object();
  head["report"] = true;
  head["source"] = source;
  head["role"] = role == Role::client ? "client" : "server";
  if (tag) head["tag"] = *tag;
  head["skipped"] = skipped;
  head["snapshots"] = snapshots;
  head["per_point"] = per_point;
  head["first"] = first_t;
  head["final"] = final_report ? *final_report : Json(nullptr);
  const std::size_t columns = path ? l.column_count : l.extended_from;
  Json keys = Json::array({"t"});
  for (std::size_t c = 0; c < columns; ++c) keys.push_back(l.columns[c].key);
  keys.push_back("covers");
  for (std::size_t i = 0; i < l.interval_count; ++i) keys.push_back(l.interval_keys[i]);
  head["keys"] = std::move(keys);

  // In ASCII, as the rest of the page (web/page.hpp): the recording's texts as \u escapes.
  std::string data = head.dump(-1, ' ', true, Json::error_handler_t::replace);
  data.pop_back();  // the closing brace: the rows go in before it
  data.reserve(data.size() + points.size() * (columns + l.interval_count + 2) * 8 + 16);
  data += ",\"rows\":[";
  for (std::size_t n = 0; n < points.size(); ++n) {
    const Point& p = points[n];
    if (n) data += ',';
    fmt::format_to(std::back_inserter(data), "[{}", p.t);
    for (std::size_t c = 0; c < columns; ++c) fmt::format_to(std::back_inserter(data), ",{}", p.value[c]);
    fmt::format_to(std::back_inserter(data), ",{}", p.covers);
    for (std::size_t i = 0; i < l.interval_count; ++i) fmt::format_to(std::back_inserter(data), ",{}", p.interval[i]);
    data += ']';
  }
  data += "]}";
  return page_document(data, false);
}

ReportReader::ReportReader(std::string source, ReportLimits limits) : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
  state_->limits = limits;
}

ReportReader::~ReportReader() = default;

Status ReportReader::State::lines(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t end = piece.find('\n');
    const std::size_t length = end == std::string_view::npos ? piece.size() : end;
    if (partial.size() + length > kReportMaxLineBytes) {
      return fail(fmt::format("line {} is longer than {} MiB (a recording holds lines of JSON objects)",
                              line_number + 1, kReportMaxLineBytes >> 20));
    }
    if (end == std::string_view::npos) {
      partial.append(piece);
      return ok_status();
    }
    Status done = ok_status();
    if (partial.empty()) {
      done = line(piece.substr(0, end));
    } else {
      partial.append(piece.substr(0, end));
      done = line(partial);
      partial.clear();
    }
    if (!done) return done;
    piece.remove_prefix(end + 1);
  }
  return ok_status();
}

Status ReportReader::State::begin(std::string_view rest) {
  decided = true;
  if (const std::optional<Utf16Order> order = utf16_mark(head)) {
    utf16.emplace(*order);
    return text(rest);
  }
  if (Status done = text(head); !done) return done;
  return text(rest);
}

Status ReportReader::State::text(std::string_view bytes) {
  if (!utf16) return lines(bytes);
  decoded.clear();
  if (Status done = utf16->decode(bytes, decoded); !done) return fail(done.error());
  return lines(decoded);
}

Status ReportReader::feed(std::string_view bytes) {
  State& s = *state_;
  if (s.failed) return Error{"the recording was already refused"};
  if (s.decided) return s.text(bytes);
  // The first two bytes say whether the recording is UTF-16 (with its byte-order mark).
  const std::size_t take = std::min(bytes.size(), 2 - s.head.size());
  s.head.append(bytes.substr(0, take));
  bytes.remove_prefix(take);
  if (s.head.size() < 2) return ok_status();
  return s.begin(bytes);
}

Result<std::string> ReportReader::finish() {
  State& s = *state_;
  if (s.failed) return Error{"the recording was already refused"};
  if (!s.decided) {
    if (Status done = s.begin({}); !done) return Error{done.error()};
  }
  if (s.utf16) {
    if (Status done = s.utf16->finish(); !done) return Error{s.fail(done.error()).error()};
  }
  if (!s.partial.empty()) {
    const std::string last = std::move(s.partial);
    s.partial.clear();
    if (Status done = s.line(last); !done) return Error{done.error()};
  }
  if (s.snapshots == 0) return Error{fmt::format("{}: no snapshot found (record one with -o json)", s.source)};
  return s.document();
}

Result<std::string> report_document(std::string_view recording, std::string_view source) {
  ReportReader reader{std::string(source)};
  if (Status fed = reader.feed(recording); !fed) return Error{fed.error()};
  return reader.finish();
}

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// The recording into the reader as it is read. The error is the whole message after "Error: ".
Status read_recording(const std::string& path, ReportReader& reader) {
  std::vector<char> chunk(kReadChunk);
  if (path == "-") {
    for (;;) {
      const auto n = read_standard_input(chunk.data(), chunk.size());
      if (!n) return Error{fmt::format("cannot read standard input: {}", n.error())};
      if (n.value() == 0) return ok_status();
      if (Status fed = reader.feed(std::string_view(chunk.data(), n.value())); !fed) return fed;
    }
  }
  const fs::path p(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
  auto cannot = [&path](int e) {
    return Error{fmt::format("cannot read '{}': {}", path, os_error_text(std::error_code(e, std::generic_category())))};
  };
  std::error_code ec;
  if (fs::is_directory(p, ec)) return cannot(EISDIR);
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in.is_open()) return cannot(errno != 0 ? errno : EIO);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (Status fed = reader.feed(std::string_view(chunk.data(), n)); !fed) return fed;
  }
  if (in.bad()) return cannot(errno != 0 ? errno : EIO);
  return ok_status();
}

// The page into `path`, whole or not at all: written into a new file beside it, which then takes
// its name, so that no reader ever finds half a page there (and an earlier page stays as it was
// when the write fails). The error is the whole message after "Error: ".
Status write_page_file(const std::string& path, std::string_view page) {
  const fs::path target(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
  fs::path partial = target;
  partial += fmt::format(".{:016x}.partial", random_u64());
  auto cannot = [&path](std::error_code ec) { return Error{fmt::format("cannot write '{}': {}", path, os_error_text(ec))}; };
  std::error_code ec;
  {
    errno = 0;
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return cannot(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    out.write(page.data(), static_cast<std::streamsize>(page.size()));
    out.close();
    if (out.fail()) {
      const int e = errno != 0 ? errno : EIO;
      fs::remove(partial, ec);
      return cannot(std::error_code(e, std::generic_category()));
    }
  }
  fs::rename(partial, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return cannot(ec);
  }
  return ok_status();
}

}  // namespace

int run_report(const std::string& path, const std::optional<std::string>& out_path) {
  ReportReader reader(path == "-" ? "standard input" : path);
  if (Status read = read_recording(path, reader); !read) {
    write_stderr(fmt::format("Error: {}\n", read.error()));
    return 1;
  }
  auto page = reader.finish();
  if (!page) {
    write_stderr(fmt::format("Error: {}\n", page.error()));
    return 1;
  }
  if (out_path) {
    if (Status written = write_page_file(*out_path, page.value()); !written) {
      write_stderr(fmt::format("Error: {}\n", written.error()));
      return 1;
    }
    return 0;
  }
  if (Status written = write_standard_output(page.value()); !written) {
    write_stderr(fmt::format("Error: cannot write the page to standard output: {}\n", written.error()));
    return 1;
  }
  return 0;
}

}  // namespace skerrow
