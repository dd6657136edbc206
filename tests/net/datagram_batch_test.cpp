#include "net/datagram_batch.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace skerrow {
namespace {

const auto kBatchHost = asio::ip::make_address("127.0.0.1");

class DatagramBatchTest : public testing::Test {
 protected:
  UdpSocket make() {
    auto r = create_udp_socket(io_.get_executor(), {kBatchHost, 0}, std::nullopt, std::nullopt, false);
    if (!r.ok()) throw std::runtime_error(r.error());
    return std::move(r).value();
  }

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

// The session ends a turn after a receive without seeing would_block only because a wait that
// starts while datagrams are still queued completes at once: the reactor's registration is
// edge-triggered, and its wait re-checks the socket. Here the edge of the arrivals has been used
// up by an earlier wait, and no datagram arrives after the receive that leaves 8 behind.
TEST_F(DatagramBatchTest, AWaitAfterAReceiveThatLeftDatagramsQueuedCompletesAtOnce) {
  UdpSocket server = make();
  UdpSocket client = make();
  constexpr std::size_t kSent = DatagramBatch::kCapacity + 8;
  for (std::size_t i = 0; i < kSent; ++i) send(client, 32, static_cast<std::uint8_t>(i), server.local_endpoint());

  bool ready = false;
  server.async_wait(UdpSocket::wait_read, [&](std::error_code ec) { ready = !ec; });
  io_.run_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(ready);

  DatagramBatch batch;
  ASSERT_FALSE(try_receive_batch(server, batch));
  ASSERT_EQ(batch.datagrams().size(), DatagramBatch::kCapacity);

  std::error_code received = asio::error::timed_out;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { received = co_await wait_and_receive_batch(server, batch); },
                 asio::detached);
  io_.restart();
  io_.run_for(std::chrono::milliseconds(500));
  ASSERT_FALSE(received) << received.message();
  ASSERT_EQ(batch.datagrams().size(), kSent - DatagramBatch::kCapacity);
  EXPECT_TRUE(batch.came_back_short());
  EXPECT_EQ(batch.datagrams()[0].bytes[0], DatagramBatch::kCapacity);
}

}  // namespace
}  // namespace skerrow
