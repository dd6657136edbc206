// The echo's own delay: how long a server holds a datagram before its echo is back, the part of
// every client's round trip that the server adds.
//
// A blocking ping-pong, one datagram in flight, paced at --rate (default 1000/s), against two
// servers on 127.0.0.1 in turns: skerrow (the built binary, one port, its default worker count)
// and a blocking recvfrom/sendto loop in a child process (the floor). Each sample runs from the
// moment just before the send (CLOCK_REALTIME) to the kernel's receive timestamp of the echo
// (SO_TIMESTAMPNS), so the client's own wake-up is not in it. A third server shows what waiting for
// readiness costs by itself: a child with no framework that waits in epoll (edge-triggered,
// registered once) and answers with recvmmsg/sendmmsg, the least that any event-loop server does.
// A fourth, built where liburing is installed, asks whether letting the kernel complete the receive
// does better: a child that keeps eight receives queued in an io_uring and answers each datagram
// with a send through the same ring, waiting and submitting in one system call.
// Prints p50, p90, p99 and the highest sample of each, and the ratios to the loop. Loopback only;
// it stops what it started.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/packet.hpp"

#if SKERROW_HAVE_URING
#include <liburing.h>
#endif

extern char** environ;

namespace {

constexpr int kChildLifetimeSeconds = 300;

struct Options {
  double rate = 1000;
  double seconds = 5;  // per server and round
  int rounds = 3;
  std::string skerrow = SKERROW_BINARY;
};

std::uint64_t now_ns(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket bound to a free loopback port (the kernel picks it).
int bound_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The floor: a blocking loop that answers as skerrow does (key check, port range in bytes 24-31).
[[noreturn]] void run_loop(int fd, std::uint64_t key, std::uint16_t port) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::alarm(kChildLifetimeSeconds);
  std::array<std::uint8_t, skerrow::kGlimmetSize + 1> buf{};
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n != static_cast<ssize_t>(skerrow::kGlimmetSize)) continue;
    auto g = skerrow::decode(std::span<const std::uint8_t>(buf.data(), skerrow::kGlimmetSize));
    if (!g || g->key != key) continue;
    g->first_port = g->last_port = port;
    skerrow::encode(g.value(), std::span<std::uint8_t, 32>(buf.data(), 32));
    ::sendto(fd, buf.data(), skerrow::kGlimmetSize, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

// The readiness floor: one epoll wait (edge-triggered, registered once), then recvmmsg until the
// queue is empty and one sendmmsg per batch, with the loop's checks.
[[noreturn]] void run_readiness(int fd, std::uint64_t key, std::uint16_t port) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::alarm(kChildLifetimeSeconds);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  constexpr unsigned kBatch = 32;
  std::array<std::array<std::uint8_t, skerrow::kGlimmetSize>, kBatch> bufs{};
  std::array<sockaddr_storage, kBatch> peers{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> in{}, out{};
  for (;;) {
    epoll_event ready{};
    if (::epoll_wait(ep, &ready, 1, -1) <= 0) continue;
    for (;;) {
      for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        in[i] = {};
        in[i].msg_hdr.msg_iov = &iov[i];
        in[i].msg_hdr.msg_iovlen = 1;
        in[i].msg_hdr.msg_name = &peers[i];
        in[i].msg_hdr.msg_namelen = sizeof peers[i];
      }
      const int n = ::recvmmsg(fd, in.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      unsigned answers = 0;
      for (int i = 0; i < n; ++i) {
        if (in[i].msg_len != skerrow::kGlimmetSize) continue;
        auto g = skerrow::decode(std::span<const std::uint8_t>(bufs[i].data(), skerrow::kGlimmetSize));
        if (!g || g->key != key) continue;
        g->first_port = g->last_port = port;
        skerrow::encode(g.value(), std::span<std::uint8_t, 32>(bufs[i].data(), 32));
        out[answers] = in[i];
        ++answers;
      }
      if (answers > 0) ::sendmmsg(fd, out.data(), answers, 0);
      if (n < static_cast<int>(kBatch)) break;  // the queue is empty: wait for the next edge
    }
  }
}

struct Child {
  pid_t pid = -1;
  bool skerrow = false;
};

void stop(Child& c) {
  if (c.pid <= 0) return;
  if (c.skerrow) {
    ::kill(c.pid, SIGINT);  // starts the drain
    ::usleep(300'000);
    ::kill(c.pid, SIGINT);  // ends it
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(c.pid, nullptr, WNOHANG) == c.pid) return;
      ::usleep(50'000);
    }
  }
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
}

struct Samples {
  std::vector<double> us;
  std::uint64_t lost = 0;
  double at(double q) const {
    if (us.empty()) return 0;
    std::vector<double> s = us;
    const auto k = static_cast<std::size_t>(q * static_cast<double>(s.size() - 1));
    std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(k), s.end());
    return s[k];
  }
};

// One ping-pong run: send, wait for the echo (at most 100 ms), sleep until the next slot.
bool ping_pong(int fd, std::uint16_t port, std::uint64_t key, const Options& o, std::uint64_t& seq, Samples& out) {
  const sockaddr_in to = loopback(port);
  const auto period = static_cast<std::uint64_t>(1e9 / o.rate);
  const auto count = static_cast<std::uint64_t>(o.seconds * o.rate);
  std::uint64_t next = now_ns(CLOCK_MONOTONIC);
  for (std::uint64_t i = 0; i < count; ++i) {
    next += period;
    std::array<std::uint8_t, skerrow::kGlimmetSize> ping{};
    const std::uint64_t mine = ++seq;
    skerrow::encode(skerrow::Glimmet{mine, key, 0, 0, 0}, ping);
    const std::uint64_t sent = now_ns(CLOCK_REALTIME);
    if (::sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return false;
    for (;;) {
      std::array<std::uint8_t, 64> buf{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) std::array<char, 128> control{};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control.data();
      m.msg_controllen = control.size();
      const ssize_t n = ::recvmsg(fd, &m, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        ++out.lost;  // the receive time-out: no echo within 100 ms
        break;
      }
      auto g = skerrow::decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      if (!g || g->sequence != mine) continue;  // a late echo of an earlier ping
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          const std::uint64_t stamp = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec);
          out.us.push_back(static_cast<double>(static_cast<std::int64_t>(stamp - sent)) / 1e3);
        }
      }
      break;
    }
    const timespec wake{static_cast<time_t>(next / 1'000'000'000u), static_cast<long>(next % 1'000'000'000u)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
  }
  return true;
}

