/*
 * Holds one process-wide executor, stored and handed out by the pair of functions at the end, and
 * works out the worker count.
 */
#include "runtime.hpp"

#include <charconv>

namespace skerrow {
namespace {
asio::any_io_executor g_executor;
}

std::size_t worker_thread_count(std::optional<std::string_view> override_value, std::size_t logical_processors) {
  if (override_value) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(override_value->data(), override_value->data() + override_value->size(), n);
    // The whole text must parse: "8" gives 8, while "8x", "0" and an overflowing number fall
    // through.
    if (ec == std::errc() && end == override_value->data() + override_value->size() && n > 0) return n;
  }
  return logical_processors > 0 ? logical_processors : 1;
}

asio::any_io_executor runtime_executor() { return g_executor; }
void set_runtime_executor(asio::any_io_executor ex) { g_executor = std::move(ex); }

}  // namespace skerrow
