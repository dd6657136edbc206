// Loopback load benchmark of the server's echo path.
//
// For 1 and 32 ports it starts two echo servers on 127.0.0.1, each in a process of its own:
//   - skerrow: the built binary in server mode, with its default worker count;
//   - the reference: this program re-executed with --reference, one thread per port running a
//     plain blocking recvfrom/sendto loop that checks the key and writes the port range as
//     skerrow does, with no framework at all.
// A paced, single-threaded load generator then finds for each server the highest offered rate
// whose loss stays under 1 %, measures the server's CPU time per echo at one common rate (a
// fraction of the lower of the two sustained rates), and reads its resident set size after the
// load. Traffic stays on loopback, every loop is bounded in time and count, and the program ends
// by itself after stopping the servers that it started. See bench/README.md for the figures.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/packet.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// A child that outlives a crashed benchmark still stops by itself after this long.
constexpr int kChildLifetimeSeconds = 900;
// Datagrams per sendmmsg/recvmmsg call of the load generator.
constexpr int kBatch = 64;
// Load generator socket buffers: large enough never to be the bottleneck.
constexpr int kGeneratorBuffer = 8 << 20;
// A step passes when fewer than this share of its datagrams went unanswered...
constexpr double kLossLimit = 0.01;
// ...and the generator really offered most of the rate that it was asked for (on a busy machine
// it is sometimes not scheduled in time; the sustained figure is the echo rate actually measured).
constexpr double kMinOfferedShare = 0.9;

// ---------------------------------------------------------------------------------------------
// Command line

struct Options {
  std::vector<int> port_counts{1, 32};
  double step_seconds = 1.5;
  double window_seconds = 3.0;
  int window_rounds = 2;
  double window_fraction = 0.8;
  double start_rate = 20000;
  double max_rate = 2000000;
  int refine = 3;
  int max_steps = 16;
  std::optional<int> server_buffer;
  std::optional<double> fixed_rate;
  std::optional<int> skerrow_workers;
  bool count_syscalls = false;
  std::string skerrow = SKERROW_BINARY;
  std::string skerrow_bind = "127.0.0.1";
  bool quiet = false;
};

const char* const kUsage =
    "usage: echo_load [options]\n"
    "  --ports LIST            port counts to measure, comma-separated (default 1,32; at most 256)\n"
    "  --step-seconds S        length of one search step (default 1.5)\n"
    "  --window-seconds S      length of one CPU measurement window (default 3)\n"
    "  --window-rounds N       CPU windows per server, alternating servers (default 2)\n"
    "  --window-fraction F     CPU windows run at F x the lower sustained rate (default 0.8)\n"
    "  --start-rate R          first offered rate in datagrams/s (default 20000)\n"
    "  --max-rate R            highest offered rate tried (default 2000000)\n"
    "  --refine N              bisection steps after the ramp (default 3)\n"
    "  --max-steps N           bound on search steps per server (default 16)\n"
    "  --server-buffer BYTES   SO_RCVBUF/SO_SNDBUF for both servers (default: OS default)\n"
    "  --fixed-rate R          skip the search; run only the CPU windows, at R datagrams/s\n"
    "  --skerrow-workers N     run skerrow with SKERROW_WORKER_THREADS=N (default: unset, one per CPU)\n"
"  --syscalls              count each server's system calls in the CPU windows (perf stat)\n"
    "  --skerrow PATH          skerrow executable (default: the one built with this program)\n"
    "  --skerrow-bind ADDR     127.0.0.1 (default) or 0.0.0.0: the address skerrow binds; the load\n"
    "                          goes to 127.0.0.1 either way (0.0.0.0 answers from the arrival address)\n"
    "  --quiet                 print only the final table\n";

template <typename T>
bool parse_number(std::string_view text, T& out) {
  if constexpr (std::is_floating_point_v<T>) {
    try {
      std::size_t used = 0;
      out = static_cast<T>(std::stod(std::string(text), &used));
      return used == text.size() && std::isfinite(static_cast<double>(out));
    } catch (...) {
      return false;
    }
  } else {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
  }
}

