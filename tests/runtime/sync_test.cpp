// The awaitable primitives, the task handle and the shutdown signal, driven on a real io_context.
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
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

// Runs the context until `done` or a bound; tests never hang.
void run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
  // Reaching the bound is silent, so a caller learns whether it succeeded by checking its own
  // condition afterwards.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // Short slices let `done` be checked again between them, even while something pending keeps
    // the context from running dry.
    io.run_for(10ms);
    // A context that runs out of work stops, and every later run returns at once until restart.
    // This also recovers from a plain run_for in a test that left it stopped: the first pass does
    // nothing but restart, the next one runs the handlers.
    if (io.stopped()) io.restart();
  }
}

// A waiter on `n` that records when it completes and with what.
struct Recorder {
  // Two levels to read: an empty optional means the handler has not run, while a held error code
  // that tests false means the wait succeeded.
  std::optional<std::error_code> result;
};

// Returns before the wait exists; the waiter joins `n` once the context runs the posted handler.
// `n`, `r` and the signal behind `cancel` must therefore outlive that run.
void start_wait(asio::io_context& io, OnePermitNotify& n, Recorder& r, asio::cancellation_signal* cancel = nullptr) {
  // Completions run on the io_context, as a coroutine's run on its own executor.
  auto handler = asio::bind_executor(io, [&r](std::error_code ec, bool) { r.result = ec; });
  // `handler` and `cancel` are copied because they are locals of this function, while `io` and `n`
  // refer to the caller's objects. `mutable` lets the copied handler be moved into the wait.
  asio::post(io, [&, handler, cancel]() mutable {
    if (cancel) {
      n.async_wait(io.get_executor(), asio::bind_cancellation_slot(cancel->slot(), std::move(handler)));
    } else {
      n.async_wait(io.get_executor(), std::move(handler));
    }
  });
}

TEST(OnePermitNotify, KeepsOnePermitForLaterWaiters) {
  asio::io_context io;
  OnePermitNotify n;
  n.notify();
  n.notify();  // two notifications without a waiter leave one permit
  Recorder first, second;
  start_wait(io, n, first);
  run_until(io, [&] { return first.result.has_value(); });
  ASSERT_TRUE(first.result);
  EXPECT_FALSE(*first.result);
  start_wait(io, n, second);
  // A fixed run instead of run_until, since the point is that nothing completes. A second stored
  // permit would show here as a result.
  io.run_for(100ms);
  EXPECT_FALSE(second.result) << "the permit was used up by the first waiter";
  n.notify();
  run_until(io, [&] { return second.result.has_value(); });
  EXPECT_TRUE(second.result && !*second.result);
}

TEST(OnePermitNotify, WakesTheOldestWaiterOnly) {
  asio::io_context io;
  OnePermitNotify n;
  Recorder oldest, newest;
  start_wait(io, n, oldest);
  // Running the loop before the second wait is posted settles which waiter is older.
  io.run_for(20ms);
  start_wait(io, n, newest);
  io.run_for(20ms);
  n.notify();
  run_until(io, [&] { return oldest.result.has_value(); });
  // run_until returns as soon as the oldest waiter is done, so this extra time lets a wrongly
  // woken second waiter show itself.
  io.run_for(50ms);
  EXPECT_TRUE(oldest.result && !*oldest.result);
  EXPECT_FALSE(newest.result);
  EXPECT_FALSE(n.permit_pending());
}

// The cancel comes before any notification. If the aborted waiter stayed queued, the later notify
// would be spent on it and no permit would be pending at the end.
TEST(OnePermitNotify, CancelledQueuedWaiterLeavesNotificationForOthers) {
  asio::io_context io;
  OnePermitNotify n;
  asio::cancellation_signal cancel;
  Recorder dropped;
  start_wait(io, n, dropped, &cancel);
  io.run_for(20ms);
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  run_until(io, [&] { return dropped.result.has_value(); });
  EXPECT_EQ(*dropped.result, asio::error::operation_aborted);
  n.notify();
  EXPECT_TRUE(n.permit_pending());
}

