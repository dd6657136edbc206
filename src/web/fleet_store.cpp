#include "web/fleet_store.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace skerrow {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kMinuteMs = 60'000;
// Targets copied under one hold of the lock while an answer is made.
constexpr std::size_t kCopyChunk = 32;

std::uint32_t clamp32(std::uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v); }
std::uint16_t clamp16(std::uint64_t v) { return v > UINT16_MAX ? UINT16_MAX : static_cast<std::uint16_t>(v); }
std::uint32_t add32(std::uint32_t a, std::uint64_t b) { return clamp32(std::uint64_t{a} + b); }

// A round trip in 16 bits, as the charts draw it: below 2,048 ns exact, above with 12 significant
// bits (within 0.025%), up to 73 minutes. The top five bits hold e, the rest m: e = 0 is m itself,
// else (2048 + m) << (e - 1). Written by hand: it halves an interval's slot, and 10,000 targets keep
// 120 of them each.
std::uint16_t pack_ns(std::uint64_t ns) {
  if (ns < 2048) return static_cast<std::uint16_t>(ns);
  unsigned e = static_cast<unsigned>(std::bit_width(ns)) - 11;
  std::uint64_t m = e >= 2 ? (ns + (std::uint64_t{1} << (e - 2))) >> (e - 1) : ns;  // rounded to nearest
  if (m == 4096) {
    m = 2048;
    ++e;
  }
  if (e > 31) return UINT16_MAX;
  return static_cast<std::uint16_t>(e << 11 | (m - 2048));
}
std::uint64_t unpack_ns(std::uint16_t code) {
  const unsigned e = code >> 11;
  const std::uint64_t m = code & 2047u;
  return e == 0 ? m : (2048 + m) << (e - 1);
}

// An interval as the charts draw it: to the second, duplicates, reorders and re-marks up to 65,535
// an interval, round trips, jitter and IPDV packed.
struct IntervalSlot {
  std::uint32_t unix_s = 0;
  std::uint32_t sent = 0, lost = 0;
  std::uint16_t duplicated = 0, reordered = 0;
  std::uint16_t p50 = 0, p90 = 0, p99 = 0, max = 0;
  std::uint16_t jitter = 0, ipdv_p50 = 0, ipdv_p99 = 0, remarked = 0;
};
static_assert(sizeof(IntervalSlot) == 32);

// A minute of intervals: its counts summed, its p50 the mean of the intervals' p50s weighted by
// their echoes (as the report merges the points of a long recording), its p99 the highest of their
// p99s (an upper bound of the minute's own p99: no interval has more than 1% of its round trips
// above it). `held`: the slot holds intervals of its minute.
struct MinuteSlot {
  std::uint32_t sent : 31 = 0;
  std::uint32_t held : 1 = 0;
  std::uint32_t received = 0, lost = 0;
  float p50 = 0, p99 = 0;
};
static_assert(sizeof(MinuteSlot) == 20);
constexpr std::uint32_t kMostMinuteSent = (std::uint32_t{1} << 31) - 1;

// One target's minutes of the hour up to its latest: minute m in slot m % kFleetMinutes. A slot
// does not say its minute: the slots of the minutes that a later interval skipped (a long
// --interval) are emptied as the hour moves past them, so that a slot within the hour holds its
// own minute or nothing.
struct Hour {
  std::array<MinuteSlot, kFleetMinutes> slots{};
  std::uint32_t last = 0;  // the latest minute recorded; 0 for none

  // Minute m's slot, or nothing when it holds no intervals of m (m outside the hour up to `last`).
  const MinuteSlot* at(std::uint32_t m) const {
    if (m == 0 || m > last || last - m >= kFleetMinutes) return nullptr;
    const MinuteSlot& s = slots[m % kFleetMinutes];
    return s.held ? &s : nullptr;
  }
  // The slot an interval of minute m (> 0) adds to, or nothing when m is older than the hour.
  MinuteSlot* take(std::uint32_t m) {
    if (m > last) {
      const std::uint32_t skipped = std::min<std::uint32_t>(m - last, kFleetMinutes);
      for (std::uint32_t i = 0; i < skipped; ++i) slots[(m - i) % kFleetMinutes] = MinuteSlot{};
      last = m;
    } else if (last - m >= kFleetMinutes) {
      return nullptr;
    }
    MinuteSlot& s = slots[m % kFleetMinutes];
    s.held = 1;
    return &s;
  }
};