[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "echo_load: %s\n%s", text.c_str(), kUsage);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (arg == "--syscalls") {
      o.count_syscalls = true;
      continue;
    }
    if (i + 1 >= argc) usage_error(fmt::format("unknown option or missing value: {}", arg));
    const std::string_view value = argv[++i];
    auto number = [&](auto& out, double lo, double hi) {
      if (!parse_number(value, out) || out < lo || out > hi) {
        usage_error(fmt::format("{} needs a number from {} to {}", arg, lo, hi));
      }
    };
    if (arg == "--ports") {
      o.port_counts.clear();
      std::stringstream list{std::string(value)};
      std::string item;
      while (std::getline(list, item, ',')) {
        int n = 0;
        if (!parse_number(std::string_view(item), n) || n < 1 || n > 256) usage_error("--ports takes counts from 1 to 256");
        o.port_counts.push_back(n);
      }
      if (o.port_counts.empty() || o.port_counts.size() > 4) usage_error("--ports takes one to four counts");
    } else if (arg == "--step-seconds") {
      number(o.step_seconds, 0.2, 30);
    } else if (arg == "--window-seconds") {
      number(o.window_seconds, 0.5, 60);
    } else if (arg == "--window-rounds") {
      number(o.window_rounds, 1, 10);
    } else if (arg == "--window-fraction") {
      number(o.window_fraction, 0.05, 1.0);
    } else if (arg == "--start-rate") {
      number(o.start_rate, 1000, 10e6);
    } else if (arg == "--max-rate") {
      number(o.max_rate, 1000, 10e6);
    } else if (arg == "--refine") {
      number(o.refine, 0, 8);
    } else if (arg == "--max-steps") {
      number(o.max_steps, 1, 40);
    } else if (arg == "--server-buffer") {
      int bytes = 0;
      number(bytes, 4096, 1 << 30);
      o.server_buffer = bytes;
    } else if (arg == "--fixed-rate") {
      double rate = 0;
      number(rate, 1000, 10e6);
      o.fixed_rate = rate;
    } else if (arg == "--skerrow-workers") {
      int n = 0;
      number(n, 1, 256);
      o.skerrow_workers = n;
    } else if (arg == "--skerrow") {
      o.skerrow = std::string(value);
    } else if (arg == "--skerrow-bind") {
      if (value != "127.0.0.1" && value != "0.0.0.0") usage_error("--skerrow-bind takes 127.0.0.1 or 0.0.0.0");
      o.skerrow_bind = std::string(value);
    } else {
      usage_error(fmt::format("unknown option: {}", arg));
    }
  }
  if (o.start_rate > o.max_rate) usage_error("--start-rate is above --max-rate");
  return o;
}

// ---------------------------------------------------------------------------------------------
// Small helpers

std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void sleep_seconds(double s) { std::this_thread::sleep_for(Seconds(s)); }

std::uint64_t random_u64() {
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) ^ rd();
}

// ---------------------------------------------------------------------------------------------
// The reference server (child mode, --reference): the least that an echo server can do per
// datagram, so that its figures are the floor to compare skerrow with.

int run_reference(int argc, char** argv) {
  std::uint64_t key = 0;
  int base = 0;
  int count = 0;
  int buffer = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const std::string_view value = argv[i + 1];
    bool ok = true;
    if (arg == "--key") ok = parse_number(value, key);
    else if (arg == "--base-port") ok = parse_number(value, base);
    else if (arg == "--num-sessions") ok = parse_number(value, count);
    else if (arg == "--buffer") ok = parse_number(value, buffer);
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "Error: bad reference argument %s\n", argv[i]);
      return 1;
    }
  }
  if (base < 1 || count < 1 || base + count > 65535) {
    std::fprintf(stderr, "Error: bad reference port range\n");
    return 1;
  }
  // Never outlive the benchmark, and never run for ever.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
  ::alarm(kChildLifetimeSeconds);

  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::perror("Error: socket");
      return 1;
    }
    if (buffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }
    const sockaddr_in local = loopback(static_cast<std::uint16_t>(base + i));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      std::fprintf(stderr, "Error: failed to bind 127.0.0.1:%d: %s\n", base + i, std::strerror(errno));
      return 1;
    }
    fds.push_back(fd);
  }

  const std::uint16_t first = static_cast<std::uint16_t>(base);
  const std::uint16_t last = static_cast<std::uint16_t>(base + count - 1);
  const std::array<std::uint8_t, 8> ports{static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first),
                                          static_cast<std::uint8_t>(last >> 8), static_cast<std::uint8_t>(last),
                                          0, 0, 0, 0};
  std::vector<std::thread> threads;
  for (const int fd : fds) {
    threads.emplace_back([fd, key, ports] {
      // One byte more than a Glimmet, so that an over-long datagram shows as such.
      std::array<std::uint8_t, skerrow::kGlimmetSize + 1> buf{};
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n != static_cast<ssize_t>(skerrow::kGlimmetSize)) continue;
        if (load_be64(buf.data() + 8) != key) continue;
        std::memcpy(buf.data() + 24, ports.data(), ports.size());
        ::sendto(fd, buf.data(), skerrow::kGlimmetSize, 0, reinterpret_cast<const sockaddr*>(&from), from_len);
      }
    });
  }
  for (auto& t : threads) t.join();  // never returns: the parent ends this process
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Child processes

// The children still alive, so that an interrupted benchmark does not leave servers behind.
std::array<std::atomic<pid_t>, 8> g_children{};

void remember_child(pid_t pid) {
  for (auto& slot : g_children) {
    pid_t none = 0;
    if (slot.compare_exchange_strong(none, pid)) return;
  }
}

void forget_child(pid_t pid) {
  for (auto& slot : g_children) {
    pid_t expected = pid;
    slot.compare_exchange_strong(expected, 0);
  }
}

