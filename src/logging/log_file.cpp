/*
 * Sends both standard streams into one append-mode file and moves that file aside once it reaches
 * a given size. open_log_file saves the old streams, opens the file, then hands it to a thread
 * that sleeps and runs a rotation round in an endless loop. After the start only that thread
 * touches the LogFile, so it has no lock; writers meet it only through the process's standard
 * streams.
 */
#include "logging/log_file.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logging/log_file_sys.hpp"
#include "runtime/thread_name.hpp"

namespace skerrow {

namespace {

namespace fs = std::filesystem;

// The command line's text is UTF-8; fs::path from char would take it in the ANSI code page on
// Windows.
fs::path utf8_path(const std::string& s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

fs::path numbered(const fs::path& path, int n) {
  fs::path p = path;
  p += fmt::format(".{}", n);
  return p;
}

}  // namespace

Result<LogFile> LogFile::open(const std::string& path) {
  fs::path p = utf8_path(path);
  fs::path parent = p.parent_path();
  if (!parent.empty()) {
    if (Status made = log_sys::create_directories(parent); !made) return Error{made.error()};
  }
  Result<LogFileHandle> handle = log_sys::open_append(p);
  if (!handle) return Error{handle.error()};
  if (Status redirected = log_sys::redirect_std_streams(handle.value()); !redirected) {
    // No LogFile owns the handle yet, so it has to be closed here. LogFile has no destructor that
    // would do it.
    log_sys::close_file(handle.value());
    return Error{redirected.error()};
  }
  return LogFile(std::move(p), handle.value());
}

void LogFile::rotation_round(std::uint64_t limit) {
  // Done before the size check, so that the replaced handle is closed even when no rotation is
  // due.
  if (previous_) {
    log_sys::close_file(*previous_);
    previous_.reset();
  }
  std::optional<std::uint64_t> size = log_sys::file_size(path_);
  if (!size || *size < limit) return;

  // With five files kept, P.5 is deleted, then P.4 becomes P.5, and so on down to P.1 becoming
  // P.2. Going from the highest number down keeps a rename from overwriting a file that has yet to
  // move. A number that does not exist yet only makes its own rename fail, which is ignored.
  log_sys::remove_file(numbered(path_, kLogFilesKept));
  for (int n = kLogFilesKept - 1; n >= 1; --n) {
    log_sys::rename_replacing(numbered(path_, n), numbered(path_, n + 1));
  }
  if (!log_sys::rename_replacing(path_, numbered(path_, 1))) return;

  // Until the swap below, writers keep appending to the old file, now named P.1.
  Result<LogFileHandle> fresh = log_sys::open_append(path_);
  if (!fresh) return;
  if (!log_sys::redirect_std_streams(fresh.value())) {
    log_sys::close_file(fresh.value());
    return;
  }
  previous_ = current_;
  current_ = fresh.value();
}

void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

Status open_log_file(const std::string& path, std::chrono::milliseconds period, std::uint64_t threshold,
                     const ThreadStarter& start) {
  Result<log_sys::SavedStreams> saved = log_sys::save_std_streams();
  if (!saved) return Error{saved.error()};
  Result<LogFile> file = LogFile::open(path);
  if (!file) {
    log_sys::restore_std_streams(saved.value());  // a half-done redirection goes back too
    return Error{file.error()};
  }
  // The thread outlives this call, so its body shares ownership of the LogFile. The loop has no
  // exit and holds it until the process ends.
  auto shared = std::make_shared<LogFile>(std::move(file).value());
  try {
    start([shared, period, threshold] {
      name_current_thread("log-rotate");
      for (;;) {
        std::this_thread::sleep_for(period);
        shared->rotation_round(threshold);
      }
    });
  } catch (const std::system_error& e) {
    log_sys::restore_std_streams(saved.value());
    return Error{fmt::format("{} (os error {})", e.code().message(), e.code().value())};
  }
  // Released only after the thread has started, the last step that can fail and need the old
  // streams back.
  log_sys::release_saved_streams(saved.value());
  return ok_status();
}

}  // namespace skerrow
