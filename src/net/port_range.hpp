// A server's port range: every port from first_port to last_port, both included.
#pragma once

#include <cstdint>

#include "runtime/result.hpp"

namespace skerrow {

struct PortRange {
  std::uint16_t first_port = 0;
  std::uint16_t last_port = 0;

  std::uint32_t count() const { return std::uint32_t{last_port} - first_port + 1; }
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// The configured range base_port .. base_port + num_sessions - 1. The end is computed in 16 bits:
// when it overflows (or is 0) the error is the complete line for standard error. An empty range
// (refused earlier by the number checks) is reported as ending at its base.
Result<PortRange> check_port_range(std::uint16_t base_port, std::uint16_t num_sessions);

}  // namespace skerrow