#if SKERROW_HAVE_URING
// The completion floor: eight receives queued in an io_uring; each datagram that passes the loop's
// checks goes back with a send queued on the same ring, and its buffer is queued for a receive again
// once the send has completed. One io_uring_enter both submits and waits.
[[noreturn]] void run_completion(int fd, std::uint64_t key, std::uint16_t port) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::alarm(kChildLifetimeSeconds);
  io_uring ring{};
  if (io_uring_queue_init(64, &ring, 0) < 0) ::_exit(3);
  constexpr unsigned kSlots = 8;
  constexpr std::uint64_t kSend = 1u << 8;
  std::array<std::array<std::uint8_t, skerrow::kGlimmetSize + 1>, kSlots> bufs{};
  std::array<sockaddr_storage, kSlots> peers{};
  std::array<iovec, kSlots> iov{};
  std::array<msghdr, kSlots> msg{};
  const auto receive = [&](unsigned i) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    msg[i] = {};
    msg[i].msg_iov = &iov[i];
    msg[i].msg_iovlen = 1;
    msg[i].msg_name = &peers[i];
    msg[i].msg_namelen = sizeof peers[i];
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_recvmsg(sqe, fd, &msg[i], 0);
    io_uring_sqe_set_data64(sqe, i);
  };
  for (unsigned i = 0; i < kSlots; ++i) receive(i);
  for (;;) {
    io_uring_submit_and_wait(&ring, 1);
    io_uring_cqe* cqe = nullptr;
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      const auto i = static_cast<unsigned>(cqe->user_data & 0xff);
      if ((cqe->user_data & kSend) != 0 || cqe->res != static_cast<int>(skerrow::kGlimmetSize)) {
        receive(i);
        continue;
      }
      auto g = skerrow::decode(std::span<const std::uint8_t>(bufs[i].data(), skerrow::kGlimmetSize));
      if (!g || g->key != key) {
        receive(i);
        continue;
      }
      g->first_port = g->last_port = port;
      skerrow::encode(g.value(), std::span<std::uint8_t, 32>(bufs[i].data(), 32));
      iov[i].iov_len = skerrow::kGlimmetSize;
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      io_uring_prep_sendmsg(sqe, fd, &msg[i], 0);
      io_uring_sqe_set_data64(sqe, kSend | i);
    }
    io_uring_cq_advance(&ring, seen);
  }
}
#endif

