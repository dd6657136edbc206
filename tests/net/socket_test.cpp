
#include "net/socket.hpp"

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "net/dscp.hpp"
#include "support/loop.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;

const auto kLoopback4 = asio::ip::make_address("127.0.0.1");
const auto kLoopback6 = asio::ip::make_address("::1");

bool has_ipv6_loopback() {
  asio::io_context io;
  UdpSocket probe(io);
  std::error_code ec;
  probe.open(asio::ip::udp::v6(), ec);
  if (!ec) probe.bind({kLoopback6, 0}, ec);
  return !ec;
}

class SocketTest : public testing::Test {
 protected:
  UdpSocket make(const UdpEndpoint& local, std::optional<std::uint64_t> recv_buffer = {},
                 std::optional<std::uint64_t> send_buffer = {}, bool exclusive = true) {
    auto r = create_udp_socket(io_.get_executor(), local, recv_buffer, send_buffer, exclusive);
    if (!r.ok()) throw std::runtime_error(r.error());
    return std::move(r).value();
  }

  // Waits through the runtime (so the socket must be registered with it) for one datagram,
  // at most about 2 seconds.
  ReceiveOutcome receive(UdpSocket& socket, std::span<std::uint8_t, 32> buffer, UdpEndpoint& sender) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      ReceiveOutcome out = try_receive_datagram(socket, buffer, sender);
      if (out.error != asio::error::would_block) return out;
      socket.async_wait(UdpSocket::wait_read, [](std::error_code) {});
      io_.restart();
      if (io_.run_for(100ms) == 0) {
        socket.cancel();
        io_.restart();
        io_.run();
      }
    }
    return {asio::error::timed_out, 0};
  }

  void send(UdpSocket& from, std::size_t size, const UdpEndpoint& to) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_FALSE(try_send_datagram(from, bytes, to));
  }

  asio::io_context io_;
};

TEST(SocketText, EndpointText) {
  const struct {
    const char* ip;
    std::uint16_t port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 9000, "127.0.0.1:9000"},
      {"::1", 9000, "[::1]:9000"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"::", 0, "[::]:0"},
      {"2001:db8::5", 65535, "[2001:db8::5]:65535"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint_text({asio::ip::make_address(c.ip), c.port}), c.text);
  }
}

