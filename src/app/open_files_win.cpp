#include "app/open_files.hpp"

namespace skerrow {

// A socket is a kernel handle, and a process may hold 2^24 of them: the handle table's own bound.
OpenFileLimit raise_open_file_limit() {
  constexpr std::uint64_t kHandleLimit = std::uint64_t{1} << 24;
  return OpenFileLimit{kHandleLimit, kHandleLimit, {}};
}

}  // namespace skerrow
