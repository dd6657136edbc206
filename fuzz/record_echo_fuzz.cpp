// The ring buffer against a plain model of the in-flight window: any order of stores and echoes
// (duplicates, replays from before the window, sequences never sent, sequence 0, clock readings that
// go backwards) leaves every counter equal to the model's, and at every step
// sent = first answers + lost + in flight.
//
// Input: byte 0 picks the capacity (bit 7: a power of two up to 128, else 1 to 64), byte 1 the
// clock rate; then operations, one control byte each: 0-1 store the next packet, 2 echo a sequence
// near the window (next byte picks it), 3 echo any 64-bit sequence (next 8 bytes). Readings advance
// by the low bits of the control byte, or jump to any non-zero value when bit 7 is set.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>

#include "client/ring_buffer.hpp"

#include "fuzz_check.hpp"

using namespace skerrow;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kRates[] = {1'000'000'000, 1, 3, 1'000'000, 2'500'000'000, 14'318'180, kMax};

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool done() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::uint64_t word() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
};

// The bucket rule written out from its definition: exact below 8, then the power of two and the
// three bits below the leading one.
unsigned model_bucket(std::uint64_t v) {
  if (v < 8) return static_cast<unsigned>(v);
  unsigned m = 0;
  while ((v >> m) > 1) ++m;
  if (m >= 34) return 255;
  return 8 * (m - 2) + static_cast<unsigned>((v >> (m - 3)) & 7);
}

struct Model {
  struct Packet {
    std::uint64_t sent_at = 0;
    bool answered = false;
  };
  std::uint64_t capacity;
  std::uint64_t rate;
  std::uint64_t next = 1;
  std::uint64_t high = 0;  // highest sequence answered so far, 0: none
  std::map<std::uint64_t, Packet> window;  // the last `capacity` packets sent
  ClientCounterValues c;

  void store(std::uint64_t sent_at) {
    if (window.size() == capacity) {
      const auto oldest = window.begin();
      if (!oldest->second.answered) ++c.lost;
      window.erase(oldest);
    }
    window[next++] = {sent_at, false};
    ++c.sent;
  }

  void echo(std::uint64_t s, std::uint64_t received_at) {
    const auto it = s == 0 ? window.end() : window.find(s);
    if (it == window.end()) {
      if (s == 0 || s < next) {
        check(s == 0 || window.empty() || s < window.begin()->first);
        ++c.too_low;
      } else {
        ++c.too_high;
      }
      return;
    }
    ++c.received;
    const std::uint64_t high_before = high;
    if (s > high) high = s;
    if (it->second.answered) {
      ++c.duplicated;
      return;
    }
    it->second.answered = true;
    if (received_at > it->second.sent_at) {
      const unsigned __int128 ns =
          static_cast<unsigned __int128>(received_at - it->second.sent_at) * 1'000'000'000u / rate;
      const std::uint64_t v = ns > kMax ? kMax : static_cast<std::uint64_t>(ns);
      if (v > 0) {
        ++c.rtt_count;
        c.rtt_sum_ns += v;
        if (v < c.rtt_min_interval) c.rtt_min_interval = v;
        if (v > c.rtt_max_interval) c.rtt_max_interval = v;
        if (v < c.rtt_min_run) c.rtt_min_run = v;
        if (v > c.rtt_max_run) c.rtt_max_run = v;
        ++c.histogram[model_bucket(v)];
      }
    }
    if (s < high_before) ++c.reordered;
  }

  std::uint64_t in_flight() const {
    std::uint64_t n = 0;
    for (const auto& [s, p] : window) n += p.answered ? 0 : 1;
    return n;
  }
};

void compare(const RingBuffer& ring, const Model& model) {
  const ClientCounterValues got = ring.counters().load();
  const ClientCounterValues& want = model.c;
  check(got.sent == want.sent);
  check(got.received == want.received);
  check(got.lost == want.lost);
  check(got.duplicated == want.duplicated);
  check(got.reordered == want.reordered);
  check(got.too_low == want.too_low);
  check(got.too_high == want.too_high);
  check(got.rtt_count == want.rtt_count);
  check(got.rtt_sum_ns == want.rtt_sum_ns);
  check(got.rtt_min_interval == want.rtt_min_interval);
  check(got.rtt_max_interval == want.rtt_max_interval);
  check(got.rtt_min_run == want.rtt_min_run);
  check(got.rtt_max_run == want.rtt_max_run);
  check(got.histogram == want.histogram);
  check(got.send_error == 0 && got.recv_error == 0 && got.icmp_port_unreachable == 0);
  check(ring.next_sequence() == model.next);
  // Every packet sent is answered, lost, or still in flight: exactly one of the three.
  check(got.sent == got.received - got.duplicated + got.lost + model.in_flight());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const std::uint8_t shape = in.byte();
  const std::uint64_t capacity = (shape & 0x80) ? std::uint64_t{1} << (shape & 7) : 1 + (shape & 0x3f);
  const std::uint64_t rate = kRates[in.byte() % std::size(kRates)];
  const MeasurementClock clock(MeasurementClock::Source::monotonic, rate);

  auto counters = std::make_shared<ClientCounters>();
  Result<RingBuffer> created = RingBuffer::create(capacity, counters, clock);
  check(static_cast<bool>(created));
  RingBuffer& ring = created.value();
  check(ring.mode() == ((capacity & (capacity - 1)) == 0 ? IndexMode::PoT2 : IndexMode::modulo));
  Model model{capacity, rate};

  std::uint64_t now = 1;
  int steps = 0;
  while (!in.done() && steps++ < 4096) {
    const std::uint8_t control = in.byte();
    now = (control & 0x80) ? in.word() : now + ((control >> 2) & 0x1f);
    if (now == 0) now = 1;  // a clock reading is never 0: the slot uses 0 for "not answered"
    switch (control & 3) {
      case 0:
      case 1:
        ring.store(model.next, now);
        model.store(now);
        break;
      case 2: {
        const std::uint8_t pick = in.byte();
        const std::uint64_t back = pick % (2 * capacity + 3);
        const std::uint64_t s = (pick & 0x80) ? model.next + (pick & 3) : (back < model.next ? model.next - back : 0);
        ring.record_echo(s, now);
        model.echo(s, now);
        break;
      }
      case 3: {
        const std::uint64_t s = in.word();
        ring.record_echo(s, now);
        model.echo(s, now);
        break;
      }
    }
    compare(ring, model);
  }
  return 0;
}
