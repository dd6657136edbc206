// A limit on one kind of log line from one source, for lines that a peer can cause at packet rate
// (a failed receive, a failed send): the first kLimiterBurst lines pass as they are, then at most
// kLimiterPerSecond a second. All kinds together share one budget besides, kLimiterOverallPerSecond
// lines in each second, so that many flooded sources (hundreds of server ports) stay a few lines a
// second as well. What is held back, by either limit, is counted per kind, and about once a second
// the output writer logs one summary per kind, at the kind's level and target:
//   ERROR skerrow::server: similar lines suppressed kind="recv_from error on 127.0.0.1:9000" suppressed=31234
// The kLimiterSummaryLines kinds with the most held-back lines get a summary each, the others one
// together:
//   ERROR skerrow::server: similar lines suppressed kind="more kinds" kinds=490 suppressed=2450
// The counters that the lines stand beside are not affected: only the text is limited.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace skerrow {

inline constexpr std::uint64_t kLimiterBurst = 10;
inline constexpr std::uint64_t kLimiterPerSecond = 5;
inline constexpr std::uint64_t kLimiterOverallPerSecond = 50;
inline constexpr std::size_t kLimiterSummaryLines = 10;

// The budget that every limiter shares: at most `per_second` lines in each whole second of the
// steady clock. Thread-safe and lock-free (one atomic word); a caller whose time is a little older
// than the latest caller's is counted in the latest second.
class LogBudget {
 public:
  explicit LogBudget(std::uint64_t per_second) : per_second_(per_second) {}
  bool take(std::chrono::steady_clock::time_point now);

 private:
  const std::uint64_t per_second_;
  std::atomic<std::uint64_t> state_{0};  // the second << kCountBits | the lines taken in it
};

// The process's budget, kLimiterOverallPerSecond.
LogBudget& overall_log_budget();

// The part that the summary reporter reads from another thread.
struct SuppressedLines {
  Level level;
  std::string_view target;
  std::string kind;
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> retired{false};
};

// Owned and used by one task (admit is not thread-safe); registered for the summaries while it lives.
class LogLimiter {
 public:
  // `kind` names the line in the summary, e.g. "recv_from error on 127.0.0.1:9000". Tests give
  // a budget of their own.
  LogLimiter(Level level, std::string_view target, std::string kind, LogBudget& budget = overall_log_budget());
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Whether the next line of this kind is written; a line that is not is counted for the summary.
  // A line that the overall budget holds back leaves this kind's own allowance untouched.
  bool admit(std::chrono::steady_clock::time_point now);
  bool admit() { return admit(std::chrono::steady_clock::now()); }

  // Lines held back and not yet taken by a summary.
  std::uint64_t suppressed() const { return lines_->count.load(std::memory_order_relaxed); }

 private:
  bool hold();

  std::shared_ptr<SuppressedLines> lines_;
  LogBudget& budget_;
  std::uint64_t passed_ = 0;  // up to kLimiterBurst
  std::chrono::steady_clock::time_point window_start_{};
  std::uint64_t passed_in_window_ = 0;
  bool window_open_ = false;
};

// Takes every limiter's count of held-back lines (resetting it) and visits each non-zero count; a
// limiter that is gone is visited one last time and then forgotten.
using SuppressedVisitor = std::function<void(const SuppressedLines& lines, std::uint64_t count)>;
void take_suppressed_lines(const SuppressedVisitor& visit);

// One summary line: a kind of its own (kinds 1), or the "more kinds" line that sums `kinds` kinds,
// at the most severe of their levels and at their target (kTargetMain when they differ).
struct SuppressedSummary {
  Level level;
  std::string_view target;
  std::string kind;
  std::uint64_t kinds;
  std::uint64_t suppressed;
  bool operator==(const SuppressedSummary&) const = default;
};
// The summaries for one round, from one entry per kind (in the order taken), at most
// kLimiterSummaryLines + 1: when there are more, the kLimiterSummaryLines kinds with the most
// held-back lines on their own, in the order taken, and one line for the rest.
std::vector<SuppressedSummary> fold_suppressed(std::vector<SuppressedSummary> kinds);

// Takes every limiter's count of held-back lines and logs the round's summaries (the output
// writer calls it once a second; a limiter that is gone is reported one last time).
void report_suppressed_log_lines();

}  // namespace skerrow
