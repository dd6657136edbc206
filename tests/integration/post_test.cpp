// Both runs posting to the local collector (scripts/collector.py) on loopback: what arrives is what
// standard output shows, in order, with the Basic credentials; a collector that keeps failing holds
// one text while the queue overflows, and the end of the run waits for it no longer than 5 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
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
constexpr const char* kOpenssl = "/usr/bin/openssl";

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
    if (!process_.wait_for_stdout("/api/v1/collect\n", 20s)) throw std::runtime_error("no collector");
    const std::string out = process_.stdout_text();
    scheme_ = out.substr(out.find("on ") + 3, out.find("://") - out.find("on ") - 3);
    const auto at = out.find("127.0.0.1:") + 10;
    port_ = std::stoi(out.substr(at));
  }
  ~Collector() { process_.send_signal(SIGTERM); }

  int port() const { return port_; }
  std::string url() const { return fmt::format("{}://127.0.0.1:{}/api/v1/collect", scheme_, port_); }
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
  std::string scheme_;
  int port_ = 0;
};

bool has_header(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    if (h[0] == name) return true;
  }
  return false;
}
bool has_authorization(const nlohmann::json& request) { return has_header(request, "Authorization"); }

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
  // The snapshot being retried, the one queued behind it, and the final report, for which the full
  // queue had no room.
  EXPECT_NE(server.stderr_text().find("3 JSON texts not delivered to the collector, the final report among them"),
            std::string::npos)
      << server.stderr_text();
  EXPECT_EQ(server.stderr_text().find(kSecret), std::string::npos);
}

// A collector that takes its time with the final report (the run's only text): the drain's time-out
// says that it was not delivered.
TEST_F(PostRun, DrainTimeOutSaysTheFinalReportWasNotDelivered) {
  Collector collector(dir_, {"--script", "sleep=30"});
  const std::string config = write_config(collector.url(), R"(, "timeout_secs": 60)");
  const std::uint16_t base = testing::free_udp_port_range(1);
  auto server = testing::run_to_end({SKERROW_BINARY, "--server", "--key", "9", "-p", std::to_string(base), "-n", "1",
                                     "--duration", "1", "--interval", "30", "--config", config, "--tag", "srv",
                                     "127.0.0.1"},
                                    40s);
  ASSERT_EQ(server.exit_code, 0) << server.err;
  EXPECT_NE(server.err.find("1 JSON text not delivered to the collector, the final report among them"),
            std::string::npos)
      << server.err;
}

