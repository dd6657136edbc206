#include "runtime/shutdown.hpp"

#include <csignal>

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

OnePermitNotify& stop_notify() {
  static OnePermitNotify notify;
  return notify;
}

void notify_stop() { stop_notify().notify(); }

asio::awaitable<void> wait_for_shutdown() {
  auto ex = co_await asio::this_coro::executor;
  // The signal set exists only for the length of this wait: while no wait exists Ctrl+C gets the
  // operating system's default handling, which ends the process.
  asio::signal_set ctrl_c(ex);
  std::error_code ec;
  ctrl_c.add(SIGINT, ec);
  if (ec) {
    write_stderr(fmt::format("Warning: cannot install the Ctrl+C handler ({}); waiting for a service stop\n",
                             os_error_text(ec)));
    co_await stop_notify().async_wait(ex, asio::use_awaitable);
    co_return;
  }
  // Whichever fires first wins; the other wait is cancelled. A stop notification that picked this
  // wait but lost the race is handed on by the notification itself.
  co_await asio::experimental::make_parallel_group(ctrl_c.async_wait(asio::experimental::deferred),
                                                   stop_notify().async_wait(ex, asio::experimental::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

asio::awaitable<void> sleep_or_shutdown(std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await (timer.async_wait(asio::use_awaitable) || wait_for_shutdown());
}

}  // namespace skerrow
