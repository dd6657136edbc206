// The one way the program spawns a task: every task runs on its own strand and gets a handle that
// can abort it and be awaited, with or without a bound, and that tells how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace skerrow {

enum class TaskOutcome { completed, cancelled, panicked };

struct TaskEnd {
  TaskOutcome outcome = TaskOutcome::completed;
  std::string failure;  // what escaped the task, for a panic
};

struct TaskState;

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<TaskState> s) : s_(std::move(s)) {}

  // Asks the task to stop at its current or next suspension point. Safe from any thread, any time.
  void abort() const;
  std::uint64_t id() const;
  bool finished() const;
  asio::awaitable<TaskEnd> wait() const;
  // Gives nothing when the bound passes first; the task then keeps running.
  asio::awaitable<std::optional<TaskEnd>> wait_for(std::chrono::steady_clock::duration bound) const;

 private:
  std::shared_ptr<TaskState> s_;
};

// Every task gets a positive identifier, unique in the process; log lines name tasks by it. Take
// one first when the body must know its own.
std::uint64_t allocate_task_id();

// The executor of a task spawned on `ex`: a strand of it, or `ex` itself for a loop of one thread.
asio::any_io_executor task_strand(const asio::any_io_executor& ex);

TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> body,
                      std::uint64_t id = allocate_task_id());
// A task that only its own body ends (it waits for its own stop signal), spawned without the
// cancellation state an abort needs: a few hundred bytes less a task, for a run that holds
// thousands. Aborting it is a programming error that ends the process.
TaskHandle spawn_self_ending_task(const asio::any_io_executor& ex, asio::awaitable<void> body,
                                  std::uint64_t id = allocate_task_id());

// Runs both on the current executor until both end; when one fails, the other is cancelled. The
// failure rethrown is the one that ended first: the cause, not the cancellation it brought on the
// other (asio's `&&` gives "multiple exceptions" holding the first operand's, whichever it was).
asio::awaitable<void> run_both(asio::awaitable<void> a, asio::awaitable<void> b);

}  // namespace skerrow