// Only a 2xx delivers a text: a throttling 429 or 408 waits as its Retry-After says and tries the same
// text again, and so does every answer that is neither a 2xx nor a rejecting 4xx, with back-off.
TEST_F(PostRun, ThrottlingAndNonSuccessStatusesRetryTheSameTextUntilA2xx) {
  const std::vector<std::string> steps{"429:retry-after=0", "408:retry-after=0", "429", "304", "305", "399", "600",
                                       "303:location=/elsewhere"};
  std::vector<std::string> args;
  for (const auto& step : steps) args.insert(args.end(), {"--script", step});
  Collector collector(dir_, args);
  const std::string config = write_config(collector.url(), R"(, "initial_sleep_ms": 20, "max_sleep_ms": 40)");
  const std::uint16_t base = testing::free_udp_port_range(1);
  ChildProcess server({SKERROW_BINARY, "--server", "--key", "9", "-p", std::to_string(base), "-n", "1", "-o", "json",
                       "--interval", "30", "--config", config, "--tag", "srv", "127.0.0.1"});
  // The first snapshot comes after 30 s: the run is ended first, and its final report is the text.
  std::this_thread::sleep_for(300ms);
  server.send_signal(SIGINT);
  server.send_signal(SIGINT);
  ASSERT_EQ(server.wait_for_exit(30s), 0) << server.stderr_text();
  const std::string err = server.stderr_text();
  EXPECT_NE(err.find("post 429 (too many requests), retrying after 1s per Retry-After header\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("post 408 (request timeout), retrying after 1s per Retry-After header\n"), std::string::npos);
  for (const char* status : {"client error (429 Too Many Requests)", "redirection not followed (304 Not Modified)",
                             "redirection not followed (305 Use Proxy)", "redirection not followed (399)",
                             "outside the HTTP range (600)", "redirection not followed (303 See Other)"}) {
    EXPECT_NE(err.find(fmt::format("post error: HTTP error: HTTP status {} for url ({}), retrying in ", status,
                                   collector.url())),
              std::string::npos)
        << status << "\n" << err;
  }
  EXPECT_EQ(err.find("permanent failure"), std::string::npos) << err;
  EXPECT_EQ(err.find("drain timed out"), std::string::npos) << err;
  const auto requests = collector.requests();
  ASSERT_EQ(requests.size(), steps.size() + 1) << "every status, then the 2xx";
  for (const auto& r : requests) EXPECT_EQ(r["body"], requests.front()["body"]) << "the same text each time";
  EXPECT_EQ(nlohmann::json::parse(requests.front()["body"].get<std::string>())["event"], "final");
}

// Texts the collector rejected are counted on the metrics endpoint.
TEST_F(PostRun, RejectedTextsAreCountedInTheMetrics) {
  Collector collector(dir_, {"--status", "404"});
  const std::string config = write_config(collector.url());
  const std::uint16_t base = testing::free_udp_port_range(1);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  const std::string listen = fmt::format("127.0.0.1:{}", ntohs(address.sin_port));
  ChildProcess server({SKERROW_BINARY, "--server", "--key", "9", "-p", std::to_string(base), "-n", "1", "--config",
                       config, "--tag", "srv", "--metrics-listen", listen, "127.0.0.1"});
  ASSERT_TRUE(server.wait_for_stderr("post permanent failure (dropping payload): HTTP 404 Not Found", 20s))
      << server.stderr_text();
  std::this_thread::sleep_for(200ms);
  auto scrape = testing::run_to_end(
      {python(), "-c", "import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1]).read().decode())",
       "http://" + listen + "/metrics"},
      10s);
  server.send_signal(SIGINT);
  server.send_signal(SIGINT);
  ASSERT_EQ(server.wait_for_exit(30s), 0);
  const std::string series = "skerrow_post_texts_undelivered_total{role=\"server\",tag=\"srv\"} ";
  const auto at = scrape.out.find(series);
  ASSERT_NE(at, std::string::npos) << scrape.out;
  EXPECT_GE(std::stoi(scrape.out.substr(at + series.size())), 1) << scrape.out;
  EXPECT_NE(scrape.out.find("# TYPE skerrow_post_texts_undelivered_total counter\n"), std::string::npos);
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

// Collector A redirects the first text it receives; B is another origin. Every row is one server
// run posting to A; the rows run side by side. What B receives, and what the run prints: nothing for
// a followed redirect, one retry line for a refused one, after which A takes the text.
TEST_F(PostRun, RedirectsCarryTheStatisticsOnlyWhereTheRuleAllowsAndTheCredentialsOnlyToTheCollector) {
  // A self-signed certificate for another host name: the pinned rows trust it by its digest alone.
  const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
  ASSERT_EQ(testing::run_to_end({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                 cert, "-days", "2", "-subj", "/CN=other.invalid"})
                .exit_code,
            0);
  auto fingerprint = testing::run_to_end({kOpenssl, "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
  const std::string pin = fingerprint.out.substr(fingerprint.out.find('=') + 1, 95);

  enum class B { another_port, another_host_name };
  struct Row {
    std::string name;
    bool a_pinned;
    int status;
    bool b_https;
    B b;
    std::string printed;  // empty: the redirect is followed and nothing is printed about it
  };
  const std::vector<Row> rows{
      {"http_307_port", false, 307, false, B::another_port, ""},
      {"http_308_host", false, 308, false, B::another_host_name, ""},
      {"http_301_host_and_port", false, 301, false, B::another_port, ""},
      {"http_302_to_https", false, 302, true, B::another_port,
       "refused: the collector's URL is plain http, retrying in "},
      {"pinned_307_to_http", true, 307, false, B::another_port,
       "refused: the collector's certificate is pinned, retrying in "},
      {"pinned_308_to_https_host", true, 308, true, B::another_host_name,
       "refused: the collector's certificate is pinned, retrying in "},
  };
  struct Running {
    std::unique_ptr<Collector> a, b;
    std::string b_url;
    std::unique_ptr<ChildProcess> server;
  };
  std::vector<Running> runs;
  for (const auto& row : rows) {
    const fs::path dir = dir_ / row.name;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    Running run;
    const std::vector<std::string> tls{"--tls", cert, key};
    run.b = std::make_unique<Collector>(dir / "b", row.b_https ? tls : std::vector<std::string>{});
    // Another host name for the same address: B as "localhost" on A's port would be A itself, so B
    // listens on its own port and is named as localhost.
    const std::string b_host = row.b == B::another_host_name ? "localhost" : "127.0.0.1";
    run.b_url = fmt::format("{}://{}:{}/api/v1/collect", row.b_https ? "https" : "http", b_host, run.b->port());
    std::vector<std::string> a_args{"--script", fmt::format("{}:location={}", row.status, run.b_url)};
    if (row.a_pinned) a_args.insert(a_args.end(), tls.begin(), tls.end());
    run.a = std::make_unique<Collector>(dir / "a", a_args);
    const fs::path config = dir / "post.json";
    std::ofstream(config) << fmt::format(
        R"({{"url": "{}", "auth_secret": "{}", "headers": {{"X-Api-Key": "k3y"}}, "initial_sleep_ms": 100{}}})",
        run.a->url(), kSecret,
        row.a_pinned ? fmt::format(R"(, "tls_sha256": "{}")", pin) : std::string());
    const std::uint16_t base = testing::free_udp_port_range(1);
    run.server = std::make_unique<ChildProcess>(std::vector<std::string>{
        SKERROW_BINARY, "--server", "--key", "9", "-p", std::to_string(base), "-n", "1", "--duration", "2", "-o",
        "json", "--config", config.string(), "--tag", "srv", "127.0.0.1"});
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    Running& run = runs[i];
    SCOPED_TRACE(row.name);
    ASSERT_EQ(run.server->wait_for_exit(30s), 0) << run.server->stderr_text();
    const std::string err = run.server->stderr_text();
    EXPECT_EQ(err.find(kSecret), std::string::npos);
    EXPECT_EQ(err.find("drain timed out"), std::string::npos) << "every text is delivered in the end\n" << err;
    const auto a_requests = run.a->requests();
    ASSERT_FALSE(a_requests.empty());
    for (const auto& r : a_requests) {
      EXPECT_TRUE(has_authorization(r)) << r.dump();
      EXPECT_TRUE(has_header(r, "X-Api-Key")) << r.dump();
    }
    const auto b_requests = run.b->requests();
    if (row.printed.empty()) {
      EXPECT_EQ(err.find("post error"), std::string::npos) << err;
      // The redirected text, as it was sent to A, without the credentials.
      ASSERT_EQ(b_requests.size(), 1u);
      EXPECT_FALSE(has_authorization(b_requests[0])) << b_requests[0].dump();
      EXPECT_FALSE(has_header(b_requests[0], "X-Api-Key")) << b_requests[0].dump();
      EXPECT_EQ(b_requests[0]["method"], "POST");
      EXPECT_EQ(b_requests[0]["body"], a_requests[0]["body"]);
      EXPECT_NE(b_requests[0]["body"].get<std::string>().find("\"tag\":\"srv\""), std::string::npos);
    } else {
      const std::string line = fmt::format("post error: request failed: redirect (HTTP {} ", row.status);
      EXPECT_NE(err.find(line), std::string::npos) << err;
      EXPECT_NE(err.find(row.printed), std::string::npos) << err;
      EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "one refusal, then A takes the text";
      EXPECT_TRUE(b_requests.empty());
      std::ifstream record(dir_ / row.name / "b" / "record.jsonl");
      EXPECT_EQ(record.peek(), std::ifstream::traits_type::eof()) << "not even a connection to B";
    }
  }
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
