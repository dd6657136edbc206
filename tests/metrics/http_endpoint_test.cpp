// The endpoint's request and address rules as tables, and bounded stresses of its cross-thread
// hand-offs: scrapes on the endpoint's own thread read counters that session threads are writing,
// while the "client run" replaces the sessions generation after generation (no exposed counter may
// ever go back, and the last scrape must equal what was counted); endpoints started and stopped
// from another thread while they are scraped; and scrapes beside connections that never send a
// request, that send it a byte at a time, that never read their answer, or that open and close by
// the thousand. Run them under ThreadSanitizer and AddressSanitizer as well.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <fmt/format.h>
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
      // Empty lines before the request line are ignored.
      {"\r\nGET /metrics HTTP/1.1\r\n\r\n", RequestVerdict::metrics},
      {"\n\r\n\nGET /metrics HTTP/1.0\n\n", RequestVerdict::metrics},
      {"\r\n\r\nGET /nothing HTTP/1.1\r\n\r\n", RequestVerdict::not_found},
      {"\r\n \r\nGET /metrics HTTP/1.1\r\n\r\n", RequestVerdict::bad_request},  // not empty: a space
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

// A loopback TCP connection to the endpoint, or -1.
int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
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

// Whether the server has closed its side: end of stream or an error, without waiting.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

// The endpoint as the program runs it (on its own thread), with a fixed body for /metrics and
// optionally further pages.
class EndpointFixture {
 public:
  explicit EndpointFixture(PageRouter pages = nullptr) {
    auto listener = listen_metrics({"127.0.0.1", 0});
    EXPECT_TRUE(listener) << listener.error();
    port_ = listener_port(*listener.value());
    server_.emplace(serve_metrics(listener.value(), [] { return std::string("skerrow_up 1\n"); }, std::move(pages)));
  }
  ~EndpointFixture() {
    server_->stop();
    server_.reset();  // the last reference to the listener: its thread is joined
  }
  std::uint16_t port() const { return port_; }

  // One scrape: a complete 200 answer with the body.
  bool scrape() const {
    const auto answer = http_get(port_, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    return answer && answer->starts_with("HTTP/1.1 200 OK\r\n") && answer->ends_with("\r\n\r\nskerrow_up 1\n");
  }

 private:
  std::uint16_t port_ = 0;
  std::optional<MetricsServer> server_;
};

// A scraper reading every 200 ms for 5 s beside hostile peers on other threads; how many of its
// scrapes succeeded, of 25.
template <typename Hostile>
int scrapes_beside(const EndpointFixture& endpoint, Hostile hostile) {
  std::atomic<bool> done{false};
  std::thread peer([&] { hostile(done); });
  int ok = 0;
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(200ms);
    ok += endpoint.scrape();
  }
  done = true;
  peer.join();
  return ok;
}

