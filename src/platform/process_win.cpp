#include <windows.h>

#include <cstdlib>

#include <fmt/format.h>

#include "console.hpp"
#include "process.hpp"
#include "service_state.hpp"

namespace skerrow {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

void set_env_var(const char* name, const char* value) {
  _putenv_s(name, value);
  SetEnvironmentVariableA(name, value);
}

void run_service_command(std::string_view option, std::string_view) {
  // The service runtime, install and uninstall arrive in a later release; say so instead of
  // pretending to succeed.
  write_stderr(fmt::format("Error: {} is not available in this build yet\n", option));
  exit_process(1);
}

}  // namespace skerrow