TEST(OnePermitNotify, ChosenWaiterDroppedBeforeCompletingPassesTheNotificationOn) {
  asio::io_context io;
  OnePermitNotify n;
  asio::cancellation_signal cancel;
  Recorder chosen, next;
  // Both waits are posted before the loop runs and start in that order, so `chosen` is the one
  // that notify picks.
  start_wait(io, n, chosen, &cancel);
  start_wait(io, n, next);
  io.run_for(20ms);
  // Notify and cancel in one handler: the chosen waiter's completion is queued but has not run yet.
  asio::post(io, [&] {
    n.notify();
    cancel.emit(asio::cancellation_type::terminal);
  });
  // Waits for both results, because the notification reaches `next` only after `chosen` has given
  // it up.
  run_until(io, [&] { return chosen.result && next.result; });
  ASSERT_TRUE(chosen.result);
  EXPECT_EQ(*chosen.result, asio::error::operation_aborted);
  ASSERT_TRUE(next.result) << "the notification was lost";
  EXPECT_FALSE(*next.result);
}

// The same race with nobody left to take over: the notification must turn back into a stored
// permit instead of vanishing with the aborted waiter.
TEST(OnePermitNotify, ChosenLastWaiterDroppedReturnsThePermit) {
  asio::io_context io;
  OnePermitNotify n;
  asio::cancellation_signal cancel;
  Recorder chosen;
  start_wait(io, n, chosen, &cancel);
  io.run_for(20ms);
  asio::post(io, [&] {
    n.notify();
    cancel.emit(asio::cancellation_type::terminal);
  });
  run_until(io, [&] { return chosen.result.has_value(); });
  EXPECT_EQ(*chosen.result, asio::error::operation_aborted);
  EXPECT_TRUE(n.permit_pending());
}

TEST(Channel, DrainsBufferedItemsAfterCloseThenReportsClosed) {
  asio::io_context io;
  Channel<std::string> ch(2);
  EXPECT_EQ(ch.try_send("a"), Channel<std::string>::SendResult::sent);
  EXPECT_EQ(ch.try_send("b"), Channel<std::string>::SendResult::sent);
  EXPECT_EQ(ch.try_send("c"), Channel<std::string>::SendResult::full);
  ch.close();
  // The channel is both full and closed at this point, and closed is the answer that must win, as
  // a sender could otherwise retry forever.
  EXPECT_EQ(ch.try_send("d"), Channel<std::string>::SendResult::closed);
  std::vector<std::optional<std::string>> got;
  // The lambda itself is passed, not the awaitable it returns, so co_spawn keeps its captures
  // alive while the coroutine runs.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Three receives for two items: "a", "b", then an empty optional. With use_awaitable an
        // error code would be thrown, so the end of the channel has to arrive without one, or
        // `got` would stay at two entries.
        for (int i = 0; i < 3; ++i) got.push_back(co_await ch.async_receive(io.get_executor(), asio::use_awaitable));
      },
      asio::detached);
  run_until(io, [&] { return got.size() == 3; });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(got[1], "b");
  EXPECT_EQ(got[2], std::nullopt);
}

TEST(Channel, ItemHandedToACancelledReceiverIsKept) {
  asio::io_context io;
  Channel<std::string> ch(1);
  asio::cancellation_signal cancel;
  std::optional<std::error_code> result;
  asio::post(io, [&] {
    ch.async_receive(io.get_executor(), asio::bind_cancellation_slot(
        cancel.slot(), asio::bind_executor(io, [&](std::error_code ec, std::optional<std::string>) { result = ec; })));
  });
  io.run_for(20ms);
  // Send and cancel share one handler, so the cancel lands after the item was given to the waiting
  // receiver but before its completion runs. The receiver reports the abort and the item must be
  // back in the buffer, giving size 1.
  asio::post(io, [&] {
    ch.try_send("kept");
    cancel.emit(asio::cancellation_type::terminal);
  });
  run_until(io, [&] { return result.has_value(); });
  EXPECT_EQ(*result, asio::error::operation_aborted);
  EXPECT_EQ(ch.size(), 1u);
}

