// Batches on Linux: recvmmsg and sendmmsg over message headers built once, pointing into the
// batch's own slots (bytes and peer addresses are received and sent in place, never copied).
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <asio/use_awaitable.hpp>

#include "net/datagram_batch.hpp"
#include "net/dscp.hpp"
#include "net/dscp_posix.hpp"
#include "net/reactor_receive_posix.hpp"

namespace skerrow {

namespace {

std::error_code errno_code() { return {errno, asio::error::get_system_category()}; }

// Room for the control messages of one datagram: an arrival's packet information and class, or an
// answer's source and class. A receive's control data holds nothing else unless other options are
// switched on, and what does not fit is cut (MSG_CTRUNC) without costing the datagram.
struct alignas(cmsghdr) ControlRoom {
  std::array<unsigned char, CMSG_SPACE(sizeof(in6_pktinfo)) + dscp_cmsg::kSpace + 24> bytes;
};

// The arrival's destination (the local address the packet was for; for IPv4 the kernel's
// ipi_spec_dst, which is that address for unicast), an IPv4-mapped one as IPv4, and its class.
void note_arrival(msghdr& m, BatchDatagram& slot) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (const std::optional<std::uint8_t> dscp = dscp_cmsg::read(*c)) {
      slot.dscp = dscp;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      slot.local = asio::ip::address_v4(ntohl(info.ipi_spec_dst.s_addr));
      slot.local_interface = static_cast<std::uint32_t>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
      slot.local = arrival_address(bytes);
      slot.local_interface = info.ipi6_ifindex;
    }
  }
}

// The control message that sends an answer from `slot.local`, at `c`. The interface is left to the
// routing table (0), except for an IPv6 link-local source, which names its link. An IPv4 source
// goes as IP_PKTINFO also on a dual-stack IPv6 socket, whose IPv4 sends read it.
std::size_t answer_source(const BatchDatagram& slot, cmsghdr* c) {
  if (slot.local.is_v4()) {
    in_pktinfo info{};
    const auto bytes = slot.local.to_v4().to_bytes();
    std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
  }
  in6_pktinfo info{};
  const asio::ip::address_v6 v6 = slot.local.to_v6();
  const auto bytes = v6.to_bytes();
  std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
  info.ipi6_ifindex = v6.is_link_local() ? slot.local_interface : 0;
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return CMSG_SPACE(sizeof info);
}

// An IPv4 peer, or an IPv4-mapped one of a dual-stack socket: its datagrams go through IPv4.
bool ipv4_peer(const UdpEndpoint& peer) {
  if (peer.data()->sa_family == AF_INET) return true;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(peer.data());
  return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr);
}

// The control data of an answer: its source when noted, then its class when noted. Its length.
std::size_t answer_controls(const BatchDatagram& slot, ControlRoom& room) {
  unsigned char* at = room.bytes.data();
  if (!slot.local.is_unspecified()) at += answer_source(slot, reinterpret_cast<cmsghdr*>(at));
  if (slot.dscp) at += dscp_cmsg::write(reinterpret_cast<cmsghdr*>(at), ipv4_peer(slot.peer), *slot.dscp);
  return static_cast<std::size_t>(at - room.bytes.data());
}

}  // namespace

struct DatagramBatch::Headers {
  std::array<mmsghdr, kCapacity> receive{};
  std::array<iovec, kCapacity> receive_iov{};
  // The answers of one batch, packed: send[k] is the k-th datagram that is answered.
  std::array<mmsghdr, kCapacity> send{};
  std::array<std::size_t, kCapacity> send_slot{};
  std::size_t send_count = 0;
  bool packed = false;
  // Only for a batch that answers from the arrival address or in the arrival class: each
  // receive's control data and each answer's, allocated once when either is switched on.
  struct Controls {
    std::array<ControlRoom, kCapacity> receive;
    std::array<ControlRoom, kCapacity> send;
  };
  std::unique_ptr<Controls> controls;

  void attach_controls() {
    if (controls) return;
    controls = std::make_unique<Controls>();
    for (std::size_t i = 0; i < kCapacity; ++i) {
      msghdr& m = receive[i].msg_hdr;
      m.msg_control = controls->receive[i].bytes.data();
      m.msg_controllen = sizeof(ControlRoom);
    }
  }
};

DatagramBatch::DatagramBatch() : headers_(std::make_unique<Headers>()) {
  for (std::size_t i = 0; i < kCapacity; ++i) {
    BatchDatagram& slot = slots_[i];
    headers_->receive_iov[i] = {slot.bytes.data(), slot.bytes.size()};
    msghdr& h = headers_->receive[i].msg_hdr;
    h.msg_name = slot.peer.data();
    h.msg_namelen = static_cast<socklen_t>(slot.peer.capacity());
    h.msg_iov = &headers_->receive_iov[i];
    h.msg_iovlen = 1;
  }
}

DatagramBatch::~DatagramBatch() = default;

