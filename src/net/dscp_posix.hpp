// The class of a datagram in control messages, on Linux: read from what a receive hands over
// (IP_TOS, a byte, for IPv4 arrivals, also on a dual-stack IPv6 socket; IPV6_TCLASS, an int, for
// IPv6 ones) and written for a send. For the receives of this folder that take control data.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace skerrow::dscp_cmsg {

// Room that one class message takes in a control buffer, sent or received.
inline constexpr std::size_t kSpace = CMSG_SPACE(sizeof(int));

// The DSCP carried by `c`, or nothing when `c` is another message (or too short to be one).
inline std::optional<std::uint8_t> read(const cmsghdr& c) {
  const bool tos = c.cmsg_level == IPPROTO_IP && c.cmsg_type == IP_TOS;
  const bool tclass = c.cmsg_level == IPPROTO_IPV6 && c.cmsg_type == IPV6_TCLASS;
  if (!tos && !tclass) return std::nullopt;
  const unsigned char* data = CMSG_DATA(&c);
  if (c.cmsg_len >= CMSG_LEN(sizeof(int))) {
    int value;
    std::memcpy(&value, data, sizeof value);
    return static_cast<std::uint8_t>((value & 0xff) >> 2);
  }
  if (c.cmsg_len >= CMSG_LEN(1)) return static_cast<std::uint8_t>(data[0] >> 2);
  return std::nullopt;
}

// Writes at `c` the message that sends a datagram in class `dscp` (ECN bits 0): IP_TOS for an
// IPv4 peer (an IPv4-mapped one too: a dual-stack socket's IPv4 sends read only IPv4 messages),
// IPV6_TCLASS for an IPv6 peer. Gives the room it took (kSpace).
inline std::size_t write(cmsghdr* c, bool ipv4_peer, std::uint8_t dscp) {
  const int value = dscp << 2;
  c->cmsg_level = ipv4_peer ? IPPROTO_IP : IPPROTO_IPV6;
  c->cmsg_type = ipv4_peer ? IP_TOS : IPV6_TCLASS;
  c->cmsg_len = CMSG_LEN(sizeof value);
  std::memcpy(CMSG_DATA(c), &value, sizeof value);
  return kSpace;
}

}  // namespace skerrow::dscp_cmsg
