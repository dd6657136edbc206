// Turning a test's event loop by hand until something it runs has happened.
#pragma once

#include <chrono>

#include <asio/io_context.hpp>

namespace skerrow::support {

// Runs `io` one handler at a time until `done` is true or `limit` has passed; gives `done`.
inline bool run_until(asio::io_context& io, const bool& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(500)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return done;
}

}  // namespace skerrow::support
