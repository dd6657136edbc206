#include "server/server.hpp"

#include <array>

#include <asio/defer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "net/datagram_batch.hpp"
#include "net/packet.hpp"
#include "server/echo_batch.hpp"

namespace skerrow {
namespace {

// A busy port yields to the other tasks of its worker after this many datagrams in a row.
constexpr std::size_t kDatagramsPerTurn = 64;

}  // namespace

asio::awaitable<void> run_server_session(UdpSocket socket, std::uint64_t key, PortRange range,
                                         std::shared_ptr<const std::atomic<bool>> drain,
                                         std::shared_ptr<ServerCounters> counters) {
  std::error_code ec;
  const UdpEndpoint local = socket.local_endpoint(ec);
  const std::string local_text = ec ? std::string("unknown address") : endpoint_text(local);
  log_event(Level::debug, kTargetServer, "Starting server loop", {{"local_addr", local_text}});

  const auto self = co_await asio::this_coro::executor;
  LogLimiter recv_log(Level::error, kTargetServer, "recv_from error on " + local_text);
  LogLimiter send_log(Level::error, kTargetServer, "send_to error from " + local_text);
  const EchoRules rules{key, range, drain.get(), local_text, &recv_log, &send_log};
  // The session's buffers, allocated once with its frame: a batch is received, checked and
  // answered in place.
  DatagramBatch batch;
  // The last receive found the socket's queue empty: the next one waits for readiness first.
  bool queue_empty = false;
  std::size_t turn = 0;
  for (;;) {
    std::error_code received;
    if (queue_empty) {
      turn = 0;
      received = co_await wait_and_receive_batch(socket, batch);
    } else {
      if (turn >= kDatagramsPerTurn) {
        turn = 0;
        co_await asio::defer(self, asio::use_awaitable);
      }
      received = try_receive_batch(socket, batch);
      if (received == asio::error::would_block) {
        queue_empty = true;
        continue;
      }
    }
    if (received) {
      count_receive_error(received, rules, *counters);
      queue_empty = false;
      ++turn;
      continue;
    }
    turn += batch.datagrams().size();
    // A batch that came back short emptied the queue, so the turn ends with the answers instead of
    // one more receive that would come back empty; a datagram that arrives meanwhile still ends
    // the wait at once (see wait_and_receive_batch).
    queue_empty = batch.came_back_short();
    answer_batch(batch, rules, *counters);
    while (try_send_batch(socket, batch) == asio::error::would_block) {
      co_await socket.async_wait(UdpSocket::wait_write, asio::use_awaitable);
    }
    count_answers(batch, rules, *counters);
  }
}

}  // namespace skerrow
