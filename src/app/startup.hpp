// The start-up sequence: the checks that follow parsing, logging set-up, the start-up events, and
// the hand-over to the server or client run.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "app/cli.hpp"
#include "run/run_config.hpp"
#include "service/service_system.hpp"

namespace skerrow {

asio::awaitable<void> run_startup(Cli cli);

// The checks of a console run that need no runtime, in its order, for --install-service: the
// licence and example-configuration exits (which a service cannot run), key, tag with a
// configuration, target, the POST configuration read and validated, the numeric, duration and
// packets checks, the tag, and the port range where the run would check it. Gives each text in
// the order a console run prints it: warnings, then the failure that ends the checks, if any.
std::vector<CheckFailure> service_start_checks(const Cli& cli);
// The same, written through `sys`: 0 when the install may go on, else the exit code (1).
int apply_service_start_checks(const Cli& cli, ServiceSystem& sys);

}  // namespace skerrow
