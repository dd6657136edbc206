#include "web/snapshot_store.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

namespace skerrow {
namespace {

std::string run_info_json(const RunInfo& info) {
  nlohmann::json o = nlohmann::json::object();
  o["role"] = info.role;
  if (info.tag) o["tag"] = *info.tag;
  if (info.target) o["target"] = *info.target;
  o["base_port"] = info.base_port;
  o["sessions"] = info.sessions;
  if (info.rate) o["rate"] = info.rate;
  o["interval_s"] = info.interval_s;
  o["capacity"] = snapshot_capacity(info.interval_s);
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A text's share of the heap: its characters (with the terminator) beyond the string's own bytes.
std::size_t text_cost(const std::string& text) { return sizeof(std::string) + text.capacity() + 1; }

}  // namespace

std::size_t snapshot_capacity(std::uint64_t interval_s) {
  constexpr std::uint64_t kHour = 3600;
  const std::uint64_t s = std::max<std::uint64_t>(interval_s, 1);
  return static_cast<std::size_t>(std::max<std::uint64_t>((kHour + s - 1) / s, 1));
}

SnapshotStore::SnapshotStore(RunInfo info, std::size_t max_count, std::size_t max_bytes)
    : info_(std::move(info)),
      info_json_(run_info_json(info_)),
      max_count_(max_count ? max_count : snapshot_capacity(info_.interval_s)),
      max_bytes_(max_bytes) {}

void SnapshotStore::push(std::string_view json) {
  std::string text(json);
  text.shrink_to_fit();
  const std::size_t cost = text_cost(text);
  std::lock_guard lock(mutex_);
  ++last_;
  while (!texts_.empty() && (texts_.size() >= max_count_ || bytes_ + cost > max_bytes_)) {
    bytes_ -= text_cost(texts_.front());
    texts_.pop_front();
  }
  if (cost > max_bytes_) return;  // never kept, still numbered
  bytes_ += cost;
  texts_.push_back(std::move(text));
}

std::string SnapshotStore::api_json(std::uint64_t after, std::string_view sessions_json,
                                    std::size_t page_bytes) const {
  const std::string_view sessions = sessions_json.empty() ? std::string_view("[]") : sessions_json;
  std::string out;
  std::lock_guard lock(mutex_);
  const std::uint64_t first = texts_.empty() ? 0 : last_ - texts_.size() + 1;
  // The texts above `after`: from the oldest kept when the reader is behind the window, none when
  // it is at or beyond the newest (a reader from an earlier run sees `last` below its own and
  // starts over); then as many as the page holds.
  const std::size_t begin = after < first ? 0 : std::min<std::uint64_t>(after - first + 1, texts_.size());
  std::size_t end = begin;
  std::size_t size = 0;
  for (; end < texts_.size() && (end == begin || size + texts_[end].size() + 1 <= page_bytes); ++end) {
    size += texts_[end].size() + 1;
  }
  out.reserve(size + info_json_.size() + sessions.size() + 128);
  const std::uint64_t through = end > begin ? first + end - 1 : last_;
  out += "{\"first\":";
  out += std::to_string(first);
  out += ",\"last\":";
  out += std::to_string(last_);
  out += ",\"through\":";
  out += std::to_string(through);
  out += ",\"run\":";
  out += info_json_;
  out += ",\"sessions\":";
  out += sessions;
  out += ",\"snapshots\":[";
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) out += ',';
    out += texts_[i];
  }
  out += "]}";
  return out;
}

std::size_t SnapshotStore::memory_bytes() const {
  std::lock_guard lock(mutex_);
  // The deque's blocks hold the string objects (counted in text_cost), plus its map of blocks.
  return bytes_ + (texts_.size() / 16 + 1) * sizeof(void*) + info_json_.capacity();
}

std::optional<std::uint64_t> after_parameter(std::string_view query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!part.starts_with("after=")) continue;
    const std::string_view digits = part.substr(6);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  }
  return 0;
}

}  // namespace skerrow
