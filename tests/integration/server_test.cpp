// The built server on loopback, driven with real UDP sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/packet.hpp"
#include "support/process.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr std::uint64_t kKey = 42;

// A loopback UDP peer with a receive time-out, IPv4 or IPv6.
class Peer {
 public:
  explicit Peer(bool v6 = false) : v6_(v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 300000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() { ::close(fd_); }

  void send(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
    if (v6_) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  // One datagram, or nothing within the time-out.
  std::optional<std::vector<std::uint8_t>> receive() const {
    std::vector<std::uint8_t> buf(128);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  std::optional<std::vector<std::uint8_t>> exchange(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
    send(port, bytes);
    return receive();
  }

 private:
  int fd_;
  bool v6_;
};

std::vector<std::uint8_t> glimmet_bytes(std::uint64_t sequence, std::uint64_t key, std::uint64_t payload) {
  std::vector<std::uint8_t> b(kGlimmetSize);
  encode(Glimmet{sequence, key, payload, 0, 0}, GlimmetBytes(b.data(), kGlimmetSize));
  return b;
}

std::vector<std::string> server_args(std::uint16_t base, int n, std::vector<std::string> extra) {
  std::vector<std::string> args = {SKERROW_BINARY, "--server",         "--key", std::to_string(kKey), "--base-port",
                                   std::to_string(base), "--num-sessions", std::to_string(n)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Waits until the server answers on `port` (all sockets are bound before any session starts).
bool wait_until_serving(const Peer& peer, std::uint16_t port) {
  for (int i = 0; i < 50; ++i) {
    if (peer.exchange(port, glimmet_bytes(0, kKey, 1))) return true;
  }
  return false;
}

nlohmann::json last_json_line(const std::string& out) {
  std::istringstream in(out);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return nlohmann::json::parse(last);
}

TEST(ServerRun, EchoesRejectsCountsDrainsAndReports) {
  const std::uint16_t base = testing::free_udp_port_range(3);
  ChildProcess server(server_args(base, 3, {"--output", "json", "127.0.0.1"}));
  Peer peer, other;
  ASSERT_TRUE(wait_until_serving(peer, base)) << server.stderr_text();

  // Every port of the range echoes with the range in bytes 24-27 and zeros after.
  for (std::uint16_t port = base; port < base + 3; ++port) {
    const auto sent = glimmet_bytes(7, kKey, 0x0102030405060708);
    const auto echo = peer.exchange(port, sent);
    ASSERT_TRUE(echo) << "port " << port;
    ASSERT_EQ(echo->size(), kGlimmetSize);
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 24, echo->begin()));
    const std::uint16_t last = base + 2;
    const std::array<std::uint8_t, 8> tail = {std::uint8_t(base >> 8), std::uint8_t(base), std::uint8_t(last >> 8),
                                              std::uint8_t(last), 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), echo->begin() + 24));
  }

  // Two senders on one port each get their own echo.
  peer.send(base + 1, glimmet_bytes(100, kKey, 1));
  other.send(base + 1, glimmet_bytes(200, kKey, 2));
  const auto to_peer = peer.receive();
  const auto to_other = other.receive();
  ASSERT_TRUE(to_peer && to_other);
  EXPECT_EQ(decode(*to_peer).value().sequence, 100u);
  EXPECT_EQ(decode(*to_other).value().sequence, 200u);

  // Rejections: wrong key, short and over-long datagrams get no reply.
  EXPECT_FALSE(peer.exchange(base, glimmet_bytes(1, kKey + 1, 1)));
  EXPECT_FALSE(peer.exchange(base, std::vector<std::uint8_t>(10, 0)));
  auto long_datagram = glimmet_bytes(1, kKey, 1);
  long_datagram.resize(40, 0);
  EXPECT_FALSE(peer.exchange(base, long_datagram));

  // Ctrl+C starts the drain: echoes keep coming, with zero ports.
  server.send_signal(SIGINT);
  ASSERT_TRUE(server.wait_for_stderr("drain started, replying with zero ports for 5s", 5s)) << server.stderr_text();
  const auto drained = peer.exchange(base + 2, glimmet_bytes(9, kKey, 9));
  ASSERT_TRUE(drained);
  EXPECT_TRUE(std::all_of(drained->begin() + 24, drained->end(), [](std::uint8_t b) { return b == 0; }));

  ASSERT_EQ(server.wait_for_exit(15s), 0) << server.stderr_text();
  const std::string err = server.stderr_text();
  EXPECT_NE(err.find("Shutdown signal received, stopping server"), std::string::npos);
  const auto final_report = last_json_line(server.stdout_text());
  EXPECT_EQ(final_report["event"], "final");
  // Every received datagram was echoed except the wrong key and the short one; the over-long one
  // never counted as received.
  EXPECT_EQ(final_report["packets_received"].get<std::uint64_t>(), final_report["packets_sent"].get<std::uint64_t>() + 2);
  EXPECT_EQ(final_report["invalid_key"], 1);
  EXPECT_EQ(final_report["decode_error"], 1);
  EXPECT_EQ(final_report["recv_error"], 1);
  EXPECT_EQ(final_report["send_error"], 0);
}

TEST(ServerRun, SecondCtrlCEndsTheDrainEarly) {
  const std::uint16_t base = testing::free_udp_port_range(1);
  ChildProcess server(server_args(base, 1, {"127.0.0.1"}));
  Peer peer;
  ASSERT_TRUE(wait_until_serving(peer, base));
  server.send_signal(SIGINT);
  ASSERT_TRUE(server.wait_for_stderr("drain started", 5s));
  server.send_signal(SIGINT);
  // The drain window is 5 s; a second request ends it at once.
  ASSERT_EQ(server.wait_for_exit(4s), 0) << server.stderr_text();
  EXPECT_NE(server.stdout_text().find("final: packets_received="), std::string::npos) << server.stdout_text();
}

TEST(ServerRun, DurationEndsTheRunWithPrettySnapshotsAndFinalLine) {
  const std::uint16_t base = testing::free_udp_port_range(2);
  ChildProcess server(server_args(base, 2, {"--duration", "2", "--tag", "lab-1", "::1"}));
  Peer peer(true);
  ASSERT_TRUE(wait_until_serving(peer, base)) << server.stderr_text();
  // Over IPv6 too.
  const auto echo = peer.exchange(base + 1, glimmet_bytes(5, kKey, 5));
  ASSERT_TRUE(echo);
  EXPECT_EQ(decode(*echo).value().last_port, base + 1);

  ASSERT_EQ(server.wait_for_exit(20s), 0) << server.stderr_text();
  const std::string err = server.stderr_text();
  EXPECT_NE(err.find("skerrow starting"), std::string::npos);
  EXPECT_NE(err.find("dispatch mode: x86_64/"), std::string::npos);
  EXPECT_NE(err.find("run duration elapsed, stopping server"), std::string::npos);
  const std::string out = server.stdout_text();
  EXPECT_NE(out.find("[lab-1] packets_received="), std::string::npos) << out;
  EXPECT_NE(out.find("final [lab-1]: packets_received="), std::string::npos) << out;
}

// A reader that went away (`| head -c 10`) fails the statistics writes; the server echoes on and
// ends normally.
TEST(ServerRun, ClosedStdoutPipeNeitherStopsTheEchoNorTheRun) {
  const std::uint16_t base = testing::free_udp_port_range(1);
  ChildProcess server(server_args(base, 1, {"--duration", "2", "127.0.0.1"}), {}, testing::ChildStdout::broken_pipe);
  Peer peer;
  ASSERT_TRUE(wait_until_serving(peer, base)) << server.stderr_text();
  std::this_thread::sleep_for(1300ms);  // past the first snapshot, which met the closed pipe
  EXPECT_TRUE(peer.exchange(base, glimmet_bytes(9, kKey, 9)));
  EXPECT_EQ(server.wait_for_exit(20s), 0) << server.stderr_text();
  EXPECT_NE(server.stderr_text().find("drain started"), std::string::npos);
}

// Every thread of a running server is one the program started and named: the entry thread, the
// workers and the output writer. A wait that fell back to Asio's system executor would add anonymous pool threads.
TEST(ServerRun, EveryThreadIsNamed) {
  const std::uint16_t base = testing::free_udp_port_range(2);
  ChildProcess server(server_args(base, 2, {"127.0.0.1"}), {"SKERROW_WORKER_THREADS=2"});
  Peer peer;
  ASSERT_TRUE(wait_until_serving(peer, base)) << server.stderr_text();
  ASSERT_TRUE(server.wait_for_stdout("packets_received=", 5s));  // the Aggregator has ticked
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", server.pid()))) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"out-writer", "skerrow", "worker-0", "worker-1"}));
  server.send_signal(SIGINT);
  server.send_signal(SIGINT);
  EXPECT_EQ(server.wait_for_exit(20s), 0);
}

// A peer whose socket is connected to one address and port, as a client session's is: the kernel
// gives it only datagrams that come from exactly there.
class ConnectedPeer {
 public:
  ConnectedPeer(const std::string& address, std::uint16_t port) {
    sockaddr_storage to{};
    socklen_t len = 0;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&to); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof *v4;
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&to); ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof *v6;
    }
    fd_ = ::socket(to.ss_family, SOCK_DGRAM, 0);
    timeval tv{0, 300000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = len != 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), len) == 0;
  }
  ~ConnectedPeer() { ::close(fd_); }
  bool connected() const { return connected_; }

  std::optional<std::vector<std::uint8_t>> exchange(const std::vector<std::uint8_t>& bytes) const {
    ::send(fd_, bytes.data(), bytes.size(), 0);
    std::vector<std::uint8_t> buf(128);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A server bound to the wildcard answers each client from the address that client asked, so that
// a client connected to that address sees its echo: 127.0.0.2 is another address of the host,
// whose answers the routing table would send from 127.0.0.1. A real client at 127.0.0.2 then
// measures as at 127.0.0.1.
TEST(ServerRun, AtTheWildcardEchoesComeFromTheAddressAsked) {
  struct Case {
    const char* bind;
    std::vector<const char*> asked;
  } cases[] = {
      {"0.0.0.0", {"127.0.0.1", "127.0.0.2"}},
      {"::", {"::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    const std::uint16_t base = testing::free_udp_port_range(2);
    ChildProcess server(server_args(base, 2, {"--output", "json", c.bind}));
    ASSERT_TRUE(wait_until_serving(Peer(std::string(c.bind) == "::"), base)) << server.stderr_text();
    std::uint64_t sequence = 1;
    for (const char* asked : c.asked) {
      SCOPED_TRACE(asked);
      for (std::uint16_t port = base; port < base + 2; ++port) {
        const ConnectedPeer peer(asked, port);
        ASSERT_TRUE(peer.connected());
        std::optional<std::vector<std::uint8_t>> echo;
        for (int i = 0; i < 3 && !echo; ++i) echo = peer.exchange(glimmet_bytes(sequence, kKey, 5));
        ASSERT_TRUE(echo) << "no echo from " << asked << " port " << port << "\n" << server.stderr_text();
        EXPECT_EQ(decode(*echo).value().sequence, sequence);
        EXPECT_EQ(decode(*echo).value().last_port, base + 1);
        ++sequence;
      }
    }
    if (std::string(c.bind) == "0.0.0.0") {
      auto client = testing::run_to_end({SKERROW_BINARY, "--key", std::to_string(kKey), "--base-port",
                                         std::to_string(base), "--num-sessions", "2", "--rate", "50", "--packets",
                                         "20", "--output", "json", "127.0.0.2"},
                                        15s);
      ASSERT_EQ(client.exit_code, 0) << client.err;
      const auto report = last_json_line(client.out);
      EXPECT_EQ(report["event"], "final");
      EXPECT_EQ(report["sent"], 20u);
      EXPECT_EQ(report["received"], 20u);
    }
    server.send_signal(SIGINT);
    server.send_signal(SIGINT);
    ASSERT_EQ(server.wait_for_exit(15s), 0) << server.stderr_text();
    EXPECT_EQ(last_json_line(server.stdout_text())["send_error"], 0);
  }
}

TEST(ServerRun, SetUpErrorsEndWithTheirMessages) {
  const std::uint16_t taken = testing::free_udp_port_range(2);
  Peer holder;
  {
    // Hold the second port of the range so that the bind fails there.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(taken + 1);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto result = testing::run_to_end(server_args(taken, 2, {"127.0.0.1"}));
    ::close(fd);
    // One prefix, the system's reason, and what to do about a port in use.
    const std::string line = "Error: failed to bind 127.0.0.1:" + std::to_string(taken + 1) +
                             ": Address already in use (os error 98); another program (perhaps another skerrow "
                             "server) holds this port: stop it, or choose free ports with --base-port\n";
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{SKERROW_BINARY, "--server", "--key", "1", "-n", "0"}, "Error: --num-sessions must be greater than zero\n"},
      {{SKERROW_BINARY, "--server", "--key", "1", "-p", "65535", "-n", "1"},
       "Error: port range overflow: base_port 65535 + num_sessions 1 exceeds u16::MAX (65535)\n"},
      {{SKERROW_BINARY, "--server", "--key", "1", "no-such-host.invalid"}, "Error: failed to resolve target 'no-such-host.invalid': "},
  };
  for (const auto& c : cases) {
    auto result = testing::run_to_end(c.args);
    EXPECT_EQ(result.exit_code, 1) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace skerrow
