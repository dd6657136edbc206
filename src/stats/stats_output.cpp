/*
 * Turns counter values into the text of statistics lines and passes it to standard output. Server
 * JSON is built as a sorted object that `render` completes and dumps, while client JSON is written
 * straight into a string by `JsonObjectWriter`, whose keys must therefore be given in sorted
 * order. The pretty lines are put together from small helpers that append to one string through a
 * shared output iterator, and the time prefix is added only when a line is written. A finished
 * line goes out either alone, through the `write_stats_` functions, or gathered with others in
 * `StatsLines`.
 */
#include "stats/stats_output.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/console.hpp"
#include "stats/localtime.hpp"

namespace skerrow {

namespace {

using Json = nlohmann::json;  // its object is a std::map, so keys come out in ascending byte order

// Reserved up front so that a line is normally built without reallocating.
constexpr std::size_t kLineReserve = 256;
// Larger than a snapshot line's, because the final client line writes its counters even when they
// are zero.
constexpr std::size_t kClientFinalLineReserve = 512;

// The micro sign U+00B5 in UTF-8, spelled as bytes so that no source or execution charset matters.
constexpr std::string_view kMicro = "\xC2\xB5";

// Adds the members common to the server's reports to `object`, which it changes, and dumps it. The
// order of the assignments does not matter, since the map sorts the keys; the indent of -1 gives
// one line without spaces.
std::string render(Json& object, std::string_view event, const std::optional<std::string>& tag,
                   std::uint64_t uptime_ms, std::chrono::system_clock::time_point now) {
  object["event"] = std::string(event);
  // The test is needed because object["tag"] would create the key, with a null value, merely by
  // being named.
  if (tag) object["tag"] = *tag;
  object["timestamp"] = json_timestamp(now);
  object["uptime_ms"] = uptime_ms;
  // Rendering must not fail: a tag that is not valid UTF-8 gets U+FFFD instead of an exception.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JSON object written member by member, the caller giving the keys in their sorted order.
// Strings come out as the object's dump writes them (a tag that is not valid UTF-8 included).
class JsonObjectWriter {
 public:
  // Opens the object at once, so the text is valid JSON only after `close()`, which must be called
  // exactly once. The string is held by reference and has to outlive the writer.
  explicit JsonObjectWriter(std::string& text) : text_(text) { text_ += '{'; }
  void number(std::string_view key, std::uint64_t value) {
    open(key);
    // Twenty digits hold the largest 64-bit value, 18446744073709551615, so the conversion cannot
    // run out of room. `to_chars` writes no terminating zero, hence the append up to `end`.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
  }
  void text(std::string_view key, std::string_view value) {
    open(key);
    // Printable ASCII without quotes or backslashes needs no escaping and is copied as it is,
    // which spares a JSON value per string. Bytes of 0x80 and above fail the test whether `char`
    // is signed (they are negative, below 0x20) or unsigned (they are above 0x7F), so all
    // non-ASCII text takes the path that checks UTF-8.
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
      return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
    if (plain) {
      text_ += '"';
      text_ += value;
      text_ += '"';
    } else {
      text_ += Json(std::string(value)).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  void close() { text_ += '}'; }

 private:
  void open(std::string_view key) {
    // The comma goes before every member but the first, so an optional key can be left out without
    // its neighbours knowing.
    if (!first_) text_ += ',';
    first_ = false;
    text_ += '"';
    text_ += key;  // the keys are the program's own: nothing to escape
    text_ += "\":";
  }
  std::string& text_;
  bool first_ = true;
};

// A starting size, not a limit: a long tag or target makes the string grow.
constexpr std::size_t kClientJsonReserve = 640;

using Out = std::back_insert_iterator<std::string>;

// Ends in a space, so that the first field after it needs no separator of its own; without a tag
// nothing is written and the line begins with that field.
void snapshot_tag(Out out, const std::optional<std::string>& tag) {
  if (tag) fmt::format_to(out, "[{}] ", *tag);
}

// Ends without a space, unlike the snapshot's tag: whatever follows brings its own leading space.
void final_head(Out out, const std::optional<std::string>& tag) {
  if (tag) {
    fmt::format_to(out, "final [{}]:", *tag);
  } else {
    fmt::format_to(out, "final:");
  }
}

// Writes the separating space itself, so a skipped zero leaves no gap; something must already
// stand before it on the line.
void nonzero(Out out, std::string_view name, std::uint64_t value) {
  if (value != 0) fmt::format_to(out, " {}={}", name, value);
}

// " rtt_avg=... rtt_p99=..." for the client lines; `lead` is the separator before the first field.
void rtt_fields(Out out, const ClientValues& v, std::string_view lead) {
  fmt::format_to(out,
                 "{}rtt_avg={} rtt_max={} rtt_min={} rtt_p50={} rtt_p90={} rtt_p95={} rtt_p99={}",
                 lead, duration_text(v.rtt_avg), duration_text(v.rtt_max), duration_text(v.rtt_min),
                 duration_text(v.rtt_p50), duration_text(v.rtt_p90), duration_text(v.rtt_p95),
                 duration_text(v.rtt_p99));
}

// " jitter=... ipdv_p50=... ipdv_p99=..." of the extended lines.
void path_fields(Out out, const ClientValues& v) {
  fmt::format_to(out, " jitter={} ipdv_p50={} ipdv_p99={}", duration_text(v.jitter), duration_text(v.ipdv_p50),
                 duration_text(v.ipdv_p99));
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// Rounds down to the day rather than towards zero, so that the rest is never negative, even before
// 1970: one second before the epoch gives day -1, 1969-12-31, and a rest of 86,399 s, which is
// 23:59:59.
Civil utc_civil(std::chrono::sys_seconds s) {
  using namespace std::chrono;
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss hms{s - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count())};
}

Civil local_civil(std::chrono::sys_seconds s) {
  std::tm tm{};
  // A time the C library cannot convert is shown in UTC rather than not at all.
  if (!to_local_tm(std::chrono::system_clock::to_time_t(s), tm)) return utc_civil(s);
  // `tm_year` counts from 1900 and `tm_mon` from 0: 125 and 0 stand for January 2025.
  return {tm.tm_year + 1900,
          static_cast<unsigned>(tm.tm_mon + 1),
          static_cast<unsigned>(tm.tm_mday),
          static_cast<unsigned>(tm.tm_hour),
          static_cast<unsigned>(tm.tm_min),
          static_cast<unsigned>(tm.tm_sec)};
}

}  // namespace

std::string server_json(const ServerValues& totals, std::string_view event,
                        const std::optional<std::string>& tag, std::uint64_t uptime_ms,
                        std::chrono::system_clock::time_point now) {
  Json object = Json::object();
  object["decode_error"] = totals.decode_error;
  object["invalid_key"] = totals.invalid_key;
  object["packets_received"] = totals.packets_received;
  object["packets_sent"] = totals.packets_sent;
  object["recv_error"] = totals.recv_error;
  object["send_error"] = totals.send_error;
  return render(object, event, tag, uptime_ms, now);
}

std::string client_json(const ClientValues& totals_and_rtt, std::string_view event,
                        const std::optional<std::string>& tag, std::uint64_t uptime_ms,
                        std::chrono::system_clock::time_point now, ClientDetail detail) {
  // The empty target means that no "target" key is written.
  return client_target_json(totals_and_rtt, event, tag, {}, uptime_ms, now, detail);
}

std::string client_target_json(const ClientValues& totals_and_rtt, std::string_view event,
                               const std::optional<std::string>& tag, std::string_view target,
                               std::uint64_t uptime_ms, std::chrono::system_clock::time_point now,
                               ClientDetail detail) {
  // The timestamp string is a temporary that lives until the call returns, long enough for the
  // view passed on.
  return client_target_json(totals_and_rtt, event, tag, target, uptime_ms, json_timestamp(now), detail);
}

std::string client_target_json(const ClientValues& totals_and_rtt, std::string_view event,
                               const std::optional<std::string>& tag, std::string_view target,
                               std::uint64_t uptime_ms, std::string_view timestamp, ClientDetail detail) {
  // Written key by key, in the order the sorted object gives (a fleet writes thousands a second);
  // the strings are escaped as the object's dump escapes them.
  const ClientValues& v = totals_and_rtt;
  std::string text;
  text.reserve(kClientJsonReserve);
  JsonObjectWriter out(text);
  out.number("duplicated", v.duplicated);
  out.text("event", event);
  out.number("icmp_host_unreachable", v.icmp_host_unreachable);
  out.number("icmp_network_unreachable", v.icmp_network_unreachable);
  out.number("icmp_port_unreachable", v.icmp_port_unreachable);
  // The extended keys are written in two places, here and at `remarked`, because each has to stand
  // at its sorted position. A new key must be placed by its byte order too, as nothing sorts or
  // checks it afterwards.
  if (detail == ClientDetail::extended) {
    out.number("ipdv_p50_ns", v.ipdv_p50);
    out.number("ipdv_p99_ns", v.ipdv_p99);
    out.number("jitter_ns", v.jitter);
  }
  out.number("lost", v.lost);
  out.number("received", v.received);
  out.number("recv_error", v.recv_error);
  if (detail == ClientDetail::extended) out.number("remarked", v.remarked);
  out.number("reordered", v.reordered);
  out.number("rtt_avg_ns", v.rtt_avg);
  out.number("rtt_max_ns", v.rtt_max);
  out.number("rtt_min_ns", v.rtt_min);
  out.number("rtt_p50_ns", v.rtt_p50);
  out.number("rtt_p90_ns", v.rtt_p90);
  out.number("rtt_p95_ns", v.rtt_p95);
  out.number("rtt_p99_ns", v.rtt_p99);
  out.number("send_error", v.send_error);
  out.number("sent", v.sent);
  // A tag that is present but empty still gives a "tag" key, whereas an empty target gives none.
  if (tag) out.text("tag", *tag);
  if (!target.empty()) out.text("target", target);
  out.text("timestamp", timestamp);
  out.number("too_high", v.too_high);
  out.number("too_low", v.too_low);
  out.number("uptime_ms", uptime_ms);
  out.close();
  return text;
}

std::string pretty_server_snapshot_line(const ServerValues& interval, std::uint64_t pending,
                                        const std::optional<std::string>& tag) {
  std::string line;
  line.reserve(kLineReserve);
  // The iterator appends to `line` itself, so it can be copied into the helpers and the iterator
  // that `format_to` returns can be dropped without losing the position.
  Out out(line);
  snapshot_tag(out, tag);
  fmt::format_to(out, "packets_received={} packets_sent={}", interval.packets_received,
                 interval.packets_sent);
  nonzero(out, "pending", pending);
  nonzero(out, "invalid_key", interval.invalid_key);
  nonzero(out, "decode_error", interval.decode_error);
  nonzero(out, "recv_error", interval.recv_error);
  nonzero(out, "send_error", interval.send_error);
  return line;
}

std::string pretty_server_final_line(const ServerValues& totals, std::uint64_t pending,
                                     const std::optional<std::string>& tag) {
  std::string line;
  line.reserve(kLineReserve);
  Out out(line);
  final_head(out, tag);
  // Zeros are written as well, so every final line has the same fields in the same order, unlike
  // the snapshot line.
  fmt::format_to(out,
                 " packets_received={} packets_sent={} pending={} invalid_key={} decode_error={}"
                 " recv_error={} send_error={}",
                 totals.packets_received, totals.packets_sent, pending, totals.invalid_key,
                 totals.decode_error, totals.recv_error, totals.send_error);
  return line;
}

std::string pretty_client_snapshot_line(const ClientValues& interval, std::uint64_t inflight,
                                        const std::optional<std::string>& tag, ClientDetail detail) {
  const ClientValues& v = interval;
  std::string line;
  line.reserve(kLineReserve);
  Out out(line);
  snapshot_tag(out, tag);
  // No separator here: the line is either still empty or ends with the space after the tag.
  rtt_fields(out, v, "");
  if (detail == ClientDetail::extended) path_fields(out, v);
  fmt::format_to(out, " sent={} received={} lost={} reordered={} duplicated={}", v.sent, v.received,
                 v.lost, v.reordered, v.duplicated);
  if (detail == ClientDetail::extended) fmt::format_to(out, " remarked={}", v.remarked);
  nonzero(out, "inflight", inflight);
  nonzero(out, "too_low", v.too_low);
  nonzero(out, "too_high", v.too_high);
  nonzero(out, "send_error", v.send_error);
  nonzero(out, "recv_error", v.recv_error);

  const std::pair<std::string_view, std::uint64_t> icmp[] = {
      {"icmp_port_unreachable", v.icmp_port_unreachable},
      {"icmp_host_unreachable", v.icmp_host_unreachable},
      {"icmp_network_unreachable", v.icmp_network_unreachable},
  };
  // Tells whether the parenthesis has been opened, which the first non-zero count does. With
  // counts 0, 2 and 1 the line gets " (icmp_host_unreachable=2 icmp_network_unreachable=1)"; with
  // three zeros it gets nothing, not even the closing one.
  bool opened = false;
  for (const auto& [name, count] : icmp) {
    if (count == 0) continue;
    fmt::format_to(out, "{}{}={}", opened ? " " : " (", name, count);
    opened = true;
  }
  if (opened) line += ')';
  return line;
}

std::string pretty_client_final_line(const ClientValues& totals, std::uint64_t inflight,
                                     const std::optional<std::string>& tag, ClientDetail detail) {
  const ClientValues& v = totals;
  std::string line;
  line.reserve(kClientFinalLineReserve);
  Out out(line);
  final_head(out, tag);
  rtt_fields(out, v, " ");
  if (detail == ClientDetail::extended) path_fields(out, v);
  fmt::format_to(out, " sent={} received={} inflight={} lost={} reordered={} duplicated={}", v.sent, v.received,
                 inflight, v.lost, v.reordered, v.duplicated);
  if (detail == ClientDetail::extended) fmt::format_to(out, " remarked={}", v.remarked);
  fmt::format_to(out,
                 " too_low={} too_high={} send_error={} recv_error={} icmp_port_unreachable={}"
                 " icmp_host_unreachable={} icmp_network_unreachable={}",
                 v.too_low, v.too_high, v.send_error, v.recv_error, v.icmp_port_unreachable,
                 v.icmp_host_unreachable, v.icmp_network_unreachable);
  return line;
}

// The unit is chosen from the whole number of nanoseconds, before any rounding: 999 gives
// "999.00ns", 1,000 gives "1.00µs" and 2,345,678 gives "2.35ms". Seconds are the largest unit, so
// a minute reads "60.00s".
std::string duration_text(std::uint64_t ns) {
  const auto v = static_cast<double>(ns);
  if (ns == 0) return "0";
  if (ns < 1'000) return fmt::format("{:.2f}ns", v);
  if (ns < 1'000'000) return fmt::format("{:.2f}{}s", v / 1e3, kMicro);
  if (ns < 1'000'000'000) return fmt::format("{:.2f}ms", v / 1e6);
  return fmt::format("{:.2f}s", v / 1e9);
}

std::string json_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The system clock's tick differs between platforms; converting to nanoseconds first makes the
  // remainder below a count of nanoseconds everywhere, from 0 to 999,999,999, which fills the nine
  // digits exactly.
  const auto tn = time_point_cast<nanoseconds>(t);
  const auto s = floor<seconds>(tn);
  const Civil c = utc_civil(s);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}+00:00", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, (tn - s).count());
}

std::string local_time_prefix(std::chrono::system_clock::time_point t, bool with_date) {
  using namespace std::chrono;
  const auto s = floor<seconds>(t);
  // Cut off, not rounded: 999.9 ms stays 999, so the field never needs a fourth digit or a carry
  // into the seconds.
  const auto ms = duration_cast<milliseconds>(t - s).count();
  const Civil c = local_civil(s);
  if (with_date) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second, ms);
  }
  return fmt::format("{:02}:{:02}:{:02}.{:03}", c.hour, c.minute, c.second, ms);
}

namespace {

// The time is read when the line is added, so a gathered line shows that moment and not the later
// one at which its text is written out.
void append_pretty(std::string& text, std::string_view line, bool final_report) {
  text += local_time_prefix(std::chrono::system_clock::now(), final_report);
  text += ' ';
  text += line;
  text += '\n';
}

void append_json(std::string& text, std::string_view json) {
  text += json;
  text += '\n';
}

// The size at which gathered lines are handed over. It is checked after a whole line has been
// added, so a text may exceed it by part of a line but never splits one.
constexpr std::size_t kStatsTextBytes = 64 * 1024;

}  // namespace

void write_stats_pretty(std::string_view line, bool final_report) {
  std::string text;
  // Room for the longer prefix (23 characters with the date), the space, the line and the newline,
  // so that the text is normally allocated once.
  text.reserve(24 + 1 + line.size() + 1);
  append_pretty(text, line, final_report);
  write_stdout(text);
}

void write_stats_json(std::string_view json) {
  std::string text;
  text.reserve(json.size() + 1);
  append_json(text, json);
  write_stdout(text);
}

void StatsLines::pretty(std::string_view line, bool final_report) {
  append_pretty(text_, line, final_report);
  added();
}

void StatsLines::json(std::string_view json) {
  append_json(text_, json);
  added();
}

// Must follow every append, since it keeps the line count in step with the text that `flush` hands
// over.
void StatsLines::added() {
  ++lines_;
  if (text_.size() >= kStatsTextBytes) flush();
}

void StatsLines::flush() {
  // With nothing gathered there is nothing to write, so the destructor's flush after an explicit
  // one does no harm. Text and count are reset together, and the object can go on gathering.
  if (lines_ == 0) return;
  write_stdout_lines(text_, lines_);
  text_.clear();
  lines_ = 0;
}

}  // namespace skerrow
