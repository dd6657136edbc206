#include "logging/output_writer.hpp"

#include <atomic>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "logging/log_limiter.hpp"
#include "runtime/thread_name.hpp"

namespace skerrow {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::seconds(1);

// Published once by start_output_writer and never freed: writers on any thread need no lock.
std::atomic<OutputWriter*> g_writer{nullptr};

void route(OutputStream stream, LineClass cls, std::string_view text, std::uint64_t lines = 1) {
  if (text.empty()) return;
  if (OutputWriter* writer = g_writer.load(std::memory_order_acquire)) {
    writer->write(stream, cls, std::string(text), lines);
  } else {
    (void)write_console(stream, text);  // before the writer: nobody to count a failure
  }
}

}  // namespace

// Log lines are named even when there are none: 0 and 3 give "0 log lines and 3 statistics lines
// dropped".
std::string dropped_lines_text(std::uint64_t diagnostic, std::uint64_t statistics) {
  if (statistics == 0) return fmt::format("Warning: output blocked: {} log lines dropped\n", diagnostic);
  return fmt::format("Warning: output blocked: {} log lines and {} statistics lines dropped\n", diagnostic,
                     statistics);
}

std::string failed_lines_text(std::uint64_t diagnostic, std::uint64_t statistics, std::string_view reason) {
  if (statistics == 0) {
    return fmt::format("Warning: output failed: {} log lines could not be written: {}\n", diagnostic, reason);
  }
  if (diagnostic == 0) {
    return fmt::format("Warning: output failed: {} statistics lines could not be written: {}\n", statistics, reason);
  }
  return fmt::format("Warning: output failed: {} log lines and {} statistics lines could not be written: {}\n",
                     diagnostic, statistics, reason);
}

OutputWriter::OutputWriter(Sink sink, OutputLimits limits, std::function<void()> every_second)
    : sink_(std::move(sink)), limits_(limits), every_second_(std::move(every_second)) {}

OutputWriter::~OutputWriter() {
  {
    std::lock_guard guard(mutex_);
    // Set under the mutex, so that the writer cannot test the flag, miss the notification and then
    // go to sleep.
    stopping_ = true;
  }
  wake_.notify_one();
  // run returns only once the queue is empty, so this join lasts as long as the sink needs.
  // Without a started thread there is nothing to join.
  if (thread_.joinable()) thread_.join();
}

// Call at most once: assigning to thread_ while it still holds a running thread terminates the
// process.
void OutputWriter::start() {
  thread_ = std::thread([this] {
    name_current_thread("out-writer");
    run();
  });
}

bool OutputWriter::write(OutputStream stream, LineClass cls, std::string text, std::uint64_t lines) {
  {
    std::lock_guard guard(mutex_);
    std::size_t& bytes = queued_bytes(cls);
    const std::size_t limit = cls == LineClass::statistics ? limits_.statistics_bytes : limits_.diagnostic_bytes;
    if (text.size() > limit - std::min(limit, bytes)) {
      if (dropped_stats_ == 0 && dropped_diag_ == 0) drop_mark_ = queued_count_;
      (cls == LineClass::statistics ? dropped_stats_ : dropped_diag_) += lines;
      (cls == LineClass::statistics ? lost_.statistics : lost_.diagnostic) += lines;
      return false;
    }
    bytes += text.size();
    queue_.push_back(Line{stream, cls, std::move(text), lines});
    ++queued_count_;
  }
  wake_.notify_one();
  return true;
}

OutputWriter::Lost OutputWriter::lost() const {
  std::lock_guard guard(mutex_);
  return lost_;
}

bool OutputWriter::flush(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_count_;
  return written_.wait_until(lock, deadline, [&] {
    return written_count_ >= target && dropped_stats_ == 0 && dropped_diag_ == 0 && !reporting_drops_;
  });
}

void OutputWriter::write_unlocked(std::unique_lock<std::mutex>& lock, OutputStream stream, std::string_view text,
                                  LineCounts lines) {
  lock.unlock();
  const Status written = sink_(stream, text);
  lock.lock();
  settle(lock, stream, written, lines);
}

void OutputWriter::settle(std::unique_lock<std::mutex>& lock, OutputStream stream, const Status& written,
                          LineCounts lines) {
  bool& stream_failed = stream == OutputStream::out ? failures_.out : failures_.err;
  if (!written) {
    failures_.statistics += lines.statistics;
    failures_.diagnostic += lines.diagnostic;
    lost_.statistics += lines.statistics;
    lost_.diagnostic += lines.diagnostic;
    stream_failed = true;
    failures_.reason = written.error();
  } else if (stream_failed) {
    report_failures(lock);  // the stream works again
  }
}

// The report goes to standard error whichever stream failed. Success clears the counts and both
// stream flags; failure keeps the counts and sets err, which makes run try again on the next tick.
void OutputWriter::report_failures(std::unique_lock<std::mutex>& lock) {
  const std::string text = failed_lines_text(failures_.diagnostic, failures_.statistics, failures_.reason);
  lock.unlock();
  const Status written = sink_(OutputStream::err, text);
  lock.lock();
  if (written) {
    failures_ = Failures{};
  } else {
    failures_.err = true;  // the report itself is not a lost line: it is tried again
    failures_.reason = written.error();
  }
}