extern "C" void on_fatal_signal(int sig) {
  for (auto& slot : g_children) {
    const pid_t pid = slot.load();
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  }
  ::_exit(128 + sig);
}

enum class Kind { skerrow, reference };

struct Server {
  Kind kind{};
  pid_t pid = -1;
  std::uint16_t base_port = 0;
  int ports = 0;
  std::string log_path;

  std::string name() const { return kind == Kind::skerrow ? "skerrow" : "reference"; }
};

// Binds `count` consecutive loopback ports to see that they are free, then lets them go again.
// Another program may take one in between; the caller retries with another range then.
std::optional<std::uint16_t> find_free_range(int count, std::mt19937_64& rng, std::uint16_t avoid_lo,
                                             std::uint16_t avoid_hi) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto base = static_cast<std::uint16_t>(20000 + (rng() % 40000));
    if (base + count > 65535) continue;
    if (base <= avoid_hi && base + count - 1 >= avoid_lo) continue;
    std::vector<int> held;
    bool free = true;
    for (int i = 0; i < count && free; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = loopback(static_cast<std::uint16_t>(base + i));
      free = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
      if (fd >= 0) held.push_back(fd);
    }
    for (const int fd : held) ::close(fd);
    if (free) return base;
  }
  return std::nullopt;
}

std::string self_path() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// Starts the server with an argv (no shell), stdout to /dev/null and stderr to its log file.
// SKERROW_WORKER_THREADS is removed from the environment so that skerrow uses its default
// (or set to --skerrow-workers).
bool spawn_server(Server& s, std::uint64_t key, const Options& o, std::string& error) {
  std::vector<std::string> args;
  if (s.kind == Kind::skerrow) {
    args = {o.skerrow,      "--server", "--key",    std::to_string(key), "--base-port", std::to_string(s.base_port),
            "--num-sessions", std::to_string(s.ports), "--output", "json", "--duration",
            std::to_string(kChildLifetimeSeconds)};
    if (o.server_buffer) {
      for (const char* opt : {"--recv-buffer", "--send-buffer"}) {
        args.push_back(opt);
        args.push_back(std::to_string(*o.server_buffer));
      }
    }
    args.push_back(o.skerrow_bind);
  } else {
    args = {self_path(), "--reference", "--key", std::to_string(key), "--base-port", std::to_string(s.base_port),
            "--num-sessions", std::to_string(s.ports)};
    if (o.server_buffer) {
      args.push_back("--buffer");
      args.push_back(std::to_string(*o.server_buffer));
    }
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string workers = o.skerrow_workers ? fmt::format("SKERROW_WORKER_THREADS={}", *o.skerrow_workers) : "";
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("SKERROW_WORKER_THREADS=")) continue;
    envp.push_back(*e);
  }
  if (!workers.empty()) envp.push_back(workers.data());
  envp.push_back(nullptr);

  s.log_path = fmt::format("/tmp/echo_load.{}.{}-{}.log", ::getpid(), s.name(), s.ports);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, s.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A benchmark started in the background may have SIGINT ignored; its servers must not.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = fmt::format("cannot start {}: {}", argv[0], std::strerror(rc));
    return false;
  }
  s.pid = pid;
  remember_child(pid);
  return true;
}

