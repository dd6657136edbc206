// Loopback benchmark of the POST path, against scripts/collector.py.
//
//   post_load            backlog: 10,000 queued snapshot texts delivered by the POST actor over plain
//                        HTTP and over HTTPS pinned to a self-signed certificate: texts per second,
//                        connections and TLS handshakes per 1,000 texts; and the memory a queued
//                        text costs (86,400 snapshots, a day at one per second).
//   post_load --outage   a client run posting one snapshot per second to a collector that refuses
//                        connections for its first 60 s: do all texts arrive, in order?
// The collector is a Python program: the backlog rate is bounded by it, not only by skerrow.
// Every process it starts is stopped by PID; traffic stays on loopback.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "post/post_actor.hpp"
#include "runtime/runtime.hpp"

// Runs skerrow's POST path against a collector child process and judges the result from the files
// the children write. The backlog path waits for the collector to announce its URL, puts that into
// a PostConfig, fills the actor's queue and waits for its task to end, then counts events in the
// collector's record. The outage path gives a client run the URL of a port where nothing listens
// yet, starts the collector there later, and compares the client's printed reports with the
// recorded bodies. In both, a collector is stopped only once its sender has ended.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs argv[0], looked up on PATH when it has no slash, with stdout going to a freshly truncated
// `out` and the other streams to /dev/null. The caller owns the returned pid and has to reap it.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers borrow from argv's strings, which outlive the call; the array has to end with a
  // null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Blocks until the child has exited and is reaped, so nothing writes to its files afterwards.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A file that cannot be opened reads as empty text, which start_collector's polling takes as "not
