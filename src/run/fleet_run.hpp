// The many-targets client: one process watching every target of a targets file, each through the
// client cycle of its own (probe, sessions, drains, restarts, counters), reported together every
// interval, reloaded without a restart when the file changes or on SIGHUP.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "run/run_config.hpp"

namespace skerrow {

// `config` carries the command line's values (the targets' defaults, the interval, the limit, the
// outputs); `targets_path` is re-read on reload. `start` is the client start instant.
asio::awaitable<void> run_fleet(ClientRunConfig config, std::string targets_path,
                                std::chrono::steady_clock::time_point start);

}  // namespace skerrow
