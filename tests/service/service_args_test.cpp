// Windows path text and the service's command line: what the install stores and reads back.
#include <gtest/gtest.h>

#include "service/service_args.hpp"
#include "service/windows_path.hpp"

namespace skerrow {
namespace {

using Strings = std::vector<std::string>;

TEST(WindowsPath, ComponentsAndParents) {
  struct Case {
    std::string path;
    Strings components;
    // Empty when there is nothing above the path to name: a drive root, a UNC share, a bare file
    // name or empty text. A file directly on a drive has the root "C:\" as its parent, with its
    // backslash, because "C:" alone means the current directory of that drive.
    std::optional<std::string> parent;
  } cases[] = {
      {"C:\\ProgramData\\brannick\\logs", {"c:", "programdata", "brannick", "logs"}, "C:\\ProgramData\\brannick"},
      {"c:/ProgramData//Brannick/", {"c:", "programdata", "brannick"}, "c:\\ProgramData"},
      {"\\\\?\\C:\\ProgramData\\x.log", {"c:", "programdata", "x.log"}, "\\\\?\\C:\\ProgramData"},
      {"C:\\x.log", {"c:", "x.log"}, "C:\\"},
      {"\\\\?\\C:\\x.log", {"c:", "x.log"}, "\\\\?\\C:\\"},
      {"\\\\server\\share\\logs\\x.log", {"server", "share", "logs", "x.log"}, "\\\\server\\share\\logs"},
      {"\\\\server\\share", {"server", "share"}, std::nullopt},
      {"\\\\?\\UNC\\server\\share", {"unc", "server", "share"}, std::nullopt},
      {"C:\\", {"c:"}, std::nullopt},
      {"x.log", {"x.log"}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_components(c.path), c.components) << c.path;
    EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
  }
  EXPECT_TRUE(path_inside("c:\\programdata\\Brannick", "C:\\ProgramData"));
  // A directory is not inside itself, and a trailing separator does not change that.
  EXPECT_FALSE(path_inside("C:\\ProgramData", "C:\\ProgramData\\"));
  // The comparison goes by whole components; a plain text prefix test would accept ProgramDataX
  // here.
  EXPECT_FALSE(path_inside("C:\\ProgramDataX\\a", "C:\\ProgramData"));
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\a"), "C:\\a");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\srv\\share"), "\\\\?\\UNC\\srv\\share");
  // The base is passed as lower-case components and is itself left out, while the path is
  // included. The outermost directory comes first, the order in which missing directories can be
  // created.
  EXPECT_EQ(ancestors_inside("C:\\ProgramData\\Brannick\\logs", {"c:", "programdata"}),
            (Strings{"C:\\ProgramData\\Brannick", "C:\\ProgramData\\Brannick\\logs"}));
  EXPECT_EQ(ancestors_inside("D:\\logs", {"c:", "programdata"}), Strings{});
}

TEST(ServiceArgs, QuotingRoundTripsThroughTheWindowsSplittingRules) {
  // Each string has something that quoting must treat with care: no text at all, white space,
  // quotes, or backslashes that end the argument or stand before a quote.
  const Strings awkward = {"plain",        "",           "two words",       "tab\there",       "quote\"inside",
                           "trailing\\",   "two\\\\",    "C:\\Program Files\\", "\\\"already\\\"", "back\\\\\"quote",
                           "\"",           "\\",         "--tag=a b",       "ünïcödé \\ ok",  "new\nline"};
  for (const std::string& arg : awkward) {
    // The extra "next" shows when an argument runs on. If the backslash that ends "C:\Program
    // Files\" were not doubled, it would escape the closing quote and "next" would be swallowed.
    const std::string line = windows_command_line("C:\\Program Files\\skerrow\\skerrow.exe", {arg, "next"});
    const Strings split = split_windows_command_line(line);
    // Stops the test on a wrong count, because the checks below index the list.
    ASSERT_EQ(split.size(), 3u) << line;
    EXPECT_EQ(split[0], "C:\\Program Files\\skerrow\\skerrow.exe");
    EXPECT_EQ(split[1], arg) << line;
    EXPECT_EQ(split[2], "next");
  }
  // Backslashes alone need no quotes, so a path without white space is stored as typed.
  EXPECT_EQ(quote_windows_argument("C:\\ProgramData\\x.log"), "C:\\ProgramData\\x.log");
  EXPECT_EQ(quote_windows_argument("a b\\"), "\"a b\\\\\"");
}

