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
    LogLimiter limiter(Level::error, kTargetServer, "table");
    const auto start = Clock::now();
    std::string got;
    for (int ms : c.at_ms) got += limiter.admit(start + std::chrono::milliseconds(ms)) ? '+' : '-';
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(limiter.suppressed(), static_cast<std::uint64_t>(std::count(got.begin(), got.end(), '-')));
  }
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

}  // namespace
}  // namespace skerrow::log_limiter_test
