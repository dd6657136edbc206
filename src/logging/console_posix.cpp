#include "logging/console.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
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

void write_console(OutputStream stream, std::string_view text) {
  write_all(stream == OutputStream::out ? STDOUT_FILENO : STDERR_FILENO, text);
}

void init_console() {
  // A closed 0, 1 or 2 would be handed out by the next open (the log file, a socket) and then be
  // written to, replaced or closed as if it were a standard stream: hold each on /dev/null.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);  // the lowest free descriptor: fd itself
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  // A reader that went away (`| head`) must fail the write, which is then dropped, rather than end
  // the process in the middle of a run.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace skerrow