// Gives the exit status when the child has ended, nothing while it runs.
std::optional<int> reap(Server& s, bool block) {
  if (s.pid <= 0) return 0;
  int status = 0;
  const pid_t r = ::waitpid(s.pid, &status, block ? 0 : WNOHANG);
  if (r == 0) return std::nullopt;
  forget_child(s.pid);
  s.pid = -1;
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool wait_exit(Server& s, double seconds) {
  const auto deadline = Clock::now() + Seconds(seconds);
  while (Clock::now() < deadline) {
    if (reap(s, false)) return true;
    sleep_seconds(0.02);
  }
  return false;
}

// skerrow drains for 5 s after SIGINT; a second SIGINT ends the drain at once.
void stop_server(Server& s) {
  if (s.pid <= 0) return;
  if (s.kind == Kind::skerrow) {
    ::kill(s.pid, SIGINT);
    if (wait_exit(s, 0.3)) return;
    ::kill(s.pid, SIGINT);
    if (wait_exit(s, 8.0)) return;
  } else {
    ::kill(s.pid, SIGTERM);
    if (wait_exit(s, 3.0)) return;
  }
  std::fprintf(stderr, "echo_load: %s (pid %d) did not stop; killing it\n", s.name().c_str(), s.pid);
  ::kill(s.pid, SIGKILL);
  reap(s, true);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// CPU time of every thread of the process, in seconds. The scheduler's per-thread run time
// (nanoseconds) is used when the kernel provides it; utime+stime (clock ticks) otherwise.
struct CpuReading {
  double seconds = 0;
  double tick_seconds = 0;     // utime+stime, for comparison
  double context_switches = 0;  // voluntary and involuntary, all threads
};

CpuReading read_cpu(pid_t pid) {
  CpuReading r;
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  const std::size_t paren = stat.rfind(')');
  if (paren != std::string::npos) {
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && (fields >> field); ++i) {
      if (i == 11 || i == 12) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
    }
    r.tick_seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  double ns = 0;
  bool have_schedstat = false;
  if (DIR* dir = ::opendir(fmt::format("/proc/{}/task", pid).c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::istringstream status(read_file(fmt::format("/proc/{}/task/{}/status", pid, e->d_name)));
      for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") == std::string::npos) continue;
        r.context_switches += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
      }
      const std::string line = read_file(fmt::format("/proc/{}/task/{}/schedstat", pid, e->d_name));
      if (line.empty()) continue;
      ns += std::strtod(line.c_str(), nullptr);
      have_schedstat = true;
    }
    ::closedir(dir);
  }
  r.seconds = have_schedstat ? ns / 1e9 : r.tick_seconds;
  return r;
}

bool have_schedstat() { return ::access("/proc/self/schedstat", R_OK) == 0; }

double rss_mib(pid_t pid) {
  std::istringstream in(read_file(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Load generator: one thread, one nonblocking socket, paced sendmmsg and batched recvmmsg.

struct StepResult {
  double rate = 0;     // asked for, datagrams/s
  double seconds = 0;  // sending time
  std::uint64_t sent = 0;
  std::uint64_t echoed = 0;     // valid echoes of this step's datagrams
  std::uint64_t malformed = 0;  // echoes of this step with a wrong size or port range
  double generator_cpu = 0;     // seconds of this thread's CPU time

  double loss() const { return sent == 0 ? 1.0 : 1.0 - static_cast<double>(echoed) / static_cast<double>(sent); }
  double offered_share() const { return static_cast<double>(sent) / (rate * seconds); }
  double echo_rate() const { return static_cast<double>(echoed) / seconds; }
  bool passed() const { return loss() < kLossLimit && offered_share() >= kMinOfferedShare && malformed == 0; }
  std::string verdict() const {
    if (malformed != 0) return "FAIL (malformed echoes)";
    if (offered_share() < kMinOfferedShare) return "FAIL (generator could not offer the rate)";
    if (loss() >= kLossLimit) return "FAIL (loss)";
    return "ok";
  }
};

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Generator {
 public:
  explicit Generator(std::uint64_t key) : key_(key), tag_(random_u64()) {}
  ~Generator() {
    if (fd_ >= 0) ::close(fd_);
  }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  bool open(std::string& error) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
      error = fmt::format("socket: {}", std::strerror(errno));
      return false;
    }
    // The forced variants pass the system maximum when we may; the plain ones are capped by it.
    const int size = kGeneratorBuffer;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    const sockaddr_in local = loopback(0);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      error = fmt::format("bind 127.0.0.1:0: {}", std::strerror(errno));
      return false;
    }
    for (int i = 0; i < kBatch; ++i) {
      send_iov_[i] = {send_buf_[i].data(), skerrow::kGlimmetSize};
      send_msg_[i].msg_hdr.msg_iov = &send_iov_[i];
      send_msg_[i].msg_hdr.msg_iovlen = 1;
      recv_iov_[i] = {recv_buf_[i].data(), recv_buf_[i].size()};
      recv_msg_[i].msg_hdr.msg_iov = &recv_iov_[i];
      recv_msg_[i].msg_hdr.msg_iovlen = 1;
    }
    return true;
  }

  int buffer_size(int option) const {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(fd_, SOL_SOCKET, option, &v, &len);
    return v;
  }

  // Sends one probe Glimmet to every port until each has answered with the right port range,
  // the server has exited, or the time is up.
  bool wait_ready(Server& s, double seconds, std::string& error) {
    std::vector<bool> answered(static_cast<std::size_t>(s.ports), false);
    int missing = s.ports;
    const std::uint64_t tag = ++tag_;
    const auto deadline = Clock::now() + Seconds(seconds);
    while (missing > 0) {
      if (Clock::now() >= deadline) {
        error = fmt::format("{} did not answer on all {} ports within {} s", s.name(), s.ports, seconds);
        return false;
      }
      if (const auto status = reap(s, false)) {
        error = fmt::format("{} exited with status {}", s.name(), *status);
        return false;
      }
      for (int i = 0; i < s.ports; ++i) {
        if (answered[static_cast<std::size_t>(i)]) continue;
        std::array<std::uint8_t, skerrow::kGlimmetSize> buf{};
        skerrow::encode(skerrow::Glimmet{0, key_, tag, 0, 0}, buf);
        const sockaddr_in to = loopback(static_cast<std::uint16_t>(s.base_port + i));
        ::sendto(fd_, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      const auto round_end = Clock::now() + std::chrono::milliseconds(100);
      while (missing > 0 && Clock::now() < round_end) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 10);
        std::array<std::uint8_t, 64> buf{};
        for (;;) {
          sockaddr_in from{};
          socklen_t from_len = sizeof from;
          const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
          if (n < 0) break;
          if (n != static_cast<ssize_t>(skerrow::kGlimmetSize)) continue;
          auto g = skerrow::decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
          if (!g || g->key != key_ || g->payload != tag) continue;
          if (g->first_port != s.base_port || g->last_port != s.base_port + s.ports - 1) {
            error = fmt::format("{} answered with the port range {}-{}", s.name(), g->first_port, g->last_port);
            return false;
          }
          const int index = ntohs(from.sin_port) - s.base_port;
          if (index >= 0 && index < s.ports && !answered[static_cast<std::size_t>(index)]) {
            answered[static_cast<std::size_t>(index)] = true;
            --missing;
          }
        }
      }
    }
    return true;
  }

  // Offers `rate` datagrams/s spread round-robin over the server's ports for `seconds`, then
  // waits a short while for the last echoes. Pacing is a token bucket that holds at most 2 ms of
  // traffic: after a stall the generator catches up by at most that much, so it never floods
  // the server with a backlog of its own making (missed datagrams show as an offered shortfall).
  // Between batches it sleeps for about 16 datagrams' time, at least 50 µs and at most 500 µs.
  StepResult run(const Server& s, double rate, double seconds) {
    StepResult r;
    r.rate = rate;
    r.seconds = seconds;
    const std::uint64_t tag = ++tag_;
    dests_.clear();
    for (int i = 0; i < s.ports; ++i) dests_.push_back(loopback(static_cast<std::uint16_t>(s.base_port + i)));
    const ExpectedRange range{s.base_port, static_cast<std::uint16_t>(s.base_port + s.ports - 1)};

    const double bucket = std::max(double{kBatch}, rate * 2e-3);
    const auto tick = std::chrono::duration_cast<Clock::duration>(Seconds(std::clamp(16.0 / rate, 50e-6, 500e-6)));
    const auto grace = std::chrono::milliseconds(250);
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
    auto last = start;
    double tokens = 1;
    for (;;) {
      const auto now = Clock::now();
      if (now < end) {
        tokens = std::min(bucket, tokens + rate * Seconds(now - last).count());
        last = now;
        while (tokens >= 1) {
          const int want = static_cast<int>(std::min<double>(kBatch, tokens));
          const int sent = send_batch(s.ports, tag, want);
          if (sent <= 0) break;
          tokens -= sent;
          r.sent += static_cast<std::uint64_t>(sent);
        }
      }
      receive_all(tag, range, r);
      if (now >= end && (r.echoed + r.malformed >= r.sent || now >= end + grace)) break;
      std::this_thread::sleep_for(now < end ? tick : std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::microseconds(500)));
    }
    r.generator_cpu = thread_cpu_seconds() - cpu_start;
    return r;
  }

 private:
  struct ExpectedRange {
    std::uint16_t first;
    std::uint16_t last;
  };

  int send_batch(int ports, std::uint64_t tag, int count) {
    for (int i = 0; i < count; ++i) {
      skerrow::encode(skerrow::Glimmet{sequence_++, key_, tag, 0, 0}, send_buf_[i]);
      send_msg_[i].msg_hdr.msg_name = &dests_[static_cast<std::size_t>(next_port_)];
      send_msg_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      next_port_ = (next_port_ + 1) % ports;
    }
    const int n = ::sendmmsg(fd_, send_msg_.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    return n;
  }

  // Reads what is queued, a bounded number of batches at a time.
  void receive_all(std::uint64_t tag, ExpectedRange range, StepResult& r) {
    for (int round = 0; round < 256; ++round) {
      const int n = ::recvmmsg(fd_, recv_msg_.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) {
        const unsigned len = recv_msg_[i].msg_len;
        const std::uint8_t* p = recv_buf_[i].data();
        if (len < 24 || load_be64(p + 8) != key_ || load_be64(p + 16) != tag) continue;  // not this step's
        const std::uint64_t ports = len == skerrow::kGlimmetSize ? load_be64(p + 24) : 0;
        if (len == skerrow::kGlimmetSize && ports == ((std::uint64_t{range.first} << 48) | (std::uint64_t{range.last} << 32))) {
          ++r.echoed;
        } else {
          ++r.malformed;
        }
      }
      if (n < kBatch) return;
    }
  }

  int fd_ = -1;
  std::uint64_t key_;
  std::uint64_t tag_;
  std::uint64_t sequence_ = 1;
  int next_port_ = 0;
  std::vector<sockaddr_in> dests_;
  std::array<std::array<std::uint8_t, skerrow::kGlimmetSize>, kBatch> send_buf_{};
  std::array<iovec, kBatch> send_iov_{};
  std::array<mmsghdr, kBatch> send_msg_{};
  std::array<std::array<std::uint8_t, 64>, kBatch> recv_buf_{};
  std::array<iovec, kBatch> recv_iov_{};
  std::array<mmsghdr, kBatch> recv_msg_{};
};

// ---------------------------------------------------------------------------------------------
// Search and measurement

struct Sustained {
  double offered = 0;  // highest offered rate that passed, datagrams/s
  double echo_rate = 0;  // echoes/s measured at that step
  bool at_max = false;   // passed at --max-rate: the true figure is higher
};

void print_step(const Server& s, const StepResult& r, bool search, const Options& o) {
  if (o.quiet) return;
  std::printf("  %-9s %3dp %-6s offered %9.0f/s  sent %9llu  echoed %9llu  loss %6.2f%%  gen cpu %3.0f%%  %s\n",
              s.name().c_str(), s.ports, search ? "search" : "window", r.rate, static_cast<unsigned long long>(r.sent),
              static_cast<unsigned long long>(r.echoed), 100.0 * r.loss(), 100.0 * r.generator_cpu / r.seconds,
              search ? r.verdict().c_str() : "");
  std::fflush(stdout);
}

// Ramps the offered rate up by 1.5x per step until a step fails, then bisects between the last
// rate that passed and the first that failed. A failing step is run once more before it counts,
// so that one burst of noise from elsewhere on the machine does not end the search.
Sustained find_sustained(Generator& gen, Server& s, const Options& o) {
  Sustained best;
  double bad = 0;
  int steps = 0;
  auto attempt = [&](double rate) {
    for (int tries = 0; tries < 2 && steps < o.max_steps; ++tries) {
      ++steps;
      const StepResult r = gen.run(s, rate, o.step_seconds);
      print_step(s, r, true, o);
      if (r.passed()) {
        if (rate > best.offered) best = {rate, r.echo_rate(), false};
        return true;
      }
      sleep_seconds(0.1);
    }
    bad = rate;
    return false;
  };

  double rate = o.start_rate;
  while (steps < o.max_steps && attempt(rate)) {
    if (rate >= o.max_rate) {
      best.at_max = true;
      return best;
    }
    rate = std::min(o.max_rate, rate * 1.5);
  }
  // Even the first rate failed: come down until one passes.
  while (best.offered == 0 && steps < o.max_steps && rate > 1000) {
    rate /= 2;
    attempt(rate);
  }
  for (int i = 0; i < o.refine && steps < o.max_steps && best.offered > 0 && bad > best.offered * 1.03; ++i) {
    attempt(std::sqrt(best.offered * bad));
  }
  return best;
}

struct Window {
  double cpu_seconds = 0;
  double tick_cpu_seconds = 0;
  double context_switches = 0;
  double syscalls = 0;
  std::uint64_t echoes = 0;
  std::uint64_t sent = 0;

  double us_per_echo() const { return echoes == 0 ? 0 : 1e6 * cpu_seconds / static_cast<double>(echoes); }
  double tick_us_per_echo() const { return echoes == 0 ? 0 : 1e6 * tick_cpu_seconds / static_cast<double>(echoes); }
  double switches_per_echo() const { return echoes == 0 ? 0 : context_switches / static_cast<double>(echoes); }
  double syscalls_per_echo() const { return echoes == 0 ? 0 : syscalls / static_cast<double>(echoes); }
  double loss() const { return sent == 0 ? 0 : 1.0 - static_cast<double>(echoes) / static_cast<double>(sent); }
};

// Counts the system calls of a process from now until finish(), with `perf stat` (a child with an
// argument vector). Gives -1 when perf is missing or may not attach.
class SyscallCount {
 public:
  explicit SyscallCount(pid_t target) : path_(fmt::format("/tmp/echo_load.{}.perf", ::getpid())) {
    std::vector<std::string> args = {"perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter",
                                     "-p", std::to_string(target), "-o", path_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&perf_, "perf", &actions, nullptr, argv.data(), environ) != 0) perf_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (perf_ > 0) remember_child(perf_);
  }
  double finish() {
    if (perf_ <= 0) return -1;
    ::kill(perf_, SIGINT);
    ::waitpid(perf_, nullptr, 0);
    forget_child(perf_);
    std::istringstream in(read_file(path_));
    ::unlink(path_.c_str());
    for (std::string line; std::getline(in, line);) {
      if (line.find("raw_syscalls:sys_enter") != std::string::npos) return std::strtod(line.c_str(), nullptr);
    }
    return -1;
  }

 private:
  std::string path_;
  pid_t perf_ = -1;
};

