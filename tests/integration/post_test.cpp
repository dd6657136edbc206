// Both runs posting to the local collector (scripts/collector.py) on loopback: what arrives is what
// standard output shows, in order, with the Basic credentials; a collector that keeps failing holds
// one text while the queue overflows, and the end of the run waits for it no longer than 5 s.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
namespace fs = std::filesystem;

constexpr const char* kSecret = "s3cret-Value";

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// The collector on a free port; `steps` script its answers.
class Collector {
 public:
  explicit Collector(const fs::path& dir, std::vector<std::string> extra = {})
      : record_(dir / "record.jsonl"),
        process_([&] {
          std::vector<std::string> argv{python(), SKERROW_SOURCE_DIR "/scripts/collector.py", "--port", "0",
                                        "--record", record_.string()};
          argv.insert(argv.end(), extra.begin(), extra.end());
          return argv;
        }()) {
    if (!process_.wait_for_stdout("collector listening on http://", 20s)) throw std::runtime_error("no collector");
    const std::string out = process_.stdout_text();
    const auto at = out.find("127.0.0.1:") + 10;
    port_ = std::stoi(out.substr(at));
  }
  ~Collector() { process_.send_signal(SIGTERM); }

  int port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/api/v1/collect", port_); }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == "request") out.push_back(j);
    }
    return out;
  }

 private:
  fs::path record_;
  ChildProcess process_;
  int port_ = 0;
};

std::vector<std::string> json_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() == '{') lines.push_back(line);
  }
  return lines;
}

class PostRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           fmt::format("skerrow-post-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_config(const std::string& url, const std::string& extra = "") {
    const fs::path p = dir_ / "post.json";
    std::ofstream(p) << fmt::format(R"({{"url": "{}", "auth_secret": "{}", "headers": {{"X-Skerrow-Source": "test"}}{}}})",
                                    url, kSecret, extra);
    return p.string();
  }

  fs::path dir_;
};

TEST_F(PostRun, ServerAndClientPostWhatTheyPrintInOrderWithCredentials) {
  Collector collector(dir_);
  const std::string config = write_config(collector.url());
  const std::uint16_t base = testing::free_udp_port_range(2);
  ChildProcess server({SKERROW_BINARY, "--server", "--key", "9", "-p", std::to_string(base), "-n", "2", "--duration",
                       "3", "-o", "json", "--config", config, "--tag", "srv", "127.0.0.1"});
  std::this_thread::sleep_for(300ms);
  auto client = testing::run_to_end({SKERROW_BINARY, "--key", "9", "-p", std::to_string(base), "-n", "2", "--rate",
                                     "20", "--duration", "1", "-o", "json", "--config", config, "--tag", "cli",
                                     "127.0.0.1"},
                                    30s);
  ASSERT_EQ(client.exit_code, 0) << client.err;
  ASSERT_EQ(server.wait_for_exit(30s), 0) << server.stderr_text();

  const auto requests = collector.requests();
  std::vector<std::string> server_bodies, client_bodies;
  for (const auto& r : requests) {
    const std::string body = r["body"];
    (body.find("\"tag\":\"srv\"") != std::string::npos ? server_bodies : client_bodies).push_back(body);
    bool basic = false;
    for (const auto& h : r["headers"]) {
      if (h[0] == "Authorization") basic = h[1] == "Basic c2tlcnJvdzpzM2NyZXQtVmFsdWU=";  // skerrow:s3cret-Value
    }
    EXPECT_TRUE(basic) << r.dump();
  }
  // Byte for byte what standard output showed, snapshots then the final report. The posted final
  // report is made before the Aggregator is drained and the printed one after it: only their time
  // fields may differ.
  const auto same_run = [](std::vector<std::string> posted, std::vector<std::string> printed) {
    ASSERT_FALSE(posted.empty());
    ASSERT_EQ(posted.size(), printed.size());
    auto posted_final = nlohmann::json::parse(posted.back());
    auto printed_final = nlohmann::json::parse(printed.back());
    EXPECT_EQ(posted_final["event"], "final");
    for (auto* j : {&posted_final, &printed_final}) {
      j->erase("timestamp");
      j->erase("uptime_ms");
    }
    EXPECT_EQ(posted_final, printed_final);
    posted.pop_back();
    printed.pop_back();
    EXPECT_EQ(posted, printed);
  };
  same_run(client_bodies, json_lines(client.out));
  same_run(server_bodies, json_lines(server.stdout_text()));
  for (const std::string& text : {client.err, client.out, server.stderr_text(), server.stdout_text()}) {
    EXPECT_EQ(text.find(kSecret), std::string::npos);
  }
}

