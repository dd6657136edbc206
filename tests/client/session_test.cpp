// The client session's rules: the send timer's missed-tick rule and the error classification.
#include <chrono>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "client/session.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;

TEST(ClientSession, MissedTicksGoBackToTheGridInsteadOfBursting) {
  const auto first = std::chrono::steady_clock::time_point(1s);
  const std::chrono::nanoseconds period = 1ms;
  struct Case {
    std::chrono::nanoseconds deadline;  // after first
    std::chrono::nanoseconds now;       // after first
    std::chrono::nanoseconds next;      // after first
  };
  for (const Case& c : std::vector<Case>{
           {0ms, 0ms, 1ms},           // on time
           {3ms, 8ms, 4ms},           // 5 ms late: still the next grid point, no skip
           {3ms, 8ms + 1ns, 9ms},     // later than 5 ms: the first grid point after now
           {3ms, 20ms, 21ms},         // a grid point exactly now is not after now
           {0ms, 1s + 500us, 1001ms},
       }) {
    EXPECT_EQ(next_send_deadline(first, first + c.deadline, period, first + c.now), first + c.next)
        << "deadline +" << c.deadline.count() << " now +" << c.now.count();
  }
}

TEST(ClientSession, FleetSendsStartOnTheSharedGrid) {
  const std::chrono::nanoseconds step = 4ms;
  struct Case {
    std::uint64_t rate;
    std::uint64_t pick;
    std::chrono::nanoseconds offset;
    std::chrono::nanoseconds now;
    std::uint64_t phase;
    std::chrono::nanoseconds first;
  };
  for (const Case& c : std::vector<Case>{
           // 1/s: 250 points of 4 ms; the point of the phase at or after now
           {1, 2, 0ms, 8ms, 2, 8ms},
           {1, 2, 0ms, 8ms + 1ns, 2, 1008ms},
           {1, 3, 0ms, 8ms + 1ns, 3, 12ms},
           {1, 252, 0ms, 8ms, 2, 8ms},                // the pick wraps within the period
           {1, 1, 0ms, 1000ms, 1, 1004ms},            // the phase is the clock's, not the start's
           {10, 30, 0ms, 8ms, 5, 20ms},               // 10/s: 25 points
           {1000, 7, 0ms, 9ms, 0, 12ms},              // a period shorter than a step: one point
           {2, 0, 253ms, 0ms, 63, 252ms},             // a session's stagger, in whole steps
           {500, 0, 1ms, 8ms, 0, 9ms},                // a stagger finer than a step is kept
       }) {
    const std::uint64_t phase = grid_phase(c.rate, step, c.pick, c.offset);
    EXPECT_EQ(phase, c.phase) << "rate " << c.rate << " pick " << c.pick;
    const auto first = grid_first_send(std::chrono::steady_clock::time_point(c.now), c.rate, step, phase, c.offset);
    EXPECT_EQ(first.time_since_epoch(), c.first) << "rate " << c.rate << " pick " << c.pick << " now " << c.now.count();
  }
}

TEST(ClientSession, ErrorsAreClassifiedByKind) {
  const auto sys = [](int v) { return std::error_code(v, asio::error::get_system_category()); };
  struct Case {
    std::error_code ec;
    SocketErrorKind kind;
  };
  for (const Case& c : std::vector<Case>{
           {asio::error::connection_refused, SocketErrorKind::port_unreachable},
           {asio::error::connection_reset, SocketErrorKind::port_unreachable},
           {asio::error::host_unreachable, SocketErrorKind::host_unreachable},
           {asio::error::network_unreachable, SocketErrorKind::network_unreachable},
           {sys(1225), SocketErrorKind::port_unreachable},     // ERROR_CONNECTION_REFUSED
           {sys(1234), SocketErrorKind::port_unreachable},     // ERROR_PORT_UNREACHABLE
           {sys(1232), SocketErrorKind::host_unreachable},     // ERROR_HOST_UNREACHABLE
           {sys(1231), SocketErrorKind::network_unreachable},  // ERROR_NETWORK_UNREACHABLE
           {asio::error::message_size, SocketErrorKind::other},
           {asio::error::no_buffer_space, SocketErrorKind::other},
       }) {
    EXPECT_EQ(classify_socket_error(c.ec), c.kind) << c.ec.message();
  }
}

}  // namespace
}  // namespace skerrow
