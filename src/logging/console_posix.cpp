#include "logging/console.hpp"

#include <cerrno>

#include <unistd.h>

namespace skerrow {

namespace {

// Descriptors 1 and 2 are what the log file's dup2 replaces, so writing to them by number always
// reaches the current target. One write call per text; the loop only finishes a partial write
// (a full pipe), and failures are dropped as the streams' own error handling.
void write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_stdout(std::string_view text) { write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

void init_console() {}

}  // namespace skerrow
