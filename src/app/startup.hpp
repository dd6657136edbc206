// The start-up sequence: the checks that follow parsing, logging set-up, the start-up events, and
// the hand-over to the server or client run.
#pragma once

#include <asio/awaitable.hpp>

#include "app/cli.hpp"
#include "run/run_config.hpp"

namespace skerrow {

asio::awaitable<void> run_startup(Cli cli);

}  // namespace skerrow
