// The many-targets client on loopback: real servers answer some targets while others cannot be
// resolved or answer nothing, and the targets file changes under the running client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using Json = nlohmann::json;

constexpr std::uint64_t kKey = 42;

// A targets file in the test's temporary directory, rewritten in place.
class TargetsFile {
 public:
  explicit TargetsFile(const std::string& name)
      : path_((std::filesystem::temp_directory_path() / fmt::format("skerrow-{}-{}.json", name, getpid())).string()) {}
  ~TargetsFile() { std::filesystem::remove(path_); }
  void write(const std::string& text) const {
    const std::string partial = path_ + ".new";
    std::ofstream(partial) << text;
    std::filesystem::rename(partial, path_);  // the client never reads half a file
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string target(const std::string& name, const std::string& host, std::uint16_t base, int sessions = 1,
                   std::string extra = "") {
  return fmt::format(R"({{"name":"{}","host":"{}","base_port":{},"num_sessions":{}{}}})", name, host, base, sessions,
                     extra);
}

std::string targets_json(const std::vector<std::string>& entries) {
  std::string out = R"({"targets":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

ChildProcess start_server(const std::string& address, std::uint16_t base, int sessions) {
  return ChildProcess({SKERROW_BINARY, "--server", "--key", std::to_string(kKey), "--base-port", std::to_string(base),
                       "-n", std::to_string(sessions), "--duration", "60", address});
}

// The JSON lines of a run's output, per target, in order.
std::map<std::string, std::vector<Json>> lines_by_target(const std::string& out) {
  std::map<std::string, std::vector<Json>> by_target;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("target")) continue;
    by_target[j["target"].get<std::string>()].push_back(std::move(j));
  }
  return by_target;
}

std::vector<Json> of_event(const std::vector<Json>& lines, const std::string& event) {
  std::vector<Json> out;
  for (const auto& j : lines) {
    if (j["event"] == event) out.push_back(j);
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<std::string> fleet_args(const std::string& path, std::vector<std::string> extra) {
  std::vector<std::string> args = {SKERROW_BINARY, "--key", std::to_string(kKey), "--targets", path, "--output", "json"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The run under an open-file limit of 200 (hard and soft).
constexpr const char* kPrlimit = "/usr/bin/prlimit";
std::vector<std::string> under_file_limit_200(std::vector<std::string> args) {
  args.insert(args.begin(), {kPrlimit, "--nofile=200:200", "--"});
  return args;
}

// Two servers answer three targets exactly, beside a name that never resolves and a port where
// nothing answers: those two are shown as such and take nothing from the others.
TEST(FleetRun, EachTargetCountsOnItsOwnBesideTargetsThatCannotBeMeasured) {
  const std::uint16_t one = testing::free_udp_port_range(2);
  const std::uint16_t two = testing::free_udp_port_range(1);
  const std::uint16_t nobody = testing::free_udp_port_range(1);
  ChildProcess a_server = start_server("127.0.0.1", one, 2);
  ChildProcess b_server = start_server("127.0.0.2", two, 1);
  std::this_thread::sleep_for(300ms);
  TargetsFile file("fleet-each");
  file.write(targets_json({target("a", "127.0.0.1", one, 2), target("b", "127.0.0.2", two, 1, R"(,"rate":10)"),
                           target("a.second_run-2", "127.0.0.1", one, 1),
                           target("ghost", "no-such-host.invalid", one, 1), target("silent", "127.0.0.1", nobody, 1)}));

  auto run = testing::run_to_end(fleet_args(file.path(), {"--rate", "20", "--duration", "4"}), 40s);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto lines = lines_by_target(run.out);
  for (const std::string name : {"a", "b", "a.second_run-2", "ghost", "silent"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(of_event(lines[name], "final").size(), 1u);
    EXPECT_GE(of_event(lines[name], "stats").size(), 3u) << "a snapshot every interval, measured or not";
    const Json final_report = of_event(lines[name], "final").front();
    EXPECT_EQ(final_report["received"], final_report["sent"]);
    EXPECT_EQ(final_report["lost"], 0u);
  }
  const std::map<std::string, std::uint64_t> rate = {{"a", 40}, {"b", 10}, {"a.second_run-2", 20}};
  for (const auto& [name, per_second] : rate) {
    const Json report = of_event(lines[name], "final").front();
    EXPECT_GE(report["sent"].get<std::uint64_t>(), per_second * 3) << name;
    EXPECT_LE(report["sent"].get<std::uint64_t>(), per_second * 5) << name;
    EXPECT_GT(report["rtt_p50_ns"].get<std::uint64_t>(), 0u) << name;
  }
  EXPECT_EQ(of_event(lines["ghost"], "final").front()["sent"], 0u);
  EXPECT_EQ(of_event(lines["silent"], "final").front()["sent"], 0u);
  EXPECT_NE(run.err.find("target ghost: cannot resolve 'no-such-host.invalid'"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("target silent: probe of 127.0.0.1:" + std::to_string(nobody) + " found no server"),
            std::string::npos)
      << run.err;
  a_server.send_signal(SIGINT);
  b_server.send_signal(SIGINT);
}

// A target's server drains and goes; a new one comes up on the same port: the target stops its
// sessions on the drain, waits for a server, and measures again with its totals carried on, while
// the target beside it is never interrupted.
TEST(FleetRun, ADrainedServerIsWaitedForAndMeasuredAgain) {
  const std::uint16_t base = testing::free_udp_port_range(1);
  const std::uint16_t steady_base = testing::free_udp_port_range(1);
  ChildProcess steady_server = start_server("127.0.0.1", steady_base, 1);
  auto draining_server = std::make_unique<ChildProcess>(
      std::vector<std::string>{SKERROW_BINARY, "--server", "--key", std::to_string(kKey), "--base-port",
                               std::to_string(base), "-n", "1", "--duration", "2", "127.0.0.1"});
  std::this_thread::sleep_for(300ms);
  TargetsFile file("fleet-drain");
  file.write(targets_json({target("d", "127.0.0.1", base), target("steady", "127.0.0.1", steady_base)}));

  ChildProcess client(fleet_args(file.path(), {"--rate", "20", "--duration", "14"}));
  ASSERT_TRUE(client.wait_for_stderr("target d: server draining, stopping its sessions", 10s)) << client.stderr_text();
  ASSERT_TRUE(draining_server->wait_for_exit(15s).has_value());
  ASSERT_TRUE(client.wait_for_stderr("target d: probe of 127.0.0.1:" + std::to_string(base) + " found no server", 5s))
      << client.stderr_text();
  const auto sent_before = of_event(lines_by_target(client.stdout_text())["d"], "stats").back()["sent"].get<std::uint64_t>();
  ChildProcess again = start_server("127.0.0.1", base, 1);
  ASSERT_TRUE(client.wait_for_stderr("target d: 127.0.0.1:" + std::to_string(base) + " answers again", 5s))
      << client.stderr_text();

  ASSERT_TRUE(client.wait_for_exit(30s).has_value());
  const auto lines = lines_by_target(client.stdout_text());
  const Json d = of_event(lines.at("d"), "final").front();
  EXPECT_GE(d["sent"].get<std::uint64_t>(), sent_before + 20) << "measured again after the new server came";
  EXPECT_EQ(d["received"], d["sent"]);
  EXPECT_EQ(d["lost"], 0u);
  const Json steady = of_event(lines.at("steady"), "final").front();
  EXPECT_GE(steady["sent"].get<std::uint64_t>(), 13u * 20);
  EXPECT_EQ(steady["received"], steady["sent"]);
  EXPECT_EQ(client.stderr_text().find("target steady: server draining"), std::string::npos);
  steady_server.send_signal(SIGINT);
  again.send_signal(SIGINT);
}

// A hundred targets under an open-file limit that holds their sessions' sockets but not a probe
// socket each beside them (which a probe of every target while all measure, after a silence,
// would need): the probes take turns, 36 at a time, and every target is measured exactly.
TEST(FleetRun, ProbesTakeTurnsUnderATightOpenFileLimit) {
  if (!std::filesystem::exists(kPrlimit)) GTEST_SKIP() << "needs " << kPrlimit;
  const std::uint16_t base = testing::free_udp_port_range(1);
  ChildProcess server = start_server("127.0.0.1", base, 1);
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> entries;
  for (int i = 0; i < 100; ++i) entries.push_back(target(fmt::format("t{}", i), "127.0.0.1", base));
  TargetsFile file("fleet-files");
  file.write(targets_json(entries));
  // 100 sessions, 16 probes and 64 kept files fit in 200, with room for 20 more probes.
  auto run = testing::run_to_end(under_file_limit_200(fleet_args(file.path(), {"--rate", "5", "--duration", "3"})), 30s);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err.find("cannot use a socket"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("found no server"), std::string::npos) << run.err;
  auto lines = lines_by_target(run.out);
  ASSERT_EQ(lines.size(), 100u);
  for (const auto& [name, of_target] : lines) {
    const auto finals = of_event(of_target, "final");
    ASSERT_EQ(finals.size(), 1u) << name;
    EXPECT_GE(finals.front()["sent"].get<std::uint64_t>(), 5u) << name;
    EXPECT_EQ(finals.front()["received"], finals.front()["sent"]) << name;
  }
  server.send_signal(SIGINT);
}

// A reload that needs more sockets than the open-file limit allows is not applied: the targets
// that run go on untouched and none of the file's is started half-way; a file that fits again is.
TEST(FleetRun, AReloadBeyondTheOpenFileLimitIsNotApplied) {
  if (!std::filesystem::exists(kPrlimit)) GTEST_SKIP() << "needs " << kPrlimit;
  const std::uint16_t base = testing::free_udp_port_range(1);
  ChildProcess server = start_server("127.0.0.1", base, 1);
  std::this_thread::sleep_for(300ms);
  auto entries = [&](const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(target(fmt::format("{}{}", prefix, i), "127.0.0.1", base));
    return out;
  };
  TargetsFile file("fleet-reload-files");
  file.write(targets_json(entries("t", 10)));
  ChildProcess client(under_file_limit_200(fleet_args(file.path(), {"--rate", "20", "--duration", "8"})));
  ASSERT_TRUE(client.wait_for_stderr("watching 10 targets", 5s)) << client.stderr_text();

  file.write(targets_json(entries("t", 150)));  // 150 sessions, 16 probes and 64 kept files: 230
  ASSERT_TRUE(client.wait_for_stderr("(changed) not applied: its 150 targets need 166 sockets, but only 200 files "
                                     "can be open at once (64 of them kept for the log, the metrics endpoint and "
                                     "pipes); the 10 targets running go on",
                                     5s))
      << client.stderr_text();
  file.write(targets_json(entries("t", 20)));
  ASSERT_TRUE(client.wait_for_stderr("10 added, 0 removed, 0 changed, 20 running", 5s)) << client.stderr_text();

  ASSERT_TRUE(client.wait_for_exit(30s).has_value());
  EXPECT_EQ(client.stderr_text().find("cannot use a socket"), std::string::npos) << client.stderr_text();
  const auto lines = lines_by_target(client.stdout_text());
  EXPECT_EQ(lines.size(), 20u);  // never one of the 150
  for (int i = 0; i < 10; ++i) {
    const auto finals = of_event(lines.at(fmt::format("t{}", i)), "final");
    ASSERT_EQ(finals.size(), 1u) << i;  // never restarted
    EXPECT_GE(finals.front()["sent"].get<std::uint64_t>(), 100u) << i;
    EXPECT_EQ(finals.front()["received"], finals.front()["sent"]) << i;
  }
  server.send_signal(SIGINT);
}

// With --packets every target sends its own quota and the run ends when all have; pretty lines
// carry the target's name.
TEST(FleetRun, APacketQuotaIsEachTargetsAndPrettyLinesNameTheTarget) {
  const std::uint16_t base = testing::free_udp_port_range(3);
  ChildProcess server = start_server("127.0.0.1", base, 3);
  std::this_thread::sleep_for(300ms);
  TargetsFile file("fleet-quota");
  file.write(targets_json({target("x", "127.0.0.1", base, 3), target("y", "127.0.0.1", base, 1, R"(,"rate":50)")}));

  auto counted = testing::run_to_end(fleet_args(file.path(), {"--rate", "25", "--packets", "30"}), 30s);
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
  auto lines = lines_by_target(counted.out);
  for (const std::string name : {"x", "y"}) {
    ASSERT_EQ(of_event(lines[name], "final").size(), 1u) << name;
    const Json report = of_event(lines[name], "final").front();
    EXPECT_EQ(report["sent"], 30u) << name;
    EXPECT_EQ(report["received"], 30u) << name;
  }

  auto pretty = testing::run_to_end({SKERROW_BINARY, "--key", std::to_string(kKey), "--targets", file.path(), "--rate",
                                     "25", "--packets", "30"},
                                    30s);
  ASSERT_EQ(pretty.exit_code, 0) << pretty.err;
  std::map<std::string, int> finals, snapshots;
  std::istringstream in(pretty.out);
  for (std::string line; std::getline(in, line);) {
    for (const std::string name : {"x", "y"}) {
      if (line.find(" " + name + ": final: rtt_avg=") != std::string::npos &&
          line.find(" sent=30 received=30 inflight=0 lost=0 ") != std::string::npos) {
        ++finals[name];
      } else if (line.find(" " + name + ": rtt_avg=") != std::string::npos) {
        ++snapshots[name];
      }
    }
  }
  EXPECT_EQ(finals["x"], 1) << pretty.out;
  EXPECT_EQ(finals["y"], 1) << pretty.out;
  EXPECT_GE(snapshots["x"], 1) << pretty.out;
  server.send_signal(SIGINT);
}

// The file changes under the run: a removed target reports and stops, a changed one reports and
// starts again from zero, an added one starts, the unchanged one goes on untouched; a file that
// no longer parses changes nothing.
TEST(FleetRun, ReloadsTheTargetsFileWhenItChangesAndOnHangup) {
  const std::uint16_t base = testing::free_udp_port_range(1);
  ChildProcess server = start_server("127.0.0.1", base, 1);
  std::this_thread::sleep_for(300ms);
  TargetsFile file("fleet-reload");
  const std::string keep = target("keep", "127.0.0.1", base);
  file.write(targets_json({keep, target("gone", "127.0.0.1", base), target("changed", "127.0.0.1", base)}));

  ChildProcess client(fleet_args(file.path(), {"--rate", "20", "--duration", "12"}));
  auto stats_of = [&](const std::string& name) { return of_event(lines_by_target(client.stdout_text())[name], "stats"); };
  ASSERT_TRUE(wait_until([&] { return stats_of("changed").size() >= 2; }, 10s)) << client.stderr_text();

  file.write(targets_json({keep, target("changed", "127.0.0.1", base, 1, R"(,"rate":10)"),
                           target("added", "127.0.0.1", base)}));
  ASSERT_TRUE(wait_until([&] { return stats_of("added").size() >= 2; }, 10s)) << client.stderr_text();
  ASSERT_TRUE(client.wait_for_stderr("1 added, 1 removed, 1 changed, 3 running", 2s)) << client.stderr_text();

  // A broken file, then a hang-up: neither changes what runs.
  file.write(R"({"targets": [)");
  ASSERT_TRUE(client.wait_for_stderr("not applied", 5s)) << client.stderr_text();
  client.send_signal(SIGHUP);
  ASSERT_TRUE(client.wait_for_stderr("(SIGHUP) not applied", 5s)) << client.stderr_text();

  ASSERT_TRUE(client.wait_for_exit(30s).has_value());
  const auto lines = lines_by_target(client.stdout_text());
  // gone: one final report, when it was removed, before the run ended.
  ASSERT_EQ(of_event(lines.at("gone"), "final").size(), 1u);
  EXPECT_LT(of_event(lines.at("gone"), "final").front()["uptime_ms"].get<std::uint64_t>(), 11'000u);
  // changed: the first life's final report, then a second life that starts from zero.
  const auto& changed = lines.at("changed");
  const auto first_life_end = std::find_if(changed.begin(), changed.end(), [](const Json& j) { return j["event"] == "final"; });
  ASSERT_NE(first_life_end, changed.end());
  ASSERT_EQ(of_event(changed, "final").size(), 2u);
  ASSERT_NE(first_life_end + 1, changed.end());
  EXPECT_LT((*(first_life_end + 1))["sent"].get<std::uint64_t>(), (*first_life_end)["sent"].get<std::uint64_t>())
      << "the second life counts from zero";
  // keep: never restarted, its totals only grow.
  const auto kept = of_event(lines.at("keep"), "stats");
  ASSERT_GE(kept.size(), 8u);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    EXPECT_GE(kept[i]["sent"].get<std::uint64_t>(), kept[i - 1]["sent"].get<std::uint64_t>()) << i;
  }
  EXPECT_EQ(of_event(lines.at("keep"), "final").size(), 1u);
  const Json keep_final = of_event(lines.at("keep"), "final").front();
  EXPECT_GE(keep_final["sent"].get<std::uint64_t>(), 200u);
  EXPECT_EQ(keep_final["received"], keep_final["sent"]);
  EXPECT_EQ(of_event(lines.at("added"), "final").size(), 1u);
  server.send_signal(SIGINT);
}

}  // namespace
}  // namespace skerrow
