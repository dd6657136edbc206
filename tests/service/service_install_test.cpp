// --install-service and --uninstall-service against the scripted fake: every step, its message,
// and what a failure leaves behind.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/cli.hpp"
#include "app/startup.hpp"
#include "service/log_dir.hpp"
#include "service/service_install.hpp"
#include "service/fake_system.hpp"

namespace skerrow {
namespace {

using testing::FakeServiceSystem;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr const char* kExe = "C:\\Program Files\\skerrow\\skerrow.exe";
constexpr const char* kDefaultDir = "C:\\ProgramData\\brannick\\logs";
constexpr const char* kIcacls = "C:\\Windows\\System32\\icacls.exe";

// The first two words ask for the install and do not reach the stored command line; the rest is
// what the service will run with.
const Strings kServerArgs{"--install-service", "svc1", "--server", "--key", "42"};

// Runs a whole install on an empty system and compares the complete list of calls, so that a step
// added, dropped or moved shows up here.
TEST(ServiceInstall, FirstInstallCreatesProtectsGrantsAndRecords) {
  FakeServiceSystem sys;
  // A failed install would leave no "svc1" entry, and the lookup below would throw.
  ASSERT_EQ(install_service(sys, "svc1", kServerArgs), 0) << sys.err;
  EXPECT_EQ(sys.out,
            "Installed service 'svc1' (account NT SERVICE\\svc1, automatic, delayed start; not started).\n"
            "Log file: C:\\ProgramData\\brannick\\logs\\svc1.log\n"
            "Start-Service svc1\n");
  EXPECT_EQ(sys.err, "");

  const ServiceDefinition& d = sys.services.at("svc1");
  EXPECT_EQ(d.display_name, "svc1");
  EXPECT_EQ(d.account, "NT SERVICE\\svc1");
  EXPECT_EQ(d.dependencies, Strings{"Tcpip"});
  EXPECT_TRUE(d.auto_start);
  // Only the program path has a space, so only it is quoted. The name after --service tells the
  // started process which service it is.
  EXPECT_EQ(d.binary_path, "\"C:\\Program Files\\skerrow\\skerrow.exe\" --server --key 42 --service svc1");

  // The order matters. The account NT SERVICE\svc1 resolves only while the service exists, so the
  // service is created before icacls names it. Each directory is protected right after its
  // creation, the parent before the child, so nothing is created below a directory that still has
  // inherited permissions. LogDir is recorded before the grant, so a grant on the disk has a
  // registry value that leads the uninstall to it.
  const Strings effects = {
      "open_scm create",
      "create_service svc1",
      "change_config description",
      "change_config sid_type",
      "change_config delayed_auto_start",
      "change_config failure_actions",
      "change_config failure_actions_flag",
      "change_config preshutdown_timeout",
      "create_directory C:\\ProgramData\\brannick",
      "build_acl S-1-5-18:1f01ff;S-1-5-32-544:1f01ff;",
      "write_dacl C:\\ProgramData\\brannick protected S-1-5-18:1f01ff;S-1-5-32-544:1f01ff;",
      "create_directory C:\\ProgramData\\brannick\\logs",
      "build_acl S-1-5-18:1f01ff;S-1-5-32-544:1f01ff;",
      "write_dacl C:\\ProgramData\\brannick\\logs protected S-1-5-18:1f01ff;S-1-5-32-544:1f01ff;",
      "set_registry SYSTEM\\CurrentControlSet\\Services\\svc1\\Parameters\\LogDir = C:\\ProgramData\\brannick\\logs",
      std::string("run ") + kIcacls + " | C:\\ProgramData\\brannick\\logs | /grant | NT SERVICE\\svc1:(OI)(CI)M",
  };
  EXPECT_EQ(sys.calls, effects);
  // Handles to the manager and the service must be closed on success too; the rollback and
  // uninstall tests check the same.
  EXPECT_TRUE(sys.open_handles.empty());
}

TEST(ServiceInstall, ConfigurationTable) {
  const std::vector<ServiceConfigChange> changes = service_config_changes();
  // Guards the indexing below. std::get throws when a variant holds another type, so the checks
  // also fix the order of the changes.
  ASSERT_EQ(changes.size(), 6u);
  EXPECT_EQ(std::get<ServiceDescription>(changes[0]).text, "Skerrow network quality monitor (Brannick)");
  EXPECT_TRUE(std::holds_alternative<ServiceSidTypeUnrestricted>(changes[1]));
  EXPECT_TRUE(std::get<DelayedAutoStart>(changes[2]).on);
  // 86400 seconds is one day: after a day without a failure the count starts again, and with it
  // the sequence of delays.
  EXPECT_EQ(std::get<FailureActions>(changes[3]).reset_period_secs, 86400u);
  // The restarts wait 5, 10 and 60 seconds. Windows repeats the last action for later failures, so
  // the service keeps being restarted once a minute.
  EXPECT_EQ(std::get<FailureActions>(changes[3]).restart_delays_ms, (std::vector<std::uint32_t>{5000, 10000, 60000}));
  // Without this flag Windows runs the recovery actions only when the process ends without
  // reporting that it stopped; a service that stops with an error code would stay down.
  EXPECT_TRUE(std::get<FailureActionsOnNonCrashFailures>(changes[4]).on);
  EXPECT_EQ(std::get<PreshutdownTimeout>(changes[5]).ms, 30000u);
}

TEST(ServiceInstall, StoredCommandLineAndHint) {
  FakeServiceSystem sys;
  sys.cwd = "C:\\Users\\admin\\work";
  const Strings args{"--key", "7", "--log-file", "..\\..\\..\\ProgramData\\skerrow-logs\\a b.log", "-n", "4",
                     "--config", "post.json", "--tag", "lab 1", "--install-service", "svc2", "10.0.0.5"};
  ASSERT_EQ(install_service(sys, "svc2", args), 0) << sys.err;
  // Quotes appear just where a value has a space: the log file and the tag, but not the resolved
  // config path. The address stays in its place, and --service goes after it.
  EXPECT_EQ(sys.services.at("svc2").binary_path,
            "\"C:\\Program Files\\skerrow\\skerrow.exe\" --key 7 --log-file \"C:\\ProgramData\\skerrow-logs\\a b.log\" "
            "-n 4 --config C:\\Users\\admin\\work\\post.json --tag \"lab 1\" 10.0.0.5 --service svc2");
  EXPECT_EQ(sys.out,
            "Installed service 'svc2' (account NT SERVICE\\svc2, automatic, delayed start; not started).\n"
            "Log file: C:\\ProgramData\\skerrow-logs\\a b.log\n"
            "Grant the account read access to its config file, then: Start-Service svc2\n");
  // The registry holds the directory, not the file, since the directory is what carries the grant
  // that an uninstall has to remove.
  EXPECT_EQ(sys.registry.at("SYSTEM\\CurrentControlSet\\Services\\svc2\\Parameters\\LogDir"),
            "C:\\ProgramData\\skerrow-logs");
}

TEST(ServiceInstall, TargetsFileIsStoredWithItsFullPath) {
  FakeServiceSystem sys;
  sys.cwd = "C:\\Users\\admin\\work";
  // The path is resolved against the directory the install runs in. A service starts in another
  // one, so the relative "sites\eu.json" would not be found there.
  ASSERT_EQ(install_service(sys, "fleet", {"--install-service", "fleet", "--key", "7", "--targets", "sites\\eu.json"}), 0)
      << sys.err;
  EXPECT_EQ(sys.services.at("fleet").binary_path,
            "\"C:\\Program Files\\skerrow\\skerrow.exe\" --key 7 --targets C:\\Users\\admin\\work\\sites\\eu.json "
            "--service fleet");
  EXPECT_TRUE(sys.out.ends_with("Grant the account read access to its targets file, then: Start-Service fleet\n"))
      << sys.out;
}

TEST(ServiceInstall, RefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    Strings args;
    // Changes the fake before the install; null when the arguments alone cause the refusal.
    std::function<void(FakeServiceSystem&)> setup;
    std::string error;
  } cases[] = {
      {"another drive", {"--log-file", "D:\\logs\\a.log"}, nullptr,
       "log directory D:\\logs is not inside C:\\ProgramData; the service account gets modify access to it, so it "
       "must be a directory under C:\\ProgramData (default C:\\ProgramData\\brannick\\logs) that does not contain the "
       "executable"},
      {"ProgramData itself", {"--log-file", "C:\\ProgramData\\a.log"}, nullptr,
       "log directory C:\\ProgramData is not inside C:\\ProgramData; the service account gets modify access to it, "
       "so it must be a directory under C:\\ProgramData (default C:\\ProgramData\\brannick\\logs) that does not "
       "contain the executable"},
      {"a UNC path", {"--log-file", "\\\\fileserver\\logs\\a.log"}, nullptr,
       "log directory \\\\fileserver\\logs is not inside C:\\ProgramData; the service account gets modify access to "
       "it, so it must be a directory under C:\\ProgramData (default C:\\ProgramData\\brannick\\logs) that does not "
       "contain the executable"},
      {"a verbatim path with ..", {"--log-file", "\\\\?\\C:\\ProgramData\\..\\Windows\\a.log"}, nullptr,
       "log directory \\\\?\\C:\\ProgramData\\..\\Windows has . or .. components; the service account gets modify "
       "access to it, so it must be a directory under C:\\ProgramData (default C:\\ProgramData\\brannick\\logs) that "
       "does not contain the executable"},
      {"a relative path that climbs out", {"--log-file", "..\\..\\Windows\\Temp\\a.log"}, nullptr,
       "log directory C:\\Windows\\Temp is not inside C:\\ProgramData; the service account gets modify access to it, "
       "so it must be a directory under C:\\ProgramData (default C:\\ProgramData\\brannick\\logs) that does not "
       "contain the executable"},
      {"a trailing separator", {"--log-file", "C:\\ProgramData\\logs\\"}, nullptr,
       "--log-file C:\\ProgramData\\logs\\ names a directory, not a file"},
      {"no path", {"--log-file"}, nullptr, "--log-file needs a path"},
      {"an empty path", {"--log-file="}, nullptr, "cannot resolve --log-file : the path is empty"},
      {"a root", {"--log-file", "\\\\?\\C:"}, nullptr, "--log-file has no directory"},
      {"an existing directory that is not the default", {"--log-file", "C:\\ProgramData\\tools\\a.log"},
       [](FakeServiceSystem& s) { s.add_dir("C:\\ProgramData\\tools"); },
       "log directory C:\\ProgramData\\tools already exists; the service account gets modify access to its log "
       "directory, so a directory other than the default C:\\ProgramData\\brannick\\logs must be a new one that the "
       "install creates"},
      {"the executable's directory", {"--log-file", "C:\\ProgramData\\skerrow\\a.log"},
       [](FakeServiceSystem& s) { s.executable = "C:\\ProgramData\\skerrow\\skerrow.exe"; },
       "log directory C:\\ProgramData\\skerrow contains the executable; the service account gets modify access to "
       "it, so it must be a directory under C:\\ProgramData (default C:\\ProgramData\\brannick\\logs) that does not "
       "contain the executable"},
      {"a foreign brannick", {}, [](FakeServiceSystem& s) { s.add_dir("C:\\ProgramData\\brannick", testing::kUserSid); },
       "log directory C:\\ProgramData\\brannick is owned by an account that is not an administrator or SYSTEM, so "
       "that account would keep control of the logs. Delete the directory (and its parent, if you did not create "
       "that either) and run --install-service again"},
      {"no executable path", {}, [](FakeServiceSystem& s) { s.fail("executable_path", "The buffer is too small. (os error 122)"); },
       "The buffer is too small. (os error 122)"},
      {"not an administrator", {}, [](FakeServiceSystem& s) { s.fail("open_scm"); },
       "cannot open the Service Control Manager (run as Administrator): Access is denied. (os error 5)"},
      // The manager would expand these at every start of the service.
      {"a tag naming a variable", {"--tag", "%USERNAME%"}, nullptr,
       "'%USERNAME%' would form %...% in the service's command line, which the Service Control Manager expands at "
       "every start, with no way to escape '%': choose a value without '%'"},
      {"a relative config path with a variable", {"--config=%APPDATA%\\post.json"}, nullptr,
       "'C:\\Users\\admin\\%APPDATA%\\post.json' would form %...% in the service's command line, which the "
       "Service Control Manager expands at every start, with no way to escape '%': choose a value without '%'"},
      {"one '%' in each of two arguments", {"--tag", "50%", "--log-file", "C:\\ProgramData\\x%y\\a.log"}, nullptr,
       "'50%' and 'C:\\ProgramData\\x%y\\a.log' would form %...% in the service's command line, which the "
       "Service Control Manager expands at every start, with no way to escape '%': choose values without '%'"},
      {"the program path and an argument", {"--tag", "5%"},
       [](FakeServiceSystem& s) { s.executable = "C:\\Tools\\100%\\skerrow.exe"; },
       "the program path C:\\Tools\\100%\\skerrow.exe and '5%' would form %...% in the service's command line, "
       "which the Service Control Manager expands at every start, with no way to escape '%': choose values without "
       "'%'"},
  };
  // In the rows about '%' the whole stored line counts, not the single argument. "--tag 50%
  // --log-file C:\ProgramData\x%y\a.log" has one sign in each value, but together they enclose a
  // piece of text that the manager would take for a variable name. The program path is part of the
  // line as well, so "100%" in it pairs with the tag "5%".
  for (const auto& c : cases) {
    FakeServiceSystem sys;
    // Calling an empty std::function would throw.
    if (c.setup) c.setup(sys);
    Strings args = c.args;
    // The common words go in front so that a row's own come last; the row with a bare "--log-file"
    // depends on having nothing after it.
    args.insert(args.begin(), {"--server", "--install-service", "svc1"});
    EXPECT_EQ(install_service(sys, "svc1", args), 1) << c.what;
    EXPECT_EQ(sys.err, "Error: " + c.error + "\n") << c.what;
    EXPECT_EQ(sys.out, "") << c.what;
    // "create_" is the start of both create_service and create_directory, so neither a service nor
    // a directory may have been made and no permissions written. Opening the manager is allowed,
    // as one row fails exactly there.
    EXPECT_TRUE(sys.calls_of("create_").empty() && sys.calls_of("write_dacl").empty()) << c.what;
  }
}

// What a console run would refuse is refused before the install looks at anything: with the run's
// own message and exit code 1, and no service to restart for ever. A warning lets the install go on.
TEST(ServiceInstall, TheRunsStartChecksComeFirst) {
  // These checks read real files, unlike the fake's directory tree. The process id keeps test
  // processes that run at the same time apart.
  const fs::path dir = fs::path(::testing::TempDir()) / ("skerrow-install-checks-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // The space and the accented letter make the accepted files prove that such paths can be read.
  fs::create_directories(dir / "a folder é");
  const std::string good = (dir / "a folder é" / "post.json").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(good) << R"({"url": "http://127.0.0.1:3000/api/v1/collect"})";
  const std::string bad = (dir / "bad.json").string();
  // Valid JSON with an empty url, so the refusal comes from checking the content and not from
  // reading or parsing.
  std::ofstream(bad) << R"({"url": ""})";
  const std::string missing = (dir / "missing.json").string();
  const std::string fleet = (dir / "a folder é" / "fleet.json").string();
  std::ofstream(fleet) << R"({"targets": [{"name": "fra-1", "host": "10.0.0.5"}, {"name": "ams-2", "host": "::1"}]})";
  const std::string bad_fleet = (dir / "bad-fleet.json").string();
  std::ofstream(bad_fleet) << R"({"targets": [{"name": "fra-1", "host": "10.0.0.5", "rate": 0}]})";
  // The second target takes the command line's ports.
  const std::string high_ports = (dir / "high-ports.json").string();
  // The indentation of the second line is part of the raw string: 47 spaces put the brace of
  // target "b" at column 48, the position in the expected message. Indenting this statement
  // differently breaks the test. Target "a" has its own port and fits with 600 sessions (9000 +
  // 600), while "b" takes 65000 from the command line, and 65000 + 600 = 65600 is above 65535.
  std::ofstream(high_ports) << R"({"targets": [{"name": "a", "host": "h", "base_port": 9000},
                                               {"name": "b", "host": "h"}]})";

  struct Case {
    Strings args;
    // The complete error output. For an accepted row it is a warning or empty.
    std::string err;
  } refused[] = {
      {{"--server"}, "Error: --key is required\n"},
      {{"--key", "42"}, "Error: target address is required in client mode\n"},
      {{"--key", "42", "--config", good, "10.0.0.5"}, "Error: --tag is required when --config is set\n"},
      {{"--key", "42", "10.0.0.5:9000"},
       "Error: target '10.0.0.5:9000' is not a valid IP address or hostname (invalid characters)\n"},
      {{"--server", "--key", "42", "--tag", "t", "--config", missing},
       "Error: failed to read config '" + missing + "': No such file or directory (os error 2)\n"},
      {{"--server", "--key", "42", "--tag", "t", "--config", bad}, "Error: invalid POST config: url must not be empty\n"},
      {{"--server", "--key", "42", "--tag", "lab 1", "--config", good},
       "Error: --tag validation failed: tag contains invalid character ' '; only [a-zA-Z0-9_-] allowed\n"},
      {{"--server", "--key", "42", "-i", "0"}, "Error: --interval must be greater than zero\n"},
      {{"--key", "42", "--rate", "0", "10.0.0.5"}, "Error: --rate must be greater than zero\n"},
      {{"--key", "42", "--rate", "20000000", "10.0.0.5"},
       "Error: ringbuffer capacity too large (timeout=1 × rate=20000000 = 20000000 slots, max 2^24)\n"},
      {{"--key", "42", "--duration", "0", "10.0.0.5"}, "Error: --duration must be greater than zero\n"},
      {{"--server", "--key", "42", "-p", "65000", "-n", "600"},
       "Error: port range overflow: base_port 65000 + num_sessions 600 exceeds u16::MAX (65535)\n"},
      {{"--key", "42", "--no-probe", "-p", "65000", "-n", "600", "10.0.0.5"},
       "Error: port range overflow: base_port 65000 + num_sessions 600 exceeds u16::MAX (65535)\n"},
      {{"--server", "--key", "42", "--license"},
       "Error: --license prints the licence terms and exits; a service cannot run with it\n"},
      {{"--server", "--key", "42", "--config"},
       "Error: --config needs a path for a service (without one it prints the example configuration and exits)\n"},
      {{"--key", "42", "--targets", missing},
       "Error: failed to read targets file '" + missing + "': No such file or directory (os error 2)\n"},
      {{"--key", "42", "--targets", bad_fleet},
       "Error: invalid targets file '" + bad_fleet +
           "': targets[0] (\"fra-1\"): `rate` must be from 1 to 1000000000 (got 0) at line 1, column 60\n"},
      {{"--key", "42", "--targets", high_ports, "--no-probe", "-p", "65000", "-n", "600"},
       "Error: invalid targets file '" + high_ports +
           "': targets[1] (\"b\"): port range overflow: base_port 65000 + num_sessions 600 exceeds 65535 at line 2, "
           "column 48\n"},
      // The command line's own numbers still come first.
      {{"--key", "42", "--targets", bad_fleet, "--rate", "0"}, "Error: --rate must be greater than zero\n"},
  };
  // Some rows rest on arithmetic: a timeout of 1 at a rate of 20000000 needs 20000000 slots, more
  // than 2^24 = 16777216. The rows with --license and with a bare --config are valid on a console,
  // where they print and exit; a service started that way would end at once on each start.
  for (const auto& c : refused) {
    Strings args = c.args;
    // Put in front so that a bare "--config" at the end of a row stays without a value.
    args.insert(args.begin(), {"--install-service", "svc1"});
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const ParseOutcome parsed = parse_args(args);
    // The parser has to accept each row; what is tested is the refusal by the start checks that
    // follow it.
    ASSERT_TRUE(parsed.cli) << parsed.err;
    FakeServiceSystem sys;
    const Cli& cli = *parsed.cli;
    // The check is handed to install_service as a callback and runs inside that call. The lambda
    // holds a reference into parsed, which outlives the call.
    EXPECT_EQ(install_service(sys, "svc1", args, [&cli](ServiceSystem& s) { return apply_service_start_checks(cli, s); }),
              1);
    EXPECT_EQ(sys.err, c.err);
    EXPECT_EQ(sys.out, "");
    // Not one recorded call, so the refusal comes even before the manager is opened.
    EXPECT_TRUE(sys.calls.empty());
    EXPECT_TRUE(sys.services.empty());
  }

  // A probing client learns its range from the server; a tag that only draws a warning is kept.
  const Case accepted[] = {
      {{"--key", "42", "-p", "65000", "-n", "600", "10.0.0.5"}, ""},
      {{"--server", "--key", "42", "--tag", "lab 1"},
       "Warning: --tag may be rejected by collector: tag contains invalid character ' '; only [a-zA-Z0-9_-] allowed\n"},
      {{"--server", "--key", "42", "--tag", "lab-1", "--config", good}, ""},
      {{"--key", "42", "--targets", fleet}, ""},
      {{"--key", "42", "--targets", high_ports, "-p", "65000", "-n", "600"}, ""},
  };
  // The port numbers refused above for a server and for --no-probe pass here for a probing client,
  // with one address as well as with a targets file. The tag "lab 1" is an error only together
  // with --config; alone it draws a warning.
  for (const auto& c : accepted) {
    Strings args = c.args;
    args.insert(args.begin(), {"--install-service", "svc1"});
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const ParseOutcome parsed = parse_args(args);
    ASSERT_TRUE(parsed.cli) << parsed.err;
    FakeServiceSystem sys;
    const Cli& cli = *parsed.cli;
    EXPECT_EQ(install_service(sys, "svc1", args, [&cli](ServiceSystem& s) { return apply_service_start_checks(cli, s); }),
              0)
        << sys.err;
    // A warning stays on the error output although the install succeeds with exit code 0.
    EXPECT_EQ(sys.err, c.err);
    EXPECT_EQ(sys.services.count("svc1"), 1u);
  }
  fs::remove_all(dir);
}