void measure_window(Generator& gen, Server& s, double rate, const Options& o, Window& w) {
  std::optional<SyscallCount> syscalls;
  if (o.count_syscalls) syscalls.emplace(s.pid);
  sleep_seconds(0.2);  // let the previous step's tail settle (and perf attach)
  const CpuReading before = read_cpu(s.pid);
  const StepResult r = gen.run(s, rate, o.window_seconds);
  const CpuReading after = read_cpu(s.pid);
  const double calls = syscalls ? syscalls->finish() : 0;
  print_step(s, r, false, o);
  if (!o.quiet && r.echoed > 0) {
    std::printf("  %-9s %3dp window CPU %.3f s, %.2f µs and %.2f context switches per echo", s.name().c_str(), s.ports,
                after.seconds - before.seconds, 1e6 * (after.seconds - before.seconds) / static_cast<double>(r.echoed),
                (after.context_switches - before.context_switches) / static_cast<double>(r.echoed));
    if (syscalls) std::printf(", %.2f system calls per echo", calls / static_cast<double>(r.echoed));
    std::printf("\n");
  }
  w.syscalls += calls;
  w.cpu_seconds += after.seconds - before.seconds;
  w.tick_cpu_seconds += after.tick_seconds - before.tick_seconds;
  w.context_switches += after.context_switches - before.context_switches;
  w.echoes += r.echoed;
  w.sent += r.sent;
}

