// The built binary's --metrics-listen endpoint on loopback: scraped by Debian's real Prometheus,
// abused by bad requests, read across a client restart after a server drain, and refused when its
// address cannot be bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "metrics/exposition.hpp"
#include "support/process.hpp"
#include "support/report.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;
using testing::final_report;
using testing::ChildProcess;

constexpr std::uint64_t kKey = 42;
using Clock = std::chrono::steady_clock;

// A free TCP port on loopback (bound and released).
std::uint16_t free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A connected TCP socket to loopback with send and receive time-outs, or -1.
int connect_to(std::uint16_t port, int timeout_s = 5) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// How a connection ended from the client's side.
struct Exchange {
  std::string received;  // everything that arrived
  bool closed = false;   // end of stream or reset, rather than a time-out
};

Exchange read_to_end(int fd) {
  Exchange ex;
  char chunk[16384];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      ex.received.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    ex.closed = n == 0 || errno == ECONNRESET;
    return ex;
  }
}

Exchange http_exchange(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  Exchange ex = read_to_end(fd);
  close(fd);
  return ex;
}

std::string get_path(std::uint16_t port, const std::string& path) {
  return http_exchange(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path))
      .received;
}

// HTTP/1.0 for Prometheus's own server: the answer is neither kept alive nor chunked.
std::string get_path_http10(std::uint16_t port, const std::string& path) {
  return http_exchange(port, fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", path)).received;
}

// An exchange that gets an answer: a connection that finds every slot of the endpoint taken (by
// connections whose ends it has not noticed yet) is closed unanswered, so try again a few times.
std::string answered_exchange(std::uint16_t port, const std::string& request) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const Exchange ex = http_exchange(port, request);
    if (!ex.received.empty()) return ex.received;
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// The value of the first sample whose line starts with `series` (name and label prefix).
std::optional<double> sample_value(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series)) return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return std::nullopt;
}

