// Awaitable synchronisation that Asio does not offer in the form we need: a one-permit notification
// whose chosen-but-dropped waiter passes the notification on, a set-once event, a queue for a
// bounded number of places, and a bounded channel whose receiver still drains buffered items after the senders are gone and which grows as
// it fills. All are thread-safe: notify, set and send may be called from any thread.
//
// Every wait names the executor it completes on (the awaiting coroutine's own): an operation inside
// a parallel group has no associated executor, and falling back to Asio's system executor would
// complete it on a pool thread, racing the group's other branch for the same cancellation slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace skerrow {
namespace detail {

// A parked wait. `queued` is guarded by the owner's mutex; `cancel_requested` records a cancellation
// that arrived after the waiter was chosen, so that its completion can hand the value back.
template <typename V>
struct Waiter : std::enable_shared_from_this<Waiter<V>> {
  virtual ~Waiter() = default;
  // Completes the wait on the handler's own executor.
  virtual void deliver(std::error_code ec, V value) = 0;
  bool queued = true;
  std::atomic<bool> cancel_requested{false};
};

template <typename V>
using GiveBack = std::function<void(V&&)>;

template <typename V, typename Handler, typename Executor>
class WaiterImpl final : public Waiter<V> {
 public:
  WaiterImpl(Handler h, const Executor& fallback, GiveBack<V> give_back)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_, fallback), asio::execution::outstanding_work.tracked)),
        give_back_(std::move(give_back)) {}

  void deliver(std::error_code ec, V value) override {
    auto self = std::static_pointer_cast<WaiterImpl>(this->shared_from_this());
    asio::post(work_, [self, ec, v = std::move(value)]() mutable { self->finish(ec, std::move(v)); });
  }

 private:
  // Runs on the waiter's executor, the only place besides the owner's lock where its slot is touched.
  void finish(std::error_code ec, V value) {
    asio::get_associated_cancellation_slot(handler_).clear();
    if (!ec && this->cancel_requested.load()) {
      // Chosen, then dropped before it could complete: what it was given goes back to the owner.
      if (give_back_) give_back_(std::move(value));
      ec = asio::error::operation_aborted;
      value = V{};
    }
    Handler h = std::move(handler_);
    std::move(h)(ec, std::move(value));
  }

  Handler handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler, Executor>>(),
                        asio::execution::outstanding_work.tracked)) work_;
  GiveBack<V> give_back_;
};

// The oldest-first queue of waiters shared by the primitives below.
template <typename V>
class WaiterQueue {
 public:
  // Starts a wait that completes on `ex` (or the handler's own executor). `ready` runs under the lock
  // and gives a value when the wait can complete at once.
  template <typename Executor, typename Token, typename Ready>
  auto async_wait(const Executor& ex, Token&& token, Ready ready, GiveBack<V> give_back) {
    return asio::async_initiate<Token, void(std::error_code, V)>(
        [this, ex, ready = std::move(ready), give_back = std::move(give_back)](auto handler) mutable {
          using H = std::decay_t<decltype(handler)>;
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto w = std::make_shared<WaiterImpl<V, H, Executor>>(std::move(handler), ex, std::move(give_back));
          std::unique_lock lock(mutex_);
          if (std::optional<V> now = ready()) {
            lock.unlock();
            w->queued = false;
            w->deliver({}, std::move(*now));
            return;
          }
          // The slot is assigned before the waiter becomes visible to notifiers: once queued it can be
          // delivered at once, and its completion clears the slot.
          if (slot.is_connected()) {
            std::weak_ptr<Waiter<V>> weak = w;
            slot.assign([this, weak](asio::cancellation_type type) {
              if (type == asio::cancellation_type::none) return;
              if (auto s = weak.lock()) cancel(s);
            });
          }
          queue_.push_back(w);
        },
        token);
  }

  std::mutex& mutex() { return mutex_; }
  bool has_waiters_locked() const { return !queue_.empty(); }

  std::shared_ptr<Waiter<V>> pop_oldest_locked() {
    if (queue_.empty()) return nullptr;
    auto w = std::move(queue_.front());
    queue_.erase(queue_.begin());
    w->queued = false;
    return w;
  }

 private:
  void cancel(const std::shared_ptr<Waiter<V>>& w) {
    std::unique_lock lock(mutex_);
    if (w->queued) {
      std::erase(queue_, w);
      w->queued = false;
      lock.unlock();
      w->deliver(asio::error::operation_aborted, V{});
    } else {
      w->cancel_requested = true;
    }
  }

  std::mutex mutex_;
  // Rarely more than one waiter; a vector allocates nothing until the first (a deque takes over
  // half a kilobyte at construction, and a fleet holds thousands of these).
  std::vector<std::shared_ptr<Waiter<V>>> queue_;
};

}  // namespace detail

// Notifying wakes the waiter that has waited longest, or keeps one permit when nobody waits.
// A waiter that was chosen but dropped before it completed passes the notification on.
class OnePermitNotify {
 public:
  void notify() {
    std::unique_lock lock(waiters_.mutex());
    if (auto w = waiters_.pop_oldest_locked()) {
      lock.unlock();
      w->deliver({}, true);
    } else {
      permit_ = true;
    }
  }