struct Target {
  std::string host;
  std::string address;
  TargetState state = TargetState::not_resolved;
  // "name":...,"host":...,"address":...,"state":... made when they change, not at every read.
  std::string ident;
  bool has_last = false;
  FleetPoint last;
  // A ring of the store's interval capacity, taken at the target's first interval and fitted again
  // at the next one when the fleet's size changes that capacity.
  std::vector<IntervalSlot> intervals;
  std::size_t interval_count = 0;  // up to intervals.size()
  std::size_t interval_next = 0;   // the slot the next interval takes
  Hour hour;

  template <typename F>
  void each_interval(F&& f) const {  // oldest first
    const std::size_t size = intervals.size();
    const std::size_t first = (interval_next + size - interval_count) % std::max<std::size_t>(size, 1);
    for (std::size_t i = 0; i < interval_count; ++i) f(intervals[(first + i) % size]);
  }

  // The newest intervals that fit `capacity`, oldest first from slot 0.
  void fit_intervals(std::size_t capacity) {
    std::vector<IntervalSlot> kept;
    kept.reserve(capacity);
    const std::size_t skip = interval_count > capacity ? interval_count - capacity : 0;
    std::size_t i = 0;
    each_interval([&](const IntervalSlot& s) {
      if (i++ >= skip) kept.push_back(s);
    });
    interval_count = kept.size();
    interval_next = interval_count % capacity;
    kept.resize(capacity);
    intervals = std::move(kept);
  }
};

std::string ident_json(std::string_view name, const Target& t) {
  // Escaped to ASCII (\u escapes), a byte that is not UTF-8 replaced: the answer is always JSON.
  auto text = [](std::string_view s) { return Json(std::string(s)).dump(-1, ' ', true, Json::error_handler_t::replace); };
  return fmt::format("\"name\":{},\"host\":{},\"address\":{},\"state\":\"{}\"", text(name), text(t.host), text(t.address),
                     target_state_text(t.state));
}

// Loss in percent of the packets decided in a span: lost / (received + lost), so that an interval
// in which packets sent earlier were given up stays within 100%.
std::optional<double> loss_percent(std::uint64_t received, std::uint64_t lost) {
  if (received + lost == 0) return std::nullopt;
  return 100.0 * static_cast<double>(lost) / static_cast<double>(received + lost);
}

void append_loss(std::string& out, std::optional<double> loss, bool short_form) {
  if (!loss) {
    out += "null";
  } else if (*loss == 0) {
    out += '0';  // most minutes of most targets: no float formatting
  } else if (short_form) {
    fmt::format_to(std::back_inserter(out), "{:.4g}", *loss);
  } else {
    fmt::format_to(std::back_inserter(out), "{:.6g}", *loss);
  }
}

void append_rtt(std::string& out, std::uint64_t ns) {
  if (ns == 0) {
    out += "null";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", ns);
  }
}

std::uint64_t ns_of(float v) { return v > 0 ? static_cast<std::uint64_t>(std::llround(static_cast<double>(v))) : 0; }

// What an answer needs of a target, copied under the lock and formatted outside it.
struct TargetCopy {
  std::string ident;
  bool has_last = false;
  FleetPoint last;
  Hour hour;
};

