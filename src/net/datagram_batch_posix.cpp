// Batches on Linux: recvmmsg and sendmmsg over message headers built once, pointing into the
// batch's own slots (bytes and peer addresses are received and sent in place, never copied).
#include <sys/socket.h>

#include <cerrno>

#include <asio/use_awaitable.hpp>

#include "net/datagram_batch.hpp"
#include "net/reactor_receive_posix.hpp"

namespace skerrow {

namespace {

std::error_code errno_code() { return {errno, asio::error::get_system_category()}; }

}  // namespace

struct DatagramBatch::Headers {
  std::array<mmsghdr, kCapacity> receive{};
  std::array<iovec, kCapacity> receive_iov{};
  // The answers of one batch, packed: send[k] is the k-th datagram that is answered.
  std::array<mmsghdr, kCapacity> send{};
  std::array<std::size_t, kCapacity> send_slot{};
  std::size_t send_count = 0;
  bool packed = false;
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
  }
  return datagrams();
}

bool DatagramBatch::came_back_short() const { return count_ < kCapacity; }

std::error_code try_receive_batch(UdpSocket& socket, DatagramBatch& batch) {
  auto& headers = batch.headers_->receive;
  // The kernel wrote the address lengths of the last batch's datagrams only.
  for (std::size_t i = 0; i < batch.count_; ++i) {
    headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(batch.slots_[i].peer.capacity());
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
    const mmsghdr& h = headers[static_cast<std::size_t>(&slot - batch.slots_.data())];
    slot.size = h.msg_len;
    if (slot.size > slot.bytes.size() || (h.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      slot.receive_error = asio::error::message_size;
      slot.size = 0;
    }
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
