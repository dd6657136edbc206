// UDP sockets on Linux. The steps follow the Windows ones; where Linux has no such option the
// step is simply absent: an unshared port is already exclusive (no SO_REUSEADDR/SO_REUSEPORT
// is ever set, so a second bind of the same port fails), and received ICMP errors are only
// reported on connected UDP sockets, which we never use.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "logging.hpp"
#include "socket.hpp"

namespace skerrow {

namespace {

// asio's category, so that callers can compare with asio::error values.
std::error_code last_error() { return {errno, asio::error::get_system_category()}; }

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// An IPv6 socket serves IPv6 only, as on Windows: "[::]" then never takes an IPv4 port from
// another program, and senders never show as IPv4-mapped addresses. Linux's default depends on
// a sysctl, so it is set as part of creating the socket. Gives -1 with errno on failure.
int open_socket(const asio::ip::udp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd >= 0 && protocol == asio::ip::udp::v6() &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The option takes an int: larger requests are clamped to its maximum rather than truncated,
// so that asking for 4 GiB never turns into asking for nothing.
std::error_code set_buffer(int fd, int option, std::uint64_t requested) {
  const int value = static_cast<int>(std::min<std::uint64_t>(requested, INT_MAX));
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return last_error();
  return {};
}

// What the OS granted, or nothing when it cannot be read. Linux reports twice the size set
// (it counts its bookkeeping); that doubled value is what it grants, so it is what we compare.
std::optional<std::uint64_t> read_buffer(int fd, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0 || value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

Result<UdpSocket> create_udp_socket(const asio::any_io_executor& ex, const UdpEndpoint& local,
                                    std::optional<std::uint64_t> recv_buffer,
                                    std::optional<std::uint64_t> send_buffer, bool exclusive) {
  (void)exclusive;  // see the top of this file
  const std::string addr = endpoint_text(local);
  const auto protocol = local.protocol();

  FdGuard guard{open_socket(protocol)};
  if (guard.fd < 0) {
    return Error{fmt::format("Failed to create socket for {}: {}", addr, os_error_text(last_error()))};
  }

  if (recv_buffer) {
    if (auto ec = set_buffer(guard.fd, SO_RCVBUF, *recv_buffer)) {
      return Error{fmt::format("Failed to set recv buffer on {}: {}", addr, os_error_text(ec))};
    }
    if (auto actual = read_buffer(guard.fd, SO_RCVBUF); actual && *actual < *recv_buffer) {
      log_event(Level::warn, kTargetSocket, "recv buffer size capped by OS",
                {{"addr", addr}, {"requested_recv_buffer", *recv_buffer}, {"actual_recv_buffer", *actual}});
    }
  }
  if (send_buffer) {
    if (auto ec = set_buffer(guard.fd, SO_SNDBUF, *send_buffer)) {
      return Error{fmt::format("Failed to set send buffer on {}: {}", addr, os_error_text(ec))};
    }
    if (auto actual = read_buffer(guard.fd, SO_SNDBUF); actual && *actual < *send_buffer) {
      log_event(Level::warn, kTargetSocket, "send buffer size capped by OS",
                {{"addr", addr}, {"requested_send_buffer", *send_buffer}, {"actual_send_buffer", *actual}});
    }
  }

  const int flags = ::fcntl(guard.fd, F_GETFL);
  if (flags < 0 || ::fcntl(guard.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error{fmt::format("Failed to set nonblocking on {}: {}", addr, os_error_text(last_error()))};
  }

  if (::bind(guard.fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    return Error{fmt::format("Failed to bind {}: {}", addr, os_error_text(last_error()))};
  }

  UdpSocket socket(ex);
  std::error_code ec;
  socket.assign(protocol, guard.fd, ec);
  if (ec) return Error{fmt::format("Failed to convert socket on {}: {}", addr, os_error_text(ec))};
  guard.fd = -1;  // the asio socket owns it now
  return socket;
}

ReceiveOutcome try_receive_datagram(UdpSocket& socket, std::span<std::uint8_t, 32> buffer,
                                    UdpEndpoint& sender) {
  sockaddr_storage from;
  socklen_t from_len = sizeof from;
  // With MSG_TRUNC Linux returns the datagram's real length even when it did not fit, so an
  // over-long datagram is reported as Windows reports it and never decoded.
  ssize_t n;
  do {
    n = ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&from), &from_len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
    return {last_error(), 0};
  }
  if (static_cast<std::size_t>(n) > buffer.size()) return {asio::error::message_size, 0};

  if (from_len <= sender.capacity()) {
    std::memcpy(sender.data(), &from, from_len);
    sender.resize(from_len);
  }
  return {{}, static_cast<std::size_t>(n)};
}

std::error_code try_send_datagram(UdpSocket& socket, std::span<const std::uint8_t> bytes,
                                  const UdpEndpoint& to) {
  ssize_t n;
  do {
    n = ::sendto(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                 static_cast<socklen_t>(to.size()));
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return {};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
  return last_error();
}

}  // namespace skerrow
