/*
 * Answers the three service commands on systems without Windows services: each one hands its
 * option name to windows_only and never returns.
 */
#include "service/service_commands.hpp"

#include <fmt/format.h>

#include "logging/console.hpp"
#include "service/service_state.hpp"

namespace skerrow {
namespace {

// The message goes out before exit_process, which ends the process with code 1.
[[noreturn]] void windows_only(std::string_view option) {
  write_stderr(fmt::format("Error: {} is only available on Windows\n", option));
  exit_process(1);
}

}  // namespace

void run_uninstall_service(const std::string&) { windows_only("--uninstall-service"); }
void run_install_service(const std::string&, const std::vector<std::string>&, const StartChecks&) {
  windows_only("--install-service");
}
void run_as_service(const std::string&, const std::optional<std::string>&, std::function<void()>) {
  windows_only("--service");
}

}  // namespace skerrow
