// Loopback benchmark of the client's measurement: how close its round-trip figures come to the
// floor, how faithfully it keeps a rate, and what 32 sessions cost.
//
// It starts one skerrow server on 127.0.0.1 (32 ports) and then, one after the other:
//   1. accuracy: a minimal blocking sendto/recvfrom ping-pong in this process, paced at 1000/s for
//      10 s and timed with the monotonic clock (the floor), then a skerrow client with one session
//      at --rate 1000 for 10 s; p50 and p99 of both, and their ratios;
//   2. rate fidelity: one session at --rate 10000 for 10 s, sent / 100,000;
//   3. scale: 32 sessions at 1000/s each for 10 s: loss, the client's CPU time per packet and its
//      peak resident memory.
// Every run is bounded, traffic stays on loopback, and the program stops the server it started.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "final_report.hpp"

#include "net/packet.hpp"

extern char** environ;

namespace {

constexpr std::uint64_t kKey = 7;

struct Child {
  pid_t pid = -1;
  std::string out_path;
};

Child spawn(const std::vector<std::string>& argv, const std::string& out_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c{-1, out_path};
  if (posix_spawn(&c.pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

// Waits for the child; its CPU time (user + system) and peak resident memory.
struct Usage {
  double cpu_seconds = 0;
  long max_rss_kib = 0;
};
Usage wait_child(const Child& c) {
  int status = 0;
  rusage ru{};
  wait4(c.pid, &status, 0, &ru);
  return {ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6,
          ru.ru_maxrss};
}

struct ClientRun {
  nlohmann::json report;
  Usage usage;
};
ClientRun run_client(std::uint16_t port, int sessions, int rate, int seconds) {
  const std::string out = fmt::format("/tmp/client_load.{}.json", ::getpid());
  Child c = spawn({SKERROW_BINARY, "--key", std::to_string(kKey), "--base-port", std::to_string(port),
                   "--num-sessions", std::to_string(sessions), "--rate", std::to_string(rate), "--duration",
                   std::to_string(seconds), "-o", "json", "127.0.0.1"},
                  out);
  const Usage u = wait_child(c);
  ClientRun r{final_report(out), u};
  ::unlink(out.c_str());
  return r;
}

// The floor: one blocking socket, one Glimmet every 1/rate s on an absolute schedule, each timed
// from just before sendto to just after recvfrom with CLOCK_MONOTONIC. Exact percentiles from the
// sorted samples.
struct Floor {
  std::uint64_t p50 = 0, p99 = 0, answered = 0;
};
Floor ping_floor(std::uint16_t port, int rate, int seconds) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto now_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000 + std::uint64_t(ts.tv_nsec);
  };
  std::vector<std::uint64_t> samples;
  const std::uint64_t period = 1'000'000'000 / rate;
  const std::uint64_t start = now_ns() + 10'000'000;
  std::array<std::uint8_t, skerrow::kGlimmetSize> packet{}, reply{};
  for (std::uint64_t i = 0; i < std::uint64_t(rate) * seconds; ++i) {
    const std::uint64_t due = start + i * period;
    timespec ts{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    skerrow::encode(skerrow::Glimmet{i + 1, kKey, 99, 0, 0}, packet);
    const std::uint64_t t0 = now_ns();
    ::send(fd, packet.data(), packet.size(), 0);
    const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    const std::uint64_t t1 = now_ns();
    if (n == static_cast<ssize_t>(reply.size())) samples.push_back(t1 - t0);
  }
  ::close(fd);
  std::sort(samples.begin(), samples.end());
  Floor f;
  f.answered = samples.size();
  if (!samples.empty()) {
    f.p50 = samples[(samples.size() * 50 + 99) / 100 - 1];
    f.p99 = samples[(samples.size() * 99 + 99) / 100 - 1];
  }
  return f;
}

}  // namespace

int main() {
  const std::uint16_t base = static_cast<std::uint16_t>(30000 + ::getpid() % 20000);
  const std::string server_out = fmt::format("/tmp/client_load.{}.server", ::getpid());
  Child server = spawn({SKERROW_BINARY, "--server", "--key", std::to_string(kKey), "--base-port", std::to_string(base),
                        "--num-sessions", "32", "--duration", "300", "127.0.0.1"},
                       server_out);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::printf("skerrow client on loopback, server ports %u-%u\n\n", base, base + 31);

  const Floor floor = ping_floor(base, 1000, 10);
  const ClientRun one = run_client(base, 1, 1000, 10);
  const std::uint64_t p50 = one.report.value("rtt_p50_ns", 0ull), p99 = one.report.value("rtt_p99_ns", 0ull);
  std::printf("accuracy, 1000 packets/s for 10 s\n");
  std::printf("  floor (blocking ping-pong): p50 %8.1f us  p99 %8.1f us  (%lu answered)\n", floor.p50 / 1e3,
              floor.p99 / 1e3, static_cast<unsigned long>(floor.answered));
  std::printf("  skerrow client:             p50 %8.1f us  p99 %8.1f us  (%lu received)\n", p50 / 1e3, p99 / 1e3,
              static_cast<unsigned long>(one.report.value("received", 0ull)));
  std::printf("  ratio skerrow / floor:      p50 %.2fx (target <= 1.2x)  p99 %.2fx (target <= 1.5x)\n\n",
              floor.p50 ? double(p50) / floor.p50 : 0.0, floor.p99 ? double(p99) / floor.p99 : 0.0);

  const ClientRun fast = run_client(base, 1, 10000, 10);
  const double sent = fast.report.value("sent", 0ull);
  std::printf("rate fidelity, one session at --rate 10000 for 10 s\n");
  std::printf("  sent %.0f of 100000: %.2f %% (target >= 99.5 %%)\n\n", sent, sent / 1000.0);

  const ClientRun many = run_client(base, 32, 1000, 10);
  const double many_sent = many.report.value("sent", 0ull);
  const double many_received = many.report.value("received", 0ull);
  const double many_lost = many.report.value("lost", 0ull);
  std::printf("scale, 32 sessions at 1000 packets/s each for 10 s\n");
  std::printf("  sent %.0f, received %.0f, lost %.0f: unanswered %.3f %% (target < 0.1 %%)\n", many_sent, many_received,
              many_lost, many_sent > 0 ? 100.0 * (many_sent - many_received) / many_sent : 0.0);
  std::printf("  client CPU %.2f s: %.2f us per packet sent (send + echo)\n", many.usage.cpu_seconds,
              many_sent > 0 ? many.usage.cpu_seconds * 1e6 / many_sent : 0.0);
  std::printf("  client peak resident memory %.1f MiB (target < 16 MiB)\n", many.usage.max_rss_kib / 1024.0);

  ::kill(server.pid, SIGINT);
  ::kill(server.pid, SIGINT);
  wait_child(server);
  ::unlink(server_out.c_str());
  return 0;
}