TEST(ServiceInstall, ASinglePercentSignIsStoredAsItIs) {
  FakeServiceSystem sys;
  // A lone '%' has no partner to enclose a name with, so there is nothing to expand. The tag is
  // quoted for its space, not for the sign.
  ASSERT_EQ(install_service(sys, "svc1", {"--server", "--key", "1", "--tag", "load 50%"}), 0) << sys.err;
  EXPECT_EQ(sys.services.at("svc1").binary_path,
            "\"C:\\Program Files\\skerrow\\skerrow.exe\" --server --key 1 --tag \"load 50%\" --service svc1");
}

TEST(ServiceInstall, NamesTheManagerRefusesGiveItsError) {
  struct Case {
    // An empty name, one of 257 characters where Windows allows 256, and names with either slash.
    // The error expected is the manager's own, given when the service is created.
    std::string name;
  } cases[] = {{""}, {std::string(257, 'n')}, {"a/b"}, {"a\\b"}};
  for (const auto& c : cases) {
    FakeServiceSystem sys;
    EXPECT_EQ(install_service(sys, c.name, {"--server", "--install-service", c.name}), 1);
    EXPECT_EQ(sys.err, "Error: cannot create service '" + c.name + "': The name is invalid. (os error 123)\n");
    // The service is created before the directories, so a refused name leaves nothing on the disk.
    EXPECT_FALSE(sys.exists("C:\\ProgramData\\brannick\\logs"));
  }
}

