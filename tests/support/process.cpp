/*
 * Starts a child program with posix_spawn, watches it by polling and collects its output, and
 * picks UDP ports for tests. The constructor names two capture files, wires descriptors 0 to 2 and
 * spawns; the waiting calls then reread those files or ask waitpid until a time bound passes.
 * exit_code_ is the shared state: once set, the child has been reaped, so its PID is neither
 * signalled nor waited for again. The destructor kills and reaps a child still running, then
 * removes the files.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace skerrow::testing {
namespace {

// Only makes a name; the file appears when the child is spawned. The PID separates test processes,
// the counter the calls within one: a first child gets 0 for "out" and 1 for "err".
std::string temp_path(const char* what) {
  static std::atomic<int> counter{0};
  return "/tmp/skerrow-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "." + what;
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty one.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The condition is tested once more after the deadline, so even a zero bound gets one check. The
// sleep is not cut short: a bound of 50 ms can take about 60.
bool poll_until(const std::chrono::milliseconds bound, const auto& done) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env, ChildStdout stdout_to)
    : out_path_(temp_path("out")), err_path_(temp_path("err")) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int broken[2] = {-1, -1};
  if (stdout_to == ChildStdout::stalled_pipe) {
    // Close-on-exec keeps the original descriptors out of the child; the copy that dup2 makes as
    // descriptor 1 does not carry the flag.
    if (::pipe2(broken, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(broken[1], F_SETPIPE_SZ, 4096);  // as small as a pipe gets; the default is larger
    // Filled while non-blocking (lines shorter than PIPE_BUF go in whole or not at all), then
    // handed over blocking, as a shell hands over a pipe.
    const int flags = ::fcntl(broken[1], F_GETFL);
    ::fcntl(broken[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler = kStalledFiller;
    while (::write(broken[1], filler.data(), filler.size()) == static_cast<ssize_t>(filler.size())) {
    }
    ::fcntl(broken[1], F_SETFL, flags);
    // The parent keeps the read end open, so a child writing to the full pipe blocks instead of
    // getting a broken pipe error.
    stalled_reader_ = broken[0];
    posix_spawn_file_actions_adddup2(&actions, broken[1], 1);
  } else if (stdout_to == ChildStdout::broken_pipe) {
    if (::pipe2(broken, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::close(broken[0]);  // the reader is gone before the child writes anything
    posix_spawn_file_actions_adddup2(&actions, broken[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // All strings are stored before any pointer is taken, because a growing vector moves its strings
  // and would leave earlier pointers dangling.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e) env_storage.emplace_back(*e);
  for (auto& e : extra_env) env_storage.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);

  // SIGINT must reach the child with its default disposition even if the test runner ignores it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A blocked signal mask is inherited too, so the child starts with an empty one.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // args[0] is used as a path, with no PATH search, so argv needs at least one element.
  const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), env.data());
  // While the parent held this write end, a reader would never see end of file after the child
  // exits.
  if (broken[1] >= 0) ::close(broken[1]);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
}

ChildProcess::~ChildProcess() {
  if (!exit_code_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stalled_reader_ >= 0) ::close(stalled_reader_);
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

void ChildProcess::send_signal(int sig) const {
  if (!exit_code_ && pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds bound) {
  if (exit_code_) return exit_code_;
  poll_until(bound, [&] {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // Exit status 3 gives 3, death by SIGKILL gives -9. The result is kept because waitpid can
    // report a child's end only once.
    if (r == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return exit_code_.has_value();
  });
  return exit_code_;
}

std::string ChildProcess::read_stalled_stdout(std::chrono::milliseconds bound) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  char buf[65536];
  // Without a stalled pipe this returns an empty string at once.
  while (stalled_reader_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{stalled_reader_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(stalled_reader_, buf, sizeof buf);
    if (n <= 0) break;  // closed by the child (or an error)
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Stays empty for the two pipe modes, where this file is never created.
std::string ChildProcess::stdout_text() const { return read_file(out_path_); }
std::string ChildProcess::stderr_text() const { return read_file(err_path_); }

bool ChildProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds bound) const {
  return poll_until(bound, [&] { return stderr_text().find(text) != std::string::npos; });
}
bool ChildProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds bound) const {
  return poll_until(bound, [&] { return stdout_text().find(text) != std::string::npos; });
}

RunResult run_to_end(std::vector<std::string> argv, std::chrono::milliseconds bound,
                     std::vector<std::string> extra_env) {
  ChildProcess child(std::move(argv), std::move(extra_env));
  auto code = child.wait_for_exit(bound);
  // -1000 marks a timeout, as it can be neither an exit status (0 to 255) nor a negated signal.
  // The files are read before child's destructor removes them.
  return {code.value_or(-1000), child.stdout_text(), child.stderr_text()};
}

unsigned short free_udp_port_range(int count) {
  // Walk a band of high ports and take the first run of `count` free ones. Each test process has a
  // band of its own (as far as 400 bands go): a port found free here is not bound until the test
  // starts its server, and a test running beside it must not find the same one.
  static std::atomic<int> next{20000 + (::getpid() % 400) * 100};
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The atomic step gives concurrent callers separate ranges with one port between: from 23400
    // with count 4, this call tries 23400 to 23403 and the next starts at 23405.
    const int base = next.fetch_add(count + 1);
    if (base + count >= 60000) next = 20000;
    bool all_free = true;
    for (int p = base; p < base + count && all_free; ++p) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<unsigned short>(p));
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      all_free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    }
    if (all_free) return static_cast<unsigned short>(base);
  }
  throw std::runtime_error("no free UDP port range");
}

}  // namespace skerrow::testing