// Literal lines pin the splitter down by itself; the round trip above would still pass if quoting
// and splitting shared the same mistake. In the row with three backslashes before a quote, one
// pair gives one backslash and the third makes the quote literal, so the argument is a\"b.
TEST(ServiceArgs, SplittingFollowsTheWindowsRules) {
  struct Case {
    std::string line;
    Strings args;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"\"C:\\a b\\prog.exe\" x", {"C:\\a b\\prog.exe", "x"}},
      {"C:\\dir\\prog.exe\\ x", {"C:\\dir\\prog.exe\\", "x"}},  // the program keeps its backslashes
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},                          // 2n+1 backslashes: a literal quote
      {"p \"a\\\\\" b", {"p", "a\\", "b"}},                        // 2n backslashes: the quote closes
      {"p a\\\\b", {"p", "a\\\\b"}},                               // backslashes without a quote stay
      {"p \"a \"\"b\" c", {"p", "a \"b", "c"}},                    // a doubled quote inside quotes
      {"p \"\"", {"p", ""}},
      {"p   \t a  ", {"p", "a"}},
      {"p \"open ended", {"p", "open ended"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_windows_command_line(c.line), c.args) << c.line;
}

Result<std::string> fake_absolute(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path;
  return "C:\\Users\\admin\\" + path;
}

// The install option goes, with its value, in both the two-word and the "=" form; the other words
// keep their order, and "--service" with the name is added at the end. A path option written with
// "=" comes out as two words. "--config" followed by "--server" has no value, so nothing is
// resolved.
TEST(ServiceArgs, InstallArgumentsBecomeTheServiceArguments) {
  struct Case {
    Strings args;
    Strings expected;
    // The same absolute path that is stored in the arguments, or empty without --log-file.
    std::optional<std::string> log_file;
  } cases[] = {
      {{"--install-service", "svc1", "--server", "--key", "42"}, {"--server", "--key", "42", "--service", "svc1"}, {}},
      {{"--server", "--install-service=svc1", "-o", "json"}, {"--server", "-o", "json", "--service", "svc1"}, {}},
      {{"--log-file", "logs\\a.log", "--install-service", "svc1"},
       {"--log-file", "C:\\Users\\admin\\logs\\a.log", "--service", "svc1"},
       "C:\\Users\\admin\\logs\\a.log"},
      {{"--log-file=D:\\x.log", "--install-service", "svc1"}, {"--log-file", "D:\\x.log", "--service", "svc1"}, "D:\\x.log"},
      {{"--log-file", "\\\\?\\C:\\ProgramData\\a\\b.log", "--install-service", "svc1"},
       {"--log-file", "\\\\?\\C:\\ProgramData\\a\\b.log", "--service", "svc1"},
       "\\\\?\\C:\\ProgramData\\a\\b.log"},
      // A service starts in the system directory: a relative configuration path would miss its file.
      {{"--config", "post.json", "--tag", "t", "--install-service", "s"},
       {"--config", "C:\\Users\\admin\\post.json", "--tag", "t", "--service", "s"}, {}},
      {{"--config=post.json", "--install-service", "s"}, {"--config", "C:\\Users\\admin\\post.json", "--service", "s"}, {}},
      {{"--config", "--server", "--install-service", "s"}, {"--config", "--server", "--service", "s"}, {}},
      {{"--metrics-listen", "127.0.0.1:9100", "--install-service", "s"},
       {"--metrics-listen", "127.0.0.1:9100", "--service", "s"}, {}},
      {{"--metrics-push-config", "push.json", "--install-service", "s"},
       {"--metrics-push-config", "C:\\Users\\admin\\push.json", "--service", "s"}, {}},
      {{"--metrics-push-config=D:\\push.json", "--install-service", "s"},
       {"--metrics-push-config", "D:\\push.json", "--service", "s"}, {}},
      // The targets file is read at every start and on every reload: made absolute like the
      // configuration.
      {{"--targets", "fleet.json", "--key", "1", "--install-service", "s"},
       {"--targets", "C:\\Users\\admin\\fleet.json", "--key", "1", "--service", "s"}, {}},
      {{"--install-service", "s", "--targets=conf\\fleet.json", "--config", "post.json"},
       {"--targets", "C:\\Users\\admin\\conf\\fleet.json", "--config", "C:\\Users\\admin\\post.json", "--service", "s"},
       {}},
      {{"--targets", "D:\\fleet.json", "--install-service", "s"}, {"--targets", "D:\\fleet.json", "--service", "s"}, {}},
      {{"--targets", "\\\\?\\C:\\f.json", "--install-service", "s"},
       {"--targets", "\\\\?\\C:\\f.json", "--service", "s"}, {}},
      // A word that only starts like the option is left alone.
      {{"--targetsx=a", "--install-service", "s"}, {"--targetsx=a", "--service", "s"}, {}},
  };
  for (const auto& c : cases) {
    // The service name is always the last expected word, so each row supplies it from there.
    Result<ServiceArguments> built = build_service_arguments(c.args, c.expected.back(), fake_absolute);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->args, c.expected);
    EXPECT_EQ(built->log_file, c.log_file);
  }
}