void OutputWriter::run() {
  auto next_tick = Clock::now() + kTick;
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool drops = dropped_stats_ != 0 || dropped_diag_ != 0;
    wake_.wait_until(lock, next_tick, [&] { return stopping_ || !queue_.empty() || drops; });
    const auto now = Clock::now();
    if (now >= next_tick) {
      next_tick = now + kTick;
      if (every_second_) {
        lock.unlock();
        every_second_();
        lock.lock();
      }
      // Standard error failed and nothing else may come to show that it works again.
      if (failures_.err) report_failures(lock);
    }
    // The lines of one stream that wait one after the other go out in one write (a thousand
    // targets' snapshots a second would otherwise be a thousand writes), up to the place of an
    // unreported drop, where its line must come.
    std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
    if (dropped_stats_ != 0 || dropped_diag_ != 0) room = drop_mark_ > written_count_ ? drop_mark_ - written_count_ : 0;
    if (!queue_.empty() && room > 0) {
      const OutputStream stream = queue_.front().stream;
      LineCounts lines;
      batch_.clear();
      batch_lines_.clear();
      while (!queue_.empty() && queue_.front().stream == stream && batch_lines_.size() < room &&
             (batch_lines_.empty() || batch_.size() + queue_.front().text.size() <= kBatchBytes)) {
        Line& line = queue_.front();
        queued_bytes(line.cls) -= line.text.size();
        (line.cls == LineClass::statistics ? lines.statistics : lines.diagnostic) += line.lines;
        batch_ += line.text;
        batch_lines_.push_back(std::move(line));
        queue_.pop_front();
      }
      lock.unlock();
      const Status written = sink_(stream, batch_);
      lock.lock();
      if (written || batch_lines_.size() == 1) {
        settle(lock, stream, written, lines);
      } else {
        // Refused whole (a full disk, a file-size limit): one by one, the lines that still fit go
        // in, and only those that do not are lost, as if they had never been joined.
        for (const Line& line : batch_lines_) {
          write_unlocked(lock, stream, line.text,
                         line.cls == LineClass::statistics ? LineCounts{line.lines, 0} : LineCounts{0, line.lines});
        }
      }
      written_count_ += batch_lines_.size();
      batch_lines_.clear();
      if (batch_.capacity() > 4 * kBatchBytes) batch_ = std::string();  // after one long line
    }
    // The output moved again: say what was lost while it stood, where the first loss happened
    // (after the last line queued before it). Should that line fail too, its lines join the
    // failed ones, reported once writing works.
    if ((dropped_stats_ != 0 || dropped_diag_ != 0) && written_count_ >= drop_mark_) {
      const std::string text = dropped_lines_text(dropped_diag_, dropped_stats_);
      const std::uint64_t diag = dropped_diag_;
      const std::uint64_t stats = dropped_stats_;
      dropped_diag_ = 0;
      dropped_stats_ = 0;
      // The counters are cleared before the sink has the line: flush must not take that for done.
      reporting_drops_ = true;
      const std::uint64_t failed_before = failures_.diagnostic;
      write_unlocked(lock, OutputStream::err, text, LineCounts{0, 1});
      reporting_drops_ = false;
      if (failures_.diagnostic != failed_before) {  // it failed: count the lines it stood for
        failures_.diagnostic = failed_before + diag;
        failures_.statistics += stats;
      }
    }
    written_.notify_all();
    if (stopping_ && queue_.empty()) return;
  }
}

void start_output_writer() {
  // The check and the store below are separate steps, so this relies on a single thread doing the
  // starting; a later call does nothing.
  if (g_writer.load(std::memory_order_acquire)) return;
  auto* writer = new OutputWriter(write_console, kOutputLimits, report_suppressed_log_lines);
  try {
    writer->start();
  } catch (const std::system_error&) {
    delete writer;  // no thread: the lines keep being written directly
    return;
  }
  // Published only after the thread runs; otherwise lines could be queued with nobody to take them
  // out.
  g_writer.store(writer, std::memory_order_release);
}

OutputWriter::Lost output_lines_lost() {
  if (OutputWriter* writer = g_writer.load(std::memory_order_acquire)) return writer->lost();
  return {};
}

void finish_output(std::chrono::milliseconds bound) {
  // The result is ignored: lines still queued when the bound expires are not waited for. Without a
  // writer there is no queue to empty.
  if (OutputWriter* writer = g_writer.load(std::memory_order_acquire)) writer->flush(Clock::now() + bound);
}

void write_stdout(std::string_view text) { route(OutputStream::out, LineClass::statistics, text); }
void write_stdout_lines(std::string_view text, std::uint64_t lines) {
  route(OutputStream::out, LineClass::statistics, text, lines);
}
void write_stderr(std::string_view text) { route(OutputStream::err, LineClass::diagnostic, text); }

}  // namespace skerrow