TEST(ServiceInstall, SecondInstallFailsWithoutTouchingTheLogDirectory) {
  FakeServiceSystem sys;
  ASSERT_EQ(install_service(sys, "svc1", kServerArgs), 0);
  // Drops what the first install recorded; the comparison below is about the second one alone.
  sys.calls.clear();
  sys.out.clear();
  EXPECT_EQ(install_service(sys, "svc1", kServerArgs), 1);
  EXPECT_EQ(sys.err, "Error: cannot create service 'svc1': The specified service already exists. (os error 1073)\n");
  // The install ends at create_service and does not roll back: a delete_service call here would
  // remove the service that the first install made.
  EXPECT_EQ(sys.calls, (Strings{"open_scm create", "create_service svc1"}));
}

TEST(ServiceInstall, RollbackAfterAFailureAtEachConfiguredStep) {
  const std::string removed = "the service was removed again";
  const std::string restored = "; the permissions of C:\\ProgramData\\brannick\\logs were restored";
  struct Case {
    // The fake's name for the operation that fails. "icacls exit" is a special case handled in the
    // loop: the process starts but returns an error code, while "run_process" means that it cannot
    // start at all.
    const char* op;
    // True when the default log directory is there before the install. The rollback must then keep
    // it and put its permissions back; directories that the install made itself are deleted.
    bool reuse_default;
    std::string message;
  } cases[] = {
      {"change_config description", false, "cannot set the description: Access is denied. (os error 5); " + removed},
      {"change_config sid_type", false, "cannot set the service SID type: Access is denied. (os error 5); " + removed},
      {"change_config delayed_auto_start", false,
       "cannot set delayed automatic start: Access is denied. (os error 5); " + removed},
      {"change_config failure_actions", false, "cannot set the recovery actions: Access is denied. (os error 5); " + removed},
      {"change_config failure_actions_flag", false,
       "cannot enable recovery on non-crash failures: Access is denied. (os error 5); " + removed},
      {"change_config preshutdown_timeout", false,
       "cannot set the preshutdown timeout: Access is denied. (os error 5); " + removed},
      {"create_directory", false, "cannot create C:\\ProgramData\\brannick: Access is denied. (os error 5); " + removed},
      {"set_registry_string", false,
       "cannot record the log directory in the registry: Access is denied. (os error 5); " + removed},
      {"set_registry_string", true,
       "cannot record the log directory in the registry: Access is denied. (os error 5); " + removed + restored},
      {"run_process", true,
       "cannot run C:\\Windows\\System32\\icacls.exe: Access is denied. (os error 5); " + removed + restored},
      {"icacls exit", true,
       "cannot grant NT SERVICE\\svc1 modify access to C:\\ProgramData\\brannick\\logs (icacls 1332): No mapping "
       "between account names and security IDs was done.\r\nSuccessfully processed 0 files; Failed processing 1 "
       "files; " + removed + restored},
  };
  for (const auto& c : cases) {
    FakeServiceSystem sys;
    if (c.reuse_default) {
      sys.add_dir("C:\\ProgramData\\brannick");
      // One entry and no protection, so the state after the rollback can be told from the two
      // protected entries that the install writes.
      sys.add_dir(kDefaultDir).entries = {{testing::kUsersSid, true, false}};
    }
    if (std::string_view(c.op) == "icacls exit") {
      // icacls writes its summary on standard output and the reason on standard error.
      sys.on_run = [](const std::string&, const std::vector<std::string>&) {
        // Both texts end up in the message, the reason first. The line break between them is kept
        // and the one at the end is cut, so that "; the service was removed again" can follow
        // directly.
        return ProcessOutcome{1332, "No mapping between account names and security IDs was done.\r\n",
                              "Successfully processed 0 files; Failed processing 1 files\r\n"};
      };
    } else {
      sys.fail(c.op);
    }
    EXPECT_EQ(install_service(sys, "svc1", kServerArgs), 1) << c.op;
    EXPECT_EQ(sys.err, "Error: " + c.message + "\n") << c.op;
    EXPECT_EQ(sys.out, "") << c.op;
    EXPECT_FALSE(sys.services.count("svc1")) << c.op;
    EXPECT_TRUE(sys.open_handles.empty()) << c.op;
    if (c.reuse_default) {
      // The install had protected the directory and replaced its entries by the time these steps
      // fail, so both checks show a real restore.
      EXPECT_FALSE(sys.node(kDefaultDir).dacl_protected) << c.op;
      EXPECT_EQ(sys.node(kDefaultDir).entries.size(), 1u) << c.op;
    } else {
      // The row that fails at the registry is the one that tests the clean-up of both directories,
      // parent included. The other rows of this kind fail before a directory has been made.
      EXPECT_FALSE(sys.exists("C:\\ProgramData\\brannick")) << c.op;
    }
  }
}

