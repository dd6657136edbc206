// The portable half of the socket module: how addresses and OS errors read in messages.
// Socket creation and the per-datagram calls live in platform/socket_{posix,win}.cpp.
#include "socket.hpp"

#include <fmt/format.h>

namespace skerrow {

std::string endpoint_text(const UdpEndpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string os_error_text(const std::error_code& ec) {
  std::string message = ec.message();
  // Windows system messages may end in a line break.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return fmt::format("{} (os error {})", message, ec.value());
}

}  // namespace skerrow