std::vector<std::string> server_args(std::uint16_t base, int n, std::vector<std::string> extra) {
  std::vector<std::string> args = {SKERROW_BINARY, "--server", "--key", std::to_string(kKey), "--base-port",
                                   std::to_string(base), "-n", std::to_string(n)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("127.0.0.1");
  return args;
}

std::vector<std::string> client_args(std::uint16_t base, int n, std::vector<std::string> extra) {
  std::vector<std::string> args = {SKERROW_BINARY, "--key", std::to_string(kKey), "--base-port", std::to_string(base),
                                   "--num-sessions", std::to_string(n), "--output", "json"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("127.0.0.1");
  return args;
}

std::string url_encode(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The full path of a program found on PATH, or empty.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Debian's Prometheus on loopback with a temporary configuration and storage, scraping `targets`
// every second; ended by its PID when the object goes.
class LocalPrometheus {
 public:
  explicit LocalPrometheus(const std::vector<std::pair<std::string, std::uint16_t>>& jobs)
      : dir_(std::filesystem::temp_directory_path() / fmt::format("skerrow-prometheus-{}", getpid())),
        port_(free_tcp_port()) {
    std::filesystem::create_directories(dir_ / "data");
    std::ofstream config(dir_ / "prometheus.yml");
    config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\nscrape_configs:\n";
    for (const auto& [job, port] : jobs) {
      config << fmt::format("  - job_name: {}\n    static_configs:\n      - targets: ['127.0.0.1:{}']\n", job, port);
    }
    config.close();
    process_.emplace(std::vector<std::string>{
        find_program("prometheus"), "--config.file=" + (dir_ / "prometheus.yml").string(),
        "--storage.tsdb.path=" + (dir_ / "data").string(), fmt::format("--web.listen-address=127.0.0.1:{}", port_),
        "--log.level=warn"});
  }
  ~LocalPrometheus() {
    process_->send_signal(SIGTERM);
    process_->wait_for_exit(10s);
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  bool wait_ready(std::chrono::seconds bound) const {
    for (const auto until = Clock::now() + bound; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
      const std::string answer = get_path_http10(port_, "/-/ready");
      if (answer.substr(0, answer.find('\r')).find(" 200 ") != std::string::npos) return true;
    }
    return false;
  }
  // The "data" member of an API answer; null when the query failed.
  nlohmann::json query(const std::string& promql, std::optional<double> at = std::nullopt) const {
    std::string path = "/api/v1/query?query=" + url_encode(promql);
    if (at) path += fmt::format("&time={:.3f}", *at);
    auto j = nlohmann::json::parse(body_of(get_path_http10(port_, path)), nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") return nullptr;
    return j["data"];
  }
  std::string log() const { return process_->stderr_text(); }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_;
  std::optional<ChildProcess> process_;
};

TEST(MetricsEndpoint, PrometheusScrapesAClientRunAndAgreesWithItsFinalReport) {
  ASSERT_FALSE(find_program("prometheus").empty()) << "Debian's prometheus is missing: run scripts/install-deps.sh";
  const std::uint16_t base = testing::free_udp_port_range(4);
  const std::uint16_t server_metrics = free_tcp_port();
  const std::uint16_t client_metrics = free_tcp_port();
  ChildProcess server(server_args(base, 4, {"--duration", "40", "--metrics-listen",
                                            fmt::format("127.0.0.1:{}", server_metrics)}));
  LocalPrometheus prometheus({{"skerrow-client", client_metrics}, {"skerrow-server", server_metrics}});
  ASSERT_TRUE(prometheus.wait_ready(30s)) << prometheus.log();

  // 4 sessions x 50/s: six seconds of sending, then four quiet seconds in which Prometheus scrapes
  // the final values.
  auto client = testing::run_to_end(client_args(base, 4, {"--rate", "50", "--packets", "1200", "--timeout", "4",
                                                          "--tag", "it", "--metrics-listen",
                                                          fmt::format("127.0.0.1:{}", client_metrics)}),
                                    40s);
  ASSERT_EQ(client.exit_code, 0) << client.err;
  const auto report = final_report(client.out);
  ASSERT_FALSE(report.empty()) << client.out;
  ASSERT_EQ(report["sent"], 1200u);

  // Every sample of the run, oldest first; the last ones came after the sending ended.
  const auto sent = prometheus.query("skerrow_sent_total{job=\"skerrow-client\"}[2m]");
  ASSERT_TRUE(sent.is_object()) << prometheus.log();
  ASSERT_EQ(sent["result"].size(), 1u) << sent.dump();
  const auto& series = sent["result"][0];
  EXPECT_EQ(series["metric"]["tag"], "it");
  EXPECT_EQ(series["metric"]["role"], "client");
  EXPECT_EQ(series["metric"]["port"], std::to_string(base));
  const auto& points = series["values"];
  ASSERT_GE(points.size(), 3u) << points.dump();
  EXPECT_LT(std::stod(points[0][1].get<std::string>()), std::stod(points[points.size() - 1][1].get<std::string>()))
      << "skerrow_sent_total did not grow: " << points.dump();
  const double last_scrape = points[points.size() - 1][0].get<double>();

  // Every counter at the last scrape equals the final report's total.
  for (const char* name : {"sent", "received", "lost", "duplicated", "reordered", "too_low", "too_high",
                           "icmp_port_unreachable", "icmp_host_unreachable", "icmp_network_unreachable",
                           "send_error", "recv_error"}) {
    const auto at_end = prometheus.query(fmt::format("skerrow_{}_total{{job=\"skerrow-client\"}}", name), last_scrape);
    ASSERT_TRUE(at_end.is_object() && at_end["result"].size() == 1) << name << ": " << at_end.dump();
    EXPECT_EQ(std::stod(at_end["result"][0]["value"][1].get<std::string>()), report[name].get<double>()) << name;
  }
  const auto per_session =
      prometheus.query("sum(skerrow_session_sent_total{job=\"skerrow-client\"})", last_scrape);
  ASSERT_TRUE(per_session.is_object() && per_session["result"].size() == 1) << per_session.dump();
  EXPECT_EQ(std::stod(per_session["result"][0]["value"][1].get<std::string>()), 1200.0);

  // The median from the merged buckets lies in the merged bucket of the run's own p50.
  const auto median =
      prometheus.query("histogram_quantile(0.5, skerrow_rtt_seconds_bucket{job=\"skerrow-client\"})", last_scrape);
  ASSERT_TRUE(median.is_object() && median["result"].size() == 1) << median.dump();
  const double median_ns = std::stod(median["result"][0]["value"][1].get<std::string>()) * 1e9;
  const auto p50 = report["rtt_p50_ns"].get<std::uint64_t>();
  const auto& bounds = merged_upper_bounds_ns();
  std::size_t k = 0;
  while (k + 1 < kMergedBuckets && bounds[k] + 1 < p50) ++k;  // a percentile may reach its bucket's upper edge
  const double low = k == 0 ? 0.0 : static_cast<double>(bounds[k - 1]);
  EXPECT_GE(median_ns, low - 1) << "p50 " << p50;
  EXPECT_LE(median_ns, static_cast<double>(bounds[k]) + 1) << "p50 " << p50;

  // The gauges carried the Aggregator's interval percentiles while packets went out.
  const auto p50_gauge = prometheus.query("max_over_time(skerrow_rtt_p50_seconds{job=\"skerrow-client\"}[2m])");
  ASSERT_TRUE(p50_gauge.is_object() && p50_gauge["result"].size() == 1) << p50_gauge.dump();
  EXPECT_GT(std::stod(p50_gauge["result"][0]["value"][1].get<std::string>()), 0.0);

  // The server's endpoint was scraped too: it echoed every packet and the probe.
  const auto echoed = prometheus.query("max_over_time(skerrow_packets_sent_total{job=\"skerrow-server\"}[2m])");
  ASSERT_TRUE(echoed.is_object() && echoed["result"].size() == 1) << echoed.dump();
  EXPECT_GE(std::stod(echoed["result"][0]["value"][1].get<std::string>()), 1200.0);
  const auto info = prometheus.query("max_over_time(skerrow_build_info{job=\"skerrow-server\"}[2m])");
  ASSERT_TRUE(info.is_object() && info["result"].size() == 1) << info.dump();
  EXPECT_FALSE(info["result"][0]["metric"].value("version", "").empty());

  server.send_signal(SIGINT);
  server.wait_for_stderr("drain started", 10s);
  server.send_signal(SIGINT);
  EXPECT_EQ(server.wait_for_exit(15s), 0) << server.stderr_text();
}

TEST(MetricsEndpoint, BadRequestsAreAnsweredOrClosedAndTheRunGoesOn) {
  const std::uint16_t base = testing::free_udp_port_range(2);
  const std::uint16_t port = free_tcp_port();
  ChildProcess server(server_args(base, 2, {"--duration", "30"}));
  std::this_thread::sleep_for(300ms);
  ChildProcess client(client_args(base, 2, {"--rate", "50", "--packets", "900", "--timeout", "1", "--metrics-listen",
                                            fmt::format("127.0.0.1:{}", port)}));
  ASSERT_TRUE(client.wait_for_stderr("server ready", 10s)) << client.stderr_text();
  EXPECT_NE(client.stderr_text().find(fmt::format(
                "serving metrics at http://127.0.0.1:{0}/metrics and the live page at http://127.0.0.1:{0}/", port)),
            std::string::npos)
      << client.stderr_text();
  // The endpoint is served by a thread of its own, beside the runtime's workers, and gives way to
  // them (a higher nice value: field 19 of the thread's stat, after the parenthesised name).
  std::map<std::string, int> nice_of;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", client.pid()))) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 19; ++i) fields >> field;  // from the state (field 3) to the nice value
    nice_of[line.substr(open + 1, close - open - 1)] = std::stoi(field);
  }
  ASSERT_EQ(nice_of.count("metrics"), 1u);
  ASSERT_EQ(nice_of.count("worker-0"), 1u);
  EXPECT_GT(nice_of["metrics"], nice_of["worker-0"]);

  // One byte a second: the connection's time limit closes it long before the request is complete.
  std::thread slow([port] {
    const int fd = connect_to(port, 1);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    bool closed = false;
    std::string received;
    for (std::size_t i = 0; i < 12 && !closed; ++i) {
      send(fd, &request[i], 1, MSG_NOSIGNAL);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) > 0) {
        const Exchange ex = read_to_end(fd);
        received += ex.received;
        closed = ex.closed;
      }
    }
    close(fd);
    EXPECT_TRUE(closed) << "a client sending one byte a second was still connected after 12 s";
    EXPECT_EQ(received, "");
  });

  // A request line of 1 MiB: refused after the first few KiB with 400, or cut off.
  std::thread huge([port] {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const Exchange ex = read_to_end(fd);
    close(fd);
    EXPECT_TRUE(ex.closed);
    EXPECT_TRUE(ex.received.empty() || ex.received.starts_with("HTTP/1.1 400 ")) << ex.received.substr(0, 80);
  });

  // 100 connections at once: each is answered in full or closed unanswered; none is left hanging.
  {
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) fds.push_back(connect_to(port));
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    for (const int fd : fds) {
      if (fd >= 0) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    int answered = 0;
    for (const int fd : fds) {
      EXPECT_GE(fd, 0) << "connect failed";
      if (fd < 0) continue;
      const Exchange ex = read_to_end(fd);
      close(fd);
      EXPECT_TRUE(ex.closed) << "a connection was left open";
      if (ex.received.starts_with("HTTP/1.1 200 OK")) {
        ++answered;
        EXPECT_TRUE(sample_value(body_of(ex.received), "skerrow_up{").has_value());
      } else {
        EXPECT_EQ(ex.received, "");
      }
    }
    EXPECT_GE(answered, 1);
  }

  const struct {
    std::string request;
    std::string status;
  } wrong[] = {
      {"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& w : wrong) {
    const std::string answer = answered_exchange(port, w.request);
    EXPECT_TRUE(answer.starts_with(w.status)) << w.request << " -> " << answer;
  }

  slow.join();
  huge.join();
  // Still serving, and still counting.
  const std::string after = answered_exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(after.starts_with("HTTP/1.1 200 OK")) << after;
  EXPECT_GT(sample_value(body_of(after), "skerrow_sent_total{").value_or(0), 0);

  ASSERT_EQ(client.wait_for_exit(30s), 0) << client.stderr_text();
  const auto report = final_report(client.stdout_text());
  ASSERT_FALSE(report.empty()) << client.stdout_text();
  EXPECT_EQ(report["sent"], 900u);
  EXPECT_EQ(report["received"], 900u);
  EXPECT_EQ(report["lost"], 0u);
}

TEST(MetricsEndpoint, CountersNeverGoBackAcrossAClientRestartAfterADrain) {
  const std::uint16_t base = testing::free_udp_port_range(2);
  const std::uint16_t port = free_tcp_port();
  auto first = std::make_unique<ChildProcess>(server_args(base, 2, {"--duration", "30"}));
  std::this_thread::sleep_for(300ms);
  ChildProcess client(client_args(base, 2, {"--rate", "100", "--duration", "7", "--timeout", "2",
                                            "--metrics-listen", fmt::format("127.0.0.1:{}", port)}));
  ASSERT_TRUE(client.wait_for_stderr("server ready", 10s)) << client.stderr_text();

  std::vector<double> sent;  // every scrape, in order
  std::atomic<bool> stop{false};
  std::thread scraper([&] {
    while (!stop) {
      const auto v = sample_value(body_of(get_path(port, "/metrics")), "skerrow_sent_total{");
      if (v) sent.push_back(*v);
      std::this_thread::sleep_for(50ms);
    }
  });

  std::this_thread::sleep_for(1500ms);
  first->send_signal(SIGINT);
  EXPECT_TRUE(client.wait_for_stderr("server draining, stopping sessions", 10s)) << client.stderr_text();
  first->send_signal(SIGINT);  // ends the drain at once
  EXPECT_EQ(first->wait_for_exit(10s), 0);
  first.reset();
  ChildProcess second(server_args(base, 2, {"--duration", "30"}));
  const auto exit_code = client.wait_for_exit(30s);
  stop = true;
  scraper.join();
  ASSERT_EQ(exit_code, 0) << client.stderr_text();

  const std::string err = client.stderr_text();
  std::size_t starts = 0;
  for (auto at = err.find("restarting 2 sessions"); at != std::string::npos;
       at = err.find("restarting 2 sessions", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 2u) << err;
  ASSERT_GE(sent.size(), 10u);
  for (std::size_t i = 1; i < sent.size(); ++i) ASSERT_GE(sent[i], sent[i - 1]) << "scrape " << i;
  const auto report = final_report(client.stdout_text());
  ASSERT_FALSE(report.empty()) << client.stdout_text();
  EXPECT_EQ(sent.back(), report["sent"].get<double>());
  second.send_signal(SIGINT);
  second.wait_for_stderr("drain started", 10s);
  second.send_signal(SIGINT);
  second.wait_for_exit(10s);
}

TEST(MetricsEndpoint, StartUpEndsWhenTheAddressCannotBeUsed) {
  // A port held by a listener of this test.
  const int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  const std::uint16_t base = testing::free_udp_port_range(1);

  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {server_args(base, 1, {"--metrics-listen", busy}), 1,
       fmt::format("Error: cannot listen on {}: Address already in use (os error 98)\n", busy)},
      {client_args(base, 1, {"--metrics-listen", busy}), 1,
       fmt::format("Error: cannot listen on {}: Address already in use (os error 98)\n", busy)},
      {server_args(base, 1, {"--metrics-listen", "192.0.2.1:9464"}), 1,
       "Error: cannot listen on 192.0.2.1:9464: Cannot assign requested address (os error 99)\n"},
      {server_args(base, 1, {"--metrics-listen", "localhost:9464"}), 2, "--metrics-listen"},
      {server_args(base, 1, {"--metrics-listen", "[::1]:0"}), 2, "--metrics-listen"},
  };
  for (const auto& c : cases) {
    const auto run = testing::run_to_end(c.args, 20s);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    // Nothing was measured: no socket of a run was bound.
    EXPECT_EQ(run.err.find("Starting server"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Resolved target address"), std::string::npos) << run.err;
  }
  close(held);

  const auto help = testing::run_to_end({SKERROW_BINARY, "--help"});
  const auto option = help.out.find("--metrics-listen");
  ASSERT_NE(option, std::string::npos) << help.out;
  EXPECT_GT(option, help.out.find("--log-file"));
  // --metrics-listen (with the push options after it), then --report and --report-out side by side.
  const auto report = help.out.find("--report", option);
  ASSERT_NE(report, std::string::npos) << help.out;
  EXPECT_LT(option, report);
  const auto report_out = help.out.find("\n  --report-out", report);
  ASSERT_NE(report_out, std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("\n  -", report), report_out) << "an option between --report and --report-out";
}

}  // namespace
}  // namespace skerrow