TEST(ServiceInstall, RollbackSaysWhatItCouldNotUndo) {
  FakeServiceSystem sys;
  sys.add_dir("C:\\ProgramData\\brannick");
  sys.add_dir(kDefaultDir);
  sys.fail("set_registry_string");
  sys.fail("delete_service", "The handle is invalid. (os error 6)");
  sys.fail("write_dacl", "Access is denied. (os error 5)", 2);  // the first protects, the second restores
  EXPECT_EQ(install_service(sys, "svc1", kServerArgs), 1);
  // Each undo step is tried even if the one before it failed, and each failure is added to the
  // message after the original cause. The administrator can see from it that the service and the
  // changed permissions are still there.
  EXPECT_EQ(sys.err,
            "Error: cannot record the log directory in the registry: Access is denied. (os error 5); removing the "
            "service also failed: The handle is invalid. (os error 6); cannot restore the permissions of "
            "C:\\ProgramData\\brannick\\logs (write): Access is denied. (os error 5)\n");
}

// Gives the uninstall tests a system with the service in place. The recorded calls and the output
// are cleared, while the services, the registry and the directory tree stay. It uses EXPECT
// because gtest's ASSERT macros work only in functions that return void.
FakeServiceSystem installed(const Strings& args = kServerArgs) {
  FakeServiceSystem sys;
  EXPECT_EQ(install_service(sys, "svc1", args), 0) << sys.err;
  sys.calls.clear();
  sys.out.clear();
  return sys;
}