void append_fleet_entry(std::string& out, const TargetCopy& t, std::uint32_t now_minute) {
  out += '{';
  out += t.ident;
  out += ",\"last\":";
  if (t.has_last) {
    const FleetPoint& p = t.last;
    fmt::format_to(std::back_inserter(out), "{{\"t\":{},\"sent\":{},\"received\":{},\"lost\":{},\"loss\":", p.unix_ms,
                   p.sent, p.received, p.lost);
    append_loss(out, loss_percent(p.received, p.lost), false);
    out += ",\"p50_ns\":";
    append_rtt(out, p.p50);
    out += ",\"p99_ns\":";
    append_rtt(out, p.p99);
    out += ",\"jitter_ns\":";
    append_rtt(out, p.jitter);
    fmt::format_to(std::back_inserter(out), ",\"remarked\":{}}}", p.remarked);
  } else {
    out += "null";
  }
  // The minutes of the hour up to now, oldest first.
  const std::uint32_t from = now_minute >= kFleetMinutes ? now_minute - (kFleetMinutes - 1) : 1;
  const std::uint32_t to = std::min(t.hour.last, now_minute);
  std::array<const MinuteSlot*, kFleetMinutes> in_hour{};
  std::uint32_t first_minute = 0;
  std::array<float, kFleetMinutes> p50s{};
  std::size_t count = 0, with_p50 = 0;
  std::uint64_t sent = 0, received = 0, lost = 0;
  float p99 = 0;
  for (std::uint32_t m = from; m <= to && to != 0; ++m) {
    const MinuteSlot* s = t.hour.at(m);
    if (!s) continue;
    if (count == 0) first_minute = m;
    in_hour[count++] = s;
    sent += s->sent;
    received += s->received;
    lost += s->lost;
    if (s->p50 > 0) p50s[with_p50++] = s->p50;
    p99 = std::max(p99, s->p99);
  }
  float p50 = 0;
  if (with_p50 > 0) {
    auto mid = p50s.begin() + static_cast<std::ptrdiff_t>(with_p50 / 2);
    std::nth_element(p50s.begin(), mid, p50s.begin() + static_cast<std::ptrdiff_t>(with_p50));
    p50 = *mid;
  }
  fmt::format_to(std::back_inserter(out), ",\"hour\":{{\"minutes\":{},\"sent\":{},\"received\":{},\"lost\":{},\"loss\":",
                 count, sent, received, lost);
  append_loss(out, loss_percent(received, lost), false);
  out += ",\"p50_ns\":";
  append_rtt(out, ns_of(p50));
  out += ",\"p99_ns\":";
  append_rtt(out, ns_of(p99));
  out += "},\"trend\":[";
  if (count > 0) {
    for (std::uint32_t m = first_minute; m <= to; ++m) {
      if (m != first_minute) out += ',';
      const MinuteSlot* s = t.hour.at(m);
      append_loss(out, s ? loss_percent(s->received, s->lost) : std::nullopt, true);
    }
  }
  out += "]}";
}

}  // namespace

std::string_view target_state_text(TargetState state) {
  switch (state) {
    case TargetState::not_resolved:
      return "not resolved";
    case TargetState::unreachable:
      return "unreachable";
    case TargetState::draining:
      return "draining";
    case TargetState::measuring:
      return "measuring";
  }
  return "measuring";
}

struct FleetStore::Impl {
  FleetInfo info;
  mutable std::mutex mutex;
  std::map<std::string, Target, std::less<>> targets;
  std::uint64_t now_ms = 0;  // the latest interval recorded
  std::size_t interval_capacity = kFleetIntervals;  // of the fleet's size now

  void record_into(Target& t, const FleetPoint& point);  // the lock held
};

std::size_t fleet_interval_capacity(std::size_t targets) {
  const std::size_t fit = kFleetIntervalBudget / (std::max<std::size_t>(targets, 1) * sizeof(IntervalSlot));
  return std::clamp(fit, kFleetFewestIntervals, kFleetIntervals);
}

FleetStore::FleetStore(FleetInfo info) : impl_(new Impl{std::move(info), {}, {}, 0}) {}

FleetStore::~FleetStore() { delete impl_; }

void FleetStore::add_target(std::string_view name, std::string_view host) {
  // Made before the lock is taken: a target's history begins again in a fresh record.
  Target t;
  t.host = host;
  t.ident = ident_json(name, t);
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->targets.find(name);
  if (it == impl_->targets.end()) {
    impl_->targets.emplace(std::string(name), std::move(t));
  } else {
    it->second = std::move(t);
  }
  impl_->interval_capacity = fleet_interval_capacity(impl_->targets.size());
}

