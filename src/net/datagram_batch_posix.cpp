// Batches on Linux: recvmmsg and sendmmsg over message headers built once, pointing into the
// batch's own slots (bytes and peer addresses are received and sent in place, never copied).
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>

#include "net/datagram_batch.hpp"

// The batch receive below is an operation of Asio's epoll reactor, written against its interface
// for operations (reactor_op, start_op, cancel_ops_by_key) as Asio 1.22 has it.
#if ASIO_VERSION / 100 != 1022 || !defined(ASIO_HAS_EPOLL)
#error "receive_batch needs Asio 1.22's epoll reactor: check its reactor_op interface before building with another"
#endif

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

// The receive as an operation of the reactor itself. Asio's own operations cannot say "the queue
// is empty now": a datagram socket's receive never reports its descriptor exhausted, and a
// readiness wait re-arms the registration with an epoll_ctl every time. This one does, through
// the status that the reactor's operations return, so that after a short batch the next receive
// is queued without a system call and performed once the next datagram's edge arrives. It uses
// the reactor's operation interface of the Asio release that we build with (checked above).
namespace {

using Reactor = asio::detail::epoll_reactor;

// The socket's reactor registration, which Asio keeps in a protected member: a member pointer
// formed inside a derived class reads it without any cast of the object.
struct SocketInternals : UdpSocket {
  static auto& of(UdpSocket& socket) {
    constexpr auto member = &SocketInternals::impl_;
    return (socket.*member).get_implementation();
  }
};

// Cancels the queued receive when the task waiting for it is cancelled.
class ReceiveCancellation {
 public:
  ReceiveCancellation(Reactor* reactor, Reactor::per_descriptor_data* data, int descriptor)
      : reactor_(reactor), data_(data), descriptor_(descriptor) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(descriptor_, *data_, Reactor::read_op, this);
    }
  }

 private:
  Reactor* reactor_;
  Reactor::per_descriptor_data* data_;
  int descriptor_;
};

template <typename Handler, typename IoExecutor>
class BatchReceiveOp : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(BatchReceiveOp);

  BatchReceiveOp(UdpSocket& socket, DatagramBatch& batch, Handler& handler, const IoExecutor& io_ex)
      : reactor_op(asio::error_code(), &BatchReceiveOp::do_perform, &BatchReceiveOp::do_complete),
        socket_(socket),
        batch_(batch),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  Handler& handler() { return handler_; }

  // Called by the reactor at once (unless the last receive exhausted the socket) and after each
  // readiness edge, until it is done.
  static status do_perform(reactor_op* base) {
    auto* self = static_cast<BatchReceiveOp*>(base);
    const std::error_code ec = try_receive_batch(self->socket_, self->batch_);
    if (ec == asio::error::would_block) return not_done;
    self->ec_ = ec;
    return !ec && self->batch_.came_back_short() ? done_and_exhausted : done;
  }

  // As every operation of Asio's completes: the handler moved out, the memory freed, then the call.
  static void do_complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
    auto* self = static_cast<BatchReceiveOp*>(base);
    ptr p = {std::addressof(self->handler_), self, self};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(self->work_));
    asio::detail::binder1<Handler, asio::error_code> handler(self->handler_, self->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block fence(asio::detail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  UdpSocket& socket_;
  DatagramBatch& batch_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

struct InitiateBatchReceive {
  template <typename Handler>
  void operator()(Handler&& handler, UdpSocket* socket, DatagramBatch* batch) const {
    using Op = BatchReceiveOp<std::decay_t<Handler>, UdpSocket::executor_type>;
    auto& impl = SocketInternals::of(*socket);
    Reactor& reactor = asio::use_service<Reactor>(asio::query(socket->get_executor(), asio::execution::context));
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(*socket, *batch, handler, socket->get_executor());
    auto slot = asio::get_associated_cancellation_slot(p.p->handler());
    if (slot.is_connected()) {
      p.p->cancellation_key_ = &slot.template emplace<ReceiveCancellation>(&reactor, &impl.reactor_data_, impl.socket_);
    }
    reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
    p.v = p.p = nullptr;
  }
};

}  // namespace

asio::awaitable<std::error_code> receive_batch(UdpSocket& socket, DatagramBatch& batch) {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(InitiateBatchReceive{}, token, &socket,
                                                                         &batch);
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  co_return ec;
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