struct PortResult {
  int ports = 0;
  Sustained skerrow;
  Sustained reference;
  double window_rate = 0;
  Window skerrow_window;
  Window reference_window;
  double skerrow_rss = 0;
  double reference_rss = 0;
};

bool start_server(Server& s, Generator& gen, std::uint64_t key, const Options& o, std::mt19937_64& rng,
                  std::uint16_t avoid_lo, std::uint16_t avoid_hi) {
  std::string error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto base = find_free_range(s.ports, rng, avoid_lo, avoid_hi);
    if (!base) {
      error = fmt::format("no {} free consecutive loopback ports", s.ports);
      break;
    }
    s.base_port = *base;
    if (!spawn_server(s, key, o, error)) break;
    if (gen.wait_ready(s, 10.0, error)) {
      if (!o.quiet) {
        std::printf("started %s (pid %d) on %s:%u-%u\n", s.name().c_str(), s.pid,
                    s.kind == Kind::skerrow ? o.skerrow_bind.c_str() : "127.0.0.1", s.base_port,
                    s.base_port + s.ports - 1);
        std::fflush(stdout);
      }
      return true;
    }
    stop_server(s);
    const std::string log = read_file(s.log_path);
    // Someone took a port between our check and the server's bind: try another range.
    if (log.find("failed to bind") == std::string::npos) {
      error += log.empty() ? "" : "\n" + log;
      break;
    }
  }
  std::fprintf(stderr, "echo_load: %s with %d ports did not start: %s\n", s.name().c_str(), s.ports, error.c_str());
  return false;
}

