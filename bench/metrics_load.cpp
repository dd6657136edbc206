// Does scraping disturb the measurement? A client with 32 sessions against a local server, run
// alternately without and with a scraper that fetches /metrics every 100 ms, every run with
// --metrics-listen so that scraping is the only difference. Prints the client's whole-run
// round-trip figures of every run, their medians per mode, and what each scrape took end to end
// (connect to close, over loopback) and weighed. With --page the scraper is the live page instead:
// GET /api/snapshots?after=N once per second, N the newest snapshot it has.
//
//   metrics_load [--rounds N] [--seconds S] [--rate R] [--page]   defaults: 3 rounds of 10 s at 100/s
//
// Traffic stays on loopback; every run is bounded; the server it starts is stopped by its PID.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "final_report.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kKey = 7;
constexpr int kSessions = 32;

pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool bindable(int type, std::uint16_t port) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A random base port with 32 free UDP ports above it, and a free TCP port for the endpoint.
std::pair<std::uint16_t, std::uint16_t> free_ports() {
  std::mt19937 random(static_cast<unsigned>(getpid()));
  for (;;) {
    const auto base = static_cast<std::uint16_t>(20000 + random() % 40000);
    bool ok = bindable(SOCK_STREAM, static_cast<std::uint16_t>(base - 1));
    for (int i = 0; ok && i < kSessions; ++i) ok = bindable(SOCK_DGRAM, static_cast<std::uint16_t>(base + i));
    if (ok) return {base, static_cast<std::uint16_t>(base - 1)};
  }
}

// What the scraper asks for: Prometheus's /metrics, or the live page's poll.
bool g_page = false;
std::uint64_t g_after = 0;

// One GET /metrics (or one poll of the page); the bytes of the answer, 0 when it failed.
std::size_t scrape(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t total = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    g_page ? fmt::format("/api/snapshots?after={}", g_after) : std::string("/metrics"));
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[65536];
    std::string answer;
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) {
      total += static_cast<std::size_t>(n);
      if (g_page) answer.append(chunk, static_cast<std::size_t>(n));
    }
    if (const std::size_t at = answer.find("\"last\":"); at != std::string::npos) {
      g_after = std::strtoull(answer.c_str() + at + 7, nullptr, 10);
    }
  }
  close(fd);
  return total;
}

struct Run {
  nlohmann::json report;
  std::vector<double> scrape_ms;
  std::size_t scrape_bytes = 0;
};

Run run_client(std::uint16_t base, std::uint16_t metrics_port, int rate, int seconds, bool scraped) {
  const std::string out = fmt::format("/tmp/metrics_load.{}.json", getpid());
  const pid_t client = spawn({SKERROW_BINARY, "--key", std::to_string(kKey), "--base-port", std::to_string(base),
                              "--num-sessions", std::to_string(kSessions), "--rate", std::to_string(rate),
                              "--duration", std::to_string(seconds), "-o", "json", "--metrics-listen",
                              fmt::format("127.0.0.1:{}", metrics_port), "127.0.0.1"},
                             out);
  Run run;
  std::atomic<bool> done{false};
  g_after = 0;
  std::thread scraper([&] {
    if (!scraped) return;
    auto next = Clock::now() + std::chrono::milliseconds(500);
    while (!done) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(g_page ? 1000 : 100);
      const auto t0 = Clock::now();
      const std::size_t bytes = scrape(metrics_port);
      if (bytes > 0 && !done) {
        run.scrape_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        run.scrape_bytes = bytes;
      }
    }
  });
  int status = 0;
  waitpid(client, &status, 0);
  done = true;
  scraper.join();
  run.report = final_report(out);
  unlink(out.c_str());
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, seconds = 10, rate = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--page") == 0) {
      g_page = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atoi(argv[i + 1]);
    ++i;
  }
  const auto [base, metrics_port] = free_ports();
  const pid_t server = spawn({SKERROW_BINARY, "--server", "--key", std::to_string(kKey), "--base-port",
                              std::to_string(base), "-n", std::to_string(kSessions), "--duration", "900", "-o",
                              "json", "127.0.0.1"},
                             "/dev/null");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fmt::print("client: {} sessions x {}/s for {} s per run, {} rounds; scraper: {}\n\n", kSessions, rate, seconds,
             rounds, g_page ? "GET /api/snapshots?after=N every second" : "GET /metrics every 100 ms");
  fmt::print("{:<8} {:>9} {:>9} {:>9} {:>9} {:>9} {:>8} {:>6}\n", "mode", "p50 us", "p90 us", "p95 us", "p99 us",
             "avg us", "lost", "scrapes");

  const char* keys[] = {"rtt_p50_ns", "rtt_p90_ns", "rtt_p95_ns", "rtt_p99_ns", "rtt_avg_ns"};
  std::vector<double> figures[2][5];
  std::vector<double> all_scrapes;
  std::size_t scrape_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool scraped = (round + k) % 2 == 1;  // alternate which mode goes first
      const Run run = run_client(base, metrics_port, rate, seconds, scraped);
      if (run.report.empty()) {
        std::fprintf(stderr, "a client run printed no final report\n");
        continue;
      }
      for (int f = 0; f < 5; ++f) figures[scraped][f].push_back(run.report[keys[f]].get<double>() / 1000);
      all_scrapes.insert(all_scrapes.end(), run.scrape_ms.begin(), run.scrape_ms.end());
      if (run.scrape_bytes) scrape_bytes = run.scrape_bytes;
      fmt::print("{:<8} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>8} {:>6}\n", scraped ? "scraped" : "quiet",
                 run.report["rtt_p50_ns"].get<double>() / 1000, run.report["rtt_p90_ns"].get<double>() / 1000,
                 run.report["rtt_p95_ns"].get<double>() / 1000, run.report["rtt_p99_ns"].get<double>() / 1000,
                 run.report["rtt_avg_ns"].get<double>() / 1000, run.report["lost"].get<std::uint64_t>(),
                 run.scrape_ms.size());
    }
  }
  fmt::print("\nmedians over the rounds\n");
  for (int scraped = 0; scraped < 2; ++scraped) {
    fmt::print("{:<8} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f}\n", scraped ? "scraped" : "quiet",
               median(figures[scraped][0]), median(figures[scraped][1]), median(figures[scraped][2]),
               median(figures[scraped][3]), median(figures[scraped][4]));
  }
  fmt::print("\nscrapes: {} in all, {} bytes each; end to end p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n",
             all_scrapes.size(), scrape_bytes, quantile(all_scrapes, 0.5), quantile(all_scrapes, 0.99),
             quantile(all_scrapes, 1.0));

  kill(server, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(server, SIGINT);  // ends the 5-second drain
  int status = 0;
  waitpid(server, &status, 0);
  return 0;
}