TEST(ServiceUninstall, StoppedServiceLosesItsGrantAndGoes) {
  FakeServiceSystem sys = installed();
  EXPECT_EQ(uninstall_service(sys, "svc1"), 0) << sys.err;
  EXPECT_EQ(sys.out,
            "Removed service 'svc1' and its access to C:\\ProgramData\\brannick\\logs. Log files are kept. TLS files are "
            "kept.\n");
  // The grant goes before the service. Once the service is deleted its account name no longer
  // resolves, and icacls could not find the entry by that name.
  EXPECT_EQ(sys.calls, (Strings{"open_scm connect", "open_service svc1",
                                std::string("run ") + kIcacls + " | C:\\ProgramData\\brannick\\logs | /remove | NT SERVICE\\svc1",
                                "delete_service svc1"}));
  EXPECT_TRUE(sys.exists(kDefaultDir));
  EXPECT_TRUE(sys.open_handles.empty());
}

TEST(ServiceUninstall, RunningServiceIsStoppedFirst) {
  struct Case {
    const char* what;
    // Answers to successive state queries, in the Windows numbering: 4 is running, 3 is stop
    // pending, 1 is stopped. The row that never stops needs the last answer to repeat until the
    // time limit.
    std::deque<std::uint32_t> states;
    // A failed stop request is not final: the state is queried again, and a service that has
    // stopped by then is removed as usual. Only if it still runs, as with {4, 4}, is the error
    // reported.
    bool stop_fails;
    int code;
    std::string err;
  } cases[] = {
      {"stops after a while", {4, 3, 3, 3, 1}, false, 0, ""},
      {"never stops", {4, 3}, false, 1, "Error: service 'svc1' did not stop within 30 s; not removed\n"},
      {"stopped on its own meanwhile", {4, 1}, true, 0, ""},
      {"cannot be stopped", {4, 4}, true, 1, "Error: cannot stop service 'svc1': Access is denied. (os error 5)\n"},
  };
  for (const auto& c : cases) {
    FakeServiceSystem sys = installed();
    sys.state_answers = c.states;
    if (c.stop_fails) sys.fail("stop_service");
    // Time is read from the fake's own clock, so the 30 seconds (60 waits of 500 ms) pass without
    // slowing the test.
    const auto start = sys.clock;
    EXPECT_EQ(uninstall_service(sys, "svc1"), c.code) << c.what;
    EXPECT_EQ(sys.err, c.err) << c.what;
    EXPECT_EQ(sys.services.count("svc1"), c.code == 0 ? 0u : 1u) << c.what;
    if (std::string_view(c.what) == "never stops") {
      EXPECT_EQ(sys.clock - start, std::chrono::seconds(30)) << "polled every 500 ms up to the limit";
      EXPECT_TRUE(sys.calls_of("run").empty()) << "the grant stays while the service runs";
    }
  }
}

