/*
 * Moves raw bytes with read and write, retrying after a signal and sleeping in poll while a
 * descriptor would block, so callers see only progress, end of input or an error.
 */
#include "web/report_io.hpp"

#include <cerrno>
#include <system_error>

#include <poll.h>
#include <unistd.h>

namespace skerrow {
namespace {

Error errno_error() { return Error{os_error_text(std::error_code(errno, std::generic_category()))}; }

// A descriptor that was handed over non-blocking answers EAGAIN when it is full: wait for it.
bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  // An interrupted poll counts as success since the caller just retries; on false, errno is poll's
  // own and is what gets reported.
  return ::poll(&p, 1, -1) >= 0 || errno == EINTR;
}

}  // namespace

Result<std::size_t> read_standard_input(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(STDIN_FILENO, POLLIN)) continue;
    return errno_error();
  }
}

Status write_standard_output(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n >= 0) {
      // A write may be partial: with 60 of 100 bytes taken, the last 40 go round again.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(STDOUT_FILENO, POLLOUT)) continue;
    return errno_error();
  }
  return ok_status();
}

}  // namespace skerrow