TEST(Channel, LargeCapacityAllocatesNothingUpFront) {
  Channel<std::string> ch((1ull << 61) - 1);  // would need exabytes if reserved
  EXPECT_EQ(ch.try_send("x"), Channel<std::string>::SendResult::sent);
  EXPECT_EQ(ch.size(), 1u);
}

class TaskTest : public ::testing::Test {
 protected:
  asio::io_context io{2};
  std::vector<std::thread> threads;
  // Created before SetUp starts the threads; without it io.run() could return at once for lack of
  // work and later tasks would never run.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);

  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    // Stopping abandons whatever is still pending, such as an hour-long sleep, so the joins below
    // do not wait for it.
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Runs `body` on the pool and blocks the calling test thread for its result; an exception from
  // the body is rethrown here. T cannot be void because the completion handler takes a value,
  // which is why bodies with nothing to report return 0 or true.
  template <typename T>
  T run(asio::awaitable<T> body) {
    std::promise<T> p;
    asio::co_spawn(io, std::move(body), [&p](std::exception_ptr e, T v) {
      if (e) p.set_exception(e);
      else p.set_value(std::move(v));
    });
    auto f = p.get_future();
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("test coroutine hung");
    return f.get();
  }
};

// An hour is far beyond the 5 s and 10 s bounds used here, so a task built on this ends within a
// test only by cancellation.
asio::awaitable<void> sleep_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
}

TEST_F(TaskTest, ReportsHowTasksEnd) {
  auto completed = spawn_task(io.get_executor(), []() -> asio::awaitable<void> { co_return; }());
  auto panicked = spawn_task(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself, before any task was spawned.
    co_return;
  }());
  auto cancelled = spawn_task(io.get_executor(), sleep_forever());
  // The abort may arrive before the task has reached its timer; the outcome must be cancelled
  // either way.
  cancelled.abort();
  // The capturing lambda is a temporary that lives to the end of this full expression, and run()
  // blocks inside it, so the references stay valid for the whole coroutine.
  auto ends = run([&]() -> asio::awaitable<std::vector<TaskEnd>> {
    std::vector<TaskEnd> v;
    v.push_back(co_await completed.wait());
    v.push_back(co_await panicked.wait());
    v.push_back(co_await cancelled.wait());
    co_return v;
  }());
  EXPECT_EQ(ends[0].outcome, TaskOutcome::completed);
  EXPECT_EQ(ends[1].outcome, TaskOutcome::panicked);
  EXPECT_EQ(ends[1].failure, "boom");
  EXPECT_EQ(ends[2].outcome, TaskOutcome::cancelled);
}

