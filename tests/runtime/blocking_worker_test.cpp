// The blocking worker hands calls to its thread and results back to the awaiting coroutine's
// loop: a bounded stress of that hand-off, meant for ThreadSanitizer and AddressSanitizer too.
#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/blocking_worker.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;

TEST(BlockingWorker, CallsRunOffTheLoopAndResultsComeBackOnIt) {
  constexpr int kCalls = 20000;
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  BlockingWorker worker("test-worker");

  std::promise<int> done;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        const auto loop_id = std::this_thread::get_id();
        int wrong = 0;
        for (int i = 0; i < kCalls; ++i) {
          std::thread::id ran_on;
          const int got = co_await worker.async_run<int>(
              ex, [&ran_on, i] { ran_on = std::this_thread::get_id(); return i * 2; }, asio::use_awaitable);
          if (got != i * 2 || ran_on == loop_id || std::this_thread::get_id() != loop_id) ++wrong;
        }
        done.set_value(wrong);
      },
      [](std::exception_ptr) {});
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
  work.reset();
  io.stop();
  loop.join();
}

}  // namespace
}  // namespace skerrow
