#include "runtime/runtime.hpp"

#include <atomic>
#include <charconv>

#include <asio/io_context.hpp>

namespace skerrow {
namespace {
// Written once by the entry point before any task runs, read-only afterwards.
std::vector<asio::any_io_executor> g_executors;
std::atomic<std::size_t> g_next{0};
}  // namespace

std::size_t worker_thread_count(std::optional<std::string_view> override_value, std::size_t logical_processors) {
  if (override_value) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(override_value->data(), override_value->data() + override_value->size(), n);
    if (ec == std::errc() && end == override_value->data() + override_value->size() && n > 0) return n;
  }
  return logical_processors > 0 ? logical_processors : 1;
}

asio::any_io_executor runtime_executor() {
  // Round robin: with 4 loops, counts 0 to 5 pick loops 0, 1, 2, 3, 0, 1. The list must not be
  // empty, as the modulo would divide by zero.
  return g_executors[g_next.fetch_add(1, std::memory_order_relaxed) % g_executors.size()];
}

asio::any_io_executor runtime_executor_for(std::uint64_t key) { return g_executors[key % g_executors.size()]; }

std::size_t runtime_loop_count() { return g_executors.size(); }

void set_runtime_executors(std::vector<asio::any_io_executor> executors) { g_executors = std::move(executors); }

bool is_single_threaded_loop(const asio::any_io_executor& ex) {
  // Yields null for any other wrapped type, so a strand over a loop is answered with false.
  const auto* loop = ex.target<asio::io_context::executor_type>();
  if (!loop) return false;
  for (const auto& e : g_executors) {
    const auto* mine = e.target<asio::io_context::executor_type>();
    if (mine && &mine->context() == &loop->context()) return true;
  }
  return false;
}

}  // namespace skerrow
