/*
 * Applies the server's rules to a received batch and keeps its counters. answer_batch() belongs
 * between the receive and the send: it turns valid datagrams into echoes in place and marks them.
 * count_answers() belongs after the send and reads those marks together with the send errors.
 */
#include "server/echo_batch.hpp"

#include "logging/logging.hpp"
#include "net/packet.hpp"

namespace skerrow {

void count_receive_error(const std::error_code& error, const EchoRules& rules, ServerCounters& counters) {
  if (!rules.recv_log || rules.recv_log->admit()) {
    logf(Level::error, kTargetServer, "recv_from error on {}: {}", rules.local_text, os_error_text(error));
  }
  bump(counters.recv_error);
}

// Rejections are frequent and logged below the default level: their texts are built only when
// the filter lets them through.
void answer_batch(DatagramBatch& batch, const EchoRules& rules, ServerCounters& counters) {
  // The answer flag is set below but not cleared, so rejected datagrams rely on it being false on
  // entry.
  for (BatchDatagram& d : batch.datagrams()) {
    if (d.receive_error) {
      count_receive_error(d.receive_error, rules, counters);
      continue;
    }
    bump(counters.packets_received);
    if (d.size < kGlimmetSize) {
      if (log_enabled(Level::debug, kTargetServer)) {
        logf(Level::debug, kTargetServer, "decode error from {}: {}", endpoint_text(d.peer), decode_error_text());
      }
      bump(counters.decode_error);
      continue;
    }
    Result<Glimmet> decoded = decode(d.bytes);
    Glimmet& glimmet = decoded.value();  // 32 bytes always decode
    if (glimmet.key != rules.key) {
      if (log_enabled(Level::debug, kTargetServer)) {
        logf(Level::debug, kTargetServer, "invalid key {} from {}, expected {}", glimmet.key, endpoint_text(d.peer),
             rules.key);
      }
      bump(counters.invalid_key);
      continue;
    }
    // The echo carries zero ports while the server drains, which tells clients to go away.
    const bool draining = rules.drain->load(std::memory_order_relaxed);
    // glimmet refers into decoded, so the new ports reach the datagram only through encode().
    glimmet.first_port = draining ? 0 : rules.range.first_port;
    glimmet.last_port = draining ? 0 : rules.range.last_port;
    encode(glimmet, d.bytes);
    d.answer = true;
  }
}

void count_answers(const DatagramBatch& batch, const EchoRules& rules, ServerCounters& counters) {
  for (const BatchDatagram& d : batch.datagrams()) {
    // An unmarked datagram was rejected or never received; without this skip it would count as
    // sent.
    if (!d.answer) continue;
    if (d.send_error) {
      if (!rules.send_log || rules.send_log->admit()) {
        logf(Level::error, kTargetServer, "send_to error to {}: {}", endpoint_text(d.peer), os_error_text(d.send_error));
      }
      bump(counters.send_error);
    } else {
      bump(counters.packets_sent);
    }
  }
}

}  // namespace skerrow