TEST_F(SocketTest, BindsLoopbackInEachFamilyAndCarriesADatagram) {
  for (const auto& ip : {kLoopback4, kLoopback6}) {
    SCOPED_TRACE(ip.to_string());
    if (ip.is_v6() && !has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";

    UdpSocket server = make({ip, 0});
    UdpSocket client = make({ip, 0}, {}, {}, false);
    const UdpEndpoint at = server.local_endpoint();
    EXPECT_EQ(at.address(), ip);
    EXPECT_NE(at.port(), 0);
    EXPECT_EQ(at.protocol(), ip.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4());
    if (ip.is_v6()) {
      asio::ip::v6_only v6_only;
      server.get_option(v6_only);
      EXPECT_TRUE(v6_only.value()) << "an IPv6 socket serves IPv6 only";
    }

    send(client, 32, at);
    std::array<std::uint8_t, 32> buffer{};
    UdpEndpoint sender;
    const ReceiveOutcome out = receive(server, buffer, sender);
    ASSERT_FALSE(out.error) << out.error.message();
    EXPECT_EQ(out.size, 32u);
    EXPECT_EQ(sender, client.local_endpoint());
  }
}

TEST_F(SocketTest, DatagramSizes) {
  UdpSocket server = make({kLoopback4, 0});
  UdpSocket client = make({kLoopback4, 0}, {}, {}, false);
  const std::error_code too_long = asio::error::message_size;  // EMSGSIZE, WSAEMSGSIZE
  const struct {
    std::size_t sent;
    std::error_code error;
    std::size_t received;
  } cases[] = {
      {32, {}, 32}, {10, {}, 10}, {31, {}, 31}, {0, {}, 0}, {33, too_long, 0}, {40, too_long, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sent << " bytes sent");
    send(client, c.sent, server.local_endpoint());
    std::array<std::uint8_t, 32> buffer{};
    UdpEndpoint sender;
    const ReceiveOutcome out = receive(server, buffer, sender);
    EXPECT_EQ(out.error, c.error) << out.error.message();
    EXPECT_EQ(out.size, c.received);
    if (!c.error) {
      EXPECT_EQ(sender, client.local_endpoint());
      for (std::size_t i = 0; i < c.received; ++i) {
        ASSERT_EQ(buffer[i], static_cast<std::uint8_t>(i + 1)) << "byte " << i;
      }
    }
    // Whatever happened, the datagram is gone: nothing of it is left for the next receive.
    EXPECT_EQ(try_receive_datagram(server, buffer, sender).error, asio::error::would_block);
  }
}

// A stamped receive started at once; `run` turns the loop until it completed or `limit` passed.
struct PendingStampedReceive {
  struct Sink : ReceiveSink {
    std::array<std::uint8_t, 32> buffer{};
    ReceiveRequest request;
    bool done = false;
    Sink(UdpSocket& socket, StampedReceiveStash& stash) : request(socket, buffer) { request.stash = &stash; }
    void received(ReceiveRequest&) override { done = true; }
  };
  std::shared_ptr<Sink> sink;
  std::array<std::uint8_t, 32>& buffer;
  StampedReceiveOutcome& outcome;

  PendingStampedReceive(asio::io_context& io, UdpSocket& socket, StampedReceiveStash& stash)
      : sink(std::make_shared<Sink>(socket, stash)), buffer(sink->buffer), outcome(sink->request.outcome) {
    sink->done = start_receive_stamped(sink->request, io.get_executor(), sink);
  }
  bool run(asio::io_context& io, std::chrono::milliseconds limit = 500ms) {
    return sink->done || support::run_until(io, sink->done, limit);
  }
};

// Stamped receives give the queued datagrams one by one, in order, each with its own size or
// error and its kernel stamp, also when one receive took two of them; once the queue is empty
// the next receive waits, and still wakes for a datagram that arrives later, whether the loop
// saw its arrival before the receive started or only after.
TEST_F(SocketTest, StampedReceivesGiveEachDatagramOnceInOrderAndWaitWhenNoneIsQueued) {
  for (const bool loop_runs_between : {false, true}) {
    SCOPED_TRACE(loop_runs_between ? "the loop sees the arrival first" : "the arrival is seen by the receive");
    UdpSocket receiver = make({kLoopback4, 0});
    UdpSocket peer = make({kLoopback4, 0});
    receiver.connect(peer.local_endpoint());
    ASSERT_FALSE(enable_receive_timestamps(receiver));
    const auto arrive = [&](std::size_t size, std::uint8_t tag) {
      std::vector<std::uint8_t> bytes(size, tag);
      ASSERT_FALSE(try_send_datagram(peer, bytes, receiver.local_endpoint()));
      if (loop_runs_between) {
        io_.restart();
        io_.poll();
      }
    };
    struct Expected {
      std::size_t size;
      std::uint8_t tag;
    };
    // Over-long (33 and 1400) both as the second datagram of a receive and as the first.
    const Expected queued[] = {{32, 1}, {33, 2}, {10, 3}, {32, 4}, {1400, 5}, {32, 6}, {32, 7}};
    for (const Expected& e : queued) arrive(e.size, e.tag);
    StampedReceiveStash stash;
    for (const Expected& e : queued) {
      SCOPED_TRACE(static_cast<int>(e.tag));
      PendingStampedReceive r(io_, receiver, stash);
      ASSERT_TRUE(r.run(io_));
      if (e.size > 32) {
        EXPECT_EQ(r.outcome.error, asio::error::message_size);
        continue;
      }
      ASSERT_FALSE(r.outcome.error);
      EXPECT_EQ(r.outcome.size, e.size);
      EXPECT_EQ(r.buffer[0], e.tag);
      ASSERT_TRUE(r.outcome.stamp_ns.has_value());
      EXPECT_NEAR(static_cast<double>(receive_stamp_clock_ns() - *r.outcome.stamp_ns), 0.0, 10e9);
    }

    PendingStampedReceive waiting(io_, receiver, stash);
    EXPECT_FALSE(waiting.run(io_, 50ms));
    arrive(32, 8);
    ASSERT_TRUE(waiting.run(io_));
    EXPECT_FALSE(waiting.outcome.error);
    EXPECT_EQ(waiting.buffer[0], 8);

    // Arrived while no receive was waiting: taken by the next one.
    arrive(32, 9);
    PendingStampedReceive later(io_, receiver, stash);
    ASSERT_TRUE(later.run(io_));
    EXPECT_EQ(later.buffer[0], 9);
    PendingStampedReceive none(io_, receiver, stash);
    EXPECT_FALSE(none.run(io_, 50ms));
    receiver.close();  // ends the waiting receive before the loop goes
    io_.restart();
    io_.run();
  }
}

// Send stamps come from the error queue numbered from 0, each between the clock readings around its
// send; several wait there in order. A socket that takes them also gets its receive stamps (now as
// SCM_TIMESTAMPING), and with the class asked for, each datagram's class.
TEST_F(SocketTest, SendStampsAreNumberedAndTimedAndTheReceiverGetsStampAndClass) {
  UdpSocket receiver = make({kLoopback4, 0});
  UdpSocket sender = make({kLoopback4, 0});
  sender.connect(receiver.local_endpoint());
  if (enable_send_timestamps(sender)) GTEST_SKIP() << "this system gives no send stamps";
  ASSERT_FALSE(enable_send_timestamps(receiver));
  // The kernel switches its receive stamping on a moment after the first socket of the system asks
  // for it (deferred work), and off after the last one closes: until a datagram comes stamped, the
  // receiver is still waiting for it.
  {
    UdpSocket warm_sender = make({kLoopback4, 0});
    warm_sender.connect(receiver.local_endpoint());
    StampedReceiveStash warm_stash;
    bool stamped = false;
    for (int attempt = 0; attempt < 100 && !stamped; ++attempt) {
      ASSERT_FALSE(try_send_connected(warm_sender, std::array<std::uint8_t, 32>{}));
      PendingStampedReceive r(io_, receiver, warm_stash);
      ASSERT_TRUE(r.run(io_));
      stamped = r.outcome.stamp_ns.has_value();
      if (!stamped) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(stamped);
  }
  receiver.connect(sender.local_endpoint());
  ASSERT_FALSE(enable_receive_class(receiver));
  ASSERT_FALSE(set_socket_dscp(sender, 46));
  const std::array<std::uint8_t, 32> glimmet{};
  std::array<SendStamp, 4> stamps;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::int64_t before = receive_stamp_clock_ns();
    ASSERT_FALSE(try_send_connected(sender, glimmet));
    const std::int64_t after = receive_stamp_clock_ns();
    ASSERT_EQ(take_send_stamps(sender, stamps), 1u);
    EXPECT_EQ(stamps[0].id, i);
    EXPECT_GE(stamps[0].stamp_ns, before);
    EXPECT_LE(stamps[0].stamp_ns, after);
  }
  EXPECT_EQ(take_send_stamps(sender, stamps), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(try_send_connected(sender, glimmet));
  ASSERT_EQ(take_send_stamps(sender, stamps), 3u);
  EXPECT_EQ(stamps[0].id, 3u);
  EXPECT_EQ(stamps[2].id, 5u);

  StampedReceiveStash stash;
  for (int i = 0; i < 6; ++i) {
    PendingStampedReceive r(io_, receiver, stash);
    ASSERT_TRUE(r.run(io_));
    ASSERT_FALSE(r.outcome.error);
    EXPECT_TRUE(r.outcome.stamp_ns.has_value());
    EXPECT_EQ(r.outcome.traffic_class, std::optional<std::uint8_t>(46 << 2));
  }
}

TEST_F(SocketTest, EmptySocketWouldBlock) {
  UdpSocket socket = make({kLoopback4, 0});
  std::array<std::uint8_t, 32> buffer{};
  UdpEndpoint sender;
  const ReceiveOutcome out = try_receive_datagram(socket, buffer, sender);
  EXPECT_EQ(out.error, asio::error::would_block);
  EXPECT_EQ(out.size, 0u);
}

TEST_F(SocketTest, SecondExclusiveBindOfAPortFails) {
  UdpSocket first = make({kLoopback4, 0});
  const UdpEndpoint taken = first.local_endpoint();
  for (bool exclusive : {true, false}) {
    auto second = create_udp_socket(io_.get_executor(), taken, {}, {}, exclusive);
    ASSERT_FALSE(second.ok());
    const std::regex expected("Failed to bind 127\\.0\\.0\\.1:" + std::to_string(taken.port()) +
                              ": .+ \\(os error [0-9]+\\)");
    EXPECT_TRUE(std::regex_match(second.error(), expected)) << second.error();
  }
}

// A request beyond what the option can carry is clamped to its maximum, never truncated to its
// low 32 bits (4 GiB would otherwise ask for 0 bytes): every such request must end up with the
// same buffer as asking for the maximum itself.
TEST_F(SocketTest, HugeBufferRequestsAreClampedNotTruncated) {
  const std::uint64_t kMax = INT_MAX;
  const std::uint64_t huge[] = {std::uint64_t{4} << 30, (std::uint64_t{4} << 30) + 1000,
                                std::uint64_t{8} << 30, UINT64_MAX};
  UdpSocket reference = make({kLoopback4, 0}, kMax, kMax);
  asio::socket_base::receive_buffer_size max_recv;
  asio::socket_base::send_buffer_size max_send;
  reference.get_option(max_recv);
  reference.get_option(max_send);

  for (std::uint64_t request : huge) {
    SCOPED_TRACE(testing::Message() << "request " << request);
    UdpSocket socket = make({kLoopback4, 0}, request, request);
    asio::socket_base::receive_buffer_size recv;
    asio::socket_base::send_buffer_size sent;
    socket.get_option(recv);
    socket.get_option(sent);
    EXPECT_EQ(recv.value(), max_recv.value());
    EXPECT_EQ(sent.value(), max_send.value());

    // Still a working socket.
    send(socket, 32, socket.local_endpoint());
    std::array<std::uint8_t, 32> buffer{};
    UdpEndpoint sender;
    EXPECT_EQ(receive(socket, buffer, sender).size, 32u);
  }
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The number logged for a field, in either log format ("name":123 or name=123); 0 when absent.
std::uint64_t logged_number(const std::string& log, const std::string& field) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(field + "[^0-9]{1,12}([0-9]+)"))) return 0;
  return std::stoull(m[1]);
}

