// A limit on one kind of log line from one source, for lines that a peer can cause at packet rate
// (a failed receive, a failed send): the first kLimiterBurst lines pass as they are, then at most
// kLimiterPerSecond a second. What is held back is counted, and about once a second the output
// writer logs one summary per kind, at the kind's level and target:
//   ERROR skerrow::server: similar lines suppressed kind="recv_from error on 127.0.0.1:9000" suppressed=31234
// The counters that the lines stand beside are not affected: only the text is limited.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logging/logging.hpp"

namespace skerrow {

inline constexpr std::uint64_t kLimiterBurst = 10;
inline constexpr std::uint64_t kLimiterPerSecond = 5;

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
  // `kind` names the line in the summary, e.g. "recv_from error on 127.0.0.1:9000".
  LogLimiter(Level level, std::string_view target, std::string kind);
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Whether the next line of this kind is written; a line that is not is counted for the summary.
  bool admit(std::chrono::steady_clock::time_point now);
  bool admit() { return admit(std::chrono::steady_clock::now()); }

  // Lines held back and not yet taken by a summary.
  std::uint64_t suppressed() const { return lines_->count.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<SuppressedLines> lines_;
  std::uint64_t passed_ = 0;  // up to kLimiterBurst
  std::chrono::steady_clock::time_point window_start_{};
  std::uint64_t passed_in_window_ = 0;
  bool window_open_ = false;
};

// Takes every limiter's count of held-back lines (resetting it) and visits each non-zero count; a
// limiter that is gone is visited one last time and then forgotten.
using SuppressedVisitor = std::function<void(const SuppressedLines& lines, std::uint64_t count)>;
void take_suppressed_lines(const SuppressedVisitor& visit);

// Takes every limiter's count of held-back lines and logs one summary for each non-zero count
// (the output writer calls it once a second; a limiter that is gone is reported one last time).
void report_suppressed_log_lines();

}  // namespace skerrow
