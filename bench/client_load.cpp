// Loopback benchmark of the client's measurement: how close its round-trip figures come to the
// floor, how faithfully it keeps a rate, and what 32 sessions cost.
//
// It starts one skerrow server on 127.0.0.1 (32 ports) and then, one after the other:
//   1. accuracy: two floors, each a minimal blocking send/recv ping-pong in this process paced at
//      1000/s for 10 s and timed with the monotonic clock: the user-space floor reads the clock when
//      recv returns, the kernel-stamped floor takes the arrival from the kernel's receive timestamp
//      (SO_TIMESTAMPNS, converted by age as the client converts it), which is the network's own
//      round trip as the kernel sees it; then a skerrow client with one session at --rate 1000 for
//      10 s; p50, p90, p99 and max of all three, and skerrow's ratios to both floors;
//   2. rate fidelity: one session at --rate 10000 for 10 s, sent / 100,000;
//   3. scale: 32 sessions at 1000/s each for 10 s: loss, the client's CPU time per packet and its
//      peak resident memory.
// Every run is bounded, traffic stays on loopback, and the program stops the server it started.
//
// `client_load --accuracy N [--seconds S] [--placement free|same|cross]` runs only step 1, with N sessions (N floor threads, one
// per server port, and a client with --num-sessions N), and prints its figures as one JSON line:
// bench/rtt_table.py repeats it and prints the side-by-side table.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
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
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "final_report.hpp"

#include "client/arrival.hpp"
#include "client/clock.hpp"
#include "client/counters.hpp"
#include "net/packet.hpp"
#include "stats/client_stats.hpp"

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

// The client under test: the built one, or SKERROW_CLIENT_BINARY (an older build, to compare
// against the same server and floors).
std::string client_binary() {
  const char* other = std::getenv("SKERROW_CLIENT_BINARY");
  return other != nullptr && *other != '\0' ? other : SKERROW_BINARY;
}

struct ClientRun {
  nlohmann::json report;
  Usage usage;
};
ClientRun run_client(std::uint16_t port, int sessions, int rate, int seconds) {
  const std::string out = fmt::format("/tmp/client_load.{}.json", ::getpid());
  Child c = spawn({client_binary(), "--key", std::to_string(kKey), "--base-port", std::to_string(port),
                   "--num-sessions", std::to_string(sessions), "--rate", std::to_string(rate), "--duration",
                   std::to_string(seconds), "-o", "json", "127.0.0.1"},
                  out);
  const Usage u = wait_child(c);
  ClientRun r{final_report(out), u};
  ::unlink(out.c_str());
  return r;
}

// The floors: one blocking socket per session, one Glimmet every 1/rate s on an absolute schedule
// (sessions staggered over the period as the client staggers them), each timed from just before
// send to the echo's arrival with CLOCK_MONOTONIC. The user-space floor reads the clock when recv
// returns; the kernel-stamped floor receives with recvmsg and SO_TIMESTAMPNS and takes the arrival
// from the kernel's stamp by age, with the client's own conversion. Percentiles are read from the
// client's histogram with its interpolation, so that all three figures are read alike; the max is
// exact.
enum class FloorKind { user, kernel };

struct Figures {
  std::uint64_t p50 = 0, p90 = 0, p99 = 0, max = 0, count = 0, fallbacks = 0;
};

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000'000 + std::uint64_t(ts.tv_nsec);
}
std::int64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct FloorSession {
  std::vector<std::uint64_t> samples;
  std::uint64_t fallbacks = 0;
};

