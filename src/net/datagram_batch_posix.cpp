// Batches on Linux: recvmmsg and sendmmsg over message headers built once, pointing into the
// batch's own slots (bytes and peer addresses are received and sent in place, never copied).
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <asio/use_awaitable.hpp>

#include "net/datagram_batch.hpp"
#include "net/reactor_receive_posix.hpp"

namespace skerrow {

namespace {

std::error_code errno_code() { return {errno, asio::error::get_system_category()}; }

// Room for one control message: an arrival's packet information, or an answer's source. A
// receive's control data holds nothing else unless other options are switched on, and what does
// not fit is cut (MSG_CTRUNC) without costing the datagram.
struct alignas(cmsghdr) ControlRoom {
  std::array<unsigned char, CMSG_SPACE(sizeof(in6_pktinfo)) + 24> bytes;
};

// The arrival's destination (the local address the packet was for; for IPv4 the kernel's
// ipi_spec_dst, which is that address for unicast), an IPv4-mapped one as IPv4.
void note_arrival(msghdr& m, BatchDatagram& slot) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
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

// The control message that sends an answer from `slot.local`. The interface is left to the routing
// table (0), except for an IPv6 link-local source, which names its link. An IPv4 source goes as
// IP_PKTINFO also on a dual-stack IPv6 socket, whose IPv4 sends read it.
std::size_t answer_source(const BatchDatagram& slot, ControlRoom& room) {
  cmsghdr* c = reinterpret_cast<cmsghdr*>(room.bytes.data());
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

}  // namespace

struct DatagramBatch::Headers {
  std::array<mmsghdr, kCapacity> receive{};
  std::array<iovec, kCapacity> receive_iov{};
  // The answers of one batch, packed: send[k] is the k-th datagram that is answered.
  std::array<mmsghdr, kCapacity> send{};
  std::array<std::size_t, kCapacity> send_slot{};
  std::size_t send_count = 0;
  bool packed = false;
  // Only for a batch that answers from the arrival address: each receive's control data and each
  // answer's, allocated once when that is switched on.
  struct Controls {
    std::array<ControlRoom, kCapacity> receive;
    std::array<ControlRoom, kCapacity> send;
  };
  std::unique_ptr<Controls> controls;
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
  DatagramBatch::Headers& h = *batch.headers_;
  if (!h.controls) h.controls = std::make_unique<DatagramBatch::Headers::Controls>();
  for (std::size_t i = 0; i < DatagramBatch::kCapacity; ++i) {
    msghdr& m = h.receive[i].msg_hdr;
    m.msg_control = h.controls->receive[i].bytes.data();
    m.msg_controllen = sizeof(ControlRoom);
  }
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
      if (slot.local.is_unspecified()) {
        m.msg_control = nullptr;
        m.msg_controllen = 0;
      } else {
        ControlRoom& room = h.controls->send[h.send_count];
        m.msg_control = room.bytes.data();
        m.msg_controllen = answer_source(slot, room);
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
