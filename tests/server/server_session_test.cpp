// The server session's echo path on loopback: a batch of mixed datagrams is counted exactly as the
// same datagrams one by one, and answers that cannot be sent do not hold back the others.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/packet.hpp"
#include "server/echo_batch.hpp"
#include "server/server.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSessionKey = 0x0123456789abcdefull;
constexpr PortRange kSessionRange{9000, 9031};
const auto kSessionHost = asio::ip::make_address("127.0.0.1");

enum class Books { sent, invalid_key, decode_error, recv_error };

struct Datagram {
  const char* what;
  std::size_t size;
  std::uint64_t key;
  Books books;  // the counter it ends in besides packets_received (recv_error: instead of it)
};

const Datagram kMixed[] = {
    {"valid", 32, kSessionKey, Books::sent},
    {"wrong key", 32, kSessionKey ^ 1, Books::invalid_key},
    {"short", 10, kSessionKey, Books::decode_error},
    {"empty", 0, kSessionKey, Books::decode_error},
    {"one byte short", 31, kSessionKey, Books::decode_error},
    {"one byte over", 33, kSessionKey, Books::recv_error},
    {"far over", 1400, kSessionKey, Books::recv_error},
    {"valid again", 32, kSessionKey, Books::sent},
    {"key zero", 32, 0, Books::invalid_key},
};

UdpSocket make_socket(asio::io_context& io) {
  auto r = create_udp_socket(io.get_executor(), {kSessionHost, 0}, std::nullopt, std::nullopt, false);
  if (!r.ok()) throw std::runtime_error(r.error());
  return std::move(r).value();
}

// The bytes of datagram `seq`: a Glimmet with that sequence number cut or padded to its size.
std::vector<std::uint8_t> bytes_of(const Datagram& d, std::uint64_t seq) {
  std::array<std::uint8_t, kGlimmetSize> glimmet{};
  encode(Glimmet{seq, d.key, ~seq, 0x1111, 0x2222}, glimmet);
  std::vector<std::uint8_t> bytes(glimmet.begin(), glimmet.end());
  bytes.resize(d.size, 0x5a);
  return bytes;
}

std::array<std::uint8_t, kGlimmetSize> echo_of(std::uint64_t seq) {
  std::array<std::uint8_t, kGlimmetSize> echo{};
  encode(Glimmet{seq, kSessionKey, ~seq, kSessionRange.first_port, kSessionRange.last_port}, echo);
  return echo;
}

struct Expected {
  ServerValues books{};
  std::vector<std::vector<std::uint64_t>> echoes;  // per client, the sequences echoed in order
};

class ServerSessionTest : public testing::Test {
 protected:
  ServerSessionTest() : server_(make_socket(io_)), at_(server_.local_endpoint()) {
    for (auto& c : clients_) c = std::make_unique<UdpSocket>(make_socket(io_));
  }

  void start() {
    asio::co_spawn(io_, run_server_session(std::move(server_), kSessionKey, kSessionRange, drain_, counters_), asio::detached);
  }

  // Runs the loop until done() holds (at most about 3 s); done() is not called again once it held.
  bool run_until(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      io_.run_for(1ms);
    }
    return done();
  }

  // Sends datagram `seq` of the table from client seq % 3 and notes what the server must do with it.
  void send(std::uint64_t seq, Expected& expected) {
    const Datagram& d = kMixed[seq % std::size(kMixed)];
    const std::size_t client = seq % clients_.size();
    ASSERT_FALSE(try_send_datagram(*clients_[client], bytes_of(d, seq), at_)) << d.what;
    if (d.books != Books::recv_error) ++expected.books.packets_received;
    switch (d.books) {
      case Books::sent:
        ++expected.books.packets_sent;
        expected.echoes[client].push_back(seq);
        break;
      case Books::invalid_key: ++expected.books.invalid_key; break;
      case Books::decode_error: ++expected.books.decode_error; break;
      case Books::recv_error: ++expected.books.recv_error; break;
    }
  }

  bool handled(const ServerValues& e) const {
    const ServerValues now = counters_->load();
    return now.packets_received == e.packets_received && now.recv_error == e.recv_error &&
           now.packets_sent + now.invalid_key + now.decode_error + now.send_error == e.packets_received;
  }

  void expect_books_and_echoes(const Expected& e) {
    const ServerValues got = counters_->load();
    EXPECT_EQ(got.packets_received, e.books.packets_received);
    EXPECT_EQ(got.packets_sent, e.books.packets_sent);
    EXPECT_EQ(got.invalid_key, e.books.invalid_key);
    EXPECT_EQ(got.decode_error, e.books.decode_error);
    EXPECT_EQ(got.recv_error, e.books.recv_error);
    EXPECT_EQ(got.send_error, e.books.send_error);
    for (std::size_t c = 0; c < clients_.size(); ++c) {
      SCOPED_TRACE(testing::Message() << "client " << c);
      for (const std::uint64_t seq : e.echoes[c]) {
        std::array<std::uint8_t, kGlimmetSize> echo{};
        UdpEndpoint from;
        ReceiveOutcome r{asio::error::would_block, 0};
        ASSERT_TRUE(run_until([&] { return (r = try_receive_datagram(*clients_[c], echo, from)).error !=
                                           asio::error::would_block; }));
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.size, kGlimmetSize);
        EXPECT_EQ(from, at_);
        EXPECT_EQ(echo, echo_of(seq)) << "echo of " << seq;
      }
      std::array<std::uint8_t, kGlimmetSize> extra{};
      UdpEndpoint from;
      EXPECT_EQ(try_receive_datagram(*clients_[c], extra, from).error, asio::error::would_block) << "one echo each";
    }
  }

  asio::io_context io_;
  UdpSocket server_;
  const UdpEndpoint at_;
  std::array<std::unique_ptr<UdpSocket>, 3> clients_;
  std::shared_ptr<std::atomic<bool>> drain_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ServerCounters> counters_ = std::make_shared<ServerCounters>();
};

