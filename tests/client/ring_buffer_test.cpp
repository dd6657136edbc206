// The in-flight ring buffer: slot placement, loss on slot reuse, and the classification of echoes
// (received, duplicated, reordered, too low, too high) with their round-trip samples.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "client/ring_buffer.hpp"

namespace skerrow {
namespace {

// Readings in nanoseconds already, so that round trips are the plain differences.
const MeasurementClock kNanosecondClock(MeasurementClock::Source::monotonic, 1'000'000'000);

class RingBufferTest : public ::testing::Test {
 protected:
  RingBuffer make(std::uint64_t capacity, const MeasurementClock& clock = kNanosecondClock) {
    Result<RingBuffer> made = RingBuffer::create(capacity, counters, clock);
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }
  // Stores sequences 1..n, sequence s sent at reading 1000 x s.
  static void send(RingBuffer& rb, std::uint64_t n) {
    for (std::uint64_t s = rb.next_sequence(); s <= n; ++s) rb.store(s, 1000 * s);
  }
  ClientCounterValues v() const { return counters->load(); }

  std::shared_ptr<ClientCounters> counters = std::make_shared<ClientCounters>();
};

TEST_F(RingBufferTest, ModeAndSlotOfASequence) {
  struct Case {
    std::uint64_t capacity;
    IndexMode mode;
    std::uint64_t slot_of_13;
    std::uint64_t lost_after_13_unanswered;
  } cases[] = {
      {1, IndexMode::PoT2, 0, 12},
      {12, IndexMode::modulo, 0, 1},
      {16, IndexMode::PoT2, 12, 0},
      {13, IndexMode::modulo, 12, 0},
  };
  for (const auto& c : cases) {
    counters = std::make_shared<ClientCounters>();
    RingBuffer rb = make(c.capacity);
    EXPECT_EQ(rb.capacity(), c.capacity);
    EXPECT_EQ(rb.mode(), c.mode) << c.capacity;
    EXPECT_EQ(rb.slot_of(13), c.slot_of_13) << c.capacity;
    EXPECT_EQ(rb.slot_of(1), 0u);
    send(rb, 13);
    EXPECT_EQ(rb.slot(c.slot_of_13).sequence, 13u) << c.capacity;
    EXPECT_EQ(v().lost, c.lost_after_13_unanswered) << c.capacity;
    EXPECT_EQ(v().sent, 13u);
  }
  EXPECT_EQ(index_mode_text(IndexMode::PoT2), "PoT2");
  EXPECT_EQ(index_mode_text(IndexMode::modulo), "modulo");
  EXPECT_EQ(index_mode_for(1u << 24), IndexMode::PoT2);
  EXPECT_EQ(index_mode_for((1u << 24) - 1), IndexMode::modulo);
}

TEST_F(RingBufferTest, CapacityPlusOneUnansweredLosesOne) {
  for (const std::uint64_t capacity : {1u, 3u, 4u, 32u}) {
    counters = std::make_shared<ClientCounters>();
    RingBuffer rb = make(capacity);
    send(rb, capacity);
    EXPECT_EQ(v().lost, 0u) << capacity;
    send(rb, capacity + 1);
    EXPECT_EQ(v().lost, 1u) << capacity;
    EXPECT_EQ(v().sent, capacity + 1) << capacity;
  }
}

TEST_F(RingBufferTest, AnsweredPacketIsNotLostWhenItsSlotIsReused) {
  RingBuffer rb = make(2);
  send(rb, 2);
  rb.record_echo(1, 1500);
  send(rb, 4);  // 3 reuses the answered slot of 1, 4 the unanswered slot of 2
  EXPECT_EQ(v().lost, 1u);
}

TEST_F(RingBufferTest, FirstEchoIsReceivedWithItsRoundTrip) {
  RingBuffer rb = make(8);
  send(rb, 3);
  rb.record_echo(2, 2000 + 250);
  const ClientCounterValues c = v();
  EXPECT_EQ(c.received, 1u);
  EXPECT_EQ(c.rtt_count, 1u);  // once, not once per mention of the sample
  EXPECT_EQ(c.rtt_sum_ns, 250u);
  EXPECT_EQ(c.rtt_min_run, 250u);
  EXPECT_EQ(c.rtt_max_interval, 250u);
  EXPECT_EQ(c.histogram[histogram_bucket(250)], 1u);
  EXPECT_EQ(c.duplicated + c.reordered + c.too_low + c.too_high + c.lost, 0u);
  EXPECT_EQ(rb.slot(1).received_at, 2250u);
}

TEST_F(RingBufferTest, DuplicateCountsAsReceivedAndDuplicatedWithOneSample) {
  RingBuffer rb = make(8);
  send(rb, 3);
  rb.record_echo(3, 3100);
  rb.record_echo(3, 3900);
  const ClientCounterValues c = v();
  EXPECT_EQ(c.received, 2u);
  EXPECT_EQ(c.duplicated, 1u);
  EXPECT_EQ(c.rtt_count, 1u);
  EXPECT_EQ(c.rtt_sum_ns, 100u);
  EXPECT_EQ(c.reordered, 0u);
}

TEST_F(RingBufferTest, EchoBehindALaterOneIsReordered) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> echoes;
    std::uint64_t reordered;
  } cases[] = {
      {"in order", {1, 2, 3, 4, 5}, 0},
      {"5 then 3", {5, 3}, 1},
      {"first echo of the session", {3}, 0},
      {"5, then 1..4", {5, 1, 2, 3, 4}, 4},
      {"duplicate of 5 after 3", {5, 3, 5}, 1},
      {"duplicate in between", {2, 2, 1}, 1},
  };
  for (const auto& c : cases) {
    counters = std::make_shared<ClientCounters>();
    RingBuffer rb = make(8);
    send(rb, 5);
    for (const std::uint64_t s : c.echoes) rb.record_echo(s, 1000 * s + 10);
    EXPECT_EQ(v().reordered, c.reordered) << c.name;
  }
}

TEST_F(RingBufferTest, EchoesOutsideTheWindow) {
  struct Case {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t sent;
    std::uint64_t echo;
    std::uint64_t too_low, too_high;
  } cases[] = {
      {"sequence 0 (a probe echo)", 8, 3, 0, 1, 0},
      {"next sequence, slot never used", 8, 3, 4, 0, 1},
      {"far ahead, slot never used", 8, 3, 100, 0, 1},
      {"next sequence, slot holds an older packet", 4, 5, 6, 0, 1},
      {"before the window, slot reused", 4, 6, 1, 1, 0},
      {"capacity 1: the late echo of 1 after 2 went out", 1, 2, 1, 1, 0},
  };
  for (const auto& c : cases) {
    counters = std::make_shared<ClientCounters>();
    RingBuffer rb = make(c.capacity);
    send(rb, c.sent);
    rb.record_echo(c.echo, 1'000'000);
    const ClientCounterValues after = v();
    EXPECT_EQ(after.too_low, c.too_low) << c.name;
    EXPECT_EQ(after.too_high, c.too_high) << c.name;
    EXPECT_EQ(after.received, 0u) << c.name;
    EXPECT_EQ(after.rtt_count, 0u) << c.name;
  }
}

TEST_F(RingBufferTest, TooLowEchoAfterReuseLeavesTheNewPacketUnanswered) {
  RingBuffer rb = make(4);
  send(rb, 6);  // 5 and 6 took the slots of 1 and 2, which are lost
  EXPECT_EQ(v().lost, 2u);
  rb.record_echo(1, 9000);
  rb.record_echo(2, 9000);
  EXPECT_EQ(v().too_low, 2u);
  // Sequence 5 is still unanswered: its echo is a first answer.
  rb.record_echo(5, 5000 + 40);
  EXPECT_EQ(v().received, 1u);
  EXPECT_EQ(v().duplicated, 0u);
  EXPECT_EQ(v().rtt_sum_ns, 40u);
  // And the oldest tracked packet is still matched.
  rb.record_echo(3, 3000 + 60);
  EXPECT_EQ(v().received, 2u);
}

TEST_F(RingBufferTest, ReadingNotLaterThanTheSendGivesNoSampleButStillCounts) {
  struct Case {
    const char* name;
    std::uint64_t received_at_of_1;
  } cases[] = {{"equal readings", 1000}, {"earlier reading", 999}};
  for (const auto& c : cases) {
    counters = std::make_shared<ClientCounters>();
    RingBuffer rb = make(8);
    send(rb, 2);
    rb.record_echo(2, 2500);
    rb.record_echo(1, c.received_at_of_1);
    const ClientCounterValues after = v();
    EXPECT_EQ(after.received, 2u) << c.name;
    EXPECT_EQ(after.rtt_count, 1u) << c.name;
    EXPECT_EQ(after.reordered, 1u) << c.name;  // still goes through the reorder test
    rb.record_echo(1, 5000);
    EXPECT_EQ(v().duplicated, 1u) << c.name;  // it was answered, even without a sample
  }
}

TEST_F(RingBufferTest, RoundTripIsConvertedByTheClock) {
  const MeasurementClock three_ghz(MeasurementClock::Source::monotonic, 3'000'000'000);
  RingBuffer rb = make(4, three_ghz);
  rb.store(1, 1'000'000);
  rb.store(2, 2'000'000);
  rb.record_echo(1, 1'000'000 + 3000);  // 3000 ticks at 3 GHz
  rb.record_echo(2, 2'000'000 + 2);     // under a nanosecond: no sample
  const ClientCounterValues c = v();
  EXPECT_EQ(c.received, 2u);
  EXPECT_EQ(c.rtt_count, 1u);
  EXPECT_EQ(c.rtt_sum_ns, 1000u);
}

TEST_F(RingBufferTest, StoreOutOfOrderIsAFatalProgrammingError) {
  EXPECT_DEATH(
      {
        RingBuffer rb = make(4);
        rb.store(2, 100);
      },
      "sequence 2 is not the expected next sequence 1");
  EXPECT_DEATH(
      {
        RingBuffer rb = make(4);
        rb.store(1, 100);
        rb.store(1, 200);
      },
      "sequence 1 is not the expected next sequence 2");
}

TEST(RingBufferCreate, ExhaustedMemoryIsAnErrorNotAnAbort) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's allocator ends the process on an impossible request";
#endif
  constexpr std::uint64_t kHuge = 1ull << 43;  // 192 TiB: more than a process can map
  Result<RingBuffer> made = RingBuffer::create(kHuge, std::make_shared<ClientCounters>(), kNanosecondClock);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "cannot allocate the ring buffer of 8796093022208 slots (211106232532992 bytes)");
}

