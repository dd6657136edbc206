/*
 * Carries out the log file's operations on POSIX descriptors and turns errno into error text. The
 * standard streams are saved as duplicates, replaced with dup2, and afterwards either put back or
 * just released. Descriptors opened or duplicated here are close-on-exec, but dup2 clears that
 * flag on its target, so 1 and 2 are still inherited by a program the process executes.
 */
#include "logging/log_file_sys.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace skerrow::log_sys {

namespace {

std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

}  // namespace

// The error_code overload reports a failure without throwing. A directory that already exists is
// not an error.
Status create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error{os_error(ec.value())};
  return ok_status();
}

// The file's own descriptor lives at 3 or above: were it 1 or 2 (a stream closed at start), the
// next rotation would remember it as the replaced handle and close the live standard stream.
Result<LogFileHandle> open_append(const std::filesystem::path& path) {
  // O_APPEND puts each write at the current end of the file, so a restart continues the existing
  // log. The umask narrows the 0666.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error{os_error(errno)};
  if (fd <= STDERR_FILENO) {
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (high < 0) return Error{os_error(err)};
    fd = high;
  }
  return LogFileHandle{fd};
}

Result<SavedStreams> save_std_streams() {
  // The copy must land at 3 or above: if descriptor 2 were closed, a plain dup could return 2, and
  // the redirection would then overwrite the saved stream.
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (out < 0) return Error{os_error(errno)};
  const int err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (err < 0) {
    const int e = errno;
    ::close(out);
    return Error{os_error(e)};
  }
  return SavedStreams{out, err};
}

void restore_std_streams(const SavedStreams& saved) {
  ::dup2(static_cast<int>(saved.out), STDOUT_FILENO);
  ::dup2(static_cast<int>(saved.err), STDERR_FILENO);
  release_saved_streams(saved);
}

void release_saved_streams(const SavedStreams& saved) {
  ::close(static_cast<int>(saved.out));
  ::close(static_cast<int>(saved.err));
}

// dup2 replaces descriptors 1 and 2 atomically: a racing write lands wholly in one file.
Status redirect_std_streams(LogFileHandle handle) {
  int fd = static_cast<int>(handle);
  for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
    int rc;
    // Linux can return EBUSY when dup2 races with an open in another thread; like EINTR, it is
    // worth another try.
    do {
      rc = ::dup2(fd, target);
    } while (rc < 0 && (errno == EINTR || errno == EBUSY));
    if (rc < 0) return Error{os_error(errno)};
  }
  return ok_status();
}

void close_file(LogFileHandle handle) { ::close(static_cast<int>(handle)); }

std::optional<std::uint64_t> file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// Open descriptors stay attached to the file and not to its name, so writers carry on undisturbed
// while P becomes P.1. An existing target is replaced atomically.
bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace skerrow::log_sys
