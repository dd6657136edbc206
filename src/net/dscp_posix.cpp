// Marking and reading the class on Linux: socket options of the IPv4 and IPv6 layers. An IPv6
// socket sends and receives IPv4 datagrams (IPv4-mapped peers) through the IPv4 layer, whose
// options it also takes, so both are set on it.
#include "net/dscp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace skerrow {
namespace {

std::error_code option_error() { return {errno, asio::error::get_system_category()}; }

std::error_code set_int_option(UdpSocket& socket, int level, int option, int value) {
  if (::setsockopt(socket.native_handle(), level, option, &value, sizeof value) != 0) return option_error();
  return {};
}

// The socket's family, from the address it is bound to.
std::error_code bound_to_ipv6(UdpSocket& socket, bool& v6) {
  std::error_code ec;
  const UdpEndpoint local = socket.local_endpoint(ec);
  if (!ec) v6 = local.protocol() == asio::ip::udp::v6();
  return ec;
}

}  // namespace

std::error_code set_socket_dscp(UdpSocket& socket, std::uint8_t dscp) {
  if (dscp > kMaxDscp) return std::make_error_code(std::errc::invalid_argument);
  const int tos = dscp << 2;
  bool v6 = false;
  if (const std::error_code ec = bound_to_ipv6(socket, v6)) return ec;
  if (!v6) return set_int_option(socket, IPPROTO_IP, IP_TOS, tos);
  if (const std::error_code ec = set_int_option(socket, IPPROTO_IPV6, IPV6_TCLASS, tos)) return ec;
  // For IPv4-mapped peers; an IPv6-only socket has none and may refuse it.
  (void)set_int_option(socket, IPPROTO_IP, IP_TOS, tos);
  return {};
}

std::error_code enable_receive_class(UdpSocket& socket) {
  bool v6 = false;
  if (const std::error_code ec = bound_to_ipv6(socket, v6)) return ec;
  if (!v6) return set_int_option(socket, IPPROTO_IP, IP_RECVTOS, 1);
  if (const std::error_code ec = set_int_option(socket, IPPROTO_IPV6, IPV6_RECVTCLASS, 1)) return ec;
  // IPv4 arrivals on a dual-stack socket carry their class only as IPv4's IP_TOS message.
  (void)set_int_option(socket, IPPROTO_IP, IP_RECVTOS, 1);
  return {};
}

}  // namespace skerrow