// Everything is queued before the session's first receive, so its batches (one full, then the
// rest) hold valid, wrong-key, short and over-long datagrams together.
TEST_F(ServerSessionTest, MixedBatchesAreCountedAsTheSameDatagramsOneByOne) {
  constexpr std::uint64_t kCount = 4 * std::size(kMixed);  // 36: more than one batch
  Expected all{{}, std::vector<std::vector<std::uint64_t>>(clients_.size())};
  for (std::uint64_t seq = 0; seq < kCount; ++seq) send(seq, all);
  start();
  ASSERT_TRUE(run_until([&] { return handled(all.books); }));
  expect_books_and_echoes(all);

  // The same datagrams again, each handled before the next is sent: the books grow by the same.
  Expected one_by_one = all;
  for (auto& e : one_by_one.echoes) e.clear();
  for (std::uint64_t seq = 0; seq < kCount; ++seq) {
    send(seq, one_by_one);
    ASSERT_TRUE(run_until([&] { return handled(one_by_one.books); })) << "datagram " << seq;
  }
  EXPECT_EQ(one_by_one.books.packets_received, 2 * all.books.packets_received);
  expect_books_and_echoes(one_by_one);
}

// Answers to addresses the socket cannot send to fail one by one, wherever they sit in the batch;
// each counts one send error and every other answer still goes out.
TEST_F(ServerSessionTest, FailedAnswersCountOnceAndTheRestStillGo) {
  struct Row {
    const char* to;
    int client;  // -1: the address below
    UdpEndpoint address;
  };
  const Row rows[] = {
      {"port 0", -1, {kSessionHost, 0}},
      {"client 0", 0, {}},
      {"client 1", 1, {}},
      {"IPv6 peer of an IPv4 socket", -1, {asio::ip::make_address("::1"), 9}},
      {"client 2", 2, {}},
      {"port 0 again", -1, {kSessionHost, 0}},
  };
  const EchoRules rules{kSessionKey, kSessionRange, drain_.get(), "test"};
  DatagramBatch batch;
  const auto datagrams = batch.reset(std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::vector<std::uint8_t> bytes = bytes_of(kMixed[0], i);
    std::copy(bytes.begin(), bytes.end(), datagrams[i].bytes.begin());
    datagrams[i].size = bytes.size();
    datagrams[i].peer = rows[i].client < 0 ? rows[i].address : clients_[rows[i].client]->local_endpoint();
  }
  ServerCounters& counters = *counters_;
  answer_batch(batch, rules, counters);
  std::error_code sent = asio::error::would_block;
  for (int i = 0; i < 100 && sent == asio::error::would_block; ++i) sent = try_send_batch(server_, batch);
  ASSERT_FALSE(sent) << sent.message();
  count_answers(batch, rules, counters);

  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].to);
    EXPECT_TRUE(datagrams[i].answer);
    EXPECT_EQ(static_cast<bool>(datagrams[i].send_error), rows[i].client < 0) << datagrams[i].send_error.message();
  }
  expect_books_and_echoes({{6, 3, 0, 0, 0, 3}, {{1}, {2}, {4}}});
}

}  // namespace
}  // namespace skerrow
