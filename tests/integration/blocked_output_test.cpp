// Output that cannot keep up or cannot be written must cost lines, never measurements, and must
// never keep the process alive or stop it: a standard output that nobody reads (a paused terminal,
// a stalled pager), a terminal that stops background writers, a log file that cannot grow, and a
// flood of error lines from many ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/packet.hpp"
#include "support/process.hpp"
#include "support/report.hpp"

extern char** environ;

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

// A job started in the background of a terminal session, as a shell starts `skerrow ... &`: a
// session leader (the "shell") owns a pseudo-terminal set to `tostop`, and the job runs in a
// process group of its own that is not the terminal's foreground group. Everything the job writes
// to the terminal is read here. The leader reports the job's end: its exit code, or 100 plus the
// signal when the job stopped (it is then killed), or 200 plus the signal that killed it.
class BackgroundJob {
 public:
  BackgroundJob(std::vector<std::string> argv, std::vector<std::string> extra_env) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    const std::string slave_name = ::ptsname(master_);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("NO_COLOR=")) env_storage.emplace_back(*e);
    }
    for (auto& e : extra_env) env_storage.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_storage) env.push_back(e.data());
    env.push_back(nullptr);

    int job_pipe[2];
    if (::pipe2(job_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    leader_ = ::fork();
    if (leader_ < 0) throw std::runtime_error("fork failed");
    if (leader_ == 0) {
      // Only async-signal-safe calls from here on.
      ::setsid();
      const int slave = ::open(slave_name.c_str(), O_RDWR);
      if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(90);
      termios t{};
      if (::tcgetattr(slave, &t) != 0) ::_exit(91);
      t.c_lflag |= TOSTOP;
      if (::tcsetattr(slave, TCSANOW, &t) != 0) ::_exit(92);
      const pid_t job = ::fork();
      if (job == 0) {
        ::setpgid(0, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close(slave);
        for (int sig : {SIGTTOU, SIGINT}) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), env.data());
        ::_exit(93);
      }
      ::setpgid(job, job);
      (void)!::write(job_pipe[1], &job, sizeof job);
      int status = 0;
      while (::waitpid(job, &status, WUNTRACED) < 0) {
      }
      if (WIFSTOPPED(status)) {
        const int stop_signal = WSTOPSIG(status);
        ::kill(job, SIGKILL);
        ::waitpid(job, &status, 0);
        ::_exit(100 + stop_signal);
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status));
    }
    ::close(job_pipe[1]);
    if (::read(job_pipe[0], &job_, sizeof job_) != sizeof job_) job_ = -1;
    ::close(job_pipe[0]);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_.load()) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;  // every end of the terminal closed (EIO)
        std::lock_guard guard(mutex_);
        output_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~BackgroundJob() {
    if (!code_ && leader_ > 0) {
      if (job_ > 0) ::kill(job_, SIGKILL);  // the leader then ends, having waited for it
      ::waitpid(leader_, nullptr, 0);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  std::string output() {
    std::lock_guard guard(mutex_);
    return output_;
  }
  bool wait_for_output(const std::string& text, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return output().find(text) != std::string::npos;
  }
  std::optional<int> wait_for_end(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!code_ && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(leader_, &status, WNOHANG) == leader_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return code_;
  }

 private:
  int master_ = -1;
  pid_t leader_ = -1;
  pid_t job_ = -1;
  std::optional<int> code_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

// `skerrow --server ... &` on a terminal with `stty tostop`: its first line would stop the whole
// process (SIGTTOU). It must keep echoing and write to the terminal, in colour there, while a
// client's log in a file gets no colour codes.
TEST(BlockedOutput, BackgroundJobOnATostopTerminalKeepsMeasuring) {
  ::unsetenv("NO_COLOR");  // for the client, whose standard error is a file
  const std::uint16_t base = testing::free_udp_port_range(2);
  BackgroundJob server({SKERROW_BINARY, "--server", "--key", std::to_string(kKey), "--base-port", std::to_string(base),
                        "--num-sessions", "2", "--interval", "1", "--duration", "3", "127.0.0.1"},
                       {"SKERROW_WORKER_THREADS=2"});
  ASSERT_TRUE(server.wait_for_output("skerrow starting", 10s)) << "the job stopped or ended: " << server.wait_for_end(1s).value_or(-1);
  ChildProcess client({SKERROW_BINARY, "--key", std::to_string(kKey), "--base-port", std::to_string(base),
                       "--num-sessions", "2", "--rate", "50", "--duration", "2", "--output", "json", "127.0.0.1"});
  ASSERT_EQ(client.wait_for_exit(30s), 0) << client.stderr_text();
  const auto report = testing::final_report(client.stdout_text());
  ASSERT_FALSE(report.empty()) << client.stdout_text();
  EXPECT_GT(report["sent"], 100u);
  EXPECT_EQ(report["received"], report["sent"]);

  // Three seconds of run and five of drain; exit code 0, not stopped.
  EXPECT_EQ(server.wait_for_end(30s), 0) << server.output();
  const std::string out = server.output();
  EXPECT_NE(out.find("final: packets_received="), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b["), std::string::npos) << "no colour on a terminal: " << out;
  const std::string client_log = client.stderr_text();
  EXPECT_NE(client_log.find("skerrow starting"), std::string::npos);
  EXPECT_EQ(client_log.find('\x1b'), std::string::npos) << "colour codes in a file: " << client_log;
}

std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A log file that cannot grow (a file-size limit here, as a full disk): the run goes on, every line
// in the file is whole (the recording stays readable), and once the file can grow again one line
// says how many lines were lost and why.
TEST(BlockedOutput, LogFileThatCannotGrowLosesWholeLinesAndSaysSoLater) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / ("skerrow-fsize-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path log = dir / "server.log";
  const std::uint16_t base = testing::free_udp_port_range(kPorts);
  ChildProcess server(server_args(base, {"--duration", "30", "--log-file", log.string()}),
                      {"SKERROW_WORKER_THREADS=2", "SKERROW_LOG=info,skerrow::server=debug"});
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (read_whole(log).find("\"event\":\"stats\"") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(read_whole(log).find("\"event\":\"stats\""), std::string::npos) << server.stderr_text();

  // Room for about ten more lines; the limit falls inside a line.
  rlimit limit{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
  const rlimit full{static_cast<rlim_t>(std::filesystem::file_size(log) + 1537), limit.rlim_max};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_FSIZE, &full, nullptr), 0);
  send_wrong_keys(base, 500);       // a DEBUG line each
  std::this_thread::sleep_for(2500ms);  // and two snapshots
  ASSERT_FALSE(server.wait_for_exit(0ms)) << "ended by the limit";
  const std::string while_full = read_whole(log);
  EXPECT_LE(while_full.size(), full.rlim_cur);
  EXPECT_EQ(while_full.back(), '\n') << "a torn line: " << while_full.substr(while_full.size() - 200);

  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  const auto again = std::chrono::steady_clock::now() + 10s;
  while (read_whole(log).find("Warning: output failed: ") == std::string::npos && std::chrono::steady_clock::now() < again) {
    std::this_thread::sleep_for(50ms);
  }
  server.send_signal(SIGINT);
  ASSERT_EQ(server.wait_for_exit(20s), 0);

  const std::string text = read_whole(log);
  ASSERT_EQ(text.back(), '\n');
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Warning: output failed: (\\d+) log lines and (\\d+) statistics lines "
                                                    "could not be written: File too large \\(os error 27\\)\\n")))
      << text.substr(while_full.size() > 400 ? while_full.size() - 400 : 0, 2000);
  EXPECT_GT(std::stoul(m[1]), 400u);  // the rejections that did not fit
  EXPECT_GE(std::stoul(m[2]), 2u);    // the snapshots
  // Every statistics line is whole JSON, as the report reads it; the final report is there.
  int stats = 0;
  nlohmann::json last;
  for (const std::string& line : lines_of(text)) {
    if (!line.starts_with("{")) continue;
    last = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(last.is_discarded()) << "not a whole JSON line: " << line;
    ++stats;
  }
  EXPECT_GE(stats, 2);
  EXPECT_EQ(last["event"], "final");
  std::filesystem::remove_all(dir);
}

// Over-long datagrams to each of many server ports: each is a failed receive and an ERROR line
// that the limiters hold to a few a second in all, whatever the number of ports. Written lines
// and the held-back counts of the summaries add up to the receive errors counted.
TEST(BlockedOutput, ManyFloodedPortsStayAFewLinesASecond) {
  constexpr int kFloodPorts = 100;
  constexpr int kPerPort = 40;
  const std::uint16_t base = testing::free_udp_port_range(kFloodPorts);
  std::vector<std::string> args = {SKERROW_BINARY, "--server", "--key", std::to_string(kKey), "--base-port",
                                   std::to_string(base), "--num-sessions", std::to_string(kFloodPorts),
                                   "--output", "json", "--interval", "1", "--duration", "3", "127.0.0.1"};
  ChildProcess server(args, {"SKERROW_WORKER_THREADS=2"});
  ASSERT_TRUE(server.wait_for_stderr("skerrow starting", 10s));
  std::this_thread::sleep_for(500ms);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::array<std::uint8_t, kGlimmetSize + 8> over_long{};
  for (int i = 0; i < kPerPort; ++i) {
    for (int port = 0; port < kFloodPorts; ++port) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(base + port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::sendto(fd, over_long.data(), over_long.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
  ASSERT_EQ(server.wait_for_exit(30s), 0) << server.stderr_text();
  const auto report = testing::final_report(server.stdout_text());
  ASSERT_FALSE(report.empty()) << server.stdout_text();
  const std::uint64_t recv_errors = report["recv_error"];
  EXPECT_GT(recv_errors, static_cast<std::uint64_t>(kFloodPorts * kPerPort / 2));

  // Per second of the log's clock: the error lines and the summaries.
  std::map<std::string, int> errors_in, summaries_in;
  std::uint64_t written = 0, held_back = 0;
  const std::regex second("^(\\S+T\\d\\d:\\d\\d:\\d\\d)\\.");
  const std::regex suppressed(" suppressed=(\\d+)");
  for (const std::string& line : lines_of(server.stderr_text())) {
    std::smatch m;
    if (!std::regex_search(line, m, second)) continue;
    const std::string at = m[1];
    if (line.find("similar lines suppressed") != std::string::npos) {
      ++summaries_in[at];
      ASSERT_TRUE(std::regex_search(line, m, suppressed)) << line;
      held_back += std::stoull(m[1]);
    } else if (line.find("recv_from error on ") != std::string::npos) {
      ++errors_in[at];
      ++written;
    }
  }
  EXPECT_EQ(written + held_back, recv_errors) << server.stderr_text();
  // At most 50 in each second of the program's steady clock and 11 summaries a tick; the log's
  // seconds (system clock) that saw lines overlap one more of those seconds or ticks than they number.
  int written_lines = 0, summary_lines = 0;
  for (const auto& [at, n] : errors_in) written_lines += n;
  for (const auto& [at, n] : summaries_in) summary_lines += n;
  EXPECT_LE(written_lines, 50 * static_cast<int>(errors_in.size() + 1));
  EXPECT_LE(summary_lines, 11 * static_cast<int>(summaries_in.size() + 1));
  EXPECT_NE(server.stderr_text().find("kind=\"more kinds\""), std::string::npos);
}

}  // namespace
}  // namespace skerrow
