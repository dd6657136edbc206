/*
 * Sets SO_REUSEADDR on a POSIX socket and hands a failed call back as an error code holding errno.
 */
#include "metrics/listen_socket.hpp"

#include <cerrno>

#include <sys/socket.h>

namespace skerrow {

std::error_code set_listen_address_use(std::uintptr_t native_socket) {
  const int on = 1;
  if (setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace skerrow
