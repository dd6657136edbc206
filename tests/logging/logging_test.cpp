/*
 * Checks filtering, timestamps and the pretty and JSON line formats by direct calls, then the
 * installed logger end to end. The format tests pass a fixed time, so they can compare whole lines
 * byte for byte. The end-to-end tests hand a lambda of log calls to LoggerProcess::run, which
 * returns the captured text for lines_of and strip_colour to reduce to plain lines. Inside run the
 * order matters: output is redirected and the environment set before init_logging, and the events
 * under test come after it.
 */
#include "logging/logging.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/log_file.hpp"

namespace skerrow {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const system_clock::time_point kNoon = sys_days{2024y / May / 1} + 12h;

std::string strip_colour(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

// The newline that ends the text adds no empty last entry, but a blank line inside it counts, so a
// stray one changes the size the tests assert.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LogFilter, DecidesByLevelAndMostSpecificTarget) {
  struct Case {
    const char* directives;
    Level level;
    std::string_view target;
    bool enabled;
  };
  // Targets match by whole :: segments: skerrow::server=debug covers skerrow::server::session,
  // while skerr=trace leaves skerrow at the default, info. The longer matching target wins even
  // when listed first, as in skerrow::client=trace,skerrow=warn. For the same target the later
  // directive wins, so debug,warn drops info. A target without a level lets trace through. In
  // skerrow=shout,=debug,,warn the first three parts are skipped and warn alone decides.
  const Case cases[] = {
      {"", Level::info, kTargetMain, true},
      {"", Level::debug, kTargetServer, false},
      {"info", Level::warn, kTargetClient, true},
      {"debug", Level::debug, kTargetSocket, true},
      {"debug", Level::trace, kTargetSocket, false},
      {"TRACE", Level::trace, kTargetMain, true},
      {"off", Level::error, kTargetMain, false},
      {"error", Level::warn, kTargetMain, false},
      {"skerrow::server=debug", Level::debug, kTargetServer, true},
      {"skerrow::server=debug", Level::debug, "skerrow::server::session", true},
      {"skerrow::server=debug", Level::debug, kTargetClient, false},
      {"skerrow::server=debug", Level::info, kTargetClient, true},
      {"skerrow=warn,skerrow::client=trace", Level::info, kTargetServer, false},
      {"skerrow::client=trace,skerrow=warn", Level::trace, kTargetClient, true},
      {"skerrow=off", Level::error, kTargetSocket, false},
      {"skerr=trace", Level::debug, kTargetMain, false},
      {"skerrow::socket", Level::trace, kTargetSocket, true},
      {" warn , skerrow::client = debug ", Level::debug, kTargetClient, true},
      {" warn , skerrow::client = debug ", Level::info, kTargetMain, false},
      {"skerrow=shout,=debug,,warn", Level::info, kTargetMain, false},
      {"skerrow=shout,=debug,,warn", Level::warn, kTargetMain, true},
      {"debug,warn", Level::info, kTargetMain, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogFilter::parse(c.directives).enabled(c.level, c.target), c.enabled)
        << "directives \"" << c.directives << "\", level " << static_cast<int>(c.level) << ", target "
        << c.target;
  }
}

TEST(LogTimestamp, IsUtcWithTruncatedMicroseconds) {
  EXPECT_EQ(log_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(log_timestamp(sys_days{1999y / December / 31} + 1h + 2min + 3s + 4us),
            "1999-12-31T01:02:03.000004Z");
  // The 999 ns past the last microsecond are cut off. Rounding would carry all the way up and
  // print 2024-03-01T00:00:00.000000Z.
  EXPECT_EQ(log_timestamp(sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999us + 999ns),
            "2024-02-29T23:59:59.999999Z");
}

TEST(FormatPretty, PlainLines) {
  // The level is right-aligned to five characters, which is why INFO and WARN follow two spaces
  // and TRACE only one.
  EXPECT_EQ(format_pretty({Level::info, kTargetMain, "starting", {}}, kNoon, false),
            "2024-05-01T12:00:00.000000Z  INFO skerrow: starting\n");
  EXPECT_EQ(format_pretty({Level::trace, kTargetSocket, "t", {}}, kNoon, false),
            "2024-05-01T12:00:00.000000Z TRACE skerrow::socket: t\n");
  EXPECT_EQ(format_pretty({Level::warn, kTargetServer, "rejected",
                           {{"port", std::uint16_t{9000}}, {"key", "abc"}, {"delta", -5}, {"ok", true}}},
                          kNoon, false),
            "2024-05-01T12:00:00.000000Z  WARN skerrow::server: rejected port=9000 key=abc delta=-5 ok=true\n");
  // Text values that would not read back as one token are quoted and escaped.
  EXPECT_EQ(format_pretty({Level::error, kTargetClient, "send failed",
                           {{"error", "two words"}, {"empty", ""}, {"odd", "a\"b\\c\nd=e"}}},
                          kNoon, false),
            "2024-05-01T12:00:00.000000Z ERROR skerrow::client: send failed error=\"two words\" "
            "empty=\"\" odd=\"a\\\"b\\\\c\\nd=e\"\n");
  // An event stays one line, and a message cannot smuggle terminal controls.
  EXPECT_EQ(format_pretty({Level::debug, kTargetMain, "a\nb\r\x1b[31mc", {}}, kNoon, false),
            "2024-05-01T12:00:00.000000Z DEBUG skerrow: a\\nb\\r\\x1b[31mc\n");
  EXPECT_EQ(format_pretty({Level::info, kTargetMain, "", {{"n", 1u}}}, kNoon, false),
            "2024-05-01T12:00:00.000000Z  INFO skerrow: n=1\n");
}

TEST(FormatPretty, ColourOnlyAddsEscapeCodes) {
  auto plain = format_pretty({Level::error, kTargetClient, "m", {{"port", 9000}, {"why", "x y"}}}, kNoon, false);
  auto coloured = format_pretty({Level::error, kTargetClient, "m", {{"port", 9000}, {"why", "x y"}}}, kNoon, true);
  EXPECT_NE(coloured, plain);
  EXPECT_NE(coloured.find("\x1b[31mERROR"), std::string::npos) << coloured;
  // Taking the codes out must give back the plain line byte for byte, so colouring may not change
  // padding, quoting or spacing.
  EXPECT_EQ(strip_colour(coloured), plain);
}

TEST(FormatJson, KeyOrderAndValueTypes) {
  EXPECT_EQ(format_json({Level::warn, kTargetClient, "probe failed",
                         {{"port", std::uint16_t{9000}}, {"delta", -3}, {"retry", true}, {"peer", "[::1]:9000"}}},
                        kNoon),
            R"({"timestamp":"2024-05-01T12:00:00.000000Z","level":"WARN","fields":{"message":"probe failed",)"
            R"("port":9000,"delta":-3,"retry":true,"peer":"[::1]:9000"},"target":"skerrow::client"})"
            "\n");
}

TEST(FormatJson, EveryEventIsOneParsableLine) {
  const std::string awkward = "quote\" backslash\\ newline\n tab\t esc\x1b";
  for (Level level : {Level::trace, Level::debug, Level::info, Level::warn, Level::error}) {
    std::string line = format_json({level, kTargetServer, awkward, {{"bad_utf8", "\xff\xfe"}}}, kNoon);
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["fields"]["message"], awkward);
    EXPECT_EQ(j["target"], "skerrow::server");
    // The bytes ff fe are not valid UTF-8. The line must still parse with a string in their place,
    // but the replacement text is left open.
    EXPECT_TRUE(j["fields"]["bad_utf8"].is_string());
  }
}

// init_logging installs a process-wide logger once, so each case runs in a child process whose
// standard streams go into a file that the parent then reads.
class LoggerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name in the path keeps tests of this fixture that run at the same time out of
    // each other's output.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("skerrow-logging-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // With `terminal`, standard error is a pseudo-terminal (raw: no line-end translation) whose
  // output the child copies into the file at the end.
  std::string run(OutputFormat format, const char* filter, const char* no_colour,
                  const std::function<void()>& emit, bool terminal = false) {
    // A test may call run several times, so the previous file goes first. Nothing here creates the
    // directory again, so LogFile::open has to, or the child exits with 2.
    std::filesystem::remove_all(dir_);
    const std::string path = (dir_ / "out.log").string();
    // The environment, the redirected streams and the logger end with the child, and so does any
    // variable that emit changes; only the file carries results back. Exit codes 2 to 6 tell which
    // step failed.
    EXPECT_EXIT(
        {
          if (!LogFile::open(path)) std::_Exit(2);
          int master = -1;
          if (terminal) {
            master = ::posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::_Exit(3);
            const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
            termios raw{};
            if (slave < 0 || ::tcgetattr(slave, &raw) != 0) std::_Exit(4);
            ::cfmakeraw(&raw);
            // This replaces only standard error. Standard output still leads to the file and takes
            // the copy made below.
            if (::tcsetattr(slave, TCSANOW, &raw) != 0 || ::dup2(slave, STDERR_FILENO) < 0) std::_Exit(5);
          }
          filter ? setenv("SKERROW_LOG", filter, 1) : unsetenv("SKERROW_LOG");
          no_colour ? setenv("NO_COLOR", no_colour, 1) : unsetenv("NO_COLOR");
          log_event(Level::error, kTargetMain, "before init");
          init_logging(format);
          emit();
          if (terminal) {
            ::fcntl(master, F_SETFL, O_NONBLOCK);
            char buf[4096];
            // The child itself holds the slave side open, so no end of file comes; the
            // non-blocking read returns -1 once the buffer is empty, and that ends the loop.
            // Reading starts only after emit returns, so the events must fit into the terminal's
            // buffer or writing them would block.
            for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
              if (::write(STDOUT_FILENO, buf, static_cast<std::size_t>(n)) != n) std::_Exit(6);
            }
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(LoggerProcess, JsonWithDefaultFilter) {
  auto out = run(OutputFormat::json, nullptr, nullptr, [] {
    log_event(Level::debug, kTargetMain, "dropped");
    log_event(Level::info, kTargetMain, "listening", {{"port", 9000}});
    logf(Level::warn, kTargetClient, "rate {} too high", 5);
  });
  auto lines = lines_of(out);
  // Four events were sent. The one before init_logging and the debug one must be missing, since
  // the default level is info.
  ASSERT_EQ(lines.size(), 2u) << out;
  auto first = nlohmann::json::parse(lines[0]);
  auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["fields"], nlohmann::json({{"message", "listening"}, {"port", 9000}}));
  EXPECT_EQ(second["level"], "WARN");
  EXPECT_EQ(second["target"], "skerrow::client");
  EXPECT_EQ(second["fields"]["message"], "rate 5 too high");
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// Colour only on a terminal, and never with NO_COLOR set to something: a file (`2> err.txt`)
// gets none.
TEST_F(LoggerProcess, PrettyFollowsFilterNoColorAndTheTerminal) {
  struct Case {
    const char* filter;
    const char* no_colour;
    bool terminal;
    bool coloured;
  };
  // An empty NO_COLOR counts as not set, so the third case is coloured, while the value 1 in the
  // second turns colour off. The last two write to a file and stay plain.
  for (const Case& c : {Case{"skerrow::client=trace", nullptr, true, true}, Case{"skerrow::client=trace", "1", true, false},
                        Case{"skerrow::client=trace", "", true, true}, Case{"skerrow::client=trace", nullptr, false, false},
                        Case{"skerrow::client=trace", "", false, false}}) {
    auto out = run(
        OutputFormat::pretty, c.filter, c.no_colour,
        [] {
          log_event(Level::trace, kTargetClient, "client trace");
          log_event(Level::debug, kTargetMain, "main debug");
          log_event(Level::info, kTargetMain, "main info");
        },
        c.terminal);
    SCOPED_TRACE(std::string(c.no_colour ? c.no_colour : "NO_COLOR unset") + (c.terminal ? ", terminal" : ", file"));
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.coloured) << out;
    auto lines = lines_of(strip_colour(out));
    // The directive names only the client target, so main stays at the default info and its debug
    // event is dropped, while the client's trace event passes.
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_TRUE(lines[0].ends_with(" TRACE skerrow::client: client trace")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("  INFO skerrow: main info")) << lines[1];
  }
}

TEST(LoggerInstall, SecondInstallIsRefused) {
  EXPECT_EXIT(
      {
        init_logging(OutputFormat::pretty);
        try {
          // Only the second call stands inside the try, so an exception from the first cannot pass
          // for the refusal. Exit code 0 is reached only through the catch.
          init_logging(OutputFormat::json);
        } catch (const std::logic_error&) {
          std::_Exit(0);
        }
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace skerrow
