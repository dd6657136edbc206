// Does scraping disturb the measurement? A client with 32 sessions against a local server, run
// alternately without and with a scraper that fetches /metrics every 100 ms, every run with
// --metrics-listen so that scraping is the only difference. Prints the client's whole-run
// round-trip figures of every run, their medians per mode, and what each scrape took end to end
// (connect to close, over loopback) and weighed. With --page the scraper is the live page instead:
// GET /api/snapshots?after=N once per second, N the newest snapshot it has. With --pollers N the
// scraper is N pollers that ask GET /api/snapshots?after=0 back to back (each waits for its answer),
// and the figure to read is the client's real send rate (its final `sent` over the run's seconds).
// With --hostile N it is one client run beside N connections that ask GET /api/snapshots?after=0
// and never read (each opened again when the program closes it), and a scraper that fetches
// /metrics every 200 ms: it prints how many of those scrapes succeeded.
//
//   metrics_load [--rounds N] [--seconds S] [--rate R] [--sessions N] [--page | --pollers N | --hostile N]
//                [--binary PATH]
//   defaults: 3 rounds of 10 s, 32 sessions at 100/s, the skerrow built beside it
//
// Traffic stays on loopback; every run is bounded; the server it starts is stopped by its PID.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
int g_sessions = 32;
std::string g_binary = SKERROW_BINARY;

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
    for (int i = 0; ok && i < g_sessions; ++i) ok = bindable(SOCK_DGRAM, static_cast<std::uint16_t>(base + i));
    if (ok) return {base, static_cast<std::uint16_t>(base - 1)};
  }
}

// What the scraper asks for: Prometheus's /metrics, or the live page's poll.
bool g_page = false;
std::uint64_t g_after = 0;
int g_pollers = 0;  // back-to-back pollers of ?after=0 in place of the scraper

// One GET of `target`; the bytes of the whole answer, 0 when it failed. `answer` keeps them.
std::size_t fetch(std::uint16_t port, const std::string& target, std::string* answer) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t total = 0;
  bool ended = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[65536];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) {
      total += static_cast<std::size_t>(n);
      if (answer) answer->append(chunk, static_cast<std::size_t>(n));
    }
    ended = n == 0;
  }
  close(fd);
  return ended ? total : 0;
}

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
  std::uint64_t polls = 0;
};

