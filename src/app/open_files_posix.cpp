/*
 * Raises the soft limit on open descriptors to the hard limit and reports the values before and
 * after, with the error text when a system call fails.
 */
#include <sys/resource.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "app/open_files.hpp"
#include "runtime/result.hpp"

namespace skerrow {
namespace {

// Infinity becomes the largest 64-bit value, so that limits compare as plain numbers.
std::uint64_t as_count(rlim_t value) {
  return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
}

std::string last_error() { return os_error_text(std::error_code(errno, std::generic_category())); }

}  // namespace

OpenFileLimit raise_open_file_limit() {
  OpenFileLimit out;
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    // Nothing known: the sockets' own errors will tell.
    out.error = last_error();
    out.before = out.limit = std::numeric_limits<std::uint64_t>::max();
    return out;
  }
  out.before = out.limit = as_count(limits.rlim_cur);
  // Already at the ceiling: with soft 1024 and hard 4096 the raise below goes ahead.
  if (limits.rlim_cur == RLIM_INFINITY || limits.rlim_cur >= limits.rlim_max) return out;
  rlimit raised = limits;
  raised.rlim_cur = limits.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    out.error = last_error();
    return out;
  }
  out.limit = as_count(raised.rlim_cur);
  return out;
}

}  // namespace skerrow
