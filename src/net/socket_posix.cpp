// UDP sockets on Linux. The steps follow the Windows ones; where Linux has no such option the
// step is simply absent: an unshared port is already exclusive (no SO_REUSEADDR/SO_REUSEPORT
// is ever set, so a second bind of the same port fails), and received ICMP errors are only
// reported on connected UDP sockets, which we never use.
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include <asio/use_awaitable.hpp>

#include "net/reactor_receive_posix.hpp"
#include "net/socket.hpp"
#include "net/socket_sys.hpp"

namespace skerrow {

namespace {

// asio's category, so that callers can compare with asio::error values.
std::error_code last_error() { return {errno, asio::error::get_system_category()}; }

int option_of(socket_sys::Buffer which) { return which == socket_sys::Buffer::receive ? SO_RCVBUF : SO_SNDBUF; }

}  // namespace

namespace socket_sys {

// An IPv6 socket serves IPv6 only, as on Windows: "[::]" then never takes an IPv4 port from
// another program, and senders never show as IPv4-mapped addresses. Linux's default depends on
// a sysctl, so it is set as part of creating the socket.
std::error_code open_socket(const asio::ip::udp& protocol, NativeSocket& out) {
  const int fd = ::socket(protocol.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error();
  const int on = 1;
  if (protocol == asio::ip::udp::v6() && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    const std::error_code ec = last_error();
    ::close(fd);
    return ec;
  }
  out = fd;
  return {};
}

void close_socket(NativeSocket s) { ::close(s); }

std::error_code set_buffer(NativeSocket s, Buffer which, std::uint64_t requested) {
  const int value = static_cast<int>(std::min<std::uint64_t>(requested, INT_MAX));
  if (::setsockopt(s, SOL_SOCKET, option_of(which), &value, sizeof value) != 0) return last_error();
  return {};
}

// Linux reports twice the size set (it counts its bookkeeping); that doubled value is what it
// grants, so it is what we compare.
std::optional<std::uint64_t> read_buffer(NativeSocket s, Buffer which) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(s, SOL_SOCKET, option_of(which), &value, &len) != 0 || value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::error_code set_nonblocking(NativeSocket s) {
  const int flags = ::fcntl(s, F_GETFL);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
  return {};
}

// Nothing to set: without SO_REUSEADDR/SO_REUSEPORT a second bind of the same port fails.
std::error_code set_exclusive(NativeSocket) { return {}; }

// Nothing to switch off: Linux reports received ICMP errors only on connected UDP sockets.
std::error_code disable_icmp_reset_reports(NativeSocket) { return {}; }

std::error_code bind_socket(NativeSocket s, const asio::ip::udp::endpoint& local) {
  if (::bind(s, local.data(), static_cast<socklen_t>(local.size())) != 0) return last_error();
  return {};
}

}  // namespace socket_sys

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

std::error_code try_send_connected(UdpSocket& socket, std::span<const std::uint8_t> bytes) {
  ssize_t n;
  do {
    n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return {};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
  return last_error();
}

asio::awaitable<ReceiveOutcome> wait_and_receive(UdpSocket& socket, std::span<std::uint8_t, 32> buffer,
                                                 UdpEndpoint& sender, ArrivalStamp* stamp) {
  for (;;) {
    co_await socket.async_wait(UdpSocket::wait_read, asio::use_awaitable);
    if (stamp) stamp->mark();
    ReceiveOutcome received = try_receive_datagram(socket, buffer, sender);
    if (received.error != asio::error::would_block) co_return received;
  }
}

// SO_TIMESTAMPNS: a software stamp taken as the datagram enters the receive path, on the
// realtime clock, in a timespec; the kernel never needs an extra call to deliver it. Sockets that
// also take send stamps get both through SO_TIMESTAMPING instead (see enable_send_timestamps).
std::error_code enable_receive_timestamps(UdpSocket& socket) {
  const int on = 1;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return last_error();
  return {};
}

// SO_TIMESTAMPING with software stamps both ways, replacing SO_TIMESTAMPNS (which would add a
// second receive stamp to every datagram): receive stamps then come as SCM_TIMESTAMPING, send
// stamps on the error queue, numbered (OPT_ID) and without a copy of the datagram (OPT_TSONLY).
std::error_code enable_send_timestamps(UdpSocket& socket) {
  const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                    SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) {
    return last_error();
  }
  const int off = 0;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &off, sizeof off);
  return {};
}

std::size_t take_send_stamps(UdpSocket& socket, std::span<SendStamp> out) {
  constexpr std::size_t kMost = 4;
  using Control = std::array<char, CMSG_SPACE(sizeof(scm_timestamping)) + CMSG_SPACE(sizeof(sock_extended_err)) +
                                       CMSG_SPACE(sizeof(sockaddr_in6)) + 32>;
  alignas(cmsghdr) std::array<Control, kMost> control;
  std::array<mmsghdr, kMost> msgs{};
  const unsigned count = static_cast<unsigned>(std::min(out.size(), kMost));
  for (unsigned i = 0; i < count; ++i) {
    msgs[i].msg_hdr.msg_control = control[i].data();
    msgs[i].msg_hdr.msg_controllen = control[i].size();
  }
  int n;
  do {
    n = ::recvmmsg(socket.native_handle(), msgs.data(), count, MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  std::size_t taken = 0;
  for (int i = 0; i < n; ++i) {
    std::optional<std::int64_t> stamp;
    std::optional<std::uint32_t> id;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
          c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
        scm_timestamping ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        stamp = static_cast<std::int64_t>(ts.ts[0].tv_sec) * 1'000'000'000 + ts.ts[0].tv_nsec;
      } else if (((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                  (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) &&
                 c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
        sock_extended_err err;
        std::memcpy(&err, CMSG_DATA(c), sizeof err);
        if (err.ee_errno == ENOMSG && err.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && err.ee_info == SCM_TSTAMP_SND) {
          id = err.ee_data;
        }
      }
    }
    if (stamp && id) out[taken++] = SendStamp{*id, *stamp};
  }
  return taken;
}

std::int64_t receive_stamp_clock_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string_view receive_stamp_clock_name() { return "realtime (SO_TIMESTAMPNS or SO_TIMESTAMPING)"; }

namespace {

// Room for the stamp (either form) and the class, and more: a control message the buffer cannot
// hold sets MSG_CTRUNC and is simply missing, which costs the stamp but not the datagram.
using StampControl = std::array<char, CMSG_SPACE(sizeof(scm_timestamping)) + CMSG_SPACE(sizeof(int)) + 32>;

msghdr stamped_message(iovec& iov, StampControl& control) {
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  return msg;
}

// One received datagram's outcome: its real length (MSG_TRUNC), over-long as a receive error, and
// the kernel's stamp when a control message carries it.
StampedReceiveOutcome stamped_outcome(msghdr& msg, std::size_t length, std::size_t room) {
  if (length > room) return {asio::error::message_size, 0, {}, {}};
  StampedReceiveOutcome out{{}, length, {}, {}};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
        c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      out.stamp_ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
               c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
      scm_timestamping ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      out.stamp_ns = static_cast<std::int64_t>(ts.ts[0].tv_sec) * 1'000'000'000 + ts.ts[0].tv_nsec;
    } else if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_TOS && c->cmsg_len >= CMSG_LEN(1)) {
      out.traffic_class = *reinterpret_cast<const std::uint8_t*>(CMSG_DATA(c));
    } else if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_TCLASS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int tclass;
      std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
      out.traffic_class = static_cast<std::uint8_t>(tclass);
    }
  }
  return out;
}

