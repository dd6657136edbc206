/*
 * Drives the command line from argument lists to a verdict: the parser alone first, then the
 * start-up checks on what it parsed, then the example POST configuration. Parser cases inspect a
 * returned outcome (options, exit code, and the text meant for each stream), so they run
 * in-process; code that ends the process is tested with EXPECT_EXIT in a child. Check cases go
 * through parse_ok and then first_failure, which fixes both a message and which check wins when
 * several would fail. Most coverage sits in tables, where a new case is one more row. No state is
 * shared between tests, and dup2 in the last one ties the file to POSIX.
 */
#include "app/cli.hpp"
#include "net/port_range.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "post/post_config.hpp"

namespace skerrow {
namespace {

using Args = std::vector<std::string>;

// For arguments the test needs to parse. A refusal is recorded with the parser's own error text,
// and the caller goes on with a default Cli, so further mismatches in the same test may only be
// consequences of the first.
Cli parse_ok(const Args& args) {
  ParseOutcome outcome = parse_args(args);
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions work only in functions
  // returning void.
  EXPECT_TRUE(outcome.cli.has_value()) << outcome.err;
  return outcome.cli.value_or(Cli{});
}

// The checks of stages 2 to 4 in the order start-up applies them; stage 4 applies where a run
// computes its own port range (server, or client with --no-probe).
std::optional<CheckFailure> first_failure(const Cli& cli) {
  // The result carries a target as well as a possible failure, so the condition tests the member
  // and not the object. A missing key is reported here before any number is looked at: "-s -i 0"
  // yields the --key message.
  if (auto t = check_key_and_target(cli); t.failure) return t.failure;
  if (auto f = check_numbers(cli)) return f;
  if (auto f = check_limits(cli)) return f;
  // A tag warning comes back through the same type with exit code 0, and it ends the sequence here
  // like an error does. The tag "a b" without --config is such a case.
  if (auto f = check_tag_option(cli)) return f;
  // A client that probes skips this stage: "-p 65535 -n 65535" passes for it and fails once
  // --no-probe is added.
  if (cli.server || cli.no_probe) {
    // The range check reports through a Result, so its error is wrapped with exit code 1 to give
    // callers the same shape as the other stages.
    if (auto r = check_port_range(cli.base_port, cli.num_sessions); !r) return CheckFailure{r.error(), 1};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Parser

TEST(CliParser, DefaultsWithoutArguments) {
  const Cli cli = parse_ok({});
  EXPECT_FALSE(cli.server);
  EXPECT_EQ(cli.output, OutputFormat::pretty);
  EXPECT_EQ(cli.log_format, OutputFormat::pretty);
  EXPECT_EQ(cli.timeout, 1u);
  // The key has no default. It stays disengaged, which is how the later check can tell that it was
  // not given.
  EXPECT_FALSE(cli.key);
  EXPECT_EQ(cli.base_port, 9000);
  EXPECT_EQ(cli.num_sessions, 32);
  EXPECT_EQ(cli.interval, 1u);
  EXPECT_EQ(cli.rate, 32u);
  EXPECT_FALSE(cli.no_probe || cli.license);
  // These must be disengaged, not zero: zero is a value the user can pass, as --send-buffer=0 in
  // the next test shows.
  EXPECT_FALSE(cli.tag || cli.duration || cli.packets || cli.config || cli.recv_buffer || cli.send_buffer ||
               cli.target || cli.service || cli.install_service || cli.uninstall_service || cli.log_file);
}

// Values are chosen at the edges of their types: 18446744073709551615 is 2^64 - 1 and 65535 is the
// largest port. "-n 0" is accepted here because the parser judges only form and type;
// check_numbers refuses it later. Options that exclude --server are read in separate calls below.
TEST(CliParser, ReadsEveryOption) {
  const Cli cli = parse_ok({"-s", "-o", "json", "--log-format", "json", "-T", "3", "-k", "18446744073709551615",
                            "-p", "65535", "-n", "0", "-i", "7", "-t", "日本", "-r", "007", "--no-probe",
                            "--duration", "9", "--config", "c.json", "--recv-buffer", "4096", "--send-buffer=0",
                            "--license", "--log-file", "x.log", "::1"});
  EXPECT_TRUE(cli.server);
  EXPECT_EQ(cli.output, OutputFormat::json);
  EXPECT_EQ(cli.log_format, OutputFormat::json);
  EXPECT_EQ(cli.timeout, 3u);
  EXPECT_EQ(cli.key, 18446744073709551615u);
  EXPECT_EQ(cli.base_port, 65535);
  EXPECT_EQ(cli.num_sessions, 0);
  EXPECT_EQ(cli.interval, 7u);
  EXPECT_EQ(cli.tag, "日本");
  EXPECT_EQ(cli.rate, 7u);  // decimal, not octal
  EXPECT_TRUE(cli.no_probe);
  EXPECT_EQ(cli.duration, 9u);
  EXPECT_EQ(cli.config, "c.json");
  EXPECT_EQ(cli.recv_buffer, 4096u);
  EXPECT_EQ(cli.send_buffer, 0u);
  EXPECT_TRUE(cli.license);
  EXPECT_EQ(cli.log_file, "x.log");
  EXPECT_EQ(cli.target, "::1");

  // A second command line is needed because --packets is refused together with the -s used above.
  const Cli services = parse_ok({"--packets", "5", "--service", "svc"});
  EXPECT_EQ(services.packets, 5u);
  EXPECT_EQ(services.service, "svc");
  EXPECT_EQ(parse_ok({"--install-service", "a"}).install_service, "a");
  EXPECT_EQ(parse_ok({"--uninstall-service", "b"}).uninstall_service, "b");
  // Length is no concern of the parser. The same 300 characters are refused later, by
  // check_target.
  EXPECT_EQ(parse_ok({std::string(300, 'h')}).target, std::string(300, 'h'));
  EXPECT_EQ(parse_ok({"--targets", "fleet.json", "--no-probe"}).targets, "fleet.json");
  // The value after '=' arrives verbatim, with its colon and its single backslash (doubled only in
  // the C++ literal).
  EXPECT_EQ(parse_ok({"--targets=C:\\fleet.json"}).targets, "C:\\fleet.json");
  EXPECT_FALSE(parse_ok({"host"}).targets);
  const Cli marked = parse_ok({"--dscp", "46", "--extended-stats", "host"});
  // Comparing with an engaged optional checks presence and value at once. The accepted values end
  // at 63, since the error table below has 64 refused.
  EXPECT_EQ(marked.dscp, std::optional<std::uint8_t>(46));
  EXPECT_TRUE(marked.extended_stats);
  // A given 0 must stay distinguishable from an absent option, which the next line expects to be
  // disengaged.
  EXPECT_EQ(parse_ok({"--dscp=0", "host"}).dscp, std::optional<std::uint8_t>(0));
  EXPECT_FALSE(parse_ok({"host"}).dscp);
  EXPECT_FALSE(parse_ok({"host"}).extended_stats);
}

// Refusals that belong to the parser all exit with 2, while a fatal start-up check exits with 1.
// Scripts can tell a malformed command line from a well-formed one with unusable values.
TEST(CliParser, ParserErrorsExitWithTwo) {
  struct Case {
    Args args;
    std::string names;  // part of the message naming the offending argument
  };
  // Numbers must be plain decimal over their whole text, so "0x10", " 5", "5 " and "1.5" all fail,
  // and 65536 and 18446744073709551616 are one past their types. Repeating an option is refused
  // even with an equal value, and through a mix of its short and long names. For most excluding
  // pairs the expected name is the option given second, so both orders of --duration and --packets
  // appear; the --targets rows expect one fixed wording in either order.
  const std::vector<Case> cases = {
      {{"--port-nope"}, "--port-nope"},
      {{"-p", "65536"}, "--base-port"},
      {{"-n", "70000"}, "--num-sessions"},
      {{"--key", "18446744073709551616"}, "--key"},
      {{"--recv-buffer", "99999999999999999999999"}, "--recv-buffer"},
      {{"--rate", "-5"}, "'-5'"},
      {{"--duration=-1"}, "--duration"},
      {{"--key", ""}, "--key"},
      {{"--key="}, "--key"},
      {{"--key"}, "--key"},
      {{"--key", "0x10"}, "--key"},
      {{"--key", " 5"}, "--key"},
      {{"--key", "5 "}, "--key"},
      {{"--interval", "1.5"}, "--interval"},
      {{"-o", "JSON"}, "--output: invalid value 'JSON' [possible values: pretty, json]"},
      {{"--log-format", ""}, "[possible values: pretty, json]"},
      {{"--log-format", "Pretty"}, "--log-format"},
      {{"a", "b"}, "b"},
      {{"--tag", "--server"}, "--tag"},  // an option is not a value
      {{"-t", "-s"}, "--tag"},
      {{"--server=false"}, "--server"},
      {{"--key", "1", "--key", "1"}, "--key: cannot be given more than once"},
      {{"--dscp", "64"}, "--dscp"},
      {{"--dscp", "-1"}, "--dscp"},
      {{"--dscp", "0x2e"}, "--dscp"},
      {{"-s", "--dscp", "46"}, "--dscp"},
      {{"-s", "--extended-stats"}, "--extended-stats"},
      {{"-k", "1", "--key=2"}, "--key"},
      {{"-s", "--server"}, "--server"},
      {{"--config", "--config"}, "--config"},
      {{"--config=", "--config=x"}, "--config: cannot be given more than once"},
      {{"--tag", "a", "-t", "b"}, "--tag"},
      {{"-t", "\xff\xfe"}, "UTF-8"},
      {{"--duration", "1", "--packets", "1"}, "--packets"},
      {{"--packets", "1", "--duration", "1"}, "--duration"},
      {{"--packets", "1", "--server"}, "--server"},
      {{"-s", "--packets", "1"}, "--packets"},
      {{"--install-service", "a", "--service", "b"}, "--service"},
      {{"--install-service", "a", "--uninstall-service", "b"}, "--uninstall-service"},
      {{"--uninstall-service", "a", "--service", "b"}, "--service"},
      {{"--metrics-push", "http://a/x", "--metrics-push-config", "p.json"}, "--metrics-push-config"},
      {{"--metrics-push-queue", "0x10"}, "--metrics-push-queue"},
      {{"--metrics-instance", "--server"}, "--metrics-instance"},
      // The targets file is a client's, and names every target itself.
      {{"--targets", "t.json", "--server"}, "--server excludes --targets"},
      {{"-s", "--targets", "t.json"}, "--server excludes --targets"},
      {{"--targets", "t.json", "host"}, "TARGET excludes --targets"},
      {{"host", "--targets", "t.json"}, "TARGET excludes --targets"},
      {{"--targets"}, "--targets"},
      {{"--targets", "--no-probe"}, "--targets"},
      {{"--targets", "a.json", "--targets=b.json"}, "--targets: cannot be given more than once"},
  };
  for (const Case& c : cases) {
    const ParseOutcome outcome = parse_args(c.args);
    // Only the first argument labels a failure, and the empty() test keeps front() from being
    // called on an empty vector. Rows starting alike are told apart by the error text that the
    // later expectations print.
    const std::string shown = c.args.empty() ? "" : c.args.front();
    EXPECT_FALSE(outcome.cli) << shown;
    EXPECT_EQ(outcome.exit_code, 2) << shown;
    // A refusal leaves standard output empty, so a consumer of the stats never reads an error
    // message as data.
    EXPECT_TRUE(outcome.out.empty()) << shown;
    EXPECT_TRUE(outcome.err.starts_with("Error: ")) << outcome.err;
    // A search rather than an equality, so a row fixes only the part it cares about. Rows that
    // matter word for word carry the longer text, such as "cannot be given more than once".
    EXPECT_NE(outcome.err.find(c.names), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("Usage: skerrow [OPTIONS] [TARGET]\n"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("--help"), std::string::npos) << outcome.err;
  }
}

// Three states must stay apart: nullopt when --config is absent, an engaged optional without a
// path when it is bare, and an engaged one holding the path. The bare form is the one whose help
// text promises an example and exit.
TEST(CliParser, ConfigTakesZeroOrOneValue) {
  struct Case {
    Args args;
    std::optional<std::string> config;
    std::optional<std::string> target;
  };
  // The argument after --config is taken as its path unless it looks like an option. So "--config
  // host" leaves no target, and a target beside a bare --config has to come before it or follow
  // the "--config=" form.
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt},
      {{"--config"}, "", std::nullopt},
      {{"--config="}, "", std::nullopt},
      {{"--config", ""}, "", std::nullopt},
      {{"--config=", "host"}, "", "host"},
      {{"--config", "p.json"}, "p.json", std::nullopt},
      {{"--config=p.json"}, "p.json", std::nullopt},
      {{"--config", "p.json", "host"}, "p.json", "host"},
      {{"--config", "host"}, "host", std::nullopt},  // a bare word right after --config is the path
      {{"host", "--config"}, "", "host"},
      {{"--config", "-s"}, "", std::nullopt},
      {{"--config", "--key", "1"}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    const Cli cli = parse_ok(c.args);
    EXPECT_EQ(cli.config, c.config) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cli.target, c.target) << ::testing::PrintToString(c.args);
  }
  // An option that was not swallowed as the path must still take effect itself, including one that
  // consumes a value of its own.
  EXPECT_TRUE(parse_ok({"--config", "-s"}).server);
  EXPECT_EQ(parse_ok({"--config", "--key", "1"}).key, 1u);
}

TEST(CliParser, HelpListsEveryOptionInOrder) {
  const ParseOutcome outcome = parse_args({"--help"});
  // Help yields no Cli, exactly like an error. Only the exit code, 0 here against 2, tells the two
  // apart, so a caller must not read a missing Cli as failure.
  ASSERT_FALSE(outcome.cli);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(outcome.err.empty());
  const std::string& help = outcome.out;
  EXPECT_NE(help.find("Server or client launcher"), std::string::npos);
  EXPECT_NE(help.find("Usage: skerrow"), std::string::npos);

  // Option, value name (empty for flags) and help text, in help order.
  const std::vector<std::array<std::string, 3>> options = {
      {"-s,--server", "", "Run in server mode"},
      {"-o,--output", "OUTPUT", "Stats output format (stdout): \"json\" or \"pretty\""},
      {"--log-format", "LOG_FORMAT",
       "Log output format (stderr): \"pretty\" (human-readable) or \"json\" (structured)"},
      {"-T,--timeout", "TIMEOUT=1", "Ringbuffer timeout in seconds (capacity = timeout × rate)"},
      {"-k,--key", "KEY", "Validation key for incoming Glimmets"},
      {"-p,--base-port", "BASE_PORT=9000", "First port in the listening range"},
      {"-n,--num-sessions", "NUM_SESSIONS=32", "Number of ports to listen on"},
      {"-i,--interval", "INTERVAL=1", "Stats aggregation interval in seconds"},
      {"-t,--tag", "TAG", "Optional tag included in stats output"},
      {"-r,--rate", "RATE=32", "Packets per second (client mode)"},
      {"--no-probe", "", "Skip server probing"},
      {"--duration", "DURATION", "Stop after this many seconds, print the final report, and exit"},
      {"--packets", "PACKETS", "Total successful sends across all sessions, then print the final report and exit"},
      {"--config", "CONFIG", "Path to HTTP POST config file (no arg = print example and exit)"},
      {"--recv-buffer", "RECV_BUFFER", "UDP receive buffer size in bytes (uses OS default if not specified)"},
      {"--send-buffer", "SEND_BUFFER", "UDP send buffer size in bytes (uses OS default if not specified)"},
      {"--license", "", "Print license information and exit"},
      {"--service", "NAME", "Run as the Windows service NAME (set by --install-service)"},
      {"--install-service", "NAME", "Install a Windows service NAME that runs with the other arguments given"},
      {"--uninstall-service", "NAME", "Stop and remove the Windows service NAME"},
      {"--log-file", "PATH",
       "Append stats and logs to this file, rotated at 10 MiB, 5 kept (Windows; service default: "
       "%ProgramData%\\brannick\\logs\\<NAME>.log)"},
      {"--targets", "FILE", "Watch every target of this JSON file from one client, instead of TARGET (client mode)"},
  };
  // The search starts at the heading, so that option names mentioned earlier in the help cannot
  // satisfy a row.
  std::size_t previous = help.find("Options:");
  ASSERT_NE(previous, std::string::npos);
  for (const auto& [names, value, text] : options) {
    // Each search begins at the previous hit, so an option printed before its predecessor is not
    // found and the order is enforced. Other options may stand between two rows. The two leading
    // spaces tie the match to an entry's start, and the trailing space for options with a value
    // ends the name: "--service " cannot match a longer name beginning the same way.
    const std::size_t at = help.find("  " + names + (value.empty() ? "" : " "), previous);
    // Fatal, because this position is where the next search starts; going on from npos would make
    // every later row fail too.
    ASSERT_NE(at, std::string::npos) << names;
    // For a flag the value is empty and is found at once, so flags need no branch of their own.
    EXPECT_NE(help.find(value, at), std::string::npos) << names;
    EXPECT_NE(help.find(text, at), std::string::npos) << names;
    previous = at;
  }
  // Options with a fixed set of values show the set and the default after the value name. The
  // table row for --output matches just the leading "OUTPUT", so the rest is pinned here.
  EXPECT_NE(help.find("OUTPUT:{pretty,json}=pretty"), std::string::npos);
  EXPECT_NE(help.find("TARGET"), std::string::npos);
  EXPECT_NE(help.find("Target address (server bind address or client destination)"), std::string::npos);
  EXPECT_NE(help.find("-h,--help"), std::string::npos);
  EXPECT_NE(help.find("-V,--version"), std::string::npos);
}

TEST(CliParser, VersionGoesToStdout) {
  for (const char* flag : {"--version", "-V"}) {
    const ParseOutcome outcome = parse_args({flag});
    EXPECT_FALSE(outcome.cli);
    EXPECT_EQ(outcome.exit_code, 0);
    // The exact text is tied to the build's own version string, ending in a single newline.
    EXPECT_EQ(outcome.out, std::string("skerrow ") + build_info::kVersion + "\n");
    // The release number is written out by hand, so raising the version means editing this line as
    // well. What follows the hyphen is left to the build.
    EXPECT_TRUE(outcome.out.starts_with("skerrow 2.22.1-"));
    EXPECT_TRUE(outcome.err.empty());
  }
}

// parse_command_line ends the process itself, so each call runs in a child and is judged by exit
// status and standard error. GoogleTest runs suites whose name ends in DeathTest before the
// others.
TEST(CliParserDeathTest, CommandLineEndsTheProcessWithTheParsersCode) {
  std::vector<std::string> storage = {"skerrow", "--rate", "-5"};
  std::vector<char*> argv;
  // The pointers refer to the characters inside storage, so the strings must neither change nor go
  // away while argv is in use. The first entry is the program name, which parse_args is not given
  // in the tests above.
  for (auto& s : storage) argv.push_back(s.data());
  EXPECT_EXIT(parse_command_line(static_cast<int>(argv.size()), argv.data()), ::testing::ExitedWithCode(2),
              "Error: --rate: .*Usage: skerrow");
  std::vector<std::string> help_storage = {"skerrow", "-h"};
  std::vector<char*> help_argv;
  for (auto& s : help_storage) help_argv.push_back(s.data());
  // Help goes to standard output, which a death test does not capture, so this line settles just
  // the exit code. The wording is covered by HelpListsEveryOptionInOrder.
  EXPECT_EXIT(parse_command_line(2, help_argv.data()), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// Checks

TEST(CliChecks, StagesInOrderWithExactMessages) {
  // Each row is a full command line and the first failure it must produce. Most failures are
  // fatal, hence the default exit code of 1; the warning row sets 0 explicitly.
  struct Case {
    Args args;
    std::string text;  // empty: every check passes
    int exit_code = 1;
  };
  const std::string label63(63, 'a');
  // Rows with several bad values fix precedence: "-i 0 -n 0" must name --interval. Others sit on
  // both sides of a limit. The ringbuffer holds timeout × rate slots, at most 2^24 = 16777216, so
  // 2 × 8388608 passes and 1 × 16777217 fails; the message must show the exact product even where
  // it exceeds 64 bits. A rate of 1000000001 leaves less than one nanosecond per packet.
  // 9223372037 is the first whole number of seconds whose nanoseconds exceed a signed 64-bit
  // integer.
  const std::vector<Case> cases = {
      {{}, "Error: --key is required\n"},
      {{"-s", "-i", "0"}, "Error: --key is required\n"},
      {{"-k", "1", "--config", "c.json", "host"}, "Error: --tag is required when --config is set\n"},
      {{"-k", "1"}, "Error: target address is required in client mode\n"},
      {{"-k", "1", "-s"}, ""},
      {{"-k", "1", "[::1]"}, "Error: target '[::1]' is not a valid IP address or hostname (invalid characters)\n"},
      {{"-k", "1", "-s", "bad-.host"},
       "Error: target 'bad-.host' is not a valid IP address or hostname (label cannot start/end with hyphen)\n"},
      {{"-k", "1", "::1"}, ""},
      {{"--targets", "t.json"}, "Error: --key is required\n"},
      {{"-k", "1", "--targets", "t.json"}, ""},  // the file names the targets
      {{"-k", "1", "--targets", "t.json", "--config", "c.json"}, "Error: --tag is required when --config is set\n"},
      {{"-k", "1", "--targets", "t.json", "-r", "0"}, "Error: --rate must be greater than zero\n"},
      // Stage 3: interval, then the mode's numbers.
      {{"-k", "1", "-s", "-i", "0", "-n", "0"}, "Error: --interval must be greater than zero\n"},
      {{"-k", "1", "-s", "-n", "0", "-p", "0"}, "Error: --num-sessions must be greater than zero\n"},
      {{"-k", "1", "-s", "-p", "0", "-r", "0"}, "Error: --base-port must be greater than zero\n"},
      {{"-k", "1", "-s", "-r", "0", "-T", "0"}, ""},  // client numbers do not apply to a server
      {{"-k", "1", "h", "-r", "0", "-T", "0"}, "Error: --rate must be greater than zero\n"},
      {{"-k", "1", "h", "-r", "1000000000", "-T", "0"}, "Error: --timeout must be greater than zero\n"},
      {{"-k", "1", "h", "-n", "0", "-p", "0", "-r", "1000000001"},
       "Error: --num-sessions must be greater than zero\n"},
      {{"-k", "1", "h", "-p", "0", "-r", "1000000001"}, "Error: --base-port must be greater than zero\n"},
      {{"-k", "1", "h", "-r", "1000000001"}, "Error: --rate too high (1000000001), would produce zero packet interval\n"},
      {{"-k", "1", "h", "-r", "1000000000"},
       "Error: ringbuffer capacity too large (timeout=1 × rate=1000000000 = 1000000000 slots, max 2^24)\n"},
      {{"-k", "1", "h", "-r", "16777216"}, ""},
      {{"-k", "1", "h", "-r", "16777217"},
       "Error: ringbuffer capacity too large (timeout=1 × rate=16777217 = 16777217 slots, max 2^24)\n"},
      {{"-k", "1", "h", "-r", "8388608", "-T", "2"}, ""},
      {{"-k", "1", "h", "-r", "1000000000", "-T", "18446744073709551615"},
       "Error: ringbuffer capacity too large (timeout=18446744073709551615 × rate=1000000000 = "
       "18446744073709551615000000000 slots, max 2^24)\n"},
      // Check 14 after the numbers.
      {{"-k", "1", "h", "-r", "0", "--duration", "0"}, "Error: --rate must be greater than zero\n"},
      {{"-k", "1", "h", "--duration", "0"}, "Error: --duration must be greater than zero\n"},
      {{"-k", "1", "-s", "--duration", "18446744073709551615"}, "Error: --duration is too large\n"},
      {{"-k", "1", "-s", "--duration", "9223372037"}, "Error: --duration is too large\n"},
      {{"-k", "1", "-s", "--duration", "1000000000"}, ""},
      // An interval whose clock conversion wraps (2^55 s) or overflows (10^10 s) is refused.
      {{"-k", "1", "-s", "-i", "36028797018963968"}, "Error: --interval is too large\n"},
      {{"-k", "1", "h", "-i", "10000000000", "--duration", "0"}, "Error: --interval is too large\n"},
      {{"-k", "1", "h", "-i", "1000000000"}, ""},
      {{"-k", "1", "h", "--packets", "0"}, "Error: --packets must be greater than zero\n"},
      {{"-k", "1", "h", "--packets", "1"}, ""},
      // Check 15: fatal with a configuration, a warning without one.
      {{"-k", "1", "h", "--duration", "0", "-t", ""}, "Error: --duration must be greater than zero\n"},
      {{"-k", "1", "h", "-t", "a b"},
       "Warning: --tag may be rejected by collector: tag contains invalid character ' '; only [a-zA-Z0-9_-] allowed\n",
       0},
      {{"-k", "1", "h", "-t", "a b", "--config", "c.json"},
       "Error: --tag validation failed: tag contains invalid character ' '; only [a-zA-Z0-9_-] allowed\n"},
      {{"-k", "1", "h", "-t", std::string(65, 't'), "--config", "c.json"},
       "Error: --tag validation failed: tag exceeds 64 characters (got 65)\n"},
      {{"-k", "1", "h", "-t", std::string(64, 't'), "--config", "c.json"}, ""},
      // Stage 4: the server's range, or the client's without probing.
      {{"-k", "1", "-s", "-p", "65000", "-n", "535"}, ""},
      {{"-k", "1", "-s", "-p", "65000", "-n", "536"},
       "Error: port range overflow: base_port 65000 + num_sessions 536 exceeds u16::MAX (65535)\n"},
      {{"-k", "1", "h", "-p", "65535", "-n", "65535", "--no-probe"},
       "Error: port range overflow: base_port 65535 + num_sessions 65535 exceeds u16::MAX (65535)\n"},
      {{"-k", "1", "h", "-p", "65535", "-n", "65535"}, ""},
      {{"-k", "1", label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b')}, ""},
  };
  for (const Case& c : cases) {
    // Every row has to get through the parser. One that does not is reported by parse_ok and then
    // judged on a default Cli, so parser errors belong in the table of ParserErrorsExitWithTwo.
    const auto failure = first_failure(parse_ok(c.args));
    const std::string what = ::testing::PrintToString(c.args);
    if (c.text.empty()) {
      EXPECT_FALSE(failure) << what << ": " << failure.value_or(CheckFailure{}).text;
      continue;
    }
    // Fatal, because the optional is dereferenced next; the rows after a missing failure are then
    // not run.
    ASSERT_TRUE(failure) << what;
    EXPECT_EQ(failure->text, c.text) << what;
    // The exit code is what separates a warning from an error, apart from the text's first word: 0
    // lets the run go on with the tag "a b", 1 stops it.
    EXPECT_EQ(failure->exit_code, c.exit_code) << what;
  }
}

TEST(CliChecks, EffectiveTargetAndPortRange) {
  // A server without a target binds to all IPv4 addresses, while a given target is passed through
  // unchanged. With --targets there is no single target to return, since the file names them.
  EXPECT_EQ(check_key_and_target(parse_ok({"-s", "-k", "1"})).target, "0.0.0.0");
  EXPECT_EQ(check_key_and_target(parse_ok({"-s", "-k", "1", "::1"})).target, "::1");
  EXPECT_EQ(check_key_and_target(parse_ok({"-k", "1", "example.org"})).target, "example.org");
  EXPECT_EQ(check_key_and_target(parse_ok({"-k", "1", "--targets", "t.json"})).target, "");
  // The last port is base + count - 1, so 65000 + 535 - 1 = 65534. The limit applies to base +
  // count: 535 reaches 65535 and passes, and one more session is refused.
  EXPECT_EQ(check_port_range(65000, 535).value().last_port, 65534);
  EXPECT_EQ(check_port_range(9000, 32).value().last_port, 9031);
  EXPECT_EQ(check_port_range(1, 1).value().last_port, 1);
}

TEST(CliChecks, TargetRule) {
  const std::string label63(63, 'a');
  // Three labels of 63 with their dots make 192 characters, and 61 more give 253, the longest
  // accepted name. The next line lengthens the last label to 62, still a valid label, so the total
  // length alone is at fault there.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string name254 = name253 + "c";
  const std::string host300(300, 'h');
  struct Case {
    std::string target;
    const char* reason;  // nullptr: accepted
  };
  // The total length is judged before the labels: 300 characters in one label give "too long", not
  // "invalid label". Labels are then taken left to right and the first bad one decides, so
  // "a_b.-c" reports characters and "a..-b" the empty label. Text that is no IP address is tried
  // as a host name, which is why ports, brackets, zone suffixes and malformed IPv6 all end as
  // "invalid characters". A trailing dot counts as an empty label.
  const std::vector<Case> cases = {
      {"127.0.0.1", nullptr},
      {"0.0.0.0", nullptr},
      {"::1", nullptr},
      {"::", nullptr},
      {"fe80::1", nullptr},
      {"1:2:3:4:5:6:7:8", nullptr},
      {"1:2:3:4:5:6:7::", nullptr},
      {"::ffff:192.0.2.1", nullptr},
      {"64:ff9b::192.0.2.1", nullptr},
      {"localhost", nullptr},
      {"a-b.example.com", nullptr},
      {"999.1.1.1", nullptr},  // not an address, but a valid host name
      {label63, nullptr},
      {name253, nullptr},
      {name254, "too long"},
      {host300, "too long"},
      {"", "invalid label"},
      {"a..b", "invalid label"},
      {"a.b.", "invalid label"},
      {".a", "invalid label"},
      {label63 + "a.com", "invalid label"},
      {"-a.b", "label cannot start/end with hyphen"},
      {"a.b-", "label cannot start/end with hyphen"},
      {"-a..b", "label cannot start/end with hyphen"},  // labels are checked in order
      {"a_b.-c", "invalid characters"},
      {"a..-b", "invalid label"},
      {"[::1]", "invalid characters"},
      {"127.0.0.1:80", "invalid characters"},
      {"[::1]:80", "invalid characters"},
      {"fe80::1%eth0", "invalid characters"},
      {"1:2:3:4:5:6:7:8:9", "invalid characters"},
      {"1::2::3", "invalid characters"},
      {"::12345", "invalid characters"},
      {"1:2:3:4:5:6:7:8::", "invalid characters"},
      {"::1.2.3.4.5", "invalid characters"},
      {"héllo", "invalid characters"},
      {"a b", "invalid characters"},
  };
  for (const Case& c : cases) {
    const auto reason = check_target(c.target);
    if (c.reason == nullptr) {
      EXPECT_FALSE(reason) << c.target << ": " << reason.value_or("");
    } else {
      // The returned text is the whole sentence with the target quoted, not the bare reason.
      // Comparing the optional itself is well defined when nothing was returned: it is simply
      // unequal.
      EXPECT_EQ(reason, fmt::format("target '{}' is not a valid IP address or hostname ({})", c.target, c.reason));
    }
  }
}

TEST(CliChecks, TagRule) {
  std::string e_acute_33;
  // Each "é" takes two bytes in UTF-8, so 33 of them make 66, over the limit of 64.
  for (int i = 0; i < 33; ++i) e_acute_33 += "é";
  // Length comes before content, so 65 spaces report their length and not the space. Otherwise the
  // first invalid character is named, '.' in "ab.c d", and a multi-byte one is quoted whole:
  // cutting it after \xC3 would put broken UTF-8 into the message.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a-b_C9", std::nullopt},
      {std::string(64, 'x'), std::nullopt},
      {"", "tag must not be empty"},
      {std::string(65, 'x'), "tag exceeds 64 characters (got 65)"},
      {e_acute_33, "tag exceeds 64 characters (got 66)"},  // bytes, not characters
      {std::string(65, ' '), "tag exceeds 64 characters (got 65)"},
      {"ab.c d", "tag contains invalid character '.'; only [a-zA-Z0-9_-] allowed"},
      {"caf\xC3\xA9", "tag contains invalid character '\xC3\xA9'; only [a-zA-Z0-9_-] allowed"},
      {"x日本", "tag contains invalid character '日'; only [a-zA-Z0-9_-] allowed"},
      {"ok\n", "tag contains invalid character '\n'; only [a-zA-Z0-9_-] allowed"},
  };
  for (const auto& [tag, reason] : cases) EXPECT_EQ(check_tag(tag), reason) << tag;
}

// ---------------------------------------------------------------------------------------------
// The example POST configuration

TEST(ExamplePostConfig, ExactLayoutAndDefaults) {
  // Compared byte for byte, so key order and the two-space indentation are part of what is
  // promised. The text ends at the brace, without a newline.
  EXPECT_EQ(example_post_config(),
            "{\n"
            "  \"url\": \"http://127.0.0.1:3000/api/v1/collect\",\n"
            "  \"auth_secret\": \"hunbawlotkiv\",\n"
            "  \"headers\": {\n"
            "    \"X-Skerrow-Source\": \"skerrow\"\n"
            "  },\n"
            "  \"timeout_secs\": 5,\n"
            "  \"max_queue_size\": 86400,\n"
            "  \"initial_sleep_ms\": 500,\n"
            "  \"max_sleep_ms\": 64000\n"
            "}");
  // Parsing it back shows that the layout is valid JSON and that tls_sha256 is left out
  // altogether, not present as null.
  const auto json = nlohmann::json::parse(example_post_config());
  EXPECT_FALSE(json.contains("tls_sha256"));
  EXPECT_EQ(json["headers"]["X-Skerrow-Source"], "skerrow");
}

// The redirection happens in the child, so the test program's own standard output is untouched.
// The pattern requires a newline after the closing brace, which print_example has to add because
// example_post_config returns none.
TEST(ExamplePostConfigDeathTest, PrintsAndExitsWithZero) {
  // Standard output is routed to standard error so that the death test can see it.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        print_example();
      },
      ::testing::ExitedWithCode(0), "\"max_sleep_ms\": 64000\n}\n$");
}

}  // namespace
}  // namespace skerrow
