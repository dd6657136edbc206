// The endpoint's request and address rules as tables, and a bounded stress of its cross-thread
// hand-offs: scrapes on the listener's loop read counters that session threads are writing, while
// the "client run" replaces the sessions generation after generation. No exposed counter may ever
// go back, and the last scrape must equal what was counted. Run it under ThreadSanitizer and
// AddressSanitizer as well.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "metrics/http_endpoint.hpp"
#include "metrics/metrics_source.hpp"
#include "runtime/runtime.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;

TEST(MetricsRequest, OnlyGetOfMetricsIsServed) {
  const struct {
    std::string head;
    RequestVerdict verdict;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9464\r\nAccept: */*\r\n\r\n", RequestVerdict::metrics},
      {"GET /metrics?name[]=skerrow_up HTTP/1.1\r\n\r\n", RequestVerdict::metrics},
      {"GET /metrics HTTP/1.0\n\n", RequestVerdict::metrics},
      {"GET / HTTP/1.1\r\n\r\n", RequestVerdict::not_found},
      {"GET /metricsx HTTP/1.1\r\n\r\n", RequestVerdict::not_found},
      {"GET /Metrics HTTP/1.1\r\n\r\n", RequestVerdict::not_found},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", RequestVerdict::not_found},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\n", RequestVerdict::bad_request},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", RequestVerdict::bad_request},
      {"get /metrics HTTP/1.1\r\n\r\n", RequestVerdict::bad_request},
      {"GET /metrics\r\n\r\n", RequestVerdict::bad_request},
      {"GET  /metrics HTTP/1.1\r\n\r\n", RequestVerdict::bad_request},
      {"GET /metrics HTTP/1.1 extra\r\n\r\n", RequestVerdict::bad_request},
      {"GET /metrics HTTP/2.0\r\n\r\n", RequestVerdict::bad_request},
      {"GET metrics HTTP/1.1\r\n\r\n", RequestVerdict::bad_request},
      {"\r\n\r\n", RequestVerdict::bad_request},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), RequestVerdict::bad_request},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_request(c.head), c.verdict) << c.head;
}

TEST(MetricsRequest, ResponsesCloseAndCarryTheirLength) {
  const std::string ok = http_response(RequestVerdict::metrics, "skerrow_up 1\n");
  EXPECT_EQ(ok,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 13\r\n"
            "Connection: close\r\n\r\nskerrow_up 1\n");
  const std::string missing = http_response(RequestVerdict::not_found, "ignored");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing;
  EXPECT_EQ(missing.find("ignored"), std::string::npos);
  EXPECT_TRUE(http_response(RequestVerdict::bad_request, "").starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST(MetricsListenAddress, Ipv4OrBracketedIpv6WithAPort) {
  const struct {
    std::string text;
    std::optional<std::pair<std::string, std::uint16_t>> parsed;
  } cases[] = {
      {"127.0.0.1:9464", {{"127.0.0.1", 9464}}},
      {"0.0.0.0:1", {{"0.0.0.0", 1}}},
      {"[::1]:9464", {{"::1", 9464}}},
      {"[::]:65535", {{"::", 65535}}},
      {"[2001:db8::5]:80", {{"2001:db8::5", 80}}},
      {"::1:9464", std::nullopt},
      {"[127.0.0.1]:9464", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:09464", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"localhost:9464", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {":9464", std::nullopt},
      {"[::1]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_listen_address(c.text);
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->ip, c.parsed->first) << c.text;
      EXPECT_EQ(parsed->port, c.parsed->second) << c.text;
    }
  }
}

// One blocking HTTP exchange on loopback: the whole answer until the server closes, or nothing.
std::optional<std::string> http_get(std::uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string data;
    char chunk[16384];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) data.append(chunk, static_cast<std::size_t>(n));
    if (n == 0 && !data.empty()) answer = std::move(data);
  }
  close(fd);
  return answer;
}

std::map<std::string, std::uint64_t> values_of(const std::string& text) {
  std::map<std::string, std::uint64_t> values;
  std::istringstream in(text.substr(text.find("\r\n\r\n") + 4));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    const std::string value = line.substr(space + 1);
    if (value.find_first_not_of("0123456789") == std::string::npos) values[line.substr(0, space)] = std::stoull(value);
  }
  return values;
}

TEST(MetricsEndpointStress, CountersNeverGoBackWhileSessionsCountAndGenerationsChange) {
  asio::io_context loop(1);
  auto work = asio::make_work_guard(loop);
  std::thread loop_thread([&loop] { loop.run(); });
  set_runtime_executors({loop.get_executor()});

  auto listener = listen_metrics({"127.0.0.1", 0});
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = listener_port(*listener.value());
  auto source = std::make_shared<ClientMetricsSource>();
  const MetricsServer server = serve_client_metrics(listener.value(), {"client", "stress", "127.0.0.1", 9000}, source);

  // Generations go on until both scrapers have read a good number of times during them (bounded).
  constexpr int kMinGenerations = 8;
  constexpr int kMaxGenerations = 400;
  constexpr int kMinScrapes = 60;
  constexpr int kSessions = 4;
  constexpr std::uint64_t kPerSession = 5'000;
  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0}, went_back{0};
  int generations = 0;
  std::thread run([&] {
    for (; generations < kMinGenerations || (scrapes < kMinScrapes && generations < kMaxGenerations); ++generations) {
      std::vector<std::shared_ptr<ClientCounters>> records;
      for (int i = 0; i < kSessions; ++i) records.push_back(std::make_shared<ClientCounters>());
      source->replace_sessions(records);
      std::vector<std::thread> sessions;
      for (int i = 0; i < kSessions; ++i) {
        sessions.emplace_back([record = records[i]] {
          for (std::uint64_t k = 1; k <= kPerSession; ++k) {
            increment(record->sent);
            record->record_sample(1000 + k % 5000);
            increment(record->received);
          }
        });
      }
      for (auto& s : sessions) s.join();  // stopped before the next generation, as the client run does
    }
    done = true;
  });

  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string labels = "{role=\"client\",tag=\"stress\",target=\"127.0.0.1\",port=\"9000\"";
  auto scrape_until_done = [&] {
    std::map<std::string, std::uint64_t> previous;
    while (!done) {
      const auto answer = http_get(port, request);
      if (!answer) continue;
      ++scrapes;
      for (const auto& [series, value] : values_of(*answer)) {
        if (value < previous[series]) ++went_back;
        previous[series] = value;
      }
    }
  };
  std::thread scraper_a(scrape_until_done);
  std::thread scraper_b(scrape_until_done);
  run.join();
  scraper_a.join();
  scraper_b.join();

  EXPECT_EQ(went_back, 0);
  EXPECT_GE(scrapes, kMinScrapes);
  const auto last = http_get(port, request);
  ASSERT_TRUE(last);
  const auto values = values_of(*last);
  const std::uint64_t counted = generations * kSessions * kPerSession;
  EXPECT_EQ(values.at("skerrow_sent_total" + labels + "}"), counted);
  EXPECT_EQ(values.at("skerrow_rtt_seconds_count" + labels + "}"), counted);
  EXPECT_EQ(values.at("skerrow_session_received_total" + labels + ",session=\"3\"}"), generations * kPerSession);

  server.stop();  // from this thread, while the loop runs
  work.reset();
  loop_thread.join();  // every task of the endpoint has ended, or the loop would still run
  set_runtime_executors({});
}

}  // namespace
}  // namespace skerrow
