// The server tick arithmetic, the final report values, uptime and the skipping interval timer.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "stats/aggregator.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;

// The baselines start at zero, so the first interval equals the totals: 10 + 5 = 15 received, and
// 15 - 13 = 2 pending. The call also stores the current values as the new baselines, so the same
// vector must be passed to the next tick.
TEST(ServerTick, IntervalsAreDifferencesFromBaselinesAndTotalsAreSums) {
  std::vector<ServerValues> baselines(2);
  const std::vector<ServerValues> first = {{10, 8, 1, 2, 3, 4}, {5, 5, 0, 0, 0, 0}};
  ServerTick t1 = server_tick(first, baselines);
  EXPECT_EQ(t1.interval.packets_received, 15u);
  EXPECT_EQ(t1.totals.packets_sent, 13u);
  EXPECT_EQ(t1.pending, 2u);

  const std::vector<ServerValues> second = {{12, 12, 1, 2, 5, 4}, {9, 9, 1, 0, 0, 0}};
  ServerTick t2 = server_tick(second, baselines);
  EXPECT_EQ(t2.interval.packets_received, 6u);  // (12-10) + (9-5)
  EXPECT_EQ(t2.interval.packets_sent, 8u);
  EXPECT_EQ(t2.interval.invalid_key, 1u);
  EXPECT_EQ(t2.interval.recv_error, 2u);
  EXPECT_EQ(t2.interval.send_error, 0u);
  EXPECT_EQ(t2.totals.packets_received, 21u);
  EXPECT_EQ(t2.pending, 0u);
}

// The values are unsigned, so 50 - 100 would become a huge number without the clamp. Pending
// ignores the baselines and uses the current values: 50 - 40 = 10.
TEST(ServerTick, CounterBelowItsBaselineGivesZeroNotAWrap) {
  std::vector<ServerValues> baselines = {{100, 100, 0, 0, 0, 0}};
  const std::vector<ServerValues> now = {{50, 40, 0, 0, 0, 0}};
  ServerTick t = server_tick(now, baselines);
  EXPECT_EQ(t.interval.packets_received, 0u);
  EXPECT_EQ(t.interval.packets_sent, 0u);
  EXPECT_EQ(t.pending, 10u);
}

TEST(ServerTick, PendingFloorsAtZeroWhenMoreWasSentThanReceived) {
  EXPECT_EQ(server_pending({3, 5, 0, 0, 0, 0}), 0u);
  EXPECT_EQ(server_pending({7, 5, 0, 0, 0, 0}), 2u);
}

// The second session has no baseline and is left out of the totals as well, giving 1 and not 10.
TEST(ServerTick, UsesTheShorterOfSessionAndBaselineLists) {
  std::vector<ServerValues> baselines(1);
  const std::vector<ServerValues> now = {{1, 1, 0, 0, 0, 0}, {9, 9, 0, 0, 0, 0}};
  EXPECT_EQ(server_tick(now, baselines).totals.packets_received, 1u);
}

// Reads the live counters through their shared pointers and needs no baselines: 4 + 6 = 10.
TEST(ServerFinal, SumsEverySession) {
  std::vector<ServerSessionEntry> sessions = {{9000, std::make_shared<ServerCounters>()},
                                              {9001, std::make_shared<ServerCounters>()}};
  sessions[0].counters->packets_received = 4;
  sessions[1].counters->packets_received = 6;
  sessions[1].counters->decode_error = 2;
  const ServerValues totals = server_final_values(sessions);
  EXPECT_EQ(totals.packets_received, 10u);
  EXPECT_EQ(totals.decode_error, 2u);
}

// Part milliseconds are cut, not rounded: 1999999 us gives 1999. A time before the start gives 0
// where an unsigned difference would wrap.
TEST(Uptime, WholeMillisecondsAndZeroBeforeTheStart) {
  const auto start = std::chrono::steady_clock::time_point(10s);
  EXPECT_EQ(uptime_ms(start, start + 1999999us), 1999u);
  EXPECT_EQ(uptime_ms(start, start - 1ms), 0u);
}

// The result stays a whole number of periods from the deadline and strictly after now, so a late
// tick does not shift the later ones: at 3500 ms the next is 4000 ms, not 4500 ms.
TEST(IntervalTimer, SkipsMissedTicksInsteadOfBursting) {
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  struct Case {
    std::chrono::milliseconds now_after_deadline;
    std::chrono::milliseconds expected_next_after_deadline;
  } cases[] = {
      {0ms, 1000ms},      // on time: one period later
      {999ms, 1000ms},    // late but before the next tick
      {1000ms, 2000ms},   // the next tick is due now: skip it
      {3500ms, 4000ms},   // three ticks missed: only the next future one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick_after(t0, 1s, t0 + c.now_after_deadline), t0 + c.expected_next_after_deadline)
        << c.now_after_deadline.count();
  }
}

}  // namespace
}  // namespace skerrow
