// Races of the awaitable primitives against timers, task ends and Ctrl+C, repeated a bounded
// number of times while another thread notifies, sends or sets. Each completion must come back on
// the awaiting coroutine's own thread, and nothing handed over may be lost or delivered twice.
// Run these under ThreadSanitizer and AddressSanitizer too: a slot touched from a foreign thread
// shows there before it crashes.
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/shutdown.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;
using asio::experimental::deferred;

// One single-threaded loop on a thread of its own, as a worker of the program runs it.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  std::thread::id id() const { return thread_.get_id(); }

  // Runs `body` to its end on the loop; fails the test instead of hanging.
  void run(asio::awaitable<void> body, std::chrono::seconds bound = 60s) {
    std::promise<std::exception_ptr> done;
    asio::co_spawn(io_, std::move(body), [&done](std::exception_ptr e) { done.set_value(e); });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(bound), std::future_status::ready) << "stress loop hung";
    if (auto e = f.get()) std::rethrow_exception(e);
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

std::chrono::microseconds random_us(std::mt19937& rng, int max) {
  return std::chrono::microseconds(std::uniform_int_distribution<int>(0, max)(rng));
}

// The Aggregator's shape: a receive raced against a short timer, while a sender on another thread
// fills the channel. An item handed to a receive that then lost the race comes back in the group's
// results or goes back into the channel; either way each item is seen exactly once.
TEST(SyncStress, ChannelReceiveAgainstTimerWhileAnotherThreadSends) {
  constexpr int kRounds = 20000;
  constexpr int kItems = 20000;
  Loop loop;
  Channel<std::string> channel(1 << 20);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::mt19937 rng(1);
    for (int i = 0; i < kItems && !stop; ++i) {
      while (channel.try_send(std::to_string(i)) != Channel<std::string>::SendResult::sent && !stop) std::this_thread::yield();
      if (i % 8 == 0) std::this_thread::sleep_for(random_us(rng, 40));
    }
  });
  std::vector<int> seen(kItems, 0);
  int foreign_threads = 0;
  loop.run([&]() -> asio::awaitable<void> {
    const auto self = co_await asio::this_coro::executor;
    std::mt19937 rng(2);
    asio::steady_timer timer(self);
    for (int round = 0; round < kRounds; ++round) {
      timer.expires_after(random_us(rng, 40));
      auto [order, ec, item, timer_ec] =
          co_await asio::experimental::make_parallel_group(channel.async_receive(self, deferred),
                                                           timer.async_wait(deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)timer_ec;
      if (std::this_thread::get_id() != loop.id()) ++foreign_threads;
      if (!ec && item) ++seen[std::stoi(*item)];
    }
    // Whatever the rounds did not take is still in the channel.
    stop = true;
    channel.close();
    for (;;) {
      auto rest = co_await channel.async_receive(self, asio::use_awaitable);
      if (!rest) break;
      ++seen[std::stoi(*rest)];
    }
  }());
  sender.join();
  EXPECT_EQ(foreign_threads, 0);
  int missing = 0, doubled = 0, sent = 0;
  for (int n : seen) {
    if (n > 1) ++doubled;
    if (n >= 1) ++sent;
  }
  // The sender stops when the rounds end; every item it sent is received exactly once, in order of
  // sending as a prefix of 0..kItems-1.
  for (int i = 0; i < sent; ++i) missing += seen[i] == 0;
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_GT(sent, 0);
}

// Places taken on three loops, each take raced against a short timer (so that waits are dropped
// while queued and after a place was handed to them), while another thread moves the bound between
// two and three: never more holders than places, every place given back in the end, and each
// completion on its own loop.
TEST(SyncStress, PlaceQueueNeverHandsOutMoreThanItsPlaces) {
  constexpr int kLoops = 3;
  constexpr int kTakersPerLoop = 4;
  constexpr int kRounds = 1500;
  PlaceQueue places(3);
  std::atomic<int> holding{0}, most{0}, taken{0}, dropped{0}, foreign_threads{0};
  std::atomic<bool> done{false};
  std::thread mover([&] {
    std::mt19937 rng(9);
    while (!done) {
      places.set_bound(2 + static_cast<int>(rng() % 2));
      std::this_thread::sleep_for(random_us(rng, 200));
    }
  });
  {
    std::vector<std::unique_ptr<Loop>> loops;
    for (int l = 0; l < kLoops; ++l) loops.push_back(std::make_unique<Loop>());
    std::vector<std::thread> drivers;
    for (int l = 0; l < kLoops; ++l) {
      drivers.emplace_back([&, l] {
        Loop& loop = *loops[l];
        loop.run([&]() -> asio::awaitable<void> {
          const auto self = co_await asio::this_coro::executor;
          auto taker = [&](int seed) -> asio::awaitable<void> {
            std::mt19937 rng(static_cast<unsigned>(seed));
            asio::steady_timer timer(self);
            for (int round = 0; round < kRounds; ++round) {
              timer.expires_after(random_us(rng, 30));
              auto [order, take_ec, unused, timer_ec] =
                  co_await asio::experimental::make_parallel_group(places.async_take(self, deferred),
                                                                   timer.async_wait(deferred))
                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
              (void)order;
              (void)unused;
              (void)timer_ec;
              if (std::this_thread::get_id() != loop.id()) ++foreign_threads;
              if (take_ec) {
                ++dropped;
                continue;
              }
              ++taken;
              const int now = ++holding;
              for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
              }
              timer.expires_after(random_us(rng, 20));
              co_await timer.async_wait(asio::use_awaitable);
              --holding;
              places.release();
            }
          };
          std::vector<std::future<void>> takers;
          for (int t = 0; t < kTakersPerLoop; ++t) {
            takers.push_back(asio::co_spawn(self, taker(l * 100 + t), asio::use_future));
          }
          for (auto& f : takers) {
            while (f.wait_for(0s) != std::future_status::ready) {
              asio::steady_timer pause(self, 1ms);
              co_await pause.async_wait(asio::use_awaitable);
            }
            f.get();
          }
        }());
      });
    }
    for (auto& d : drivers) d.join();
  }
  done = true;
  mover.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(places.taken(), 0);
  EXPECT_EQ(taken + dropped, kLoops * kTakersPerLoop * kRounds);
  EXPECT_GT(taken.load(), 0);
  EXPECT_GT(dropped.load(), 0);
  EXPECT_EQ(foreign_threads.load(), 0);
}

