// UDP sockets on Windows: made with Winsock's own calls so that every option is set before the
// bind, then handed to asio (which registers them with its I/O completion port).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "logging.hpp"
#include "socket.hpp"

// Missing from the mingw-w64 headers.
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace skerrow {

namespace {

// asio's category, so that callers can compare with asio::error values.
std::error_code last_error() { return {::WSAGetLastError(), asio::error::get_system_category()}; }

struct SocketGuard {
  SOCKET s;
  ~SocketGuard() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
};

// The option takes an int: larger requests are clamped to its maximum rather than truncated,
// so that asking for 4 GiB never turns into asking for nothing.
std::error_code set_buffer(SOCKET s, int option, std::uint64_t requested) {
  const int value = static_cast<int>(std::min<std::uint64_t>(requested, INT_MAX));
  if (::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return last_error();
  }
  return {};
}

// What the OS granted, or nothing when it cannot be read.
std::optional<std::uint64_t> read_buffer(SOCKET s, int option) {
  int value = 0;
  int len = sizeof value;
  if (::getsockopt(s, SOL_SOCKET, option, reinterpret_cast<char*>(&value), &len) != 0 || value < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

// Exclusive use of the address when asked; and no reporting of ICMP port-unreachable as
// WSAECONNRESET on a later receive, so that clients that have gone away never disturb the loop.
std::error_code set_exclusive_and_icmp_options(SOCKET s, bool exclusive) {
  const int on = 1;
  if (exclusive && ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                                sizeof on) != 0) {
    return last_error();
  }
  BOOL report_reset = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_UDP_CONNRESET, &report_reset, sizeof report_reset, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return last_error();
  }
  return {};
}

}  // namespace

Result<UdpSocket> create_udp_socket(const asio::any_io_executor& ex, const UdpEndpoint& local,
                                    std::optional<std::uint64_t> recv_buffer,
                                    std::optional<std::uint64_t> send_buffer, bool exclusive) {
  const std::string addr = endpoint_text(local);
  const auto protocol = local.protocol();

  SocketGuard guard{::WSASocketW(protocol.family(), SOCK_DGRAM, 0, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)};
  if (guard.s == INVALID_SOCKET) {
    return Error{fmt::format("Failed to create socket for {}: {}", addr, os_error_text(last_error()))};
  }

  if (recv_buffer) {
    if (auto ec = set_buffer(guard.s, SO_RCVBUF, *recv_buffer)) {
      return Error{fmt::format("Failed to set recv buffer on {}: {}", addr, os_error_text(ec))};
    }
    if (auto actual = read_buffer(guard.s, SO_RCVBUF); actual && *actual < *recv_buffer) {
      log_event(Level::warn, kTargetSocket, "recv buffer size capped by OS",
                {{"addr", addr}, {"requested_recv_buffer", *recv_buffer}, {"actual_recv_buffer", *actual}});
    }
  }
  if (send_buffer) {
    if (auto ec = set_buffer(guard.s, SO_SNDBUF, *send_buffer)) {
      return Error{fmt::format("Failed to set send buffer on {}: {}", addr, os_error_text(ec))};
    }
    if (auto actual = read_buffer(guard.s, SO_SNDBUF); actual && *actual < *send_buffer) {
      log_event(Level::warn, kTargetSocket, "send buffer size capped by OS",
                {{"addr", addr}, {"requested_send_buffer", *send_buffer}, {"actual_send_buffer", *actual}});
    }
  }

  u_long nonblocking = 1;
  if (::ioctlsocket(guard.s, FIONBIO, &nonblocking) != 0) {
    return Error{fmt::format("Failed to set nonblocking on {}: {}", addr, os_error_text(last_error()))};
  }

  if (auto ec = set_exclusive_and_icmp_options(guard.s, exclusive)) {
    return Error{fmt::format("Failed to set Windows socket options on {}: {}", addr, os_error_text(ec))};
  }

  if (::bind(guard.s, local.data(), static_cast<int>(local.size())) != 0) {
    return Error{fmt::format("Failed to bind {}: {}", addr, os_error_text(last_error()))};
  }

  UdpSocket socket(ex);
  std::error_code ec;
  socket.assign(protocol, guard.s, ec);
  if (ec) return Error{fmt::format("Failed to convert socket on {}: {}", addr, os_error_text(ec))};
  guard.s = INVALID_SOCKET;  // the asio socket owns it now
  return socket;
}

ReceiveOutcome try_receive_datagram(UdpSocket& socket, std::span<std::uint8_t, 32> buffer,
                                    UdpEndpoint& sender) {
  sockaddr_storage from;
  int from_len = sizeof from;
  // The socket is nonblocking; a datagram longer than the buffer fails with WSAEMSGSIZE.
  const int n = ::recvfrom(socket.native_handle(), reinterpret_cast<char*>(buffer.data()),
                           static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n == SOCKET_ERROR) {
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return {asio::error::would_block, 0};
    return {std::error_code(err, asio::error::get_system_category()), 0};
  }
  if (static_cast<std::size_t>(from_len) <= sender.capacity()) {
    std::memcpy(sender.data(), &from, static_cast<std::size_t>(from_len));
    sender.resize(static_cast<std::size_t>(from_len));
  }
  return {{}, static_cast<std::size_t>(n)};
}

std::error_code try_send_datagram(UdpSocket& socket, std::span<const std::uint8_t> bytes,
                                  const UdpEndpoint& to) {
  const int n = ::sendto(socket.native_handle(), reinterpret_cast<const char*>(bytes.data()),
                         static_cast<int>(bytes.size()), 0, to.data(), static_cast<int>(to.size()));
  if (n != SOCKET_ERROR) return {};
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return asio::error::would_block;
  return {err, asio::error::get_system_category()};
}

}  // namespace skerrow
