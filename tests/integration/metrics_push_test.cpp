// The runs pushing their metrics to the local collector (scripts/collector.py) on loopback: every
// interval a text of samples with the instance label and a timestamp, the credentials of the push
// configuration, the run's final counts last, and nothing of it on standard output.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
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

class PushReceiver {
 public:
  explicit PushReceiver(const fs::path& dir)
      : record_(dir / "record.jsonl"),
        process_({fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3",
                  SKERROW_SOURCE_DIR "/scripts/collector.py", "--port", "0", "--path", "/api/v1/import/prometheus",
                  "--status", "204", "--record", record_.string()}) {
    if (!process_.wait_for_stdout("/api/v1/import/prometheus\n", 20s)) throw std::runtime_error("no receiver");
    const std::string out = process_.stdout_text();
    url_ = out.substr(out.find("http://"), out.find('\n') - out.find("http://"));
  }
  ~PushReceiver() { process_.send_signal(SIGTERM); }
  const std::string& url() const { return url_; }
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
  std::string url_;
};

std::string header(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    if (h[0] == name) return h[1];
  }
  return "";
}

// series -> value, and the one timestamp every sample of the text carries.
struct PushedText {
  std::map<std::string, std::string> samples;
  std::uint64_t stamp = 0;
  bool one_stamp = true;
};
PushedText parse(const std::string& body) {
  PushedText t;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    const auto last = line.rfind(' ');
    const auto value_at = line.rfind(' ', last - 1);
    const std::uint64_t stamp = std::stoull(line.substr(last + 1));
    if (t.stamp != 0 && stamp != t.stamp) t.one_stamp = false;
    t.stamp = stamp;
    t.samples[line.substr(0, value_at)] = line.substr(value_at + 1, last - value_at - 1);
  }
  return t;
}

class MetricsPushRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           fmt::format("skerrow-push-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(MetricsPushRun, ServerAndClientPushEveryIntervalWithTheirIdentityAndTheFinalCountsLast) {
  PushReceiver receiver(dir_);
  // Credentials come from a file in the POST configuration's format, never from the command line.
  const fs::path config = dir_ / "push.json";
  std::ofstream(config) << nlohmann::json{{"url", receiver.url()}, {"auth_secret", "pu5h-Secret"}}.dump();
  const std::string base = std::to_string(testing::free_udp_port_range(2));
  ChildProcess server({SKERROW_BINARY, "--server", "--key", "5", "-p", base, "-n", "2", "--duration", "8",
                       "--metrics-push-config", config.string(), "--metrics-instance", "srv-1", "127.0.0.1"});
  ASSERT_TRUE(server.wait_for_stderr("pushing metrics", 10s)) << server.stderr_text();
  auto client = testing::run_to_end({SKERROW_BINARY, "--key", "5", "-p", base, "-n", "2", "--rate", "50",
                                     "--duration", "3", "--metrics-push", receiver.url(), "127.0.0.1"},
                                    30s);
  EXPECT_EQ(client.exit_code, 0) << client.err;
  EXPECT_EQ(client.out.find("instance="), std::string::npos);  // the push writes nothing to standard output
  ASSERT_TRUE(server.wait_for_exit(30s).has_value());

  std::vector<PushedText> from_server, from_client;
  for (const auto& request : receiver.requests()) {
    EXPECT_EQ(request["path"], "/api/v1/import/prometheus");
    EXPECT_EQ(header(request, "Content-Type"), "text/plain; version=0.0.4");
    const PushedText text = parse(request["body"]);
    EXPECT_TRUE(text.one_stamp) << request["body"];
    if (text.samples.count("skerrow_up{instance=\"srv-1\",role=\"server\"}")) {
      EXPECT_EQ(header(request, "Authorization"), "Basic c2tlcnJvdzpwdTVoLVNlY3JldA==");  // skerrow:pu5h-Secret
      from_server.push_back(text);
    } else {
      EXPECT_EQ(header(request, "Authorization"), "");
      from_client.push_back(text);
    }
  }
  // The server ran 8 s plus its 5 s drain, the client 3 s plus its last echoes: a text a second.
  EXPECT_GE(from_server.size(), 10u);
  ASSERT_GE(from_client.size(), 3u);
  for (std::size_t i = 1; i < from_server.size(); ++i) EXPECT_GT(from_server[i].stamp, from_server[i - 1].stamp);

  // The client's texts name it by the host name, and the last one holds the final report's counts.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string labels = fmt::format("instance=\"{}\",role=\"client\",target=\"127.0.0.1\",port=\"{}\"", host, base);
  const PushedText& last = from_client.back();
  ASSERT_TRUE(last.samples.count("skerrow_sent_total{" + labels + "}")) << labels;
  const auto final_line = client.out.substr(client.out.rfind("sent="));
  const std::string sent = last.samples.at("skerrow_sent_total{" + labels + "}");
  EXPECT_GT(std::stoull(sent), 100u);
  EXPECT_EQ(final_line.substr(5, sent.size() + 1), sent + " ") << final_line;
  EXPECT_EQ(last.samples.at("skerrow_metrics_push_dropped_total{" + fmt::format("instance=\"{}\",role=\"client\",target=\"127.0.0.1\",port=\"{}\"", host, base) + "}"), "0");
}

}  // namespace
}  // namespace skerrow
