// Sleeps for the branches of a race of waits: a bounded one, one until an instant that may be
// absent (then without end), and one without end, whose branch the others decide.
#pragma once

#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>

namespace skerrow {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);
asio::awaitable<void> sleep_until(std::optional<std::chrono::steady_clock::time_point> when);
asio::awaitable<void> sleep_forever();

}  // namespace skerrow
