/*
 * Tracks each packet sent in a circular array of slots and turns echoes into counts and round-trip
 * samples. A send claims the slot its sequence number maps to, and an echo looks up that same slot
 * and counts as a match only if the slot still holds its sequence. Sends advance `next_sequence_`,
 * which then bounds both the classification of unmatched echoes and the walk that settles what is
 * left. The first echo of a packet may also yield a round trip, which is compared with those of
 * the neighbouring sequences.
 */
#include "client/ring_buffer.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

namespace skerrow {

IndexMode index_mode_for(std::uint64_t capacity) {
  return std::has_single_bit(capacity) ? IndexMode::PoT2 : IndexMode::modulo;
}

std::string_view index_mode_text(IndexMode mode) { return mode == IndexMode::PoT2 ? "PoT2" : "modulo"; }

Result<RingBuffer> RingBuffer::create(std::uint64_t capacity, std::shared_ptr<ClientCounters> counters,
                                      const MeasurementClock& clock) {
  // A session that cannot get its buffer ends with an error rather than the whole process.
  std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[capacity]());
  if (!slots) {
    return Error{fmt::format("cannot allocate the ring buffer of {} slots ({} bytes)", capacity,
                             capacity * sizeof(Slot))};
  }
  return RingBuffer(std::move(slots), capacity, std::move(counters), clock);
}

RingBuffer::RingBuffer(std::unique_ptr<Slot[]> slots, std::uint64_t capacity,
                       std::shared_ptr<ClientCounters> counters, const MeasurementClock& clock)
    : slots_(std::move(slots)),
      capacity_(capacity),
      mode_(index_mode_for(capacity)),
      mask_(capacity - 1),
      counters_(std::move(counters)),
      clock_(clock) {}

void RingBuffer::store(std::uint64_t sequence, std::uint64_t sent_at) {
  // The range arithmetic in `record_echo` and `settle` relies on sequences having no gaps.
  if (sequence != next_sequence_) {
    fmt::print(stderr, "sequence {} is not the expected next sequence {}\n", sequence, next_sequence_);
    std::fflush(stderr);
    std::abort();
  }
  Slot& slot = slots_[slot_of(sequence)];
  // Must run before the slot is overwritten. With capacity 4, storing 5 evicts 1 from slot 0. A
  // settled slot holds `kSettled`, not 0, so it is not counted lost twice.
  if (slot.sequence != 0 && slot.received_at == 0) increment(counters_->lost);
  slot = {sequence, sent_at, 0};
  next_sequence_ = sequence + 1;
  increment(counters_->sent);
}

std::uint64_t RingBuffer::round_trip_of(const Slot& slot) const {
  // The last test also keeps the unsigned subtraction below from wrapping.
  if (slot.received_at == 0 || slot.received_at == kSettled || slot.received_at <= slot.sent_at) return 0;
  return clock_.to_ns(slot.received_at - slot.sent_at);
}

void RingBuffer::record_variation(std::uint64_t s, std::uint64_t rtt_ns) {
  const auto distance = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; };
  // RFC 3550 (6.4.1, A.8), applied to round trips in the order they complete.
  if (previous_rtt_ns_ != 0) {
    const std::uint64_t d = distance(rtt_ns, previous_rtt_ns_);
    // Moves the estimate a sixteenth of the way towards d, with rounding. From 160 (10 ns) and d =
    // 26: 160 + 26 - (168 >> 4) = 176, or 11 ns. The subtracted term never exceeds the old
    // estimate, so this cannot go below 0.
    jitter_x16_ = jitter_x16_ + d - ((jitter_x16_ + 8) >> 4);
    counters_->jitter_ns.store(jitter_x16_ >> 4, std::memory_order_relaxed);
    increment(counters_->jitter_samples);
  }
  previous_rtt_ns_ = rtt_ns;
  // RFC 5481 IPDV: each pair of consecutive sequence numbers once, when its second member is
  // answered, whichever of the two came back last.
  const auto pair_with = [&](std::uint64_t neighbour) {
    // Sequence 1 has no predecessor, and `slot_of` needs s >= 1.
    if (neighbour == 0) return;
    const Slot& other = slots_[slot_of(neighbour)];
    if (other.sequence != neighbour) return;
    if (const std::uint64_t other_rtt = round_trip_of(other); other_rtt != 0) {
      counters_->ipdv_histogram.add(histogram_bucket(distance(rtt_ns, other_rtt)));
    }
  };
  pair_with(s - 1);
  if (s + 1 < next_sequence_) pair_with(s + 1);
}

void RingBuffer::record_echo(std::uint64_t s, std::uint64_t received_at) {
  if (s == 0) {  // a probe echo
    increment(counters_->too_low);
    return;
  }
  Slot& slot = slots_[slot_of(s)];
  // Tested before the general match, which would count this echo as received and duplicated.
  if (slot.sequence == s && slot.received_at == kSettled) {
    increment(counters_->too_low);  // given up when the session stopped: already counted as lost
    return;
  }
  if (slot.sequence == s) {
    increment(counters_->received);
    // Kept from before the update so that line order cannot hide a late echo: after 1 and 3 the
    // mark is 4, so 2 counts as reordered. Duplicates return earlier and never do.
    const std::uint64_t high_before = received_high_;
    if (s + 1 > received_high_) received_high_ = s + 1;
    if (slot.received_at != 0) {
      increment(counters_->duplicated);
      return;
    }
    slot.received_at = received_at;
    if (received_at > slot.sent_at) {
      const std::uint64_t rtt_ns = clock_.to_ns(received_at - slot.sent_at);
      // 0 stands for "no round trip" in `previous_rtt_ns_` and `round_trip_of`, so it must not
      // become a sample.
      if (rtt_ns > 0) {
        counters_->record_sample(rtt_ns);
        record_variation(s, rtt_ns);
      }
    }
    if (s < high_before) increment(counters_->reordered);
    return;
  }
  // The slot holds another packet, or none.
  const std::uint64_t lower = next_sequence_ >= capacity_ ? next_sequence_ - capacity_ : 0;
  // With capacity 4 and next sequence 11, slots hold 7 to 10: 6 is too low, 11 too high.
  if (s < lower) {
    increment(counters_->too_low);  // its slot was reused: already counted as lost
  } else if (s >= next_sequence_) {
    increment(counters_->too_high);  // never sent
  }
}

void RingBuffer::settle() {
  if (!slots_) return;  // moved from
  const std::uint64_t first = next_sequence_ > capacity_ ? next_sequence_ - capacity_ : 1;
  std::uint64_t given_up = 0;
  for (std::uint64_t s = first; s < next_sequence_; ++s) {
    Slot& slot = slots_[slot_of(s)];
    if (slot.sequence == s && slot.received_at == 0) {
      // The mark makes a second call find nothing to count.
      slot.received_at = kSettled;
      ++given_up;
    }
  }
  if (given_up > 0) add(counters_->lost, given_up);
}

}  // namespace skerrow