std::string ratio_text(double num, double den) { return den > 0 ? fmt::format("{:.2f}", num / den) : "-"; }

int run_benchmark(const Options& o) {
  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  // Accurate short sleeps for the generator's pacing.
  ::prctl(PR_SET_TIMERSLACK, 1000UL);

  if (::access(o.skerrow.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "echo_load: no skerrow executable at %s\n", o.skerrow.c_str());
    return 1;
  }
  const std::uint64_t key = random_u64();
  std::mt19937_64 rng(random_u64());
  Generator gen(key);
  std::string error;
  if (!gen.open(error)) {
    std::fprintf(stderr, "echo_load: load generator socket: %s\n", error.c_str());
    return 1;
  }
  const auto started = Clock::now();
  const std::string window_rate = o.fixed_rate ? fmt::format("{:.0f}/s", *o.fixed_rate)
                                               : fmt::format("{:.0f}% of the lower sustained rate", 100 * o.window_fraction);
  std::printf("echo load on 127.0.0.1: %u logical processors, step %.1f s, CPU window %d x %.1f s at %s\n",
              std::thread::hardware_concurrency(), o.step_seconds, o.window_rounds, o.window_seconds,
              window_rate.c_str());
  std::printf("generator socket buffers: receive %d KiB, send %d KiB; server buffers: %s; CPU source: %s\n",
              gen.buffer_size(SO_RCVBUF) / 1024, gen.buffer_size(SO_SNDBUF) / 1024,
              o.server_buffer ? fmt::format("{} bytes", *o.server_buffer).c_str() : "OS default",
              have_schedstat() ? "scheduler run time (schedstat)" : "utime+stime");
  std::fflush(stdout);

  std::vector<PortResult> results;
  for (std::size_t index = 0; index < o.port_counts.size(); ++index) {
    const int ports = o.port_counts[index];
    Server sk{Kind::skerrow, -1, 0, ports, {}};
    Server ref{Kind::reference, -1, 0, ports, {}};
    if (!start_server(sk, gen, key, o, rng, 0, 0)) return 1;
    if (!start_server(ref, gen, key, o, rng, sk.base_port, static_cast<std::uint16_t>(sk.base_port + ports - 1))) {
      stop_server(sk);
      return 1;
    }
    // Alternate which server goes first from one port count to the next.
    Server* order[2] = {&sk, &ref};
    if (index % 2 == 1) std::swap(order[0], order[1]);

    PortResult pr;
    pr.ports = ports;
    if (o.fixed_rate) {
      pr.window_rate = *o.fixed_rate;
    } else {
      for (Server* s : order) {
        (s->kind == Kind::skerrow ? pr.skerrow : pr.reference) = find_sustained(gen, *s, o);
      }
      const double lower = std::min(pr.skerrow.echo_rate, pr.reference.echo_rate);
      pr.window_rate = std::round(o.window_fraction * lower);
    }
    if (pr.window_rate >= 1000) {
      for (int round = 0; round < o.window_rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
          Server* s = order[(k + round) % 2];
          measure_window(gen, *s, pr.window_rate, o, s->kind == Kind::skerrow ? pr.skerrow_window : pr.reference_window);
        }
      }
    }
    // A server that died under load is a failure of the run, not a figure.
    for (Server* s : order) {
      if (const auto status = reap(*s, false)) {
        std::fprintf(stderr, "echo_load: %s with %d ports exited under load with status %d; its log: %s\n",
                     s->name().c_str(), ports, *status, s->log_path.c_str());
        stop_server(sk);
        stop_server(ref);
        return 1;
      }
    }
    pr.skerrow_rss = rss_mib(sk.pid);
    pr.reference_rss = rss_mib(ref.pid);
    stop_server(sk);
    stop_server(ref);
    ::unlink(sk.log_path.c_str());
    ::unlink(ref.log_path.c_str());
    results.push_back(pr);
  }

  const bool searched = !o.fixed_rate;
  std::printf("\n%-5s | %-31s | %-45s | %s\n", "", "sustained echoes/s, < 1% loss", "CPU µs per echo at one offered rate",
              "RSS MiB after load");
  std::printf("%-5s | %9s %10s %8s | %8s %8s %10s %6s %8s | %8s %10s\n", "ports", "skerrow", "reference", "ratio",
              "rate/s", "skerrow", "reference", "ratio", "loss", "skerrow", "reference");
  for (const PortResult& r : results) {
    const auto rate = [searched](const Sustained& s) {
      return searched ? fmt::format("{:.0f}{}", s.echo_rate, s.at_max ? "+" : "") : std::string("-");
    };
    std::printf("%-5d | %9s %10s %8s | %8.0f %8.2f %10.2f %6s %7.2f%% | %8.1f %10.1f\n", r.ports,
                rate(r.skerrow).c_str(), rate(r.reference).c_str(),
                ratio_text(r.skerrow.echo_rate, r.reference.echo_rate).c_str(), r.window_rate,
                r.skerrow_window.us_per_echo(), r.reference_window.us_per_echo(),
                ratio_text(r.skerrow_window.us_per_echo(), r.reference_window.us_per_echo()).c_str(),
                100.0 * std::max(r.skerrow_window.loss(), r.reference_window.loss()), r.skerrow_rss, r.reference_rss);
  }
  std::printf("ratio = skerrow / reference; + = passed at --max-rate (the real figure is higher); loss = the worse of\n"
              "the two servers during the CPU windows\n");

  std::printf("\ntargets:\n");
  const auto verdict = [](bool known, bool met) { return !known ? "n/a" : met ? "met" : "MISSED"; };
  for (const PortResult& r : results) {
    const bool have_rates = searched && r.reference.echo_rate > 0;
    const double rate_ratio = have_rates ? r.skerrow.echo_rate / r.reference.echo_rate : 0;
    const bool have_cpu = r.reference_window.us_per_echo() > 0 && r.skerrow_window.us_per_echo() > 0;
    const double cpu_ratio = have_cpu ? r.skerrow_window.us_per_echo() / r.reference_window.us_per_echo() : 0;
    std::printf("  %2d ports: sustained ratio %.2f (>= 0.80: %s), CPU ratio %.2f (<= 1.25: %s)", r.ports, rate_ratio,
                verdict(have_rates, rate_ratio >= 0.8), cpu_ratio, verdict(have_cpu, cpu_ratio <= 1.25));
    if (r.ports == 32) {
      std::printf(", skerrow RSS %.1f MiB (< 16: %s)", r.skerrow_rss, verdict(r.skerrow_rss > 0, r.skerrow_rss < 16));
    }
    std::printf("\n");
  }
  // One line per port count for scripts that collect several runs.
  for (const PortResult& r : results) {
    std::printf(
        "summary ports=%d skerrow_rate=%.0f reference_rate=%.0f window_rate=%.0f skerrow_us=%.3f reference_us=%.3f "
        "skerrow_tick_us=%.3f reference_tick_us=%.3f skerrow_cs=%.3f reference_cs=%.3f skerrow_rss_mib=%.2f "
        "reference_rss_mib=%.2f skerrow_syscalls=%.3f reference_syscalls=%.3f\n",
        r.ports, r.skerrow.echo_rate, r.reference.echo_rate, r.window_rate, r.skerrow_window.us_per_echo(),
        r.reference_window.us_per_echo(), r.skerrow_window.tick_us_per_echo(), r.reference_window.tick_us_per_echo(),
        r.skerrow_window.switches_per_echo(), r.reference_window.switches_per_echo(), r.skerrow_rss, r.reference_rss,
        r.skerrow_window.syscalls_per_echo(), r.reference_window.syscalls_per_echo());
  }
  std::printf("total %.0f s\n", Seconds(Clock::now() - started).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--reference") return run_reference(argc, argv);
  return run_benchmark(parse_options(argc, argv));
}