TEST(ServiceUninstall, Failures) {
  // Expected only when icacls fails. The service is kept on purpose, because its account name is
  // needed to remove the grant, whether by a second uninstall or by hand with the command shown.
  const std::string hand_finish =
      "\nService 'svc1' is stopped and was NOT removed, so the account still resolves. Fix the cause and run "
      "--uninstall-service svc1 again, or remove the grant with: icacls \"C:\\ProgramData\\brannick\\logs\" /remove "
      "\"NT SERVICE\\svc1\" and then run --uninstall-service svc1 again.";
  struct Case {
    const char* what;
    std::function<void(FakeServiceSystem&)> setup;
    std::string err;
    // False only for the missing service, whose setup has already taken it away. In the other rows
    // a failed uninstall must leave the service registered so that it can be run again.
    bool service_stays;
  } cases[] = {
      {"missing service", [](FakeServiceSystem& s) { s.services.clear(); },
       "cannot open service 'svc1': The specified service does not exist as an installed service. (os error 1060)", false},
      {"not an administrator", [](FakeServiceSystem& s) { s.fail("open_scm"); },
       "cannot open the Service Control Manager (run as Administrator): Access is denied. (os error 5)", true},
      {"status unknown", [](FakeServiceSystem& s) { s.fail("query_service_state"); },
       "cannot query service 'svc1': Access is denied. (os error 5)", true},
      {"icacls fails",
       [](FakeServiceSystem& s) {
         s.on_run = [](const std::string&, const std::vector<std::string>&) {
           // The line breaks around the icacls text are trimmed, and its exit code goes in front:
           // "icacls 5: ...".
           return ProcessOutcome{5, "", "\r\nC:\\ProgramData\\brannick\\logs: Access is denied.\r\n"};
         };
       },
       "cannot remove NT SERVICE\\svc1 from C:\\ProgramData\\brannick\\logs: icacls 5: "
       "C:\\ProgramData\\brannick\\logs: Access is denied." + hand_finish,
       true},
      {"icacls cannot start", [](FakeServiceSystem& s) { s.fail("run_process", "The system cannot find the file specified. (os error 2)"); },
       "cannot remove NT SERVICE\\svc1 from C:\\ProgramData\\brannick\\logs: cannot run "
       "C:\\Windows\\System32\\icacls.exe: The system cannot find the file specified. (os error 2)" + hand_finish,
       true},
      {"delete fails", [](FakeServiceSystem& s) { s.fail("delete_service"); },
       "cannot delete service 'svc1': Access is denied. (os error 5)", true},
      {"no LogDir and no configuration",
       [](FakeServiceSystem& s) {
         // With LogDir in the registry the stored command line would not be needed. Clearing it
         // forces that second source, which then fails; the uninstall reports this and does not
         // fall back to the default directory, as the grant might be somewhere else.
         s.registry.clear();
         s.fail("service_command_line");
       },
       "cannot read the configuration of service 'svc1': Access is denied. (os error 5)", true},
  };
  for (const auto& c : cases) {
    FakeServiceSystem sys = installed();
    c.setup(sys);
    EXPECT_EQ(uninstall_service(sys, "svc1"), 1) << c.what;
    EXPECT_EQ(sys.err, "Error: " + c.err + "\n") << c.what;
    EXPECT_EQ(sys.out, "") << c.what;
    EXPECT_EQ(sys.services.count("svc1"), c.service_stays ? 1u : 0u) << c.what;
  }
}

