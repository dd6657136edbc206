// The built client on loopback: against the real server binary, and against a scripted fake server
// in this process that answers probes, drains, drops, duplicates and reorders as each test says.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/packet.hpp"
#include "support/process.hpp"
#include "support/report.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;
using testing::final_report;
using testing::ChildProcess;

constexpr std::uint64_t kKey = 42;

std::vector<std::string> client_args(std::uint16_t base, int n, std::vector<std::string> extra) {
  std::vector<std::string> args = {SKERROW_BINARY, "--key", std::to_string(kKey), "--base-port", std::to_string(base),
                                   "--num-sessions", std::to_string(n), "--output", "json"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("127.0.0.1");
  return args;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls `done` until it holds or the bound passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ClientRun, AgainstTheRealServerForADurationAndForAPacketQuota) {
  const std::uint16_t base = testing::free_udp_port_range(3);
  ChildProcess server({SKERROW_BINARY, "--server", "--key", std::to_string(kKey), "--base-port", std::to_string(base),
                       "-n", "3", "--duration", "30", "127.0.0.1"});
  std::this_thread::sleep_for(300ms);

  auto timed = testing::run_to_end(client_args(base, 3, {"--rate", "50", "--duration", "2"}), 30s);
  ASSERT_EQ(timed.exit_code, 0) << timed.err;
  const auto report = final_report(timed.out);
  ASSERT_FALSE(report.empty()) << timed.out;
  EXPECT_GT(report["sent"], 200u);
  EXPECT_EQ(report["received"], report["sent"]);
  EXPECT_EQ(report["lost"], 0u);
  for (const char* key : {"rtt_avg_ns", "rtt_min_ns", "rtt_max_ns", "rtt_p50_ns", "rtt_p99_ns"}) {
    EXPECT_GT(report[key], 0u) << key;
  }
  EXPECT_GE(count_of(timed.out, "\"event\":\"stats\""), 1u);
  EXPECT_NE(timed.err.find("run duration elapsed, stopping sessions"), std::string::npos);

  // 10 packets over 3 sessions: quotas 4, 3, 3, and the run ends by itself.
  auto counted = testing::run_to_end(client_args(base, 3, {"--rate", "20", "--packets", "10"}), 30s);
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
  const auto quota_report = final_report(counted.out);
  EXPECT_EQ(quota_report["sent"], 10u);
  EXPECT_EQ(quota_report["received"], 10u);
  EXPECT_NE(counted.err.find("packet quota reached, stopping sessions"), std::string::npos);
  server.send_signal(SIGINT);
  server.send_signal(SIGINT);
}

// Round trips run from the kernel's send stamp to its receive stamp on Linux: the debug log names
// the clock, hardly a datagram was timed without a stamp (the end of the run counts them), and the
// round trips on loopback stay far below a scheduler's time slice.
TEST(ClientRun, KernelSendAndReceiveTimestampsTimeTheRoundTrips) {
  const std::uint16_t base = testing::free_udp_port_range(2);
  ChildProcess server({SKERROW_BINARY, "--server", "--key", std::to_string(kKey), "--base-port", std::to_string(base),
                       "-n", "2", "--duration", "30", "127.0.0.1"});
  std::this_thread::sleep_for(300ms);

  auto run = testing::run_to_end(client_args(base, 2, {"--rate", "200", "--duration", "2"}), 30s,
                                 {"SKERROW_LOG=debug"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto report = final_report(run.out);
  ASSERT_FALSE(report.empty()) << run.out;
  EXPECT_GT(report["received"], 600u);
  EXPECT_EQ(count_of(run.err, "Send and receive timestamps from the kernel, clock realtime"), 1u) << run.err;
  EXPECT_EQ(run.err.find("Receive timestamps refused"), std::string::npos) << run.err;
  std::uint64_t receives = 0;
  std::uint64_t sends = 0;
  const auto counted = run.err.find("Timed without a kernel stamp: ");
  ASSERT_NE(counted, std::string::npos) << run.err;
  ASSERT_EQ(std::sscanf(run.err.c_str() + counted, "Timed without a kernel stamp: %lu receives, %lu sends", &receives,
                        &sends),
            2);
  // The first datagrams may come before the kernel switched its stamping on; a preempted thread
  // may find a stamp it cannot place. Neither is more than a few.
  EXPECT_LE(receives, report["received"].get<std::uint64_t>() / 100) << run.err;
  EXPECT_LE(sends, report["sent"].get<std::uint64_t>() / 100) << run.err;
  EXPECT_GT(report["rtt_min_ns"], 0u);
  EXPECT_LT(report["rtt_p99_ns"], 20'000'000u);  // 20 ms: generous on a loaded machine
  server.send_signal(SIGINT);
  server.send_signal(SIGINT);
}

// The real server ends its run (2 s, then its 5 s drain) while a client runs for 8 s: the client
// stops its sessions at the drain, probes until its own time is up, and ends without an error.
TEST(ClientRun, ARealServerDrainIsTheNormalCourseOfARun) {
  const std::uint16_t base = testing::free_udp_port_range(2);
  ChildProcess server({SKERROW_BINARY, "--server", "--key", std::to_string(kKey), "--base-port", std::to_string(base),
                       "-n", "2", "--duration", "2", "127.0.0.1"});
  std::this_thread::sleep_for(300ms);
  auto run = testing::run_to_end(client_args(base, 2, {"--rate", "20", "--duration", "8"}), 30s);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("server draining, stopping sessions"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
  EXPECT_FALSE(final_report(run.out).empty()) << run.out;
  EXPECT_EQ(server.wait_for_exit(15s), 0) << server.stderr_text();
}

// What the fake server does with one data packet.
enum class Action { echo, drop, duplicate, hold_until_next };

// A scripted server on loopback: a set of ports, a probe answer, and a rule per data packet.
class FakeServer {
 public:
  explicit FakeServer(std::vector<std::uint16_t> ports) {
    for (std::uint16_t port : ports) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
      fds_.push_back(fd);
    }
  }
  ~FakeServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
  }

  // The range a probe is answered with (0, 0: not ready), by probe count.
  std::function<std::pair<std::uint16_t, std::uint16_t>(int probes)> probe_answer;
  // The range data echoes carry (0, 0: draining), by data packets received so far.
  std::function<std::pair<std::uint16_t, std::uint16_t>(std::uint64_t received)> echo_ports;
  std::function<Action(std::uint64_t sequence)> action = [](std::uint64_t) { return Action::echo; };
  // Called after a data packet was handled, with a way to send extra datagrams back to its sender.
  std::function<void(std::uint64_t sequence, const Glimmet& packet,
                     const std::function<void(const std::vector<std::uint8_t>&)>& send)>
      after;

  void start() { thread_ = std::thread([this] { serve(); }); }
  std::uint64_t data_received() const { return data_received_; }
  std::uint64_t echoes_sent() const { return echoes_sent_; }

 private:
  void serve() {
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    std::map<int, std::vector<std::uint8_t>> held;  // by descriptor
    int probes = 0;
    while (!stop_) {
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (const pollfd& p : polls) {
        if (!(p.revents & POLLIN)) continue;
        std::array<std::uint8_t, 64> buf{};
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n != static_cast<ssize_t>(kGlimmetSize)) continue;
        Glimmet g = decode(std::span<const std::uint8_t>(buf.data(), kGlimmetSize)).value();
        const auto send = [&](const std::vector<std::uint8_t>& bytes) {
          ::sendto(p.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        };
        const auto bytes_of = [](const Glimmet& x) {
          std::vector<std::uint8_t> b(kGlimmetSize);
          encode(x, GlimmetBytes(b.data(), kGlimmetSize));
          return b;
        };
        if (g.sequence == 0) {
          std::tie(g.first_port, g.last_port) = probe_answer(probes++);
          send(bytes_of(g));
          continue;
        }
        const std::uint64_t received = ++data_received_;
        std::tie(g.first_port, g.last_port) = echo_ports(received);
        const auto echo = bytes_of(g);
        switch (action(g.sequence)) {
          case Action::echo:
            send(echo);
            ++echoes_sent_;
            break;
          case Action::drop:
            break;
          case Action::duplicate:
            send(echo);
            send(echo);
            echoes_sent_ += 2;
            break;
          case Action::hold_until_next:
            held[p.fd] = echo;
            break;
        }
        if (action(g.sequence) != Action::hold_until_next && held.count(p.fd)) {
          send(held[p.fd]);
          ++echoes_sent_;
          held.erase(p.fd);
        }
        if (after) after(g.sequence, g, send);
      }
    }
  }

  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> data_received_{0};
  std::atomic<std::uint64_t> echoes_sent_{0};
  std::thread thread_;
};

std::vector<std::uint16_t> ports_from(std::uint16_t base, int n) {
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < n; ++i) ports.push_back(static_cast<std::uint16_t>(base + i));
  return ports;
}

// Every kind of echo the ring buffer tells apart, and foreign datagrams that count nothing.
TEST(ClientRun, DroppedDuplicatedReorderedAndForeignEchoesAreCountedExactly) {
  const std::uint16_t base = testing::free_udp_port_range(1);
  FakeServer fake({base});
  fake.probe_answer = [base](int) { return std::pair{base, base}; };
  fake.echo_ports = [base](std::uint64_t) { return std::pair{base, base}; };
  // Capacity 30 (timeout 1 x rate 30), 60 packets. 3 is dropped and lost when packet 33 reuses its
  // slot; 5 and 15 come back twice; 10 comes back after 11; after 25 the server stops answering, so
  // 26..30 are lost when 56..60 reuse their slots and 31..60 when the session stops at the end.
  fake.action = [](std::uint64_t s) {
    if (s == 3 || s > 25) return Action::drop;
    if (s == 5 || s == 15) return Action::duplicate;
    if (s == 10) return Action::hold_until_next;
    return Action::echo;
  };
  fake.after = [](std::uint64_t s, const Glimmet& g, const auto& send) {
    if (s != 20) return;
    const auto bytes_of = [](Glimmet x) {
      std::vector<std::uint8_t> b(kGlimmetSize);
      encode(x, GlimmetBytes(b.data(), kGlimmetSize));
      return b;
    };
    send(std::vector<std::uint8_t>(16, 0));                                      // short: a warning
    send(bytes_of(Glimmet{s, kKey + 1, g.payload, g.first_port, g.last_port}));  // wrong key: nothing
    send(bytes_of(Glimmet{s, kKey, g.payload + 1, g.first_port, g.last_port}));  // another session: nothing
    send(bytes_of(Glimmet{0, kKey, g.payload, g.first_port, g.last_port}));      // sequence 0: too low
    send(bytes_of(Glimmet{1000, kKey, g.payload, g.first_port, g.last_port}));   // never sent: too high
  };
  fake.start();

  auto run = testing::run_to_end(client_args(base, 1, {"--rate", "30", "--packets", "60"}), 30s,
                                 {"SKERROW_LOG=debug"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto r = final_report(run.out);
  ASSERT_FALSE(r.empty()) << run.out;
  EXPECT_EQ(r["sent"], 60u);
  EXPECT_EQ(r["received"], 26u);  // 25 answered - 1 dropped + 2 duplicates
  EXPECT_EQ(r["duplicated"], 2u);
  EXPECT_EQ(r["reordered"], 1u);
  EXPECT_EQ(r["lost"], 36u);
  // Nothing left "in flight": every packet sent was answered or lost.
  EXPECT_EQ(r["received"].get<std::uint64_t>() - r["duplicated"].get<std::uint64_t>() + r["lost"].get<std::uint64_t>(),
            r["sent"].get<std::uint64_t>());
  EXPECT_EQ(r["too_low"], 1u);
  EXPECT_EQ(r["too_high"], 1u);
  EXPECT_EQ(r["recv_error"], 0u);
  EXPECT_NE(run.err.find("decode error: buffer too small, expected at least 32 bytes"), std::string::npos);
  EXPECT_NE(run.err.find("received a 16-byte echo, shorter than a Glimmet (32 bytes)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("invalid key 43 received"), std::string::npos);
  EXPECT_NE(run.err.find("invalid payload"), std::string::npos);
}

// A server that is not ready yet, then drains and comes back on another range: the client waits,
// restarts on the new range, and its final report counts every packet of both generations once.
// Sessions stop at once on a drain echo and on Ctrl+C, and an echo still on its way then is never
// read: so before each stop the fake falls quiet (it counts data but echoes nothing) and sends each
// session a datagram with a foreign key behind its last echo. Once the client has logged all of
// those, it has read every echo, and its counts must match the fake's exactly.
TEST(ClientRun, FollowsAServerThatDrainsAndReturnsOnAnotherRange) {
  const std::uint16_t a = testing::free_udp_port_range(2);
  const std::uint16_t b = testing::free_udp_port_range(2);
  auto ports = ports_from(a, 2);
  for (auto p : ports_from(b, 2)) ports.push_back(p);
  // on_a: echoes on range a; quiet_a: quiet; drain_one: the next packet's echo carries zero ports;
  // drained: quiet while the first two probes see zero ports; on_b: echoes on range b; quiet_b.
  // Declared before the fake, whose thread uses them until it is joined.
  enum Phase { on_a, quiet_a, drain_one, drained, on_b, quiet_b };
  std::atomic<int> phase{on_a};
  std::atomic<int> drained_probes{0};
  std::atomic<std::uint64_t> dropped{0};
  constexpr std::uint64_t kMarkerKey = 4242;
  std::set<std::uint64_t> marked;  // sessions (by payload) that got their marker; the fake's thread only
  FakeServer fake(ports);
  fake.probe_answer = [&](int probes) -> std::pair<std::uint16_t, std::uint16_t> {
    if (probes < 2) return {0, 0};  // still starting
    if (phase < drained) return {a, static_cast<std::uint16_t>(a + 1)};
    if (phase == drained && drained_probes++ < 2) return {0, 0};
    phase = std::max<int>(phase, on_b);
    return {b, static_cast<std::uint16_t>(b + 1)};
  };
  fake.echo_ports = [&](std::uint64_t) -> std::pair<std::uint16_t, std::uint16_t> {
    if (phase == drain_one) return {0, 0};
    return phase < drain_one ? std::pair{a, static_cast<std::uint16_t>(a + 1)}
                             : std::pair{b, static_cast<std::uint16_t>(b + 1)};
  };
  fake.action = [&](std::uint64_t) {
    const int now = phase;
    return now == quiet_a || now == drained || now == quiet_b ? Action::drop : Action::echo;
  };
  fake.after = [&](std::uint64_t s, const Glimmet& g, const auto& send) {
    const int now = phase;
    if (now == drain_one) phase = drained;  // one drain echo, then nothing until range b
    if (now == quiet_a || now == drained || now == quiet_b) ++dropped;
    if (now != quiet_a && now != quiet_b) return;
    if (!marked.insert(g.payload).second) return;
    std::vector<std::uint8_t> marker(kGlimmetSize);
    encode(Glimmet{s, kMarkerKey, g.payload, 0, 0}, GlimmetBytes(marker.data(), kGlimmetSize));
    send(marker);
  };
  fake.start();

  ChildProcess client(client_args(a, 2, {"--rate", "40"}), {"SKERROW_LOG=debug"});
  const auto markers_read = [&](std::size_t n) {
    const std::string marker_line = fmt::format("invalid key {} received", kMarkerKey);
    return wait_until([&] { return count_of(client.stderr_text(), marker_line) >= n; }, 20s);
  };
  ASSERT_TRUE(wait_until([&] { return fake.data_received() >= 40; }, 20s)) << client.stderr_text();
  phase = quiet_a;
  ASSERT_TRUE(markers_read(2)) << client.stderr_text();
  phase = drain_one;
  ASSERT_TRUE(client.wait_for_stderr(fmt::format("server ready, ports {}..{}, restarting 2 sessions", b, b + 1), 20s))
      << client.stderr_text();
  std::this_thread::sleep_for(500ms);
  phase = quiet_b;
  ASSERT_TRUE(markers_read(4)) << client.stderr_text();
  client.send_signal(SIGINT);
  ASSERT_EQ(client.wait_for_exit(20s), 0) << client.stderr_text();
  const std::string err = client.stderr_text();
  EXPECT_NE(err.find("probe reply 0 to 0, server not ready"), std::string::npos);
  EXPECT_NE(err.find("server draining, stopping sessions"), std::string::npos);
  // A drain stops the sessions as the run's normal course: no panic, no error of any kind.
  EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "Session task was cancelled"), 4u) << err;  // two generations of two
  EXPECT_NE(err.find(fmt::format("probed port range changed from {}..={} to {}..={}", a, a + 1, b, b + 1)),
            std::string::npos);
  const auto r = final_report(client.stdout_text());
  ASSERT_FALSE(r.empty()) << client.stdout_text();
  // The client's last datagrams may still wait in the fake's sockets.
  EXPECT_TRUE(wait_until([&] { return fake.data_received() >= r["sent"]; }, 5s));
  EXPECT_EQ(r["sent"], fake.data_received());
  EXPECT_EQ(r["received"], fake.echoes_sent());
  // Only packets the fake left unanswered can be lost (after a second unanswered, when their slot
  // is used again).
  EXPECT_LE(r["lost"], dropped.load());
}

// The run ends (Ctrl+C) while the client waits for a drained server to return: the stopped
// generation is still in the final report.
TEST(ClientRun, EndingAfterADrainStillReportsTheStoppedGeneration) {
  const std::uint16_t base = testing::free_udp_port_range(1);
  FakeServer fake({base});
  std::atomic<bool> draining{false};
  fake.probe_answer = [&](int) -> std::pair<std::uint16_t, std::uint16_t> {
    if (draining) return {0, 0};
    return {base, base};
  };
  fake.echo_ports = [&](std::uint64_t received) -> std::pair<std::uint16_t, std::uint16_t> {
    if (received >= 30) draining = true;
    if (draining) return {0, 0};
    return {base, base};
  };
  fake.start();

  ChildProcess client(client_args(base, 1, {"--rate", "50"}));
  ASSERT_TRUE(client.wait_for_stderr("server draining, stopping sessions", 20s)) << client.stderr_text();
  std::this_thread::sleep_for(1500ms);  // probing again, the server still drains
  client.send_signal(SIGINT);
  ASSERT_EQ(client.wait_for_exit(20s), 0) << client.stderr_text();
  EXPECT_EQ(client.stderr_text().find("ERROR"), std::string::npos) << client.stderr_text();
  const auto r = final_report(client.stdout_text());
  ASSERT_FALSE(r.empty()) << client.stdout_text();
  EXPECT_EQ(r["sent"], fake.data_received());
  EXPECT_GE(r["sent"], 30u);
  EXPECT_EQ(r["received"], fake.echoes_sent());
  // The sessions listened for the echoes still on their way when the drain came: none is lost.
  EXPECT_EQ(r["lost"], 0u);
}

// A path that answers nothing is 100 % loss, however the run ends: what is unanswered when the
// sessions stop is lost, never left "in flight" (which every reader of the snapshots shows as 0 %).
TEST(ClientRun, APathThatAnswersNothingEndsAllLost) {
  struct Case {
    std::vector<std::string> options;
    std::optional<std::uint64_t> sent;
  };
  const Case cases[] = {
      {{"--rate", "100", "--packets", "150", "--timeout", "2"}, 150},
      {{"--rate", "100", "--duration", "2", "--timeout", "1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::uint16_t base = testing::free_udp_port_range(2);
    FakeServer silent(ports_from(base, 2));  // bound, reads, never answers
    std::vector<std::string> options = c.options;
    options.push_back("--no-probe");
    auto run = testing::run_to_end(client_args(base, 2, options), 30s);
    ASSERT_FALSE(final_report(run.out).empty()) << run.out << run.err;
    auto r = final_report(run.out);
    if (c.sent) EXPECT_EQ(r["sent"], *c.sent);
    EXPECT_GT(r["sent"], 0u);
    EXPECT_EQ(r["received"], 0u);
    EXPECT_EQ(r["lost"], r["sent"]) << run.out;
  }
}

// Without --duration a probe that gets no valid answer ends the program after 30 seconds: with the
// invalid range it saw, or with the time-out.
TEST(ClientRun, ProbeGivesUpAfterThirtySeconds) {
  const std::uint16_t base = testing::free_udp_port_range(1);
  const std::uint16_t silent = testing::free_udp_port_range(1);
  FakeServer fake({base});
  fake.probe_answer = [](int) { return std::pair<std::uint16_t, std::uint16_t>{905, 900}; };
  fake.echo_ports = [](std::uint64_t) { return std::pair<std::uint16_t, std::uint16_t>{0, 0}; };
  fake.start();

  ChildProcess invalid(client_args(base, 1, {}));
  ChildProcess nobody(client_args(silent, 1, {}));
  EXPECT_EQ(invalid.wait_for_exit(45s), 1);
  EXPECT_EQ(nobody.wait_for_exit(45s), 1);
  EXPECT_NE(invalid.stderr_text().find(fmt::format("invalid probe port range 905..=900 received from 127.0.0.1:{}", base)),
            std::string::npos)
      << invalid.stderr_text();
  EXPECT_NE(nobody.stderr_text().find(
                fmt::format("probe timed out after 30s waiting for server response at 127.0.0.1:{}", silent)),
            std::string::npos)
      << nobody.stderr_text();
  EXPECT_NE(nobody.stderr_text().find("probe failed: connection refused"), std::string::npos) << nobody.stderr_text();
}

// A run with --duration that never reached its server has failed: it ends as the probe's time-out
// does when its own time runs out first, and says whether the port refused the probe or nothing
// answered at all.
TEST(ClientRun, ADurationRunThatNeverReachedItsServerFails) {
  const std::uint16_t closed = testing::free_udp_port_range(1);
  const std::uint16_t silent = testing::free_udp_port_range(1);
  FakeServer quiet({silent});  // bound, never answers
  struct Case {
    std::uint16_t port;
    std::string cause;
  } cases[] = {
      {closed, "probe failed: connection refused: 127.0.0.1:" + std::to_string(closed) + " answered that nothing listens"},
      {silent, "probe failed: no answer at all from 127.0.0.1:" + std::to_string(silent)},
  };
  for (const Case& c : cases) {
    auto run = testing::run_to_end(client_args(c.port, 1, {"--duration", "3"}), 30s);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(fmt::format("probe timed out after 3s waiting for server response at 127.0.0.1:{}", c.port)),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
    EXPECT_TRUE(final_report(run.out).empty()) << run.out;
  }
}

// Sessions that heard their server and then hear nothing while it still answers a probe are deaf
// (a system may leave a UDP socket so after an ICMP error): the run starts them again on new
// sockets, as after a drain. A path that never answered is left alone (it is loss, not deafness).
TEST(ClientRun, DeafSessionsStartAgainWhileTheServerAnswersProbes) {
  const std::uint16_t base = testing::free_udp_port_range(1);
  FakeServer fake({base});
  std::atomic<bool> deaf{false};
  fake.probe_answer = [base](int) { return std::pair{base, base}; };
  fake.echo_ports = [base](std::uint64_t) { return std::pair{base, base}; };
  fake.action = [&](std::uint64_t) { return deaf ? Action::drop : Action::echo; };
  fake.start();

  ChildProcess client(client_args(base, 1, {"--rate", "20", "--timeout", "1"}));
  ASSERT_TRUE(wait_until([&] { return fake.echoes_sent() >= 10; }, 20s)) << client.stderr_text();
  deaf = true;
  ASSERT_TRUE(client.wait_for_stderr("the sessions hear nothing from 127.0.0.1 while it answers a probe; restarting "
                                     "them on new sockets",
                                     20s))
      << client.stderr_text();
  deaf = false;
  const auto restarted = [&] { return count_of(client.stderr_text(), "restarting 1 sessions") >= 2; };
  EXPECT_TRUE(wait_until(restarted, 10s)) << client.stderr_text();
  const std::uint64_t echoes = fake.echoes_sent();
  EXPECT_TRUE(wait_until([&] { return fake.echoes_sent() > echoes + 5; }, 10s));
  client.send_signal(SIGINT);
  ASSERT_EQ(client.wait_for_exit(20s), 0) << client.stderr_text();
  EXPECT_EQ(client.stderr_text().find("ERROR"), std::string::npos) << client.stderr_text();
}

}  // namespace
}  // namespace skerrow