bool parse(std::string_view text, double& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--skerrow" && i + 1 < argc) {
      o.skerrow = argv[++i];
      continue;
    }
    double v = 0;
    const bool ok = i + 1 < argc && parse(argv[i + 1], v) && v > 0;
    if (arg == "--rate" && ok && v <= 100000) o.rate = v;
    else if (arg == "--seconds" && ok && v <= 120) o.seconds = v;
    else if (arg == "--rounds" && ok && v <= 20) o.rounds = static_cast<int>(v);
    else {
      std::fprintf(stderr, "usage: echo_delay_load [--rate R (1000)] [--seconds S per server and round (5)] "
                           "[--rounds N (3)] [--skerrow PATH]\n");
      return arg == "--help" ? 0 : 2;
    }
    ++i;
  }
  ::prctl(PR_SET_TIMERSLACK, 1000UL);
  std::random_device rd;
  const std::uint64_t key = (std::uint64_t{rd()} << 32) ^ rd();

  // The loop's socket is bound here and handed to the child; skerrow's port is found free, then
  // let go for skerrow to bind.
  std::uint16_t loop_port = 0;
  const int loop_fd = bound_socket(loop_port);
  std::uint16_t readiness_port = 0;
  const int readiness_fd = bound_socket(readiness_port);
  std::uint16_t completion_port = 0;
  const int completion_fd = bound_socket(completion_port);
  std::uint16_t skerrow_port = 0;
  const int probe = bound_socket(skerrow_port);
  if (loop_fd < 0 || readiness_fd < 0 || completion_fd < 0 || probe < 0) {
    std::fprintf(stderr, "echo_delay_load: cannot bind loopback sockets\n");
    return 1;
  }
  ::close(probe);

  Child loop{-1, false};
  loop.pid = ::fork();
  if (loop.pid == 0) run_loop(loop_fd, key, loop_port);
  ::close(loop_fd);
  Child readiness{-1, false};
  readiness.pid = ::fork();
  if (readiness.pid == 0) run_readiness(readiness_fd, key, readiness_port);
  ::close(readiness_fd);
  Child completion{-1, false};
#if SKERROW_HAVE_URING
  completion.pid = ::fork();
  if (completion.pid == 0) run_completion(completion_fd, key, completion_port);
#endif
  ::close(completion_fd);

  Child skerrow_child{-1, true};
  std::vector<std::string> args = {o.skerrow, "--server",  "--key",       std::to_string(key),
                                   "--base-port",  std::to_string(skerrow_port), "--num-sessions", "1",
                                   "--duration",   std::to_string(kChildLifetimeSeconds), "127.0.0.1"};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawn(&skerrow_child.pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "echo_delay_load: cannot start %s: %s\n", av[0], std::strerror(rc));
    stop(loop);
    stop(readiness);
    stop(completion);
    return 1;
  }

  std::uint16_t client_port = 0;
  const int fd = bound_socket(client_port);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  const timeval timeout{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::usleep(500'000);  // skerrow binds and starts

  struct Server {
    const char* name;
    std::uint16_t port;
    Samples samples;
  };
  std::vector<Server> servers{{"skerrow", skerrow_port, {}}, {"loop", loop_port, {}}, {"readiness", readiness_port, {}}};
  if (completion.pid > 0) servers.push_back({"completion", completion_port, {}});
  std::uint64_t seq = 0;
  Options warm = o;
  warm.seconds = 0.5;
  bool ok = true;
  for (Server& server : servers) ok = ok && ping_pong(fd, server.port, key, warm, seq, server.samples);
  for (Server& server : servers) server.samples = {};
  // Each round measures the three in turn, starting with a different one.
  for (int r = 0; ok && r < o.rounds; ++r) {
    for (std::size_t k = 0; ok && k < servers.size(); ++k) {
      Server& server = servers[(static_cast<std::size_t>(r) + k) % servers.size()];
      ok = ping_pong(fd, server.port, key, o, seq, server.samples);
    }
  }
  stop(skerrow_child);
  stop(loop);
  stop(readiness);
  stop(completion);
  const Samples& ref = servers[1].samples;
  if (!ok || std::any_of(servers.begin(), servers.end(), [](const Server& s) { return s.samples.us.empty(); })) {
    std::fprintf(stderr, "echo_delay_load: no samples (did skerrow start?)\n");
    return 1;
  }
  std::printf("echo delay at %.0f/s, %d x %.1f s per server, µs from send to the kernel's receive stamp of the echo\n",
              o.rate, o.rounds, o.seconds);
  std::printf("%-10s %8s %8s %8s %8s %8s %6s\n", "server", "samples", "p50", "p90", "p99", "max", "lost");
  for (const Server& s : servers) {
    std::printf("%-10s %8zu %8.1f %8.1f %8.1f %8.1f %6llu\n", s.name, s.samples.us.size(), s.samples.at(0.5),
                s.samples.at(0.9), s.samples.at(0.99), s.samples.at(1.0), static_cast<unsigned long long>(s.samples.lost));
  }
  for (const Server& s : servers) {
    if (&s.samples == &ref) continue;
    std::printf("%-10s %8s %8.2f %8.2f %8.2f   (/ loop)\n", s.name, "", s.samples.at(0.5) / ref.at(0.5),
                s.samples.at(0.9) / ref.at(0.9), s.samples.at(0.99) / ref.at(0.99));
  }
  std::printf("summary");
  for (const Server& s : servers) std::printf(" %s_p50=%.2f %s_p99=%.2f", s.name, s.samples.at(0.5), s.name, s.samples.at(0.99));
  std::printf("\n");
  return 0;
}
