// The in-flight ring buffer of one client session: remembers the packets sent, with their send
// readings, so that every echo is matched, timed and classified into the session's counters. A
// packet is given up as lost when its slot is needed again, `capacity` packets later (about
// `--timeout` seconds, as the capacity is timeout x rate); there is no timer.
// Owned and touched by one session task only, so it has no lock; O(1) and allocation-free per
// packet, the slot array being allocated once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "client/clock.hpp"
#include "client/counters.hpp"
#include "runtime/result.hpp"

namespace skerrow {

// PoT2 replaces the division of the slot lookup by a mask when the capacity is a power of two.
enum class IndexMode { PoT2, modulo };
IndexMode index_mode_for(std::uint64_t capacity);
std::string_view index_mode_text(IndexMode mode);  // "PoT2", "modulo"

// `received_at` of a packet given up by `settle`: not a reading any clock gives.
inline constexpr std::uint64_t kSettled = ~std::uint64_t{0};

struct Slot {
  std::uint64_t sequence = 0;     // 0: never used
  std::uint64_t sent_at = 0;      // clock reading just before the send
  std::uint64_t received_at = 0;  // clock reading of the first matching echo; 0: not answered yet
};
static_assert(sizeof(Slot) == 24);

class RingBuffer {
 public:
  // `capacity` slots (1 to 2^24, checked at start-up), all zero. Fails only when memory is
  // exhausted. The clock is copied: it converts round-trip readings to nanoseconds.
  static Result<RingBuffer> create(std::uint64_t capacity, std::shared_ptr<ClientCounters> counters,
                                   const MeasurementClock& clock);

  // A packet the socket accepted. `sequence` must be the next one in order: anything else is a
  // programming error that aborts the program.
  void store(std::uint64_t sequence, std::uint64_t sent_at);

  // An echo that passed the key and payload check: counts it as received, duplicated, reordered,
  // too low or too high, and records its round-trip time.
  void record_echo(std::uint64_t s, std::uint64_t received_at);

  // The session stops for good: every tracked packet still unanswered is counted lost now, so that
  // at the end every packet sent was either answered or lost. An echo that still comes for one of
  // them counts as too low, like any echo of a packet already given up. Idempotent.
  void settle();

  std::uint64_t capacity() const { return capacity_; }
  IndexMode mode() const { return mode_; }
  std::uint64_t next_sequence() const { return next_sequence_; }
  const ClientCounters& counters() const { return *counters_; }

  // The position of sequence s (s >= 1); sequence 1 lives in slot 0.
  std::uint64_t slot_of(std::uint64_t s) const {
    return mode_ == IndexMode::PoT2 ? (s - 1) & mask_ : (s - 1) % capacity_;
  }
  const Slot& slot(std::uint64_t index) const { return slots_[index]; }

 private:
  RingBuffer(std::unique_ptr<Slot[]> slots, std::uint64_t capacity, std::shared_ptr<ClientCounters> counters,
             const MeasurementClock& clock);

  std::unique_ptr<Slot[]> slots_;
  std::uint64_t capacity_;
  IndexMode mode_;
  std::uint64_t mask_;
  std::uint64_t next_sequence_ = 1;
  std::uint64_t received_high_ = 1;  // one more than the highest sequence matched so far
  // The round trip of an answered slot in nanoseconds, 0 when it has none (unanswered, given up,
  // or no later than its send).
  std::uint64_t round_trip_of(const Slot& slot) const;
  // The jitter and IPDV of a new round-trip sample of sequence s.
  void record_variation(std::uint64_t s, std::uint64_t rtt_ns);

  std::shared_ptr<ClientCounters> counters_;
  MeasurementClock clock_;
  // RFC 3550's estimator over consecutive round trips, in sixteenths of a nanosecond as its
  // reference code keeps it, and the previous sample it compares with.
  std::uint64_t jitter_x16_ = 0;
  std::uint64_t previous_rtt_ns_ = 0;
};

}  // namespace skerrow
