#include "server/server.hpp"

#include <array>

#include <asio/defer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "net/packet.hpp"

namespace skerrow {
namespace {

// A busy port yields to the other tasks of its worker after this many datagrams in a row.
constexpr int kDatagramsPerTurn = 64;

}  // namespace

asio::awaitable<void> run_server_session(UdpSocket socket, std::uint64_t key, PortRange range,
                                         std::shared_ptr<const std::atomic<bool>> drain,
                                         std::shared_ptr<ServerCounters> counters) {
  std::error_code ec;
  const UdpEndpoint local = socket.local_endpoint(ec);
  const std::string local_text = ec ? std::string("unknown address") : endpoint_text(local);
  log_event(Level::debug, kTargetServer, "Starting server loop", {{"local_addr", local_text}});

  const auto self = co_await asio::this_coro::executor;
  // Rejections are frequent and logged below the default level: their texts are built only when
  // the filter lets them through.
  std::array<std::uint8_t, kGlimmetSize> buffer{};
  UdpEndpoint sender;
  int turn = 0;
  for (;;) {
    if (++turn == kDatagramsPerTurn) {
      turn = 0;
      co_await asio::defer(self, asio::use_awaitable);
    }
    ReceiveOutcome received = try_receive_datagram(socket, buffer, sender);
    if (received.error == asio::error::would_block) {
      turn = 0;
      received = co_await wait_and_receive(socket, buffer, sender);
    }
    if (received.error) {
      logf(Level::error, kTargetServer, "recv_from error on {}: {}", local_text, os_error_text(received.error));
      bump(counters->recv_error);
      continue;
    }
    bump(counters->packets_received);
    if (received.size < kGlimmetSize) {
      if (log_enabled(Level::debug, kTargetServer)) {
        logf(Level::debug, kTargetServer, "decode error from {}: {}", endpoint_text(sender), decode_error_text());
      }
      bump(counters->decode_error);
      continue;
    }
    Result<Glimmet> decoded = decode(buffer);
    Glimmet& glimmet = decoded.value();  // 32 bytes always decode
    if (glimmet.key != key) {
      if (log_enabled(Level::debug, kTargetServer)) {
        logf(Level::debug, kTargetServer, "invalid key {} from {}, expected {}", glimmet.key, endpoint_text(sender), key);
      }
      bump(counters->invalid_key);
      continue;
    }
    // The echo carries zero ports while the server drains, which tells clients to go away.
    const bool draining = drain->load(std::memory_order_relaxed);
    glimmet.first_port = draining ? 0 : range.first_port;
    glimmet.last_port = draining ? 0 : range.last_port;
    encode(glimmet, buffer);

    std::error_code send_ec;
    while ((send_ec = try_send_datagram(socket, buffer, sender)) == asio::error::would_block) {
      co_await socket.async_wait(UdpSocket::wait_write, asio::use_awaitable);
    }
    if (send_ec) {
      logf(Level::error, kTargetServer, "send_to error to {}: {}", endpoint_text(sender), os_error_text(send_ec));
      bump(counters->send_error);
    } else {
      bump(counters->packets_sent);
    }
  }
}

}  // namespace skerrow
