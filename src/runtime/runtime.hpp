// The asynchronous runtime: one worker thread per logical processor, each running an event loop
// of its own. Tasks are spread over the loops; a task and its sockets stay on the loop they were
// given, so a completion resumes its task on the thread that saw it, without handing it to
// another thread (which on a busy port costs a wake-up per datagram).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace skerrow {

// SKERROW_WORKER_THREADS when it holds a positive number, else the logical processors (at least 1).
std::size_t worker_thread_count(std::optional<std::string_view> override_value,
                                std::size_t logical_processors);

// The executor for the next task, taken in turn from the workers' loops.
asio::any_io_executor runtime_executor();
// The executor of one loop, chosen by `key` (modulo the number of loops): tasks that should share
// their loop's wake-ups name the same key.
asio::any_io_executor runtime_executor_for(std::uint64_t key);
// How many loops there are.
std::size_t runtime_loop_count();
void set_runtime_executors(std::vector<asio::any_io_executor> executors);
// Whether `ex` belongs to one of the runtime's loops, each of which runs on one thread only.
bool is_single_threaded_loop(const asio::any_io_executor& ex);

}  // namespace skerrow
