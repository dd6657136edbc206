#include "net/datagram_batch.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "net/dscp.hpp"
#include "support/class_receive.hpp"
#include "support/loop.hpp"

namespace skerrow {
namespace {

const auto kBatchHost = asio::ip::make_address("127.0.0.1");

// A socket on loopback, on the given loop.
UdpSocket open_on(asio::io_context& io) {
  auto r = create_udp_socket(io.get_executor(), {kBatchHost, 0}, std::nullopt, std::nullopt, false);
  if (!r.ok()) throw std::runtime_error(r.error());
  return std::move(r).value();
}

class DatagramBatchTest : public testing::Test {
 protected:
  UdpSocket make() { return open_on(io_); }

  // A datagram of `size` bytes whose first byte is `tag`.
  static void send(UdpSocket& from, std::size_t size, std::uint8_t tag, const UdpEndpoint& to) {
    std::vector<std::uint8_t> bytes(size, 0xab);
    if (size > 0) bytes[0] = tag;
    ASSERT_FALSE(try_send_datagram(from, bytes, to));
  }

  asio::io_context io_;
};

// One receive takes what is queued up to the batch's capacity, in arrival order, each datagram
// with its own size, sender and error; a batch that took less than it could says so.
TEST_F(DatagramBatchTest, ReceivesQueuedDatagramsInBatchesWithTheirOwnOutcomes) {
  UdpSocket server = make();
  UdpSocket a = make();
  UdpSocket b = make();
  const std::size_t sizes[] = {32, 0, 10, 33, 32, 1400, 31, 32};  // 33 and 1400 are over-long
  constexpr std::size_t kRounds = 5;                               // 40 datagrams: 32, then 8
  std::size_t tag = 0;
  for (std::size_t round = 0; round < kRounds; ++round) {
    for (std::size_t size : sizes) {
      send(tag % 2 ? b : a, size, static_cast<std::uint8_t>(tag), server.local_endpoint());
      ++tag;
    }
  }

  DatagramBatch batch;
  std::size_t seen = 0;
  for (const std::size_t expected : {DatagramBatch::kCapacity, kRounds * std::size(sizes) - DatagramBatch::kCapacity}) {
    ASSERT_FALSE(try_receive_batch(server, batch));
    ASSERT_EQ(batch.datagrams().size(), expected);
    EXPECT_EQ(batch.came_back_short(), expected < DatagramBatch::kCapacity);
    for (const BatchDatagram& d : batch.datagrams()) {
      SCOPED_TRACE(testing::Message() << "datagram " << seen);
      const std::size_t size = sizes[seen % std::size(sizes)];
      EXPECT_EQ(d.peer, (seen % 2 ? b : a).local_endpoint());
      EXPECT_FALSE(d.answer);
      if (size > 32) {
        EXPECT_EQ(d.receive_error, asio::error::message_size);
      } else {
        EXPECT_FALSE(d.receive_error) << d.receive_error.message();
        EXPECT_EQ(d.size, size);
        if (size > 0) {
          EXPECT_EQ(d.bytes[0], static_cast<std::uint8_t>(seen));
        }
      }
      ++seen;
    }
  }
  EXPECT_EQ(try_receive_batch(server, batch), asio::error::would_block);
  EXPECT_TRUE(batch.datagrams().empty());
}

// A client's socket connected to `asked`, as a client session's is: the kernel hands it only
// datagrams that come from exactly that address and port.
UdpSocket connected_to(asio::io_context& io, const UdpEndpoint& asked) {
  UdpSocket s(io, asked.protocol());
  s.connect(asked);
  s.non_blocking(true);
  return s;
}

// A wildcard socket, the server's `0.0.0.0` or `::`; `dual_stack` also takes IPv4 on the IPv6 one.
UdpSocket wildcard(asio::io_context& io, bool v6, bool dual_stack = false) {
  if (!dual_stack) {
    auto r = create_udp_socket(io.get_executor(), {v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0}, std::nullopt,
                               std::nullopt, false);
    if (!r.ok()) throw std::runtime_error(r.error());
    return std::move(r).value();
  }
  UdpSocket s(io, asio::ip::udp::v6());
  s.set_option(asio::ip::v6_only(false));
  s.bind({asio::ip::udp::v6(), 0});
  s.non_blocking(true);
  return s;
}

// The first datagram that reaches `s` within a second, or nothing.
std::optional<std::array<std::uint8_t, 32>> first_to_arrive(UdpSocket& s) {
  std::array<std::uint8_t, 32> bytes{};
  UdpEndpoint from;
  for (int i = 0; i < 1000; ++i) {
    const ReceiveOutcome r = try_receive_datagram(s, bytes, from);
    if (!r.error) return bytes;
    if (r.error != asio::error::would_block) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// On a wildcard socket the batch notes the address each datagram was sent to, and its answer
// leaves from that address, so that a client connected to any of the host's addresses gets it:
// 127.0.0.2 is a second address of the host (the routing table would answer from 127.0.0.1), and
// an IPv4 client of a dual-stack socket arrives IPv4-mapped. A batch that was not asked to note
// the address leaves `local` unspecified and answers as before.
TEST_F(DatagramBatchTest, AnswersLeaveFromTheAddressTheirDatagramWasSentTo) {
  struct Case {
    const char* socket;
    bool v6;
    bool dual_stack;
    bool noted;
    std::vector<const char*> asked;  // one client per address, in one batch
  } cases[] = {
      {"0.0.0.0", false, false, true, {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.2"}},
      {"::", true, false, true, {"::1", "::1"}},
      {"dual-stack ::", true, true, true, {"127.0.0.2", "::1", "127.0.0.1"}},
      {"0.0.0.0, not noted", false, false, false, {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    UdpSocket server = wildcard(io_, c.v6, c.dual_stack);
    DatagramBatch batch;
    if (c.noted) {
      ASSERT_FALSE(answer_from_arrival_address(server, batch));
    }
    std::vector<UdpSocket> clients;
    for (std::size_t i = 0; i < c.asked.size(); ++i) {
      clients.push_back(connected_to(io_, {asio::ip::make_address(c.asked[i]), server.local_endpoint().port()}));
      send(clients.back(), 32, static_cast<std::uint8_t>(i), clients.back().remote_endpoint());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // loopback delivers at once; be sure
    ASSERT_FALSE(try_receive_batch(server, batch));
    ASSERT_EQ(batch.datagrams().size(), c.asked.size());
    for (BatchDatagram& d : batch.datagrams()) {
      const auto i = d.bytes[0];
      SCOPED_TRACE(c.asked[i]);
      if (c.noted) {
        EXPECT_EQ(d.local, asio::ip::make_address(c.asked[i]));
        EXPECT_NE(d.local_interface, 0u);
      } else {
        EXPECT_TRUE(d.local.is_unspecified());
      }
      d.bytes[1] = 0xec;  // the answer
      d.answer = true;
    }
    ASSERT_FALSE(try_send_batch(server, batch));
    for (std::size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE(c.asked[i]);
      EXPECT_FALSE(batch.datagrams()[i].send_error) << batch.datagrams()[i].send_error.message();
      const auto answer = first_to_arrive(clients[i]);
      ASSERT_TRUE(answer) << "no answer from the address asked";
      EXPECT_EQ((*answer)[0], i);
      EXPECT_EQ((*answer)[1], 0xec);
    }
  }
}

// The source is set per answer: answers whose `local` is set and answers without one go out of
// the same send, and a local address that the host does not have fails that answer alone.
TEST_F(DatagramBatchTest, EachAnswerCarriesItsOwnSource) {
  UdpSocket server = wildcard(io_, false);
  DatagramBatch batch;
  ASSERT_FALSE(answer_from_arrival_address(server, batch));
  UdpSocket at_first = connected_to(io_, {asio::ip::make_address("127.0.0.1"), server.local_endpoint().port()});
  UdpSocket at_second = connected_to(io_, {asio::ip::make_address("127.0.0.2"), server.local_endpoint().port()});
  struct Row {
    const char* what;
    UdpSocket* to;
    const char* local;  // nullptr: none
    bool fails;
  } rows[] = {
      {"no source, to a client of 127.0.0.1", &at_first, nullptr, false},
      {"from 127.0.0.2", &at_second, "127.0.0.2", false},
      {"from an address the host lacks", &at_second, "192.0.2.1", true},
      {"from 127.0.0.2 again", &at_second, "127.0.0.2", false},
  };
  const auto datagrams = batch.reset(std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    datagrams[i].bytes[0] = static_cast<std::uint8_t>(i);
    datagrams[i].size = 32;
    datagrams[i].peer = rows[i].to->local_endpoint();
    if (rows[i].local) datagrams[i].local = asio::ip::make_address(rows[i].local);
    datagrams[i].answer = true;
  }
  ASSERT_FALSE(try_send_batch(server, batch));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(static_cast<bool>(datagrams[i].send_error), rows[i].fails) << datagrams[i].send_error.message();
  }
  for (std::uint8_t expected : {0, 1, 3}) {
    const auto answer = first_to_arrive(expected == 0 ? at_first : at_second);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[0], expected);
  }
}

// Each datagram keeps the class (DSCP) it arrived in, and its answer goes back in that class:
// clients in different classes queue their datagrams before the one receive. Over IPv4, IPv6 and
// from IPv4 clients of a dual-stack socket (IPv4-mapped, whose class comes as IPv4's message and
// goes back as one), also beside the source that answer_from_arrival_address adds. A batch that
// was not asked notes no class and answers in the socket's own (0).
TEST_F(DatagramBatchTest, EachDatagramKeepsItsOwnClassAndIsAnsweredInIt) {
  constexpr std::uint8_t kClasses[] = {10, 46, 0, 63};
  struct Case {
    const char* socket;
    bool v6;
    bool dual_stack;
    bool from_arrival_address;
    bool noted;
    std::vector<const char*> asked;  // one client per address, client i in class kClasses[i % 4]
  } cases[] = {
      {"0.0.0.0", false, false, false, true, {"127.0.0.1", "127.0.0.1", "127.0.0.1"}},
      {"::", true, false, false, true, {"::1", "::1", "::1"}},
      {"dual-stack ::", true, true, false, true, {"127.0.0.1", "::1", "127.0.0.1", "::1"}},
      {"dual-stack ::, from the arrival address", true, true, true, true, {"127.0.0.2", "::1", "127.0.0.1", "::1"}},
      {"0.0.0.0, from the arrival address", false, false, true, true, {"127.0.0.2", "127.0.0.1", "127.0.0.3"}},
      {"0.0.0.0, not noted", false, false, false, false, {"127.0.0.1", "127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    UdpSocket server = wildcard(io_, c.v6, c.dual_stack);
    DatagramBatch batch;
    if (c.from_arrival_address) {
      ASSERT_FALSE(answer_from_arrival_address(server, batch));
    }
    if (c.noted) {
      ASSERT_FALSE(answer_in_arrival_class(server, batch));
    }
    std::vector<UdpSocket> clients;
    for (std::size_t i = 0; i < c.asked.size(); ++i) {
      clients.push_back(connected_to(io_, {asio::ip::make_address(c.asked[i]), server.local_endpoint().port()}));
      ASSERT_FALSE(set_socket_dscp(clients.back(), kClasses[i % 4]));
      ASSERT_FALSE(enable_receive_class(clients.back()));
      send(clients.back(), 32, static_cast<std::uint8_t>(i), clients.back().remote_endpoint());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(try_receive_batch(server, batch));
    ASSERT_EQ(batch.datagrams().size(), c.asked.size());
    for (BatchDatagram& d : batch.datagrams()) {
      const auto i = d.bytes[0];
      SCOPED_TRACE(testing::Message() << c.asked[i] << " in class " << int(kClasses[i % 4]));
      if (c.noted) {
        EXPECT_EQ(d.dscp, kClasses[i % 4]);
      } else {
        EXPECT_FALSE(d.dscp);
      }
      EXPECT_EQ(d.local.is_unspecified(), !c.from_arrival_address);
      d.bytes[1] = 0xec;
      d.answer = true;
    }
    ASSERT_FALSE(try_send_batch(server, batch));
    for (std::size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE(testing::Message() << c.asked[i] << " in class " << int(kClasses[i % 4]));
      EXPECT_FALSE(batch.datagrams()[i].send_error) << batch.datagrams()[i].send_error.message();
      const auto answer = support::receive_with_class(clients[i]);
      ASSERT_TRUE(answer) << "no answer";
      EXPECT_EQ(answer->bytes[0], i);
      EXPECT_EQ(answer->bytes[1], 0xec);
      EXPECT_EQ(answer->dscp, c.noted ? kClasses[i % 4] : 0);
    }
  }
}

// One receive_batch on a loop that the test runs by hand.
struct PendingReceive {
  std::error_code received = asio::error::timed_out;
  bool done = false;

  PendingReceive(asio::io_context& io, UdpSocket& socket, DatagramBatch& batch) {
    asio::co_spawn(
        io,
        [this, &socket, &batch]() -> asio::awaitable<void> {
          received = co_await receive_batch(socket, batch);
          done = true;
        },
        asio::detached);
  }
  // Runs the loop until the receive completed or `limit` passed; says whether it completed.
  bool run(asio::io_context& io, std::chrono::milliseconds limit = std::chrono::milliseconds(500)) {
    return support::run_until(io, done, limit);
  }
};

// The receive completed without an error and brought exactly one datagram, tagged `tag`.
void expect_one(PendingReceive& pending, asio::io_context& io, const DatagramBatch& batch, std::uint8_t tag) {
  ASSERT_TRUE(pending.run(io));
  ASSERT_FALSE(pending.received);
  ASSERT_EQ(batch.datagrams().size(), 1u);
  EXPECT_EQ(batch.datagrams()[0].bytes[0], tag);
}

// After a full batch the next receive takes the rest at once; after a short one (the queue was
// empty) the next receive waits without receiving, and still wakes for a datagram that arrives
// later, whether the loop saw its arrival before the receive was started or only after.
TEST_F(DatagramBatchTest, ReceiveBatchTakesWhatIsQueuedAndWakesForEveryLaterArrival) {
  for (const bool loop_runs_between : {false, true}) {
    SCOPED_TRACE(loop_runs_between ? "the loop sees the arrival first" : "the arrival is seen by the receive");
    asio::io_context io;
    UdpSocket server = open_on(io);
    UdpSocket client = make();
    const auto arrive = [&](std::uint8_t tag) {
      send(client, 32, tag, server.local_endpoint());
      if (loop_runs_between) {
        io.restart();
        io.poll();
      }
    };
    constexpr std::size_t kSent = DatagramBatch::kCapacity + 8;
    for (std::size_t i = 0; i < kSent; ++i) send(client, 32, static_cast<std::uint8_t>(i), server.local_endpoint());

    DatagramBatch batch;
    PendingReceive full(io, server, batch);
    ASSERT_TRUE(full.run(io));
    ASSERT_FALSE(full.received);
    ASSERT_EQ(batch.datagrams().size(), DatagramBatch::kCapacity);
    PendingReceive rest(io, server, batch);
    ASSERT_TRUE(rest.run(io));
    ASSERT_FALSE(rest.received);
    ASSERT_EQ(batch.datagrams().size(), kSent - DatagramBatch::kCapacity);
    EXPECT_EQ(batch.datagrams()[0].bytes[0], DatagramBatch::kCapacity);
    ASSERT_TRUE(batch.came_back_short());

    // Nothing queued: the receive waits, and the next arrival ends the wait.
    PendingReceive waiting(io, server, batch);
    EXPECT_FALSE(waiting.run(io, std::chrono::milliseconds(50)));
    arrive(200);
    expect_one(waiting, io, batch, 200);

    // A datagram that arrived while no receive was waiting is taken by the next one.
    arrive(201);
    PendingReceive later(io, server, batch);
    expect_one(later, io, batch, 201);
  }
}

// A waiting receive ends when its task is cancelled, as every wait does (operation_aborted), and
// leaves the socket as it was: a datagram that arrives afterwards waits for the next receive.
TEST_F(DatagramBatchTest, ACancelledReceiveEndsAndLosesNothing) {
  UdpSocket server = make();
  UdpSocket client = make();
  DatagramBatch batch;
  asio::cancellation_signal cancel;
  std::error_code ended;
  bool done = false;
  asio::co_spawn(io_, receive_batch(server, batch),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::error_code) {
                   done = true;
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const std::system_error& err) {
                     ended = err.code();
                   }
                 }));
  io_.run_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(done);
  cancel.emit(asio::cancellation_type::terminal);
  io_.restart();
  io_.run_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(done);
  EXPECT_EQ(ended, asio::error::operation_aborted);

  send(client, 32, 7, server.local_endpoint());
  PendingReceive next(io_, server, batch);
  expect_one(next, io_, batch, 7);
}

// Receives on a loop thread, cancelled and started again hundreds of times at random moments,
// while another thread keeps sending: every datagram is received exactly once.
TEST(DatagramBatchStress, ReceivesCancelledAtRandomLoseAndRepeatNothing) {
  constexpr std::uint32_t kDatagrams = 20000;
  constexpr std::uint32_t kWindow = 64;  // in flight at most, far below the socket's buffer
  asio::io_context io;
  UdpSocket server = open_on(io);
  UdpSocket sender = open_on(io);
  const UdpEndpoint to = server.local_endpoint();

  std::vector<std::uint8_t> seen(kDatagrams, 0);  // touched on the loop thread only
  std::atomic<std::uint32_t> received{0};
  std::atomic<std::uint32_t> repeated{0};
  DatagramBatch batch;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  std::thread send_thread([&] {
    for (std::uint32_t i = 0; i < kDatagrams; ++i) {
      while (i - received.load() >= kWindow) std::this_thread::yield();
      std::array<std::uint8_t, 32> bytes{};
      std::memcpy(bytes.data(), &i, sizeof i);
      while (try_send_datagram(sender, bytes, to) == asio::error::would_block) std::this_thread::yield();
    }
  });

  std::minstd_rand random(12345);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int restarts = 0;
  while (received.load() < kDatagrams && std::chrono::steady_clock::now() < deadline) {
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> end = ended->get_future();
    asio::post(io, [&, cancel] {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (;;) {
              if (co_await receive_batch(server, batch)) continue;
              for (const BatchDatagram& d : batch.datagrams()) {
                std::uint32_t i = 0;
                std::memcpy(&i, d.bytes.data(), sizeof i);
                if (i >= kDatagrams || seen[i]++ != 0) repeated.fetch_add(1);
                received.fetch_add(1);
              }
            }
          },
          asio::bind_cancellation_slot(cancel->slot(), [ended](std::exception_ptr, auto&&...) { ended->set_value(); }));
    });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    asio::post(io, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    if (end.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "a cancelled receive did not end";
      break;
    }
    ++restarts;
  }
  work.reset();
  io.stop();
  loop.join();
  const std::uint32_t got = received.exchange(kDatagrams);  // a sender still waiting for room gives up
  send_thread.join();
  EXPECT_EQ(got, kDatagrams);
  EXPECT_EQ(repeated.load(), 0u);
  EXPECT_GT(restarts, 10);
}

}  // namespace
}  // namespace skerrow