// ready yet".
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// The record holds one JSON event per line; url stays empty if the collector did not announce
// itself in time.
struct Collector {
  pid_t pid = -1;
  std::string url;
  fs::path record;
};
// Polls the collector's stdout up to 500 times, 20 ms apart, so it gives up after about 10 s.
Collector start_collector(const fs::path& dir, const std::string& name, std::vector<std::string> extra) {
  Collector c;
  c.record = dir / (name + ".jsonl");
  std::vector<std::string> argv{python(), SKERROW_SOURCE_DIR "/scripts/collector.py", "--status", "200", "--record",
                                c.record.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const fs::path out = dir / (name + ".out");
  c.pid = spawn(argv, out);
  for (int i = 0; i < 500 && c.url.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    const std::string text = read_file(out);
    const std::string marker = "collector listening on ";
    // The newline is required too, so that a half-written line is not taken for the URL. With the
    // marker (23 characters) at 0 and the newline at 44, the URL is the 21 characters from 23.
    if (auto at = text.find(marker); at != std::string::npos && text.find('\n', at) != std::string::npos) {
      c.url = text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
    }
  }
  return c;
}

std::size_t count_events(const fs::path& record, const std::string& kind) {
  std::size_t n = 0;
  std::istringstream in(read_file(record));
  for (std::string line; std::getline(in, line);) {
    // Matches the raw text instead of parsing it, so both spacings after the colon are tried; a
    // line counts once at most.
    if (line.find("\"event\": \"" + kind + "\"") != std::string::npos ||
        line.find("\"event\":\"" + kind + "\"") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

// A client snapshot as the Aggregator renders it.
std::string snapshot(int i) {
  // Doubled braces are fmt's escape for literal ones; the three single pairs take received, sent
  // and uptime_ms, so i = 2 gives 2048, 2050 and 2000.
  return fmt::format(
      R"({{"duplicated":0,"event":"stats","icmp_host_unreachable":0,"icmp_network_unreachable":0,)"
      R"("icmp_port_unreachable":0,"lost":3,"received":{},"recv_error":0,"reordered":1,"rtt_avg_ns":117219,)"
      R"("rtt_max_ns":301355,"rtt_min_ns":83809,"rtt_p50_ns":106496,"rtt_p90_ns":147456,"rtt_p95_ns":180224,)"
      R"("rtt_p99_ns":327680,"send_error":0,"sent":{},"tag":"bench","timestamp":"2026-12-13T19:22:45.398582655+00:00",)"
      R"("too_high":0,"too_low":0,"uptime_ms":{}}})",
      i * 1024, i * 1024 + 2, i * 1000);
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The number follows the 6 characters of "VmRSS:"; stol skips the blanks before it and stops
    // at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void backlog(const std::string& label, const skerrow::PostConfig& config, const fs::path& record) {
  using namespace skerrow;
  constexpr int kTexts = 10000;
  asio::io_context io(1);
  // Without this guard io.run() could return at once, since the loop thread starts before the
  // actor has given it work.
  auto work = asio::make_work_guard(io);
  set_runtime_executors({io.get_executor()});
  std::thread loop([&] { io.run(); });
  auto actor = start_post_actor(config);
  if (!actor) {
    std::fprintf(stderr, "%s\n", actor.error().c_str());
    std::exit(1);
  }
  for (int i = 0; i < kTexts; ++i) actor->queue->try_send(snapshot(i));
  // The wait below ends only when the actor's task finishes, so the queue is first told that no
  // more texts will come.
  actor->queue->close();
  const auto t0 = std::chrono::steady_clock::now();
  while (!actor->task.finished()) std::this_thread::sleep_for(1ms);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The loop thread must be joined before io, which it uses, goes out of scope.
  work.reset();
  io.stop();
  loop.join();
  const std::size_t requests = count_events(record, "request");
  // Rates use the requests the collector recorded, not kTexts. One handshake for 10,000 requests
  // prints 0.10 per 1,000; the max avoids dividing by zero when none arrived.
  std::printf("  %-14s %5zu texts in %.2f s: %7.0f texts/s; %zu connection(s), %zu TLS handshake(s): %.2f per 1,000 texts\n",
              label.c_str(), requests, secs, requests / secs, count_events(record, "connection"),
              count_events(record, "handshake"), 1000.0 * count_events(record, "handshake") / std::max<std::size_t>(requests, 1));
}

int outage() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("post_load.{}", ::getpid());
  fs::create_directories(dir);
  // Fixed up front because the client's config must name the port before the collector exists. Pid
  // 12345 gives TCP port 42345 and, below, UDP port 52345.
  const int port = 30000 + ::getpid() % 20000;
  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/collect", port);
  // The temporary stream closes at the end of this statement, so the config is complete before the
  // client starts.
  std::ofstream(dir / "post.json") << fmt::format(
      R"({{"url": "{}", "initial_sleep_ms": 500, "max_sleep_ms": 4000}})", url);
  const int udp = 40000 + ::getpid() % 20000;
  const pid_t server = spawn({SKERROW_BINARY, "--server", "--key", "3", "-p", std::to_string(udp), "-n", "2",
                              "--duration", "120", "127.0.0.1"},
                             dir / "server.out");
  std::this_thread::sleep_for(500ms);
  const pid_t client = spawn({SKERROW_BINARY, "--key", "3", "-p", std::to_string(udp), "-n", "2", "--duration", "75",
                              "-o", "json", "--config", (dir / "post.json").string(), "--tag", "outage", "127.0.0.1"},
                             dir / "client.out");
  std::printf("outage: collector down for 60 s, client run of 75 s, one snapshot per second\n");
  std::this_thread::sleep_for(60s);
  // The client has roughly 15 s of its 75 s run left to deliver what piled up.
  Collector c = start_collector(dir, "collector", {"--port", std::to_string(port)});
  int status = 0;
  ::waitpid(client, &status, 0);
  std::this_thread::sleep_for(1s);
  stop(c.pid);
  ::kill(server, SIGINT);
  ::kill(server, SIGINT);
  ::waitpid(server, &status, 0);

  std::vector<std::string> printed, posted;
  std::istringstream out(read_file(dir / "client.out"));
  for (std::string line; std::getline(out, line);) {
    // Keeps only lines that start like a JSON object; other output is no report.
    if (!line.empty() && line.front() == '{') printed.push_back(line);
  }
  std::istringstream rec(read_file(c.record));
  for (std::string line; std::getline(rec, line);) {
    // With exceptions off, a line that does not parse comes back discarded and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("event", "") == "request") posted.push_back(j["body"]);
  }
  std::size_t in_order = 0;
  for (std::size_t i = 0; i < std::min(printed.size(), posted.size()); ++i) {
    // Compared by index, so one missing or repeated text shifts those after it and they no longer
    // match.
    if (printed[i] == posted[i]) ++in_order;
  }
  std::printf("  printed %zu texts, collector received %zu; the first %zu match byte for byte in order%s\n",
              printed.size(), posted.size(), in_order,
              posted.size() + 1 == printed.size() ? " (the final report is made again for printing)" : "");
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--outage") return outage();
  using namespace skerrow;
  const fs::path dir = fs::temp_directory_path() / fmt::format("post_load.{}", ::getpid());
  fs::create_directories(dir);

  // Memory: a day of snapshots waiting in the queue.
  {
    constexpr int kQueued = 86400;
    // Measured before the backlog runs, as heap memory they had freed could be reused and hide the
    // growth.
    const long before = rss_kib();
    TextChannel queue(kMaxPostQueueSize);
    for (int i = 0; i < kQueued; ++i) queue.try_send(snapshot(i));
    // Read while the queue is still in scope and holds its texts. A growth of 43,200 KiB would
    // print 42.2 MiB and 512 bytes per text.
    const long after = rss_kib();
    std::printf("memory: %d queued snapshots (%zu bytes of JSON each) cost %.1f MiB: %.0f bytes per text\n", kQueued,
                snapshot(1).size(), (after - before) / 1024.0, (after - before) * 1024.0 / kQueued);
  }

  std::printf("backlog of 10,000 snapshots through the POST actor\n");
  {
    // Port 0 lets the system pick a free port; the real one is learned from the announced URL.
    Collector c = start_collector(dir, "http", {"--port", "0"});
    PostConfig config;
    config.url = c.url;
    config.auth_secret = "bench";
    backlog("plain HTTP", config, c.record);
    stop(c.pid);
  }
  {
    // Waits for each openssl command, as the second needs the first one's certificate. Each run
    // truncates openssl.out, so only the fingerprint line is left to read.
    const auto run = [&](std::vector<std::string> argv) {
      const pid_t p = spawn(argv, dir / "openssl.out");
      int status = 0;
      ::waitpid(p, &status, 0);
    };
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "key.pem").string(), "-out",
         (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=other.invalid"});
    run({"openssl", "x509", "-in", (dir / "cert.pem").string(), "-noout", "-fingerprint", "-sha256"});
    const std::string line = read_file(dir / "openssl.out");
    Collector c = start_collector(dir, "https", {"--port", "0", "--tls", (dir / "cert.pem").string(),
                                                 (dir / "key.pem").string()});
    PostConfig config;
    config.url = c.url;
    config.auth_secret = "bench";
    // A SHA-256 fingerprint is 32 bytes: 64 hex digits and 31 colons make 95 characters after the
    // '=', which leaves out the newline.
    config.tls_sha256 = line.substr(line.find('=') + 1, 95);
    backlog("pinned HTTPS", config, c.record);
    stop(c.pid);
  }
  fs::remove_all(dir);
  return 0;
}
