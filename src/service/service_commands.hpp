// The three service options as the entry point runs them. They run before any runtime exists
// and end the process themselves; where there are no Windows services they end it with an error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/service_install.hpp"

namespace skerrow {

[[noreturn]] void run_uninstall_service(const std::string& name);
// `args`: the program's arguments without the program name; `checks` come first (Windows only).
[[noreturn]] void run_install_service(const std::string& name, const std::vector<std::string>& args,
                                      const StartChecks& checks);
// Runs `body` (the runtime and the server or client run) as the service NAME, its output in the
// log file (`log_file`, or the service default).
[[noreturn]] void run_as_service(const std::string& name, const std::optional<std::string>& log_file,
                                 std::function<void()> body);

}  // namespace skerrow
