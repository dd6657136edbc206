// A standard output that nobody reads (a paused terminal, a stalled pager) must cost lines, never
// measurements, and must never keep the process alive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/packet.hpp"
#include "support/process.hpp"
#include "support/report.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ChildStdout;

constexpr std::uint64_t kKey = 42;
constexpr int kPorts = 8;

std::vector<std::string> server_args(std::uint16_t base, std::vector<std::string> extra) {
  std::vector<std::string> args = {SKERROW_BINARY, "--server", "--key", std::to_string(kKey), "--base-port",
                                   std::to_string(base), "--num-sessions", std::to_string(kPorts),
                                   "--output", "json", "--interval", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("127.0.0.1");
  return args;
}

// Wrong-key Glimmets to one server port, each a DEBUG line at the server: far more log text than
// the writer queues while the output stands.
int send_wrong_keys(std::uint16_t port, int count) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::array<std::uint8_t, kGlimmetSize> bytes{};
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    encode(Glimmet{static_cast<std::uint64_t>(i + 1), kKey + 1, 7, 0, 0}, bytes);
    if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == kGlimmetSize) ++sent;
    // Gently, in bursts far below what a socket buffer holds. A server slowed down by a loaded
    // machine (or a sanitizer) may still let the kernel drop some: the flood is sized so that even
    // half of it is more text than the writer keeps.
    if (i % 100 == 99) std::this_thread::sleep_for(5ms);
  }
  ::close(fd);
  return sent;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BlockedOutput, ServerKeepsEchoingAndEndsAfterSigint) {
  const std::uint16_t base = testing::free_udp_port_range(kPorts);
  ChildProcess server(server_args(base, {"--duration", "120"}),
                      {"SKERROW_WORKER_THREADS=2", "SKERROW_LOG=info,skerrow::server=debug"}, ChildStdout::stalled_pipe);
  // The first snapshot (one second in) meets the full pipe; from then on the writer stands. The
  // flood comes before the client starts, so that it cannot crowd its packets out of a socket buffer.
  std::this_thread::sleep_for(1500ms);
  const int wrong_keys = send_wrong_keys(base + kPorts - 1, 40'000);

  ChildProcess client({SKERROW_BINARY, "--key", std::to_string(kKey), "--base-port", std::to_string(base),
                       "--num-sessions", std::to_string(kPorts), "--rate", "50", "--duration", "10", "--output",
                       "json", "127.0.0.1"});
  ASSERT_EQ(client.wait_for_exit(60s), 0) << client.stderr_text();
  const auto report = testing::final_report(client.stdout_text());
  ASSERT_FALSE(report.empty()) << client.stdout_text();
  EXPECT_GT(report["sent"], 3000u);
  EXPECT_EQ(report["lost"], 0u);
  EXPECT_EQ(report["received"], report["sent"]);

  // SIGINT while the output still stands; the pipe is read from two seconds into the 5-second
  // drain, and closes when the server ends: within the drain and the bounded wait for the writer.
  server.send_signal(SIGINT);
  std::this_thread::sleep_for(2s);
  const std::string out = server.read_stalled_stdout(5s + 3s + 7s);
  ASSERT_EQ(server.wait_for_exit(1s), 0) << server.stderr_text();

  int snapshots = 0;
  nlohmann::json last;
  for (const std::string& line : lines_of(out)) {
    if (line + "\n" == testing::kStalledFiller) continue;
    last = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(last.is_discarded()) << "not a whole JSON line: " << line;
    if (last["event"] == "stats") ++snapshots;
  }
  // One snapshot a second over the client's run and the drain: none was dropped.
  EXPECT_GE(snapshots, 14);
  ASSERT_EQ(last["event"], "final") << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  EXPECT_GE(last["packets_sent"], report["received"]);
  EXPECT_GT(last["invalid_key"], 0u);
  EXPECT_LE(last["invalid_key"], static_cast<std::uint64_t>(wrong_keys));

  // Standard error stood behind standard output: the rejection lines that did not fit were
  // dropped and counted in one line, after the lines that were kept.
  const std::string err = server.stderr_text();
  const auto dropped = err.find("Warning: output blocked: ");
  ASSERT_NE(dropped, std::string::npos) << err.substr(0, 2000);
  EXPECT_NE(err.find(" log lines dropped\n", dropped), std::string::npos);
  EXPECT_NE(err.find("invalid key"), std::string::npos);
}

TEST(BlockedOutput, NeverKeepsTheProcessAlive) {
  const std::uint16_t base = testing::free_udp_port_range(kPorts);
  ChildProcess server(server_args(base, {"--duration", "1"}), {"SKERROW_WORKER_THREADS=2"}, ChildStdout::stalled_pipe);
  // One second of run, five of drain and at most a few waiting for the writer; nobody ever reads.
  EXPECT_EQ(server.wait_for_exit(20s), 0);
}

}  // namespace
}  // namespace skerrow