std::span<BatchDatagram> DatagramBatch::reset(std::size_t count) {
  count_ = count < kCapacity ? count : kCapacity;
  next_send_ = 0;
  headers_->send_count = 0;
  headers_->packed = false;
  for (std::size_t i = 0; i < count_; ++i) {
    slots_[i].answer = false;
    slots_[i].receive_error.clear();
    slots_[i].send_error.clear();
    slots_[i].local = asio::ip::address();
    slots_[i].local_interface = 0;
    slots_[i].dscp.reset();
  }
  return datagrams();
}

bool DatagramBatch::came_back_short() const { return count_ < kCapacity; }

std::error_code try_receive_batch(UdpSocket& socket, DatagramBatch& batch) {
  auto& headers = batch.headers_->receive;
  const bool noting = batch.headers_->controls != nullptr;
  // The kernel wrote the address and control lengths of the last batch's datagrams only.
  for (std::size_t i = 0; i < batch.count_; ++i) {
    headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(batch.slots_[i].peer.capacity());
    if (noting) headers[i].msg_hdr.msg_controllen = sizeof(ControlRoom);
  }
  batch.reset(0);
  // With MSG_TRUNC each message's length is the datagram's real length even when it did not fit,
  // so an over-long datagram is seen as such (and never decoded), as on Windows. A failure after
  // the first datagram is kept by the kernel and reported by the next call.
  int n;
  do {
    n = ::recvmmsg(socket.native_handle(), headers.data(), static_cast<unsigned>(headers.size()),
                   MSG_DONTWAIT | MSG_TRUNC, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return errno_code();
  }
  for (BatchDatagram& slot : batch.reset(static_cast<std::size_t>(n))) {
    mmsghdr& h = headers[static_cast<std::size_t>(&slot - batch.slots_.data())];
    slot.size = h.msg_len;
    if (slot.size > slot.bytes.size() || (h.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      slot.receive_error = asio::error::message_size;
      slot.size = 0;
    }
    if (noting) note_arrival(h.msg_hdr, slot);
  }
  return {};
}

// After a short batch the next receive waits for the next arrival without a system call (see
// reactor_receive_posix.hpp).
asio::awaitable<std::error_code> receive_batch(UdpSocket& socket, DatagramBatch& batch) {
  std::error_code received;
  co_await reactor_receive(socket, [&] {
    received = try_receive_batch(socket, batch);
    if (received == asio::error::would_block) return ReceiveStep::nothing_yet;
    return !received && batch.came_back_short() ? ReceiveStep::done_and_empty : ReceiveStep::done;
  });
  co_return received;
}

std::error_code answer_from_arrival_address(UdpSocket& socket, DatagramBatch& batch) {
  std::error_code ec;
  const UdpEndpoint local = socket.local_endpoint(ec);
  if (ec) return ec;
  const bool v6 = local.address().is_v6();
  const int on = 1;
  const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int option = v6 ? IPV6_RECVPKTINFO : IP_PKTINFO;
  if (::setsockopt(socket.native_handle(), level, option, &on, sizeof on) != 0) return errno_code();
  batch.headers_->attach_controls();
  return {};
}

std::error_code answer_in_arrival_class(UdpSocket& socket, DatagramBatch& batch) {
  if (const std::error_code ec = enable_receive_class(socket)) return ec;
  batch.headers_->attach_controls();
  return {};
}

std::error_code try_send_batch(UdpSocket& socket, DatagramBatch& batch) {
  DatagramBatch::Headers& h = *batch.headers_;
  // Pack the answers into consecutive headers the first time round.
  if (!h.packed) {
    h.packed = true;
    for (std::size_t i = 0; i < batch.count_; ++i) {
      BatchDatagram& slot = batch.slots_[i];
      if (!slot.answer) continue;
      msghdr& m = h.send[h.send_count].msg_hdr;
      m.msg_name = slot.peer.data();
      m.msg_namelen = static_cast<socklen_t>(slot.peer.size());
      m.msg_iov = &h.receive_iov[i];  // the answer is built in place, 32 bytes
      m.msg_iovlen = 1;
      if (!h.controls || (slot.local.is_unspecified() && !slot.dscp)) {
        m.msg_control = nullptr;
        m.msg_controllen = 0;
      } else {
        ControlRoom& room = h.controls->send[h.send_count];
        m.msg_control = room.bytes.data();
        m.msg_controllen = answer_controls(slot, room);
      }
      h.send_slot[h.send_count++] = i;
    }
  }
  while (batch.next_send_ < h.send_count) {
    const std::size_t left = h.send_count - batch.next_send_;
    const int n = ::sendmmsg(socket.native_handle(), &h.send[batch.next_send_], static_cast<unsigned>(left),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      // These went out. When an answer fails after the first of a call, the call stops there and
      // its error is lost: the next call starts with that answer and reports it.
      batch.next_send_ += static_cast<std::size_t>(n);
      if (n == 0) break;  // not for a nonempty call; never spin on it
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    batch.slots_[h.send_slot[batch.next_send_++]].send_error = errno_code();
  }
  return {};
}

}  // namespace skerrow
