// The server's rules for each datagram, applied to a batch received together: what counts, what is
// rejected, what is echoed, and the books of the echoes once they were sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "logging/log_limiter.hpp"
#include "net/datagram_batch.hpp"
#include "net/port_range.hpp"
#include "server/server_counters.hpp"

namespace skerrow {

struct EchoRules {
  std::uint64_t key = 0;
  PortRange range;
  // Read for every echo: the echoes carry zero ports from the moment the server starts draining.
  const std::atomic<bool>* drain = nullptr;
  std::string local_text;  // the session's own address, for its log lines
  // A peer can make receives and sends fail at packet rate (over-long datagrams): their lines go
  // through these limiters (every line when null); the counts stay exact.
  LogLimiter* recv_log = nullptr;
  LogLimiter* send_log = nullptr;
};

// A receive that failed: logged and counted in `recv_error`.
void count_receive_error(const std::error_code& error, const EchoRules& rules, ServerCounters& counters);

// Takes each datagram of the batch in order: a failed receive counts in `recv_error`; any other
// counts in `packets_received`, then a short one in `decode_error` and a wrong key in
// `invalid_key`; a valid Glimmet becomes its echo in place and is marked to be answered.
void answer_batch(DatagramBatch& batch, const EchoRules& rules, ServerCounters& counters);

// After the answers were sent: each counts in `packets_sent`, or in `send_error` when its send failed.
void count_answers(const DatagramBatch& batch, const EchoRules& rules, ServerCounters& counters);

}  // namespace skerrow
