#include "runtime/result.hpp"

#include <fmt/format.h>

namespace skerrow {

std::string os_error_text(const std::error_code& ec) {
  std::string message = ec.message();
  // Windows system messages may end in a line break.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return fmt::format("{} (os error {})", message, ec.value());
}

}  // namespace skerrow
