// Server probing: before each start of the sessions the client learns the server's port range from
// the echo of a sequence-0 Glimmet, and waits, probing every second, while the server drains or has
// not finished starting (it answers with the empty range 0 to 0).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "net/port_range.hpp"
#include "net/socket.hpp"

namespace skerrow {

// What the client run keeps across starts of its sessions.
struct ProbeState {
  bool restarted = false;     // sessions have been started at least once
  bool server_known = false;  // the server has been seen up or answering; stays true
  std::optional<PortRange> last_probed;
  std::optional<std::chrono::steady_clock::time_point> run_deadline;  // with --duration
};

struct ProbeSettings {
  UdpEndpoint target;  // the resolved target IP with --base-port
  std::uint64_t key = 0;
  bool no_probe = false;
  std::uint16_t base_port = 9000;
  std::uint16_t num_sessions = 32;
  std::chrono::seconds time_out{30};  // the probe's own limit before the server is known
};

enum class ProbeStop { shutdown, run_deadline };

// The range to start the sessions on, or why the run must end instead. Errors (no answer in time,
// an invalid range, a socket that cannot be made) end the process with status 1.
asio::awaitable<std::variant<PortRange, ProbeStop>> determine_port_range(const ProbeSettings& settings,
                                                                         ProbeState& state);

// Whether the server answers a probe (with any valid range) within `bound`, probing every second
// on a socket of its own; never ends the process. For telling a dead path from a deaf socket.
asio::awaitable<bool> server_answers_probe(const ProbeSettings& settings, std::chrono::seconds bound);

// One probe that never ends the process, for a run that watches many targets, where one that does
// not answer is one row among many: waits `bound` at most for a valid range.
struct ProbeAnswer {
  std::optional<PortRange> range;
  bool not_ready = false;  // the server answered "0 to 0": it drains or has not finished starting
  std::string failure;     // without a range: what the probe saw instead
};
asio::awaitable<ProbeAnswer> probe_once(const ProbeSettings& settings, std::chrono::seconds bound);

}  // namespace skerrow