TEST(ServiceUninstall, FindsTheLogDirectoryAndSkipsWhatIsGone) {
  // Deleted by hand: skipped without a word.
  FakeServiceSystem gone = installed();
  // The fake's tree is keyed by the lower-case path. With the directory gone there is no grant to
  // remove, so icacls is not run and the output does not mention access.
  gone.tree.erase("c:\\programdata\\brannick\\logs");
  EXPECT_EQ(uninstall_service(gone, "svc1"), 0) << gone.err;
  EXPECT_EQ(gone.out, "Removed service 'svc1'. Log files are kept. TLS files are kept.\n");
  EXPECT_TRUE(gone.calls_of("run").empty());

  // Replaced by a junction: its target's access list is not ours to edit.
  FakeServiceSystem linked = installed();
  linked.node(kDefaultDir).link = "C:\\Windows";
  // The link is no error: the service is removed and only the grant step is left out.
  EXPECT_EQ(uninstall_service(linked, "svc1"), 0);
  EXPECT_TRUE(linked.calls_of("run").empty());

  // Without the registry value the stored command line names the directory; the TLS directory
  // gets the same treatment when it exists.
  FakeServiceSystem derived = installed({"--install-service", "svc1", "--log-file", "C:\\ProgramData\\sk\\a.log"});
  // The directory now has to come from --log-file in the stored command line:
  // C:\ProgramData\sk\a.log gives C:\ProgramData\sk.
  derived.registry.clear();
  derived.add_dir("C:\\ProgramData\\brannick\\svc1-tls");
  EXPECT_EQ(uninstall_service(derived, "svc1"), 0) << derived.err;
  EXPECT_EQ(derived.out,
            "Removed service 'svc1' and its access to C:\\ProgramData\\sk and its access to "
            "C:\\ProgramData\\brannick\\svc1-tls. Log files are kept. TLS files are kept.\n");

  // Neither: the default directory.
  FakeServiceSystem fallback = installed();
  // kServerArgs has no --log-file, so without the registry value neither source names a directory.
  // The command line can still be read, which is what separates this from the failure tested
  // above, and the default is used.
  fallback.registry.clear();
  EXPECT_EQ(uninstall_service(fallback, "svc1"), 0) << fallback.err;
  EXPECT_EQ(fallback.calls_of("run"),
            Strings{std::string("run ") + kIcacls + " | C:\\ProgramData\\brannick\\logs | /remove | NT SERVICE\\svc1"});
}

TEST(ServiceUninstall, ReinstallKeepsTheEarlierAccountsEntry) {
  // The second install after an uninstall finds the old service SID's entry on the default
  // directory (icacls /remove took only that account's own name) and keeps it as modify access.
  FakeServiceSystem sys = installed();
  // An entry under a raw SID, as left by a service that no longer exists. It is added before the
  // uninstall to show that /remove with the name of svc1 does not touch it.
  sys.node(kDefaultDir).entries.push_back({"S-1-5-80-11-22-33-44-55", true, false});
  ASSERT_EQ(uninstall_service(sys, "svc1"), 0);
  sys.calls.clear();
  ASSERT_EQ(install_service(sys, "svc1", kServerArgs), 0) << sys.err;
  // One list only, because the parent directory already exists and just the log directory is
  // protected again. The old entry follows the two fixed ones with a smaller access mask than
  // theirs. The new service's own access is not in the list; icacls grants it afterwards.
  EXPECT_EQ(sys.calls_of("build_acl"),
            Strings{"build_acl S-1-5-18:1f01ff;S-1-5-32-544:1f01ff;S-1-5-80-11-22-33-44-55:1301bf;"});
}

}  // namespace
}  // namespace skerrow
