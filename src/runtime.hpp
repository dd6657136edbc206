// The asynchronous runtime: one io_context run by one worker thread per logical processor.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>

namespace skerrow {

// SKERROW_WORKER_THREADS when it holds a positive number, else the logical processors (at least 1).
std::size_t worker_thread_count(std::optional<std::string_view> override_value,
                                std::size_t logical_processors);

// The executor that every task is spawned on (each on a strand of its own).
asio::any_io_executor runtime_executor();
void set_runtime_executor(asio::any_io_executor ex);

}  // namespace skerrow
