// The class of service of a datagram (DSCP, the upper six bits of the IPv4 TOS byte or the IPv6
// traffic class): marking what a socket sends, and reading the class of what it receives.
#pragma once

#include <cstdint>
#include <optional>
#include <system_error>

#include "net/socket.hpp"

namespace skerrow {

inline constexpr std::uint8_t kMaxDscp = 63;

// Marks every datagram the socket sends from now on with `dscp` (0-63); the ECN bits stay 0. On an
// IPv6 socket both the traffic class and, for IPv4-mapped peers, the IPv4 TOS are set. On Windows
// the system's QoS interface marks the socket's flow to the peer it is connected to (call after
// connecting); an account that may not is an error here and the socket sends unmarked.
std::error_code set_socket_dscp(UdpSocket& socket, std::uint8_t dscp);

// Asks the kernel to hand over the class of every datagram received on the socket, as a control
// message with the datagram (IPv4 TOS, IPv6 traffic class). An error where the system cannot.
std::error_code enable_receive_class(UdpSocket& socket);

}  // namespace skerrow