  // Completes on `ex` with success, or operation_aborted when cancelled. The owner must outlive the wait.
  template <typename Executor, typename Token>
  auto async_wait(const Executor& ex, Token&& token) {
    return waiters_.async_wait(
        ex, std::forward<Token>(token),
        [this]() -> std::optional<bool> {
          if (!permit_) return std::nullopt;
          permit_ = false;
          return true;
        },
        [this](bool&&) { notify(); });
  }

  bool permit_pending() {
    std::lock_guard lock(waiters_.mutex());
    return permit_;
  }

 private:
  detail::WaiterQueue<bool> waiters_;
  bool permit_ = false;
};

// Set once; every current and later wait completes.
class DoneEvent {
 public:
  void set() {
    std::unique_lock lock(waiters_.mutex());
    set_ = true;
    while (auto w = waiters_.pop_oldest_locked()) w->deliver({}, true);
  }
  bool is_set() {
    std::lock_guard lock(waiters_.mutex());
    return set_;
  }
  template <typename Executor, typename Token>
  auto async_wait(const Executor& ex, Token&& token) {
    return waiters_.async_wait(
        ex, std::forward<Token>(token),
        [this]() -> std::optional<bool> { return set_ ? std::optional(true) : std::nullopt; }, nullptr);
  }

 private:
  detail::WaiterQueue<bool> waiters_;
  bool set_ = false;
};

// At most `bound` places held at once. A wait for a place is served oldest first, as soon as one
// is given back; a place handed to a waiter that was dropped before it completed passes on. The
// bound may change at any time: a lower one takes effect as places are given back.
class PlaceQueue {
 public:
  explicit PlaceQueue(int bound) : bound_(bound) {}

  // Completes on `ex` holding a place (give it back with release()), or with operation_aborted
  // when cancelled first. The queue must outlive the wait.
  template <typename Executor, typename Token>
  auto async_take(const Executor& ex, Token&& token) {
    return waiters_.async_wait(
        ex, std::forward<Token>(token),
        [this]() -> std::optional<bool> {
          if (taken_ >= bound_) return std::nullopt;
          ++taken_;
          return true;
        },
        [this](bool&&) { release(); });
  }

  // Gives a place back: to the longest waiter while the bound allows, else free.
  void release() {
    std::unique_lock lock(waiters_.mutex());
    if (taken_ <= bound_) {
      if (auto w = waiters_.pop_oldest_locked()) {
        lock.unlock();
        w->deliver({}, true);
        return;
      }
    }
    --taken_;
  }

  void set_bound(int bound) {
    std::vector<std::shared_ptr<detail::Waiter<bool>>> served;
    {
      std::lock_guard lock(waiters_.mutex());
      bound_ = bound;
      while (taken_ < bound_) {
        auto w = waiters_.pop_oldest_locked();
        if (!w) break;
        ++taken_;
        served.push_back(std::move(w));
      }
    }
    for (auto& w : served) w->deliver({}, true);
  }

  int taken() {
    std::lock_guard lock(waiters_.mutex());
    return taken_;
  }

 private:
  detail::WaiterQueue<bool> waiters_;
  int bound_;
  int taken_ = 0;
};

// A bounded multi-producer, single-consumer queue. `try_send` never waits; `close` is what dropping
// the last sender means: the receiver still gets what is buffered, then a closed result. The buffer
// grows as it fills, so a large capacity costs nothing up front.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  enum class SendResult { sent, full, closed };

  SendResult try_send(T item) {
    std::unique_lock lock(waiters_.mutex());
    if (closed_) return SendResult::closed;
    if (auto w = waiters_.pop_oldest_locked()) {
      lock.unlock();
      w->deliver({}, std::optional<T>(std::move(item)));
      return SendResult::sent;
    }
    if (buffer_.size() >= capacity_) return SendResult::full;
    buffer_.push_back(std::move(item));
    return SendResult::sent;
  }

  void close() {
    std::unique_lock lock(waiters_.mutex());
    closed_ = true;
    // Buffered items are still there for the receiver; a waiting receiver means the buffer is empty.
    while (auto w = waiters_.pop_oldest_locked()) w->deliver({}, std::optional<T>());
  }

  // Completes on `ex` with an item, or with an empty optional once the channel is closed and drained.
  template <typename Executor, typename Token>
  auto async_receive(const Executor& ex, Token&& token) {
    return waiters_.async_wait(
        ex, std::forward<Token>(token),
        [this]() -> std::optional<std::optional<T>> {
          if (!buffer_.empty()) {
            std::optional<T> item(std::move(buffer_.front()));
            buffer_.pop_front();
            return item;
          }
          if (closed_) return std::optional<T>();
          return std::nullopt;
        },
        [this](std::optional<T>&& item) {
          if (!item) return;
          std::lock_guard lock(waiters_.mutex());
          buffer_.push_front(std::move(*item));
        });
  }

  std::size_t size() {
    std::lock_guard lock(waiters_.mutex());
    return buffer_.size();
  }

 private:
  detail::WaiterQueue<std::optional<T>> waiters_;
  std::deque<T> buffer_;
  std::size_t capacity_;
  bool closed_ = false;
};

// The queue of JSON texts between the runs, the Aggregator and the POST actor.
using TextChannel = Channel<std::string>;

}  // namespace skerrow
