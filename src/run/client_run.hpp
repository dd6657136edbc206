// The client run: probes the server, starts one session per port of its range, waits for a reason
// to stop (Ctrl+C, the duration, the packet quota, a draining server), restarts after a drain, and
// at the end drains the Aggregator and prints the final report over the whole run.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "run/run_config.hpp"

namespace skerrow {

// `start` is the client start instant, taken before the target was resolved: snapshots count
// their uptime from it.
asio::awaitable<void> run_client(ClientRunConfig config, asio::ip::address target_ip,
                                 std::chrono::steady_clock::time_point start);

// With --packets Q over n sessions: floor(Q / n) each, one more for the first Q mod n.
std::vector<std::uint64_t> split_quota(std::uint64_t packets, std::uint16_t sessions);
// The first sends of n sessions at `rate` spread evenly over one period; 0 for one session or when
// the spacing would fall below 1 ns.
std::uint64_t stagger_spacing_ns(std::uint64_t rate, std::uint16_t sessions);
// Session i's port: the range from a random start, wrapping around when there are more sessions
// than ports.
std::uint16_t session_port(std::uint16_t first_port, std::uint16_t last_port, std::uint16_t start_port,
                           std::uint32_t index);

}  // namespace skerrow
