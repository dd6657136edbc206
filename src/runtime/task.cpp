#include "runtime/task.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace skerrow {

// A task's strand, over the loop's own executor type when it has one: a strand of a concrete
// executor fits inside an any_io_executor, while a strand of an any_io_executor does not, and every
// completion that resumes the task would then allocate (twice) to re-wrap it.
// A loop of the runtime runs on one thread: its tasks are serialised already and need no strand,
// which would cost a queue and a lock on every completion of the per-packet path.
asio::any_io_executor task_strand(const asio::any_io_executor& ex) {
  if (is_single_threaded_loop(ex)) return ex;
  if (const auto* loop = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*loop);
  return asio::make_strand(ex);
}

// Two operations that both failed come back from asio's parallel operators as one
// "multiple exceptions" holding the first operand's: what stopped the task is that one.
std::exception_ptr unwrap(std::exception_ptr e) {
  for (;;) {
    try {
      std::rethrow_exception(e);
    } catch (const asio::multiple_exceptions& both) {
      if (!both.first_exception()) return e;
      e = both.first_exception();
    } catch (...) {
      return e;
    }
  }
}

struct TaskState {
  TaskState(asio::any_io_executor s, std::uint64_t task_id) : strand(std::move(s)), id(task_id) {}

  asio::any_io_executor strand;
  const std::uint64_t id;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> abort_requested{false};
  bool abortable = true;  // set before the task starts
  std::mutex mutex;
  TaskEnd end;  // valid once done is set
  DoneEvent done;

  void finish(std::exception_ptr e) {
    TaskEnd result;
    if (e) {
      try {
        std::rethrow_exception(unwrap(e));
      } catch (const std::system_error& err) {
        if (abort_requested && err.code() == asio::error::operation_aborted) {
          result.outcome = TaskOutcome::cancelled;
        } else {
          result = {TaskOutcome::panicked, err.what()};
        }
      } catch (const std::exception& err) {
        result = {TaskOutcome::panicked, err.what()};
      } catch (...) {
        result = {TaskOutcome::panicked, "unknown exception"};
      }
    }
    {
      std::lock_guard lock(mutex);
      end = std::move(result);
    }
    done.set();
  }
};

std::uint64_t allocate_task_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> body, std::uint64_t id) {
  auto state = std::make_shared<TaskState>(task_strand(ex), id);
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr e) { state->finish(e); }));
  return TaskHandle(state);
}

TaskHandle spawn_self_ending_task(const asio::any_io_executor& ex, asio::awaitable<void> body, std::uint64_t id) {
  auto state = std::make_shared<TaskState>(task_strand(ex), id);
  state->abortable = false;
  asio::co_spawn(state->strand, std::move(body), [state](std::exception_ptr e) { state->finish(e); });
  return TaskHandle(state);
}

void TaskHandle::abort() const {
  if (!s_) return;
  if (!s_->abortable) {
    // A programming error: nothing would ever stop the task.
    std::fprintf(stderr, "skerrow: task %llu cannot be aborted\n", static_cast<unsigned long long>(s_->id));
    std::abort();
  }
  s_->abort_requested = true;
  asio::post(s_->strand, [s = s_] {
    if (!s->done.is_set()) s->signal.emit(asio::cancellation_type::terminal);
  });
}

std::uint64_t TaskHandle::id() const { return s_ ? s_->id : 0; }

bool TaskHandle::finished() const { return s_ && s_->done.is_set(); }

asio::awaitable<TaskEnd> TaskHandle::wait() const {
  co_await s_->done.async_wait(co_await asio::this_coro::executor, asio::use_awaitable);
  std::lock_guard lock(s_->mutex);
  co_return s_->end;
}

asio::awaitable<std::optional<TaskEnd>> TaskHandle::wait_for(std::chrono::steady_clock::duration bound) const {
  const auto self = co_await asio::this_coro::executor;
  asio::steady_timer timer(self, bound);
  auto [order, done_ec, unused, timer_ec] =
      co_await asio::experimental::make_parallel_group(s_->done.async_wait(self, asio::experimental::deferred),
                                                       timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)unused;
  (void)timer_ec;
  if (done_ec) co_return std::nullopt;
  std::lock_guard lock(s_->mutex);
  co_return s_->end;
}

asio::awaitable<void> run_both(asio::awaitable<void> a, asio::awaitable<void> b) {
  const auto self = co_await asio::this_coro::executor;
  auto [order, a_failure, b_failure] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(self, std::move(a), asio::experimental::deferred),
                                                       asio::co_spawn(self, std::move(b), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  const std::exception_ptr first = order[0] == 0 ? a_failure : b_failure;
  const std::exception_ptr second = order[0] == 0 ? b_failure : a_failure;
  if (first) std::rethrow_exception(first);
  if (second) std::rethrow_exception(second);
}

}  // namespace skerrow
