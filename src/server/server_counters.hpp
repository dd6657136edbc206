// The six only-growing counters of one server port. Written by its session alone, read by the
// Aggregator and the run without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace skerrow {

// The six server counters, as totals or as interval values.
struct ServerValues {
  std::uint64_t packets_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t invalid_key = 0;
  std::uint64_t decode_error = 0;
  std::uint64_t recv_error = 0;
  std::uint64_t send_error = 0;
};

struct alignas(64) ServerCounters {
  // First line: the two counters of every datagram.
  std::atomic<std::uint64_t> packets_received{0};
  std::atomic<std::uint64_t> packets_sent{0};
  // Second line: the error counters.
  alignas(64) std::atomic<std::uint64_t> invalid_key{0};
  std::atomic<std::uint64_t> decode_error{0};
  std::atomic<std::uint64_t> recv_error{0};
  std::atomic<std::uint64_t> send_error{0};

  ServerValues load() const {
    constexpr auto r = std::memory_order_relaxed;
    return {packets_received.load(r), packets_sent.load(r), invalid_key.load(r),
            decode_error.load(r),     recv_error.load(r),   send_error.load(r)};
  }
};

static_assert(sizeof(ServerCounters) == 128);

inline void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace skerrow