StampedReceiveOutcome receive_error() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0, {}, {}};
  return {last_error(), 0, {}, {}};
}

// One try of a stamped receive into the request: up to two datagrams, the second held in the stash.
ReceiveStep try_stamped(ReceiveRequest& r) {
  if (r.stamp) r.stamp->mark();
  StampedReceiveStash& stash = *r.stash;
  alignas(cmsghdr) std::array<StampControl, 2> control;
  std::array<iovec, 2> iov{{{r.buffer.data(), r.buffer.size()}, {stash.bytes.data(), stash.bytes.size()}}};
  std::array<mmsghdr, 2> msgs{};
  for (std::size_t i = 0; i < msgs.size(); ++i) msgs[i].msg_hdr = stamped_message(iov[i], control[i]);
  int n;
  do {
    // MSG_TRUNC: each datagram's real length, so that an over-long one is seen as such.
    n = ::recvmmsg(r.socket->native_handle(), msgs.data(), static_cast<unsigned>(msgs.size()),
                   MSG_DONTWAIT | MSG_TRUNC, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    r.outcome = receive_error();
    return r.outcome.error == asio::error::would_block ? ReceiveStep::nothing_yet : ReceiveStep::done;
  }
  r.outcome = stamped_outcome(msgs[0].msg_hdr, msgs[0].msg_len, r.buffer.size());
  // One datagram: the second slot found the queue empty. (Or an ICMP error reached the socket
  // between the two; the kernel keeps it for the next receive, which the next arrival or error
  // starts.)
  if (n == 1) return ReceiveStep::done_and_empty;
  stash.outcome = stamped_outcome(msgs[1].msg_hdr, msgs[1].msg_len, stash.bytes.size());
  stash.held = true;
  return ReceiveStep::done;
}

void wait_readable(ReceiveRequest& r, const asio::any_io_executor& ex, std::shared_ptr<ReceiveSink> sink) {
  auto done = [&r, ex, sink = std::move(sink)](std::error_code ec) mutable {
    if (ec) {
      r.outcome = {ec, 0, {}, {}};
    } else {
      if (r.stamp) r.stamp->mark();
      const ReceiveOutcome got = try_receive_datagram(*r.socket, r.buffer, r.from);
      if (got.error == asio::error::would_block) {
        wait_readable(r, ex, std::move(sink));
        return;
      }
      r.outcome = {got.error, got.size, {}, {}};
    }
    sink->received(r);
  };
  socket_sys::start_on(*r.socket, ex, [&](auto&& handler) { r.socket->async_wait(UdpSocket::wait_read, std::move(handler)); },
                       std::move(done));
}

}  // namespace

void socket_sys::receive_when_readable(ReceiveRequest& r, const asio::any_io_executor& ex,
                                       std::shared_ptr<ReceiveSink> sink) {
  wait_readable(r, ex, std::move(sink));
}

bool start_receive_stamped(ReceiveRequest& r, const asio::any_io_executor& ex, std::shared_ptr<ReceiveSink> sink) {
  if (r.stash->held) {
    r.stash->held = false;
    std::memcpy(r.buffer.data(), r.stash->bytes.data(), r.buffer.size());
    r.outcome = r.stash->outcome;
    return true;
  }
  auto done = [&r, sink = std::move(sink)](std::error_code ec) {
    if (ec) r.outcome = {ec, 0, {}, {}};
    sink->received(r);
  };
  socket_sys::start_on(
      *r.socket, ex,
      [&](auto&& handler) { start_reactor_receive(*r.socket, [&r] { return try_stamped(r); }, std::move(handler)); },
      std::move(done));
  return false;
}

}  // namespace skerrow
