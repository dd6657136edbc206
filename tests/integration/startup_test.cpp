// Start-up of the built binary: the log file, the client's target resolution and the early exits.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the built binary to its end with chosen arguments and checks the exit code and what it
// wrote to standard error or to its log file. Each test that needs files makes a directory under
// the temporary path with its own process id in the name, clears it first and removes it at its
// end. The child reads those files itself, so they must be closed before it starts. A path that
// cannot be opened reads here as an empty string, so a missing log shows up as a failed search for
// its text.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Startup, LogFileTakesEverythingWithoutColour) {
  const fs::path dir = fs::temp_directory_path() / ("skerrow-startup-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Neither parent directory exists after the removal above, so the log can only be found if the
  // program creates the whole path.
  const fs::path log = dir / "nested" / "deeper" / "skerrow.log";
  const std::uint16_t base = testing::free_udp_port_range(1);
  // The one-second duration ends the server by itself, so no signal is needed for the run to
  // finish.
  auto result = testing::run_to_end({SKERROW_BINARY, "--server", "--key", "5", "--base-port", std::to_string(base),
                                     "-n", "1", "--duration", "1", "--log-file", log.string(), "127.0.0.1"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // With a log file both streams stay empty: the start-up lines and the statistics are all looked
  // for in the file.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  const std::string text = read_all(log);
  EXPECT_NE(text.find("skerrow starting"), std::string::npos) << text;
  // Nobody sends to this server, so its final count is exactly zero.
  EXPECT_NE(text.find("final: packets_received=0"), std::string::npos) << text;
  // The escape byte opens every ANSI colour sequence, so its absence rules them all out.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "colour codes in the log file";

  // A failed check after the file is open lands in the file too.
  auto failed = testing::run_to_end({SKERROW_BINARY, "--log-file", log.string()});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "");
  EXPECT_NE(read_all(log).find("Error: --key is required\n"), std::string::npos);
  fs::remove_all(dir);
}

TEST(Startup, EarlyExitsAndClientResolution) {
  // Client runs whose second passes while nobody answers the probe have failed, as a probe that
  // times out fails; they get as far as their start-up lines.
  const std::string port = std::to_string(testing::free_udp_port_range(1));
  // The expected text is searched for anywhere in standard error. Entries that stop after a colon
  // leave out the reason that follows. In the two ring buffer cases 32 is a power of two, while
  // 96, reached with -T 3, is not and so takes the modulo mode.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string in_stderr;
  } cases[] = {
      {{"--key", "1", "--log-file", "/dev/null/cannot/log.txt"}, 1, "Error: cannot open log file /dev/null/cannot/log.txt: "},
      {{"--key", "1", "no-such-host.invalid"}, 1, "Error: failed to resolve target 'no-such-host.invalid': "},
      {{"--key", "1", "-p", port, "--duration", "1", "127.0.0.1"}, 1, "ringbuffer mode: PoT2 (capacity=32)"},
      {{"--key", "1", "-p", port, "--duration", "1", "-T", "3", "127.0.0.1"}, 1, "ringbuffer mode: modulo (capacity=96)"},
      {{"--key", "1", "-p", port, "--duration", "1", "::1"}, 1, "Resolved target address"},
      {{"--key", "1", "--service", "svc"}, 1, "Error: --service is only available on Windows\n"},
      {{"--install-service", "svc", "--server", "--key", "1"}, 1, "Error: --install-service is only available on Windows\n"},
      {{"--uninstall-service", "svc"}, 1, "Error: --uninstall-service is only available on Windows\n"},
      {{"--key", "1", "--config", "/nonexistent/x.json", "--tag", "t", "127.0.0.1"}, 1, "Error: failed to read config '/nonexistent/x.json': "},
      // The push's settings are checked before anything is measured.
      {{"--server", "--key", "1", "--metrics-instance", "a"}, 1,
       "Error: --metrics-instance needs --metrics-push or --metrics-push-config\n"},
      {{"--server", "--key", "1", "--metrics-push", "http://u:pw@127.0.0.1:1/x"}, 1,
       "Error: --metrics-push URL carries credentials"},
      {{"--server", "--key", "1", "--metrics-push", "udp://127.0.0.1:1/x"}, 1, "Error: --metrics-push needs an http"},
      {{"--server", "--key", "1", "--metrics-push", "http://127.0.0.1:1/x", "--metrics-push-queue", "0"}, 1,
       "Error: --metrics-push-queue must be greater than zero\n"},
      {{"--server", "--key", "1", "--metrics-push", "http://127.0.0.1:1/x", "--metrics-instance="}, 1,
       "Error: --metrics-instance must not be empty\n"},
      {{"--server", "--key", "1", "--metrics-push-config", "/nonexistent/p.json"}, 1,
       "Error: failed to read config '/nonexistent/p.json': "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {SKERROW_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = testing::run_to_end(argv);
    // The last argument labels a failing case, so no case may have an empty argument list.
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args.back() << "\n" << result.err;
    EXPECT_NE(result.err.find(c.in_stderr), std::string::npos) << result.err;
  }
}

// The targets file is read and its sockets counted before anything is bound: a file that cannot
// run ends the start with 1 and says why.
TEST(Startup, TargetsFileRefusals) {
  // The prefix differs from that of the log file test, so the two keep apart even within one
  // process.
  const fs::path dir = fs::temp_directory_path() / ("skerrow-startup-targets-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string fleet = (dir / "fleet.json").string();
  {
    // The enclosing block closes the stream, which flushes the file before a child reads it.
    std::ofstream out(fleet);
    out << "{\"targets\": [\n";
    // The comma goes before each entry but the first, so the list of t0 to t199 has no trailing
    // comma and parses.
    for (int i = 0; i < 200; ++i) out << (i > 0 ? ",\n" : "") << "  {\"name\": \"t" << i << "\", \"host\": \"127.0.0.1\"}";
    out << "\n]}\n";
  }
  const std::string broken = (dir / "broken.json").string();
  // The temporary stream closes at the end of this statement. The comma after the only target is
  // column 40, so the parser stops at the bracket in column 41.
  std::ofstream(broken) << "{\"targets\": [{\"name\": \"a\", \"host\": \"h\"},]}";

  auto bad = testing::run_to_end({SKERROW_BINARY, "--key", "1", "--targets", broken});
  EXPECT_EQ(bad.exit_code, 1);
  // The comparison runs from the first "Error: " to the end of the output, so anything printed
  // after the message fails it too.
  EXPECT_EQ(bad.err.substr(bad.err.find("Error: ")),
            "Error: invalid targets file '" + broken +
                "': parse error at line 1, column 41: syntax error while parsing value - unexpected ']'; expected '[', "
                "'{', or a literal\n");

  const char* prlimit = "/usr/bin/prlimit";
  // A skip leaves the test here, with the parse error already checked; only the limit checks need
  // this tool.
  if (!fs::exists(prlimit)) GTEST_SKIP() << "needs " << prlimit;
  // 200 targets of one session each hold 200 sockets, and 16 probes at once: more than 100 files.
  const std::vector<std::string> run = {SKERROW_BINARY, "--key", "1", "-n", "1", "-r", "1", "--no-probe",
                                        "--duration", "1", "--targets", fleet};
  // The pair is soft:hard. With both at 100 the soft limit has no room to rise. 64 of the 100 are
  // kept back, which leaves 36 for the 216 sockets needed. The "--" ends the tool's own options,
  // so the rest is the command to run.
  std::vector<std::string> capped = {prlimit, "--nofile=100:100", "--"};
  capped.insert(capped.end(), run.begin(), run.end());
  auto refused = testing::run_to_end(capped);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Error: the 200 targets of '" + fleet +
                             "' need 216 sockets, but only 100 files can be open at once (64 of them kept for the log, "
                             "the metrics endpoint and pipes); raise the open-file limit (ulimit -n, or LimitNOFILE= in "
                             "a systemd unit)\n"),
            std::string::npos)
      << refused.err;

  // A soft limit under the hard one is raised first, and then the same file fits.
  std::vector<std::string> raisable = {prlimit, "--nofile=100:1024", "--"};
  raisable.insert(raisable.end(), run.begin(), run.end());
  auto raised = testing::run_to_end(raisable);
  // At 1024 files, less the 64 kept back, 960 remain for the same 216 sockets. Only the messages
  // are checked, not the exit code, since this run is about the limit and not about its targets
  // answering.
  EXPECT_NE(raised.err.find("open-file limit raised from 100 to 1024"), std::string::npos) << raised.err;
  // This phrase is part of the refusal expected above, so its absence shows that the count was
  // accepted.
  EXPECT_EQ(raised.err.find("files can be open"), std::string::npos) << raised.err;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace skerrow
