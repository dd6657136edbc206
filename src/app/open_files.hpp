// How many files (sockets among them) the process may hold open at once, raised as far as the
// system lets it go without privileges: many targets hold a socket per session each.
#pragma once

#include <cstdint>
#include <string>

namespace skerrow {

struct OpenFileLimit {
  std::uint64_t before = 0;  // the limit found
  std::uint64_t limit = 0;   // the limit now
  std::string error;         // why it could not be raised, when it could not
};

// POSIX: the soft RLIMIT_NOFILE raised to the hard one. Windows has no such limit for sockets:
// both numbers are the per-process handle limit.
OpenFileLimit raise_open_file_limit();

}  // namespace skerrow