// A stopped task whose two halves were both cancelled ended normally; a half that fails is the
// panic, whichever operand it is, and its own text is reported, not the cancellation of the other.
TEST_F(TaskTest, TwoHalvesStoppedTogetherAreCancelledAndAFailingHalfIsThePanic) {
  using namespace asio::experimental::awaitable_operators;
  auto fails_soon = []() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    throw std::runtime_error("receive loop broke");
  };
  // When both operands throw, asio's && raises multiple_exceptions instead of the plain abort
  // error, and that too must count as cancelled.
  auto stopped_and = spawn_task(io.get_executor(), sleep_forever() && sleep_forever());
  auto stopped_both = spawn_task(io.get_executor(), run_both(sleep_forever(), sleep_forever()));
  // The failure comes second here and first in the next task. The sleeping half ends with a
  // cancellation error of its own, so taking simply the first operand's exception would report the
  // wrong one in this order.
  auto failed_second = spawn_task(io.get_executor(), run_both(sleep_forever(), fails_soon()));
  auto failed_first = spawn_task(io.get_executor(), run_both(fails_soon(), sleep_forever()));
  // Gives the tasks time to reach their timers before the aborts, while staying below the 20 ms
  // after which the failing halves throw.
  auto started = run([&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return true;
  }());
  ASSERT_TRUE(started);
  stopped_and.abort();
  stopped_both.abort();
  auto ends = run([&]() -> asio::awaitable<std::vector<TaskEnd>> {
    std::vector<TaskEnd> v;
    // Pointers avoid copying the handles into the list, and their order fixes the indexes checked
    // below: 0 and 1 cancelled, 2 and 3 panicked.
    for (const TaskHandle* t : {&stopped_and, &stopped_both, &failed_second, &failed_first}) v.push_back(co_await t->wait());
    co_return v;
  }());
  EXPECT_EQ(ends[0].outcome, TaskOutcome::cancelled) << ends[0].failure;
  EXPECT_EQ(ends[1].outcome, TaskOutcome::cancelled) << ends[1].failure;
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(ends[i].outcome, TaskOutcome::panicked) << i;
    EXPECT_EQ(ends[i].failure, "receive loop broke") << i;
  }
}

TEST_F(TaskTest, BoundedWaitGivesUpWithoutEndingTheTask) {
  auto task = spawn_task(io.get_executor(), sleep_forever());
  auto end = run([&]() -> asio::awaitable<std::optional<TaskEnd>> { co_return co_await task.wait_for(50ms); }());
  EXPECT_FALSE(end);
  EXPECT_FALSE(task.finished());
  task.abort();
  // The same handle is waited on again, so an expired wait must leave it usable.
  auto after = run([&]() -> asio::awaitable<std::optional<TaskEnd>> { co_return co_await task.wait_for(5s); }());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->outcome, TaskOutcome::cancelled);
}

TEST_F(TaskTest, ShutdownWaitsServeStopRequestsAndCtrlC) {
  // A request with nobody waiting is kept for the next wait.
  notify_stop();
  run([]() -> asio::awaitable<int> {
    co_await wait_for_shutdown();
    co_return 0;
  }());
  // The stop notification outlives each wait, so a permit left here would end the next wait early
  // and hide whether Ctrl+C did it.
  EXPECT_FALSE(stop_notify().permit_pending());

  // Ctrl+C completes a pending wait; the stop permit stays untouched.
  auto waiting = spawn_task(io.get_executor(), wait_for_shutdown());
  // Time for the spawned wait to register for SIGINT; raised earlier, the signal would meet its
  // default action and end the process.
  std::this_thread::sleep_for(100ms);
  std::raise(SIGINT);
  auto end = run([&]() -> asio::awaitable<std::optional<TaskEnd>> { co_return co_await waiting.wait_for(5s); }());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->outcome, TaskOutcome::completed);
  EXPECT_FALSE(stop_notify().permit_pending());

  // While a hold exists, a Ctrl+C between two waits is kept for the next one (without the hold it
  // would end this process).
  run([]() -> asio::awaitable<int> {
    CtrlCHold hold(co_await asio::this_coro::executor);
    co_await sleep_or_shutdown(1ms);  // registers, then ends by itself
    // Raised by the coroutine itself, so no wait can be pending at this moment. If the press were
    // lost, the next wait would hang until run() gives up after 10 s.
    std::raise(SIGINT);
    co_await wait_for_shutdown();
    co_return 0;
  }());
  EXPECT_FALSE(stop_notify().permit_pending());

  // sleep_or_shutdown ends at its bound when nothing is requested.
  const auto t0 = std::chrono::steady_clock::now();
  run([]() -> asio::awaitable<int> {
    co_await sleep_or_shutdown(50ms);
    co_return 0;
  }());
  // A leftover permit or press would end the sleep early and fail this check.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
}

}  // namespace
}  // namespace skerrow
