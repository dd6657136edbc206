// Server mode: one receive-and-echo session per port, and the run that binds, serves, drains and
// reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "run_config.hpp"
#include "server_counters.hpp"
#include "socket.hpp"

namespace skerrow {

struct PortRangeValue {
  std::uint16_t first_port;
  std::uint16_t last_port;
};

// Echoes every Glimmet with the right key until cancelled. The drain flag is read for every echo.
asio::awaitable<void> run_server_session(UdpSocket socket, std::uint64_t key, PortRangeValue range,
                                         std::shared_ptr<const std::atomic<bool>> drain,
                                         std::shared_ptr<ServerCounters> counters);

asio::awaitable<void> run_server(ServerRunConfig config);

}  // namespace skerrow
