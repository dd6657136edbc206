#include "logging/log_limiter.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace skerrow {

namespace {

constexpr auto kWindow = std::chrono::seconds(1);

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

LogLimiter::LogLimiter(Level level, std::string_view target, std::string kind)
    : lines_(std::make_shared<SuppressedLines>()) {
  lines_->level = level;
  lines_->target = target;
  lines_->kind = std::move(kind);
  Registry& r = registry();
  std::lock_guard guard(r.mutex);
  r.entries.push_back(lines_);
}

LogLimiter::~LogLimiter() { lines_->retired.store(true, std::memory_order_release); }

bool LogLimiter::admit(std::chrono::steady_clock::time_point now) {
  if (passed_ < kLimiterBurst) {
    ++passed_;
    return true;
  }
  if (!window_open_ || now - window_start_ >= kWindow) {
    window_open_ = true;
    window_start_ = now;
    passed_in_window_ = 0;
  }
  if (passed_in_window_ < kLimiterPerSecond) {
    ++passed_in_window_;
    return true;
  }
  lines_->count.fetch_add(1, std::memory_order_relaxed);
  return false;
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

void report_suppressed_log_lines() {
  take_suppressed_lines([](const SuppressedLines& lines, std::uint64_t n) {
    log_event(lines.level, lines.target, "similar lines suppressed", {{"kind", lines.kind}, {"suppressed", n}});
  });
}

}  // namespace skerrow