void floor_session(FloorKind kind, std::uint16_t port, int rate, int seconds, std::uint64_t start,
                   FloorSession& out) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int on = 1;
  if (kind == FloorKind::kernel) ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  const skerrow::ArrivalConverter converter(
      skerrow::MeasurementClock(skerrow::MeasurementClock::Source::monotonic, 1'000'000'000));
  out.samples.reserve(std::size_t(rate) * seconds);
  const std::uint64_t period = 1'000'000'000 / rate;
  std::array<std::uint8_t, skerrow::kGlimmetSize> packet{}, reply{};
  alignas(cmsghdr) std::array<char, 64> control{};
  for (std::uint64_t i = 0; i < std::uint64_t(rate) * seconds; ++i) {
    const std::uint64_t due = start + i * period;
    timespec ts{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    skerrow::encode(skerrow::Glimmet{i + 1, kKey, 99, 0, 0}, packet);
    const std::uint64_t t0 = monotonic_ns();
    ::send(fd, packet.data(), packet.size(), 0);
    std::uint64_t t1 = 0;
    ssize_t n = 0;
    if (kind == FloorKind::user) {
      n = ::recv(fd, reply.data(), reply.size(), 0);
      t1 = monotonic_ns();
    } else {
      iovec iov{reply.data(), reply.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      n = ::recvmsg(fd, &msg, 0);
      const std::uint64_t now = monotonic_ns();
      const std::int64_t rt_now = realtime_ns();
      std::optional<std::int64_t> stamp;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec k{};
          std::memcpy(&k, CMSG_DATA(c), sizeof k);
          stamp = std::int64_t(k.tv_sec) * 1'000'000'000 + k.tv_nsec;
        }
      }
      const skerrow::ArrivalReading arrival = converter.arrival(now, rt_now, stamp);
      if (n >= 0 && arrival.use != skerrow::StampUse::kernel) ++out.fallbacks;
      t1 = arrival.reading;
    }
    if (n == static_cast<ssize_t>(reply.size()) && t1 > t0) out.samples.push_back(t1 - t0);
  }
  ::close(fd);
}

Figures ping_floor(FloorKind kind, std::uint16_t base_port, int sessions, int rate, int seconds) {
  std::vector<FloorSession> results(sessions);
  std::vector<std::thread> threads;
  const std::uint64_t start = monotonic_ns() + 20'000'000;
  const std::uint64_t spacing = 1'000'000'000 / rate / sessions;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back(floor_session, kind, static_cast<std::uint16_t>(base_port + i), rate, seconds,
                         start + i * spacing, std::ref(results[i]));
  }
  for (auto& t : threads) t.join();
  skerrow::Histogram h{};
  Figures f;
  for (const FloorSession& r : results) {
    for (const std::uint64_t v : r.samples) {
      ++h[skerrow::histogram_bucket(v)];
      f.max = std::max(f.max, v);
      ++f.count;
    }
    f.fallbacks += r.fallbacks;
  }
  f.p50 = skerrow::percentile(h, 50);
  f.p90 = skerrow::percentile(h, 90);
  f.p99 = skerrow::percentile(h, 99);
  return f;
}

Figures client_figures(const nlohmann::json& report) {
  Figures f;
  f.p50 = report.value("rtt_p50_ns", 0ull);
  f.p90 = report.value("rtt_p90_ns", 0ull);
  f.p99 = report.value("rtt_p99_ns", 0ull);
  f.max = report.value("rtt_max_ns", 0ull);
  f.count = report.value("received", 0ull);
  return f;
}

void print_figures(const char* name, const Figures& f, const char* counted) {
  std::printf("  %-28s p50 %8.1f us  p90 %8.1f us  p99 %8.1f us  max %9.1f us  (%lu %s)\n", name, f.p50 / 1e3,
              f.p90 / 1e3, f.p99 / 1e3, f.max / 1e3, static_cast<unsigned long>(f.count), counted);
}

nlohmann::json figures_json(const Figures& f) {
  return {{"p50_ns", f.p50}, {"p90_ns", f.p90}, {"p99_ns", f.p99}, {"max_ns", f.max}, {"count", f.count}};
}

