// The optional log file: standard output and standard error both redirected into one file, which
// the `log-rotate` thread rotates by size: P is live, P.1 the newest and P.5 the oldest old file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace skerrow {

inline constexpr std::uint64_t kLogRotateBytes = 10 * 1024 * 1024;
inline constexpr int kLogFilesKept = 5;
inline constexpr std::chrono::seconds kLogCheckPeriod{30};

// A file descriptor on POSIX, a HANDLE on Windows.
using LogFileHandle = std::intptr_t;

class LogFile {
 public:
  // Creates the missing parent directories, opens the path for appending (shared with other
  // processes for reading, writing and deleting) and points both standard streams at it.
  static Result<LogFile> open(const std::string& path);

  // One round of the rotation loop after its sleep: closes the handle the last rotation replaced,
  // and when the file at the path has reached `limit` bytes shifts P.1..P.4 up, moves P to P.1
  // and redirects to a fresh P. Every failure is silent; the next round tries again.
  void rotation_round(std::uint64_t limit = kLogRotateBytes);

 private:
  LogFile(std::filesystem::path path, LogFileHandle current) : path_(std::move(path)), current_(current) {}

  std::filesystem::path path_;
  LogFileHandle current_;
  // Kept open for one round after a swap, so that a write that fetched it just before completes.
  std::optional<LogFileHandle> previous_;
};

// Starts `body` on a detached thread; throws std::system_error when the system refuses.
using ThreadStarter = std::function<void(std::function<void()> body)>;
void start_detached_thread(std::function<void()> body);

// LogFile::open, then the `log-rotate` thread, which runs a round every `period` with the size
// `threshold` until the process ends. When the thread cannot start, the standard streams go back
// where they were, so that the error reaches the console. Call once, before the runtime's threads
// exist. The program uses the defaults; tests rotate faster and can refuse the thread.
Status open_log_file(const std::string& path, std::chrono::milliseconds period = kLogCheckPeriod,
                     std::uint64_t threshold = kLogRotateBytes, const ThreadStarter& start = start_detached_thread);

}  // namespace skerrow
