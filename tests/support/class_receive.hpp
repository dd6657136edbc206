// Receiving a datagram with the class (DSCP) it arrived in, for tests of marking on loopback: the
// socket must have enable_receive_class on.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "net/dscp_posix.hpp"
#include "net/socket.hpp"

namespace skerrow::support {

struct ClassedDatagram {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t size = 0;
  std::optional<std::uint8_t> dscp;  // absent when the datagram came without its class
};

// The first datagram that reaches `s` within about a second, or nothing.
inline std::optional<ClassedDatagram> receive_with_class(UdpSocket& s) {
  ClassedDatagram got;
  alignas(cmsghdr) unsigned char control[256];
  for (int i = 0; i < 1000; ++i) {
    iovec iov{got.bytes.data(), got.bytes.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(s.native_handle(), &m, MSG_DONTWAIT);
    if (n >= 0) {
      got.size = static_cast<std::size_t>(n);
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (const auto dscp = dscp_cmsg::read(*c)) got.dscp = dscp;
      }
      return got;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace skerrow::support
