// The live page's snapshot store: its bounds (count and bytes), the numbering that ?after= reads,
// the pages an answer is cut into, the query rule, and a bounded stress of the hand-off between
// the Aggregator's loop and the endpoint's thread (run it under ThreadSanitizer and
// AddressSanitizer as well).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/snapshot_store.hpp"

namespace skerrow {
namespace {

using Json = nlohmann::json;

RunInfo client_info() { return RunInfo{"client", "edge-1", "192.0.2.7", 9000, 4, 50, 1}; }

std::string snapshot(int n) { return "{\"event\":\"stats\",\"n\":" + std::to_string(n) + "}"; }

std::vector<int> numbers_after(const SnapshotStore& store, std::uint64_t after) {
  const Json body = Json::parse(store.api_json(after, "[]"));
  std::vector<int> out;
  for (const auto& s : body["snapshots"]) out.push_back(s["n"].get<int>());
  return out;
}

TEST(SnapshotStore, CapacityIsOneHourOfIntervals) {
  const struct {
    std::uint64_t interval_s;
    std::size_t capacity;
  } cases[] = {{0, 3600}, {1, 3600}, {7, 515}, {60, 60}, {3600, 1}, {86400, 1}};
  for (const auto& c : cases) EXPECT_EQ(snapshot_capacity(c.interval_s), c.capacity) << c.interval_s;
}

TEST(SnapshotStore, AfterGivesTheSnapshotsNumberedAboveIt) {
  SnapshotStore store(client_info(), 5);
  EXPECT_EQ(store.api_json(0, "[]").substr(0, 20), "{\"first\":0,\"last\":0,");
  for (int n = 1; n <= 8; ++n) store.push(snapshot(n));  // 1..3 fall out of the window
  const struct {
    std::uint64_t after;
    std::vector<int> numbers;
  } cases[] = {
      {0, {4, 5, 6, 7, 8}}, {2, {4, 5, 6, 7, 8}},  // behind the window: everything kept
      {3, {4, 5, 6, 7, 8}}, {4, {5, 6, 7, 8}},   {7, {8}},
      {8, {}},              {1000, {}},  // at or past the newest (a reader from an earlier run)
  };
  for (const auto& c : cases) EXPECT_EQ(numbers_after(store, c.after), c.numbers) << c.after;

  const Json body = Json::parse(store.api_json(6, "[{\"sent\":3}]"));
  EXPECT_EQ(body["first"], 4);
  EXPECT_EQ(body["last"], 8);
  EXPECT_EQ(body["run"], Json::parse(R"({"role":"client","tag":"edge-1","target":"192.0.2.7","base_port":9000,)"
                                     R"("sessions":4,"rate":50,"interval_s":1,"capacity":3600})"));
  EXPECT_EQ(body["sessions"][0]["sent"], 3);
}

// Each answer carries at most a page of snapshot text (at least one snapshot), oldest first, and
// says through which number it goes; asking after that number gives the next page.
TEST(SnapshotStore, AnswersArePagedThroughAfter) {
  SnapshotStore store(client_info(), 10);
  for (int n = 1; n <= 14; ++n) store.push(snapshot(n));  // 5..14 kept, each 23 or 24 bytes
  constexpr std::size_t kPage = 81;                     // three texts with their commas, not four
  const struct {
    std::uint64_t after;
    std::vector<int> numbers;
    std::uint64_t through;
  } cases[] = {
      {0, {5, 6, 7}, 7},  {4, {5, 6, 7}, 7},  {7, {8, 9, 10}, 10}, {10, {11, 12, 13}, 13},
      {12, {13, 14}, 14}, {14, {}, 14},       {99, {}, 14},
  };
  for (const auto& c : cases) {
    const Json body = Json::parse(store.api_json(c.after, "[]", kPage));
    std::vector<int> numbers;
    for (const auto& s : body["snapshots"]) numbers.push_back(s["n"].get<int>());
    EXPECT_EQ(numbers, c.numbers) << c.after;
    EXPECT_EQ(body["through"], c.through) << c.after;
    EXPECT_EQ(body["first"], 5) << c.after;
    EXPECT_EQ(body["last"], 14) << c.after;
  }
  // A page smaller than one snapshot still carries one.
  EXPECT_EQ(Json::parse(store.api_json(9, "[]", 1))["snapshots"].size(), 1u);
  // The default page bounds an hour of snapshots: a reader pages through all of them.
  SnapshotStore hour(client_info());
  const std::string pad(400, 'p');  // 3,600 of them fit in the store's byte bound
  for (int n = 1; n <= 3600; ++n) hour.push("{\"n\":" + std::to_string(n) + ",\"pad\":\"" + pad + "\"}");
  std::vector<int> seen;
  int pages = 0;
  for (std::uint64_t after = 0; after < 3600; ++pages) {
    const std::string text = hour.api_json(after, "[]");
    EXPECT_LE(text.size(), kSnapshotPageBytes + 1024);
    const Json body = Json::parse(text);
    for (const auto& s : body["snapshots"]) seen.push_back(s["n"].get<int>());
    ASSERT_GT(body["through"].get<std::uint64_t>(), after);
    after = body["through"];
  }
  ASSERT_EQ(seen.size(), 3600u);
  for (int i = 0; i < 3600; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i + 1);
  EXPECT_GE(pages, 11);  // 1.5 MB of text
}

TEST(SnapshotStore, ByteBoundDropsTheOldestAndNumbersStayContinuous) {
  const std::string big(1000, 'x');
  SnapshotStore store(client_info(), 3600, 10 * 1024);
  for (int n = 1; n <= 100; ++n) store.push("{\"n\":" + std::to_string(n) + ",\"pad\":\"" + big + "\"}");
  EXPECT_LE(store.memory_bytes(), 10 * 1024 + 1024);
  const Json body = Json::parse(store.api_json(0, "[]"));
  EXPECT_EQ(body["last"], 100);
  const auto& kept = body["snapshots"];
  ASSERT_GE(kept.size(), 5u);
  EXPECT_LT(kept.size(), 11u);
  EXPECT_EQ(kept.back()["n"], 100);
  EXPECT_EQ(body["first"].get<int>(), 100 - static_cast<int>(kept.size()) + 1);
  // One text larger than the whole bound is numbered but not kept.
  store.push(std::string(20 * 1024, ' '));
  EXPECT_EQ(Json::parse(store.api_json(0, "[]"))["last"], 101);
}

TEST(SnapshotStore, AfterParameter) {
  const struct {
    std::string query;
    std::optional<std::uint64_t> after;
  } cases[] = {
      {"", 0},           {"after=0", 0},        {"after=42", 42},     {"x=1&after=7", 7},
      {"after=7&x=1", 7}, {"after=", std::nullopt}, {"after=-1", std::nullopt}, {"after=1e3", std::nullopt},
      {"after=99999999999999999999", std::nullopt}, {"afterx=3", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(after_parameter(c.query), c.after) << c.query;
}

// The Aggregator's loop pushes while the endpoint's thread reads page after page: every answer is
// well-formed JSON, numbered without gaps, and never goes back.
TEST(SnapshotStoreStress, PushesAndReadsFromTwoThreads) {
  SnapshotStore store(client_info(), 64);
  constexpr int kPushes = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // The writer waits for a read before it starts and again halfway, so that reads and pushes
  // overlap however the two threads are scheduled.
  std::thread writer([&] {
    for (int n = 1; n <= kPushes; ++n) {
      if (n == 1 || n == kPushes / 2) {
        const int seen = reads.load();
        while (reads.load() == seen) std::this_thread::yield();
      }
      store.push(snapshot(n));
    }
    done = true;
  });
  std::uint64_t after = 0;
  while (!done || after < kPushes) {
    // Pages of two to four snapshots: the reader mostly runs behind the writer.
    const Json body = Json::parse(store.api_json(after, "[]", 64));
    const std::uint64_t last = body["last"];
    const std::uint64_t through = body["through"];
    ASSERT_GE(last, through);
    ASSERT_GE(through, after);
    const auto& kept = body["snapshots"];
    for (std::size_t i = 0; i < kept.size(); ++i) {
      ASSERT_EQ(kept[i]["n"].get<std::uint64_t>(), through - kept.size() + 1 + i);
    }
    if (!kept.empty()) {
      ASSERT_GT(kept.front()["n"].get<std::uint64_t>(), after);
    }
    after = through;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(after, static_cast<std::uint64_t>(kPushes));
  EXPECT_GT(reads, 1);
}

}  // namespace
}  // namespace skerrow
