// The server answers every Glimmet in the class (DSCP) it arrived in: a client socket marked with
// set_socket_dscp sends to a running session and reads the class of each echo.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/dscp.hpp"
#include "net/packet.hpp"
#include "server/server.hpp"
#include "support/class_receive.hpp"

namespace skerrow {
namespace {

constexpr std::uint64_t kClassKey = 0x5eedc1a55ull;

UdpSocket socket_at(asio::io_context& io, const UdpEndpoint& at) {
  auto r = create_udp_socket(io.get_executor(), at, std::nullopt, std::nullopt, false);
  if (!r.ok()) throw std::runtime_error(r.error());
  return std::move(r).value();
}

// A server session on `bind` (port chosen by the system), run by a thread of its own.
class ClassedServer {
 public:
  explicit ClassedServer(const char* bind) {
    UdpSocket server = socket_at(io_, {asio::ip::make_address(bind), 0});
    port_ = server.local_endpoint().port();
    asio::co_spawn(io_,
                   run_server_session(std::move(server), kClassKey, PortRange{port_, port_},
                                      std::make_shared<std::atomic<bool>>(false), std::make_shared<ServerCounters>()),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ClassedServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Sends Glimmet `seq` and gives the class its echo came back in (nothing when no echo came).
std::optional<int> echo_class(UdpSocket& client, const UdpEndpoint& server, std::uint64_t seq) {
  std::array<std::uint8_t, kGlimmetSize> glimmet{};
  encode(Glimmet{seq, kClassKey, 0, 0, 0}, glimmet);
  if (try_send_datagram(client, glimmet, server)) return std::nullopt;
  const auto echo = support::receive_with_class(client);
  if (!echo || echo->size != kGlimmetSize) return std::nullopt;
  const Result<Glimmet> decoded = decode(echo->bytes);
  if (!decoded || decoded.value().sequence != seq) return std::nullopt;
  if (!echo->dscp) return std::nullopt;
  return *echo->dscp;
}

// Over IPv4 and IPv6, to a session bound to the loopback address and to the wildcard (which also
// answers from the arrival address: both control messages in one answer), for classes across the
// range; then the client's socket unmarked again, whose echoes come back unmarked.
TEST(EchoClassTest, EchoesComeBackInTheClassTheirGlimmetCameIn) {
  struct Case {
    const char* server;
    const char* client;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "127.0.0.1"},
      {"::1", "::1"},
      {"::", "::1"},
  };
  constexpr std::uint8_t kClasses[] = {0, 10 /* AF11 */, 46 /* EF */, 63, 0};
  asio::io_context client_io;  // never run: the client's calls are all nonblocking
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "server " << c.server << ", client " << c.client);
    ClassedServer server(c.server);
    UdpSocket client = socket_at(client_io, {asio::ip::make_address(c.client), 0});
    ASSERT_FALSE(enable_receive_class(client));
    const UdpEndpoint to(asio::ip::make_address(c.client), server.port());
    std::uint64_t seq = 0;
    for (const std::uint8_t dscp : kClasses) {
      SCOPED_TRACE(testing::Message() << "class " << int(dscp));
      ASSERT_FALSE(set_socket_dscp(client, dscp));
      EXPECT_EQ(echo_class(client, to, ++seq), int{dscp});
    }
  }
}

TEST(EchoClassTest, AClassOutOfRangeIsRefusedAndTheSocketKeepsItsOwn) {
  asio::io_context io;
  ClassedServer server("127.0.0.1");
  UdpSocket client = socket_at(io, {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_FALSE(enable_receive_class(client));
  ASSERT_FALSE(set_socket_dscp(client, 46));
  EXPECT_EQ(set_socket_dscp(client, kMaxDscp + 1), std::errc::invalid_argument);
  EXPECT_EQ(echo_class(client, {asio::ip::make_address("127.0.0.1"), server.port()}, 1), 46);
}

}  // namespace
}  // namespace skerrow
