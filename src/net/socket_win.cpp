// UDP sockets on Windows: made with Winsock's own calls so that every option is set before the
// bind, then handed to asio (which registers them with its I/O completion port).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "net/socket.hpp"
#include "net/socket_sys.hpp"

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

int option_of(socket_sys::Buffer which) { return which == socket_sys::Buffer::receive ? SO_RCVBUF : SO_SNDBUF; }

}  // namespace

namespace socket_sys {

std::error_code open_socket(const asio::ip::udp& protocol, NativeSocket& out) {
  const SOCKET s =
      ::WSASocketW(protocol.family(), SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return last_error();
  out = s;
  return {};
}

void close_socket(NativeSocket s) { ::closesocket(s); }

std::error_code set_buffer(NativeSocket s, Buffer which, std::uint64_t requested) {
  const int value = static_cast<int>(std::min<std::uint64_t>(requested, INT_MAX));
  if (::setsockopt(s, SOL_SOCKET, option_of(which), reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return last_error();
  }
  return {};
}

std::optional<std::uint64_t> read_buffer(NativeSocket s, Buffer which) {
  int value = 0;
  int len = sizeof value;
  if (::getsockopt(s, SOL_SOCKET, option_of(which), reinterpret_cast<char*>(&value), &len) != 0 || value < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

std::error_code set_nonblocking(NativeSocket s) {
  u_long nonblocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return last_error();
  return {};
}

std::error_code set_exclusive(NativeSocket s) {
  const int on = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return last_error();
  }
  return {};
}

// Clients that have gone away must never disturb the receive loop with WSAECONNRESET.
std::error_code disable_icmp_reset_reports(NativeSocket s) {
  BOOL report_reset = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_UDP_CONNRESET, &report_reset, sizeof report_reset, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return last_error();
  }
  return {};
}

std::error_code bind_socket(NativeSocket s, const asio::ip::udp::endpoint& local) {
  if (::bind(s, local.data(), static_cast<int>(local.size())) != 0) return last_error();
  return {};
}

}  // namespace socket_sys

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

std::error_code try_send_connected(UdpSocket& socket, std::span<const std::uint8_t> bytes) {
  const int n = ::send(socket.native_handle(), reinterpret_cast<const char*>(bytes.data()),
                       static_cast<int>(bytes.size()), 0);
  if (n != SOCKET_ERROR) return {};
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return asio::error::would_block;
  return {err, asio::error::get_system_category()};
}

// An overlapped receive completed by the port; a datagram longer than the buffer fails with
// WSAEMSGSIZE here as in the nonblocking receive.
asio::awaitable<ReceiveOutcome> wait_and_receive(UdpSocket& socket, std::span<std::uint8_t, 32> buffer,
                                                 UdpEndpoint& sender, ArrivalStamp* stamp) {
  auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), sender,
                                                    asio::experimental::as_tuple(asio::use_awaitable));
  // A receive cancelled because the task is being ended is not a receive error: end the coroutine
  // as the POSIX wait does, instead of counting it.
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  if (stamp) stamp->mark();
  co_return ReceiveOutcome{ec, n};
}

}  // namespace skerrow