// Empty lines before the request line, even ones that look like the end of a head, arrive
// before the request itself and are skipped.
TEST(MetricsEndpoint, EmptyLinesBeforeTheRequestLineAreIgnored) {
  EndpointFixture endpoint;
  const int fd = connect_to(endpoint.port());
  ASSERT_GE(fd, 0);
  send(fd, "\r\n\r\n", 4, MSG_NOSIGNAL);
  std::this_thread::sleep_for(50ms);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

// The runtime's loops may be busy with sessions, or stuck: the endpoint answers on a thread of
// its own all the same, and renders there.
TEST(MetricsEndpoint, AnswersOnItsOwnThreadWhileTheRuntimeLoopsAreBusy) {
  asio::io_context busy(1);  // the runtime's only loop, never turned: as if its sessions held it
  set_runtime_executors({busy.get_executor()});
  auto listener = listen_metrics({"127.0.0.1", 0});
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = listener_port(*listener.value());
  std::atomic<int> renders{0};
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  std::optional<MetricsServer> server = serve_metrics(std::move(listener).value(), [&] {
    ++renders;
    if (std::this_thread::get_id() == caller) on_caller = true;
    return std::string("skerrow_up 1\n");
  });
  for (int i = 0; i < 3; ++i) {
    const auto answer = http_get(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ends_with("\r\n\r\nskerrow_up 1\n")) << *answer;
  }
  EXPECT_EQ(renders, 3);
  EXPECT_FALSE(on_caller);
  server->stop();
  server.reset();
  set_runtime_executors({});
}

// A text written as it is made: the head gives the size of the whole, the pieces follow in order;
// a text whose pieces do not add up to that size is cut off, never served as if whole.
TEST(MetricsEndpoint, APiecewiseTextGoesOutWholeOrNotAtAll) {
  struct Case {
    std::size_t announced;
    std::vector<std::string> pieces;
    bool served;
  };
  for (const Case& c : std::vector<Case>{
           {9, {"a 1\n", "", "bb 2\n"}, true},
           {0, {""}, true},
           {7, {"a 1\n", "bb 2\n"}, false},   // more than the head said
           {3, {"a 1\n", "bb 2\n"}, false},   // more already in the first piece
           {12, {"a 1\n", "bb 2\n"}, false},  // less
       }) {
    auto listener = listen_metrics({"127.0.0.1", 0});
    ASSERT_TRUE(listener) << listener.error();
    const std::uint16_t port = listener_port(*listener.value());
    MetricsBodyRenderer render = [&c] {
      return MetricsBody{c.announced, [&c, i = std::size_t{0}](std::string& piece) mutable {
                           piece += c.pieces[i++];
                           return i < c.pieces.size();
                         }};
    };
    std::optional<MetricsServer> server = serve_metrics(std::move(listener).value(), std::move(render));
    const auto answer = http_get(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string whole;
    for (const auto& piece : c.pieces) whole += piece;
    if (c.served) {
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
      EXPECT_NE(answer->find("Content-Length: " + std::to_string(c.announced) + "\r\n"), std::string::npos);
      EXPECT_TRUE(answer->ends_with("\r\n\r\n" + whole)) << *answer;
    } else {
      EXPECT_FALSE(answer) << *answer;  // reset: the peer sees a broken answer
    }
    server->stop();
    server.reset();
  }
}

TEST(MetricsEndpointStress, IdleConnectionsDoNotShutOutAScraper) {
  EndpointFixture endpoint;
  ASSERT_TRUE(endpoint.scrape());
  // 100 connections that never send a byte, each opened again as soon as the server closes it.
  std::atomic<int> reopened{0};
  const int ok = scrapes_beside(endpoint, [&](const std::atomic<bool>& done) {
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(connect_to(endpoint.port()));
    while (!done) {
      for (int& fd : idle) {
        if (fd >= 0 && !closed_by_server(fd)) continue;
        if (fd >= 0) close(fd);
        fd = connect_to(endpoint.port());
        ++reopened;
      }
      std::this_thread::sleep_for(20ms);
    }
    for (const int fd : idle) close(fd);
  });
  EXPECT_EQ(ok, 25) << "scrapes that succeeded beside 100 idle connections";
  EXPECT_GT(reopened, 0);  // the server did close idle ones
  std::printf("scrapes beside 100 idle connections: %d of 25 succeeded; idle connections re-opened %d times\n",
              ok, reopened.load());
}

TEST(MetricsEndpointStress, SlowRequestHeadsAreCutAtTheirDeadline) {
  EndpointFixture endpoint;
  // Slowloris: heads that trickle in a byte every 300 ms would keep a slot for the whole 5 s.
  std::atomic<int> cut{0};
  std::atomic<int> answered{0};
  const int ok = scrapes_beside(endpoint, [&](const std::atomic<bool>& done) {
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    struct Slow {
      int fd;
      std::size_t sent;
      std::chrono::steady_clock::time_point opened;
    };
    std::vector<Slow> slow;
    for (int i = 0; i < 80; ++i) slow.push_back({connect_to(endpoint.port()), 0, std::chrono::steady_clock::now()});
    while (!done) {
      for (Slow& c : slow) {
        char reply;
        pollfd p{c.fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
          if (recv(c.fd, &reply, 1, MSG_DONTWAIT) > 0) ++answered;  // it must never be answered
          if (std::chrono::steady_clock::now() - c.opened < kConnectionDeadline) ++cut;
          close(c.fd);
          c = {connect_to(endpoint.port()), 0, std::chrono::steady_clock::now()};
          continue;
        }
        send(c.fd, &head[c.sent % head.size()], 1, MSG_NOSIGNAL);
        ++c.sent;
      }
      std::this_thread::sleep_for(300ms);
    }
    for (const Slow& c : slow) close(c.fd);
  });
  EXPECT_EQ(ok, 25);
  EXPECT_GT(cut, 0);  // closed before the whole-connection bound
  EXPECT_EQ(answered, 0);
}

TEST(MetricsEndpointStress, ThousandsOfConnectionsOpenedAndClosedLeaveNothingBehind) {
  EndpointFixture endpoint;
  ASSERT_TRUE(endpoint.scrape());
  const std::size_t descriptors_before = open_descriptors();
  std::atomic<int> churned{0};
  const int ok = scrapes_beside(endpoint, [&](const std::atomic<bool>& done) {
    // Opened and closed at once, half of them after a request that is never read: a few hundred a
    // second (faster, a build under ThreadSanitizer accepts them more slowly than they come, and
    // a scrape then waits in the listen queue behind them, whatever the slots do).
    const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
    for (int i = 0; i < 5000 && !done; ++i) {
      std::this_thread::sleep_for(2ms);
      const int fd = connect_to(endpoint.port());
      if (fd < 0) continue;
      if (i % 2 == 0) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      close(fd);
      ++churned;
    }
  });
  EXPECT_EQ(ok, 25);
  EXPECT_GE(churned, 500);  // thousands in a plain build, fewer under the sanitizers
  std::printf("scrapes beside %d connections opened and closed: %d of 25 succeeded\n", churned.load(), ok);
  // Every connection the server accepted is closed again within its bounds.
  std::size_t descriptors_after = open_descriptors();
  for (int i = 0; i < 60 && descriptors_after > descriptors_before; ++i) {
    std::this_thread::sleep_for(100ms);
    descriptors_after = open_descriptors();
  }
  EXPECT_LE(descriptors_after, descriptors_before);
}

// Peers that ask for a large answer and never read it: their writes stall, and each stalled one
// loses its slot to a new connection, oldest first, so that a scraper every 200 ms keeps getting
// in. Each peer opens its connection again as soon as the program closes it.
TEST(MetricsEndpointStress, PeersThatStopReadingLoseTheirSlotsToScrapers) {
  // Far more than the kernel holds for a peer that takes nothing, shared by every answer.
  auto big = std::make_shared<const std::string>(4 << 20, 'x');
  EndpointFixture endpoint([big](std::string_view target) -> std::optional<HttpAnswer> {
    if (target != "/big") return std::nullopt;
    return HttpAnswer{fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", big->size()),
                      big};
  });
  ASSERT_TRUE(endpoint.scrape());
  constexpr int kPeers = 70;
  std::atomic<int> reopened{0};
  const int ok = scrapes_beside(endpoint, [&](const std::atomic<bool>& done) {
    auto open_one = [&] {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(endpoint.port());
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
      }
      const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      return fd;
    };
    std::vector<int> peers;
    for (int i = 0; i < kPeers; ++i) peers.push_back(open_one());
    while (!done) {
      for (int& fd : peers) {
        // Closed by the program (reset or end of stream), seen without reading a byte.
        pollfd p{fd, POLLRDHUP, 0};
        if (fd >= 0 && (poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0)) continue;
        if (fd >= 0) close(fd);
        fd = open_one();
        ++reopened;
      }
      std::this_thread::sleep_for(10ms);
    }
    for (const int fd : peers) close(fd);
  });
  EXPECT_EQ(ok, 25) << "scrapes that succeeded beside " << kPeers << " peers that never read";
  EXPECT_GT(reopened, 0);
  std::printf("scrapes beside %d peers that never read a 4 MiB answer: %d of 25 succeeded; peers closed %d times\n",
              kPeers, ok, reopened.load());
}

// Endpoints started, scraped and stopped from another thread, round after round: stop() and the
// listener's end (which joins the endpoint's thread) while requests are on the way.
TEST(MetricsEndpointStress, StartedAndStoppedWhileScraped) {
  constexpr int kRounds = 20;
  std::atomic<int> answered{0};
  for (int round = 0; round < kRounds; ++round) {
    auto listener = listen_metrics({"127.0.0.1", 0});
    ASSERT_TRUE(listener) << listener.error();
    const std::uint16_t port = listener_port(*listener.value());
    std::optional<MetricsServer> server =
        serve_metrics(std::move(listener).value(), [] { return std::string("skerrow_up 1\n"); });
    std::atomic<bool> done{false};
    std::vector<std::thread> scrapers;
    for (int i = 0; i < 2; ++i) {
      scrapers.emplace_back([&] {
        while (!done) {
          const auto answer = http_get(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
          if (answer && answer->ends_with("skerrow_up 1\n")) ++answered;
        }
      });
    }
    std::this_thread::sleep_for(20ms);
    server->stop();
    server.reset();  // joins the endpoint's thread while the scrapers go on
    done = true;
    for (auto& t : scrapers) t.join();
  }
  EXPECT_GT(answered, 0);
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
  auto listener = listen_metrics({"127.0.0.1", 0});
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = listener_port(*listener.value());
  auto source = std::make_shared<ClientMetricsSource>();
  std::optional<MetricsServer> server =
      serve_client_metrics(std::move(listener).value(), {"client", "stress", "127.0.0.1", 9000}, source);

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

  server->stop();  // from this thread, while the endpoint's thread runs
  server.reset();
}

}  // namespace
}  // namespace skerrow
