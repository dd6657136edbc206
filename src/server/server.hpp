// Server mode: one receive-and-echo session per port.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "net/port_range.hpp"
#include "net/socket.hpp"
#include "server/server_counters.hpp"

namespace skerrow {

// Echoes every Glimmet with the right key until cancelled. The drain flag is read for every echo.
asio::awaitable<void> run_server_session(UdpSocket socket, std::uint64_t key, PortRange range,
                                         std::shared_ptr<const std::atomic<bool>> drain,
                                         std::shared_ptr<ServerCounters> counters);

}  // namespace skerrow
