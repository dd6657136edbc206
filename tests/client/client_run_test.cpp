// The client run's arithmetic: quotas, stagger spacing, ports from a random start, the send
// timer's missed-tick rule and the error classification.
#include <chrono>
#include <cstdint>
#include <vector>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "client/client_run.hpp"
#include "client/session.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;

TEST(ClientRun, QuotasSplitThePacketsOverTheSessions) {
  struct Case {
    std::uint64_t packets;
    std::uint16_t sessions;
    std::vector<std::uint64_t> quotas;
  };
  for (const Case& c : std::vector<Case>{
           {10, 4, {3, 3, 2, 2}},
           {2, 4, {1, 1, 0, 0}},
           {8, 4, {2, 2, 2, 2}},
           {1, 1, {1}},
           {18446744073709551615ull, 2, {9223372036854775808ull, 9223372036854775807ull}},
       }) {
    EXPECT_EQ(split_quota(c.packets, c.sessions), c.quotas) << c.packets << " over " << c.sessions;
  }
}

TEST(ClientRun, StaggerSpacingSpreadsFirstSendsOverOnePeriod) {
  struct Case {
    std::uint64_t rate;
    std::uint16_t sessions;
    std::uint64_t spacing_ns;
  };
  for (const Case& c : std::vector<Case>{
           {1000, 4, 250'000},
           {3, 2, 166'666'666},
           {1000, 1, 0},                // one session: nothing to spread
           {1'000'000'000, 2, 0},       // below 1 ns
           {500'000'000, 2, 1},
           {1'000'000'000, 65535, 0},   // the product still fits in 64 bits
       }) {
    EXPECT_EQ(stagger_spacing_ns(c.rate, c.sessions), c.spacing_ns) << c.rate << " x " << c.sessions;
  }
}

TEST(ClientRun, SessionPortsWrapAroundTheRangeFromARandomStart) {
  // 6 sessions on 4 ports 900..903 starting at index 2: indexes 2, 3, 0, 1, 2, 3.
  std::vector<std::uint16_t> ports;
  for (std::uint32_t i = 0; i < 6; ++i) ports.push_back(session_port(900, 903, 902, i));
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{902, 903, 900, 901, 902, 903}));
  EXPECT_EQ(session_port(65535, 65535, 65535, 7), 65535);
  EXPECT_EQ(session_port(1, 65535, 65535, 1), 1);
}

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
