// The metrics push: the pushed text's labels and timestamps, the bounded queue between the ticker
// and the sender, and whole pushes over a scripted HTTP client (a receiver that goes away and comes
// back, one that rejects, one that never answers) with their counts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics_push.hpp"
#include "post/http_client.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(MetricsPush, PushedTextCarriesTheInstanceAndTheTimestampOnEverySample) {
  struct Case {
    std::string exposition;
    std::string instance;
    std::string expected;
  } cases[] = {
      {"# HELP a_total A.\n# TYPE a_total counter\na_total{role=\"server\"} 5\n", "lab-1",
       "a_total{instance=\"lab-1\",role=\"server\"} 5 1700000000123\n"},
      {"up 1\nb{} 2\n", "h", "up{instance=\"h\"} 1 1700000000123\nb{instance=\"h\"} 2 1700000000123\n"},
      // Values are escaped; a CRLF text and a last line without its line feed still give whole lines.
      {"c{x=\"1\"} 3\r\nd{y=\"a b\"} 4", "we\"ird\\", "c{instance=\"we\\\"ird\\\\\",x=\"1\"} 3 1700000000123\n"
                                                   "d{instance=\"we\\\"ird\\\\\",y=\"a b\"} 4 1700000000123\n"},
      {"# only comments\n\n", "x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(push_text(c.exposition, c.instance, 1700000000123), c.expected) << c.exposition;
}

TEST(MetricsPush, UrlIsCheckedAndCredentialsStayOffTheCommandLine) {
  struct Case {
    std::string url;
    bool ok;
    std::string error_part;
  } cases[] = {
      {"http://127.0.0.1:8429/api/v1/import/prometheus", true, ""},
      {"https://vm.example/api/v1/import/prometheus", true, ""},
      {"ftp://vm.example/x", false, "needs an http:// or https:// URL"},
      {"vm.example:8429/x", false, "needs an http:// or https:// URL"},
      {"http://user:pw-xyz@vm.example/x", false, "carries credentials"},
      {"http://vm.example/a b", false, "spaces or control characters"},
  };
  for (const Case& c : cases) {
    const Result<PostConfig> config = push_target_from_url(c.url);
    EXPECT_EQ(config.ok(), c.ok) << c.url;
    if (!config) {
      EXPECT_NE(config.error().find(c.error_part), std::string::npos) << config.error();
      EXPECT_EQ(config.error().find("pw-xyz"), std::string::npos) << config.error();
    } else {
      EXPECT_EQ(config->url, c.url);
      EXPECT_EQ(config->max_sleep_ms, kPushMaxSleepMs);
      EXPECT_FALSE(config->auth_secret);
    }
  }
}

TEST(MetricsPush, QueueDropsTheOldestTextsPastEitherBound) {
  PushQueue by_count(3, 1000);
  std::uint64_t dropped = 0;
  for (const char* t : {"a", "b", "c", "d", "e"}) dropped += by_count.put(t);
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(by_count.take(), "c");
  by_count.release();

  PushQueue by_bytes(100, 10);
  EXPECT_EQ(by_bytes.put("1234"), 0u);
  EXPECT_EQ(by_bytes.put("5678"), 0u);
  EXPECT_EQ(by_bytes.put("abcd"), 1u);  // 12 bytes would not fit: "1234" goes
  EXPECT_EQ(by_bytes.bytes(), 8u);
  EXPECT_EQ(by_bytes.put(std::string(11, 'x')), 1u);  // larger than the bound alone: itself dropped
  EXPECT_EQ(by_bytes.size(), 2u);

  // Closed: what is left comes out, then nothing; abandoned: nothing at once, the rest counted.
  by_bytes.close();
  EXPECT_EQ(by_bytes.put("late"), 1u);
  EXPECT_EQ(by_bytes.take(), "5678");
  by_bytes.release();
  EXPECT_FALSE(by_bytes.wait_drained(Clock::now()));
  EXPECT_EQ(by_bytes.take(), "abcd");
  by_bytes.release();
  EXPECT_TRUE(by_bytes.wait_drained(Clock::now()));
  EXPECT_EQ(by_bytes.take(), std::nullopt);

  PushQueue left(10, 100);
  left.put("x");
  left.put("y");
  EXPECT_EQ(left.abandon(), 2u);
  EXPECT_EQ(left.take(), std::nullopt);
}

// One producer, one consumer that is slower at times: every text comes out once, oldest first, and
// what did not come out was counted as dropped.
TEST(MetricsPush, QueueStressKeepsOrderAndCountsEveryText) {
  constexpr std::uint64_t kTexts = 20000;
  PushQueue queue(16, 1 << 20);
  std::atomic<std::uint64_t> dropped{0};
  std::vector<std::uint64_t> taken;
  std::thread consumer([&] {
    while (auto text = queue.take()) {
      taken.push_back(std::stoull(*text));
      if (taken.size() % 64 == 0) std::this_thread::sleep_for(50us);
      queue.release();
    }
  });
  std::thread waiter([&] {
    for (int i = 0; i < 50; ++i) (void)queue.wait_drained(Clock::now() + 1ms);
  });
  for (std::uint64_t i = 0; i < kTexts; ++i) dropped += queue.put(std::to_string(i));
  queue.close();
  consumer.join();
  waiter.join();
  EXPECT_EQ(taken.size() + dropped.load(), kTexts);
  for (std::size_t i = 1; i < taken.size(); ++i) ASSERT_LT(taken[i - 1], taken[i]);
  EXPECT_EQ(taken.back(), kTexts - 1);  // the newest text is never the one dropped
}

// A receiver that can be taken away and given back, and that records what it accepted.
class ScriptedReceiver final : public HttpClient {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::vector<HeaderList> headers;
    std::atomic<bool> down{false};
    std::atomic<int> status{204};
    std::atomic<int> hang_ms{0};
  };
  explicit ScriptedReceiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Result<HttpResponse> post(const std::string& body, const HeaderList& headers) override {
    if (const int hang = shared_->hang_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(hang));
    if (shared_->down.load()) return Error{"failed to connect: connection refused"};
    const int status = shared_->status.load();
    if (status >= 200 && status < 300) {
      std::lock_guard lock(shared_->mutex);
      shared_->bodies.push_back(body);
      shared_->headers.push_back(headers);
    }
    return HttpResponse{status, std::nullopt, ""};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The settings of a fast push: 50 ms interval, short back-off.
MetricsPushSettings fast_settings(std::uint64_t max_texts = 1000) {
  MetricsPushSettings s;
  s.http.url = "http://127.0.0.1:1/api/v1/import/prometheus";
  s.http.auth_secret = "s3cret";
  s.http.initial_sleep_ms = 5;
  s.http.max_sleep_ms = 40;
  s.http.max_queue_size = max_texts;
  s.instance = "agent-7";
  s.interval = 50ms;
  return s;
}

// The renders count up, so that each pushed text says which render it was.
MetricsRenderer counting_renderer(std::shared_ptr<std::atomic<std::uint64_t>> renders) {
  return [renders] { return "# TYPE r counter\nr{role=\"server\"} " + std::to_string(++*renders) + "\n"; };
}

// The render numbers and timestamps of the pushed texts, in the order they arrived.
struct Pushed {
  std::vector<std::uint64_t> renders;
  std::vector<std::uint64_t> stamps;
};
Pushed pushed(ScriptedReceiver::Shared& shared) {
  Pushed p;
  std::lock_guard lock(shared.mutex);
  for (const std::string& body : shared.bodies) {
    std::istringstream in(body);
    std::string series, value, stamp;
    in >> series >> value >> stamp;
    EXPECT_EQ(series, "r{instance=\"agent-7\",role=\"server\"}");
    p.renders.push_back(std::stoull(value));
    p.stamps.push_back(std::stoull(stamp));
  }
  return p;
}

TEST(MetricsPush, AReceiverAwayAndBackLosesNoTextThatFitsTheQueue) {
  auto shared = std::make_shared<ScriptedReceiver::Shared>();
  auto renders = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto before = metrics_push_counts().value_or(MetricsPushCounts{});
  auto push = start_metrics_push(fast_settings(), counting_renderer(renders),
                                 std::make_unique<ScriptedReceiver>(shared));
  ASSERT_TRUE(push) << push.error();
  std::this_thread::sleep_for(200ms);
  shared->down = true;
  std::this_thread::sleep_for(500ms);  // about ten intervals away
  shared->down = false;
  std::this_thread::sleep_for(300ms);
  push.value()->stop();

  const Pushed p = pushed(*shared);
  // Every render arrived once, in order (the last one is stop()'s), each with a later stamp.
  ASSERT_EQ(p.renders.size(), renders->load());
  for (std::size_t i = 0; i < p.renders.size(); ++i) EXPECT_EQ(p.renders[i], i + 1);
  for (std::size_t i = 1; i < p.stamps.size(); ++i) EXPECT_GE(p.stamps[i], p.stamps[i - 1]);
  EXPECT_GT(p.renders.size(), 15u);
  // The credentials of the configuration, and the text format's content type.
  {
    std::lock_guard lock(shared->mutex);
    const HeaderList& h = shared->headers.front();
    EXPECT_NE(std::find(h.begin(), h.end(), std::pair<std::string, std::string>{"Authorization",
                                                                                 "Basic c2tlcnJvdzpzM2NyZXQ="}),
              h.end());
    EXPECT_NE(std::find(h.begin(), h.end(),
                        std::pair<std::string, std::string>{"Content-Type", "text/plain; version=0.0.4"}),
              h.end());
  }
  const auto after = metrics_push_counts().value();
  EXPECT_EQ(after.delivered - before.delivered, p.renders.size());
  EXPECT_EQ(after.dropped - before.dropped, 0u);
  EXPECT_EQ(after.failed - before.failed, 0u);
}

TEST(MetricsPush, AFullQueueDropsTheOldestAndARejectionIsFinal) {
  auto shared = std::make_shared<ScriptedReceiver::Shared>();
  auto renders = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto before = metrics_push_counts().value_or(MetricsPushCounts{});
  shared->down = true;
  auto push = start_metrics_push(fast_settings(3), counting_renderer(renders),
                                 std::make_unique<ScriptedReceiver>(shared));
  ASSERT_TRUE(push) << push.error();
  std::this_thread::sleep_for(500ms);
  shared->down = false;
  std::this_thread::sleep_for(150ms);
  shared->status = 400;  // the receiver refuses the text: not retried
  std::this_thread::sleep_for(150ms);
  push.value()->stop();

  const Pushed p = pushed(*shared);
  const auto after = metrics_push_counts().value();
  const std::uint64_t dropped = after.dropped - before.dropped;
  const std::uint64_t failed = after.failed - before.failed;
  EXPECT_GT(dropped, 3u);
  EXPECT_GE(failed, 2u);  // the texts of the last 150 ms and stop()'s
  EXPECT_EQ(p.renders.size() + dropped + failed, renders->load());
  // The text the sender held through the outage came through; the next one is a late one: the
  // oldest queued ones made room.
  ASSERT_GE(p.renders.size(), 2u);
  EXPECT_EQ(p.renders[0], 1u);
  EXPECT_GT(p.renders[1], 2u);
}

TEST(MetricsPush, StopGivesUpOnAReceiverThatNeverAnswersWithinItsBound) {
  auto shared = std::make_shared<ScriptedReceiver::Shared>();
  auto renders = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto before = metrics_push_counts().value_or(MetricsPushCounts{});
  shared->down = true;
  auto push = start_metrics_push(fast_settings(), counting_renderer(renders),
                                 std::make_unique<ScriptedReceiver>(shared));
  ASSERT_TRUE(push) << push.error();
  std::this_thread::sleep_for(200ms);
  const auto stop_start = Clock::now();
  push.value()->stop();
  const auto took = Clock::now() - stop_start;
  EXPECT_GE(took, kPushDrainBound - 100ms);
  EXPECT_LT(took, kPushDrainBound + 2s);  // bounded, not a wall-clock benchmark: a generous margin
  const auto after = metrics_push_counts().value();
  EXPECT_EQ(after.failed - before.failed, renders->load());  // every render, stop()'s included
  EXPECT_EQ(pushed(*shared).renders.size(), 0u);
}

}  // namespace
}  // namespace skerrow