// Step 1 with `sessions` floor threads and client sessions: the two floors, then the client.
struct Accuracy {
  Figures user, kernel, client;
  double client_cpu_us_per_packet = 0;  // user + system time over the packets sent
};
Accuracy accuracy(std::uint16_t base, int sessions, int seconds) {
  Accuracy a;
  a.user = ping_floor(FloorKind::user, base, sessions, 1000, seconds);
  a.kernel = ping_floor(FloorKind::kernel, base, sessions, 1000, seconds);
  const ClientRun run = run_client(base, sessions, 1000, seconds);
  a.client = client_figures(run.report);
  const double sent = run.report.value("sent", 0ull);
  a.client_cpu_us_per_packet = sent > 0 ? run.usage.cpu_seconds * 1e6 / sent : 0.0;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  int accuracy_sessions = 0;
  int seconds = 10;
  std::string placement = "free";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--accuracy") accuracy_sessions = std::clamp(std::atoi(argv[i + 1]), 1, 32);
    else if (arg == "--seconds") seconds = std::clamp(std::atoi(argv[i + 1]), 1, 300);
    else if (arg == "--placement" && (std::string_view(argv[i + 1]) == "free" || std::string_view(argv[i + 1]) == "same" ||
                                      std::string_view(argv[i + 1]) == "cross")) {
      placement = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: client_load [--accuracy SESSIONS] [--seconds S] [--placement free|same|cross]\n");
      return 2;
    }
  }
  // Where the scheduler puts the two ends decides the round trip more than anything else on a small
  // machine (one core: the server runs when the client sleeps; two: a wake-up across cores), and
  // it keeps a placement for seconds. Pinned, every kind is measured in the same one: the server on
  // CPU 1 ("cross") or 0 ("same"), the floors' threads and the client on CPU 0, set on this thread
  // before each start so that the children and threads inherit it.
  const auto pin = [&](int cpu) {
    if (placement == "free") return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
      std::fprintf(stderr, "cannot pin to CPU %d: %s\n", cpu, std::strerror(errno));
      std::exit(1);
    }
  };
  pin(placement == "cross" ? 1 : 0);
  // Other programs on the machine may hold some of the ports: a server that could not bind has
  // ended by the time it should be ready, and the next range is tried.
  const std::string server_out = fmt::format("/tmp/client_load.{}.server", ::getpid());
  std::uint16_t base = 0;
  Child server;
  for (int attempt = 0; attempt < 8; ++attempt) {
    base = static_cast<std::uint16_t>(30000 + (::getpid() * 7 + attempt * 977) % 20000);
    server = spawn({SKERROW_BINARY, "--server", "--key", std::to_string(kKey), "--base-port", std::to_string(base),
                    "--num-sessions", "32", "--duration", "900", "127.0.0.1"},
                   server_out);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    if (::waitpid(server.pid, &status, WNOHANG) == 0) break;
    server.pid = -1;
  }
  if (server.pid < 0) {
    std::fprintf(stderr, "no server could bind 32 ports\n");
    return 1;
  }
  const auto stop_server = [&] {
    ::kill(server.pid, SIGINT);
    ::kill(server.pid, SIGINT);
    wait_child(server);
    ::unlink(server_out.c_str());
  };

  pin(0);
  if (accuracy_sessions > 0) {
    const Accuracy a = accuracy(base, accuracy_sessions, seconds);
    const nlohmann::json line = {{"sessions", accuracy_sessions},
                                 {"placement", placement},
                                 {"seconds", seconds},
                                 {"user_floor", figures_json(a.user)},
                                 {"kernel_floor", figures_json(a.kernel)},
                                 {"kernel_floor_fallbacks", a.kernel.fallbacks},
                                 {"skerrow", figures_json(a.client)},
                                 {"skerrow_cpu_us_per_packet", a.client_cpu_us_per_packet}};
    std::printf("%s\n", line.dump().c_str());
    stop_server();
    return 0;
  }

  std::printf("skerrow client on loopback, server ports %u-%u\n\n", base, base + 31);

  const Accuracy one = accuracy(base, 1, seconds);
  const auto ratio = [](std::uint64_t a, std::uint64_t b) { return b ? double(a) / double(b) : 0.0; };
  std::printf("accuracy, 1000 packets/s for %d s\n", seconds);
  print_figures("user-space floor:", one.user, "answered");
  print_figures("kernel-stamped floor:", one.kernel, "answered");
  print_figures("skerrow client:", one.client, "received");
  std::printf("  skerrow / user-space floor:    p50 %.2fx  p99 %.2fx (target <= 1.0x)\n", ratio(one.client.p50, one.user.p50),
              ratio(one.client.p99, one.user.p99));
  std::printf("  skerrow / kernel-stamped floor: p50 %.2fx  p99 %.2fx (target <= 1.15x)\n",
              ratio(one.client.p50, one.kernel.p50), ratio(one.client.p99, one.kernel.p99));
  if (one.kernel.fallbacks > 0) {
    std::printf("  (the kernel-stamped floor timed %lu echoes without a stamp)\n",
                static_cast<unsigned long>(one.kernel.fallbacks));
  }
  std::printf("\n");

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

  stop_server();
  return 0;
}
