// A receive that is an operation of the loop's epoll reactor itself (Linux only).
//
// Asio registers every socket with its epoll set once, edge-triggered. Its own operations cannot
// say "the queue is empty now": a datagram socket's receive never reports its descriptor
// exhausted, and a readiness wait re-arms the registration with an epoll_ctl every time. This one
// can, through the status that the reactor's operations return: after a receive that emptied the
// queue, the next one is queued without any system call and performed once the next datagram's
// edge arrives; otherwise it is tried at once. It is written against the reactor's interface for
// operations (reactor_op, start_op, cancel_ops_by_key) of the Asio release we build with.
#pragma once

#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>

#include "net/socket.hpp"

#if ASIO_VERSION / 100 != 1022 || !defined(ASIO_HAS_EPOLL)
#error "reactor_receive needs Asio 1.22's epoll reactor: check its reactor_op interface before building with another"
#endif

namespace skerrow {

// What one try of a receive found.
enum class ReceiveStep {
  nothing_yet,     // would block: wait for the next edge
  done,            // finished; more may be queued
  done_and_empty,  // finished, and the socket's queue was empty when it returned
};

namespace reactor_receive_detail {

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
class Cancellation {
 public:
  Cancellation(Reactor* reactor, Reactor::per_descriptor_data* data, int descriptor)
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

template <typename Try, typename Handler, typename IoExecutor>
class Op : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(Op);

  Op(Try& attempt, Handler& handler, const IoExecutor& io_ex)
      : reactor_op(asio::error_code(), &Op::do_perform, &Op::do_complete),
        try_(std::move(attempt)),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  Handler& handler() { return handler_; }

  // Called by the reactor at once (unless the last receive emptied the queue) and after each
  // readiness edge, until it is done.
  static status do_perform(reactor_op* base) {
    switch (static_cast<Op*>(base)->try_()) {
      case ReceiveStep::nothing_yet:
        return not_done;
      case ReceiveStep::done:
        return done;
      case ReceiveStep::done_and_empty:
        break;
    }
    return done_and_exhausted;
  }

  // As every operation of Asio's completes: the handler moved out, the memory freed, then the call.
  static void do_complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
    auto* self = static_cast<Op*>(base);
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
  Try try_;  // small: a coroutine's refers to its frame
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

template <typename Try>
struct Initiate {
  template <typename Handler>
  void operator()(Handler&& handler, UdpSocket* socket, Try* attempt) const {
    using O = Op<Try, std::decay_t<Handler>, UdpSocket::executor_type>;
    auto& impl = SocketInternals::of(*socket);
    Reactor& reactor = asio::use_service<Reactor>(asio::query(socket->get_executor(), asio::execution::context));
    typename O::ptr p = {std::addressof(handler), O::ptr::allocate(handler), nullptr};
    p.p = new (p.v) O(*attempt, handler, socket->get_executor());
    auto slot = asio::get_associated_cancellation_slot(p.p->handler());
    if (slot.is_connected()) {
      p.p->cancellation_key_ = &slot.template emplace<Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);
    }
    reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
    p.v = p.p = nullptr;
  }
};

}  // namespace reactor_receive_detail

// The same without a coroutine: `handler(std::error_code)` is called once `attempt` gave something
// other than nothing_yet (success) or once the socket was cancelled or closed (operation_aborted),
// through the loop, never from within this call. The operation keeps its own `attempt`.
template <typename Try, typename Handler>
void start_reactor_receive(UdpSocket& socket, Try attempt, Handler&& handler) {
  reactor_receive_detail::Initiate<Try>{}(std::forward<Handler>(handler), &socket, &attempt);
}

// Calls `attempt` (on the socket's loop) until it gives something other than nothing_yet: at once
// unless the last attempt on this socket found its queue empty, then after each readiness edge.
// `attempt` keeps its own results. Throws operation_aborted when the task is cancelled, as every
// wait of a task does.
template <typename Try>
asio::awaitable<void> reactor_receive(UdpSocket& socket, Try attempt) {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(reactor_receive_detail::Initiate<Try>{},
                                                                         token, &socket, &attempt);
  if (ec) throw std::system_error(ec);
}

}  // namespace skerrow
