/*
 * Connects the three service commands to the real Windows system object and ends the process with
 * the exit code that the uninstall, the install or the service dispatcher returns.
 */
#include "service/service_commands.hpp"

#include "service/log_dir.hpp"
#include "service/service_install.hpp"
#include "service/service_runtime.hpp"
#include "service/service_state.hpp"
#include "service/service_system.hpp"

namespace skerrow {

void run_uninstall_service(const std::string& name) { exit_process(uninstall_service(windows_service_system(), name)); }

void run_install_service(const std::string& name, const std::vector<std::string>& args, const StartChecks& checks) {
  exit_process(install_service(windows_service_system(), name, args, checks));
}

void run_as_service(const std::string& name, const std::optional<std::string>& log_file, std::function<void()> body) {
  ServiceSystem& sys = windows_service_system();
  // Without a log file given, the name leads to the same default path that install_service works
  // out, whose directory it prepared.
  const std::string log_path = log_file ? *log_file : default_log_path(sys, name);
  // Lives until the process ends: the manager may call the control handler until then.
  auto* runtime = new ServiceRuntime(sys, process_service_state(), name, log_path, std::move(body));
  exit_process(runtime->run_dispatcher());
}

}  // namespace skerrow
