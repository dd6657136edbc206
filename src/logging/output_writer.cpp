#include "logging/output_writer.hpp"

#include <atomic>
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

void route(OutputStream stream, LineClass cls, std::string_view text) {
  if (text.empty()) return;
  if (OutputWriter* writer = g_writer.load(std::memory_order_acquire)) {
    writer->write(stream, cls, std::string(text));
  } else {
    write_console(stream, text);
  }
}

}  // namespace

std::string dropped_lines_text(std::uint64_t diagnostic, std::uint64_t statistics) {
  if (statistics == 0) return fmt::format("Warning: output blocked: {} log lines dropped\n", diagnostic);
  return fmt::format("Warning: output blocked: {} log lines and {} statistics lines dropped\n", diagnostic,
                     statistics);
}

OutputWriter::OutputWriter(Sink sink, OutputLimits limits, std::function<void()> every_second)
    : sink_(std::move(sink)), limits_(limits), every_second_(std::move(every_second)) {}

OutputWriter::~OutputWriter() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void OutputWriter::start() {
  thread_ = std::thread([this] {
    name_current_thread("out-writer");
    run();
  });
}

bool OutputWriter::write(OutputStream stream, LineClass cls, std::string text) {
  {
    std::lock_guard guard(mutex_);
    std::size_t& bytes = queued_bytes(cls);
    const std::size_t limit = cls == LineClass::statistics ? limits_.statistics_bytes : limits_.diagnostic_bytes;
    if (text.size() > limit - std::min(limit, bytes)) {
      if (dropped_stats_ == 0 && dropped_diag_ == 0) drop_mark_ = queued_count_;
      ++(cls == LineClass::statistics ? dropped_stats_ : dropped_diag_);
      return false;
    }
    bytes += text.size();
    queue_.push_back(Line{stream, cls, std::move(text)});
    ++queued_count_;
  }
  wake_.notify_one();
  return true;
}

bool OutputWriter::flush(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_count_;
  return written_.wait_until(lock, deadline, [&] {
    return written_count_ >= target && dropped_stats_ == 0 && dropped_diag_ == 0;
  });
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
    }
    if (!queue_.empty()) {
      Line line = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes(line.cls) -= line.text.size();
      lock.unlock();
      sink_(line.stream, line.text);
      lock.lock();
      ++written_count_;
    }
    // The output moved again: say what was lost while it stood, where the first loss happened
    // (after the last line queued before it).
    if ((dropped_stats_ != 0 || dropped_diag_ != 0) && written_count_ >= drop_mark_) {
      const std::string text = dropped_lines_text(dropped_diag_, dropped_stats_);
      dropped_diag_ = 0;
      dropped_stats_ = 0;
      lock.unlock();
      sink_(OutputStream::err, text);
      lock.lock();
    }
    written_.notify_all();
    if (stopping_ && queue_.empty()) return;
  }
}

void start_output_writer() {
  if (g_writer.load(std::memory_order_acquire)) return;
  auto* writer = new OutputWriter(write_console, kOutputLimits, report_suppressed_log_lines);
  try {
    writer->start();
  } catch (const std::system_error&) {
    delete writer;  // no thread: the lines keep being written directly
    return;
  }
  g_writer.store(writer, std::memory_order_release);
}

void finish_output(std::chrono::milliseconds bound) {
  if (OutputWriter* writer = g_writer.load(std::memory_order_acquire)) writer->flush(Clock::now() + bound);
}

void write_stdout(std::string_view text) { route(OutputStream::out, LineClass::statistics, text); }
void write_stderr(std::string_view text) { route(OutputStream::err, LineClass::diagnostic, text); }

}  // namespace skerrow
