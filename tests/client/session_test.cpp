// The client session's rules: the send timer's missed-tick rule and the error classification;
// and sessions ended from another thread at any moment of their sending and receiving.
#include <chrono>
#include <future>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client/session.hpp"
#include "server/server.hpp"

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

// Sessions aborted from the test's thread while they send and receive at 2,000/s (also before
// their start has run, and twice) each end once, on a loop of one thread and on one of two (where
// each runs on a strand): every packet sent is then answered or counted lost (all of them lost
// for the sessions whose peer never answers), nothing is counted twice, and no handler is left
// holding a session.
TEST(ClientSession, AbortedFromAnotherThreadAtAnyMomentEndsOnceAndSettled) {
  constexpr std::uint64_t kKey = 11;
  constexpr int kRounds = 25;
  constexpr int kSessions = 6;
  asio::io_context server_loop(1);
  auto server_work = asio::make_work_guard(server_loop);
  auto server_socket = create_udp_socket(server_loop.get_executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0),
                                         std::nullopt, std::nullopt, true);
  ASSERT_TRUE(server_socket) << server_socket.error();
  const UdpEndpoint server = server_socket->local_endpoint();
  TaskHandle server_task = spawn_task(
      server_loop.get_executor(),
      run_server_session(std::move(server_socket).value(), kKey, PortRange{server.port(), server.port()},
                         std::make_shared<std::atomic<bool>>(false), std::make_shared<ServerCounters>()));
  std::thread server_thread([&] { server_loop.run(); });
  // A peer that takes every datagram and answers none.
  asio::io_context silent_loop(1);
  auto silent = create_udp_socket(silent_loop.get_executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0),
                                  std::nullopt, std::nullopt, true);
  ASSERT_TRUE(silent) << silent.error();
  const UdpEndpoint black_hole = silent->local_endpoint();
  const MeasurementClock clock = choose_measurement_clock();
  std::mt19937 random(7);

  for (const int threads : {1, 2}) {
    SCOPED_TRACE(testing::Message() << threads << " client threads");
    asio::io_context client_loop(threads);
    auto client_work = asio::make_work_guard(client_loop);
    std::vector<std::thread> client_threads;
    for (int t = 0; t < threads; ++t) client_threads.emplace_back([&] { client_loop.run(); });
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::shared_ptr<ClientCounters>> counters;
      std::vector<ClientSessionHandle> sessions;
      std::weak_ptr<ClientCounters> watched;
      for (int i = 0; i < kSessions; ++i) {
        auto socket = create_udp_socket(client_loop.get_executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0),
                                        std::nullopt, std::nullopt, false);
        ASSERT_TRUE(socket) << socket.error();
        const UdpEndpoint peer = i % 2 == 0 ? server : black_hole;
        socket->connect(peer);
        counters.push_back(std::make_shared<ClientCounters>());
        auto ring = RingBuffer::create(2000, counters.back(), clock);
        ASSERT_TRUE(ring);
        ClientSessionInputs inputs{std::move(socket).value(), peer, kKey, 2000, std::move(ring).value(),
                                   std::chrono::steady_clock::now(), std::chrono::nanoseconds(i * 100'000), clock,
                                   counters.back(), std::make_shared<OnePermitNotify>(), nullptr, std::nullopt};
        sessions.push_back(start_client_session(client_loop.get_executor(), std::move(inputs), allocate_task_id()));
      }
      if (round % 5 != 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 15'000));
      for (const auto& session : sessions) session.abort();
      sessions.front().abort();  // a second abort changes nothing
      std::vector<TaskEnd> ends;
      auto waited = asio::co_spawn(
          client_loop,
          [&]() -> asio::awaitable<void> {
            for (const auto& session : sessions) ends.push_back(co_await session.wait());
          },
          asio::use_future);
      ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
      waited.get();
      for (int i = 0; i < kSessions; ++i) {
        EXPECT_EQ(ends[i].outcome, TaskOutcome::cancelled) << ends[i].failure;
        const ClientCounters& c = *counters[i];
        EXPECT_EQ(c.sent.load(), c.received.load() + c.lost.load()) << "round " << round << ", session " << i;
        if (i % 2 == 1) EXPECT_EQ(c.received.load(), 0u);
        EXPECT_EQ(c.duplicated.load(), 0u);
      }
      // Once its handle is gone, nothing else holds a session: every handler it had has run.
      std::weak_ptr<ClientCounters> last = counters.back();
      sessions.clear();
      counters.clear();
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!last.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(last.expired()) << "round " << round;
    }
    client_work.reset();
    for (auto& t : client_threads) t.join();
  }
  server_task.abort();
  server_work.reset();
  server_thread.join();
}

}  // namespace
}  // namespace skerrow
