/*
 * Turns a base port and a session count into an inclusive range, or an error.
 */
#include "net/port_range.hpp"

#include <limits>

#include <fmt/format.h>

namespace skerrow {

Result<PortRange> check_port_range(std::uint16_t base_port, std::uint16_t num_sessions) {
  constexpr unsigned kMaxPort = std::numeric_limits<std::uint16_t>::max();
  // Widened so the sum cannot wrap; the end is exclusive: 65000 + 535 passes, 65000 + 536 is
  // refused.
  const unsigned end = unsigned{base_port} + num_sessions;
  if (end > kMaxPort) {
    return Error{fmt::format("Error: port range overflow: base_port {} + num_sessions {} exceeds u16::MAX ({})\n",
                             base_port, num_sessions, kMaxPort)};
  }
  // Without the zero case, base 0 would wrap to last port 65535.
  return PortRange{base_port, static_cast<std::uint16_t>(num_sessions == 0 ? base_port : end - 1)};
}

}  // namespace skerrow
