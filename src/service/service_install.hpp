// --install-service NAME and --uninstall-service NAME: register the program as an automatic
// service with a protected log directory, and remove it again. Both print their result and give
// the process's exit code (0 or 1); they never start a runtime.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/service_system.hpp"

namespace skerrow {

inline constexpr std::string_view kServiceDescriptionText = "Skerrow network quality monitor (Brannick)";

// The settings given to the service after it is created, in the order they are applied.
std::vector<ServiceConfigChange> service_config_changes();

// The run's own start-up checks, made before the install looks at or changes anything: a service
// whose command line fails one of them could never start, and the service manager would restart it
// for ever. They write their messages through `sys` and give 0 to go on, or the exit code.
using StartChecks = std::function<int(ServiceSystem&)>;

// `args`: the program's arguments without the program name, as the user gave them.
int install_service(ServiceSystem& sys, const std::string& name, const std::vector<std::string>& args,
                    const StartChecks& checks = {});

int uninstall_service(ServiceSystem& sys, const std::string& name);

}  // namespace skerrow