void FleetStore::remove_target(std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->targets.find(name); it != impl_->targets.end()) impl_->targets.erase(it);
  impl_->interval_capacity = fleet_interval_capacity(impl_->targets.size());
}

void FleetStore::set_state(std::string_view name, TargetState state, std::string_view address) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->targets.find(name);
  if (it == impl_->targets.end()) return;
  Target& t = it->second;
  if (t.state == state && t.address == address) return;
  t.state = state;
  t.address = address;
  t.ident = ident_json(name, t);
}

void FleetStore::record(std::string_view name, const FleetPoint& point) {
  const FleetRecord one{name, point};
  record(std::span(&one, 1));
}

void FleetStore::record(std::span<const FleetRecord> records) {
  std::lock_guard lock(impl_->mutex);
  auto& targets = impl_->targets;
  auto it = targets.end();
  for (const FleetRecord& r : records) {
    // In name order the next record is the next target: no look-up.
    if (it == targets.end() || it->first != r.name) it = targets.find(r.name);
    if (it == targets.end()) continue;
    impl_->record_into(it->second, r.point);
    ++it;
  }
}

void FleetStore::Impl::record_into(Target& t, const FleetPoint& point) {
  now_ms = std::max(now_ms, point.unix_ms);
  t.has_last = true;
  t.last = point;

  if (t.intervals.size() != interval_capacity) t.fit_intervals(interval_capacity);
  IntervalSlot& s = t.intervals[t.interval_next];
  s.unix_s = clamp32(point.unix_ms / 1000);
  s.sent = clamp32(point.sent);
  s.lost = clamp32(point.lost);
  s.duplicated = clamp16(point.duplicated);
  s.reordered = clamp16(point.reordered);
  s.p50 = pack_ns(point.p50);
  s.p90 = pack_ns(point.p90);
  s.p99 = pack_ns(point.p99);
  s.max = pack_ns(point.rtt_max);
  s.jitter = pack_ns(point.jitter);
  s.ipdv_p50 = pack_ns(point.ipdv_p50);
  s.ipdv_p99 = pack_ns(point.ipdv_p99);
  s.remarked = clamp16(point.remarked);
  t.interval_next = (t.interval_next + 1) % t.intervals.size();
  t.interval_count = std::min(t.interval_count + 1, t.intervals.size());

  const std::uint32_t minute = s.unix_s / 60;
  if (minute == 0) return;  // before 1970-01-01T00:01Z: no minute of its own
  MinuteSlot* m = t.hour.take(minute);
  if (!m) return;  // older than the target's hour
  if (point.p50 > 0) {
    const double before = m->received, added = static_cast<double>(std::max<std::uint64_t>(point.received, 1));
    m->p50 = static_cast<float>((m->p50 * before + static_cast<double>(point.p50) * added) / (before + added));
  }
  m->p99 = std::max(m->p99, static_cast<float>(point.p99));
  m->sent = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{m->sent} + point.sent, kMostMinuteSent));
  m->received = add32(m->received, point.received);
  m->lost = add32(m->lost, point.lost);
}

std::string FleetStore::fleet_json() const {
  std::vector<TargetCopy> chunk(kCopyChunk);
  std::string out;
  std::uint32_t now_minute = 0;
  std::string last_name;
  bool first = true;
  for (bool more = true; more;) {
    std::size_t n = 0;
    {
      std::lock_guard lock(impl_->mutex);
      auto it = impl_->targets.begin();
      if (first) {
        now_minute = static_cast<std::uint32_t>(impl_->now_ms / kMinuteMs);
        out.reserve(256 + impl_->targets.size() * 760);
        out += "{\"run\":{\"role\":\"client\"";
        if (impl_->info.tag) {
          fmt::format_to(std::back_inserter(out), ",\"tag\":{}",
                         Json(*impl_->info.tag).dump(-1, ' ', true, Json::error_handler_t::replace));
        }
        fmt::format_to(std::back_inserter(out), ",\"interval_s\":{},\"targets\":{},\"now_ms\":{}}},\"targets\":[",
                       impl_->info.interval_s, impl_->targets.size(), impl_->now_ms);
      } else {
        it = impl_->targets.upper_bound(last_name);
      }
      for (; it != impl_->targets.end() && n < kCopyChunk; ++it, ++n) {
        const Target& t = it->second;
        TargetCopy& c = chunk[n];
        c.ident = t.ident;  // into the capacity of the chunk before: no allocation after the first
        c.has_last = t.has_last;
        c.last = t.last;
        c.hour = t.hour;
        if (n + 1 == kCopyChunk) last_name = it->first;
      }
      more = it != impl_->targets.end();
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!first || i > 0) out += ',';
      append_fleet_entry(out, chunk[i], now_minute);
    }
    first = false;
  }
  out += "]}";
  return out;
}

