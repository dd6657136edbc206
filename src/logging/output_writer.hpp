// The output writer: every line the program prints (statistics, log events, direct messages) is
// handed to a bounded queue and written by one thread of its own (`out-writer`), so that a stalled
// console, pipe or disk never blocks the thread that produced the line. Lines are written whole and
// in the order in which they were queued. While the output is blocked and a class's bound is
// reached, new lines of that class are dropped and counted; once the output moves again one
// "Warning: output blocked: ..." line on standard error says how many were dropped. A line whose
// write fails (a full disk, a reader that went away) is counted too; once a write to that stream
// works again, one "Warning: output failed: ..." line on standard error says how many were lost
// and why.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/console.hpp"
#include "runtime/result.hpp"

namespace skerrow {

// Statistics and diagnostics have bounds of their own: a flood of log events can never push
// statistics out, and statistics never wait behind a full diagnostic budget.
enum class LineClass { statistics, diagnostic };

struct OutputLimits {
  std::size_t statistics_bytes;
  std::size_t diagnostic_bytes;
};
// About 10,000 JSON snapshots (hours at one per second) and about 7,000 log lines.
inline constexpr OutputLimits kOutputLimits{4u << 20, 1u << 20};

class OutputWriter {
 public:
  // Writes one whole text to a stream, or none of it and gives the error; may block as long as
  // the stream does.
  using Sink = std::function<Status(OutputStream, std::string_view)>;

  // `every_second` runs on the writer thread about once a second (never while a line is being
  // written, and not at all while the sink blocks). On the same tick the writer tries again to
  // report lines lost to a failing standard error.
  explicit OutputWriter(Sink sink, OutputLimits limits = kOutputLimits, std::function<void()> every_second = {});
  // Stops the thread once everything queued is written (tests only: the program's writer lives
  // until the process ends).
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Starts the thread `out-writer`; throws std::system_error when the system refuses.
  void start();

  // Queues a text of `lines` whole lines (ending in "\n"); never waits for the output. False when
  // it was dropped (whole, and counted as that many lines).
  bool write(OutputStream stream, LineClass cls, std::string text, std::uint64_t lines = 1);

  // Lines of each class never written since the start: dropped while the output was blocked, or
  // whose write failed.
  struct Lost {
    std::uint64_t statistics = 0;
    std::uint64_t diagnostic = 0;
  };
  Lost lost() const;

  // Waits until every line queued before the call (and the dropped-lines line it may owe) has been
  // written, or until the deadline. True when everything was written.
  bool flush(std::chrono::steady_clock::time_point deadline);

 private:
  struct Line {
    OutputStream stream;
    LineClass cls;
    std::string text;
    std::uint64_t lines = 1;
  };

  // Lines whose write failed and that no "output failed" line has reported yet; only the writer
  // thread touches them.
  struct Failures {
    std::uint64_t diagnostic = 0;
    std::uint64_t statistics = 0;
    bool out = false;  // a write to this stream failed since the last report
    bool err = false;
    std::string reason;  // the latest error
  };

  void run();
  // With the lock held on entry and exit; unlocked while the sink writes.
  struct LineCounts {
    std::uint64_t statistics = 0;
    std::uint64_t diagnostic = 0;
  };
  // Whole lines, of one stream, written (or failed) together.
  void write_unlocked(std::unique_lock<std::mutex>& lock, OutputStream stream, std::string_view text,
                      LineCounts lines);
  // After such a write: counts its lines as failed, or reports earlier failures once the stream
  // works again.
  void settle(std::unique_lock<std::mutex>& lock, OutputStream stream, const Status& written, LineCounts lines);
  void report_failures(std::unique_lock<std::mutex>& lock);
  std::size_t& queued_bytes(LineClass cls) { return cls == LineClass::statistics ? stats_bytes_ : diag_bytes_; }

  const Sink sink_;
  const OutputLimits limits_;
  const std::function<void()> every_second_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the writer: a line was queued, or stop
  std::condition_variable written_;  // flush: the writer made progress
  std::deque<Line> queue_;
  std::size_t stats_bytes_ = 0;
  std::size_t diag_bytes_ = 0;
  std::uint64_t dropped_stats_ = 0;  // not yet reported
  std::uint64_t dropped_diag_ = 0;
  std::uint64_t drop_mark_ = 0;      // lines queued before the first unreported drop
  std::uint64_t queued_count_ = 0;   // lines ever queued
  std::uint64_t written_count_ = 0;  // lines taken out and written (or failed) by the sink
  bool reporting_drops_ = false;     // the dropped-lines line is in the sink
  std::string batch_;                // the writer thread's: the lines of one write, joined
  std::vector<Line> batch_lines_;    // and one by one
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  bool stopping_ = false;
  Lost lost_;
  Failures failures_;
  std::thread thread_;
};

// The dropped-lines line, for example "Warning: output blocked: 1234 log lines dropped\n".
std::string dropped_lines_text(std::uint64_t diagnostic, std::uint64_t statistics);
// The failed-lines line, for example "Warning: output failed: 12 log lines and 3 statistics lines
// could not be written: No space left on device (os error 28)\n".
std::string failed_lines_text(std::uint64_t diagnostic, std::uint64_t statistics, std::string_view reason);

// The process's writer, over the console's standard streams. Started once by the entry point,
// after the log file's redirection and before the runtime's threads; until then (and when the
// thread cannot start) write_stdout and write_stderr write directly.
void start_output_writer();
// The process writer's lost() (nothing lost before it started), for the metrics.
OutputWriter::Lost output_lines_lost();
// Called by exit_process: waits at most `bound` for the writer to empty its queue.
void finish_output(std::chrono::milliseconds bound);

}  // namespace skerrow