// A task ending on another loop just as a bounded wait on it expires.
TEST(SyncStress, BoundedTaskWaitAgainstTheTaskEnding) {
  constexpr int kRounds = 5000;
  Loop waiter_loop;
  Loop task_loop;
  int foreign_threads = 0, ended = 0, timed_out = 0;
  waiter_loop.run([&]() -> asio::awaitable<void> {
    std::mt19937 rng(3);
    for (int round = 0; round < kRounds; ++round) {
      const auto delay = random_us(rng, 40);
      // The delay is a parameter, not a capture: the lambda is gone once the coroutine suspends.
      TaskHandle task = spawn_task(task_loop.executor(), [](std::chrono::microseconds d) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::use_awaitable);
      }(delay));
      auto end = co_await task.wait_for(random_us(rng, 40));
      if (std::this_thread::get_id() != waiter_loop.id()) ++foreign_threads;
      if (end) {
        ++ended;
        EXPECT_EQ(end->outcome, TaskOutcome::completed);
      } else {
        ++timed_out;
        co_await task.wait();  // the task still ends; its handle is awaited before it goes
      }
    }
  }());
  EXPECT_EQ(foreign_threads, 0);
  EXPECT_EQ(ended + timed_out, kRounds);
}

// Ctrl+C presses from another thread at random moments, many of them between two waits, while a
// hold keeps the registration: each press ends exactly one wait, none ends the process and none is
// lost, so the waiter sees as many ends as there were presses.
TEST(SyncStress, CtrlCHoldKeepsPressesBetweenWaits) {
  constexpr int kPresses = 2000;
  Loop loop;
  std::atomic<bool> registered{false};
  std::thread presser([&] {
    std::mt19937 rng(5);
    while (!registered) std::this_thread::yield();
    for (int i = 0; i < kPresses; ++i) {
      std::this_thread::sleep_for(random_us(rng, 60));
      std::raise(SIGINT);
    }
  });
  int ended = 0;
  int foreign_threads = 0;
  loop.run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    CtrlCHold hold(ex);
    std::mt19937 rng(6);
    co_await sleep_or_shutdown(1ms);  // the first wait registers, then ends at its bound
    registered = true;
    for (int i = 0; i < kPresses; ++i) {
      co_await wait_for_shutdown();
      if (std::this_thread::get_id() != loop.id()) ++foreign_threads;
      ++ended;
      // Time between waits, for presses to fall into.
      asio::steady_timer gap(ex, random_us(rng, 60));
      co_await gap.async_wait(asio::use_awaitable);
    }
  }());
  presser.join();
  EXPECT_EQ(ended, kPresses);
  EXPECT_EQ(foreign_threads, 0);
}

// A stop notification meeting Ctrl+C. A signal set kept for the whole test holds SIGINT, so a
// signal that arrives between two waits is absorbed instead of ending the test process; the stop
// notifications are kept as a permit, so every wait completes.
TEST(SyncStress, StopNotificationAgainstCtrlC) {
  constexpr int kRounds = 2000;
  Loop loop;
  asio::signal_set keeper(loop.executor(), SIGINT);
  keeper.async_wait([](std::error_code, int) {});
  std::atomic<int> waiting_round{-1};
  std::atomic<bool> finished{false};
  std::thread driver([&] {
    std::mt19937 rng(4);
    int fired = -1;
    while (!finished) {
      const int round = waiting_round.load();
      if (round == fired) {
        std::this_thread::yield();
        continue;
      }
      fired = round;
      std::this_thread::sleep_for(random_us(rng, 40));
      if (rng() % 2) std::raise(SIGINT);
      notify_stop();
    }
  });
  int foreign_threads = 0;
  loop.run([&]() -> asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      waiting_round = round;
      co_await wait_for_shutdown();
      if (std::this_thread::get_id() != loop.id()) ++foreign_threads;
    }
  }());
  finished = true;
  driver.join();
  keeper.cancel();
  EXPECT_EQ(foreign_threads, 0);
  // Consume a permit left by the last round so that later tests start clean.
  loop.run([]() -> asio::awaitable<void> {
    if (stop_notify().permit_pending()) co_await stop_notify().async_wait(co_await asio::this_coro::executor,
                                                                          asio::use_awaitable);
  }());
}

}  // namespace
}  // namespace skerrow
