#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "app/process.hpp"
#include "logging/console.hpp"
#include "service/service_state.hpp"

namespace skerrow {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void set_env_var(const char* name, const char* value) { ::setenv(name, value, 1); }

void run_service_command(std::string_view option, std::string_view) {
  write_stderr(fmt::format("Error: {} is only available on Windows\n", option));
  exit_process(1);
}

}  // namespace skerrow
