/*
 * Each sleep is a timer on the awaiting coroutine's own executor, and cancelling the coroutine's
 * wait ends it early by an exception.
 */
#include "runtime/sleep.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace skerrow {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::optional<std::chrono::steady_clock::time_point> when) {
  // sleep_forever never returns normally, so an empty `when` is not dereferenced below.
  if (!when) co_await sleep_forever();
  asio::steady_timer timer(co_await asio::this_coro::executor, *when);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The timer is armed again each day, so only an exception from the wait leaves the loop.
    timer.expires_after(std::chrono::hours(24));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace skerrow
