#include "server/server.hpp"

#include <asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "net/datagram_batch.hpp"
#include "net/packet.hpp"
#include "server/echo_batch.hpp"

namespace skerrow {

asio::awaitable<void> run_server_session(UdpSocket socket, std::uint64_t key, PortRange range,
                                         std::shared_ptr<const std::atomic<bool>> drain,
                                         std::shared_ptr<ServerCounters> counters) {
  std::error_code ec;
  const UdpEndpoint local = socket.local_endpoint(ec);
  const std::string local_text = ec ? std::string("unknown address") : endpoint_text(local);
  log_event(Level::debug, kTargetServer, "Starting server loop", {{"local_addr", local_text}});

  LogLimiter recv_log(Level::error, kTargetServer, "recv_from error on " + local_text);
  LogLimiter send_log(Level::error, kTargetServer, "send_to error from " + local_text);
  const EchoRules rules{key, range, drain.get(), local_text, &recv_log, &send_log};
  // The session's buffers, allocated once with its frame: a batch is received, checked and
  // answered in place.
  DatagramBatch batch;
  // Bound to the wildcard, the socket serves every address of the host: each echo must leave from
  // the address its Glimmet was sent to, or a client connected to that address never sees it.
  if (!ec && local.address().is_unspecified()) {
    if (const std::error_code refused = answer_from_arrival_address(socket, batch)) {
      logf(Level::warn, kTargetServer, "echoes on {} leave from the address the routing table picks: {}", local_text,
           os_error_text(refused));
    }
  }
  // Each echo goes back in the class (DSCP) its Glimmet came with. Where the system cannot tell
  // the class (Windows), echoes go out unmarked: said once, as the same holds for every port.
  if (const std::error_code refused = answer_in_arrival_class(socket, batch)) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true, std::memory_order_relaxed)) {
      logf(Level::debug, kTargetServer, "echoes leave unmarked, not in the class of their Glimmet: {}",
           os_error_text(refused));
    }
  }
  for (;;) {
    if (const std::error_code received = co_await receive_batch(socket, batch)) {
      count_receive_error(received, rules, *counters);
      continue;
    }
    answer_batch(batch, rules, *counters);
    while (try_send_batch(socket, batch) == asio::error::would_block) {
      co_await socket.async_wait(UdpSocket::wait_write, asio::use_awaitable);
    }
    count_answers(batch, rules, *counters);
  }
}

}  // namespace skerrow