TEST(ServiceArgs, LogFileErrors) {
  Result<ServiceArguments> last = build_service_arguments({"--install-service", "s", "--log-file"}, "s", fake_absolute);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "--log-file needs a path");
  // "--log-file=" does have a value, an empty one, so it gets another message than the missing
  // word. fake_absolute would turn the empty text into a directory, so the error cannot come from
  // the resolver.
  Result<ServiceArguments> empty = build_service_arguments({"--log-file=", "--install-service", "s"}, "s", fake_absolute);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "cannot resolve --log-file : the path is empty");
  // A resolver that fails on every path. Its text must follow the option and the path as the user
  // typed it.
  auto refuse = [](const std::string&) -> Result<std::string> { return Error{"The parameter is incorrect. (os error 87)"}; };
  Result<ServiceArguments> refused = build_service_arguments({"--log-file", "x"}, "s", refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot resolve --log-file x: The parameter is incorrect. (os error 87)");
  Result<ServiceArguments> targets = build_service_arguments({"--targets", "t.json"}, "s", refuse);
  ASSERT_FALSE(targets);
  EXPECT_EQ(targets.error(), "cannot resolve --targets t.json: The parameter is incorrect. (os error 87)");
}

TEST(ServiceArgs, StartHintAndStoredLogFile) {
  EXPECT_EQ(start_hint({"--server", "--service", "svc1"}, "svc1"), "Start-Service svc1");
  EXPECT_EQ(start_hint({"--config", "C:\\p.json", "--service", "svc1"}, "svc1"),
            "Grant the account read access to its config file, then: Start-Service svc1");
  EXPECT_EQ(start_hint({"--targets", "C:\\t.json", "--service", "svc1"}, "svc1"),
            "Grant the account read access to its targets file, then: Start-Service svc1");
  // The hint names config before targets, whatever their order on the command line.
  EXPECT_EQ(start_hint({"--targets", "C:\\t.json", "--config", "C:\\p.json", "--service", "svc1"}, "svc1"),
            "Grant the account read access to its config and targets files, then: Start-Service svc1");

  struct Case {
    std::string line;
    std::optional<std::string> log_file;
  } cases[] = {
      {"\"C:\\s\\skerrow.exe\" --server --service x", std::nullopt},
      {"\"C:\\s\\skerrow.exe\" --log-file \"C:\\Program Data\\a.log\" --service x", "C:\\Program Data\\a.log"},
      {"\"C:\\s\\skerrow.exe\" --log-file=C:\\a.log --log-file C:\\b.log", "C:\\b.log"},
      {"\"C:\\s\\skerrow.exe\" --log-file", std::nullopt},
      {"C:\\s\\--log-file.exe x", std::nullopt},  // the program name is not an argument
  };
  // The last --log-file wins when there are several, and one without a value counts as none.
  for (const auto& c : cases) EXPECT_EQ(log_file_in_command_line(c.line), c.log_file) << c.line;
}

}  // namespace
}  // namespace skerrow
