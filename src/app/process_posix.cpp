#include <cstdlib>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/process.hpp"

namespace skerrow {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void set_env_var(const char* name, const char* value) { ::setenv(name, value, 1); }

void return_large_blocks_when_freed() {
#if defined(__GLIBC__)
  // A fixed threshold also turns off glibc's raising of it.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace skerrow
