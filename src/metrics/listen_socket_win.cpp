#include "metrics/listen_socket.hpp"

#include <asio/error.hpp>

#include <winsock2.h>

namespace skerrow {

std::error_code set_listen_address_use(std::uintptr_t native_socket) {
  const BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    // asio's category: it has the system messages for Winsock errors.
    return {WSAGetLastError(), asio::error::get_system_category()};
  }
  return {};
}

}  // namespace skerrow