std::optional<std::string> FleetStore::target_json(std::string_view name) const {
  // A copy of the one target (about 5 KB) under the lock; the text is made outside it.
  std::optional<Target> copy;
  std::uint64_t now_ms = 0;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->targets.find(name);
    if (it == impl_->targets.end()) return std::nullopt;
    copy.emplace(it->second);
    now_ms = impl_->now_ms;
  }
  const Target& t = *copy;
  std::string out;
  out.reserve(256 + t.interval_count * 112 + kFleetMinutes * 48);
  fmt::format_to(std::back_inserter(out), "{{{},\"interval_s\":{},\"intervals\":{{\"keys\":[\"t\",\"sent\",\"lost\","
                 "\"duplicated\",\"reordered\",\"p50_ns\",\"p90_ns\",\"p99_ns\",\"max_ns\",\"jitter_ns\",\"ipdv_p50_ns\","
                 "\"ipdv_p99_ns\",\"remarked\"],\"rows\":[",
                 t.ident, impl_->info.interval_s);
  bool comma = false;
  t.each_interval([&](const IntervalSlot& s) {
    fmt::format_to(std::back_inserter(out), "{}[{},{},{},{},{},{},{},{},{},{},{},{},{}]", comma ? "," : "",
                   std::uint64_t{s.unix_s} * 1000, s.sent, s.lost, s.duplicated, s.reordered, unpack_ns(s.p50),
                   unpack_ns(s.p90), unpack_ns(s.p99), unpack_ns(s.max), unpack_ns(s.jitter), unpack_ns(s.ipdv_p50),
                   unpack_ns(s.ipdv_p99), s.remarked);
    comma = true;
  });
  out += "]},\"minutes\":{\"keys\":[\"t\",\"sent\",\"received\",\"lost\",\"p50_ns\",\"p99_ns\"],\"rows\":[";
  const auto now_minute = static_cast<std::uint32_t>(now_ms / kMinuteMs);
  const std::uint32_t from = now_minute >= kFleetMinutes ? now_minute - (kFleetMinutes - 1) : 1;
  comma = false;
  for (std::uint32_t m = from; m <= now_minute && now_minute != 0; ++m) {
    const MinuteSlot* s = t.hour.at(m);
    if (!s) continue;
    fmt::format_to(std::back_inserter(out), "{}[{},{},{},{},{},{}]", comma ? "," : "", std::uint64_t{m} * kMinuteMs,
                   std::uint32_t{s->sent}, s->received, s->lost, ns_of(s->p50), ns_of(s->p99));
    comma = true;
  }
  out += "]}}";
  return out;
}

std::size_t FleetStore::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets.size();
}

std::size_t FleetStore::memory_bytes() const {
  // A map node: its links and colour (32 bytes on the usual library), the key and the value.
  constexpr std::size_t kNode = 32 + sizeof(std::string) + sizeof(Target);
  auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  std::lock_guard lock(impl_->mutex);
  std::size_t bytes = sizeof(Impl);
  for (const auto& [name, t] : impl_->targets) {
    bytes += kNode + heap(name) + heap(t.host) + heap(t.address) + heap(t.ident) +
             t.intervals.capacity() * sizeof(IntervalSlot);
  }
  return bytes;
}

}  // namespace skerrow