TEST_F(SocketTest, CappedBuffersAreWarnedOnceAndUntouchedOnesNever) {
  if (!log_enabled(Level::warn, kTargetSocket)) init_logging(OutputFormat::json);
  if (!log_enabled(Level::warn, kTargetSocket)) GTEST_SKIP() << "WARN events are filtered out";
  const std::uint64_t request = std::uint64_t{8} << 30;

  testing::internal::CaptureStderr();
  UdpSocket capped = make({kLoopback4, 0}, request, request);
  UdpSocket plain = make({kLoopback4, 0});
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(count(log, "recv buffer size capped by OS"), 1u) << log;
  EXPECT_EQ(count(log, "send buffer size capped by OS"), 1u) << log;
  EXPECT_EQ(count(log, "capped by OS"), 2u) << "the socket without buffer sizes logged:\n" << log;
  EXPECT_EQ(count(log, "127.0.0.1:0"), 2u) << "addr is the address asked for:\n" << log;
  EXPECT_EQ(logged_number(log, "requested_recv_buffer"), request) << log;
  EXPECT_EQ(logged_number(log, "requested_send_buffer"), request) << log;

  // The actual sizes are what the OS reports. asio halves Linux's doubled report, so its
  // reading is either that value or half of it.
  asio::socket_base::receive_buffer_size recv;
  asio::socket_base::send_buffer_size sent;
  capped.get_option(recv);
  capped.get_option(sent);
  const std::uint64_t actual_recv = logged_number(log, "actual_recv_buffer");
  const std::uint64_t actual_send = logged_number(log, "actual_send_buffer");
  EXPECT_TRUE(actual_recv == std::uint64_t(recv.value()) || actual_recv == 2 * std::uint64_t(recv.value()))
      << actual_recv << " vs " << recv.value();
  EXPECT_TRUE(actual_send == std::uint64_t(sent.value()) || actual_send == 2 * std::uint64_t(sent.value()))
      << actual_send << " vs " << sent.value();
}

}  // namespace
}  // namespace skerrow