// A collector that always fails: the first snapshot is retried with back-off, later ones wait in
// the queue of one and are dropped with a message, and Ctrl+C ends the run after the 5-second drain.
TEST_F(PostRun, FailingCollectorRetriesOverflowsTheQueueAndTimesOutTheDrain) {
  Collector collector(dir_, {"--status", "500"});
  const std::string config = write_config(collector.url(), R"(, "max_queue_size": 1, "initial_sleep_ms": 100)");
  const std::uint16_t base = testing::free_udp_port_range(1);
  ChildProcess server({SKERROW_BINARY, "--server", "--key", "9", "-p", std::to_string(base), "-n", "1", "--config",
                       config, "--tag", "srv", "127.0.0.1"});
  ASSERT_TRUE(server.wait_for_stderr("post queue full, dropping snapshot", 20s)) << server.stderr_text();
  EXPECT_NE(server.stderr_text().find("post error: HTTP error: HTTP status server error (500 Internal Server Error) "
                                      "for url (" + collector.url() + "), retrying in "),
            std::string::npos)
      << server.stderr_text();
  server.send_signal(SIGINT);
  server.send_signal(SIGINT);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(server.wait_for_exit(30s), 0) << server.stderr_text();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_NE(server.stderr_text().find("POST actor drain timed out after 5s; queued telemetry may be lost"),
            std::string::npos);
  EXPECT_EQ(server.stderr_text().find(kSecret), std::string::npos);
}

// A 503 with Retry-After 0 waits one second and sends the same text again; a 404 then drops it
// with the permanent-failure line; the next snapshot goes through.
TEST_F(PostRun, ThrottledThenRejectedTextIsRetriedOnceThenDropped) {
  Collector collector(dir_, {"--script", "503:retry-after=0", "--script", "404:body=  nope\\n"});
  const std::string config = write_config(collector.url());
  const std::uint16_t base = testing::free_udp_port_range(1);
  ChildProcess server({SKERROW_BINARY, "--server", "--key", "9", "-p", std::to_string(base), "-n", "1", "-o", "json",
                       "--config", config, "--tag", "srv", "127.0.0.1"});
  ASSERT_TRUE(server.wait_for_stderr("post permanent failure (dropping payload): HTTP 404 Not Found (client error): nope\n",
                                     20s))
      << server.stderr_text();
  ASSERT_TRUE(server.wait_for_stdout("\"uptime_ms\":3", 20s));
  server.send_signal(SIGINT);
  server.send_signal(SIGINT);
  ASSERT_EQ(server.wait_for_exit(30s), 0);
  EXPECT_NE(server.stderr_text().find("post 503 (server overloaded), retrying after 1s per Retry-After header\n"),
            std::string::npos);
  const auto requests = collector.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0]["body"], requests[1]["body"]);  // the same text, sent again
  EXPECT_NE(requests[2]["body"], requests[1]["body"]);  // the next one after the drop
  EXPECT_EQ(requests[0]["body"], json_lines(server.stdout_text()).front());
}

TEST_F(PostRun, ConfigurationErrorsEndStartUp) {
  const std::uint16_t base = testing::free_udp_port_range(1);
  const auto run = [&](const std::string& body) {
    const fs::path p = dir_ / "bad.json";
    std::ofstream(p) << body;
    return testing::run_to_end({SKERROW_BINARY, "--server", "--key", "9", "-p", std::to_string(base), "--config",
                                p.string(), "--tag", "t", "127.0.0.1"});
  };
  auto missing = run("{}");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Error: failed to parse config '"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("missing field `url`"), std::string::npos) << missing.err;
  auto pinned_http = run(R"({"url": "http://127.0.0.1:1/", "tls_sha256": ")" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(pinned_http.exit_code, 1);
  EXPECT_NE(pinned_http.err.find("Error: invalid POST config: tls_sha256 requires an https:// url"), std::string::npos);
  auto pinned = run(R"({"url": "https://127.0.0.1:1/", "tls_sha256": ")" + std::string(64, 'A') + "\", \"max_queue_size\": 0}");
  EXPECT_NE(pinned.err.find("Error: invalid POST config: max_queue_size must be >= 1 (got 0)"), std::string::npos);
}

}  // namespace
}  // namespace skerrow
