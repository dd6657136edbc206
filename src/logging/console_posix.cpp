#include "logging/console.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skerrow {

namespace {

Status errno_status(int err) { return Error{os_error_text(std::error_code(err, std::generic_category()))}; }

// A write that stopped part-way through the text (a disk that filled, a file-size limit) left a
// torn line at the end of the file, which the next line would be glued to. Cut it off again, but
// only while it is still the end of the file (nothing was appended after it).
void cut_back(int fd, std::size_t written) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);  // with O_APPEND: the end of what this write added
  if (end < 0 || end != st.st_size || static_cast<std::size_t>(end) < written) return;
  while (::ftruncate(fd, end - static_cast<off_t>(written)) != 0 && errno == EINTR) {
  }
}

// Descriptors 1 and 2 are what the log file's dup2 replaces, so writing to them by number always
// reaches the current target. The text's descriptor is pinned (duplicated) first, so that a
// rotation between two parts of one text cannot split it over two files, and a failed text is cut
// back in the file it was written to. A process out of descriptors writes unpinned rather than
// not at all. One write call per text; the loop only finishes a partial write (a full pipe).
Status write_all(int stream_fd, std::string_view text) {
  const int pinned = ::fcntl(stream_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int fd = pinned >= 0 ? pinned : stream_fd;
  const char* p = text.data();
  std::size_t left = text.size();
  int failure = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (n == 0) {
      failure = ENOSPC;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (failure != 0 && left < text.size()) cut_back(fd, text.size() - left);
  if (pinned >= 0) ::close(pinned);
  return failure == 0 ? ok_status() : errno_status(failure);
}

}  // namespace

Status write_console(OutputStream stream, std::string_view text) {
  if (text.empty()) return ok_status();
  return write_all(stream == OutputStream::out ? STDOUT_FILENO : STDERR_FILENO, text);
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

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
  // No write may stop or end the process in the middle of a run; each fails instead, and the
  // output writer counts the line:
  // - a reader that went away (`| head`): SIGPIPE;
  // - a background job writing to a terminal set to `stty tostop`: SIGTTOU would stop every thread
  //   (sessions, endpoint, all); ignored, the terminal takes the write;
  // - a file-size limit (`ulimit -f`) reached by the log file: SIGXFSZ.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTTOU, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace skerrow