// When the session stops, whatever it tracks unanswered is lost, so that received + lost = sent;
// packets already given up by slot reuse are not counted twice, and an echo that still comes for a
// settled packet is a late echo (too low), never a new answer.
TEST_F(RingBufferTest, SettleGivesUpEveryUnansweredPacketOnce) {
  struct Case {
    std::uint64_t capacity;
    std::uint64_t sent;
    std::vector<std::uint64_t> answered;
    std::uint64_t lost;  // after settling
  } cases[] = {
      {150, 150, {}, 150},         // a path that answers nothing
      {4, 10, {}, 10},             // 6 lost by reuse, the last 4 by settling
      {4, 10, {8, 10}, 8},         // 6 by reuse, 7 and 9 by settling
      {16, 5, {1, 2, 3, 4, 5}, 0}, // all answered
      {3, 0, {}, 0},               // nothing sent
  };
  for (const Case& c : cases) {
    counters = std::make_shared<ClientCounters>();
    RingBuffer rb = make(c.capacity);
    send(rb, c.sent);
    for (const std::uint64_t s : c.answered) rb.record_echo(s, 1000 * s + 7);
    rb.settle();
    rb.settle();  // a second settle changes nothing
    EXPECT_EQ(v().lost, c.lost) << c.capacity << "/" << c.sent;
    EXPECT_EQ(v().received + v().lost, v().sent) << c.capacity << "/" << c.sent;
  }
  // Late echoes of settled packets: too low, not received, no sample.
  counters = std::make_shared<ClientCounters>();
  RingBuffer rb = make(8);
  send(rb, 3);
  rb.record_echo(1, 1007);
  rb.settle();
  rb.record_echo(2, 9000);
  rb.record_echo(1, 9000);  // answered before settling: a duplicate as ever
  EXPECT_EQ(v().too_low, 1u);
  EXPECT_EQ(v().received, 2u);
  EXPECT_EQ(v().duplicated, 1u);
  EXPECT_EQ(v().rtt_count, 1u);
  EXPECT_EQ(v().lost, 2u);
}