Run run_client(std::uint16_t base, std::uint16_t metrics_port, int rate, int seconds, bool scraped) {
  const std::string out = fmt::format("/tmp/metrics_load.{}.json", getpid());
  const pid_t client = spawn({g_binary, "--key", std::to_string(kKey), "--base-port", std::to_string(base),
                              "--num-sessions", std::to_string(g_sessions), "--rate", std::to_string(rate),
                              "--duration", std::to_string(seconds), "-o", "json", "--metrics-listen",
                              fmt::format("127.0.0.1:{}", metrics_port), "127.0.0.1"},
                             out);
  Run run;
  std::atomic<bool> done{false};
  g_after = 0;
  std::vector<std::thread> pollers;
  std::atomic<std::uint64_t> polls{0}, poll_bytes{0};
  for (int i = 0; scraped && i < g_pollers; ++i) {
    pollers.emplace_back([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      while (!done) {
        const std::size_t bytes = fetch(metrics_port, "/api/snapshots?after=0", nullptr);
        if (bytes == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        ++polls;
        poll_bytes += bytes;
      }
    });
  }
  std::thread scraper([&] {
    if (!scraped || g_pollers) return;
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
  for (auto& p : pollers) p.join();
  if (polls) {
    run.polls = polls;
    run.scrape_bytes = poll_bytes / polls;
  }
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

// One client run beside `hostile` connections that ask for the snapshots and never read; a
// scraper fetches /metrics every 200 ms. Prints how many scrapes came back whole.
void hostile_run(std::uint16_t base, std::uint16_t metrics_port, int rate, int seconds, int hostile) {
  const pid_t client = spawn({g_binary, "--key", std::to_string(kKey), "--base-port", std::to_string(base),
                              "--num-sessions", std::to_string(g_sessions), "--rate", std::to_string(rate),
                              "--duration", std::to_string(seconds), "-o", "json", "--metrics-listen",
                              fmt::format("127.0.0.1:{}", metrics_port), "127.0.0.1"},
                             "/dev/null");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a snapshot or two in the store
  std::atomic<bool> done{false};
  std::atomic<int> reopened{0};
  std::thread peers([&] {
    const std::string request = "GET /api/snapshots?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto open_one = [&] {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      const int small = 4096;  // a reader that takes nothing: its window closes at once
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(metrics_port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
      }
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      return fd;
    };
    std::vector<int> fds;
    for (int i = 0; i < hostile; ++i) fds.push_back(open_one());
    while (!done) {
      for (int& fd : fds) {
        pollfd p{fd, POLLRDHUP, 0};
        if (fd >= 0 && (poll(&p, 1, 0) == 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0)) continue;
        if (fd >= 0) close(fd);
        fd = open_one();
        ++reopened;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const int fd : fds) close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int tried = 0, ok = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds - 4);
  for (auto next = Clock::now(); next < end; next += std::chrono::milliseconds(200)) {
    std::this_thread::sleep_until(next);
    std::string answer;
    ++tried;
    if (fetch(metrics_port, "/metrics", &answer) > 0 && answer.starts_with("HTTP/1.1 200 OK\r\n") &&
        answer.find("skerrow_up") != std::string::npos) {
      ++ok;
    }
  }
  done = true;
  peers.join();
  int status = 0;
  waitpid(client, &status, 0);
  fmt::print("scrapes of /metrics every 200 ms beside {} connections that ask for /api/snapshots and never read: "
             "{} of {} succeeded; the program closed those connections {} times\n",
             hostile, ok, tried, reopened.load());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, seconds = 10, rate = 100, hostile = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--page") == 0) {
      g_page = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--sessions") == 0) g_sessions = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--pollers") == 0) g_pollers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--hostile") == 0) hostile = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--binary") == 0) g_binary = argv[i + 1];
    ++i;
  }
  const auto [base, metrics_port] = free_ports();
  const pid_t server = spawn({g_binary, "--server", "--key", std::to_string(kKey), "--base-port",
                              std::to_string(base), "-n", std::to_string(g_sessions), "--duration", "900", "-o",
                              "json", "127.0.0.1"},
                             "/dev/null");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (hostile > 0) {
    hostile_run(base, metrics_port, rate, seconds, hostile);
    rounds = 0;
  } else {
    const std::string scraper = g_pollers ? fmt::format("{} pollers of GET /api/snapshots?after=0, back to back", g_pollers)
                                : g_page  ? std::string("GET /api/snapshots?after=N every second")
                                          : std::string("GET /metrics every 100 ms");
    fmt::print("client: {} sessions x {}/s for {} s per run, {} rounds; scraper: {}\n\n", g_sessions, rate, seconds,
               rounds, scraper);
    fmt::print("{:<8} {:>9} {:>9} {:>9} {:>9} {:>9} {:>8} {:>9} {:>7}\n", "mode", "p50 us", "p90 us", "p95 us",
               "p99 us", "avg us", "lost", "sent/s", "scrapes");
  }

  const char* keys[] = {"rtt_p50_ns", "rtt_p90_ns", "rtt_p95_ns", "rtt_p99_ns", "rtt_avg_ns"};
  std::vector<double> figures[2][6];
  std::vector<double> all_scrapes;
  std::size_t scrape_bytes = 0;
  std::uint64_t all_polls = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool scraped = (round + k) % 2 == 1;  // alternate which mode goes first
      const Run run = run_client(base, metrics_port, rate, seconds, scraped);
      if (run.report.empty()) {
        std::fprintf(stderr, "a client run printed no final report\n");
        continue;
      }
      // The real send rate: what was sent over the run's length (the sends stop at --duration).
      const double send_rate = run.report["sent"].get<double>() / seconds;
      for (int f = 0; f < 5; ++f) figures[scraped][f].push_back(run.report[keys[f]].get<double>() / 1000);
      figures[scraped][5].push_back(send_rate);
      all_scrapes.insert(all_scrapes.end(), run.scrape_ms.begin(), run.scrape_ms.end());
      all_polls += run.polls;
      if (run.scrape_bytes) scrape_bytes = run.scrape_bytes;
      fmt::print("{:<8} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>8} {:>9.0f} {:>7}\n",
                 scraped ? "scraped" : "quiet", run.report["rtt_p50_ns"].get<double>() / 1000,
                 run.report["rtt_p90_ns"].get<double>() / 1000, run.report["rtt_p95_ns"].get<double>() / 1000,
                 run.report["rtt_p99_ns"].get<double>() / 1000, run.report["rtt_avg_ns"].get<double>() / 1000,
                 run.report["lost"].get<std::uint64_t>(), send_rate, run.polls ? run.polls : run.scrape_ms.size());
    }
  }
  if (rounds > 0) {
    fmt::print("\nmedians over the rounds\n");
    for (int scraped = 0; scraped < 2; ++scraped) {
      fmt::print("{:<8} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>8} {:>9.0f}\n", scraped ? "scraped" : "quiet",
                 median(figures[scraped][0]), median(figures[scraped][1]), median(figures[scraped][2]),
                 median(figures[scraped][3]), median(figures[scraped][4]), "", median(figures[scraped][5]));
    }
    if (g_pollers) {
      fmt::print("\npolls: {} in all, {} bytes each on average\n", all_polls, scrape_bytes);
    } else {
      fmt::print("\nscrapes: {} in all, {} bytes each; end to end p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n",
                 all_scrapes.size(), scrape_bytes, quantile(all_scrapes, 0.5), quantile(all_scrapes, 0.99),
                 quantile(all_scrapes, 1.0));
    }
  }

  kill(server, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(server, SIGINT);  // ends the 5-second drain
  int status = 0;
  waitpid(server, &status, 0);
  return 0;
}
