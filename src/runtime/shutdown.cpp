#include "runtime/shutdown.hpp"

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/console.hpp"
#include "runtime/result.hpp"

namespace skerrow {

struct CtrlCHold::Registration {
  explicit Registration(const asio::any_io_executor& ex) : set(ex) {}
  asio::signal_set set;
  std::mutex mutex;    // guards `added`
  bool added = false;  // SIGINT is added at the first wait, as a wait of its own would add it
};

namespace {
std::atomic<CtrlCHold::Registration*> g_hold{nullptr};
}  // namespace

CtrlCHold::CtrlCHold(const asio::any_io_executor& ex) : registration_(std::make_unique<Registration>(ex)) {
  g_hold.store(registration_.get(), std::memory_order_release);
}

CtrlCHold::~CtrlCHold() { g_hold.store(nullptr, std::memory_order_release); }

OnePermitNotify& stop_notify() {
  static OnePermitNotify notify;
  return notify;
}

void notify_stop() { stop_notify().notify(); }

asio::awaitable<void> wait_for_shutdown() {
  auto ex = co_await asio::this_coro::executor;
  // Without a hold the signal set exists only for the length of this wait: while no wait exists
  // Ctrl+C gets the operating system's default handling, which ends the process.
  std::optional<asio::signal_set> own;
  asio::signal_set* ctrl_c = nullptr;
  std::error_code ec;
  if (CtrlCHold::Registration* held = g_hold.load(std::memory_order_acquire)) {
    std::lock_guard lock(held->mutex);
    if (!held->added) {
      held->set.add(SIGINT, ec);
      held->added = !ec;
    }
    ctrl_c = &held->set;
  } else {
    own.emplace(ex);
    own->add(SIGINT, ec);
    ctrl_c = &*own;
  }
  if (ec) {
    write_stderr(fmt::format("Warning: cannot install the Ctrl+C handler ({}); waiting for a service stop\n",
                             os_error_text(ec)));
    co_await stop_notify().async_wait(ex, asio::use_awaitable);
    co_return;
  }
  // Whichever fires first wins; the other wait is cancelled. A stop notification that picked this
  // wait but lost the race is handed on by the notification itself.
  co_await asio::experimental::make_parallel_group(ctrl_c->async_wait(asio::experimental::deferred),
                                                   stop_notify().async_wait(ex, asio::experimental::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

asio::awaitable<void> sleep_or_shutdown(std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await (timer.async_wait(asio::use_awaitable) || wait_for_shutdown());
}

}  // namespace skerrow
