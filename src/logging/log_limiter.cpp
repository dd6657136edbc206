#include "logging/log_limiter.hpp"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <utility>
#include <vector>

namespace skerrow {

namespace {

constexpr auto kWindow = std::chrono::seconds(1);
constexpr int kCountBits = 20;
constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;

// Every live limiter, and retired ones until their last count is reported. The lock is taken when
// a session starts or ends and once a second by the reporter, never per line.
struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<SuppressedLines>> entries;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: threads may still report during exit
  return *r;
}

}  // namespace

bool LogBudget::take(std::chrono::steady_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::uint64_t second = static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0)) & (~std::uint64_t{0} >> kCountBits);
  const std::uint64_t limit = std::min(per_second_, kCountMask);
  std::uint64_t state = state_.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next;
    if (second > (state >> kCountBits)) {
      if (limit == 0) return false;
      next = (second << kCountBits) | 1;  // a new second
    } else if ((state & kCountMask) < limit) {
      next = state + 1;
    } else {
      return false;
    }
    if (state_.compare_exchange_weak(state, next, std::memory_order_relaxed)) return true;
  }
}

LogBudget& overall_log_budget() {
  static auto* budget = new LogBudget(kLimiterOverallPerSecond);  // never destroyed, as the registry
  return *budget;
}

LogLimiter::LogLimiter(Level level, std::string_view target, std::string kind, LogBudget& budget)
    : lines_(std::make_shared<SuppressedLines>()), budget_(budget) {
  lines_->level = level;
  lines_->target = target;
  lines_->kind = std::move(kind);
  Registry& r = registry();
  std::lock_guard guard(r.mutex);
  r.entries.push_back(lines_);
}

LogLimiter::~LogLimiter() { lines_->retired.store(true, std::memory_order_release); }

bool LogLimiter::hold() {
  lines_->count.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool LogLimiter::admit(std::chrono::steady_clock::time_point now) {
  const bool first_lines = passed_ < kLimiterBurst;
  if (!first_lines) {
    if (!window_open_ || now - window_start_ >= kWindow) {
      window_open_ = true;
      window_start_ = now;
      passed_in_window_ = 0;
    }
    if (passed_in_window_ >= kLimiterPerSecond) return hold();
  }
  if (!budget_.take(now)) return hold();
  ++(first_lines ? passed_ : passed_in_window_);
  return true;
}

void take_suppressed_lines(const SuppressedVisitor& visit) {
  std::vector<std::pair<std::shared_ptr<SuppressedLines>, std::uint64_t>> taken;
  {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    std::erase_if(r.entries, [&](const std::shared_ptr<SuppressedLines>& e) {
      // Retired first, counted second: a limiter that retired in between is counted in full here.
      const bool retired = e->retired.load(std::memory_order_acquire);
      if (const std::uint64_t n = e->count.exchange(0, std::memory_order_relaxed); n != 0) taken.emplace_back(e, n);
      return retired;
    });
  }
  // Visited outside the lock: a log call may queue the line for this very thread.
  for (const auto& [lines, n] : taken) visit(*lines, n);
}

std::vector<SuppressedSummary> fold_suppressed(std::vector<SuppressedSummary> kinds) {
  if (kinds.size() <= kLimiterSummaryLines + 1) return kinds;  // a "more kinds" line would stand for one
  // The kinds with the most held-back lines keep their own line (ties: the one taken first).
  std::vector<std::size_t> order(kinds.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return kinds[a].suppressed > kinds[b].suppressed; });
  std::vector<bool> own(kinds.size(), false);
  for (std::size_t i = 0; i < kLimiterSummaryLines; ++i) own[order[i]] = true;

  std::vector<SuppressedSummary> lines;
  SuppressedSummary rest{Level::trace, kinds[order[kLimiterSummaryLines]].target, "more kinds", 0, 0};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const SuppressedSummary& k = kinds[i];
    if (own[i]) {
      lines.push_back(k);
      continue;
    }
    rest.level = std::max(rest.level, k.level);
    if (rest.target != k.target) rest.target = kTargetMain;
    rest.kinds += k.kinds;
    rest.suppressed += k.suppressed;
  }
  lines.push_back(std::move(rest));
  return lines;
}

void report_suppressed_log_lines() {
  std::vector<SuppressedSummary> kinds;
  take_suppressed_lines([&](const SuppressedLines& lines, std::uint64_t n) {
    kinds.push_back({lines.level, lines.target, lines.kind, 1, n});
  });
  for (const SuppressedSummary& s : fold_suppressed(std::move(kinds))) {
    if (s.kinds == 1) {
      log_event(s.level, s.target, "similar lines suppressed", {{"kind", s.kind}, {"suppressed", s.suppressed}});
    } else {
      log_event(s.level, s.target, "similar lines suppressed",
                {{"kind", s.kind}, {"kinds", s.kinds}, {"suppressed", s.suppressed}});
    }
  }
}

}  // namespace skerrow
