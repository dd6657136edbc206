#include "logging/log_limiter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace skerrow::log_limiter_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lines at the given times (ms from a start); "+" for a line written, "-" for one held back.
struct Case {
  const char* name;
  std::vector<int> at_ms;
  std::string expected;
};

std::vector<int> repeat(int count, int at_ms) { return std::vector<int>(static_cast<std::size_t>(count), at_ms); }

std::vector<int> join(std::vector<std::vector<int>> parts) {
  std::vector<int> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(LogLimiter, FirstLinesThenAFewPerSecond) {
  const std::string burst(kLimiterBurst, '+');
  const std::string second(kLimiterPerSecond, '+');
  const Case cases[] = {
      {"a few lines all pass", {0, 1, 2}, "+++"},
      {"the first ten pass, then five more", repeat(20, 0), burst + second + "-----"},
      {"a new second lets five more through", join({repeat(17, 0), repeat(7, 1000)}),
       burst + second + "--" + second + "--"},
      {"the second counts from the first limited line", join({repeat(10, 0), repeat(6, 500), repeat(6, 1400),
                                                              repeat(6, 1500)}),
       burst + second + "-" + "------" + second + "-"},
      {"a line long after a flood passes", join({repeat(16, 0), {60'000}}), burst + second + "-+"},
      {"at the window's last instant it is still closed", join({repeat(16, 0), {999}}), burst + second + "--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogBudget plenty(1000);  // the overall budget stays out of the way here
    LogLimiter limiter(Level::error, kTargetServer, "table", plenty);
    const auto start = Clock::now();
    std::string got;
    for (int ms : c.at_ms) got += limiter.admit(start + std::chrono::milliseconds(ms)) ? '+' : '-';
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(limiter.suppressed(), static_cast<std::uint64_t>(std::count(got.begin(), got.end(), '-')));
  }
}

// Several kinds share one overall budget (12 a second here): lines as (kind, ms from a start), "+"
// written, "-" held back; and what each kind counts as held back.
TEST(LogLimiter, AllKindsShareTheOverallBudget) {
  struct Event {
    int kind;
    int at_ms;
  };
  struct BudgetCase {
    const char* name;
    std::vector<Event> events;
    std::string expected;
    std::vector<std::uint64_t> suppressed;  // per kind
  };
  auto burst = [](int kind, int count, int at_ms) { return std::vector<Event>(static_cast<std::size_t>(count), {kind, at_ms}); };
  auto join_events = [](std::vector<std::vector<Event>> parts) {
    std::vector<Event> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const BudgetCase cases[] = {
      {"within the budget each kind has its own limit", join_events({burst(0, 6, 0), burst(1, 6, 0)}),
       "++++++++++++", {0, 0}},
      {"three kinds flooding at once get twelve lines together",
       join_events({burst(0, 10, 0), burst(1, 10, 0), burst(2, 10, 0)}),
       std::string(12, '+') + std::string(18, '-'), {0, 8, 10}},
      {"the next second of the clock brings twelve more",
       join_events({burst(0, 15, 0), burst(1, 10, 100), burst(1, 10, 1000)}),
       std::string(12, '+') + std::string(3, '-') + std::string(10, '-') + std::string(10, '+'), {3, 10}},
      // Kind 1's first lines were held by the budget, not by its own limit: it still has them later.
      {"a line held by the budget leaves the kind's own allowance",
       join_events({burst(0, 12, 0), burst(1, 3, 0), burst(1, 12, 1000)}),
       std::string(12, '+') + "---" + std::string(12, '+'), {0, 3}},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogBudget budget(12);
    // Whole seconds of the clock: the budget's second starts at `start`.
    const auto start = Clock::time_point(std::chrono::seconds(1'000'000));
    std::vector<std::unique_ptr<LogLimiter>> limiters;
    for (std::size_t k = 0; k < c.suppressed.size(); ++k) {
      limiters.push_back(std::make_unique<LogLimiter>(Level::error, kTargetServer, "budget table", budget));
    }
    std::string got;
    for (const Event& e : c.events) got += limiters[e.kind]->admit(start + std::chrono::milliseconds(e.at_ms)) ? '+' : '-';
    EXPECT_EQ(got, c.expected);
    for (std::size_t k = 0; k < limiters.size(); ++k) EXPECT_EQ(limiters[k]->suppressed(), c.suppressed[k]) << "kind " << k;
  }
}

// A summary line per kind for the kinds with most held back; the rest in one line at their most
// severe level, at their target when they share one.
TEST(LogLimiter, SummariesFoldWhenManyKindsHoldLinesBack) {
  auto kinds_of = [](int count, Level level, std::string_view target, std::uint64_t first_suppressed) {
    std::vector<SuppressedSummary> kinds;
    for (int i = 0; i < count; ++i) {
      kinds.push_back({level, target, "k" + std::to_string(i), 1, first_suppressed + static_cast<std::uint64_t>(i)});
    }
    return kinds;
  };
  // Eleven kinds: a "more kinds" line would stand for one, so each keeps its own.
  const auto eleven = kinds_of(11, Level::error, kTargetServer, 1);
  EXPECT_EQ(fold_suppressed(eleven), eleven);

  // Twelve kinds with 1..12 held back: k0 and k1 have the fewest and are folded.
  auto twelve = kinds_of(12, Level::error, kTargetServer, 1);
  std::vector<SuppressedSummary> expected(twelve.begin() + 2, twelve.end());
  expected.push_back({Level::error, kTargetServer, "more kinds", 2, 1 + 2});
  EXPECT_EQ(fold_suppressed(twelve), expected);

  // 500 kinds of two targets and levels: the ten largest on their own, in the order taken.
  auto many = kinds_of(490, Level::warn, kTargetClient, 1);
  for (int i = 0; i < 10; ++i) many.insert(many.begin() + i * 40, {Level::error, kTargetServer, "big" + std::to_string(i), 1, 1000});
  const auto folded = fold_suppressed(many);
  ASSERT_EQ(folded.size(), kLimiterSummaryLines + 1);
  for (std::size_t i = 0; i < kLimiterSummaryLines; ++i) EXPECT_EQ(folded[i].kind, "big" + std::to_string(i));
  EXPECT_EQ(folded.back(), (SuppressedSummary{Level::warn, kTargetClient, "more kinds", 490, 490 * 491 / 2}));
  ASSERT_EQ(many[1].kind, "k0");
  many[1].level = Level::error;
  many[1].target = kTargetServer;
  // The most severe level of the folded kinds, and the program's target for two targets.
  EXPECT_EQ(fold_suppressed(many).back(), (SuppressedSummary{Level::error, kTargetMain, "more kinds", 490, 490 * 491 / 2}));
}

// What the reporter sees of the limiters with the given kinds (other tests' limiters may exist).
std::map<std::string, std::uint64_t> take(const std::vector<std::string>& kinds) {
  std::map<std::string, std::uint64_t> seen;
  take_suppressed_lines([&](const SuppressedLines& lines, std::uint64_t n) {
    if (std::find(kinds.begin(), kinds.end(), lines.kind) != kinds.end()) {
      EXPECT_EQ(lines.level, Level::error);
      EXPECT_EQ(lines.target, kTargetClient);
      seen[lines.kind] += n;
    }
  });
  return seen;
}

TEST(LogLimiter, SummariesTakeTheCountOnceAndReportAGoneLimiterALastTime) {
  const std::vector<std::string> kinds{"summary a", "summary b"};
  const auto t = Clock::now();
  auto a = std::make_unique<LogLimiter>(Level::error, kTargetClient, "summary a");
  LogLimiter b(Level::error, kTargetClient, "summary b");
  for (int i = 0; i < 40; ++i) a->admit(t);  // 25 held back
  for (int i = 0; i < 15; ++i) b.admit(t);   // none
  EXPECT_EQ(take(kinds), (std::map<std::string, std::uint64_t>{{"summary a", 25}}));
  EXPECT_EQ(a->suppressed(), 0u);
  EXPECT_TRUE(take(kinds).empty());  // taken once

  a->admit(t);
  a->admit(t);
  b.admit(t);
  a.reset();  // its session ended before the summary
  EXPECT_EQ(take(kinds), (std::map<std::string, std::uint64_t>{{"summary a", 2}, {"summary b", 1}}));
  b.admit(t);
  EXPECT_EQ(take(kinds), (std::map<std::string, std::uint64_t>{{"summary b", 1}}));
}

// Sessions on several threads start, hold back lines and end while a reporter takes the counts:
// every held-back line is reported exactly once.
TEST(LogLimiterStress, SessionsComeAndGoWhileTheReporterTakes) {
  constexpr int kThreads = 4;
  constexpr int kSessions = 200;
  std::atomic<std::uint64_t> held_back{0};
  std::atomic<bool> done{false};
  std::uint64_t reported = 0;
  auto mine = [](const SuppressedLines& lines) { return lines.kind.starts_with("stress "); };
  std::thread reporter([&] {
    while (!done.load()) {
      take_suppressed_lines([&](const SuppressedLines& lines, std::uint64_t n) {
        if (mine(lines)) reported += n;
      });
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto now = Clock::now();
      for (int s = 0; s < kSessions; ++s) {
        LogLimiter limiter(Level::error, kTargetServer, "stress " + std::to_string(t) + "/" + std::to_string(s));
        for (int i = 0; i < 20 + s % 30; ++i) {
          if (!limiter.admit(now)) held_back.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  done.store(true);
  reporter.join();
  take_suppressed_lines([&](const SuppressedLines& lines, std::uint64_t n) {
    if (mine(lines)) reported += n;
  });
  EXPECT_EQ(reported, held_back.load());
  EXPECT_GT(reported, 0u);
}

// Threads take from one budget at once: in each second exactly the budget passes, however the
// takes interleave.
TEST(LogLimiterStress, OverallBudgetIsExactUnderContention) {
  constexpr int kThreads = 4;
  constexpr int kTakes = 20'000;
  constexpr std::uint64_t kPerSecond = 777;
  LogBudget budget(kPerSecond);
  const auto start = Clock::time_point(std::chrono::seconds(5'000));
  for (int second = 0; second < 3; ++second) {
    std::atomic<std::uint64_t> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kTakes; ++i) {
          // Spread over the second, and some a little late (an older time counts in the newer second).
          const auto at = start + std::chrono::seconds(second) + std::chrono::microseconds((i * 37 + t) % 999'000);
          if (budget.take(at - (i % 7 == 0 && second > 0 ? 2ms : 0ms))) passed.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(passed.load(), kPerSecond) << "second " << second;
  }
}

}  // namespace
}  // namespace skerrow::log_limiter_test