// RFC 3550's estimator runs over round trips in the order they complete; IPDV pairs consecutive
// sequence numbers, each pair once, when the later-answered of the two comes back.
TEST_F(RingBufferTest, JitterFollowsArrivalOrderAndIpdvPairsConsecutiveSequences) {
  RingBuffer rb = make(8);
  send(rb, 4);
  rb.record_echo(1, 1000 + 100);
  EXPECT_EQ(v().jitter_samples, 0u);  // one round trip: nothing to compare with
  rb.record_echo(3, 3000 + 300);      // D = 200: J x16 = 200
  EXPECT_EQ(v().jitter_ns, 12u);
  rb.record_echo(2, 2000 + 160);  // D = 140: J x16 = 200 + 140 - 13 = 327; pairs (1,2) and (2,3)
  EXPECT_EQ(v().jitter_ns, 20u);
  rb.record_echo(4, 4000 + 300);  // D = 140: J x16 = 327 + 140 - 20 = 447; pair (3,4)
  rb.record_echo(4, 4000 + 900);  // a duplicate: neither jitter nor IPDV
  const ClientCounterValues c = v();
  EXPECT_EQ(c.jitter_ns, 27u);
  EXPECT_EQ(c.jitter_samples, 3u);
  Histogram expected{};
  for (const std::uint64_t d : {60, 140, 0}) ++expected[histogram_bucket(d)];
  EXPECT_EQ(c.ipdv_histogram, expected);
}

// A neighbour that was given up, or whose slot now holds a later packet, pairs with nothing.
TEST_F(RingBufferTest, IpdvSkipsNeighboursNoLongerTracked) {
  RingBuffer rb = make(2);
  send(rb, 2);
  rb.record_echo(1, 1000 + 50);
  send(rb, 3);  // sequence 3 takes sequence 1's slot
  rb.record_echo(2, 2000 + 80);
  rb.settle();
  rb.record_echo(3, 3000 + 90);  // settled: too low, no sample
  Histogram none{};
  EXPECT_EQ(v().ipdv_histogram, none);
  EXPECT_EQ(v().jitter_samples, 1u);
}

}  // namespace
}  // namespace skerrow
