// The server run: binds one socket per port, serves until Ctrl+C or the duration, drains for a
// few seconds with zero-port echoes, and reports.
#pragma once

#include <asio/awaitable.hpp>

#include "run/run_config.hpp"

namespace skerrow {

asio::awaitable<void> run_server(ServerRunConfig config);

}  // namespace skerrow
